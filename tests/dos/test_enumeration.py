#!/usr/bin/env python3
"""What only DOS can show: the lookup of each file on C: is a second find
first, which overwrites the search that enumerates D:.  Unless the search
block is put back after every file, the enumeration ends or strays after
the first lookup.  A directory of many files, spread over several
directory sectors and clusters, with copies on C: that the lookup finds
(older and up-to-date ones) and copies it does not, must have each file
handled exactly once, in the order of the directory on D:.

    test_enumeration.py --program build/KEEPWORK.COM
"""
import argparse
import os
import random
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fat_images  # noqa: E402
import session  # noqa: E402

FILES = 130
STAMP = "2024-01-01 12:00:00"
OLDER = "2023-06-30 08:00:00"


def names():
    """The file names in a fixed scrambled order, so that the order of the
    directory is neither the names' order nor the reverse."""
    all_names = [f"F{i:03d}.DAT" for i in range(FILES)]
    random.Random(6).shuffle(all_names)
    return all_names


def copy_on_c(name):
    """What C: holds of a file: None, 'older' or 'equal'."""
    number = int(name[1:4])
    return (None, "older", "equal")[number % 3]


def fill(hard_disk, ram_disk, scratch):
    ram_disk.make_directory("\\MANY")
    hard_disk.make_directory("\\MANY")
    hosts = []
    for name in names():
        host = os.path.join(scratch, name)
        with open(host, "wb") as f:
            f.write(name.encode() * (int(name[1:4]) + 1))
        fat_images.run("touch", "-d", STAMP, host)
        hosts.append(host)
    # One mcopy for all: the entries are written in the order given.
    ram_disk.mtools("mcopy", "-m", *hosts, "::/MANY/")
    for name in names():
        kind = copy_on_c(name)
        if kind is not None:
            hard_disk.put_file("\\MANY\\" + name, b"previous",
                               OLDER if kind == "older" else STAMP)


def directory_order(image):
    listing = image.mtools("mdir", "-b", "::/MANY/")
    return [line.rsplit("/", 1)[-1] for line in listing.stdout.split()]


def check(program):
    problems = []
    with tempfile.TemporaryDirectory() as scratch:
        hard = fat_images.make_hard_disk(os.path.join(scratch, "c.img"), 4096)
        ram = fat_images.make_floppy(os.path.join(scratch, "d.img"))
        fill(hard, ram, scratch)
        order = directory_order(ram)
        if sorted(order) != sorted(names()):
            return [f"mtools lists {order} on D:"]
        expected = [n for n in order if copy_on_c(n) != "equal"]

        output = session.run_keepwork(program, hard.path, ram.path, "D:\\MANY")
        lines = output.decode("ascii").split("\r\n")
        listed = [m.group(1) for m in
                  (re.match(r"C:\\MANY\\(\S+) ", line) for line in lines) if m]
        if listed != expected:
            problems.append("listed, in this order:\n  " + " ".join(listed)
                            + "\nexpected:\n  " + " ".join(expected))
        total = f"  total    {len(expected):4d} files  "
        if not any(line.startswith(total) for line in lines):
            problems.append(f"no total line starting {total!r}")

        found = hard.entries("\\MANY")
        wrong = []
        for name in order:
            contents = name.encode() * (int(name[1:4]) + 1)
            want = (b"previous" if copy_on_c(name) == "equal" else contents, STAMP)
            got = found.get(name, (None, None, ""))[:2]
            if got != want:
                wrong.append(f"C:\\MANY\\{name} holds {got[0]!r:.40} of {got[1]}")
        if wrong:
            problems.append(f"{len(wrong)} files wrong on C:, the first: "
                            + "; ".join(wrong[:3]))
        leftovers = sorted(set(found) - set(order))
        if leftovers:
            problems.append(f"files left on C: {leftovers}")
        problems += hard.fsck_problems()
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    program = os.path.abspath(parser.parse_args().program)
    return session.report([("many files, one lookup each", check(program))])


if __name__ == "__main__":
    sys.exit(main())
