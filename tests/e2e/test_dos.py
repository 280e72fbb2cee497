#!/usr/bin/env python3
"""The shared scenarios (scenarios.py) run by KEEPWORK.COM under DOSBox-X,
and a few rows of what only DOS has.

Each row gets two fresh FAT images: C: (the hard disk) and D: (the RAM
disk), both made with mkfs.fat and filled with mtools.  The row's files go
onto D: in the order of their names, so that DOS, which lists a directory
in the order of its entries, lists them as the Linux program does.  After
each run the C: image must pass fsck.fat -n, D: must be as it was, and the
C: directory must hold exactly the row's files.

    test_dos.py --program build/KEEPWORK.COM
"""
import argparse
import concurrent.futures
import os
import random
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "dos"))
import fat_images  # noqa: E402
import session  # noqa: E402
from scenarios import (NOTES, NOTHING, REPORT, REPORT_COPY, SCENARIOS,  # noqa: E402
                       File, Scenario, random_scenarios)

# What only DOS has: hidden and system copies on C:, and the names that
# the temporary file of a copy takes on DOS.
TEMPORARY_NAMED = File("KW000000.$$$", "2026-02-14 09:30:00", 300)
DOS_SCENARIOS = (
    Scenario(
        name="hidden and system copies on C: are left alone",
        ram=(NOTES, File("PLAN.DOC", "2026-02-14 09:31:10", 4096)),
        hard=(File("NOTES.TXT", "2026-01-01 00:00:00", 7, seed=1, hidden=True),
              File("PLAN.DOC", "2026-01-01 00:00:00", 8, seed=1, system=True)),
        output=(" hard disk create error for file :\n"
                r" C:\WORK\NOTES.TXT                 2048  26-02-14  09:30:00" "\n"
                " hard disk create error for file :\n"
                r" C:\WORK\PLAN.DOC                  4096  26-02-14  09:31:10" "\n"
                r"  total       2 files  6144 bytes" "\n"),
        after=(File("NOTES.TXT", "2026-01-01 00:00:00", 7, seed=1, hidden=True),
               File("PLAN.DOC", "2026-01-01 00:00:00", 8, seed=1, system=True)),
    ),
    Scenario(
        name="a file of the user's with a temporary name on C: is kept",
        ram=(NOTES,),
        hard=(File("KW000000.$$$", "2026-01-01 00:00:00", 9, seed=3),),
        output=(r"C:\WORK\NOTES.TXT                 2048  26-02-14  09:30:00" "\n"
                r"  total       1 files  2048 bytes" "\n"),
        after=(NOTES, File("KW000000.$$$", "2026-01-01 00:00:00", 9, seed=3)),
        rerun=NOTHING,
    ),
    Scenario(
        name="a file named like a temporary file is saved over its copy",
        ram=(TEMPORARY_NAMED,),
        hard=(File("KW000000.$$$", "2026-01-01 00:00:00", 9, seed=3),),
        output=(r"C:\WORK\KW000000.$$$               300  26-02-14  09:30:00" "\n"
                r"  total       1 files  300 bytes" "\n"),
        after=(TEMPORARY_NAMED,),
        rerun=NOTHING,
    ),
)

# The deepest directory DOS allows, 63 characters after C:\, with names of
# 1, 9 and 12 characters: the longest path is 79 characters, and the
# temporary and set-aside names beside it are as long.  Then six levels of
# 8 characters (56 with C:\), where a 12-character temporary name once did
# not fit beside a short one.
DEEPEST = "AAAAAAAA.AAA\\BBBBBBBB.BBB\\CCCCCCCC.CCC\\DDDDDDDD.DDD\\EEEEEEEE.EE"
SIX_LEVELS = "DIR00001\\DIR00002\\DIR00003\\DIR00004\\DIR00005\\DIR00006"
ONE_LETTER = File("A", "2026-06-01 01:02:04", 5)
EIGHT_THREE = File("NOTES.TXT", "2026-06-01 01:02:06", 40000)
TWELVE = File("ABCDEFGH.IJK", "2026-06-01 01:02:08", 1234)
TWELVE_COPY = File("ABCDEFGH.IJK", "2026-05-01 00:00:00", 99, seed=1)
SHORT = File("A.B", "2026-06-01 01:02:10", 7)
NINE = File("ABCDE.FGH", "2026-06-01 01:02:12", 33000)
DOS_SCENARIOS += (
    Scenario(
        name="a directory of 63 characters, the deepest DOS allows",
        start=DEEPEST,
        ram=(ONE_LETTER, EIGHT_THREE, TWELVE),
        hard=(TWELVE_COPY,),
        output=("C:\\" + DEEPEST + r"\A       5  26-06-01  01:02:04" "\n"
                "C:\\" + DEEPEST + r"\ABCDEFGH.IJK    1234  26-06-01  01:02:08" "\n"
                "C:\\" + DEEPEST + r"\NOTES.TXT   40000  26-06-01  01:02:06" "\n"
                r"  total       3 files  41239 bytes" "\n"),
        after=(ONE_LETTER, EIGHT_THREE, TWELVE),
        rerun=NOTHING,
    ),
    Scenario(
        name="six levels of directories, short and long names",
        start=SIX_LEVELS,
        ram=(SHORT, NINE),
        output=("C:\\" + SIX_LEVELS + r"\A.B       7  26-06-01  01:02:10" "\n"
                "C:\\" + SIX_LEVELS + r"\ABCDE.FGH   33000  26-06-01  01:02:12" "\n"
                r"  total       2 files  33007 bytes" "\n"),
        after=(SHORT, NINE),
        rerun=NOTHING,
    ),
)


def leftover(number, hidden=True, name="KW{:06d}.$$$"):
    return File(name.format(number), "2026-01-01 00:00:00", 300 + number,
                seed=4, hidden=hidden)


def ordinary_leftovers(count):
    return tuple(leftover(n, hidden=False) for n in range(count))


# Leftovers of resets.  A hidden KWnnnnnn.$$$ is a copy never put in place
# and is reclaimed; an ordinary one may be the only copy of a file and is
# kept, whatever the run does around it, and never keeps a file from being
# saved, however many there are.
SAVED = (r"C:\WORK\NOTES.TXT                 2048  26-02-14  09:30:00" "\n"
         r"C:\WORK\REPORT.TXT               12345  86-07-15  13:45:30" "\n"
         r"  total       2 files  14393 bytes" "\n")
DOS_SCENARIOS += (
    Scenario(
        name="hidden leftovers KW000000 to KW000009 are reclaimed",
        ram=(NOTES, REPORT),
        hard=(REPORT_COPY,) + tuple(leftover(d) for d in range(10)),
        output=SAVED,
        after=(NOTES, REPORT),
        rerun=NOTHING,
    ),
    Scenario(
        name="an ordinary KW000003.$$$ among hidden leftovers is kept",
        ram=(NOTES, REPORT),
        hard=(REPORT_COPY,) + tuple(leftover(d, hidden=d != 3)
                                    for d in range(10)),
        output=SAVED,
        after=(NOTES, REPORT, leftover(3, hidden=False)),
        rerun=NOTHING,
    ),
    # Hidden files whose names only look like temporary ones are the user's.
    Scenario(
        name="hidden KW0000A0.$$$ and KW12345.$$$ are not taken for leftovers",
        ram=(NOTES, REPORT),
        hard=(REPORT_COPY, leftover(0, name="KW0000A0.$$$"),
              leftover(12345, name="KW{}.$$$")),
        output=SAVED,
        after=(NOTES, REPORT, leftover(0, name="KW0000A0.$$$"),
               leftover(12345, name="KW{}.$$$")),
        rerun=NOTHING,
    ),
)
for count in (9, 10, 300):
    DOS_SCENARIOS += (Scenario(
        name=f"{count} ordinary leftovers: every file saved, each leftover kept",
        ram=(NOTES, REPORT),
        hard=(REPORT_COPY,) + ordinary_leftovers(count),
        output=SAVED,
        after=(NOTES, REPORT) + ordinary_leftovers(count),
        rerun=NOTHING,
    ),)
DOS_SCENARIOS += (
    Scenario(
        name="ten ordinary KEEPWRKn.$$$ of an earlier keepwork are kept",
        ram=(NOTES, REPORT),
        hard=(REPORT_COPY,) + tuple(leftover(n, hidden=False, name="KEEPWRK{}.$$$")
                                    for n in range(10)),
        output=SAVED,
        after=(NOTES, REPORT) + tuple(leftover(n, hidden=False, name="KEEPWRK{}.$$$")
                                      for n in range(10)),
        rerun=NOTHING,
    ),
)

# Current directories longer than DOS allows, which DOSBox-X lets CD make:
# nothing is written there, each file is reported as not created, and the
# total is right.  One of 89 characters, too long for keepwork's paths, is
# listed cut, with "..." at the end; one of 71 fits them and is listed whole.
LONG_89 = "\\".join(f"LEVEL{n:03d}" for n in range(1, 11))
LONG_71 = "\\".join(f"LEVEL{n:03d}" for n in range(1, 9))
SHOWN_89 = (r"C:\LEVEL001\LEVEL002\LEVEL003\LEVEL004\LEVEL005\LEVEL006"
            r"\LEVEL007\LEVEL008\L...")
NOT_CREATED = " hard disk create error for file :\n "
DOS_SCENARIOS += (
    Scenario(
        name="a directory of 89 characters: not created, listed cut, total right",
        start=LONG_89,
        ram=(NOTES, REPORT),
        hard=(REPORT_COPY,),
        output=(NOT_CREATED + SHOWN_89 + r"\NOTES.TXT    2048  26-02-14  09:30:00" "\n"
                + NOT_CREATED + SHOWN_89 + r"\REPORT.TXT   12345  86-07-15  13:45:30" "\n"
                r"  total       2 files  14393 bytes" "\n"),
        after=(REPORT_COPY,),
    ),
    Scenario(
        name="a directory of 71 characters: not created, listed whole",
        start=LONG_71,
        ram=(ONE_LETTER,),
        output=(NOT_CREATED + "C:\\" + LONG_71 + r"\A       5  26-06-01  01:02:04" "\n"
                r"  total       1 files  5 bytes" "\n"),
    ),
)

# What a reset can leave of the replacement of REPORT.TXT, one row a step:
# the new copy written, hidden; the old copy set aside; the new copy
# unhidden; the new copy under its name.  D: still holds the file.
NEW_HIDDEN = File("KW000000.$$$", REPORT.stamp, REPORT.size, hidden=True)
NEW_UNHIDDEN = File("KW000000.$$$", REPORT.stamp, REPORT.size)
OLD_ASIDE = File("KW000001.$$$", REPORT_COPY.stamp, REPORT_COPY.size, seed=1)
RESAVED = (r"C:\WORK\REPORT.TXT               12345  86-07-15  13:45:30" "\n"
           r"  total       1 files  12345 bytes" "\n")
DOS_SCENARIOS += (
    Scenario(
        name="reset after the temporary copy was written",
        ram=(REPORT,),
        hard=(REPORT_COPY, NEW_HIDDEN),
        output=RESAVED,
        after=(REPORT,),
        rerun=NOTHING,
    ),
    Scenario(
        name="reset after the old copy was set aside",
        ram=(REPORT,),
        hard=(OLD_ASIDE, NEW_HIDDEN),
        output=RESAVED,
        after=(REPORT, OLD_ASIDE),
        rerun=NOTHING,
    ),
    Scenario(
        name="reset after the new copy was unhidden",
        ram=(REPORT,),
        hard=(OLD_ASIDE, NEW_UNHIDDEN),
        output=RESAVED,
        after=(REPORT, OLD_ASIDE, NEW_UNHIDDEN),
        rerun=NOTHING,
    ),
    Scenario(
        name="reset after the new copy had its name",
        ram=(REPORT,),
        hard=(REPORT, OLD_ASIDE),
        output=NOTHING,
        after=(REPORT, OLD_ASIDE),
    ),
)

HARD_DISK_KIB = 8192
RAM_DISK_KIB = 4096
# The backend's own file in the root of C:, filling the disk for a row that
# asks for little room; it is deleted before the second run.
FILLER = "FILLER.DAT"


def dos_directory(path, name=""):
    parts = [p for p in (path, name) if p]
    return "\\" + "\\".join(parts)


def attributes(file):
    return ("R" if file.read_only else "") + ("H" if file.hidden else "") \
        + ("S" if file.system else "")


def put_files(image, directory, files):
    for file in sorted(files, key=lambda f: f.name.encode()):
        image.put_file(dos_directory(directory, file.name), file.content(),
                       file.stamp, attributes(file))


def build(scenario, scratch):
    hard = fat_images.make_hard_disk(os.path.join(scratch, "c.img"), HARD_DISK_KIB)
    ram = fat_images.make_hard_disk(os.path.join(scratch, "d.img"), RAM_DISK_KIB)
    ram.make_directory(dos_directory(scenario.start))
    for name in scenario.ram_dirs:
        ram.make_directory(dos_directory(scenario.start, name))
    put_files(ram, scenario.start, scenario.ram)
    if scenario.hard_dir:
        hard.make_directory(dos_directory(scenario.start))
        for name in scenario.hard_dirs:
            hard.make_directory(dos_directory(scenario.start, name))
        put_files(hard, scenario.start, scenario.hard)
    if scenario.hard_disk_room is not None:
        fill_up(hard, scenario.hard_disk_room)
    return hard, ram


def fill_up(hard, room):
    filler = hard.free_bytes() - room
    if filler <= 0:
        raise ValueError(f"the C: image has less than {room} bytes free")
    hard.put_file("\\" + FILLER, bytes(filler), "2020-01-01 00:00:00")


def expected_files(files):
    return {f.name: (f.content(), f.stamp, attributes(f)) for f in files}


def found_files(hard, scenario):
    found = hard.entries(dos_directory(scenario.start))
    if found is None:
        return None
    if scenario.start == "":
        found.pop(FILLER, None)
    # The archive bit is DOS's business, not the row's.
    return {name: (contents, stamp, "".join(a for a in flags if a in "RHS"))
            for name, (contents, stamp, flags) in found.items()}


def describe(files):
    return {name: (f"{len(c)} bytes", stamp, flags)
            for name, (c, stamp, flags) in sorted(files.items())}


def compare_disk(hard, scenario, files):
    found = found_files(hard, scenario)
    if not scenario.hard_dir:
        return [] if found is None else [f"C:{dos_directory(scenario.start)} was made"]
    if found is None:
        return [f"C:{dos_directory(scenario.start)} is gone"]
    want = expected_files(files)
    if found == want:
        return []
    return [f"C: holds {describe(found)}\n    expected {describe(want)}"]


def compare_output(label, got, want):
    text = got.replace(b"\r\n", b"\n").decode("latin-1")
    if b"\n" in got.replace(b"\r\n", b""):
        return [f"{label}: a line ends without CR"]
    if text == want:
        return []
    return [f"{label} was:\n{text!r}\n    expected:\n{want!r}"]


def run_once(program, scenario, hard, ram, label, want_output, want_files):
    before = ram.entries(dos_directory(scenario.start))
    directory = f"{scenario.start_drive}:{dos_directory(scenario.start)}"
    output = session.run_keepwork(program, hard.path, ram.path, directory)
    problems = compare_output(label, output, want_output)
    problems += compare_disk(hard, scenario, want_files)
    if ram.entries(dos_directory(scenario.start)) != before:
        problems.append(f"{label} changed D:")
    problems += hard.fsck_problems(label)
    return problems


def run_scenario(program, scenario):
    try:
        return run_scenario_on_images(program, scenario)
    except session.SessionError as error:
        return [f"the emulator failed: {error}"]


def run_scenario_on_images(program, scenario):
    with tempfile.TemporaryDirectory() as scratch:
        hard, ram = build(scenario, scratch)
        problems = run_once(program, scenario, hard, ram, "first run",
                            scenario.output, scenario.after)
        if scenario.rerun is not None:
            if scenario.hard_disk_room is not None:
                hard.remove("\\" + FILLER)
            after = scenario.after_rerun if scenario.after_rerun is not None \
                else scenario.after
            problems += run_once(program, scenario, hard, ram, "second run",
                                 scenario.rerun, after)
        return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--only", help="run only the rows whose name holds this")
    parser.add_argument("--random-rows", type=int, default=6,
                        help="rows made at random, besides (KEEPWORK_TEST_SEED"
                             " repeats those of a run)")
    options = parser.parse_args()
    program = os.path.abspath(options.program)
    seed = int(os.environ.get("KEEPWORK_TEST_SEED", 0)) or random.randrange(1, 10**9)
    rows = [s for s in SCENARIOS + DOS_SCENARIOS
            + tuple(random_scenarios(seed, options.random_rows))
            if not s.linux_only and (options.only is None or options.only in s.name)]

    workers = max(2, min(len(rows), (os.cpu_count() or 2) // 2))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        results = list(pool.map(lambda s: run_scenario(program, s), rows))

    return session.report([(s.name, p) for s, p in zip(rows, results)])


if __name__ == "__main__":
    sys.exit(main())
