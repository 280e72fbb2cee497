#!/usr/bin/env python3
"""The start-up checks of KEEPWORK.COM, which only DOS can show: on a DOS
older than 2.0, and with too little memory for its data, transfer buffer
and stack, it must say so and save nothing.  DOSBox-X's VER SET makes DOS
report version 1.0, and its LOADFIX takes away all but a few KiB of the
memory that a program is given.  A row that runs normally shows that the
same images, without the restriction, do get copied.

    test_startup.py --program build/KEEPWORK.COM
"""
import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fat_images  # noqa: E402
import session  # noqa: E402

STAMP = "2026-03-02 10:00:00"
REPORT = b"report\r\n" * 100
LISTED = (b"C:\\WORK\\REPORT.TXT                 800  26-03-02  10:00:00\r\n"
          b"  total       1 files  800 bytes\r\n")

# name, DOSBox-X command run first, command that starts the program, the
# line the output must hold, and whether REPORT.TXT is then on C:.
ROWS = (
    ("no restriction: the file is saved", None, None, LISTED, True),
    ("DOS 1.0: a message, nothing saved", "VER SET 1 0", None,
     b"keepwork: needs MS-DOS 2.0 or later\r\n", False),
    # 590 of the 640 KiB leave the program less than the 42 KiB it needs.
    ("too little memory: a message, nothing saved", None, "LOADFIX -590",
     b"keepwork: not enough memory to run, nothing was saved\r\n", False),
)


def check(program, before, launch_with, line, saved):
    with tempfile.TemporaryDirectory() as scratch:
        hard = fat_images.make_hard_disk(os.path.join(scratch, "c.img"), 4096)
        ram = fat_images.make_floppy(os.path.join(scratch, "d.img"))
        ram.make_directory("\\WORK")
        hard.make_directory("\\WORK")
        ram.put_file("\\WORK\\REPORT.TXT", REPORT, STAMP)
        output = session.run_keepwork(program, hard.path, ram.path, "D:\\WORK",
                                      before=before, launch_with=launch_with)
        problems = []
        if output.count(line) != 1:
            problems.append(f"the output {output!r} does not hold {line!r} once")
        if not saved and b"C:\\" in output:
            problems.append(f"the output {output!r} lists a file")
        files = hard.entries("\\WORK")
        want = {"REPORT.TXT": (REPORT, STAMP, "")} if saved else {}
        got = {n: (c, s, f.replace("A", "")) for n, (c, s, f) in files.items()}
        if got != want:
            problems.append(f"C:\\WORK holds {sorted(got)}, expected {sorted(want)}")
        problems += hard.fsck_problems()
        return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    program = os.path.abspath(parser.parse_args().program)
    results = []
    for name, before, launch_with, line, saved in ROWS:
        try:
            problems = check(program, before, launch_with, line, saved)
        except session.SessionError as error:
            problems = [f"the emulator failed: {error}"]
        results.append((name, problems))
    return session.report(results)


if __name__ == "__main__":
    sys.exit(main())
