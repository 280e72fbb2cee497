#!/usr/bin/env python3
"""The systemd units as `cmake --install` puts them in place.

systemd-analyze verify finds nothing to say of any of them (nor of the
keepwork(1) page they name), and the command line of each, run here as
systemd runs it (specifiers, `$$` and quotes resolved, the unit's
Environment= set, nothing else), really does its work on a directory of
the RAM disk named by the unit's instance: a save makes the directory on
C: and saves it, a tree save saves every subdirectory, a restore brings a
missing directory back and touches nothing else.  No service manager runs
here (test_systemd.py boots one), so the sleep unit's command is run
against a systemctl that only records what it was asked.

    python3 tests/install/test_units.py --cmake cmake --build-dir build \\
        [unittest args]
"""
import calendar
import fnmatch
import os
import pwd
import re
import resource
import shlex
import shutil
import signal
import stat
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
UP_TO_DATE = "  total       0 files  0 bytes\n"


def listing_of(directory):
    """The line of NOTES.TXT saved from D:/directory."""
    path = "C:\\" + directory.replace("/", "\\") + "\\NOTES.TXT"
    return path.ljust(30) + "       6  26-12-22  11:34:06\n"


# name, instance, the directory it names below D:'s root.  The instances
# are those that `systemd-escape --path /DIRECTORY` prints (checked below).
INSTANCES = [
    ("plain name", "thesis", "thesis"),
    ("nested directory", "work-thesis", "work/thesis"),
    ("dash in the name", "my\\x2dthesis", "my-thesis"),
    ("space in the name", "my\\x20notes", "my notes"),
    ("newline and a control character", "new\\x0aline\\x01", "new\nline\x01"),
]

# The units that save, and the setting of each that does.
SAVES = [run for run in harness.HELPER_RUNS
         if not run[0].startswith("keepwork-restore@")]
TREE_SAVES = [run for run in SAVES if run[0].startswith("keepwork-tree")]
RESTORE = ("keepwork-restore@.service", "ExecStart")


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


def unit_environment(settings):
    """The variables that the unit's Environment= lines set."""
    variables = {}
    for value in settings.get("Environment", []):
        for word in shlex.split(value):
            name, _, setting = word.partition("=")
            variables[name] = setting
    return variables


def command_line(value, specifiers):
    """The argument vector that systemd runs for an Exec line, and whether
    its failure is ignored (a leading `-`).  Only what these units use is
    resolved; anything else fails, rather than being run wrongly.  As in
    systemd, the line is split into words before the specifiers are
    resolved, so a %f that holds a space stays one word."""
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


def tree_of(root):
    """What lies below root: each directory, and each file with its
    content, modification time and mode; symlinks as their targets."""
    found = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            key = os.path.relpath(path, root)
            s = os.lstat(path)
            if os.path.islink(path):
                found[key] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[key] = ("dir",)
            else:
                with open(path, "rb") as f:
                    found[key] = ("file", f.read(), s.st_mtime_ns,
                                  stat.S_IMODE(s.st_mode))
    return found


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
               if not k.startswith("KEEPWORK_")}
        env["TZ"] = "UTC"
        env.update(drives)
        return env

    def drives(self):
        """A fresh area with the roots of D: and C:, and their variables."""
        area = tempfile.mkdtemp(dir=self.top)
        ram = os.path.join(area, "ram")
        hard = os.path.join(area, "hard")
        os.mkdir(ram)
        os.mkdir(hard)
        return ram, hard, self.environment(KEEPWORK_DRIVE_D=ram,
                                           KEEPWORK_DRIVE_C=hard)

    def run_unit(self, unit, setting, instance, directory, env, **options):
        """Runs the command of a unit's setting as systemd would, with the
        unit's own Environment= on top of env."""
        settings = unit_settings(os.path.join(self.user_units, unit))
        self.assertEqual(len(settings.get(setting, [])), 1, unit)
        argv, ignore_failure = command_line(
            settings[setting][0], specifiers_for(instance, directory))
        self.assertFalse(ignore_failure, f"{unit}: a failure is hidden")
        return subprocess.run(argv, env=dict(env, **unit_environment(settings)),
                              capture_output=True, text=True, cwd=self.top,
                              **options)

    def put_notes(self, source, name="NOTES.TXT"):
        with open(os.path.join(source, name), "wb") as f:
            f.write(CONTENT)
        os.utime(os.path.join(source, name), (STAMP, STAMP))

    def assert_saved(self, result, hard, directory, listing):
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout, listing + TOTAL)
        copy = os.path.join(hard, directory, "NOTES.TXT")
        with open(copy, "rb") as f:
            self.assertEqual(f.read(), CONTENT)
        self.assertEqual(int(os.stat(copy).st_mtime), STAMP)

    def test_instances_are_systemd_escaped_paths(self):
        for name, instance, directory in INSTANCES:
            with self.subTest(name):
                escaped = subprocess.run(
                    ["systemd-escape", "--path", "/" + directory],
                    capture_output=True, text=True, check=True).stdout
                self.assertEqual(escaped, instance + "\n")

    def test_each_save_makes_and_saves_the_directory_of_its_instance(self):
        # The directory on C: is missing, and for work/thesis its parent.
        for unit, setting in SAVES:
            for name, instance, directory in INSTANCES:
                with self.subTest(unit=unit, instance=name):
                    ram, hard, env = self.drives()
                    os.makedirs(os.path.join(ram, directory))
                    self.put_notes(os.path.join(ram, directory))
                    result = self.run_unit(unit, setting, instance,
                                           directory, env)
                    self.assert_saved(result, hard, directory,
                                      listing_of(directory))

    def test_with_the_drives_unset_the_save_is_of_dev_shm_to_home(self):
        ram = tempfile.mkdtemp(prefix="keepwork_units_", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, ram)
        directory = os.path.basename(ram)
        home = os.path.join(self.top, "home")
        os.makedirs(os.path.join(home, directory))
        self.put_notes(ram)
        for unit, setting in SAVES:
            with self.subTest(unit):
                result = self.run_unit(unit, setting, directory, directory,
                                       self.environment(HOME=home))
                self.assert_saved(result, home, directory,
                                  listing_of(directory))
                os.remove(os.path.join(home, directory, "NOTES.TXT"))

    def test_relative_roots_are_ignored_as_keepwork_ignores_them(self):
        # A relative C: root is HOME's place.  A relative or empty HOME
        # gives C: no root: nothing may be made where the save runs, nor
        # at the root of the file system (the name is this test's own).
        ram, hard, _ = self.drives()
        directory = os.path.basename(self.top)
        os.mkdir(os.path.join(ram, directory))
        self.put_notes(os.path.join(ram, directory))
        unit, setting = SAVES[0]
        result = self.run_unit(unit, setting, directory, directory,
                               self.environment(KEEPWORK_DRIVE_D=ram,
                                                KEEPWORK_DRIVE_C="hard",
                                                HOME=hard))
        self.assertEqual(result.stdout,
                         "keepwork: KEEPWORK_DRIVE_C is not an absolute path"
                         " and is ignored\n" + listing_of(directory) + TOTAL)
        self.assertEqual(os.listdir(os.path.join(hard, directory)),
                         ["NOTES.TXT"])
        before = tree_of(ram)
        for home in ("home", ""):
            with self.subTest(HOME=home):
                self.run_unit(unit, setting, directory, directory,
                              self.environment(KEEPWORK_DRIVE_D=ram,
                                               HOME=home))
                if os.path.isdir("/" + directory):
                    os.rmdir("/" + directory)
                    self.fail(f"/{directory} was made")
                self.assertEqual(tree_of(ram), before)

    def test_a_directory_missing_on_the_ram_disk_fails_the_unit(self):
        for unit, setting in SAVES:
            with self.subTest(unit):
                ram, hard, env = self.drives()
                result = self.run_unit(unit, setting, "thesis", "thesis", env)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("thesis", result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(os.listdir(hard), [], "made on C:")

    def test_a_save_that_printed_a_failure_fails_the_unit(self):
        # A read-only older copy on C: is never replaced: the create message.
        for unit, setting in SAVES:
            with self.subTest(unit):
                ram, hard, env = self.drives()
                for root in (ram, hard):
                    os.mkdir(os.path.join(root, "thesis"))
                self.put_notes(os.path.join(ram, "thesis"))
                old = os.path.join(hard, "thesis", "NOTES.TXT")
                with open(old, "wb") as f:
                    f.write(b"old\n")
                os.utime(old, (STAMP - 3600, STAMP - 3600))
                os.chmod(old, 0o444)
                result = self.run_unit(unit, setting, "thesis", "thesis", env)
                self.assertEqual(result.stdout,
                                 " hard disk create error for file :\n "
                                 + listing_of("thesis") + TOTAL)
                self.assertEqual(result.returncode, 1)

    def make_tree(self, ram):
        """D:/thesis with subdirectories of every kind; returns the files
        that a save of the tree puts on C: and the directories it makes."""
        top = os.path.join(ram, "thesis")
        saved = ["sub a", "sub a/deep", "new\nline\x01", "empty"]
        for directory in saved + [".hidden", "sub a/.cache"]:
            os.makedirs(os.path.join(top, directory))
        for directory in [""] + saved[:3] + [".hidden", "sub a/.cache"]:
            self.put_notes(os.path.join(top, directory))
        outside = os.path.join(os.path.dirname(ram), "outside")
        os.mkdir(outside)
        self.put_notes(outside)
        os.symlink(outside, os.path.join(top, "linked"))
        files = {os.path.join(d, "NOTES.TXT") for d in [""] + saved[:3]}
        return files, set(saved)

    def test_a_tree_is_saved_directory_by_directory(self):
        for unit, setting in TREE_SAVES:
            with self.subTest(unit):
                ram, hard, env = self.drives()
                files, directories = self.make_tree(ram)
                result = self.run_unit(unit, setting, "thesis", "thesis", env)
                # Standard error may say what each run passed over.
                self.assertEqual(result.returncode, 0, result.stderr)
                saved = tree_of(os.path.join(hard, "thesis"))
                self.assertEqual(set(saved), files | directories)
                for name in files:
                    self.assertEqual(saved[name][1:3], (CONTENT, STAMP * 10**9))
                # One run for each directory with a file in it.
                self.assertEqual(result.stdout.count(TOTAL), len(files))
                self.assertIn(listing_of("thesis/sub a/deep"), result.stdout)

    def test_a_tree_goes_on_past_a_directory_it_cannot_make(self):
        for unit, setting in TREE_SAVES:
            with self.subTest(unit):
                ram, hard, env = self.drives()
                files, _ = self.make_tree(ram)
                os.mkdir(os.path.join(hard, "thesis"))
                with open(os.path.join(hard, "thesis", "sub a"), "wb"):
                    pass
                result = self.run_unit(unit, setting, "thesis", "thesis", env)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("sub a", result.stderr)
                saved = tree_of(os.path.join(hard, "thesis"))
                for name in files:
                    if not name.startswith("sub a/"):
                        self.assertEqual(saved[name][1], CONTENT, name)

    def restore(self, directory, env, **options):
        unit, setting = RESTORE
        return self.run_unit(unit, setting, directory.replace("/", "-"),
                             directory, env, **options)

    def fill_hard_disk(self, hard, directory):
        """A saved directory on C:, a subdirectory and odd modes in it."""
        top = os.path.join(hard, directory)
        os.makedirs(os.path.join(top, "figures"))
        self.put_notes(top)
        self.put_notes(top, "READ ONLY\n.TXT")
        os.chmod(os.path.join(top, "READ ONLY\n.TXT"), 0o444)
        self.put_notes(os.path.join(top, "figures"), "PLOT.DAT")
        os.utime(os.path.join(top, "figures"), (STAMP, STAMP))
        return tree_of(top)

    def test_restore_brings_back_only_a_missing_directory(self):
        # name, directory, what stands at its place on D: before, whether
        # C: holds it; it is restored when nothing stands there and C:
        # holds it.
        rows = [
            ("missing after a reboot", "thesis", None, True),
            ("missing, and its parent too", "work/thesis", None, True),
            ("there, with a file of its own", "thesis", "file", True),
            ("there, and empty", "thesis", "empty", True),
            ("a symlink that leads nowhere", "thesis", "link", True),
            ("never saved", "thesis", None, False),
        ]
        for name, directory, there, on_hard_disk in rows:
            with self.subTest(name):
                ram, hard, env = self.drives()
                saved = (self.fill_hard_disk(hard, directory)
                         if on_hard_disk else {})
                target = os.path.join(ram, directory)
                if there == "link":
                    os.symlink("nowhere", target)
                elif there is not None:
                    os.makedirs(target)
                    if there == "file":
                        with open(os.path.join(target, "NOTES.TXT"), "wb") as f:
                            f.write(b"newer work\n")
                before = tree_of(ram)
                result = self.restore(directory, env)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                if there is None and on_hard_disk:
                    self.assertEqual(tree_of(target), saved)
                    self.assertEqual(result.stdout,
                                     f"restored {target} from"
                                     f" {os.path.join(hard, directory)}\n")
                    # Restored with its stamps: nothing to save again.
                    again = self.run_unit(*SAVES[0], directory, directory, env)
                    self.assertEqual(again.stdout, UP_TO_DATE)
                else:
                    self.assertEqual(tree_of(ram), before)
                    self.assertEqual(result.stdout, "")

    def test_a_restore_cut_short_leaves_the_directory_missing(self):
        # Copies larger than the file size limit fail, as on a full disk.
        def small_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (3, 3))
        ram, hard, env = self.drives()
        self.fill_hard_disk(hard, "thesis")
        result = self.restore("thesis", env, preexec_fn=small_files)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(os.listdir(ram), [])

    def test_a_restore_never_writes_into_a_directory_that_appeared(self):
        # A cp that, as it starts, lets the user make the directory and a
        # file in it: the restore must leave both alone.
        ram, hard, env = self.drives()
        self.fill_hard_disk(hard, "thesis")
        bin_dir = os.path.join(self.top, "bin")
        os.mkdir(bin_dir)
        with open(os.path.join(bin_dir, "cp"), "w") as f:
            f.write('#!/bin/sh\nmkdir "$TARGET" && echo mine > "$TARGET/NOTES.TXT"'
                    ' && exec /bin/cp "$@"\n')
        os.chmod(os.path.join(bin_dir, "cp"), 0o755)
        target = os.path.join(ram, "thesis")
        result = self.restore("thesis", dict(
            env, TARGET=target, PATH=bin_dir + os.pathsep + env["PATH"]))
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(os.listdir(ram), ["thesis"])
        self.assertEqual(tree_of(target)["NOTES.TXT"][1], b"mine\n")
        self.assertEqual(sorted(tree_of(target)), ["NOTES.TXT"])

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
        for unit in ("keepwork-logout@", "keepwork-tree-logout@"):
            for instance in ("thesis", "work-thesis"):
                self.assertTrue(any(fnmatch.fnmatchcase(
                    f"{unit}{instance}.service", p) for p in patterns))
        for unit in ("keepwork@", "keepwork-tree@", "keepwork-restore@"):
            self.assertFalse(any(fnmatch.fnmatchcase(f"{unit}thesis.service", p)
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
        units = sorted(name for name in os.listdir(self.user_units)
                       if name.startswith("keepwork"))
        self.assertEqual(len(units), 7, units)
        for _, instance, _ in INSTANCES:
            with self.subTest(instance):
                self.verify("--user", [
                    os.path.join(self.user_units, name.replace("@", "@" + instance))
                    for name in units])
        # Any user name but nobody's, which systemd warns against.
        self.verify("--system", [os.path.join(
            self.system_units, "keepwork-sleep@alice.service")])


if __name__ == "__main__":
    harness.main(['--cmake', '--build-dir'])
