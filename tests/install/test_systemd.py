#!/usr/bin/env python3
"""The user units in a real service manager: a Debian root, made once with
debootstrap from the mirror that apt uses and kept in the build tree, is
booted twice with systemd-nspawn, keepwork installed into it from the
build.  Its user alice lingers, so that her manager starts at boot and
stops at shutdown, as at a login and a logout.

The first boot saves a tree of alice's RAM disk with its unit (the
directories on C: missing), runs a save that fails, changes a file after
the last save and powers off, which runs the save at logout.  A reboot
empties the RAM disk; at the second boot the restore unit must have
brought the directory back, with its dates and times, before any save.

Needs root; skipped (77) where debootstrap or nspawn cannot be had or the
root does not boot.

    python3 tests/install/test_systemd.py --cmake cmake --build-dir build \\
        --root-cache build/tests/install/debian-root [unittest args]
"""
import calendar
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import OPTIONS  # noqa: E402

SKIPPED = 77
USER, UID = "alice", 1000
BOOT_SECONDS = 120
STAMP = calendar.timegm(time.strptime("2026-12-22 11:34:06",
                                      "%Y-%m-%d %H:%M:%S"))
DIRECTORY = "my thesis"
INSTANCE = "my\\x20thesis"
# The tree on the RAM disk: path below DIRECTORY, content.
TREE = {"NOTES.TXT": b"notes\n", "figures/PLOT.DAT": b"plot\n"}
LATE = ("figures/LATE.TXT", b"after the last save\n")

# What the root holds beyond debootstrap's minimal system: the user, her
# lingering, and a service that runs the boot's script from /check, then
# powers off.  A change here makes a new root.
PACKAGES = "systemd,systemd-sysv,dbus,libpam-systemd"
DRIVER = """[Unit]
Description=Runs the script of this boot and powers off
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/bin/sh -c 'sh /check/boot >/check/log 2>&1; systemctl poweroff'

[Install]
WantedBy=multi-user.target
"""
RECIPE = f"{PACKAGES}\n{USER} {UID}\n{DRIVER}"

# Shell for both boots: alice's commands, and her manager up.
PREAMBLE = f"""set -u
echo up >/check/booted
as() {{ runuser -u {USER} -- env XDG_RUNTIME_DIR=/run/user/{UID} "$@"; }}
systemctl start user@{UID}.service
as systemctl --user is-system-running --wait >/check/state
# save NAME UNIT: starts alice's UNIT and notes its status.
save() {{
    as systemctl --user start "$2"
    echo $? >"/check/$1-status"
}}
# journal COUNT: what keepwork wrote to the journal, once it holds COUNT
# total lines.  The journal reads a service's output after the service
# has ended, and, with cgroup v1, often too late to name the unit: the
# lines are told apart by what they say.
journal() {{
    for try in 1 2 3 4 5 6 7 8 9 10; do
        journalctl -o cat SYSLOG_IDENTIFIER=keepwork >/check/journal
        [ "$(grep -c '^  total ' /check/journal)" -ge "$1" ] && return
        sleep 1
    done
}}
"""

FIRST_BOOT = PREAMBLE + f"""
as mkdir -p "/dev/shm/{DIRECTORY}/figures" /dev/shm/broken
as sh -c 'printf "notes\\n" > "/dev/shm/{DIRECTORY}/NOTES.TXT"
    printf "plot\\n" > "/dev/shm/{DIRECTORY}/figures/PLOT.DAT"
    touch -d @{STAMP} "/dev/shm/{DIRECTORY}/NOTES.TXT" \\
        "/dev/shm/{DIRECTORY}/figures/PLOT.DAT"
    echo new > /dev/shm/broken/A.TXT
    cd /home/{USER} && mkdir broken && echo old > broken/A.TXT
    touch -d @{STAMP} broken/A.TXT && chmod 444 broken/A.TXT'
as systemctl --user enable --now 'keepwork-restore@{INSTANCE}.service' \\
    'keepwork-tree@{INSTANCE}.timer' 'keepwork-tree-logout@{INSTANCE}.service'
save tree 'keepwork-tree@{INSTANCE}.service'
save broken keepwork@broken.service
as systemctl --user --failed --plain --no-legend >/check/failed
journal 3
as sh -c 'printf "after the last save\\n" > "/dev/shm/{DIRECTORY}/{LATE[0]}"'
echo done >/check/done
"""

SECOND_BOOT = PREAMBLE + f"""
ls -A /dev/shm >/check/ram-disk
tar -C "/dev/shm/{DIRECTORY}" -cf /check/restored.tar .
save tree 'keepwork-tree@{INSTANCE}.service'
as systemctl --user --failed --plain --no-legend >/check/failed
journal 2
echo done >/check/done
"""


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(SKIPPED)


def apt_mirror():
    """The first Debian archive that apt is set to use."""
    parts = "/etc/apt/sources.list.d"
    for name in ["/etc/apt/sources.list"] + sorted(
            os.path.join(parts, n)
            for n in (os.listdir(parts) if os.path.isdir(parts) else [])
            if n.endswith((".list", ".sources"))):
        if not os.path.isfile(name):
            continue
        with open(name) as f:
            text = f.read()
        for uri in re.findall(r"^\s*(?:deb\s+(?:\[[^]]*\]\s+)?|URIs:\s*)(\S+)",
                              text, re.MULTILINE):
            if uri.rstrip("/").endswith("/debian"):
                return uri
    return None


def host_suite():
    with open("/etc/os-release") as f:
        found = re.search(r"^VERSION_CODENAME=(\S+)", f.read(), re.MULTILINE)
    return found.group(1) if found else None


def make_root(root):
    """debootstrap and what the boots need; False if it cannot be made."""
    mirror, suite = apt_mirror(), host_suite()
    if mirror is None or suite is None:
        print("no Debian mirror in apt's sources, or no suite in os-release")
        return False
    print(f"making the root: debootstrap {suite} from {mirror}")
    partial = root + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    made = subprocess.run(
        ["debootstrap", "--variant=minbase", f"--include={PACKAGES}",
         suite, partial, mirror], capture_output=True, text=True)
    if made.returncode != 0:
        print(made.stdout[-2000:] + made.stderr[-2000:])
        return False
    subprocess.run(["chroot", partial, "useradd", "--create-home",
                    "--uid", str(UID), "--shell", "/bin/sh", USER], check=True)
    os.makedirs(os.path.join(partial, "var/lib/systemd/linger"), exist_ok=True)
    open(os.path.join(partial, "var/lib/systemd/linger", USER), "w").close()
    units = os.path.join(partial, "etc/systemd/system")
    with open(os.path.join(units, "keepwork-check.service"), "w") as f:
        f.write(DRIVER)
    os.symlink("/etc/systemd/system/keepwork-check.service", os.path.join(
        units, "multi-user.target.wants", "keepwork-check.service"))
    with open(os.path.join(partial, "keepwork-recipe"), "w") as f:
        f.write(RECIPE)
    shutil.rmtree(root, ignore_errors=True)
    os.rename(partial, root)
    return True


def cached_root(root):
    """The root, made when missing or of another recipe; one maker at once."""
    with open(root + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(os.path.join(root, "keepwork-recipe")) as f:
                if f.read() == RECIPE:
                    return True
        except OSError:
            pass
        return make_root(root)


class Machine:
    """Scratch directories that outlive a boot: alice's home (drive C:), the
    keepwork install, and each boot's /check."""

    def __init__(self, root):
        self.root = root
        self.top = tempfile.mkdtemp(prefix="keepwork-systemd-")
        self.home = os.path.join(self.top, "home")
        os.makedirs(os.path.join(self.home, USER))
        os.chown(os.path.join(self.home, USER), UID, UID)
        self.stage = os.path.join(self.top, "stage")
        harness.install(OPTIONS.cmake, OPTIONS.build_dir, "/usr/local",
                        self.stage)

    def boot(self, name, script):
        """Boots the root once with the script; its /check, or None when
        the script did not start.  A script that started and did not end
        is a failure of what it ran."""
        check = os.path.join(self.top, name)
        os.mkdir(check)
        with open(os.path.join(check, "boot"), "w") as f:
            f.write(script)
        command = ["systemd-nspawn", "--quiet", "--boot", "--register=no",
                   "--keep-unit", "--volatile=overlay", f"--directory={self.root}",
                   f"--bind={check}:/check", f"--bind={self.home}:/home",
                   f"--bind-ro={self.stage}/usr/local:/usr/local"]
        console = os.path.join(self.top, name + ".console")
        with open(console, "w") as out:
            nspawn = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                      stdout=out, stderr=subprocess.STDOUT)
            try:
                nspawn.wait(timeout=BOOT_SECONDS)
            except subprocess.TimeoutExpired:
                nspawn.terminate()
                try:
                    nspawn.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    nspawn.kill()
                    nspawn.wait()
        if not os.path.exists(os.path.join(check, "done")):
            started = os.path.exists(os.path.join(check, "booted"))
            with open(console) as f:
                print(f"{name}: the script did not end; console:\n"
                      + f.read()[-3000:])
            for log in ("log", "state"):
                if os.path.exists(os.path.join(check, log)):
                    with open(os.path.join(check, log)) as f:
                        print(f"{name} {log}:\n{f.read()[-3000:]}")
            if started:
                sys.exit(f"{name}: the boot's script did not end")
            return None
        return check

    def remove(self):
        shutil.rmtree(self.top)


MACHINE = None
FIRST = SECOND = None


def read(check, name):
    with open(os.path.join(check, name)) as f:
        return f.read()


class UnitsInSystemd(unittest.TestCase):

    def hard_disk(self, path):
        return os.path.join(MACHINE.home, USER, DIRECTORY, path)

    def test_after_the_reboot_nothing_failed(self):
        self.assertEqual(read(SECOND, "state"), "running\n")
        self.assertEqual(read(SECOND, "failed"), "")
        self.assertEqual(read(SECOND, "tree-status"), "0\n")

    def test_the_tree_unit_saved_each_directory_making_it_on_c(self):
        self.assertEqual(read(FIRST, "tree-status"), "0\n")
        for path, content in TREE.items():
            with open(self.hard_disk(path), "rb") as f:
                self.assertEqual(f.read(), content, path)
            self.assertEqual(os.stat(self.hard_disk(path)).st_mtime, STAMP)

    def test_a_change_after_the_last_save_was_saved_at_shutdown(self):
        with open(self.hard_disk(LATE[0]), "rb") as f:
            self.assertEqual(f.read(), LATE[1])

    def test_a_failed_save_is_a_failed_unit_and_the_journal_says_why(self):
        journal = read(FIRST, "journal")
        self.assertIn(" hard disk create error for file :\n"
                      " C:\\broken\\A.TXT ", journal)
        self.assertTrue(re.search(r"^keepwork: .*broken.*A\.TXT", journal,
                                  re.MULTILINE),
                        "no line of the cause:\n" + journal)
        self.assertNotEqual(read(FIRST, "broken-status"), "0\n")
        failed = [line.split()[0]
                  for line in read(FIRST, "failed").splitlines()]
        self.assertEqual(failed, ["keepwork@broken.service"])

    def test_after_a_reboot_the_directory_was_restored_before_any_save(self):
        # The reboot emptied the RAM disk: broken, which has no restore,
        # is gone.
        self.assertEqual(read(SECOND, "ram-disk"), DIRECTORY + "\n")
        self.assertIn(f"restored /dev/shm/{DIRECTORY} from"
                      f" /home/{USER}/{DIRECTORY}\n",
                      read(SECOND, "journal"))
        with tarfile.open(os.path.join(SECOND, "restored.tar")) as tar:
            restored = {m.name[2:]: m for m in tar.getmembers() if m.isfile()}
            self.assertEqual(sorted(restored), sorted(list(TREE) + [LATE[0]]))
            for path, content in TREE.items():
                self.assertEqual(tar.extractfile(restored[path]).read(), content)
                self.assertEqual(restored[path].mtime, STAMP)
                self.assertEqual(restored[path].uid, UID)
        # With the stamps kept, the first save of the new boot copies
        # nothing.
        totals = re.findall(r"^  total .*$", read(SECOND, "journal"),
                            re.MULTILINE)
        # One for each of the two directories, or more if the timer came.
        self.assertGreaterEqual(len(totals), 2)
        self.assertEqual(set(totals), {"  total       0 files  0 bytes"})


def main():
    global MACHINE, FIRST, SECOND
    if os.geteuid() != 0:
        skip("systemd-nspawn needs root")
    for tool in ("systemd-nspawn", "debootstrap", "chroot"):
        if shutil.which(tool) is None:
            skip(f"no {tool} (scripts/install-deps test installs it)")
    harness.parse(['--cmake', '--build-dir', '--root-cache'])
    root = os.path.abspath(OPTIONS.root_cache)
    if not cached_root(root):
        skip("the Debian root could not be made")
    MACHINE = Machine(root)
    try:
        FIRST = MACHINE.boot("first", FIRST_BOOT)
        if FIRST is None:
            skip("the root did not boot under systemd-nspawn")
        SECOND = MACHINE.boot("second", SECOND_BOOT)
        if SECOND is None:
            sys.exit("the root booted once, but not a second time")
        harness.run_tests()
    finally:
        MACHINE.remove()


if __name__ == "__main__":
    main()
