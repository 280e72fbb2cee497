"""One run of KEEPWORK.COM under DOSBox-X, through run-dos.mjs."""
import argparse
import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "run-dos.mjs")


class SessionError(Exception):
    pass


def run_keepwork(program, hard_disk, ram_disk, directory, before=None,
                 launch_with=None, helper=None, redirect=None, cputype=None):
    """Runs the program in `directory` (say D:\\WORK) with the image files
    as C: and D:, which it leaves as the program left them.  `before` is a
    DOSBox-X command run first, `launch_with` one that starts the program,
    `helper` a program put on E: beside it, `redirect` where its output
    goes instead (say '> C:\\WORK\\LOG.TXT'), `cputype` the processor
    DOSBox-X emulates (say '286'; a 386 unless told).  Returns the program's
    standard output as bytes, or b"" when it was redirected."""
    with tempfile.TemporaryDirectory() as scratch:
        output = os.path.join(scratch, "OUT.TXT")
        result = subprocess.run(
            ["node", RUNNER, "--program", program, "--hard-disk", hard_disk,
             "--ram-disk", ram_disk, "--directory", directory,
             "--output", output]
            + (["--before", before] if before else [])
            + (["--launch-with", launch_with] if launch_with else [])
            + (["--helper", helper] if helper else [])
            + (["--redirect", redirect] if redirect else [])
            + (["--cputype", cputype] if cputype else []),
            capture_output=True, text=True)
        if result.returncode != 0:
            raise SessionError(result.stderr[-2000:])
        with open(output, "rb") as f:
            return f.read()


def report(results):
    """Prints PASS or FAIL and the problems of each (name, problems) pair,
    then the counts; returns the exit status."""
    failed = 0
    for name, problems in results:
        print(("FAIL " if problems else "PASS ") + name)
        for problem in problems:
            print("    " + problem)
        failed += bool(problems)
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


def problems_of(check, *arguments):
    """What check(*arguments) found wrong, or the emulator's failure."""
    try:
        return check(*arguments)
    except SessionError as error:
        return [f"the emulator failed: {error}"]


def programs(with_parent=False):
    """The absolute paths of --program KEEPWORK.COM and, when asked for,
    --parent PARENT.COM, from the command line."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    if with_parent:
        parser.add_argument("--parent", required=True, help="PARENT.COM")
    options = parser.parse_args()
    if with_parent:
        return os.path.abspath(options.program), os.path.abspath(options.parent)
    return os.path.abspath(options.program)
