#!/usr/bin/env python3
"""The packages that CPack makes of the build tree: the Debian package
holds exactly the installed files, owned by root, with dependencies that
this machine satisfies, and installs, runs and removes in a scratch root
with the real dpkg; the ZIP for DOS users holds KEEPWORK.COM and
KEEPWORK.TXT alone.

    python3 tests/install/test_packages.py --cpack cpack --build-dir build \\
        --version 1.0.0 [--with-dos] [unittest args]
"""
import filecmp
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import OPTIONS  # noqa: E402

PACKAGE_PREFIX = "usr"


def make_package(generator, directory):
    """The one package that `cpack -G generator` writes to directory."""
    subprocess.run([OPTIONS.cpack, "-G", generator, "-B", directory,
                    "--config",
                    os.path.join(OPTIONS.build_dir, "CPackConfig.cmake")],
                   check=True, stdout=subprocess.DEVNULL)
    extension = {"DEB": "deb", "ZIP": "zip"}[generator]
    made = glob.glob(os.path.join(directory, f"*.{extension}"))
    assert len(made) == 1, made
    return made[0]


def dpkg_deb(*arguments):
    return subprocess.run(["dpkg-deb", *arguments], check=True,
                          capture_output=True, text=True).stdout


def dependency_names(depends):
    """The first package of each clause of a Depends field."""
    return [clause.split("|")[0].split("(")[0].strip().split(":")[0]
            for clause in depends.split(",") if clause.strip()]


class DebianPackage(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="keepwork-packages-")
        cls.deb = make_package("DEB", os.path.join(cls.top, "packages"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top)

    def test_holds_exactly_the_installed_files(self):
        entries = [line.split(None, 5)
                   for line in dpkg_deb("-c", self.deb).splitlines()]
        files = sorted(os.path.relpath(path, "./" + PACKAGE_PREFIX)
                       for mode, _, _, _, _, path in entries
                       if not mode.startswith("d"))
        self.assertEqual(files, harness.expected_files(OPTIONS.with_dos))
        for mode, owner, _, _, _, path in entries:
            with self.subTest(path):
                self.assertEqual(owner, "root/root")
                self.assertTrue(path.startswith(f"./{PACKAGE_PREFIX}/")
                                or path == f"./{PACKAGE_PREFIX}/", path)

    def test_control_fields(self):
        architecture = subprocess.run(
            ["dpkg", "--print-architecture"], check=True, capture_output=True,
            text=True).stdout.strip()
        fields = dpkg_deb("-f", self.deb, "Package", "Version", "Architecture")
        self.assertEqual(fields.splitlines(), [
            "Package: keepwork", f"Version: {OPTIONS.version}",
            f"Architecture: {architecture}"])
        depends = dpkg_deb("-f", self.deb, "Depends").strip()
        self.assertIn("libc6", dependency_names(depends))

    def scratch_root(self):
        """An empty system for dpkg, which knows this machine's packages of
        the keepwork package's dependencies, and no others."""
        root = os.path.join(self.top, "root")
        admin = os.path.join(root, "var", "lib", "dpkg")
        for sub in ("info", "updates"):
            os.makedirs(os.path.join(admin, sub))
        depends = dpkg_deb("-f", self.deb, "Depends").strip()
        stanzas = [subprocess.run(["dpkg-query", "-s", name], check=True,
                                  capture_output=True, text=True).stdout
                   for name in dependency_names(depends)]
        with open(os.path.join(admin, "status"), "w") as f:
            f.write("\n".join(s.strip() + "\n" for s in stanzas))
        return root

    def dpkg(self, root, *arguments):
        """dpkg on the scratch root; as another user than root too, who
        then owns what it installs, and whose PATH may lack the sbin
        directories of the programs dpkg insists on finding."""
        path = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin",
                                "/sbin"])
        result = subprocess.run(["dpkg", f"--root={root}", "--log=/dev/null",
                                 "--force-not-root", *arguments],
                                capture_output=True, text=True,
                                env=dict(os.environ, PATH=path))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout

    def test_installs_runs_and_removes_in_a_scratch_root(self):
        root = self.scratch_root()
        self.dpkg(root, "-i", self.deb)
        listed = self.dpkg(root, "-L", "keepwork").split()
        for path in harness.expected_files(OPTIONS.with_dos):
            self.assertIn(f"/{PACKAGE_PREFIX}/{path}", listed)

        with open(os.path.join(root, PACKAGE_PREFIX, harness.USER_UNITS,
                               "keepwork@.service")) as f:
            self.assertIn(f"=/{PACKAGE_PREFIX}/{harness.UNIT_HELPER} ", f.read())
        with open(os.path.join(root, PACKAGE_PREFIX, harness.UNIT_HELPER)) as f:
            self.assertIn("\nkeepwork=/usr/bin/keepwork\n", f.read())
        ram = os.path.join(self.top, "ram")
        hard = os.path.join(self.top, "hard")
        os.makedirs(os.path.join(ram, "thesis"))
        os.makedirs(os.path.join(hard, "thesis"))
        with open(os.path.join(ram, "thesis", "NOTES.TXT"), "wb") as f:
            f.write(b"notes\n")
        result = subprocess.run(
            [os.path.join(root, PACKAGE_PREFIX, "bin", "keepwork")],
            cwd=os.path.join(ram, "thesis"), capture_output=True, text=True,
            env=dict(os.environ, KEEPWORK_DRIVE_D=ram, KEEPWORK_DRIVE_C=hard))
        self.assertEqual(result.stdout.splitlines()[-1],
                         "  total       1 files  6 bytes")
        with open(os.path.join(hard, "thesis", "NOTES.TXT"), "rb") as f:
            self.assertEqual(f.read(), b"notes\n")

        self.dpkg(root, "-r", "keepwork")
        self.assertEqual(harness.files_below(os.path.join(root,
                                                            PACKAGE_PREFIX)),
                         [])


class DosZip(unittest.TestCase):

    def setUp(self):
        if not OPTIONS.with_dos:
            self.skipTest("KEEPWORK.COM was not built")
        self.top = tempfile.mkdtemp(prefix="keepwork-zip-")
        self.addCleanup(shutil.rmtree, self.top)

    def test_holds_the_dos_program_and_its_text_alone(self):
        archive = make_package("ZIP", self.top)
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(sorted(z.namelist()),
                             ["KEEPWORK.COM", "KEEPWORK.TXT"])
            z.extractall(os.path.join(self.top, "out"))
        for name in ("KEEPWORK.COM", "KEEPWORK.TXT"):
            self.assertTrue(filecmp.cmp(
                os.path.join(self.top, "out", name),
                os.path.join(OPTIONS.build_dir, name), shallow=False), name)


if __name__ == "__main__":
    harness.main(['--cpack', '--build-dir', '--version'], ['--with-dos'])
