#!/usr/bin/env python3
"""`cmake --install` of the build tree puts exactly the program's files in
place, with their modes, below the prefix it is given, and the units name
the keepwork of that same install, with or without DESTDIR.  The system
unit goes only where the system manager reads it; below a prefix of one's
own the install says where root would put it.

    python3 tests/install/test_install.py --cmake cmake --build-dir build \\
        [--with-dos] [unittest args]
"""
import filecmp
import os
import re
import shutil
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import OPTIONS  # noqa: E402


# name, prefix (a relative one lies in the scratch area), DESTDIR or None,
# where the files land (relative to the scratch area), the keepwork that
# the units must name ({top} is the scratch area).
CASES = [
    ("a prefix in one's home, as ~/.local", "home/.local", None,
     "home/.local", "{top}/home/.local/bin/keepwork"),
    ("/usr below DESTDIR, as a package is made", "/usr", "stage", "stage/usr",
     "/usr/bin/keepwork"),
    ("/usr/local below DESTDIR", "/usr/local", "stage", "stage/usr/local",
     "/usr/local/bin/keepwork"),
]

UNIT_COMMAND = re.compile(r"^Exec(Start|Stop)=(.*)$", re.MULTILINE)


class InstallTree(unittest.TestCase):

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="keepwork-install-")
        self.addCleanup(shutil.rmtree, self.top)

    def install_case(self, prefix, destdir):
        """Installs as a case says; returns what the install printed."""
        if not os.path.isabs(prefix):
            prefix = os.path.join(self.top, prefix)
        if destdir is not None:
            destdir = os.path.join(self.top, destdir)
        return harness.install(OPTIONS.cmake, OPTIONS.build_dir, prefix,
                               destdir)

    def test_exactly_the_files_of_the_program(self):
        for name, prefix, destdir, root, _ in CASES:
            with self.subTest(name):
                self.install_case(prefix, destdir)
                self.assertEqual(
                    harness.files_below(os.path.join(self.top, root)),
                    harness.expected_files(OPTIONS.with_dos, prefix))
                shutil.rmtree(os.path.join(self.top, root))

    def test_a_prefix_of_ones_own_says_where_the_system_unit_would_go(self):
        said = self.install_case("home/.local", None)
        self.assertIn("/etc/systemd/system/keepwork-sleep@.service", said)
        said = self.install_case("/usr", "stage")
        self.assertNotIn("/etc/systemd/system", said)

    def test_modes_and_contents(self):
        self.install_case("/usr", "stage")
        prefix = os.path.join(self.top, "stage", "usr")
        for path in harness.expected_files(OPTIONS.with_dos, "/usr"):
            with self.subTest(path):
                mode = stat.S_IMODE(os.stat(os.path.join(prefix, path)).st_mode)
                runs = path.startswith("bin/") or path == harness.UNIT_HELPER
                self.assertEqual(oct(mode), oct(0o755 if runs else 0o644))
        built = {"bin/keepwork": "keepwork",
                 "share/keepwork/KEEPWORK.COM": "KEEPWORK.COM"}
        for path, product in built.items():
            if path in harness.expected_files(OPTIONS.with_dos, "/usr"):
                self.assertTrue(filecmp.cmp(
                    os.path.join(prefix, path),
                    os.path.join(OPTIONS.build_dir, product), shallow=False),
                    f"{path} is not the {product} of the build")

    def test_units_name_the_installed_program(self):
        for name, prefix, destdir, root, program in CASES:
            with self.subTest(name):
                self.install_case(prefix, destdir)
                program = program.format(top=self.top)
                helper = os.path.join(os.path.dirname(os.path.dirname(program)),
                                      harness.UNIT_HELPER)
                for unit, _ in harness.HELPER_RUNS:
                    path = os.path.join(self.top, root, harness.USER_UNITS,
                                        unit)
                    with open(path) as f:
                        commands = [m.group(2)
                                    for m in UNIT_COMMAND.finditer(f.read())]
                    self.assertEqual(len(commands), 1, unit)
                    self.assertTrue(commands[0].startswith(helper + " "),
                                    f"{unit}: {commands[0]}")
                with open(os.path.join(self.top, root,
                                       harness.UNIT_HELPER)) as f:
                    self.assertIn(f"\nkeepwork={program}\n", f.read())

if __name__ == "__main__":
    harness.main(['--cmake', '--build-dir'], ['--with-dos'])
