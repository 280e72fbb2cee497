#!/usr/bin/env python3
"""The systemd units as `cmake --install` puts them in place.

systemd-analyze verify finds nothing to say of any of them (nor of the
keepwork(1) page they name), and the command line of each save, run here
as systemd runs it (specifiers, `$$` and quotes resolved, nothing else),
really saves a directory of the RAM disk named by the unit's instance.
No service manager runs here, so the sleep unit's command is run against
a systemctl that only records what it was asked.

    python3 tests/install/test_units.py --cmake cmake --build-dir build \\
        [unittest args]
"""
import calendar
import fnmatch
import os
import pwd
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import OPTIONS  # noqa: E402


CONTENT = b"notes\n"
STAMP = calendar.timegm(time.strptime("2026-12-22 11:34:06",
                                      "%Y-%m-%d %H:%M:%S"))
TOTAL = "  total       1 files  6 bytes\n"

# name, instance, the directory it names below D:'s root, the listing line
# of NOTES.TXT saved from it.  The instances are those that
# `systemd-escape --path /DIRECTORY` prints (checked below).
INSTANCES = [
    ("plain name", "thesis", "thesis",
     "C:\\thesis\\NOTES.TXT                  6  26-12-22  11:34:06\n"),
    ("nested directory", "work-thesis", "work/thesis",
     "C:\\work\\thesis\\NOTES.TXT             6  26-12-22  11:34:06\n"),
    ("dash in the name", "my\\x2dthesis", "my-thesis",
     "C:\\my-thesis\\NOTES.TXT               6  26-12-22  11:34:06\n"),
    ("space in the name", "my\\x20notes", "my notes",
     "C:\\my notes\\NOTES.TXT                6  26-12-22  11:34:06\n"),
]

# unit, setting: the saves.
SAVES = [
    ("keepwork@.service", "ExecStart"),
    ("keepwork-logout@.service", "ExecStop"),
]


def unit_settings(path):
    """Setting name -> values, from every section of a unit file."""
    settings = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;[":
                continue
            assert not line.endswith("\\"), f"{path}: continued line"
            key, _, value = line.partition("=")
            settings.setdefault(key, []).append(value)
    return settings


def command_line(value, specifiers):
    """The argument vector that systemd runs for an Exec line, and whether
    its failure is ignored (a leading `-`).  Only what these units use is
    resolved; anything else fails, rather than being run wrongly."""
    ignore_failure = value.startswith("-")
    value = value[1:] if ignore_failure else value
    assert value[0] not in "@:+!", f"prefix not handled here: {value}"
    assert "\\" not in value, f"escapes not handled here: {value}"

    def specifier(match):
        assert match.group(1) in specifiers, f"specifier %{match.group(1)}"
        return specifiers[match.group(1)]

    words = []
    for word in shlex.split(value):
        word = re.sub(r"%(.)", specifier, word)
        assert not re.search(r"(?<!\$)\$(?!\$)", word.replace("$$", "")), \
            f"environment variable substitution not handled here: {word}"
        words.append(word.replace("$$", "$"))
    return words, ignore_failure


def specifiers_for(instance, directory):
    return {"i": instance, "f": "/" + directory, "%": "%"}


class Units(unittest.TestCase):

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="keepwork-units-")
        self.addCleanup(shutil.rmtree, self.top)
        self.prefix = os.path.join(self.top, "prefix")
        harness.install(OPTIONS.cmake, OPTIONS.build_dir, self.prefix)
        self.user_units = os.path.join(self.prefix, harness.USER_UNITS)
        # The system unit, which only a system prefix gets.
        stage = os.path.join(self.top, "stage")
        harness.install(OPTIONS.cmake, OPTIONS.build_dir, "/usr", stage)
        self.system_units = os.path.join(stage, "usr", harness.SYSTEM_UNITS)

    def environment(self, **drives):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("KEEPWORK_DRIVE_")}
        env["TZ"] = "UTC"
        env.update(drives)
        return env

    def run_save(self, unit, setting, instance, directory, env):
        settings = unit_settings(os.path.join(self.user_units, unit))
        self.assertEqual(len(settings.get(setting, [])), 1, unit)
        argv, ignore_failure = command_line(
            settings[setting][0], specifiers_for(instance, directory))
        self.assertFalse(ignore_failure, f"{unit}: a failed save is hidden")
        return subprocess.run(argv, env=env, capture_output=True, text=True,
                              cwd=self.top)

    def put_notes(self, source):
        with open(os.path.join(source, "NOTES.TXT"), "wb") as f:
            f.write(CONTENT)
        os.utime(os.path.join(source, "NOTES.TXT"), (STAMP, STAMP))

    def make_directories(self, ram, hard, directory):
        os.makedirs(os.path.join(ram, directory))
        os.makedirs(os.path.join(hard, directory))
        self.put_notes(os.path.join(ram, directory))

    def assert_saved(self, result, hard, directory, listing):
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout, listing + TOTAL)
        copy = os.path.join(hard, directory, "NOTES.TXT")
        with open(copy, "rb") as f:
            self.assertEqual(f.read(), CONTENT)
        self.assertEqual(int(os.stat(copy).st_mtime), STAMP)

    def test_instances_are_systemd_escaped_paths(self):
        for name, instance, directory, _ in INSTANCES:
            with self.subTest(name):
                escaped = subprocess.run(
                    ["systemd-escape", "--path", "/" + directory],
                    capture_output=True, text=True, check=True).stdout
                self.assertEqual(escaped, instance + "\n")

    def test_each_save_saves_the_directory_of_its_instance(self):
        for unit, setting in SAVES:
            for name, instance, directory, listing in INSTANCES:
                with self.subTest(unit=unit, instance=name):
                    area = tempfile.mkdtemp(dir=self.top)
                    ram = os.path.join(area, "ram")
                    hard = os.path.join(area, "hard")
                    self.make_directories(ram, hard, directory)
                    result = self.run_save(
                        unit, setting, instance, directory,
                        self.environment(KEEPWORK_DRIVE_D=ram,
                                         KEEPWORK_DRIVE_C=hard))
                    self.assert_saved(result, hard, directory, listing)

    def test_with_the_drives_unset_the_save_is_of_dev_shm_to_home(self):
        ram = tempfile.mkdtemp(prefix="keepwork_units_", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, ram)
        directory = os.path.basename(ram)
        home = os.path.join(self.top, "home")
        os.makedirs(os.path.join(home, directory))
        self.put_notes(ram)
        listing = (f"C:\\{directory}\\NOTES.TXT".ljust(30)
                   + "       6  26-12-22  11:34:06\n")
        for unit, setting in SAVES:
            with self.subTest(unit):
                result = self.run_save(unit, setting, directory, directory,
                                       self.environment(HOME=home))
                self.assert_saved(result, home, directory, listing)
                os.remove(os.path.join(home, directory, "NOTES.TXT"))

    def test_a_directory_missing_on_the_ram_disk_fails_the_unit(self):
        ram = os.path.join(self.top, "ram")
        hard = os.path.join(self.top, "hard")
        os.makedirs(os.path.join(hard, "thesis"))
        os.makedirs(ram)
        for unit, setting in SAVES:
            with self.subTest(unit):
                result = self.run_save(
                    unit, setting, "thesis", "thesis",
                    self.environment(KEEPWORK_DRIVE_D=ram,
                                     KEEPWORK_DRIVE_C=hard))
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("cd", result.stderr)
                self.assertEqual(result.stdout, "")

    def test_before_sleep_the_users_logout_saves_are_restarted(self):
        bin_dir = os.path.join(self.top, "bin")
        os.mkdir(bin_dir)
        record = os.path.join(self.top, "record")
        with open(os.path.join(bin_dir, "systemctl"), "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$XDG_RUNTIME_DIR" "$@"'
                    ' > "$RECORD"\n')
        os.chmod(os.path.join(bin_dir, "systemctl"), 0o755)
        settings = unit_settings(
            os.path.join(self.system_units, "keepwork-sleep@.service"))
        user = pwd.getpwuid(os.getuid()).pw_name
        argv, _ = command_line(settings["ExecStart"][0],
                               {"i": user, "%": "%"})
        env = self.environment(RECORD=record,
                               PATH=bin_dir + os.pathsep + os.environ["PATH"])
        subprocess.run(argv, env=env, check=True)
        with open(record) as f:
            runtime, *arguments = f.read().splitlines()
        self.assertEqual(runtime, f"/run/user/{os.getuid()}")
        self.assertEqual(arguments[:2], ["--user", "restart"])
        patterns = arguments[2:]
        for instance in ("thesis", "work-thesis"):
            self.assertTrue(any(fnmatch.fnmatchcase(
                f"keepwork-logout@{instance}.service", p) for p in patterns))
        self.assertFalse(any(fnmatch.fnmatchcase("keepwork@thesis.service", p)
                             for p in patterns))

    def verify(self, mode, units):
        runtime = os.path.join(self.top, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = self.environment(
            XDG_RUNTIME_DIR=runtime,
            MANPATH=os.path.join(self.prefix, "share", "man") + ":")
        result = subprocess.run(["systemd-analyze", mode, "verify"] + units,
                                env=env, capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout + result.stderr),
                         (0, ""))

    def test_systemd_analyze_verifies_every_unit(self):
        for _, instance, _, _ in INSTANCES:
            with self.subTest(instance):
                self.verify("--user", [
                    os.path.join(self.user_units, name.replace("@", "@" + instance))
                    for name in ("keepwork@.service", "keepwork@.timer",
                                 "keepwork-logout@.service")])
        # Any user name but nobody's, which systemd warns against.
        self.verify("--system", [os.path.join(
            self.system_units, "keepwork-sleep@alice.service")])


if __name__ == "__main__":
    harness.main(['--cmake', '--build-dir'])
