#!/usr/bin/env python3
"""Fresh configures and builds of the source tree, with warnings made
errors: without GoogleTest and Python, as on a machine with no more than a
compiler and CMake; with KEEPWORK.COM turned off; and with clang++, which
builds keepwork and leaves KEEPWORK.COM out with a notice.

    python3 tests/install/test_builds.py --cmake cmake --source-dir . \\
        --generator "Unix Makefiles" --compiler g++ [--with-dos] \\
        Configurations
    python3 tests/install/test_builds.py ... --compiler clang++ \\
        --keep build/tests/install/clang Clang

The Clang build is kept where --keep says, for the end-to-end tests to run
its keepwork.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import OPTIONS  # noqa: E402

# name, cache settings, notices that configuring prints, whether
# KEEPWORK.COM is built (None: where the compiler can make it), and the
# drive that the program saves to.
CONFIGURATIONS = [
    ("GoogleTest and Python hidden",
     ["-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
      "-DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON"],
     ["-- Unit tests are not built: GoogleTest was not found",
      "-- End-to-end tests are not run: Python 3 was not found"],
     None, "C"),
    ("KEEPWORK.COM turned off",
     ["-DKEEPWORK_BUILD_DOS=OFF", "-DBUILD_TESTING=OFF"],
     ["-- KEEPWORK.COM is not built: KEEPWORK_BUILD_DOS is OFF"],
     False, "C"),
    ("the destination moved to E:",
     ["-DKEEPWORK_TARGET_DRIVE=E", "-DBUILD_TESTING=OFF"], [], None, "E"),
]


def saves_to(program, drive):
    """Runs the program in D:\\WORK with C: and E: mapped; where A.TXT went."""
    with tempfile.TemporaryDirectory(prefix="keepwork-drive-") as top:
        for d in ("C/WORK", "D/WORK", "E/WORK"):
            os.makedirs(os.path.join(top, d))
        with open(os.path.join(top, "D/WORK/A.TXT"), "w") as f:
            f.write("moved")
        os.utime(os.path.join(top, "D/WORK/A.TXT"), (0, 1167656405))
        env = dict(os.environ, TZ="UTC0",
                   KEEPWORK_DRIVE_C=os.path.join(top, "C"),
                   KEEPWORK_DRIVE_D=os.path.join(top, "D"),
                   KEEPWORK_DRIVE_E=os.path.join(top, "E"))
        run = subprocess.run([program], cwd=os.path.join(top, "D/WORK"),
                             env=env, capture_output=True, text=True)
        landed = [d for d in ("C", "E")
                  if os.path.exists(os.path.join(top, d, "WORK/A.TXT"))]
        return run.stdout, landed


def refusal_leading_back(program, drive):
    """What the program says when WORK on `drive` leads back to D:\\WORK."""
    with tempfile.TemporaryDirectory(prefix="keepwork-drive-") as top:
        os.makedirs(os.path.join(top, "D/WORK"))
        os.makedirs(os.path.join(top, drive))
        os.symlink(os.path.join(top, "D/WORK"), os.path.join(top, drive, "WORK"))
        env = dict(os.environ, KEEPWORK_DRIVE_D=os.path.join(top, "D"))
        env[f"KEEPWORK_DRIVE_{drive}"] = os.path.join(top, drive)
        return subprocess.run([program], cwd=os.path.join(top, "D/WORK"),
                              env=env, capture_output=True, text=True).stdout


def libraries_needed(program):
    """The shared libraries that the program names for loading."""
    dynamic = subprocess.run(["readelf", "-d", program], capture_output=True,
                             text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic)


def expected_listing(drive):
    return (f"{drive}:\\WORK\\A.TXT                        5  07-01-01  13:00:04\n"
            "  total       1 files  5 bytes\n")


def build(directory, compiler, settings):
    """Configures and builds everything; returns what configuring printed."""
    configure = subprocess.run(
        [OPTIONS.cmake, "-S", OPTIONS.source_dir, "-B", directory,
         "-G", OPTIONS.generator, f"-DCMAKE_CXX_COMPILER={compiler}",
         "-DCMAKE_CXX_FLAGS=-Werror"] + settings,
        capture_output=True, text=True)
    assert configure.returncode == 0, configure.stdout + configure.stderr
    made = subprocess.run(
        [OPTIONS.cmake, "--build", directory, "--parallel"],
        capture_output=True, text=True)
    assert made.returncode == 0, made.stdout + made.stderr
    return configure.stdout


def registered_tests(directory):
    listing = subprocess.run(["ctest", "--test-dir", directory, "-N"],
                             capture_output=True, text=True, check=True)
    return int(re.search(r"Total Tests: (\d+)", listing.stdout).group(1))


class Configurations(unittest.TestCase):

    def test_each_configuration_builds_the_program(self):
        for name, settings, notices, with_dos, drive in CONFIGURATIONS:
            with self.subTest(name), \
                    tempfile.TemporaryDirectory(prefix="keepwork-build-") as d:
                printed = build(d, OPTIONS.compiler, settings)
                for notice in notices:
                    self.assertIn(notice + "\n", printed)
                program = os.path.join(d, "keepwork")
                self.assertTrue(os.access(program, os.X_OK))
                # Each run loads the C library alone.
                self.assertEqual(libraries_needed(program), ["libc.so.6"])
                # The listing names the drive the copy lands on.
                self.assertEqual(saves_to(program, drive),
                                 (expected_listing(drive), [drive]))
                # And the message that names the destination, too.
                self.assertEqual(refusal_leading_back(program, drive),
                                 f"keepwork: the directory on {drive}: leads back"
                                 " to the RAM disk, nothing was saved\n")
                if with_dos is None:
                    with_dos = OPTIONS.with_dos
                self.assertEqual(
                    os.path.exists(os.path.join(d, "KEEPWORK.COM")), with_dos)
                self.assertEqual(registered_tests(d), 0)


class Clang(unittest.TestCase):

    def test_clang_builds_keepwork_alone(self):
        shutil.rmtree(OPTIONS.keep, ignore_errors=True)
        printed = build(OPTIONS.keep, OPTIONS.compiler, ["-DBUILD_TESTING=OFF"])
        self.assertRegex(printed, r"-- KEEPWORK\.COM is not built: it needs "
                                  r"GCC for x86, not Clang for \S+\n")
        self.assertTrue(os.access(os.path.join(OPTIONS.keep, "keepwork"),
                                  os.X_OK))
        self.assertEqual(libraries_needed(os.path.join(OPTIONS.keep, "keepwork")),
                         ["libc.so.6"])
        self.assertFalse(os.path.exists(os.path.join(OPTIONS.keep,
                                                     "KEEPWORK.COM")))


if __name__ == "__main__":
    harness.main(['--cmake', '--source-dir', '--generator', '--compiler'],
                 ['--with-dos'], ['--keep'])
