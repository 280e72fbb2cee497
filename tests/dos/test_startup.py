#!/usr/bin/env python3
"""The start-up checks of KEEPWORK.COM, which only DOS can show: on a
processor older than the 80386, on a DOS older than 2.0, and with too
little memory for its data, transfer buffer and stack, it must say so in
one line, end with status 0 (run-dos.mjs fails a session that does not)
and save nothing.  DOSBox-X's cputype makes it an 8086 or a 286, its VER
SET makes DOS report version 1.0, and PARENT.COM takes away all but a few
KiB of the memory before it starts the program.  Rows that run normally
show that the same images, on a 386, without the restriction or with just
enough memory (less than the 64 KiB segment of a .COM), do get copied.

DOSBox-X's own LOADFIX would take the memory away as well, but the
emulator dies in LOADFIX as it frees its memory after the program has
ended, now and then, whatever the program: a .COM of five bytes that only
ends (INT 21h 4Ch) is enough (loadfix.py counts it).  PARENT.COM does the
same from inside DOS, with 48h, 4Bh and 49h.

    test_startup.py --program build/KEEPWORK.COM --parent build/PARENT.COM
"""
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

OLD_PROCESSOR = b"keepwork: needs an 80386 or later\r\n"

# name, the processor, DOSBox-X command run first, command that starts the
# program, the whole output, and whether REPORT.TXT is then on C:.
ROWS = (
    ("a 386, no restriction: the file is saved", "386", None, None, LISTED, True),
    ("an 8086: a message, nothing saved", "8086", None, None, OLD_PROCESSOR, False),
    ("a 286: a message, nothing saved", "286", None, None, OLD_PROCESSOR, False),
    ("an 8086 under DOS 1.0: the processor's message", "8086", "VER SET 1 0",
     None, OLD_PROCESSOR, False),
    ("DOS 1.0: a message, nothing saved", None, "VER SET 1 0", None,
     b"keepwork: needs MS-DOS 2.0 or later\r\n", False),
    # KEEPWORK.COM needs 43 KiB: 40 are too few, 46 enough.
    ("too little memory: a message, nothing saved", None, None, "E:\\PARENT.COM 40",
     b"keepwork: not enough memory to run, nothing was saved\r\n", False),
    ("just enough memory: the file is saved", None, None, "E:\\PARENT.COM 46",
     LISTED, True),
)


def check(program, parent, cputype, before, launch_with, want, saved):
    with tempfile.TemporaryDirectory() as scratch:
        hard = fat_images.make_hard_disk(os.path.join(scratch, "c.img"), 4096)
        ram = fat_images.make_floppy(os.path.join(scratch, "d.img"))
        ram.make_directory("\\WORK")
        hard.make_directory("\\WORK")
        ram.put_file("\\WORK\\REPORT.TXT", REPORT, STAMP)
        output = session.run_keepwork(program, hard.path, ram.path, "D:\\WORK",
                                      before=before, launch_with=launch_with,
                                      helper=parent, cputype=cputype)
        # PARENT.COM's report follows, each of its lines starting with "@".
        output = b"".join(line for line in output.splitlines(keepends=True)
                          if not line.startswith(b"@"))
        problems = []
        if output != want:
            problems.append(f"the output was {output!r}, expected {want!r}")
        files = hard.entries("\\WORK")
        want = {"REPORT.TXT": (REPORT, STAMP, "")} if saved else {}
        got = {n: (c, s, f.replace("A", "")) for n, (c, s, f) in files.items()}
        if got != want:
            problems.append(f"C:\\WORK holds {sorted(got)}, expected {sorted(want)}")
        problems += hard.fsck_problems()
        return problems


def main():
    program, parent = session.programs(with_parent=True)
    results = []
    for name, cputype, before, launch_with, want, saved in ROWS:
        problems = session.problems_of(check, program, parent, cputype, before,
                                       launch_with, want, saved)
        results.append((name, problems))
    return session.report(results)


if __name__ == "__main__":
    sys.exit(main())
