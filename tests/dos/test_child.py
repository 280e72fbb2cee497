#!/usr/bin/env python3
"""KEEPWORK.COM run as the child of PARENT.COM, which sees what no image
shows: the memory control block chain before the program starts and after
it has ended, and every INT 21h service the program calls.

- Twenty sessions in a row, with all the memory, with just enough and with
  too little: each must end cleanly, the chain must be whole after the
  program as before it (free neighbours counted as one block), and the
  program must have saved or refused as its memory allows.
- The services: only those of DOS 2.0 (up to 57h), and 0Dh, the flush of
  DOS's disk buffers, exactly once, right before the exit, in a run that
  wrote to the hard disk; never in one that did not.

    test_child.py --program build/KEEPWORK.COM --parent build/PARENT.COM
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fat_images  # noqa: E402
import session  # noqa: E402

STAMP = "2026-03-02 10:00:00"
OLDER = "2026-03-01 10:00:00"
REPORT = b"report\r\n" * 100
LISTED = (b"C:\\WORK\\REPORT.TXT                 800  26-03-02  10:00:00\r\n"
          b"  total       1 files  800 bytes\r\n")
NO_MEMORY = b"keepwork: not enough memory to run, nothing was saved\r\n"
SESSIONS = 20
# KiB left to the program (0: all there is) and what it then prints.
MEMORY = ((0, LISTED), (46, LISTED), (40, NO_MEMORY), (63, LISTED))

DISK_RESET = 0x0D
TERMINATE = 0x4C
LAST_DOS_2_SERVICE = 0x57

# Services rows: name, C:\WORK's copy of REPORT.TXT (None: none, or
# "no directory"), the listing, and whether the run writes to C:.
SERVICE_ROWS = (
    ("a run that saves flushes once, at the end", OLDER, LISTED, True),
    ("a run with nothing to save does not flush", STAMP,
     b"  total       0 files  0 bytes\r\n", False),
    ("a run whose every copy is refused does not flush", "no directory",
     b" hard disk create error for file :\r\n " + LISTED, False),
)


def run(program, parent, kib, copy_on_c):
    """One session: (the program's output, the report lines of PARENT.COM,
    C:\\WORK's files or None, fsck's problems)."""
    with tempfile.TemporaryDirectory() as scratch:
        hard = fat_images.make_hard_disk(os.path.join(scratch, "c.img"), 4096)
        ram = fat_images.make_floppy(os.path.join(scratch, "d.img"))
        ram.make_directory("\\WORK")
        ram.put_file("\\WORK\\REPORT.TXT", REPORT, STAMP)
        if copy_on_c != "no directory":
            hard.make_directory("\\WORK")
        if copy_on_c not in (None, "no directory"):
            hard.put_file("\\WORK\\REPORT.TXT", b"previous", copy_on_c)
        output = session.run_keepwork(
            program, hard.path, ram.path, "D:\\WORK",
            launch_with=f"E:\\PARENT.COM {kib}", helper=parent)
        lines = output.split(b"\r\n")
        own = b"".join(line + b"\r\n" for line in lines[:-1]
                       if not line.startswith(b"@"))
        report = [line.decode("ascii") for line in lines if line.startswith(b"@")]
        return own, report, hard.entries("\\WORK"), hard.fsck_problems()


def chain(report, tag):
    """The blocks of one walk as (segment, type, owner, size), free
    neighbours merged; None when the walk found a broken block."""
    blocks = []
    for line in report:
        words = line.split()
        if words[0] != "@" + tag:
            continue
        if words[-1] == "broken":
            return None
        segment, kind, owner, size = words[1], words[2], int(words[3], 16), int(words[4], 16)
        if blocks and owner == 0 and blocks[-1][2] == 0:
            previous = blocks.pop()
            blocks.append((previous[0], kind, 0, previous[3] + 1 + size))
        else:
            blocks.append((segment, kind, owner, size))
    return blocks


def memory_problems(report):
    before, after = chain(report, "before"), chain(report, "after")
    if not before or before[-1][1] != "Z" or any(b[1] != "M" for b in before[:-1]):
        return [f"the chain before the program is not whole: {report}"]
    if after != before:
        return [f"the chain after the program\n    {after}\n    differs from before\n    {before}"]
    return []


def services(report):
    line = next((line for line in report if line.startswith("@services")), "")
    return [int(word, 16) for word in line.split()[2:]]  # after the EXEC's 4Bh


def session_problems(program, parent, number):
    kib, listing = MEMORY[number % len(MEMORY)]
    output, report, files, problems = run(program, parent, kib, OLDER)
    if "@exec 0000" not in report:
        problems.append(f"EXEC failed: {report}")
    if output != listing:
        problems.append(f"with {kib or 'all'} KiB the output was {output!r}")
    saved = files.get("REPORT.TXT", (None,))[0] == REPORT
    if saved != (listing == LISTED):
        problems.append(f"with {kib or 'all'} KiB C:\\WORK holds {files}")
    return problems + memory_problems(report)


def service_problems(program, parent, copy_on_c, listing, writes):
    output, report, _, problems = run(program, parent, 0, copy_on_c)
    called = services(report)
    if output != listing:
        problems.append(f"the output was {output!r}")
    if not called or called[-1] != TERMINATE:
        problems.append(f"the services do not end with 4Ch: {report}")
    beyond = sorted({f"{s:02X}" for s in called if s > LAST_DOS_2_SERVICE})
    if beyond:
        problems.append(f"services beyond DOS 2.0: {beyond}")
    resets = called.count(DISK_RESET)
    if writes and (resets != 1 or called[-2:] != [DISK_RESET, TERMINATE]):
        problems.append(f"0Dh is not called once right before 4Ch: {report}")
    if not writes and resets != 0:
        problems.append(f"0Dh is called {resets} times with nothing written")
    return problems


def main():
    program, parent = session.programs(with_parent=True)
    results = []
    for number in range(SESSIONS):
        problems = session.problems_of(session_problems, program, parent, number)
        results.append((f"session {number + 1} of {SESSIONS} in a row", problems))
    for name, copy_on_c, listing, writes in SERVICE_ROWS:
        problems = session.problems_of(service_problems, program, parent,
                                       copy_on_c, listing, writes)
        results.append((name, problems))
    return session.report(results)


if __name__ == "__main__":
    sys.exit(main())
