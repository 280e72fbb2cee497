#!/usr/bin/env python3
"""The packages that CPack makes of the build tree: the Debian package
holds exactly the installed files, owned by root, with its manual page
compressed, its changelog and copyright, and dependencies that this
machine satisfies, and installs, runs and removes in a scratch root with
the real dpkg; the ZIP for DOS users, under an 8.3 name, holds
KEEPWORK.COM and KEEPWORK.TXT alone.

    python3 tests/install/test_packages.py --cpack cpack --build-dir build \\
        --source-dir . --version 1.0.0 [--with-dos] [unittest args]
"""
import filecmp
import gzip
import re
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
# The Debian revision of this packaging of the upstream version.
DEBIAN_REVISION = "1"
DOCUMENTS = f"{PACKAGE_PREFIX}/share/doc/keepwork"


def make_package(generator, directory):
    return harness.make_package(OPTIONS.cpack, OPTIONS.build_dir, generator,
                                directory)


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
        self.assertEqual(files, harness.expected_package_files(OPTIONS.with_dos))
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
            "Package: keepwork",
            f"Version: {OPTIONS.version}-{DEBIAN_REVISION}",
            f"Architecture: {architecture}"])
        depends = dpkg_deb("-f", self.deb, "Depends").strip()
        self.assertIn("libc6", dependency_names(depends))

    def extracted(self):
        """The package's files, unpacked below a directory of the test."""
        tree = os.path.join(self.top, "tree")
        if not os.path.isdir(tree):
            dpkg_deb("-x", self.deb, tree)
        return tree

    def test_manual_page_is_the_built_one_compressed(self):
        path = os.path.join(self.extracted(), PACKAGE_PREFIX,
                            harness.MANUAL_PAGE + ".gz")
        with gzip.open(path, "rb") as page, \
                open(os.path.join(OPTIONS.build_dir, "keepwork.1"), "rb") as built:
            self.assertEqual(page.read(), built.read())

    def test_changelog_names_the_version_of_the_package(self):
        path = os.path.join(self.extracted(), DOCUMENTS, "changelog.Debian.gz")
        with gzip.open(path, "rt") as f:
            first = f.readline()
        self.assertEqual(
            first, f"keepwork ({OPTIONS.version}-{DEBIAN_REVISION}) "
                   "unstable; urgency=medium\n")

    def test_copyright_holds_the_licence_of_the_source(self):
        with open(os.path.join(OPTIONS.source_dir, "LICENSE")) as f:
            licence = f.read()
        holder = re.search(r"^Copyright \(c\) (.+)$", licence, re.MULTILINE)
        terms = licence[holder.end():].strip()
        with open(os.path.join(self.extracted(), DOCUMENTS, "copyright")) as f:
            header, files = f.read().split("\n\n")
        self.assertTrue(header.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/"
            "copyright-format/1.0/\n"), header)
        fields = re.findall(r"^(\S+): (.*)((?:\n .*)*)", files, re.MULTILINE)
        self.assertEqual([(name, value) for name, value, _ in fields], [
            ("Files", "*"), ("Copyright", holder.group(1)),
            ("License", "Expat")])
        # Each continuation line is a space and some text; a lone dot
        # stands for an empty line, which would end the paragraph.
        body = fields[-1][2].split("\n")[1:]
        for line in body:
            self.assertRegex(line, r"^ \S")
        self.assertEqual("\n".join("" if line == " ." else line[1:]
                                   for line in body), terms)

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
        for path in harness.expected_package_files(OPTIONS.with_dos):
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
        # A name that DOS keeps as it is: eight letters and three, capitals.
        self.assertEqual(os.path.basename(archive), "KEEPWORK.ZIP")
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(sorted(z.namelist()),
                             ["KEEPWORK.COM", "KEEPWORK.TXT"])
            z.extractall(os.path.join(self.top, "out"))
        for name in ("KEEPWORK.COM", "KEEPWORK.TXT"):
            self.assertTrue(filecmp.cmp(
                os.path.join(self.top, "out", name),
                os.path.join(OPTIONS.build_dir, name), shallow=False), name)


if __name__ == "__main__":
    harness.main(['--cpack', '--build-dir', '--source-dir', '--version'],
                 ['--with-dos'])
