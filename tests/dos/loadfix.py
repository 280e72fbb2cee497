#!/usr/bin/env python3
"""How often DOSBox-X dies in its own LOADFIX, for KEEPWORK.COM and for
TRIVIAL.COM (trivial.S) built with each of the things KEEPWORK.COM does
to memory, one at a time.  Each program is run SESSIONS times as
`LOADFIX E:\\KEEPWORK.COM` on C:\\ (where KEEPWORK.COM does nothing), one
emulator session each, stopped like every session if it does not end; a
session is counted as a LOADFIX crash when the emulator's stack runs
through LOADFIX.  The programs take turns: the rate follows the load of
the machine, so programs run one after another would be measured under
different loads.

    loadfix.py --program build/KEEPWORK.COM [--also OLD.COM] [--sessions 20]

Not run by CTest: it takes minutes, and it measures the emulator, not
keepwork.
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fat_images  # noqa: E402
import session  # noqa: E402

# A session is stopped after this long, as run-dos.mjs stops its own.
SESSION_SECONDS = 90
VARIANTS = ("", "STACK_LOW", "STACK_ESP", "ZERO_BSS", "QUERIES", "RESIZE",
            "EXIT_20")


def build_trivial(scratch, variant):
    """TRIVIAL.COM with -D`variant`, built as PARENT.COM is."""
    output = os.path.join(scratch, f"T{variant or 'PLAIN'}.COM")
    subprocess.run(["g++", "-m16", "-nostdlib", "-static", "-no-pie",
                    "-Wl,--build-id=none", "-Wl,-Ttext=0x100", "-Wl,-e,_start",
                    "-Wl,--oformat=binary"]
                   + ([f"-D{variant}"] if variant else [])
                   + ["-o", output, os.path.join(HERE, "trivial.S")], check=True)
    return output


def one_session(program, kib):
    """'ok', 'loadfix' (died in LOADFIX) or 'other' (any other failure)."""
    with tempfile.TemporaryDirectory() as scratch:
        hard = fat_images.make_hard_disk(os.path.join(scratch, "c.img"), 4096)
        ram = fat_images.make_floppy(os.path.join(scratch, "d.img"))
        try:
            result = subprocess.run(
                ["node", session.RUNNER, "--child", "1", "--program", program,
                 "--hard-disk", hard.path, "--ram-disk", ram.path,
                 "--directory", "C:\\", "--output", os.path.join(scratch, "OUT.TXT"),
                 "--launch-with", f"LOADFIX -{kib}" if kib else "LOADFIX"],
                capture_output=True, text=True, timeout=SESSION_SECONDS)
        except subprocess.TimeoutExpired:
            return "other"
        if result.returncode == 0:
            return "ok"
        crash = next((line for line in result.stderr.splitlines()
                      if line.startswith("in: ")), "")
        return "loadfix" if "LOADFIX" in crash else "other"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--sessions", type=int, default=15)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--kib", type=int, default=0,
                        help="KiB that LOADFIX takes (LOADFIX -kib); 64 unless told")
    parser.add_argument("--only", help="run only the programs whose name holds this")
    parser.add_argument("--also", nargs="*", default=[],
                        help="other .COM files to compare, an earlier build say")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        programs = [("KEEPWORK.COM", os.path.abspath(options.program))]
        programs += [(f"{os.path.basename(p)}", os.path.abspath(p))
                     for p in options.also]
        programs += [(f"TRIVIAL.COM {v or '(exit only)'}", build_trivial(scratch, v))
                     for v in VARIANTS]
        programs = [(name, program) for name, program in programs
                    if options.only is None or options.only in name]
        # The programs take turns, so that what else the machine does at
        # the time weighs on each of them alike.
        runs = [entry for _ in range(options.sessions) for entry in programs]
        with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
            outcomes = list(pool.map(lambda entry: one_session(entry[1], options.kib),
                                     runs))
        for name, _ in programs:
            mine = [o for (n, _), o in zip(runs, outcomes) if n == name]
            print(f"{name:32} {mine.count('loadfix'):3} of {len(mine)}"
                  f" died in LOADFIX, {mine.count('other')} otherwise")

if __name__ == "__main__":
    main()
