#!/usr/bin/env python3
"""lintian, at its default level, has nothing to say of the Debian package
that CPack makes of the build tree: no error and no warning.  Where
lintian, or a tool that the package is made with, is missing, the test
says which and exits with 77, skipped.

    python3 tests/install/test_lintian.py --cpack cpack --build-dir build \\
        [unittest args]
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

SKIPPED = 77
# lintian's and CPack's own: the checker, and what the DEB is made with.
TOOLS = ["lintian", "dpkg-shlibdeps", "file"]
# A line of a tag: its severity letter, the package, the tag.
TAG = re.compile(r"^([EWIPXO]): \S+: \S+", re.MULTILINE)


class Lintian(unittest.TestCase):

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="keepwork-lintian-")
        self.addCleanup(shutil.rmtree, self.top)

    def test_no_error_and_no_warning(self):
        deb = harness.make_package(OPTIONS.cpack, OPTIONS.build_dir, "DEB",
                                   self.top)
        result = subprocess.run(
            ["lintian", "--fail-on", "error,warning", deb],
            capture_output=True, text=True)
        said = result.stdout + result.stderr
        severities = {m.group(1) for m in TAG.finditer(said)}
        self.assertEqual((result.returncode, severities & {"E", "W"}),
                         (0, set()), said)


if __name__ == "__main__":
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        print(f"skipped: the Debian package is not checked, no {missing[0]} "
              "(scripts/install-deps test installs it)")
        sys.exit(SKIPPED)
    harness.main(['--cpack', '--build-dir'])
