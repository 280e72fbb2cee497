#!/usr/bin/env python3
"""How KEEPWORK.COM puts a copy in place where DOS makes that hard, and
what the copy is once there: a full directory (a floppy's root, a
subdirectory on a full disk), where a DOS may drop a renamed entry and
still report success; the archive bit of new and replacing copies; and
the listing redirected into the very directory being saved, a file that
DOS holds open all through the run.  After every run C: must pass
fsck.fat -n and hold exactly the files the row names.

    test_placement.py --program build/KEEPWORK.COM
"""
import os
import sys
import tempfile
from dataclasses import dataclass
from typing import Callable, Optional, Tuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fat_images  # noqa: E402
import session  # noqa: E402

OLD = "2020-01-01 00:00:00"
ROOT_ENTRIES = 224  # of a 1.44 MB floppy
NEW = (b"new data\r\n" * 900, "2026-01-01 00:00:00")  # 9000 bytes
LOG_EARLIER = b"an earlier run\r\n"


@dataclass(frozen=True)
class Row:
    name: str
    directory: str                 # where the run starts, on D:
    ram: Tuple[Tuple[str, bytes, str, str], ...]   # name, data, stamp, attributes
    prepare: Callable              # prepare(hard) fills C: before the run
    output: str                    # the whole listing, "\n" line ends
    floppy: bool = False           # C: a 1.44 MB floppy rather than a hard disk
    redirect: Optional[str] = None  # where the listing goes instead of LPT1
    listing_in: Optional[str] = None  # the C: file that then holds it
    changed: Tuple[Tuple[str, bytes, str, str], ...] = ()  # what the run writes


def put_many(hard, directory, count):
    """count files of 1 byte, F000 on, in one mcopy: their entries in order."""
    with tempfile.TemporaryDirectory() as scratch:
        hosts = []
        for i in range(count):
            host = os.path.join(scratch, f"F{i:03d}.TXT")
            with open(host, "wb") as f:
                f.write(b"x")
            fat_images.run("touch", "-d", OLD, host)
            hosts.append(host)
        hard.mtools("mcopy", "-m", *hosts, "::" + directory.replace("\\", "/") + "/")


def full_root(free):
    """A root with `free` entries left."""
    return lambda hard: put_many(hard, "", ROOT_ENTRIES - free)


def one_free_entry_and_no_room(hard):
    """C:\\WORK with one free entry in its one cluster, and the disk with
    exactly one cluster free: the room for NEW.TXT's data, no more."""
    info = hard.mtools("minfo", "::").stdout
    sectors = int(info.split("cluster size:")[1].split()[0])
    entries = sectors * 512 // 32
    hard.make_directory("\\WORK")
    put_many(hard, "\\WORK", entries - 3)  # with . and .., one free
    filler = hard.free_bytes() - sectors * 512
    hard.put_file("\\FILLER.DAT", bytes(filler), OLD)


def archive_cases(hard):
    """An older copy with no attribute at all, to be replaced."""
    hard.make_directory("\\WORK")
    hard.put_file("\\WORK\\OLD.TXT", b"old", OLD)
    hard.mtools("mattrib", "-a", "::/WORK/OLD.TXT")


def log_beside_copies(hard):
    """C:\\WORK holds the log of an earlier run and an older OTHER.TXT (with
    another stamp: one that matches the log's is taken for it)."""
    hard.make_directory("\\WORK")
    hard.put_file("\\WORK\\LOG.TXT", LOG_EARLIER, OLD)
    hard.put_file("\\WORK\\OTHER.TXT", b"old", "2020-01-01 00:00:02")


OPEN_ERROR = " hard disk open error for file :\n "
NEW_IN_ROOT = r"C:\NEW.TXT                        9000  26-01-01  00:00:00" "\n"
NEW_IN_WORK = r"C:\WORK\NEW.TXT                   9000  26-01-01  00:00:00" "\n"
LOG_TXT = ("LOG.TXT", b"the log on the RAM disk\r\n", "2099-01-01 00:00:00", "")
OTHER_TXT = ("OTHER.TXT", b"other, newer", "2026-01-01 00:00:00", "")
LOG_LISTING = (OPEN_ERROR + r"C:\WORK\LOG.TXT                     25  99-01-01  00:00:00" "\n"
               + NEW_IN_WORK
               + r"C:\WORK\OTHER.TXT                   12  26-01-01  00:00:00" "\n"
               r"  total       3 files  9037 bytes" "\n")

ROWS = (
    Row(name="a floppy's root with no free entry: the copy is refused",
        directory="", floppy=True,
        ram=(("NEW.TXT",) + NEW + ("",),),
        prepare=full_root(0),
        output=(" hard disk create error for file :\n " + NEW_IN_ROOT
                + r"  total       1 files  9000 bytes" "\n")),
    Row(name="a floppy's root with one free entry: nothing is put in place",
        directory="", floppy=True,
        ram=(("F000.TXT",) + NEW + ("",), ("NEW.TXT",) + NEW + ("",)),
        prepare=full_root(1),
        output=(OPEN_ERROR
                + r"C:\F000.TXT                       9000  26-01-01  00:00:00" "\n"
                + OPEN_ERROR + NEW_IN_ROOT
                + r"  total       2 files  18000 bytes" "\n")),
    Row(name="a directory with one free entry on a disk with room for the data only",
        directory="\\WORK",
        ram=(("NEW.TXT", b"n" * 4096, "2026-01-01 00:00:00", ""),),
        prepare=one_free_entry_and_no_room,
        output=(OPEN_ERROR
                + r"C:\WORK\NEW.TXT                   4096  26-01-01  00:00:00" "\n"
                r"  total       1 files  4096 bytes" "\n")),
    Row(name="new and replacing copies carry the archive bit and nothing else",
        directory="\\WORK",
        ram=(("NEW.TXT",) + NEW + ("RA",),
             ("OLD.TXT", b"newer", "2026-01-01 00:00:00", "")),
        prepare=archive_cases,
        output=(NEW_IN_WORK
                + r"C:\WORK\OLD.TXT                      5  26-01-01  00:00:00" "\n"
                r"  total       2 files  9005 bytes" "\n"),
        changed=(("NEW.TXT",) + NEW + ("A",),
                 ("OLD.TXT", b"newer", "2026-01-01 00:00:00", "A"))),
)
# The listing into a file of the directory being saved, whose newer
# LOG.TXT on D: is chosen: that one file is left alone, the others saved.
for operator, before in ((">>", LOG_EARLIER), (">", b"")):
    ROWS += (Row(
        name=f"the listing {operator} a file in the destination directory",
        directory="\\WORK",
        ram=(LOG_TXT, ("NEW.TXT",) + NEW + ("",), OTHER_TXT),
        prepare=log_beside_copies,
        redirect=operator + r" C:\WORK\LOG.TXT",
        listing_in="LOG.TXT",
        output=LOG_LISTING,
        changed=(("LOG.TXT", before + LOG_LISTING.replace("\n", "\r\n").encode(),
                  None, "A"),
                 ("NEW.TXT",) + NEW + ("A",),
                 (OTHER_TXT[:3] + ("A",))),
    ),)


def dos_path(directory, name):
    return directory + "\\" + name


def build(row, scratch):
    if row.floppy:
        hard = fat_images.make_floppy(os.path.join(scratch, "c.img"))
    else:
        hard = fat_images.make_hard_disk(os.path.join(scratch, "c.img"), 8192)
    ram = fat_images.make_hard_disk(os.path.join(scratch, "d.img"), 4096)
    if row.directory:
        ram.make_directory(row.directory)
    for name, data, stamp, attributes in row.ram:
        ram.put_file(dos_path(row.directory, name), data, stamp, attributes)
    row.prepare(hard)
    expected = hard.entries(row.directory or "\\")
    expected.pop("FILLER.DAT", None)
    for name, data, stamp, flags in row.changed:
        expected[name] = (data, stamp, flags)
    return hard, ram, expected


def check(program, row):
    with tempfile.TemporaryDirectory() as scratch:
        hard, ram, expected = build(row, scratch)
        output = session.run_keepwork(program, hard.path, ram.path,
                                      "D:" + (row.directory or "\\"),
                                      redirect=row.redirect)
        found = hard.entries(row.directory or "\\")
        found.pop("FILLER.DAT", None)
        # Redirected, the listing is checked as part of the file it went to.
        want = "" if row.listing_in else row.output.replace("\n", "\r\n")
        problems = []
        if output.decode("latin-1") != want:
            problems.append(f"the listing was\n{output.decode('latin-1')!r}\n"
                            f"    expected\n{want!r}")
        problems += compare(found, expected)
        problems += hard.fsck_problems()
        return problems


def compare(found, expected):
    """The differences between what C: holds and what it should; a stamp of
    None is not checked (the one that DOS gives a file it writes)."""
    problems = []
    for name in sorted(set(found) | set(expected)):
        got, want = found.get(name), expected.get(name)
        if want is not None and got is not None and want[1] is None:
            got = (got[0], None, got[2])
        if got != want:
            problems.append(f"C: {name}: {describe(got)}, expected {describe(want)}")
    return problems


def describe(entry):
    if entry is None:
        return "absent"
    data, stamp, flags = entry
    return f"{len(data)} bytes {data[:24]!r}, {stamp}, attributes {flags!r}"


def main():
    program = session.programs()
    results = []
    for row in ROWS:
        problems = session.problems_of(check, program, row)
        results.append((row.name, problems))
    return session.report(results)


if __name__ == "__main__":
    sys.exit(main())
