"""What the tests of this directory share: their options, the files an
install puts in place, written out, and an install of the build tree into
a scratch prefix with the real `cmake --install`."""
import argparse
import os
import subprocess
import sys
import unittest

# The options of the test file run, filled in by main().
OPTIONS = argparse.Namespace()

# Every file below the prefix, and nothing else.
MANUAL_PAGE = "share/man/man1/keepwork.1"
PROGRAM_FILES = [
    "bin/keepwork",
    MANUAL_PAGE,
    "share/systemd/user/keepwork@.service",
    "share/systemd/user/keepwork@.timer",
    "share/systemd/user/keepwork-logout@.service",
    "share/systemd/user/keepwork-tree@.service",
    "share/systemd/user/keepwork-tree@.timer",
    "share/systemd/user/keepwork-tree-logout@.service",
    "share/systemd/user/keepwork-restore@.service",
    "libexec/keepwork/keepwork-unit",
]
# Only below the prefixes whose units the system manager reads.
SYSTEM_UNIT_FILES = ["lib/systemd/system/keepwork-sleep@.service"]
SYSTEM_PREFIXES = ["/usr", "/usr/local"]
# Only where the build made KEEPWORK.COM.
DOS_FILES = [
    "share/keepwork/KEEPWORK.COM",
    "share/keepwork/KEEPWORK.TXT",
]
# In the Debian package, which has the manual page compressed.
DEBIAN_FILES = [
    "share/doc/keepwork/changelog.Debian.gz",
    "share/doc/keepwork/copyright",
    "share/lintian/overrides/keepwork",
]
USER_UNITS = "share/systemd/user"
SYSTEM_UNITS = "lib/systemd/system"
# The helper that the user units run, and the setting of each that runs it.
UNIT_HELPER = "libexec/keepwork/keepwork-unit"
HELPER_RUNS = [
    ("keepwork@.service", "ExecStart"),
    ("keepwork-logout@.service", "ExecStop"),
    ("keepwork-tree@.service", "ExecStart"),
    ("keepwork-tree-logout@.service", "ExecStop"),
    ("keepwork-restore@.service", "ExecStart"),
]


def expected_files(with_dos, prefix):
    files = PROGRAM_FILES + (DOS_FILES if with_dos else [])
    if prefix in SYSTEM_PREFIXES:
        files += SYSTEM_UNIT_FILES
    return sorted(files)


def expected_package_files(with_dos):
    """What the Debian package holds below /usr."""
    files = expected_files(with_dos, "/usr") + DEBIAN_FILES
    return sorted(MANUAL_PAGE + ".gz" if f == MANUAL_PAGE else f
                  for f in files)


def install(cmake, build_dir, prefix, destdir=None):
    """Runs `cmake --install` of build_dir to prefix, below destdir if
    given, and returns what it printed."""
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir is not None:
        env["DESTDIR"] = destdir
    return subprocess.run([cmake, "--install", build_dir, "--prefix", prefix],
                          env=env, check=True, capture_output=True,
                          text=True).stdout


def make_package(cpack, build_dir, generator, directory):
    """The one package that `cpack -G generator` writes to directory."""
    subprocess.run([cpack, "-G", generator, "-B", directory, "--config",
                    os.path.join(build_dir, "CPackConfig.cmake")],
                   check=True, stdout=subprocess.DEVNULL)
    made = [os.path.join(directory, name) for name in os.listdir(directory)
            if os.path.isfile(os.path.join(directory, name))]
    assert len(made) == 1, made
    return made[0]


def files_below(root):
    """The paths of everything but directories below root, relative to it."""
    found = []
    for directory, dirs, files in os.walk(root):
        for name in files + [d for d in dirs
                             if os.path.islink(os.path.join(directory, d))]:
            found.append(os.path.relpath(os.path.join(directory, name), root))
    return sorted(found)


def parse(required, flags=(), optional=()):
    """Reads the options (required and optional ones take a value, flags
    none) into OPTIONS; what is left of the command line is unittest's."""
    parser = argparse.ArgumentParser(add_help=False)
    for name in required:
        parser.add_argument(name, required=True)
    for name in optional:
        parser.add_argument(name)
    for name in flags:
        parser.add_argument(name, action="store_true")
    _, OPTIONS.rest = parser.parse_known_args(namespace=OPTIONS)
    if getattr(OPTIONS, "build_dir", None) is not None:
        OPTIONS.build_dir = os.path.abspath(OPTIONS.build_dir)


def run_tests():
    """Runs the test file's tests with what parse() left over; exits."""
    unittest.main(module="__main__", argv=[sys.argv[0]] + OPTIONS.rest,
                  verbosity=2)


def main(required, flags=(), optional=()):
    """parse(), then run_tests()."""
    parse(required, flags, optional)
    run_tests()
