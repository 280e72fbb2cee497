#!/usr/bin/env python3
"""The documents that an install puts in place: keepwork(1) lints clean
with mandoc and groff, `man` finds and shows it with the sections of a
section-1 page, and KEEPWORK.TXT is a DOS text file.  Both name every
message the programs print.

    python3 tests/install/test_documents.py --cmake cmake --build-dir build \\
        --source-dir . --version 1.0.0 [--with-dos] [unittest args]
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


SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES",
            "EXIT STATUS", "EXAMPLES", "DIAGNOSTICS", "SEE ALSO", "CAVEATS"]
# What mandoc says of the machine rather than of the page: manuals that it
# cannot find here, and its own index.
MACHINE_NOTES = re.compile(r"referenced manual not found|mandoc\.db")
TEXT_WIDTH = 79


def words(text):
    return " ".join(text.split())


def logic_messages(dos=False):
    """The texts of the shared logic's message table, as printed; with
    dos, only those that KEEPWORK.COM has."""
    path = os.path.join(OPTIONS.source_dir, "src", "backup", "messages.cpp")
    with open(path) as f:
        source = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.DOTALL)
    if dos:
        source = re.sub(r"#if !defined\(KEEPWORK_TARGET_DOS\).*?#endif", "",
                        source, flags=re.DOTALL)
    source = re.sub(r"^#.*$", "", source, flags=re.MULTILINE)
    # The destination's letter, as the default build spells it.
    source = source.replace("TARGET_DRIVE_TEXT", '"C"')
    table = re.search(r"message_texts\[\]\s*=\s*\{(.*?)\};", source,
                      re.DOTALL).group(1)
    messages, current = [], ""
    for token in re.findall(r'"(?:[^"\\]|\\.)*"|,', table):
        if token == ",":
            messages.append(current)
            current = ""
        else:
            current += token[1:-1].replace("\\n", "\n")
    if current:
        messages.append(current)
    return [m.strip() for m in messages]


def dos_start_messages():
    """What KEEPWORK.COM says before any of the shared logic runs."""
    path = os.path.join(OPTIONS.source_dir, "src", "platform", "dos",
                        "start.S")
    with open(path) as f:
        return re.findall(r'\.ascii\s+"(keepwork:[^"\\]*)', f.read())


class ManualPage(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="keepwork-documents-")
        cls.prefix = os.path.join(cls.top, "prefix")
        harness.install(OPTIONS.cmake, OPTIONS.build_dir, cls.prefix)
        cls.manpath = os.path.join(cls.prefix, "share", "man")
        cls.page = os.path.join(cls.manpath, "man1", "keepwork.1")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top)

    def run_tool(self, argv, **env):
        return subprocess.run(argv, capture_output=True, text=True,
                              env=dict(os.environ, LC_ALL="C", **env))

    def rendered(self):
        result = self.run_tool(["man", "-l", self.page], MANWIDTH="80")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        return result.stdout

    @unittest.skipIf(shutil.which("mandoc") is None, "no mandoc")
    def test_mandoc_lint(self):
        result = self.run_tool(["mandoc", "-Tlint", self.page])
        said = [line for line in (result.stdout + result.stderr).splitlines()
                if not MACHINE_NOTES.search(line)]
        self.assertEqual(said, [])

    @unittest.skipIf(shutil.which("groff") is None, "no groff")
    def test_groff_warnings(self):
        result = self.run_tool(["groff", "-ww", "-man", "-z", self.page])
        self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_man_finds_the_installed_page(self):
        result = self.run_tool(["man", "-w", "keepwork"], MANPATH=self.manpath)
        self.assertEqual((result.returncode, result.stdout),
                         (0, self.page + "\n"))

    def test_sections_of_a_section_1_page(self):
        text = self.rendered()
        headings = re.findall(r"^([A-Z][A-Z ]*[A-Z])$", text, re.MULTILINE)
        self.assertEqual(headings, SECTIONS)
        self.assertIn("\nNAME\n       keepwork - save the work kept on a RAM"
                      " disk to the hard disk\n", text)
        header, footer = text.splitlines()[0], text.rstrip().splitlines()[-1]
        self.assertTrue(header.startswith("KEEPWORK(1)"), header)
        self.assertTrue(footer.startswith(f"keepwork {OPTIONS.version} "),
                        footer)
        too_wide = [line for line in text.splitlines() if len(line) > 80]
        self.assertEqual(too_wide, [])

    def test_every_message_is_described(self):
        # In the page's source: a rendered message may be hyphenated.
        with open(self.page) as f:
            text = f.read()
        for escape, plain in (("\\%", ""), ("\\-", "-"), ("\\e", "\\"),
                              ("\\(aq", "'")):
            text = text.replace(escape, plain)
        text = words(text)
        for message in logic_messages():
            with self.subTest(message):
                self.assertIn(words(message), text)


class DosText(unittest.TestCase):

    def setUp(self):
        if not OPTIONS.with_dos:
            self.skipTest("KEEPWORK.COM was not built")
        with open(os.path.join(OPTIONS.build_dir, "KEEPWORK.TXT"), "rb") as f:
            self.raw = f.read()

    def test_a_dos_text_file(self):
        self.assertTrue(self.raw.endswith(b"\r\n"))
        lines = self.raw[:-2].split(b"\r\n")
        self.assertNotIn(b"\n", b"".join(lines), "a line ends in LF alone")
        for number, line in enumerate(lines, 1):
            with self.subTest(line=number):
                self.assertLessEqual(len(line), TEXT_WIDTH)
                self.assertTrue(all(32 <= c < 127 for c in line), line)
        self.assertEqual(lines[0].split()[:2],
                         [b"KEEPWORK", OPTIONS.version.encode()])

    def test_every_message_is_described(self):
        text = words(self.raw.decode("ascii"))
        for message in dos_start_messages() + logic_messages(dos=True):
            with self.subTest(message):
                self.assertIn(words(message), text)


if __name__ == "__main__":
    harness.main(['--cmake', '--build-dir', '--source-dir', '--version'], ['--with-dos'])
