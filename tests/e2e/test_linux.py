#!/usr/bin/env python3
"""End-to-end tests of the Linux keepwork.

The real binary runs on real directories mapped as C: and D: through
KEEPWORK_DRIVE_C and KEEPWORK_DRIVE_D; its standard output is compared byte
for byte and its exit status checked.  The rows of scenarios.py, which the
DOS build runs too, come first; then what only Linux has: symlinks, FIFOs,
dotfiles, long names, time zones, deep paths.

    python3 tests/e2e/test_linux.py --binary build/keepwork \\
        --project-version 1.0.0 [unittest args]

Passes as root and as an ordinary user; the parts that need root (mounting
a small tmpfs, a file mounted over another) or need not being root (a source
that cannot be read) are skipped where they cannot run.  Run as root,

    python3 tests/e2e/test_linux.py --binary build/keepwork --unprivileged

runs the whole file again as the user nobody, with setpriv (CTest does
both); it needs a build and a Python that nobody can reach.
"""
import argparse
import array
import calendar
import ctypes
import errno
import fcntl
import itertools
import os
import random
import re
import resource
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenarios  # noqa: E402
from scenarios import NOTHING, File, listing_line, total_line  # noqa: E402

BINARY = None            # set from --binary
PROJECT_VERSION = None   # set from --project-version, as CMake has it
SANITIZED = False        # set by --sanitized: the program needs /proc
TEMPORARY_PREFIX = ".keepwork-"
PAGE = 4096


CHUNK = None             # set from --chunk, or read from the platform header


def linux_chunk():
    """The bytes of each read and write of a copy on Linux: the last
    definition in the platform header, after the one for MS-DOS."""
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                          "..", "..", "src", "platform", "platform.h")
    with open(header) as f:
        found = re.findall(r"#define PLATFORM_CHUNK_SIZE (\d+)", f.read())
    return int(found[-1])


# ---------------------------------------------------------------- helpers

def epoch(stamp):
    """Seconds of a "YYYY-MM-DD HH:MM:SS" stamp taken as UTC."""
    return calendar.timegm(time.strptime(stamp, "%Y-%m-%d %H:%M:%S"))


def first_difference(expected, actual):
    """The first line where two outputs differ, for a failure message."""
    expected_lines = expected.splitlines(keepends=True)
    actual_lines = actual.splitlines(keepends=True)
    for number, (e, a) in enumerate(
            itertools.zip_longest(expected_lines, actual_lines), 1):
        if e != a:
            return (f"first difference at line {number}:\n"
                    f"  expected {e!r}\n  actual   {a!r}")
    return "no difference"


def write_file(path, content, mtime, read_only=False):
    with open(path, "wb") as f:
        f.write(content)
    os.utime(path, (mtime, mtime))
    if read_only:
        os.chmod(path, 0o444)


def put(directory, f):
    """A file of a row.  Hidden becomes a dotfile and system a FIFO: neither
    is an ordinary file on Linux, as neither is listed on DOS."""
    if f.hidden:
        write_file(os.path.join(directory, "." + f.name), f.content(),
                   epoch(f.stamp), f.read_only)
    elif f.system:
        os.mkfifo(os.path.join(directory, f.name))
    else:
        write_file(os.path.join(directory, f.name), f.content(),
                   epoch(f.stamp), f.read_only)


def snapshot(root):
    """Everything under root, as comparable values; symlinks not followed."""
    found = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            s = os.lstat(path)
            key = os.path.relpath(path, root)
            if stat.S_ISLNK(s.st_mode):
                found[key] = ("link", os.readlink(path))
            elif stat.S_ISREG(s.st_mode):
                with open(path, "rb") as g:
                    found[key] = ("file", g.read(), s.st_mtime_ns,
                                  stat.S_IMODE(s.st_mode))
            elif stat.S_ISDIR(s.st_mode):
                found[key] = ("dir", stat.S_IMODE(s.st_mode))
            else:
                found[key] = ("other", stat.S_IFMT(s.st_mode))
    return found


def leftovers(root):
    """Temporary files of keepwork anywhere under root."""
    return [os.path.join(d, n) for d, dirs, files in os.walk(root)
            for n in dirs + files if n.startswith(TEMPORARY_PREFIX)]


FILE_MESSAGES = (" hard disk create error for file :",
                 " hard disk open error for file :",
                 " ram disk open error for file :",
                 " hard disk write error, aborting copy of :",
                 " ram disk read error, aborting copy of :")


def check_causes(test, out, error):
    """Standard error against the listing: a line "keepwork: PATH: reason"
    after each failure of a file, PATH as its listing line names it, in
    the listing's order; a line for a failure of the whole run; and last,
    at most one line of what was not saved."""
    lines = error.split("\n")
    test.assertEqual(lines[-1], "", "standard error ends with a newline")
    lines = lines[:-1]
    if lines and lines[-1].startswith("keepwork: not saved: "):
        lines = lines[:-1]
    listed = out.split("\n")
    failed = [listed[i + 1][1:] for i, line in enumerate(listed[:-1])
              if line in FILE_MESSAGES]
    causes = [line for line in lines
              if line.startswith("keepwork: C:\\") or line.startswith("keepwork: D:\\")]
    test.assertEqual(len(causes), len(failed),
                     f"a cause line for each failure: {lines!r}")
    for cause, listing in zip(causes, failed):
        path, _, reason = cause[len("keepwork: "):].rpartition(": ")
        test.assertTrue(listing.startswith(path) and reason,
                        f"{cause!r} names {listing!r} and why")
    for line in lines:
        test.assertTrue(line.startswith("keepwork: "), repr(line))


def fuse_server_of(mount_command):
    """The process that serves the FUSE mount made by mount_command."""
    wanted = "\0".join(mount_command) + "\0"
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/cmdline") as f:
                if f.read().endswith(wanted):
                    return int(pid)
        except (OSError, ValueError):
            pass
    raise AssertionError(f"no process serves {mount_command!r}")


class traced_syscalls:
    """strace on a running process and its threads, attached on entry
    (every thread traced) and detached on exit; lines() is its log."""

    def __init__(self, pid, syscalls):
        self.pid = pid
        self.log = tempfile.NamedTemporaryFile(prefix="strace-", delete=False).name
        self.command = ["strace", "-f", "-qq", "-xx", "-s", "1048576",
                        "-e", "trace=" + syscalls, "-e", "signal=none",
                        "-o", self.log, "-p", str(pid)]

    def _all_traced(self):
        tasks = os.listdir(f"/proc/{self.pid}/task")
        for task in tasks:
            with open(f"/proc/{self.pid}/task/{task}/status") as f:
                if re.search(r"^TracerPid:\s+0$", f.read(), re.M):
                    return False
        return True

    def __enter__(self):
        self.strace = subprocess.Popen(self.command, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not self._all_traced():
            if time.monotonic() > deadline or self.strace.poll() is not None:
                self.__exit__(None, None, None)
                raise AssertionError("strace did not attach")
            time.sleep(0.01)
        return self

    def __exit__(self, *unused):
        time.sleep(0.2)         # what the driver still does for the run
        self.strace.send_signal(signal.SIGINT)
        self.strace.wait(timeout=20)
        return False

    def lines(self):
        with open(self.log, encoding="latin-1") as f:
            text = f.read()
        os.unlink(self.log)
        return text.splitlines()


def device_writes_and_flushes(lines):
    """From an strace log: ("write", bytes) for each pwrite64 and
    ("flush", None) for each fsync or fdatasync, in the order made."""
    events = []
    for line in lines:
        write = re.search(r'pwrite64\(\d+, "((?:\\x[0-9a-f]{2})*)"', line)
        if write:
            events.append(("write", bytes.fromhex(write.group(1).replace("\\x", ""))))
        elif re.search(r"\bf(?:data)?sync\(\d+", line):
            events.append(("flush", None))
    return events


# A FAT driver keeps local time, as DOS does: in UTC, as the programs run,
# every stamp maps to one time and back, summer time or not.
FUSE_ENVIRONMENT = dict(os.environ, TZ="UTC0")


class Drives:
    """A scratch area holding the roots of C: and D: (and room beside)."""

    def __init__(self):
        self.top = tempfile.mkdtemp(prefix="keepwork-e2e-")
        self.c = os.path.join(self.top, "C")
        self.d = os.path.join(self.top, "D")
        os.mkdir(self.c)
        os.mkdir(self.d)
        self.mounted = False

    def mount_small_c(self, size):
        """Puts a tmpfs of `size` bytes on C:; False where mounting fails."""
        result = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755",
             "tmpfs", self.c], capture_output=True)
        self.mounted = result.returncode == 0
        return self.mounted

    def mount_c(self, kind):
        """Puts a file system of `kind` on C:; None, or why it cannot be."""
        if os.geteuid() != 0:
            return "only root mounts file systems"
        image = os.path.join(self.top, "c.img")
        made = {"ext4": [["truncate", "-s", "64M", image],
                         ["mkfs.ext4", "-q", image]],
                # Inodes too small for times finer than a second.
                "ext4-128": [["truncate", "-s", "64M", image],
                             ["mkfs.ext4", "-q", "-I", "128", image]],
                "xfs": [["truncate", "-s", "320M", image],
                        ["mkfs.xfs", "-q", image]],
                "vfat": [["mkfs.fat", "-C", image, "32768"]],
                "exfat": [["truncate", "-s", "32M", image],
                          ["mkfs.exfat", image]]}.get(kind, [])
        for command in made:
            if shutil.which(command[0]) is None:
                return f"no {command[0]}"
            subprocess.run(command, check=True, capture_output=True)
        if kind == "tmpfs":
            mount = ["mount", "-t", "tmpfs", "tmpfs", self.c]
        elif kind == "vfat":
            mount = ["fusefat", "-o", "rw+", image, self.c]
        elif kind == "exfat":
            loop = subprocess.run(["losetup", "-f", "--show", image],
                                  capture_output=True, text=True)
            if loop.returncode != 0:
                return "no loop device"
            self.loop = loop.stdout.strip()
            mount = ["mount.exfat-fuse", self.loop, self.c]
        else:
            mount = ["mount", "-o", "loop", image, self.c]
        if shutil.which(mount[0]) is None:
            return f"no {mount[0]}"
        if subprocess.run(mount, capture_output=True, env=FUSE_ENVIRONMENT).returncode != 0:
            return f"{kind} cannot be mounted here"
        self.mounted = kind
        self.mount_command = mount
        return None

    def remount_fuse_c(self):
        """Mounts C:'s FUSE file system again, so that what is read comes
        from its image, not from what the kernel or the driver kept."""
        subprocess.run(["fusermount", "-u", self.c], check=True)
        subprocess.run(self.mount_command, check=True, capture_output=True,
                       env=FUSE_ENVIRONMENT)

    def grow_c(self):
        subprocess.run(["mount", "-o", "remount,size=64m", self.c],
                       check=True, capture_output=True)

    def remove(self):
        if self.mounted in ("vfat", "exfat"):
            subprocess.run(["fusermount", "-u", self.c], check=True)
        elif self.mounted:
            subprocess.run(["umount", self.c], check=True)
        if getattr(self, "loop", None):
            subprocess.run(["losetup", "-d", self.loop], check=True)
        for directory, dirs, _ in os.walk(self.top):
            for name in dirs:       # a test may have made one read-only
                path = os.path.join(directory, name)
                if not os.path.islink(path):
                    os.chmod(path, 0o755)
        shutil.rmtree(self.top, onerror=still_a_mount_point_elsewhere)

    def at(self, root, dos_path=""):
        return os.path.join(root, *[p for p in dos_path.split("\\") if p])


# Runs the program in a mount namespace of its own with /proc covered: its
# unnamed copies must get their names without /proc.
WITHOUT_PROC = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount -t tmpfs none /proc && exec "$0"']


def can_hide_proc():
    return subprocess.run(WITHOUT_PROC + ["true"],
                          capture_output=True).returncode == 0


def scattered_names(each, seed):
    """`each` names of three families that byte order keeps apart (capitals,
    small letters, a space), in no particular order."""
    names = [f"F{i}.TXT" for i in range(each)] \
        + [f"f{i}" for i in range(each)] \
        + [f"Z {i:04d}.DAT" for i in range(each)]
    random.Random(seed).shuffle(names)
    return names


def waits_for_room(pid):
    """Whether the main thread of process `pid` sleeps in poll(), as the
    program does only for room in a non-blocking standard output."""
    try:
        with open(f"/proc/{pid}/wchan") as f:
            return "poll" in f.read()
    except OSError:
        return False


def run_keepwork(cwd, drive_c, drive_d, tz="UTC0", file_size_limit=None,
                 extra=None, hide_proc=False, umask=None, closed=(), limits=(),
                 wrapper=()):
    """One run of the real program; returns (status, stdout, stderr).
    `closed`: descriptors the program starts without; `wrapper`: a
    command that runs it (a tracer)."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C",
           "TZ": tz, "KEEPWORK_DRIVE_C": drive_c, "KEEPWORK_DRIVE_D": drive_d}
    env.update(extra or {})

    def limit():
        # Ignored here as well as by the program, so that a program that
        # forgot to would still show the fault as a short write.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        if file_size_limit is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE,
                               (file_size_limit, file_size_limit))
        if umask is not None:
            os.umask(umask)
        for which, soft, hard in limits:
            resource.setrlimit(which, (soft, hard))
        for fd in closed:
            os.close(fd)

    # The timeout only keeps a hanging program (a FIFO opened for reading,
    # say) from hanging the suite; no test depends on how long a run takes.
    command = list(wrapper) + (WITHOUT_PROC if hide_proc else []) + [BINARY]
    result = subprocess.run(command, cwd=cwd, env=env, preexec_fn=limit,
                            capture_output=True, timeout=120)
    return result.returncode, result.stdout, result.stderr


class EndToEnd(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.fresh_drives()

    def fresh_drives(self):
        """New, empty roots for C: and D:, for a test or a row of its own."""
        self.drives = Drives()
        self.addCleanup(self.drives.remove)

    def fresh_drives_on(self, kind):
        """Fresh drives whose C: is a file system of `kind`; skips the test
        (or its subtest) where that cannot be mounted here."""
        self.fresh_drives()
        why = self.drives.mount_c(kind)
        if why:
            self.skipTest(why)

    def program_environment(self):
        """What a test that starts the program itself gives it."""
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC0",
                "KEEPWORK_DRIVE_C": self.drives.c, "KEEPWORK_DRIVE_D": self.drives.d}

    def work(self):
        """D:\\WORK and C:\\WORK."""
        ram = os.path.join(self.drives.d, "WORK")
        hard = os.path.join(self.drives.c, "WORK")
        os.mkdir(ram)
        os.mkdir(hard)
        return ram, hard

    def keepwork(self, cwd, expected, drive_c=None, drive_d=None,
                 users_files=(), err=None, **options):
        """Runs the program and checks status, stdout (or one of a tuple
        of outputs) and stderr exactly, and that no temporary file is left
        on C: (users_files: paths of the user's own that merely look like
        one).  Standard error is `err` where given; else it must hold one
        cause line for each failure listed, in order, and at most a line
        of what was not saved."""
        status, out, error = run_keepwork(cwd, drive_c or self.drives.c,
                                          drive_d or self.drives.d, **options)
        actual = out.decode("latin-1")
        acceptable = expected if isinstance(expected, tuple) else (expected,)
        if actual not in acceptable:
            self.fail("standard output differs; "
                      + first_difference(acceptable[0], actual)
                      + f"\nwhole output:\n{actual}"
                      + f"\nstandard error:\n{error.decode('latin-1')}")
        if err is None:
            check_causes(self, actual, error.decode("latin-1"))
        else:
            self.assertEqual(error.decode("latin-1"), err, "standard error")
        self.assertEqual(status, 0, "the exit status is always 0")
        self.assertEqual(sorted(set(leftovers(self.drives.c))
                                - set(users_files)), [],
                         "a temporary file was left on C:")
        return actual

    def assert_files(self, directory, files, dirs=()):
        """The directory holds exactly these files (content, stamp,
        read-only flag) and subdirectories, and nothing else."""
        self.assertEqual(sorted(os.listdir(directory)),
                         sorted([f.name for f in files] + list(dirs)),
                         f"entries of {directory}")
        for f in files:
            path = os.path.join(directory, f.name)
            s = os.lstat(path)
            self.assertTrue(stat.S_ISREG(s.st_mode), f"{f.name} is a file")
            with open(path, "rb") as g:
                content = g.read()
            if content != f.content():
                self.fail(f"{f.name}: content differs ({len(content)} bytes,"
                          f" expected {len(f.content())})")
            self.assertEqual(s.st_mtime_ns, epoch(f.stamp) * 10**9,
                             f"{f.name}: stamp")
            self.assertEqual(not (s.st_mode & stat.S_IWUSR), f.read_only,
                             f"{f.name}: read-only flag")
        for name in dirs:
            self.assertTrue(stat.S_ISDIR(os.lstat(os.path.join(
                directory, name)).st_mode), f"{name} is a directory")


# ------------------------------------------------------- the shared table

class SharedScenarios(EndToEnd):
    """The rows of scenarios.py; one test per row."""

    def build(self, row):
        ram = self.drives.at(self.drives.d, row.start)
        hard = self.drives.at(self.drives.c, row.start)
        os.makedirs(ram, exist_ok=True)
        for f in row.ram:
            put(ram, f)
        for name in row.ram_dirs:
            os.mkdir(os.path.join(ram, name))
        if row.hard_dir:
            os.makedirs(hard, exist_ok=True)
            for f in row.hard:
                put(hard, f)
            for name in row.hard_dirs:
                os.mkdir(os.path.join(hard, name))
        cwd = ram if row.start_drive == "D" else hard
        return cwd, hard

    def check_hard(self, row, hard, files):
        if row.hard_dir:
            self.assert_files(hard, files, row.hard_dirs)
        else:
            self.assertFalse(os.path.lexists(hard),
                             "a missing directory on C: is never made")

    def run_row(self, row, full_disk=None, hide_proc=False):
        """full_disk: None, "tmpfs" or "fsize", how hard_disk_room is made."""
        if full_disk == "tmpfs":
            used = sum(-(-f.size // PAGE) * PAGE for f in row.hard)
            size = used + -(-row.hard_disk_room // PAGE) * PAGE
            if not self.drives.mount_small_c(size):
                self.skipTest("a tmpfs cannot be mounted here")
        cwd, hard = self.build(row)
        ram_before = snapshot(self.drives.d)
        limit = row.hard_disk_room if full_disk == "fsize" else None
        self.keepwork(cwd, row.output, file_size_limit=limit,
                      hide_proc=hide_proc)
        self.check_hard(row, hard, row.after)
        self.assertEqual(snapshot(self.drives.d), ram_before,
                         "D: is never changed")
        if row.rerun is None:
            return
        if full_disk == "tmpfs":
            self.drives.grow_c()
        self.keepwork(cwd, row.rerun, hide_proc=hide_proc)
        self.check_hard(row, hard, row.after_rerun
                        if row.after_rerun is not None else row.after)

    def test_hard_disk_room_rows_on_a_small_tmpfs(self):
        rows = [r for r in scenarios.SCENARIOS if r.hard_disk_room is not None]
        self.assertTrue(rows)
        for row in rows:
            with self.subTest(row=row.name):
                self.fresh_drives()             # a mount of its own
                self.run_row(row, "tmpfs")


    def test_rows_made_at_random(self):
        for row in scenarios.random_scenarios(test_seed(), 30):
            with self.subTest(row=row.name):
                self.fresh_drives()
                self.run_row(row)

    def test_rows_made_at_random_on_fat_and_exfat(self):
        # Where a copy's times take more to keep (see AroundASave); these
        # drivers keep no read-only flag, so rows with a read-only copy on
        # C: are left out.
        rows = [r for r in scenarios.random_scenarios(test_seed(), 12)
                if not any(f.read_only for f in r.hard)]
        for kind in ("vfat", "exfat"):
            for row in rows:
                with self.subTest(kind=kind, row=row.name):
                    self.fresh_drives_on(kind)
                    self.run_row(row)

    def test_rows_without_proc(self):
        if SANITIZED:
            self.skipTest("a sanitizer's runtime needs /proc")
        if not can_hide_proc():
            self.skipTest("no mount namespace to hide /proc in")
        for row in scenarios.SCENARIOS:
            with self.subTest(row=row.name):
                self.fresh_drives()
                self.run_row(row, None if row.hard_disk_room is None
                             else "fsize", hide_proc=True)


def test_seed():
    """The first seed of the rows made at random: new each run, or
    KEEPWORK_TEST_SEED to repeat a run that failed."""
    return int(os.environ.get("KEEPWORK_TEST_SEED", 0)) or random.randrange(1, 10**9)


def _row_test(row):
    def test(self):
        self.run_row(row, None if row.hard_disk_room is None else "fsize")
    test.__doc__ = row.name
    return test


for _number, _row in enumerate(scenarios.SCENARIOS):
    setattr(SharedScenarios, f"test_row_{_number:02d}", _row_test(_row))


# ----------------------------------------------------------- Linux only

class LinuxOnly(EndToEnd):

    def test_started_on_no_drive(self):
        report = File("REPORT.TXT", "2026-01-01 00:00:00", 10)
        # Beside the D: root, one whose name only starts like it, and above
        # both roots.
        for name in ("ELSEWHERE", "DX", ""):
            with self.subTest(cwd=name):
                cwd = os.path.join(self.drives.top, name)
                os.makedirs(cwd, exist_ok=True)
                put(cwd, report)
                self.keepwork(cwd, "")
                self.assertEqual(os.listdir(self.drives.c), [])

    def test_nested_and_shared_drive_roots(self):
        # C: inside D:: a directory of C: is on C:, the longer root.
        # C: and D: the same directory: it is C:, the first letter.  Either
        # way nothing is copied onto itself.
        report = File("REPORT.TXT", "2026-01-01 00:00:00", 10)
        inner = os.path.join(self.drives.top, "C", "WORK")
        os.mkdir(inner)
        put(inner, report)
        self.keepwork(inner, "", drive_d=self.drives.top)
        self.keepwork(inner, "", drive_d=self.drives.c)
        self.assertEqual(os.listdir(inner), ["REPORT.TXT"])
        # D: inside C:: a directory of D: is on D:.
        newer = File("REPORT.TXT", "2026-01-01 00:00:02", 20, seed=1)
        ram = os.path.join(self.drives.c, "RAM", "WORK")
        os.makedirs(ram)
        put(ram, newer)
        self.keepwork(ram,
                      "C:\\WORK\\REPORT.TXT                  20  26-01-01  00:00:02\n"
                      "  total       1 files  20 bytes\n",
                      drive_d=os.path.join(self.drives.c, "RAM"))
        self.assert_files(inner, (newer,))
        self.assert_files(ram, (newer,))

    def test_users_file_with_a_temporary_name_is_kept(self):
        ram, hard = self.work()
        mine = os.path.join(hard, TEMPORARY_PREFIX + "aaaaaaaa")
        write_file(mine, b"mine", epoch("2020-01-01 00:00:00"))
        put(ram, File(TEMPORARY_PREFIX + "bbbbbbbb", "2026-01-01 00:00:00", 4))
        report = File("REPORT.TXT", "2026-01-01 00:00:00", 10)
        put(ram, report)
        before = snapshot(os.path.dirname(mine))[os.path.basename(mine)]
        self.keepwork(ram,
                      "C:\\WORK\\REPORT.TXT                  10  26-01-01  00:00:00\n"
                      "  total       1 files  10 bytes\n", users_files=(mine,))
        self.assertEqual(sorted(os.listdir(hard)),
                         [TEMPORARY_PREFIX + "aaaaaaaa", "REPORT.TXT"])
        self.assertEqual(snapshot(hard)[os.path.basename(mine)], before)

    def test_destination_directory_that_is_a_file(self):
        ram = os.path.join(self.drives.d, "WORK")
        os.mkdir(ram)
        put(ram, File("REPORT.TXT", "2026-01-01 00:00:00", 10))
        put(self.drives.c, File("WORK", "2020-01-01 00:00:00", 5))
        before = snapshot(self.drives.c)
        self.keepwork(ram,
                      " hard disk create error for file :\n"
                      " C:\\WORK\\REPORT.TXT                  10  26-01-01  00:00:00\n"
                      "  total       1 files  10 bytes\n")
        self.assertEqual(snapshot(self.drives.c), before)

    @unittest.skipUnless(os.path.isdir("/dev/shm")
                         and os.access("/dev/shm", os.W_OK | os.X_OK),
                         "no /dev/shm to be the RAM disk")
    def test_default_drives_are_dev_shm_and_home(self):
        ram = tempfile.mkdtemp(prefix="keepwork-e2e-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, ram)
        name = os.path.basename(ram)
        os.mkdir(os.path.join(self.drives.c, name))
        put(ram, File("NOTE.TXT", "2026-02-02 02:02:02", 3))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC0",
               "HOME": self.drives.c}
        result = subprocess.run([BINARY], cwd=ram, env=env,
                                capture_output=True, timeout=120)
        # The name is 21 characters, so the path needs no padding.
        self.assertEqual(result.stdout.decode(),
                         f"C:\\{name}\\NOTE.TXT       3  26-02-02  02:02:02\n"
                         "  total       1 files  3 bytes\n")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assert_files(os.path.join(self.drives.c, name),
                          (File("NOTE.TXT", "2026-02-02 02:02:02", 3),))

    def test_entries_that_are_not_ordinary_files_are_never_listed(self):
        ram, hard = self.work()
        outside = os.path.join(self.drives.top, "OUTSIDE")
        os.mkdir(outside)
        write_file(os.path.join(outside, "TARGET.TXT"), b"outside", 1e9)
        write_file(os.path.join(ram, ".PROFILE"), b"dot", 1e9)
        os.symlink(os.path.join(outside, "TARGET.TXT"),
                   os.path.join(ram, "LINK.TXT"))
        os.symlink("NOWHERE.TXT", os.path.join(ram, "DANGLING.TXT"))
        os.symlink(outside, os.path.join(ram, "LINKDIR"))
        os.mkfifo(os.path.join(ram, "PIPE.TXT"))
        os.mkdir(os.path.join(ram, "SUB.TXT"))
        write_file(os.path.join(ram, "SUB.TXT", "INNER.TXT"), b"inner", 1e9)
        self.keepwork(ram, "")
        self.assertEqual(os.listdir(hard), [])

        write_file(os.path.join(ram, "REAL.TXT"), b"real",
                   epoch("2026-01-02 03:04:06"))
        self.keepwork(ram,
                      "C:\\WORK\\REAL.TXT                     4  26-01-02  03:04:06\n"
                      "  total       1 files  4 bytes\n")
        self.assertEqual(sorted(os.listdir(hard)), ["REAL.TXT"])

    def test_destination_that_is_not_an_ordinary_file_is_left_alone(self):
        ram, hard = self.work()
        outside = os.path.join(self.drives.top, "OUTSIDE")
        os.mkdir(outside)
        write_file(os.path.join(outside, "TARGET.TXT"), b"keep me", 1e9)
        os.mkdir(os.path.join(outside, "DIR"))
        stamp = epoch("2026-07-07 07:07:06")
        for name in ("ADIR.TXT", "DANGLE.TXT", "DIRLINK.TXT", "LINK.TXT",
                     "PIPE.TXT"):
            write_file(os.path.join(ram, name), b"new!", stamp)
        os.mkdir(os.path.join(hard, "ADIR.TXT"))
        write_file(os.path.join(hard, "ADIR.TXT", "INSIDE"), b"inside", 1e9)
        os.symlink(os.path.join(outside, "NONE.TXT"),
                   os.path.join(hard, "DANGLE.TXT"))
        os.symlink(os.path.join(outside, "DIR"),
                   os.path.join(hard, "DIRLINK.TXT"))
        os.symlink(os.path.join(outside, "TARGET.TXT"),
                   os.path.join(hard, "LINK.TXT"))
        os.mkfifo(os.path.join(hard, "PIPE.TXT"))
        before = snapshot(self.drives.top)
        expected = (
            " hard disk create error for file :\n"
            " C:\\WORK\\ADIR.TXT                     4  26-07-07  07:07:06\n"
            " hard disk create error for file :\n"
            " C:\\WORK\\DANGLE.TXT                   4  26-07-07  07:07:06\n"
            " hard disk create error for file :\n"
            " C:\\WORK\\DIRLINK.TXT                  4  26-07-07  07:07:06\n"
            " hard disk create error for file :\n"
            " C:\\WORK\\LINK.TXT                     4  26-07-07  07:07:06\n"
            " hard disk create error for file :\n"
            " C:\\WORK\\PIPE.TXT                     4  26-07-07  07:07:06\n"
            "  total       5 files  20 bytes\n")
        self.keepwork(ram, expected)
        self.assertEqual(snapshot(self.drives.top), before,
                         "nothing on C: or outside the drives changed")
        self.keepwork(ram, expected)
        self.assertEqual(snapshot(self.drives.top), before)

    def test_destination_never_replaced_is_refused_before_copying(self):
        # A copy that can never be put in place is refused at creation,
        # before any byte is copied: so a full disk does not turn the
        # create message into a write message.
        ram, hard = self.work()
        stamp = epoch("2026-07-07 07:07:06")
        for name in ("ADIR.TXT", "LINK.TXT", "LOCKED.TXT", "PIPE.TXT"):
            write_file(os.path.join(ram, name), bytes(5000), stamp)
        os.mkdir(os.path.join(hard, "ADIR.TXT"))
        os.symlink("LOCKED.TXT", os.path.join(hard, "LINK.TXT"))
        write_file(os.path.join(hard, "LOCKED.TXT"), b"old", 1e9, read_only=True)
        os.mkfifo(os.path.join(hard, "PIPE.TXT"))
        before = snapshot(hard)
        self.keepwork(ram,
                      " hard disk create error for file :\n"
                      " C:\\WORK\\ADIR.TXT                  5000  26-07-07  07:07:06\n"
                      " hard disk create error for file :\n"
                      " C:\\WORK\\LINK.TXT                  5000  26-07-07  07:07:06\n"
                      " hard disk create error for file :\n"
                      " C:\\WORK\\LOCKED.TXT                5000  26-07-07  07:07:06\n"
                      " hard disk create error for file :\n"
                      " C:\\WORK\\PIPE.TXT                  5000  26-07-07  07:07:06\n"
                      "  total       4 files  20000 bytes\n",
                      file_size_limit=1000)
        self.assertEqual(snapshot(hard), before)

    def test_whole_names_with_spaces_and_long_names(self):
        ram, hard = self.work()
        stamp = "2026-08-08 08:08:08"
        long_name = "L" * 251 + ".TXT"          # 255 bytes, the most Linux allows
        files = (File("MY NOTES.TXT", stamp, 11), File("MY REPORT.TXT", stamp, 12),
                 File("MY", stamp, 13), File("my file.txt", stamp, 14),
                 File(long_name, stamp, 15))
        for f in files:
            put(ram, f)
        self.keepwork(ram,
                      "C:\\WORK\\" + long_name + "      15  26-08-08  08:08:08\n"
                      "C:\\WORK\\MY                          13  26-08-08  08:08:08\n"
                      "C:\\WORK\\MY NOTES.TXT                11  26-08-08  08:08:08\n"
                      "C:\\WORK\\MY REPORT.TXT               12  26-08-08  08:08:08\n"
                      "C:\\WORK\\my file.txt                 14  26-08-08  08:08:08\n"
                      "  total       5 files  65 bytes\n")
        self.assert_files(hard, files)
        self.keepwork(ram, NOTHING)

    def test_current_directory_reached_through_a_symlink(self):
        ram, hard = self.work()
        put(ram, File("NOTE.TXT", "2026-02-02 02:02:02", 3))
        alias = os.path.join(self.drives.top, "ALIAS")
        os.symlink(ram, alias)
        self.keepwork(alias,
                      "C:\\WORK\\NOTE.TXT                     3  26-02-02  02:02:02\n"
                      "  total       1 files  3 bytes\n",
                      extra={"PWD": alias})
        self.assert_files(hard, (File("NOTE.TXT", "2026-02-02 02:02:02", 3),))

    def test_drive_roots_given_through_symlinks(self):
        ram, hard = self.work()
        note = File("NOTE.TXT", "2026-02-02 02:02:02", 3)
        put(ram, note)
        c_link = os.path.join(self.drives.top, "CLINK")
        d_link = os.path.join(self.drives.top, "DLINK")
        os.symlink(self.drives.c, c_link)
        os.symlink("D", d_link)                 # relative, too
        self.keepwork(ram,
                      "C:\\WORK\\NOTE.TXT                     3  26-02-02  02:02:02\n"
                      "  total       1 files  3 bytes\n",
                      drive_c=c_link + "/", drive_d=d_link)
        self.assert_files(hard, (note,))
        self.assertFalse(os.path.islink(c_link + "/WORK/NOTE.TXT"))

    def test_thousands_of_files_each_once_in_byte_order(self):
        ram, hard = self.work()
        names = scattered_names(1000, seed=3000)
        stamp = epoch("2026-09-09 09:09:08")
        chosen, kept = [], []
        for number, name in enumerate(names):
            content = name.encode() * (number % 3)
            write_file(os.path.join(ram, name), content, stamp)
            kind = number % 4                   # missing, older, equal, newer
            if kind == 1:
                write_file(os.path.join(hard, name), b"old", stamp - 2)
            elif kind == 2:
                write_file(os.path.join(hard, name), b"same", stamp)
            elif kind == 3:
                write_file(os.path.join(hard, name), b"new", stamp + 2)
            if kind in (0, 1):
                chosen.append((name, content))
            else:
                kept.append((name, b"same" if kind == 2 else b"new"))
        status, out, err = run_keepwork(ram, self.drives.c, self.drives.d)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(leftovers(self.drives.c), [])
        lines = out.decode().splitlines()
        self.assertEqual(len(chosen), 1500)
        self.assertEqual(lines[-1], "  total    1500 files  %d bytes"
                         % sum(len(content) for _, content in chosen))
        listed = [line[len("C:\\WORK\\"):].rsplit(None, 3)[0].rstrip()
                  for line in lines[:-1]]
        expected = sorted((name for name, _ in chosen), key=str.encode)
        self.assertEqual(len(listed), len(expected))
        for number, (e, a) in enumerate(zip(expected, listed)):
            if e != a:
                self.fail(f"listing line {number + 1}: expected {e!r}, got {a!r}")
        for name, content in chosen + kept:
            with open(os.path.join(hard, name), "rb") as g:
                self.assertEqual(g.read(), content, name)
        self.assertEqual(len(os.listdir(hard)), 3000)
        self.keepwork(ram, NOTHING)

    def test_a_directory_of_many_names_is_listed_once_each_in_byte_order(self):
        # Enough names that they are sorted in parts and merged, most of
        # them up to date: each copy must come out once, in byte order.
        ram, hard = self.work()
        names = scattered_names(7000, seed=20000)
        stamp = epoch("2026-09-09 09:09:08")
        chosen = []
        for number, name in enumerate(names):
            write_file(os.path.join(ram, name), b"", stamp)
            if number % 40 == 0:
                chosen.append(name)
            else:
                write_file(os.path.join(hard, name), b"", stamp)
        status, out, err = run_keepwork(ram, self.drives.c, self.drives.d)
        self.assertEqual((status, err), (0, b""))
        lines = out.decode().splitlines()
        self.assertEqual(lines[-1], "  total %7d files  0 bytes" % len(chosen))
        listed = [line[len("C:\\WORK\\"):].rsplit(None, 3)[0].rstrip()
                  for line in lines[:-1]]
        self.assertEqual(listed, sorted(chosen, key=str.encode))
        self.assertEqual(len(os.listdir(hard)), len(names))
        self.keepwork(ram, NOTHING)

    def test_time_zone_is_honoured(self):
        # 2023-11-14 22:13:21.75 UTC, an odd second and a fraction; and a
        # summer time of central Europe, 2023-07-01 12:00:00 UTC.
        winter, summer = 1700000001.75, 1688212800
        zones = (
            ("UTC0",
             "C:\\WORK\\SUMMER.TXT                   1  23-07-01  12:00:00\n"
             "C:\\WORK\\WINTER.TXT                   1  23-11-14  22:13:20\n"),
            ("<+0530>-5:30",
             "C:\\WORK\\SUMMER.TXT                   1  23-07-01  17:30:00\n"
             "C:\\WORK\\WINTER.TXT                   1  23-11-15  03:43:20\n"),
            ("CET-1CEST,M3.5.0,M10.5.0/3",
             "C:\\WORK\\SUMMER.TXT                   1  23-07-01  14:00:00\n"
             "C:\\WORK\\WINTER.TXT                   1  23-11-14  23:13:20\n"),
        )
        for tz, listing in zones:
            with self.subTest(tz=tz):
                ram = os.path.join(self.drives.d, "WORK")
                hard = os.path.join(self.drives.c, "WORK")
                shutil.rmtree(ram, ignore_errors=True)
                shutil.rmtree(hard, ignore_errors=True)
                os.mkdir(ram)
                os.mkdir(hard)
                write_file(os.path.join(ram, "WINTER.TXT"), b"w", winter)
                write_file(os.path.join(ram, "SUMMER.TXT"), b"s", summer)
                self.keepwork(ram, listing + "  total       2 files  2 bytes\n",
                              tz=tz)
                self.assertEqual(
                    os.stat(os.path.join(hard, "WINTER.TXT")).st_mtime_ns,
                    1700000001750000000, "the copy keeps the source's instant")
                self.assertEqual(
                    os.stat(os.path.join(hard, "SUMMER.TXT")).st_mtime_ns,
                    summer * 10**9)
                for other, _ in zones:
                    self.keepwork(ram, NOTHING, tz=other)

    def test_names_that_are_not_ascii_are_printed_as_their_bytes(self):
        # The columns count bytes; byte order puts 0xFF after 'Z'.
        ram, hard = self.work()
        stamp = epoch("2026-05-05 05:05:04")
        names = (b"CAF\xc3\x89.TXT", b"Z.TXT", b"\xff.TXT")
        for name in names:
            write_file(os.path.join(os.fsencode(ram), name), b"x", stamp)
        status, out, err = run_keepwork(ram, self.drives.c, self.drives.d)
        expected = (b"C:\\WORK\\CAF\xc3\x89.TXT                    1  26-05-05  05:05:04\n"
                    b"C:\\WORK\\Z.TXT                        1  26-05-05  05:05:04\n"
                    b"C:\\WORK\\\xff.TXT                        1  26-05-05  05:05:04\n"
                    b"  total       3 files  3 bytes\n")
        self.assertEqual((status, err), (0, b""))
        if out != expected:
            self.fail(first_difference(expected.decode("latin-1"),
                                       out.decode("latin-1")))
        self.assertEqual(sorted(os.listdir(os.fsencode(hard))), sorted(names))

    def test_stamps_outside_the_dos_range_clamp(self):
        ram, hard = self.work()
        for name, when in (("EARLY.TXT", epoch("1975-06-01 12:00:00")),
                           ("BEFORE.TXT", -86400 * 365),
                           ("LATE.TXT", epoch("2200-01-01 00:00:00"))):
            write_file(os.path.join(ram, name), name.encode(), when)
        self.keepwork(ram,
                      "C:\\WORK\\BEFORE.TXT                  10  80-01-01  00:00:00\n"
                      "C:\\WORK\\EARLY.TXT                    9  80-01-01  00:00:00\n"
                      "C:\\WORK\\LATE.TXT                     8  07-12-31  23:59:58\n"
                      "  total       3 files  27 bytes\n")
        # Only the listing clamps: each copy keeps its source's own time.
        self.assert_files(hard, (
            File("BEFORE.TXT", "1969-01-01 00:00:00", data=b"BEFORE.TXT"),
            File("EARLY.TXT", "1975-06-01 12:00:00", data=b"EARLY.TXT"),
            File("LATE.TXT", "2200-01-01 00:00:00", data=b"LATE.TXT")))
        self.keepwork(ram, NOTHING)

    def test_stamps_beyond_2262_are_still_later(self):
        # Nanoseconds since 1970 end in 2262 in 64 bits: a time after it
        # must still be later than one before, or newer work would be
        # passed over and a newer copy on C: replaced by older work.
        far, near = epoch("2300-01-01 00:00:00"), epoch("2020-01-01 00:00:00")
        ram, hard = self.work()
        write_file(os.path.join(ram, "NEWER.TXT"), b"new work", far)
        write_file(os.path.join(hard, "NEWER.TXT"), b"old", near)
        write_file(os.path.join(ram, "OLDER.TXT"), b"old work", near)
        write_file(os.path.join(hard, "OLDER.TXT"), b"newer copy", far)
        self.keepwork(ram, listing_line("NEWER.TXT", 8, "2107-12-31 23:59:58")
                      + total_line(1, 8))
        self.assert_files(hard, (
            File("NEWER.TXT", "2300-01-01 00:00:00", data=b"new work"),
            File("OLDER.TXT", "2300-01-01 00:00:00", data=b"newer copy")))
        self.keepwork(ram, NOTHING)

    @unittest.skipUnless(os.path.exists("/usr/share/zoneinfo/Australia/Sydney"),
                         "no zone data for Sydney")
    def test_the_first_dos_day_begins_at_local_midnight(self):
        # Sydney was at +11 then: 1980 began there at 13:00 UTC.
        ram, hard = self.work()
        for name, when in (("EVE.TXT", "1979-12-31 12:59:58"),
                           ("DAWN.TXT", "1979-12-31 14:00:00")):
            write_file(os.path.join(ram, name), name.encode(), epoch(when))
        self.keepwork(ram, listing_line("DAWN.TXT", 8, "1980-01-01 01:00:00")
                      + listing_line("EVE.TXT", 7, "1980-01-01 00:00:00")
                      + total_line(2, 15), tz="Australia/Sydney")
        self.keepwork(ram, NOTHING, tz="Australia/Sydney")

    def test_listing_of_large_sizes_and_long_names(self):
        ram, hard = self.work()
        stamp = epoch("2026-10-10 10:10:10")
        for name, size in (("EMPTY.DAT", 0), ("EIGHT.DAT", 12345678),
                           ("NINE.DAT", 123456789),
                           # with C:\WORK\, 28, 29, 30 and 31 characters
                           ("TWENTY-CHARACTERS.TX", 1),
                           ("TWENTY-ONE-CHARS.TEXT", 2),
                           ("TWENTY-TWO-CHARS.TEXTS", 3),
                           ("TWENTY-THREE-CHAR.TEXTS", 4)):
            with open(os.path.join(ram, name), "wb") as g:
                g.truncate(size)            # sparse: cheap to make
            os.utime(os.path.join(ram, name), (stamp, stamp))
        self.keepwork(ram,
                      "C:\\WORK\\EIGHT.DAT             12345678  26-10-10  10:10:10\n"
                      "C:\\WORK\\EMPTY.DAT                    0  26-10-10  10:10:10\n"
                      "C:\\WORK\\NINE.DAT              123456789  26-10-10  10:10:10\n"
                      "C:\\WORK\\TWENTY-CHARACTERS.TX         1  26-10-10  10:10:10\n"
                      "C:\\WORK\\TWENTY-ONE-CHARS.TEXT        2  26-10-10  10:10:10\n"
                      "C:\\WORK\\TWENTY-THREE-CHAR.TEXTS       4  26-10-10  10:10:10\n"
                      "C:\\WORK\\TWENTY-TWO-CHARS.TEXTS       3  26-10-10  10:10:10\n"
                      "  total       7 files  135802477 bytes\n")
        for name, size in (("EIGHT.DAT", 12345678), ("NINE.DAT", 123456789)):
            s = os.stat(os.path.join(hard, name))
            self.assertEqual((s.st_size, s.st_mtime), (size, stamp), name)

    def test_destination_path_too_long_for_the_path_buffer(self):
        # The host path of the directory is kept at 4000 bytes, so that a
        # short name fits every buffer (PATH_LIMIT and PATH_MAX are 4096).
        # Of two long names, the first makes a DOS path of 4095 characters,
        # the longest that the path buffer holds, and a host path longer
        # than PATH_MAX, which is never made: the file is reached by its
        # name in the directory.  The second, one longer, does not fit.
        rest_length = 4000 - len(self.drives.c) - 1
        components, left = [], rest_length
        while left > 0:
            part = min(200, left)
            if left - part == 1:            # no empty last component
                part -= 2
            components.append("P" * part)
            left -= part + 1
        rest = "/".join(components)
        self.assertEqual(len(rest), rest_length)
        ram = os.path.join(self.drives.d, rest)
        hard = os.path.join(self.drives.c, rest)
        os.makedirs(ram)
        os.makedirs(hard)
        dos = "C:\\" + rest.replace("/", "\\") + "\\"
        fits = 4095 - len(dos)
        self.assertLess(fits + 1, 256, "the scratch directory's path is too long")
        stamp = "2026-11-11 11:11:10"
        short = File("A.TXT", stamp, 6)
        put(ram, short)
        # Host paths longer than PATH_MAX: made relative to the directory.
        directory = os.open(ram, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, directory)
        for name, length in (("M", fits), ("N", fits + 1)):
            name = name * (length - 4) + ".TXT"
            fd = os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=directory)
            os.write(fd, b"seven!!")
            os.close(fd)
            os.utime(name, (epoch(stamp),) * 2, dir_fd=directory)
        failure = (" hard disk create error for file :\n"
                   " " + dos + "N" * (fits - 3) + ".TXT       7  26-11-11  11:11:10\n")
        self.keepwork(ram, dos + "A.TXT       6  26-11-11  11:11:10\n"
                      + dos + "M" * (fits - 4) + ".TXT       7  26-11-11  11:11:10\n"
                      + failure + "  total       3 files  20 bytes\n")
        long_name = "M" * (fits - 4) + ".TXT"
        self.assertEqual(sorted(os.listdir(hard)), ["A.TXT", long_name])
        target = os.open(hard, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, target)
        fd = os.open(long_name, os.O_RDONLY, dir_fd=target)
        self.assertEqual(os.read(fd, 100), b"seven!!")
        self.assertEqual(os.fstat(fd).st_mtime, epoch(stamp))
        os.close(fd)
        self.keepwork(ram, failure + "  total       1 files  7 bytes\n")

    @unittest.skipIf(os.geteuid() == 0, "root reads any file")
    def test_source_that_cannot_be_opened(self):
        ram, hard = self.work()
        old = File("SECRET.TXT", "2026-01-01 00:00:00", 9, seed=1)
        put(hard, old)
        path = os.path.join(ram, "SECRET.TXT")
        write_file(path, b"secret", epoch("2026-12-12 12:12:12"))
        os.chmod(path, 0)
        self.keepwork(ram,
                      " ram disk open error for file :\n"
                      " C:\\WORK\\SECRET.TXT                   6  26-12-12  12:12:12\n"
                      "  total       1 files  6 bytes\n")
        self.assert_files(hard, (old,))

    def test_sizes_and_total_beyond_32_bits(self):
        # Sparse sources and no directory on C:, so that nothing is read:
        # the sizes are only listed and added up.
        ram = os.path.join(self.drives.d, "WORK")
        os.mkdir(ram)
        stamp = epoch("2026-10-10 10:10:10")
        for name, size in (("FIVE.GIB", 5 << 30), ("FOUR.GIB", 4 << 30)):
            with open(os.path.join(ram, name), "wb") as g:
                g.truncate(size)
            os.utime(os.path.join(ram, name), (stamp, stamp))
        self.keepwork(ram,
                      " hard disk create error for file :\n"
                      " C:\\WORK\\FIVE.GIB              5368709120  26-10-10  10:10:10\n"
                      " hard disk create error for file :\n"
                      " C:\\WORK\\FOUR.GIB              4294967296  26-10-10  10:10:10\n"
                      "  total       2 files  9663676416 bytes\n")

    def test_hard_link_on_c_is_replaced_not_written_through(self):
        ram, hard = self.work()
        outside = os.path.join(self.drives.top, "OUTSIDE.TXT")
        write_file(outside, b"shared", epoch("2020-01-01 00:00:00"))
        os.link(outside, os.path.join(hard, "LINKED.TXT"))
        new = File("LINKED.TXT", "2026-01-01 00:00:00", 3000)
        put(ram, new)
        self.keepwork(ram,
                      "C:\\WORK\\LINKED.TXT                3000  26-01-01  00:00:00\n"
                      "  total       1 files  3000 bytes\n")
        self.assert_files(hard, (new,))
        with open(outside, "rb") as g:
            self.assertEqual(g.read(), b"shared")

    def test_destination_that_cannot_be_replaced(self):
        # A file mounted over the copy on C: cannot be renamed over
        # (EBUSY): the copy is made, cannot be put in place, and is removed.
        ram, hard = self.work()
        put(ram, File("BUSY.TXT", "2026-01-01 00:00:00", 10))
        old = File("BUSY.TXT", "2025-01-01 00:00:00", 4, seed=1)
        put(hard, old)
        cover = os.path.join(self.drives.top, "COVER.TXT")
        write_file(cover, old.content(), epoch(old.stamp))
        target = os.path.join(hard, "BUSY.TXT")
        if os.geteuid() != 0 or subprocess.run(
                ["mount", "--bind", cover, target],
                capture_output=True).returncode != 0:
            self.skipTest("a file cannot be mounted over another here")
        self.addCleanup(subprocess.run, ["umount", target], check=True)
        failed = (" hard disk open error for file :\n"
                  " C:\\WORK\\BUSY.TXT                    10  26-01-01  00:00:00\n"
                  "  total       1 files  10 bytes\n")
        self.keepwork(ram, failed)
        self.assert_files(hard, (old,))
        self.keepwork(ram, failed)

    def test_full_disk_keeps_previous_copy_for_every_chunk_boundary(self):
        # The limit falls inside the first chunk, on its end, and inside a
        # later chunk; the previous copy survives each, with its stamp.
        ram, hard = self.work()
        size = 3 * CHUNK + 1000
        source = File("DATA.BIN", "2026-03-03 03:03:02", size)
        previous = File("DATA.BIN", "2026-03-03 03:03:00", 700, seed=5)
        put(ram, source)
        put(hard, previous)
        line = listing_line(source.name, size, source.stamp)
        total = total_line(1, size)
        failed = " hard disk write error, aborting copy of :\n " + line + total
        for limit in (1, CHUNK - 1, CHUNK, 2 * CHUNK + 1, size - 1):
            with self.subTest(limit=limit):
                self.keepwork(ram, failed, file_size_limit=limit)
                self.assert_files(hard, (previous,))
        self.keepwork(ram, line + total, file_size_limit=size)
        self.assert_files(hard, (source,))


# ------------------------------------------- a machine shared with others

MIB = 1 << 20
BIG = 64 * MIB           # read long enough for a change to land during it
CHANGE_TRIES = 8         # without root a change can come too late for a copy


def after_first_read(path, action):
    """Runs action() in a thread as soon as some process reads `path`.
    Returns a function that waits for it and tells whether it ran, and
    whether the read was held until then.  As root it is (a fanotify
    permission event), so the change always falls within the copy; else
    the action only follows inotify's IN_ACCESS, soon after the first
    read."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = -1
    if os.geteuid() == 0:
        # FAN_CLASS_CONTENT | FAN_CLOEXEC, events read and written O_RDWR
        fd = libc.fanotify_init(0x4 | 0x1, os.O_RDWR)
        if fd >= 0 and libc.fanotify_mark(fd, 0x1, ctypes.c_uint64(0x20000),
                                          -100, os.fsencode(path)) < 0:
            os.close(fd)        # FAN_MARK_ADD of FAN_ACCESS_PERM, AT_FDCWD
            fd = -1
    permission = fd >= 0
    if not permission:
        fd = libc.inotify_init1(os.O_CLOEXEC)
        if fd < 0 or libc.inotify_add_watch(fd, os.fsencode(path), 0x1) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
    ran = []

    def watch():
        ready, _, _ = select.select([fd], [], [], 60)
        if ready:
            event = os.read(fd, 4096)
            action()
            ran.append(True)
            if permission:
                # struct fanotify_response {fd, FAN_ALLOW} for the event's fd
                event_fd = int.from_bytes(event[16:20], sys.byteorder, signed=True)
                os.write(fd, event_fd.to_bytes(4, sys.byteorder, signed=True)
                         + (1).to_bytes(4, sys.byteorder))
                os.close(event_fd)
        os.close(fd)        # later reads are let through

    thread = threading.Thread(target=watch)
    thread.start()

    def wait():
        thread.join()
        return bool(ran)
    return wait, permission


class SharedMachine(EndToEnd):
    """What a native Linux program meets on a machine that others share:
    modes, any bytes in names, readers that go away, other users' files,
    holes, files that change while they are copied, time zones."""

    def test_copy_modes(self):
        # source mode, previous copy's mode (None: no copy), umask, copy's mode
        cases = (
            ("a private file stays private", 0o600, None, 0o022, 0o600),
            ("a script stays executable", 0o755, None, 0o022, 0o755),
            ("a read-only file gives a copy that can be replaced",
             0o444, None, 0o022, 0o644),
            ("the umask narrows the copy", 0o666, None, 0o027, 0o640),
            ("a copy is never wider than its source", 0o640, 0o666, 0o022, 0o640),
            ("a copy made private stays private", 0o644, 0o600, 0o022, 0o600),
            ("no setuid bit is carried over", 0o4755, None, 0o022, 0o755),
        )
        for what, source_mode, previous_mode, umask, expected in cases:
            with self.subTest(what):
                self.fresh_drives()
                ram, hard = self.work()
                path = os.path.join(ram, "F.TXT")
                write_file(path, b"new", epoch("2026-01-01 00:00:00"))
                os.chmod(path, source_mode)
                if previous_mode is not None:
                    old = os.path.join(hard, "F.TXT")
                    write_file(old, b"old", epoch("2025-01-01 00:00:00"))
                    os.chmod(old, previous_mode)
                self.keepwork(ram, listing_line("F.TXT", 3, "2026-01-01 00:00:00")
                              + total_line(1, 3), umask=umask)
                mode = stat.S_IMODE(os.stat(os.path.join(hard, "F.TXT")).st_mode)
                self.assertEqual(oct(mode), oct(expected))

    def test_names_a_dos_path_would_misread(self):
        # Each is saved under its own name; the listing shows its bytes.
        ram, hard = self.work()
        stamp = "2026-02-02 02:02:02"
        names = ("C:X", "\\LEAD", "a:b", "back\\slash", "end\\", "d:\\e")
        for number, name in enumerate(names):
            write_file(os.path.join(ram, name), name.encode() * 2, epoch(stamp))
        expected = "".join(listing_line(n, 2 * len(n), stamp) for n in sorted(names))
        self.keepwork(ram, expected + total_line(len(names), 2 * sum(map(len, names))))
        for name in names:
            with open(os.path.join(hard, name), "rb") as f:
                self.assertEqual(f.read(), name.encode() * 2, name)
        self.keepwork(ram, NOTHING)

    def test_a_reader_that_goes_away_does_not_stop_the_save(self):
        # keepwork 2>causes | head -n 1: far more output than a pipe holds,
        # and one file in 100 refused (a read-only copy on C:).  The save
        # goes on, and standard error, still read, tells every refusal.
        ram, hard = self.work()
        stamp = epoch("2026-03-03 03:03:02")
        names = [f"F{i:04d}.TXT" for i in range(2000)]
        refused = names[50::100]
        for name in names:
            write_file(os.path.join(ram, name), name.encode(), stamp)
        for name in refused:
            write_file(os.path.join(hard, name), b"mine", stamp - 86400, read_only=True)
        env = self.program_environment()
        with tempfile.TemporaryFile() as causes:
            program = subprocess.Popen([BINARY], cwd=ram, env=env,
                                       stdout=subprocess.PIPE, stderr=causes)
            first = program.stdout.readline()
            program.stdout.close()
            status = program.wait(timeout=120)
            causes.seek(0)
            told = causes.read().decode("latin-1")
        self.assertEqual(first, listing_line(names[0], 9, "2026-03-03 03:03:02").encode())
        self.assertEqual(status, 0)
        self.assertEqual(told, "".join(f"keepwork: C:\\WORK\\{name}: the copy there is read-only\n"
                                       for name in refused))
        self.assertEqual(sorted(os.listdir(hard)), names)
        for name in names[::97]:
            with open(os.path.join(hard, name), "rb") as f:
                self.assertEqual(f.read(), b"mine" if name in refused else name.encode())

    @unittest.skipUnless(os.path.exists("/dev/full"), "no /dev/full")
    def test_a_listing_that_cannot_be_written_is_said(self):
        # Standard output on a full disk (>>log): no reader went away, so
        # the user hears of it on standard error, and a strict run fails;
        # the save goes on all the same.
        ram, hard = self.work()
        source = File("A.TXT", "2026-01-01 00:00:00", 10)
        put(ram, source)
        env = self.program_environment()
        for strict, status in ((None, 0), ("1", 1)):
            with self.subTest(strict=strict):
                if os.path.exists(os.path.join(hard, "A.TXT")):
                    os.unlink(os.path.join(hard, "A.TXT"))  # saved again
                extra = {} if strict is None else {"KEEPWORK_STRICT": strict}
                with open("/dev/full", "wb") as full:
                    run = subprocess.run([BINARY], cwd=ram, env=dict(env, **extra),
                                         stdout=full, stderr=subprocess.PIPE)
                self.assertEqual((run.returncode, run.stderr.decode()),
                                 (status, "keepwork: the listing could not be written,"
                                  " the save goes on: No space left on device\n"))
                self.assert_files(hard, (source,))

    def test_a_full_non_blocking_pipe_still_gets_the_whole_listing(self):
        # The reader starts only once the pipe is full, or the program
        # waits for room in it: each write of the program then meets
        # EAGAIN until there is room.  A write that would fit only in part
        # leaves the pipe short of full, so the wait is what shows it.
        # One file in three is refused (a read-only copy on C:), and its
        # cause line on standard error waits for room as the listing does:
        # in the same pipe (2>&1), or in a pipe of its own (stdout to a file).
        stamp = "2026-03-03 03:03:02"
        names = [f"F{i:03d}.TXT" for i in range(300)]
        refused = names[::3]
        def listing(with_causes):
            return "".join(
                " hard disk create error for file :\n " + listing_line(n, 8, stamp)
                + (f"keepwork: C:\\WORK\\{n}: the copy there is read-only\n"
                   if with_causes else "")
                if n in refused else listing_line(n, 8, stamp) for n in names) \
                + total_line(300, 2400)
        causes = "".join(f"keepwork: C:\\WORK\\{n}: the copy there is read-only\n"
                         for n in refused)
        for shared in (True, False):
            with self.subTest("2>&1" if shared else "standard error alone"):
                self.fresh_drives()
                ram, hard = self.work()
                for name in names:
                    write_file(os.path.join(ram, name), name.encode(), epoch(stamp))
                for name in refused:
                    write_file(os.path.join(hard, name), b"mine",
                               epoch(stamp) - 86400, read_only=True)
                with tempfile.TemporaryFile() as out:
                    got, size = self.read_a_full_pipe(ram, shared, out)
                    out.seek(0)
                    rest = out.read().decode()
                expected = listing(True) if shared else causes
                self.assertGreater(len(expected), size, "more than the pipe holds")
                self.assertEqual(got.decode(), expected)
                self.assertEqual(rest, "" if shared else listing(False))

    def read_a_full_pipe(self, ram, shared, out):
        """Runs keepwork in ram with standard error (and standard output,
        where `shared`, else into `out`) on a non-blocking pipe of one page,
        which is read only once full; returns what came through it, and
        the pipe's size."""
        reader, writer = os.pipe()
        size = fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, PAGE)
        os.set_blocking(writer, False)
        env = self.program_environment()
        program = subprocess.Popen([BINARY], cwd=ram, env=env,
                                   stdout=writer if shared else out, stderr=writer)
        os.close(writer)
        waiting = array.array("i", [0])
        seen, since = -1, time.monotonic()
        while program.poll() is None:
            fcntl.ioctl(reader, termios.FIONREAD, waiting)
            if waiting[0] >= size or waits_for_room(program.pid):
                break
            if waiting[0] != seen:
                seen, since = waiting[0], time.monotonic()
            elif seen > 0 and time.monotonic() - since > 2:
                break           # no more comes: it can only be waiting
            time.sleep(0.01)
        with os.fdopen(reader, "rb") as r:
            got = r.read()
        self.assertEqual(program.wait(timeout=120), 0)
        return got, size

    @unittest.skipUnless(os.geteuid() == 0, "only root can give a file away")
    def test_files_of_another_user_are_not_chosen(self):
        # Root too saves only its own files.
        ram, hard = self.work()
        theirs = os.path.join(ram, "THEIRS.TXT")
        write_file(theirs, b"planted", epoch("2030-01-01 00:00:00"))
        os.chown(theirs, 12345, 12345)
        write_file(os.path.join(ram, "MINE.TXT"), b"mine", epoch("2026-01-01 00:00:00"))
        copy = File("THEIRS.TXT", "2020-01-01 00:00:00", data=b"my own copy")
        put(hard, copy)
        self.keepwork(ram, listing_line("MINE.TXT", 4, "2026-01-01 00:00:00")
                      + total_line(1, 4))
        self.assert_files(hard, (copy, File("MINE.TXT", "2026-01-01 00:00:00",
                                            data=b"mine")))

    def test_holes_stay_holes(self):
        # size, the data written (offset, bytes), whether it was made sparse
        cases = (
            ("5 bytes in 100 MiB", 100 * MIB, ((50 * MIB, b"hello"),), True),
            ("data, then a hole to the end", 8 * MIB, ((0, b"d" * 70000),), True),
            ("a hole, then data at the end", 8 * MIB, ((8 * MIB - 3, b"end"),), True),
            ("zeros written out stay written", 1 * MIB, ((0, bytes(MIB)),), False),
        )
        for what, size, pieces, sparse in cases:
            with self.subTest(what):
                self.fresh_drives()
                ram, hard = self.work()
                source = os.path.join(ram, "S.DAT")
                with open(source, "wb") as f:
                    for offset, data in pieces:
                        f.seek(offset)
                        f.write(data)
                    f.truncate(size)
                stamp = epoch("2026-04-04 04:04:04")
                os.utime(source, (stamp, stamp))
                self.keepwork(ram, listing_line("S.DAT", size, "2026-04-04 04:04:04")
                              + total_line(1, size))
                copy = os.path.join(hard, "S.DAT")
                with open(source, "rb") as f, open(copy, "rb") as g:
                    self.assertTrue(f.read() == g.read(), "same content")
                used = os.stat(copy).st_blocks * 512
                if sparse:
                    data = sum(len(d) for _, d in pieces)
                    self.assertLess(used, data + 64 * 1024, "the holes were kept")
                else:
                    self.assertGreaterEqual(used, size, "nothing made a hole")

    def test_a_source_changed_during_its_copy_is_copied_again_later(self):
        # what is done to the source during its copy, and what it then holds
        def rewrite_the_end(f):
            f.seek(BIG - 5)
            f.write(b"later")

        cases = (("its end rewritten", rewrite_the_end, bytes(BIG - 5) + b"later"),
                 ("cut to half its size", lambda f: f.truncate(BIG // 2),
                  bytes(BIG // 2)))
        for what, change, after in cases:
            with self.subTest(what):
                for _ in range(CHANGE_TRIES):
                    if self.change_source_while_it_is_copied(change, after):
                        break
                else:
                    self.fail(f"in {CHANGE_TRIES} tries, no change fell within"
                              " the copy")

    def change_source_while_it_is_copied(self, change, after):
        """One try: the source is changed after its first read; the run
        must refuse the copy, and the next one save the changed source.
        Without root the change may land only after the copy has ended:
        then the copy must be the source exactly as it was, and the try
        says so by returning False."""
        self.fresh_drives()
        ram, hard = self.work()
        source = os.path.join(ram, "BIG.DAT")
        write_file(source, bytes(BIG), epoch("2026-05-05 05:05:04"))
        previous = File("BIG.DAT", "2026-05-05 05:05:00", data=b"the previous copy")
        put(hard, previous)

        def act():
            with open(source, "r+b") as f:
                change(f)

        finished, held = after_first_read(source, act)
        copied = (listing_line("BIG.DAT", BIG, "2026-05-05 05:05:04")
                  + total_line(1, BIG))
        refused = " ram disk read error, aborting copy of :\n " + copied
        out = self.keepwork(ram, (refused,) if held else (refused, copied))
        self.assertTrue(finished(), "the source was changed")
        if out == refused:
            self.assert_files(hard, (previous,))
        else:
            self.assert_files(hard, (File("BIG.DAT", "2026-05-05 05:05:04",
                                          data=bytes(BIG)),))
        stamp = os.stat(source).st_mtime
        self.keepwork(ram, listing_line("BIG.DAT", len(after), time.strftime(
            "%Y-%m-%d %H:%M:%S", time.gmtime(stamp - stamp % 2)))
            + total_line(1, len(after)))
        with open(os.path.join(hard, "BIG.DAT"), "rb") as f:
            self.assertTrue(f.read() == after, "the changed source is saved")
        return out == refused

    def test_a_destination_changed_after_its_lookup_is_left_as_it_is(self):
        # A.TXT is looked up, copied and waits to be put in place while
        # BIG.DAT is copied; BIG.DAT's first read changes C:\WORK\A.TXT.
        def newer(path):
            write_file(path, b"newer, by someone else", epoch("2027-01-01 00:00:00"))

        def symlink(path):
            os.unlink(path)
            os.symlink("ELSEWHERE", path)

        def rewritten_in_place(path):
            mtime = os.stat(path).st_mtime
            with open(path, "r+b") as f:
                f.write(b"EDITED")
            os.utime(path, (mtime, mtime))

        cases = (
            ("a newer file took its place", True, newer),
            ("a symlink took its place", True, symlink),
            ("it was made read-only", True, lambda path: os.chmod(path, 0o444)),
            ("it was rewritten, its stamp put back", True, rewritten_in_place),
            ("a file appeared where none was", False, newer),
        )
        for what, with_previous, change in cases:
            with self.subTest(what):
                self.fresh_drives()
                ram, hard = self.work()
                put(ram, File("A.TXT", "2026-06-06 06:06:06", 100))
                big = os.path.join(ram, "BIG.DAT")
                write_file(big, bytes(BIG), epoch("2026-06-06 06:06:06"))
                target = os.path.join(hard, "A.TXT")
                if with_previous:
                    put(hard, File("A.TXT", "2026-01-01 00:00:00", 50, seed=3))
                finished, _ = after_first_read(big, lambda: change(target))
                self.keepwork(ram, " hard disk open error for file :\n "
                              + listing_line("A.TXT", 100, "2026-06-06 06:06:06")
                              + listing_line("BIG.DAT", BIG, "2026-06-06 06:06:06")
                              + total_line(2, BIG + 100))
                self.assertTrue(finished())
                changed = snapshot(hard)
                self.assertEqual(changed.pop("BIG.DAT")[0], "file")
                # The same change made to a copy of what C: held before.
                alone = tempfile.mkdtemp(prefix="keepwork-e2e-")
                self.addCleanup(shutil.rmtree, alone)
                if with_previous:
                    put(alone, File("A.TXT", "2026-01-01 00:00:00", 50, seed=3))
                change(os.path.join(alone, "A.TXT"))
                self.assertEqual(changed, snapshot(alone))

    def test_hour_that_repeats_when_summer_time_ends(self):
        # 02:30 on 2023-10-29 happens twice in central Europe, at 00:30 and
        # at 01:30 UTC.  Each copy gets its source's own time, not one
        # chosen from the local clock time, and a change made in the second
        # 02:30 is saved although its DOS stamp is the same.
        zones = ["CET-1CEST,M3.5.0,M10.5.0/3"]
        if os.path.exists("/usr/share/zoneinfo/Europe/Berlin"):
            zones.append("Europe/Berlin")
        first, second = 1698539400, 1698543001
        for tz in zones:
            with self.subTest(tz=tz):
                self.fresh_drives()
                ram, hard = self.work()
                write_file(os.path.join(ram, "FIRST.TXT"), b"1", first)
                write_file(os.path.join(ram, "SECOND.TXT"), b"2", second)
                self.keepwork(ram,
                              "C:\\WORK\\FIRST.TXT                    1  23-10-29  02:30:00\n"
                              "C:\\WORK\\SECOND.TXT                   1  23-10-29  02:30:00\n"
                              "  total       2 files  2 bytes\n", tz=tz)
                self.assertEqual(os.stat(os.path.join(hard, "FIRST.TXT")).st_mtime_ns,
                                 first * 10**9)
                self.assertEqual(os.stat(os.path.join(hard, "SECOND.TXT")).st_mtime_ns,
                                 second * 10**9)
                self.keepwork(ram, NOTHING, tz=tz)
                write_file(os.path.join(ram, "FIRST.TXT"), b"one", first + 3600)
                self.keepwork(ram,
                              "C:\\WORK\\FIRST.TXT                    3  23-10-29  02:30:00\n"
                              "  total       1 files  3 bytes\n", tz=tz)
                with open(os.path.join(hard, "FIRST.TXT"), "rb") as f:
                    self.assertEqual(f.read(), b"one")

    @unittest.skipIf(os.geteuid() == 0, "root reads any directory")
    def test_a_directory_that_cannot_be_read_is_said(self):
        ram, hard = self.work()
        put(ram, File("A.TXT", "2026-01-01 00:00:00", 10))
        os.chmod(ram, 0o300)
        self.keepwork(ram, "keepwork: the current directory could not be read,"
                      " nothing was saved\n")
        self.assertEqual(os.listdir(hard), [])

    @unittest.skipIf(os.geteuid() != 0, "only root mounts file systems")
    def test_a_directory_that_fails_while_it_is_read_is_said(self):
        # D: is ext4 with checksums, and one block of the directory's
        # entries is damaged: the directory opens, and reading it fails.
        # The image is made filled (mkfs -d, then e2fsck -D indexes the
        # directory: reading an indexed one fails where a plain one skips
        # the block) and mounted once: a mount copied into another test's
        # namespace would keep an unmounted file system alive and its
        # directory unwritten to the image.
        image = os.path.join(self.drives.top, "d.img")
        staging = os.path.join(self.drives.top, "staging")
        os.makedirs(os.path.join(staging, "WORK"))
        for i in range(300):
            put(os.path.join(staging, "WORK"),
                File(f"FILE-WITH-A-LONG-NAME-{i:03d}.TXT", "2026-01-01 00:00:00", 10))
        mount = ["mount", "-o", "loop,errors=continue", image, self.drives.d]
        for command in (["truncate", "-s", "16M", image],
                        ["mkfs.ext4", "-q", "-b", "1024", "-O", "metadata_csum",
                         "-d", staging, image],
                        ["e2fsck", "-f", "-y", "-D", image]):
            if subprocess.run(command, capture_output=True).returncode not in (0, 1):
                self.skipTest(f"{command[0]} failed")
        blocks = subprocess.run(["debugfs", "-R", "blocks /WORK", image],
                                capture_output=True, text=True).stdout.split()
        self.assertGreater(len(blocks), 2, "the directory spans blocks")
        with open(image, "r+b") as f:
            f.seek(int(blocks[len(blocks) // 2]) * 1024 + 100)
            f.write(b"\xff" * 64)
        if subprocess.run(mount, capture_output=True).returncode != 0:
            self.skipTest("mount failed")
        self.addCleanup(unmount, self.drives.d, image)
        ram = os.path.join(self.drives.d, "WORK")
        hard = os.path.join(self.drives.c, "WORK")
        os.mkdir(hard)
        self.keepwork(ram, "keepwork: the current directory could not be read,"
                      " nothing was saved\n")
        self.assertEqual(os.listdir(hard), [])

    def test_control_characters_of_names_on_a_terminal(self):
        ram, hard = self.work()
        stamp = "2026-07-07 07:07:06"
        names = ("BELL\a.TXT", "ESC\x1b[2J.TXT", "NEW\nLINE.TXT", "RUB\x7f.TXT")
        for name in names:
            write_file(os.path.join(ram, name), b"x", epoch(stamp))
        raw = "".join(listing_line(n, 1, stamp) for n in sorted(names)) + total_line(4, 4)
        shown = "".join(listing_line(re.sub("[\x00-\x1f\x7f]", "?", n), 1, stamp)
                        for n in sorted(names)) + total_line(4, 4)
        self.keepwork(ram, raw)         # redirected: the bytes as they are
        self.keepwork(ram, NOTHING)
        for name in names:
            os.utime(os.path.join(ram, name), (epoch(stamp) + 2,) * 2)
        status, got = run_on_terminal(ram, self.drives, {})
        self.assertEqual(status, 0)
        later = shown.replace("07:07:06", "07:07:08")
        self.assertEqual(got.decode("latin-1"), later)

    def test_a_relative_drive_root_is_ignored_and_said(self):
        ram, hard = self.work()
        put(ram, File("A.TXT", "2026-01-01 00:00:00", 10))
        line = listing_line("A.TXT", 10, "2026-01-01 00:00:00") + total_line(1, 10)
        # C: relative: as if unset, so C: is the home directory.
        self.keepwork(ram, "keepwork: KEEPWORK_DRIVE_C is not an absolute path"
                      " and is ignored\n" + line,
                      extra={"KEEPWORK_DRIVE_C": "bk", "HOME": self.drives.c})
        self.assertEqual(os.listdir(hard), ["A.TXT"])
        self.assertFalse(os.path.exists(os.path.join(ram, "bk")))
        # D: relative: the RAM disk is /dev/shm, so this is on no drive.
        self.keepwork(ram, "keepwork: KEEPWORK_DRIVE_D is not an absolute path"
                      " and is ignored\n", extra={"KEEPWORK_DRIVE_D": "."})

    def test_an_empty_drive_root_is_as_if_unset(self):
        ram, hard = self.work()
        put(ram, File("A.TXT", "2026-01-01 00:00:00", 10))
        self.keepwork(ram, listing_line("A.TXT", 10, "2026-01-01 00:00:00")
                      + total_line(1, 10), err="",
                      extra={"KEEPWORK_DRIVE_C": "", "HOME": self.drives.c})
        self.assertEqual(os.listdir(hard), ["A.TXT"])

    def test_a_drive_mapped_to_the_root_directory(self):
        # C: is "/": C:\X is /X.  The RAM disk holds a directory of the
        # same path as the real directory that is to receive the copy.
        hard = os.path.realpath(os.path.join(self.drives.c, "WORK"))
        os.mkdir(hard)
        ram = os.path.join(self.drives.d, hard.lstrip("/"))
        os.makedirs(ram)
        put(ram, File("A.TXT", "2026-01-01 00:00:00", 10))
        dos = "C:" + hard.replace("/", "\\")
        for root in ("/", "//"):
            with self.subTest(root=root):
                if os.path.exists(os.path.join(hard, "A.TXT")):
                    os.unlink(os.path.join(hard, "A.TXT"))
                self.keepwork(ram, listing_line("A.TXT", 10, "2026-01-01 00:00:00",
                                                directory=dos)
                              + total_line(1, 10), drive_c=root)
                self.assert_files(hard, (File("A.TXT", "2026-01-01 00:00:00", 10),))
        # D: is "/": every directory is on the RAM disk, C: too.
        inside = os.path.join(self.drives.c, os.path.realpath(ram).lstrip("/"))
        os.makedirs(inside)
        self.keepwork(ram, "keepwork: the directory on C: leads back to the RAM"
                      " disk, nothing was saved\n", drive_d="/")
        self.assertEqual(os.listdir(inside), [])

    def test_standard_descriptors_closed(self):
        # Without descriptor 0 the first copy is descriptor 0 and saved
        # like the others; without 1 no listing may land in a copy.
        for closed, expected in (((0,), True), ((1,), False), ((0, 1, 2), False)):
            with self.subTest(closed=closed):
                self.fresh_drives()
                ram, hard = self.work()
                files = (File("A.TXT", "2026-01-01 00:00:00", 10),
                         File("B.TXT", "2026-01-01 00:00:00", 20))
                for f in files:
                    put(ram, f)
                status, out, err = run_keepwork(ram, self.drives.c, self.drives.d,
                                                closed=closed)
                listing = (listing_line("A.TXT", 10, "2026-01-01 00:00:00")
                           + listing_line("B.TXT", 20, "2026-01-01 00:00:00")
                           + total_line(2, 30)).encode()
                self.assertEqual((status, out), (0, listing if expected else b""))
                self.assert_files(hard, files)

    def test_a_destination_that_leads_back_to_the_ram_disk(self):
        refusal = ("keepwork: the directory on C: leads back to the RAM disk,"
                   " nothing was saved\n")
        cases = (
            ("C:\\WORK is a symlink to D:\\WORK", "WORK"),
            ("C:\\WORK is a symlink to another directory of D:", "OTHER"),
            ("C:\\WORK is a symlink to D:'s root", ""),
        )
        for what, into in cases:
            with self.subTest(what):
                self.fresh_drives()
                ram = os.path.join(self.drives.d, "WORK")
                os.makedirs(os.path.join(self.drives.d, "OTHER"))
                os.mkdir(ram)
                put(ram, File("A.TXT", "2026-01-01 00:00:00", 10))
                os.symlink(os.path.join(self.drives.d, into),
                           os.path.join(self.drives.c, "WORK"))
                before = snapshot(self.drives.top)
                self.keepwork(ram, refusal)
                self.assertEqual(snapshot(self.drives.top), before)
        # C: itself inside D:, and a symlink of the user's own out of C:.
        self.fresh_drives()
        ram = os.path.join(self.drives.d, "WORK")
        os.makedirs(os.path.join(self.drives.d, "BACKUP", "WORK"))
        os.mkdir(ram)
        put(ram, File("A.TXT", "2026-01-01 00:00:00", 10))
        self.keepwork(ram, refusal, drive_c=os.path.join(self.drives.d, "BACKUP"))
        elsewhere = os.path.join(self.drives.top, "PROJECT")
        os.mkdir(elsewhere)
        os.symlink(elsewhere, os.path.join(self.drives.c, "WORK"))
        self.keepwork(ram, listing_line("A.TXT", 10, "2026-01-01 00:00:00")
                      + total_line(1, 10))
        self.assert_files(elsewhere, (File("A.TXT", "2026-01-01 00:00:00", 10),))

    def test_a_directory_whose_name_holds_a_backslash(self):
        ram = os.path.join(self.drives.d, "A\\B")
        hard = os.path.join(self.drives.c, "A\\B")
        os.mkdir(ram)
        os.mkdir(hard)
        put(ram, File("R.TXT", "2026-01-01 00:00:00", 10))
        self.keepwork(ram, listing_line("R.TXT", 10, "2026-01-01 00:00:00",
                                        directory="C:\\A\\B") + total_line(1, 10))
        self.assert_files(hard, (File("R.TXT", "2026-01-01 00:00:00", 10),))

    def test_leftovers_of_a_cut_are_reclaimed(self):
        # A hidden name that carries its own inode number is a copy that a
        # power cut left behind; one still locked is a run's beside this one.
        # Where no thread may start, the look for them is made all the same.
        rows = [("threads allowed", ())]
        if os.geteuid() != 0:   # root is not held to a count of processes
            rows.append(("no thread may start", [(resource.RLIMIT_NPROC, 1, 1)]))
        for what, limits in rows:
            with self.subTest(what):
                self.fresh_drives()
                self.leftovers_reclaimed(limits)

    def leftovers_reclaimed(self, limits):
        ram, hard = self.work()
        put(ram, File("A.TXT", "2026-01-01 00:00:00", 10))

        def leftover(first, second=None, suffix="", owner=None):
            path = os.path.join(hard, "made")
            write_file(path, b"left over", 1e9)
            if owner is not None:
                os.chown(path, owner, owner)
            ino = os.stat(path).st_ino
            name = (f"{TEMPORARY_PREFIX}{first(ino):x}-{(second or first)(ino):x}"
                    + suffix)
            os.rename(path, os.path.join(hard, name))
            return os.path.join(hard, name)

        gone = [leftover(lambda i: i, lambda i: 12345),     # holds the new copy
                leftover(lambda i: 999, lambda i: i)]       # holds the old copy
        mine = os.path.join(hard, TEMPORARY_PREFIX + "aaaaaaaa")
        write_file(mine, b"mine", 1e9)
        # Not its own number: one far from the next files' inode numbers,
        # which a later leftover's name is made of.
        kept = [leftover(lambda i: i + 0x1000000),
                leftover(lambda i: i, lambda i: 1, ".bak"),  # more after the numbers
                mine]
        if os.geteuid() == 0:                               # another user's
            kept.append(leftover(lambda i: i, owner=12345))
        locked = leftover(lambda i: i)
        holder = open(locked, "rb")
        self.addCleanup(holder.close)
        fcntl.flock(holder, fcntl.LOCK_EX)
        kept.append(locked)
        self.keepwork(ram, listing_line("A.TXT", 10, "2026-01-01 00:00:00")
                      + total_line(1, 10), users_files=kept, limits=limits)
        self.assertEqual(sorted(os.path.join(hard, n) for n in os.listdir(hard)),
                         sorted(kept + [os.path.join(hard, "A.TXT")]))
        for path in gone:
            self.assertFalse(os.path.lexists(path))

    # A.TXT on D:, an older copy of it on C: to replace, and the listing of
    # its save.
    SOURCE_A = File("A.TXT", "2026-06-06 06:06:06", 100)
    SAVED_A = listing_line("A.TXT", 100, "2026-06-06 06:06:06") + total_line(1, 100)

    def old_copy_to_replace(self):
        ram, hard = self.work()
        put(ram, self.SOURCE_A)
        put(hard, File("A.TXT", "2026-01-01 00:00:00", 50, seed=3))
        return ram, hard

    def renames_held_by_a_tracer(self, ram, delay):
        """A thread, not started, that runs keepwork in ram under strace,
        each rename delayed as `delay` says; its (status, out, error) go
        to held["result"]."""
        held = {}
        run = threading.Thread(target=lambda: held.update(result=run_keepwork(
            ram, self.drives.c, self.drives.d,
            wrapper=["strace", "-f", "-qq", "-o", "/dev/null",
                     "-e", "trace=renameat2", "-e", "inject=renameat2:" + delay],
            # LeakSanitizer cannot run under a tracer.
            extra={"ASAN_OPTIONS": "detect_leaks=0"})))
        return run, held

    def test_no_copy_is_exchanged_while_leftovers_are_swept(self):
        # Just after an exchange the old copy lies under a hidden name of
        # its own inode number, unlocked where it could not be held: the
        # sweep of the same run would remove it as a leftover, and the save
        # be reported failed.  Two thousand leftovers keep the sweep going,
        # traced, long after the copy of A.TXT is ready; the exchange must
        # come after its end.
        if shutil.which("strace") is None:
            self.skipTest("no strace")
        ram, hard = self.old_copy_to_replace()
        for _ in range(2000):
            path = os.path.join(hard, "made")
            write_file(path, b"left over", 1e9)
            ino = os.stat(path).st_ino
            os.rename(path, os.path.join(hard, f"{TEMPORARY_PREFIX}{ino:x}-{ino:x}"))
        trace = os.path.join(self.drives.d, "trace")
        self.keepwork(ram, self.SAVED_A,
                      wrapper=["strace", "-f", "-qq", "-ttt", "-T", "-y", "-o", trace,
                               "-e", "trace=getdents64,renameat2"],
                      # LeakSanitizer cannot run under a tracer.
                      extra={"ASAN_OPTIONS": "detect_leaks=0"})
        self.assertEqual(os.listdir(hard), ["A.TXT"])
        sweep_ended = exchanged = None
        directory = f"<{os.path.realpath(hard)}>"
        waiting = set()     # threads whose read of the directory is unfinished
        with open(trace, encoding="latin-1") as f:
            for line in f:
                pid, at = line.split()[:2]
                if "getdents64(" in line and directory in line:
                    if "<unfinished ...>" in line:
                        waiting.add(pid)
                        continue
                    ended = float(at) + float(line.rsplit("<", 1)[1].rstrip(">\n"))
                elif "<... getdents64 resumed>" in line and pid in waiting:
                    waiting.discard(pid)
                    ended = float(at)
                else:
                    if "RENAME_EXCHANGE" in line and exchanged is None:
                        exchanged = float(at)
                    continue
                if re.search(r"= 0 <[0-9.]+>$", line.rstrip()):
                    sweep_ended = ended
        self.assertIsNotNone(sweep_ended, "the sweep's end is in the trace")
        self.assertIsNotNone(exchanged, "the exchange is in the trace")
        self.assertGreaterEqual(exchanged, sweep_ended)

    def test_an_old_copy_that_cannot_be_held_is_still_replaced(self):
        # The old copy is opened and locked before its exchange, so that a
        # sweep beside never takes it; where it cannot be, the replacement
        # goes on as it did before: it is no reason to fail the save.
        def unreadable(path):
            os.chmod(path, 0o200)
            return None

        def locked(path):
            holder = open(path, "rb")
            fcntl.flock(holder, fcntl.LOCK_EX)
            return holder
        rows = [("someone holds a lock on it", locked)]
        if os.geteuid() != 0:   # root reads a file of any mode
            rows.append(("its user may not read it", unreadable))
        for what, hold in rows:
            with self.subTest(what):
                self.fresh_drives()
                ram, hard = self.old_copy_to_replace()
                holder = hold(os.path.join(hard, "A.TXT"))
                try:
                    self.keepwork(ram, self.SAVED_A)
                finally:
                    if holder is not None:
                        holder.close()
                self.assert_files(hard, (self.SOURCE_A,))

    def test_an_old_copy_just_exchanged_survives_the_sweep_of_a_run_beside(self):
        # Between the exchange and its check the old copy lies under a
        # hidden name of its own inode number.  The tracer holds the run
        # there after the exchange, and a second run in the same directory
        # sweeps for leftovers meanwhile: it must leave that file alone, or
        # the first run finds it gone and reports a save failed that it
        # made (or, had the user put a file there, removes the user's).
        if shutil.which("strace") is None:
            self.skipTest("no strace")
        ram, hard = self.old_copy_to_replace()
        old = os.stat(os.path.join(hard, "A.TXT")).st_ino
        first, held = self.renames_held_by_a_tracer(ram, "delay_exit=4000000")
        first.start()

        def exchanged():
            # Hidden names come and go meanwhile (the run's probe of C:).
            for name in os.listdir(hard):
                path = os.path.join(hard, name)
                try:
                    if name.startswith(TEMPORARY_PREFIX) and os.stat(path).st_ino == old:
                        return path
                except FileNotFoundError:
                    pass
            return None
        deadline = time.monotonic() + 60
        while (hidden := exchanged()) is None and first.is_alive() \
                and time.monotonic() < deadline:
            time.sleep(0.01)
        try:
            self.assertIsNotNone(hidden, "the first run made its exchange")
            self.keepwork(ram, total_line(0, 0), users_files=[hidden])
            self.assertTrue(os.path.exists(hidden),
                            "the sweep beside it left the old copy alone")
        finally:
            first.join()
        status, out, error = held["result"]
        self.assertEqual(out.decode("latin-1"), self.SAVED_A, error.decode("latin-1"))
        self.assertEqual(status, 0)
        self.assert_files(hard, (self.SOURCE_A,))

    def test_files_saved_over_a_copy_while_it_is_exchanged_are_all_kept(self):
        # The user saves A.TXT on C: (X) while the copy waits for its
        # exchange, and again (Y) over the copy once it is in place, before
        # the exchange is undone: the way back must not remove Y with what
        # it takes for the copy.  The tracer holds each rename 1.5 s.
        if shutil.which("strace") is None:
            self.skipTest("no strace")
        ram, hard = self.old_copy_to_replace()
        mine = [File("A.TXT", "2027-01-01 00:00:00", 30, seed=5),
                File("A.TXT", "2027-02-02 00:00:00", 40, seed=6)]
        run, held = self.renames_held_by_a_tracer(ram, "delay_enter=1500000")

        def contents():
            found = {}
            for name in os.listdir(hard):
                try:
                    with open(os.path.join(hard, name), "rb") as f:
                        found[name] = f.read()
                except FileNotFoundError:
                    pass
            return found

        def wait_until(what, ready):
            deadline = time.monotonic() + 60
            while not ready(contents()):
                self.assertTrue(run.is_alive() and time.monotonic() < deadline,
                                f"keepwork ended before {what}")
                time.sleep(0.005)

        def save_over_a_txt(f):
            staging = os.path.join(self.drives.top, "staging")
            write_file(staging, f.content(), epoch(f.stamp))
            os.rename(staging, os.path.join(hard, "A.TXT"))

        copy = self.SOURCE_A.content()
        run.start()
        try:
            wait_until("the copy had its hidden name", lambda found: any(
                n.startswith(TEMPORARY_PREFIX) and c == copy for n, c in found.items()))
            save_over_a_txt(mine[0])
            wait_until("the exchange", lambda found: found.get("A.TXT") == copy)
            save_over_a_txt(mine[1])
        finally:
            run.join()
        status, out, error = held["result"]
        self.assertEqual(out.decode("latin-1"),
                         " hard disk open error for file :\n " + self.SAVED_A,
                         error.decode("latin-1"))
        self.assertEqual(status, 0)
        kept = sorted(contents().values())
        self.assertEqual(kept, sorted(f.content() for f in mine),
                         "both of the user's files, and nothing else")


SKIPPED = 77             # CTest's SKIP_RETURN_CODE for this file
# ------------------------------------------------------- the command line

USAGE = b"usage: keepwork [--help | --version]\n"

# name, arguments, exit status, what standard output starts with, standard
# error.  None of them saves: the directory they run in holds a file that
# a run without arguments would copy.
COMMAND_LINES = [
    ("help", ["--help"], 0, USAGE, b""),
    ("version", ["--version"], 0, None, b""),
    ("a directory named, as if it were saved", ["/dev/shm/thesis"], 2, b"", USAGE),
    ("an option of its own kind", ["--verbose"], 2, b"", USAGE),
    ("a short option", ["-h"], 2, b"", USAGE),
    ("the end of options alone", ["--"], 2, b"", USAGE),
    ("an empty argument", [""], 2, b"", USAGE),
    ("help and more", ["--help", "--version"], 2, b"", USAGE),
    ("version after another", ["x", "--version"], 2, b"", USAGE),
]


class CommandLine(EndToEnd):

    def run_with(self, arguments, stdout=subprocess.PIPE):
        ram, hard = self.work()
        put(ram, File("A.TXT", "2026-01-01 00:00:00", 10))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC0",
               "KEEPWORK_DRIVE_C": self.drives.c,
               "KEEPWORK_DRIVE_D": self.drives.d}
        result = subprocess.run([BINARY] + arguments, cwd=ram, env=env,
                                stdout=stdout, stderr=subprocess.PIPE,
                                timeout=120)
        self.assertEqual(os.listdir(hard), [], "something was saved")
        return result

    def test_help_version_and_anything_else(self):
        for name, arguments, status, out, err in COMMAND_LINES:
            with self.subTest(name):
                self.fresh_drives()
                result = self.run_with(arguments)
                self.assertEqual((result.returncode, result.stderr),
                                 (status, err))
                if out is None:
                    self.assertEqual(result.stdout,
                                     f"keepwork {PROJECT_VERSION}\n".encode())
                elif out:
                    self.assertTrue(result.stdout.startswith(out),
                                    result.stdout)
                else:
                    self.assertEqual(result.stdout, b"")

    def test_help_names_both_options_and_the_manual(self):
        help_text = self.run_with(["--help"]).stdout.decode()
        for option in ("--help ", "--version ", "keepwork(1)"):
            self.assertIn(option, help_text)
        self.assertTrue(help_text.endswith(".\n"))

    @unittest.skipUnless(os.path.exists("/dev/full"), "no /dev/full")
    def test_help_or_version_that_cannot_be_written_fails(self):
        for option in ("--help", "--version"):
            with self.subTest(option), open("/dev/full", "wb") as full:
                self.fresh_drives()
                result = self.run_with([option], stdout=full)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr,
                                 b"keepwork: write error: "
                                 + os.strerror(28).encode() + b"\n")


NOBODY = "65534"


FILES_BY_NUMBER_STAMP = "2026-02-02 02:02:02"


class AroundASave(EndToEnd):
    """What happens to the user's work just after a save, when a save
    fails, and what a save leaves out."""

    def test_a_rewrite_right_after_a_save_is_saved(self):
        # Each draft comes 0.3 s after the last, within one DOS stamp: the
        # instants differ, and each run saves the new draft.
        start = epoch("2026-03-03 10:00:00") + 0.1
        for kind in ("scratch", "tmpfs", "ext4", "xfs"):
            with self.subTest(kind):
                self.fresh_drives()
                if kind != "scratch":
                    why = self.drives.mount_c(kind)
                    if why:
                        self.skipTest(why)
                ram, hard = self.work()
                for draft in range(5):
                    text = f"draft {draft}, the final words".encode()[:8 + draft]
                    write_file(os.path.join(ram, "A.TXT"), text, start + 0.3 * draft)
                    self.keepwork(ram, listing_line("A.TXT", len(text),
                                                    "2026-03-03 10:00:00")
                                  + total_line(1, len(text)))
                    with open(os.path.join(hard, "A.TXT"), "rb") as f:
                        self.assertEqual(f.read(), text)
                    self.assertEqual(os.stat(os.path.join(hard, "A.TXT")).st_mtime_ns,
                                     os.stat(os.path.join(ram, "A.TXT")).st_mtime_ns)
                self.keepwork(ram, NOTHING)

    def test_an_unchanged_file_is_not_copied_again_where_times_are_coarse(self):
        # vfat keeps two seconds, this exFAT driver and an ext4 of small
        # inodes one: the copies' times are cut, and the next run still
        # finds them up to date.
        stamp = epoch("2026-04-04 04:04:05") + 0.75
        for kind in ("ext4", "ext4-128", "vfat", "exfat"):
            with self.subTest(kind):
                self.fresh_drives_on(kind)
                ram, hard = self.work()
                write_file(os.path.join(ram, "A.TXT"), b"once", stamp)
                self.keepwork(ram, listing_line("A.TXT", 4, "2026-04-04 04:04:04")
                              + total_line(1, 4))
                self.keepwork(ram, NOTHING)

    @unittest.skipIf(os.geteuid() != 0, "only root mounts file systems")
    def test_copies_keep_their_stamps_where_fuse_drivers_would_lose_them(self):
        # These drivers drop a change of the modification time alone, and
        # the FAT one gives a renamed file the time of its rename: a new
        # copy and a replaced one still have their sources' stamps on the
        # disk, and a second run finds both up to date (a stamp lost to
        # the time of the save would leave the first older than its source).
        new = File("NEW.TXT", "2052-10-08 06:32:34", 40000)
        newer = File("OLD.TXT", "2020-02-02 02:02:02", 7)
        for kind in ("vfat", "exfat"):
            with self.subTest(kind):
                self.fresh_drives_on(kind)
                ram, hard = self.work()
                put(ram, new)
                put(ram, newer)
                put(hard, File("OLD.TXT", "2019-01-01 00:00:00", 3, seed=1))
                self.keepwork(ram, listing_line("NEW.TXT", 40000, new.stamp)
                              + listing_line("OLD.TXT", 7, newer.stamp)
                              + total_line(2, 40007))
                self.drives.remount_fuse_c()
                self.assert_files(hard, (new, newer))
                self.keepwork(ram, NOTHING)

    @unittest.skipIf(os.geteuid() != 0, "only root mounts file systems")
    def test_a_destination_without_unnamed_files_or_exchange(self):
        # FAT through FUSE has neither O_TMPFILE nor RENAME_EXCHANGE and
        # refuses RENAME_NOREPLACE: each copy is written under a hidden
        # name, and what the flags would have ensured is checked by hand.
        # Each case: what C:\WORK\A.TXT holds first (None: nothing), what
        # happens to it once the source BIG.DAT is being read, the listing
        # of A.TXT, the file size limit, and why A.TXT failed.
        old = File("A.TXT", "2026-01-01 00:00:00", 50, seed=3)
        newer = File("A.TXT", "2027-01-01 00:00:00", 22, seed=4)
        source = File("A.TXT", "2026-06-06 06:06:06", 100)
        big = 16 * MIB
        failed = " hard disk open error for file :\n "
        cases = (
            ("an older copy is replaced", old, None, "", None, None),
            ("a file appeared after the lookup", None, newer, failed, None,
             "File exists"),
            ("a newer file took the old one's place", old, newer, failed, None,
             "the copy there changed after it was looked at"),
            ("a copy that could not be written is given up", old, None,
             " hard disk write error, aborting copy of :\n ", 64,
             "File too large"),
        )
        for kind in ("vfat", "exfat"):
            for what, before, change, message, limit, cause in cases:
                with self.subTest(kind=kind, case=what):
                    self.fresh_drives_on(kind)
                    ram, hard = self.work()
                    put(ram, source)
                    write_file(os.path.join(ram, "BIG.DAT"), b"b" * big,
                               epoch(source.stamp))
                    if before:
                        put(hard, before)
                    def take_its_place():
                        # This FAT driver ignores O_TRUNC: a new file, then.
                        if os.path.exists(os.path.join(hard, "A.TXT")):
                            os.unlink(os.path.join(hard, "A.TXT"))
                        put(hard, change)

                    finished, _ = after_first_read(os.path.join(ram, "BIG.DAT"),
                                                take_its_place if change else
                                                lambda: None)
                    if limit:
                        listing = (message + listing_line("A.TXT", 100, source.stamp)
                                   + message + listing_line("BIG.DAT", big, source.stamp))
                    else:
                        listing = (message + listing_line("A.TXT", 100, source.stamp)
                                   + listing_line("BIG.DAT", big, source.stamp))
                    err = "" if cause is None else f"keepwork: C:\\WORK\\A.TXT: {cause}\n"
                    if limit:
                        err += "keepwork: C:\\WORK\\BIG.DAT: File too large\n"
                    self.keepwork(ram, listing + total_line(2, big + 100),
                                  file_size_limit=limit, err=err)
                    self.assertTrue(finished())
                    with open(os.path.join(hard, "A.TXT"), "rb") as f:
                        kept = change or (before if message else source)
                        self.assertEqual(f.read(), kept.content())
                    self.assertEqual(sorted(os.listdir(hard)),
                                     ["A.TXT"] if limit else ["A.TXT", "BIG.DAT"])

    @unittest.skipIf(os.geteuid() != 0, "only root mounts file systems")
    def test_copies_on_a_fuse_disk_are_flushed_by_its_driver(self):
        # A FUSE driver hears of no flush of its file system, only of a
        # file's or a directory's.  This exFAT driver writes what it is
        # given to its device at once and flushes the device when asked:
        # what it does shows each copy's data followed by a flush before
        # the name is written, and the last name or data by a flush.  The
        # first run makes new files; the second replaces them.
        if shutil.which("strace") is None:
            self.skipTest("no strace")
        self.fresh_drives_on("exfat")
        ram, hard = self.work()
        server = fuse_server_of(self.drives.mount_command)
        for stamp, seed in (("2026-03-03 03:03:02", 10), ("2026-04-04 04:04:04", 20)):
            files = [File(f"NEW{i}.TXT", stamp, 3000, seed=seed + i) for i in range(3)]
            for f in files:
                put(ram, f)
            with traced_syscalls(server, "pwrite64,fsync,fdatasync") as trace:
                self.keepwork(ram, "".join(listing_line(f.name, f.size, stamp)
                                           for f in files)
                              + total_line(3, 9000))
            events = device_writes_and_flushes(trace.lines())
            flushes = [i for i, (kind, _) in enumerate(events) if kind == "flush"]
            last = -1
            for f in files:
                data = f.content()[1000:1064]
                name = f.name.encode("utf-16-le")
                written = [i for i, (kind, b) in enumerate(events)
                           if kind == "write" and data in b]
                self.assertTrue(written, f"{f.name}'s data reached the driver")
                named = [i for i, (kind, b) in enumerate(events)
                         if kind == "write" and name in b and i > written[-1]]
                self.assertTrue(named, f"{f.name}'s name was written after its data")
                self.assertTrue(any(written[-1] < i < named[0] for i in flushes),
                                f"a flush between {f.name}'s data and its name")
                last = max(last, named[-1])
            self.assertTrue(flushes and flushes[-1] > last,
                            "a flush after the last name")

    def test_a_final_flush_that_fails_is_said(self):
        # The copies' data is on the disk and their names are made, but
        # the flush of the names fails: the user must hear that the files
        # listed may not be saved.  No disk fails that one flush alone, so
        # the tracer fails it: on a kernel's file system the flush of the
        # whole file system (the groups' flushes fail too, and each copy
        # is then flushed by itself), on FUSE the directory's.
        if shutil.which("strace") is None:
            self.skipTest("no strace")
        source = File("A.TXT", "2026-01-01 00:00:00", 10)
        for kind, flush in ((None, "syncfs"), ("exfat", "fsync")):
            with self.subTest(kind or "the drives' own file system"):
                if kind:
                    self.fresh_drives_on(kind)
                else:
                    self.fresh_drives()
                ram, hard = self.work()
                put(ram, source)
                self.keepwork(ram, listing_line("A.TXT", 10, source.stamp)
                              + total_line(1, 10)
                              + "keepwork: the hard disk could not be flushed;"
                                " the files listed may not be saved\n",
                              err="keepwork: Input/output error\n",
                              wrapper=["strace", "-f", "-qq", "-o", "/dev/null",
                                       "-e", "trace=" + flush,
                                       "-e", f"inject={flush}:error=EIO"],
                              extra={"ASAN_OPTIONS": "detect_leaks=0"})
                self.assert_files(hard, (source,))

    def test_each_failure_says_why_on_standard_error(self):
        # A missing directory on C:, and a disk too small for the file.
        ram = os.path.join(self.drives.d, "WORK")
        os.mkdir(ram)
        put(ram, File("A.TXT", "2026-01-01 00:00:00", 10))
        self.keepwork(ram, " hard disk create error for file :\n "
                      + listing_line("A.TXT", 10, "2026-01-01 00:00:00")
                      + total_line(1, 10),
                      err="keepwork: C:\\WORK\\A.TXT: No such file or directory\n")
        if not self.drives.mount_small_c(64 * 1024):
            self.skipTest("no small tmpfs")
        os.mkdir(os.path.join(self.drives.c, "WORK"))
        put(ram, File("BIG.DAT", "2026-01-01 00:00:00", 1 << 20))
        self.keepwork(ram, listing_line("A.TXT", 10, "2026-01-01 00:00:00")
                      + " hard disk write error, aborting copy of :\n "
                      + listing_line("BIG.DAT", 1 << 20, "2026-01-01 00:00:00")
                      + total_line(2, 10 + (1 << 20)),
                      err="keepwork: C:\\WORK\\BIG.DAT: No space left on device\n")

    def test_causes_follow_their_listing_lines_in_one_stream(self):
        # As a journal or a terminal shows both outputs: each cause after
        # the listing line that its message starts, what was not saved last.
        ram, hard = self.work()
        put(ram, File("A.TXT", "2026-01-01 00:00:00", 3))
        put(ram, File("B.TXT", "2026-01-01 00:00:00", 4))
        put(hard, File("A.TXT", "2020-01-01 00:00:00", 1, read_only=True))
        os.mkdir(os.path.join(ram, "sub"))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C",
               "TZ": "UTC0", "KEEPWORK_DRIVE_C": self.drives.c,
               "KEEPWORK_DRIVE_D": self.drives.d}
        merged = subprocess.run([BINARY], cwd=ram, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=120).stdout
        self.assertEqual(merged.decode(),
                         " hard disk create error for file :\n "
                         + listing_line("A.TXT", 3, "2026-01-01 00:00:00")
                         + "keepwork: C:\\WORK\\A.TXT: the copy there is read-only\n"
                         + listing_line("B.TXT", 4, "2026-01-01 00:00:00")
                         + total_line(2, 7)
                         + "keepwork: not saved: subdirectories 1 (sub)\n")

    @unittest.skipIf(os.geteuid() != 0, "only root mounts file systems")
    def test_a_copy_whose_data_failed_to_reach_the_disk_is_not_named(self):
        # C: is an image on a tmpfs that is then filled: every block that
        # was never written is a hole that cannot be filled, and a write of
        # a copy's data there fails in writeback, after write() succeeded.
        # The copies must be reported and never named: on ext4, whose
        # flush of the file system fails, and on exFAT through FUSE, whose
        # driver fails to flush its device for each copy.
        for kind in ("ext4", "exfat"):
            with self.subTest(kind):
                self.fresh_drives()
                self.fail_writebacks_on_c(kind)
                ram, hard = self.work()
                old = File("A.TXT", "2020-01-01 00:00:00", 20)
                put(hard, old)
                subprocess.run(["sync", "-f", hard], check=True)
                with open(os.path.join(self.drives.top, "backing", "filler"), "wb") as f:
                    try:
                        while True:
                            f.write(b"\0" * (1 << 20))
                            f.flush()
                    except OSError:
                        pass
                for name in ("A.TXT", "B.TXT"):
                    put(ram, File(name, "2026-01-01 00:00:00", 200000, seed=7))
                status, out, err = run_keepwork(ram, self.drives.c, self.drives.d,
                                                tz="UTC0")
                self.assertEqual(out.decode(), "".join(
                    " hard disk write error, aborting copy of :\n "
                    + listing_line(name, 200000, "2026-01-01 00:00:00")
                    for name in ("A.TXT", "B.TXT")) + total_line(2, 400000))
                self.assertEqual(len(err.splitlines()), 2, err)
                self.assert_files(hard, (old,))

    def fail_writebacks_on_c(self, kind):
        """Puts C: on an image of `kind` in a tmpfs of its own, at the top
        of the drives as "backing", which a test can then fill."""
        backing = os.path.join(self.drives.top, "backing")
        image = os.path.join(backing, "c.img")
        os.mkdir(backing)
        made = {"ext4": ["mkfs.ext4", "-q", "-E",
                         "lazy_itable_init=0,lazy_journal_init=0", image],
                "exfat": ["mkfs.exfat", image]}[kind]
        for command in (["mount", "-t", "tmpfs", "-o", "size=96m", "tmpfs", backing],
                        ["truncate", "-s", "64M", image], made):
            if subprocess.run(command, capture_output=True).returncode != 0:
                self.skipTest(f"{command[0]} failed")
            if command[0] == "mount":
                self.addCleanup(unmount, backing, image)
        if kind == "ext4":
            mount = ["mount", "-o", "loop", image, self.drives.c]
        else:
            loop = subprocess.run(["losetup", "-f", "--show", image],
                                  capture_output=True, text=True)
            if loop.returncode != 0:
                self.skipTest("no loop device")
            mount = ["mount.exfat-fuse", loop.stdout.strip(), self.drives.c]
        if subprocess.run(mount, capture_output=True, env=FUSE_ENVIRONMENT).returncode != 0:
            self.skipTest(f"{mount[0]} failed")
        self.addCleanup(unmount, self.drives.c, image)

    def test_a_strict_run_that_failed_ends_with_status_1(self):
        ram = os.path.join(self.drives.d, "WORK")
        os.mkdir(ram)
        put(ram, File("A.TXT", "2026-01-01 00:00:00", 10))
        failed = (" hard disk create error for file :\n "
                  + listing_line("A.TXT", 10, "2026-01-01 00:00:00")
                  + total_line(1, 10))
        for strict, status in ((None, 0), ("0", 0), ("1", 1)):
            with self.subTest(strict=strict):
                extra = {} if strict is None else {"KEEPWORK_STRICT": strict}
                code, out, err = run_keepwork(ram, self.drives.c, self.drives.d,
                                              extra=extra)
                self.assertEqual((code, out.decode()), (status, failed))
                self.assertTrue(err.startswith(b"keepwork: C:\\WORK\\A.TXT: "))
        os.mkdir(os.path.join(self.drives.c, "WORK"))
        code, out, err = run_keepwork(ram, self.drives.c, self.drives.d,
                                      extra={"KEEPWORK_STRICT": "1"})
        self.assertEqual((code, err), (0, b""), "a run that saved all is a success")

    def test_what_is_not_saved_is_said_after_the_total(self):
        ram, hard = self.work()
        put(ram, File("A.TXT", "2026-01-01 00:00:00", 1))
        for name in ("figures", "data", "old", "zz"):
            os.mkdir(os.path.join(ram, name))
        os.symlink("A.TXT", os.path.join(ram, "latest"))
        os.mkfifo(os.path.join(ram, "pipe"))
        put(ram, File(".notes", "2026-01-01 00:00:00", 1))
        self.keepwork(ram, listing_line("A.TXT", 1, "2026-01-01 00:00:00")
                      + total_line(1, 1),
                      err="keepwork: not saved: subdirectories 4 (data, figures,"
                          " old, ...), symbolic links 1 (latest), special files"
                          " 1 (pipe), hidden files 1 (.notes)\n")
        self.assertEqual(sorted(os.listdir(hard)), ["A.TXT"])
        # Names as long as names go still make one whole line.
        longs = {kind: [kind[0] * 250 + str(i) for i in range(3)]
                 for kind in ("data", ".hidden")}
        for name in longs["data"]:
            os.mkdir(os.path.join(ram, name))
        for name in longs[".hidden"]:
            put(ram, File(name, "2026-01-01 00:00:00", 1))
        self.keepwork(ram, NOTHING,
                      err="keepwork: not saved: subdirectories 7 (data, "
                          + ", ".join(longs["data"][:2]) + ", ...), symbolic links 1"
                          " (latest), special files 1 (pipe), hidden files 4 ("
                          + ", ".join(longs[".hidden"]) + ", ...)\n")
        for name in longs["data"]:
            os.rmdir(os.path.join(ram, name))
        for name in longs[".hidden"]:
            os.unlink(os.path.join(ram, name))
        # Nothing to say when there is nothing else.
        for name in ("figures", "data", "old", "zz"):
            os.rmdir(os.path.join(ram, name))
        for name in ("latest", "pipe", ".notes"):
            os.unlink(os.path.join(ram, name))
        self.keepwork(ram, NOTHING, err="")

    @unittest.skipIf(os.geteuid() != 0, "only root can give a file away")
    def test_a_directory_whose_only_file_is_another_users(self):
        ram, hard = self.work()
        theirs = os.path.join(ram, "THEIRS.TXT")
        write_file(theirs, b"planted", epoch("2030-01-01 00:00:00"))
        os.chown(theirs, 12345, 12345)
        self.keepwork(ram, "", err="keepwork: not saved: files of other users"
                                   " 1 (THEIRS.TXT)\n")

    def test_eight_bit_controls_on_a_terminal(self):
        # 0x80-0x9F as bytes in the C locale, U+0080-U+009F in UTF-8, and
        # in UTF-8 a byte that is no character: each shows as one '?'.
        ram, hard = self.work()
        stamp = epoch("2026-07-07 07:07:06")
        names = (b"C1\xc2\x85.TXT", b"CAF\xc3\x89.TXT", b"NEL\x85.TXT", b"\xff.TXT")
        for name in names:
            write_file(os.path.join(os.fsencode(ram), name), b"x", stamp)
        # The spaces up to column 30, and the 7 of the size field.
        rows = (("C", [b"C1\xc2?.TXT", b"CAF\xc3?.TXT", b"NEL?.TXT", b"\xff.TXT"],
                 [21, 20, 21, 24]),
                ("C.UTF-8", [b"C1?.TXT", b"CAF\xc3\x89.TXT", b"NEL?.TXT", b"?.TXT"],
                 [22, 21, 21, 24]))
        for locale, shown, padding in rows:
            with self.subTest(locale):
                shutil.rmtree(hard)
                os.mkdir(hard)
                status, got = run_on_terminal(ram, self.drives, {"LC_ALL": locale})
                self.assertEqual(status, 0)
                self.assertEqual(got, b"".join(
                    b"C:\\WORK\\" + n + b" " * p + b"1  26-07-07  07:07:06\n"
                    for n, p in zip(shown, padding)) + total_line(4, 4).encode())

    def test_eight_bit_controls_on_standard_error(self):
        # The causes show their names as the terminal test above shows
        # them, wherever standard error goes; a newline of a name too.
        ram = os.path.join(self.drives.d, "WORK")
        os.mkdir(ram)               # and no C:\WORK: each copy fails
        stamp = epoch("2026-07-07 07:07:06")
        names = (b"C1\xc2\x85.TXT", b"CAF\xc3\x89.TXT", b"CSI\x9b2J.TXT",
                 b"NEW\nLINE.TXT", b"\xff.TXT")
        for name in names:
            write_file(os.path.join(os.fsencode(ram), name), b"x", stamp)
        rows = (("C", [b"C1\xc2?.TXT", b"CAF\xc3?.TXT", b"CSI?2J.TXT",
                       b"NEW?LINE.TXT", b"\xff.TXT"]),
                ("C.UTF-8", [b"C1?.TXT", b"CAF\xc3\x89.TXT", b"CSI?2J.TXT",
                             b"NEW?LINE.TXT", b"?.TXT"]))
        for locale, shown in rows:
            with self.subTest(locale):
                status, _, error = run_keepwork(ram, self.drives.c, self.drives.d,
                                                extra={"LC_ALL": locale})
                self.assertEqual(status, 0)
                self.assertEqual(error, b"".join(
                    b"keepwork: C:\\WORK\\" + n + b": No such file or directory\n"
                    for n in shown))

    def files_named_by_number(self, ram, count):
        """`count` files F0000, F0001... in `ram`, each holding its name;
        returns their names and the listing of a save of them all."""
        names = [f"F{i:04d}" for i in range(count)]
        for name in names:
            write_file(os.path.join(ram, name), name.encode(),
                       epoch(FILES_BY_NUMBER_STAMP))
        return names, ("".join(listing_line(n, 5, FILES_BY_NUMBER_STAMP)
                               for n in names) + total_line(count, 5 * count))

    def test_every_file_is_saved_under_small_limits(self):
        # 5,000 files, 3,000 of them older copies to replace: the engine
        # sizes its groups, look-ahead, queues and threads to what the
        # process may have, down to the straight pass.
        ram, hard = self.work()
        names, expected = self.files_named_by_number(ram, 5000)
        stamp = epoch(FILES_BY_NUMBER_STAMP)
        files, memory, processes = (resource.RLIMIT_NOFILE, resource.RLIMIT_AS,
                                    resource.RLIMIT_NPROC)
        rows = [("64 descriptors", [(files, 64, 64)]),
                ("256 descriptors", [(files, 256, 256)]),
                ("1024 of 20000 descriptors", [(files, 1024, 20000)])]
        if not SANITIZED:       # a sanitizer's shadow memory alone is more
            rows.append(("40 MB of address space",
                         [(memory, 40000 * 1024, 40000 * 1024)]))
        if os.geteuid() != 0:   # root is not held to a count of processes
            rows.append(("no more threads", [(processes, 1, 1)]))
        for what, limits in rows:
            with self.subTest(what):
                for name in names[:3000]:
                    write_file(os.path.join(hard, name), b"old", stamp - 86400)
                for name in names[3000:]:
                    if os.path.exists(os.path.join(hard, name)):
                        os.unlink(os.path.join(hard, name))
                self.keepwork(ram, expected, limits=limits)
                for name in names[::997]:
                    with open(os.path.join(hard, name), "rb") as f:
                        self.assertEqual(f.read(), name.encode())

    def test_no_file_fails_for_want_of_descriptors(self):
        # Under 8 to 14 open files the copies waiting in their groups took
        # every descriptor, and most files failed with "Too many open
        # files"; they are put in place instead when one runs short.  Under
        # 7 the first files, opened while the sweep of the destination
        # holds descriptors and no copy waits yet, failed in some runs: they
        # wait for the sweep's end; forty runs, since it is a race.  50
        # files, 20 of them older copies to replace: each run prints what
        # a run without a limit prints, byte for byte.
        ram, hard = self.work()
        names, saved = self.files_named_by_number(ram, 50)
        stamp = epoch(FILES_BY_NUMBER_STAMP)

        def hard_as_before():
            shutil.rmtree(hard)
            os.mkdir(hard)
            for name in names[:20]:
                write_file(os.path.join(hard, name), b"old", stamp - 86400)

        hard_as_before()
        whole = run_keepwork(ram, self.drives.c, self.drives.d)
        self.assertEqual(whole, (0, saved.encode(), b""))
        for descriptors, run in [(7, run) for run in range(40)] + [
                (8, 0), (10, 0), (12, 0), (14, 0)]:
            with self.subTest(descriptors=descriptors, run=run):
                hard_as_before()
                result = run_keepwork(
                    ram, self.drives.c, self.drives.d,
                    limits=[(resource.RLIMIT_NOFILE, descriptors, descriptors)])
                self.assertEqual(result, whole, first_difference(whole[1], result[1]))
                for name in names:
                    with open(os.path.join(hard, name), "rb") as f:
                        self.assertEqual(f.read(), name.encode(), name)

    def test_no_file_fails_for_want_of_memory(self):
        # Address spaces from too small to start in, on some machines, up
        # to one that holds everything.  Each run saves every new file or
        # refuses as a whole; no file is failed for want of memory for the
        # copies that wait for their flush: their groups are made smaller
        # instead.  3,000 names stop fitting in the listing at once near
        # the least address space the program runs in; there the groups
        # hold what was free at the first copy, and each later portion of
        # the names must be listed in what is left.
        if SANITIZED:
            self.skipTest("a sanitizer's shadow memory alone is more")
        rows = (("300 new files, 4 to 64 MB", 300, 1, range(4 << 20, 65 << 20, 1 << 20)),
                ("3,000 files, one in ten new, 2.6 to 4.2 MB", 3000, 10,
                 range(2600 << 10, 4200 << 10, 40 << 10)))
        for row, count, every, limits in rows:
            with self.subTest(row):
                self.fresh_drives()
                ram, hard = self.work()
                names, _ = self.files_named_by_number(ram, count)
                new = names[::every]
                for name in sorted(set(names) - set(new)):
                    write_file(os.path.join(hard, name), name.encode(),
                               epoch(FILES_BY_NUMBER_STAMP))
                saved = "".join(listing_line(n, 5, FILES_BY_NUMBER_STAMP) for n in new) \
                    + total_line(len(new), 5 * len(new))
                saved_whole = False
                for limit in limits:
                    for name in new:
                        if os.path.exists(os.path.join(hard, name)):
                            os.unlink(os.path.join(hard, name))
                    if self.saves_whole_or_refuses(ram, hard, names, new, saved, limit):
                        saved_whole = True
                self.assertTrue(saved_whole, "the limits reach a whole save")

    def saves_whole_or_refuses(self, ram, hard, names, new, saved, limit):
        """Whether a run under `limit` bytes of address space saved every
        file new on D: (each name holding itself); else it must have
        refused as a whole, or not started."""
        try:
            status, out, err = run_keepwork(ram, self.drives.c, self.drives.d,
                                            limits=[(resource.RLIMIT_AS, limit, limit)])
        except OSError:
            return False            # too little to start the program in
        if status == 127 and not out:
            return False            # nor for the loader to set it up
        out, err = out.decode("latin-1"), err.decode("latin-1")
        where = f"under {limit >> 10} KB"
        self.assertEqual(status, 0, where)
        self.assertNotRegex(err, r"keepwork: C:.*: Cannot allocate memory", where)
        for name in os.listdir(hard):
            with open(os.path.join(hard, name), "rb") as f:
                self.assertEqual(f.read(), name.encode(), f"{name} {where}")
        if out == saved:
            self.assertEqual(sorted(os.listdir(hard)), names, where)
            return True
        self.assertTrue(out.endswith("nothing was saved\n") and out.count("\n") == 1,
                        f"{where}: {out[-200:]}")
        self.assertEqual(sorted(os.listdir(hard)), sorted(set(names) - set(new)), where)
        return False

    def test_a_directory_too_large_to_list_at_once_is_saved_whole(self):
        # 20,000 names of 200 bytes are 4 MB of names and 2.5 MB of their
        # slots: under 7 or 9 MB of address space, where the program takes
        # 3.5 MB of its own, they cannot all be listed at once.  They are
        # read a portion at a time, and the run prints what a run without
        # a limit prints, byte for byte: the same files in the same order,
        # and the entries not saved counted once.  Every 50th file is new.
        if SANITIZED:
            self.skipTest("a sanitizer's shadow memory alone is more")
        ram, hard = self.work()
        stamp = epoch("2024-02-29 12:00:00")
        names = [b"N%05d" % (i * 7919 % 20000) + b"x" * 194 for i in range(20000)]
        names += [b"\xc3\xa9t\xc3\xa9", b"~tilde", b"\x7fdel"]
        for i, name in enumerate(names):
            write_file(os.path.join(os.fsencode(ram), name), b"%d" % i, stamp)
            if i % 50:
                write_file(os.path.join(os.fsencode(hard), name), b"%d" % i, stamp)
        os.mkdir(os.path.join(ram, "sub"))
        os.symlink("sub", os.path.join(ram, "link"))
        write_file(os.path.join(ram, ".hidden"), b"h", stamp)
        saved = sorted(os.listdir(os.fsencode(hard)))

        def hard_as_before():
            for name in os.listdir(os.fsencode(hard)):
                if name not in saved:
                    os.unlink(os.path.join(os.fsencode(hard), name))

        whole = run_keepwork(ram, self.drives.c, self.drives.d)
        self.assertEqual(whole[1].count(b"\n"), len(names) - len(saved) + 1)
        self.assertIn(b"not saved: subdirectories 1 (sub), symbolic links 1"
                      b" (link), hidden files 1 (.hidden)", whole[2])
        for megabytes in (7, 9):
            with self.subTest(megabytes=megabytes):
                hard_as_before()
                limit = megabytes << 20
                result = run_keepwork(ram, self.drives.c, self.drives.d,
                                      limits=[(resource.RLIMIT_AS, limit, limit)])
                self.assertEqual(result, whole,
                                 first_difference(whole[1], result[1]))
                self.assertEqual(sorted(os.listdir(os.fsencode(hard))),
                                 sorted(names))

    def test_output_held_where_memory_is_short_still_comes_whole(self):
        # Whatever runs short first under a small address space (room for
        # threads, for groups, for the listing held while copies wait),
        # the run saves everything as without a limit or refuses as a
        # whole; before, it could stop in the middle.  Every seventh file
        # has a read-only copy on C:, so that causes on standard error are
        # held among the lines too.  Each run gives the output of a run
        # without a limit, byte for byte, or refuses as a whole.  How the
        # held listing is let out is shown in the unit tests (output_test).
        if SANITIZED:
            self.skipTest("a sanitizer's shadow memory alone is more")
        ram, hard = self.work()
        names, _ = self.files_named_by_number(ram, 5000)
        refused = names[::7]

        def fresh_hard_disk():
            shutil.rmtree(hard)
            os.mkdir(hard)
            for name in refused:
                path = os.path.join(hard, name)
                write_file(path, b"old", epoch("2020-01-01 00:00:00"))
                os.chmod(path, 0o444)

        fresh_hard_disk()
        whole = run_keepwork(ram, self.drives.c, self.drives.d)
        self.assertEqual(whole[2].count(b"\n"), len(refused))
        saved_whole = 0
        for megabytes in range(8, 21):
            with self.subTest(megabytes=megabytes):
                fresh_hard_disk()
                limit = megabytes << 20
                try:
                    result = run_keepwork(
                        ram, self.drives.c, self.drives.d,
                        limits=[(resource.RLIMIT_AS, limit, limit)])
                except OSError:
                    continue        # too little to start the program in
                if result == whole:
                    saved_whole += 1
                    self.assertEqual(sorted(os.listdir(hard)), names)
                else:
                    self.assertTrue(result[1].endswith(b"nothing was saved\n")
                                    and result[1].count(b"\n") == 1,
                                    result[1][-200:])
                    self.assertEqual(sorted(os.listdir(hard)), refused)
                for name in os.listdir(hard):
                    with open(os.path.join(hard, name), "rb") as f:
                        self.assertEqual(f.read(), b"old" if name in refused
                                         else name.encode(), name)
        self.assertGreater(saved_whole, 0, "the limits reach a whole save")

    def test_names_pad_by_characters_in_a_utf8_locale(self):
        ram, hard = self.work()
        stamp = "2026-05-05 05:05:04"
        write_file(os.path.join(ram, "CAF\u00c9.TXT"), b"x", epoch(stamp))
        for locale, padding in (("C", 20), ("C.UTF-8", 21)):
            with self.subTest(locale):
                shutil.rmtree(hard)
                os.mkdir(hard)
                code, out, err = run_keepwork(ram, self.drives.c, self.drives.d,
                                              extra={"LC_ALL": locale})
                self.assertEqual((code, err), (0, b""))
                self.assertEqual(out, "C:\\WORK\\CAF\u00c9.TXT".encode()
                                 + b" " * padding + b"1  26-05-05  05:05:04\n"
                                 + total_line(1, 1).encode())


# --------------------------------------------------- random directories

# Bytes that names are made of: every kind that a name may hold on Linux
# (all but NUL and '/'), controls and bytes above 127 among them.
NAME_BYTES = (b"ABCXYZabcxyz0189 ._-~!#$%&'()+,;=@[]^`{}"
              + bytes(range(1, 32)) + b"\x7f\x80\xa0\xc3\xa9\xe2\x82\xac\xff")
# Sizes around MS-DOS's chunk, and a few others; run_case adds those
# around the Linux one.
SIZES = (0, 1, 2, 100, 4095, 4096, 32767, 32768, 32769, 65543, 100000)
# What C: holds at a file's name beforehand, with how often.
DESTINATIONS = (("missing", 6), ("older", 6), ("same stamp", 3), ("newer", 3),
                ("older, read-only", 2), ("directory", 1), ("link", 1),
                ("fifo", 1))
# What D: holds besides the user's own ordinary files, with how often.
OTHERS = (("file", 20), ("directory", 1), ("link", 1), ("fifo", 1),
          ("dotfile", 1), ("another user's", 1))
COPIED = ("missing", "older")
REFUSED_AT = ("older, read-only", "directory", "link", "fifo")
YEAR_1981, YEAR_2100 = 347155200, 4102444800
REFUSED = b" hard disk create error for file :\n "


def random_name(rng, taken, prefix=b""):
    while True:
        length = rng.choice((1, 2, 3, 5, 8, 8, 12, 12, 20, 60, 255 - len(prefix)))
        name = prefix + bytes(rng.choice(NAME_BYTES) for _ in range(length))
        if name not in (b".", b"..") and name not in taken:
            taken.add(name)
            return name


def weighted(rng, choices):
    return rng.choices([c for c, _ in choices], [w for _, w in choices])[0]


def shown(name):
    """A name as standard error shows it in the C locale: each control
    byte, 7-bit or 8-bit, as '?'."""
    return bytes(b"?"[0] if c < 0x20 or 0x7f <= c <= 0x9f else c for c in name)


def listing_bytes(name, size, stamp_ns):
    """The listing line of a file of C:\\WORK with any bytes in its name,
    with LC_ALL=C and TZ=UTC0."""
    return listing_line(name.decode("latin-1"), size,
                        scenarios.stamp_at(stamp_ns // 10**9)).encode("latin-1")


class RandomDirectories(EndToEnd):
    """Directories made at random, with a model of what a save must do to
    them: which files are copied, refused or left, the exact listing, C:
    afterwards, and a second run that copies nothing more.  The seed is
    new each time and printed on failure; KEEPWORK_TEST_SEED repeats one."""

    def make_case(self, rng, count, sizes, ram, hard, outside):
        """Fills D:\\WORK and C:\\WORK; returns the model: the user's own
        ordinary files of D: (name: (content, stamp, C:'s state))."""
        taken, files = set(), {}
        for _ in range(count):
            kind = weighted(rng, OTHERS)
            if kind == "another user's" and os.geteuid() != 0:
                kind = "file"
            name = random_name(rng, taken, b"." if kind == "dotfile" else b"")
            source = os.path.join(ram, os.fsdecode(name))
            if kind == "directory":
                os.mkdir(source)
            elif kind == "link":
                os.symlink(rng.choice((b"elsewhere", name)), source)
            elif kind == "fifo":
                os.mkfifo(source)
            else:
                content = rng.randbytes(rng.choice(sizes))
                stamp = rng.randrange(YEAR_1981, YEAR_2100) * 10**9 \
                    + rng.randrange(10**9)
                write_file(source, content, 0)
                os.utime(source, ns=(stamp, stamp))
                os.chmod(source, rng.choice((0o644, 0o600, 0o444, 0o755)))
                if kind == "another user's":
                    os.chown(source, 12345, 12345)
                if kind == "file" and not name.startswith(b"."):
                    files[name] = (content, stamp, self.make_destination(
                        rng, hard, name, content, stamp, outside))
        for _ in range(rng.randrange(3)):     # files of C: alone
            name = random_name(rng, taken)
            write_file(os.path.join(hard, os.fsdecode(name)), b"only on C:", 1e9)
        return files

    @staticmethod
    def make_destination(rng, hard, name, content, stamp, outside):
        state = weighted(rng, DESTINATIONS)
        target = os.path.join(hard, os.fsdecode(name))
        shift = rng.choice((1, 999, 2 * 10**9, 400 * 86400 * 10**9))
        if state == "directory":
            os.mkdir(target)
        elif state == "link":
            os.symlink(outside, target)
        elif state == "fifo":
            os.mkfifo(target)
        elif state != "missing":
            older = state.startswith("older")
            copy_stamp = stamp - shift if older else stamp if state == "same stamp" \
                else stamp + shift
            write_file(target, rng.randbytes(rng.choice(SIZES)) or b"x", 0)
            os.utime(target, ns=(copy_stamp, copy_stamp))
            if state == "older, read-only":
                os.chmod(target, 0o444)
        return state

    def expected_output(self, files, states, show=bytes):
        """The listing of the files whose state on C: is one of `states`,
        each name as `show` gives it."""
        out, count, total = b"", 0, 0
        for name in sorted(files):
            content, stamp, state = files[name]
            if state not in states:
                continue
            out += (REFUSED if state in REFUSED_AT else b"") \
                + listing_bytes(show(name), len(content), stamp)
            count, total = count + 1, total + len(content)
        return out + total_line(count, total).encode() if files else out

    def check_run(self, ram, files, states, seed):
        """A run must print the listing of the files in `states` exactly,
        and a cause for each refusal on standard error."""
        expected = self.expected_output(files, states)
        status, out, error = run_keepwork(ram, self.drives.c, self.drives.d)
        if out != expected:
            self.fail(f"seed {seed}: standard output differs; "
                      + first_difference(expected.decode("latin-1"),
                                         out.decode("latin-1")))
        check_causes(self, self.expected_output(files, states, shown).decode("latin-1"),
                     error.decode("latin-1"))
        self.assertEqual(status, 0, f"seed {seed}")
        self.assertEqual(leftovers(self.drives.c), [], f"seed {seed}: leftovers")

    def check_hard(self, hard, before, files, seed):
        """C: as it was, but for the copies, each its source's bytes and
        stamp, and not read-only."""
        after = snapshot(hard)
        for name, (content, stamp, state) in files.items():
            key = os.fsdecode(name)
            if state in COPIED:
                kind, data, mtime, mode = after.pop(key)
                self.assertEqual((kind, data, mtime), ("file", content, stamp),
                                 f"seed {seed}: the copy of {name!r}")
                self.assertTrue(mode & stat.S_IWUSR, f"seed {seed}: {name!r} writable")
                before.pop(key, None)
        self.assertEqual(after, before, f"seed {seed}: nothing else on C: changed")

    def run_case(self, seed, count, sizes=None):
        if sizes is None:
            sizes = SIZES + (CHUNK - 1, CHUNK, CHUNK + 1)
        rng = random.Random(seed)
        self.fresh_drives()
        ram, hard = self.work()
        outside = os.path.join(self.drives.top, "OUTSIDE")
        write_file(outside, b"outside the drives", 1e9)
        files = self.make_case(rng, count, sizes, ram, hard, outside)
        ram_before, hard_before = snapshot(self.drives.d), snapshot(hard)
        self.check_run(ram, files, COPIED + REFUSED_AT, seed)
        self.check_hard(hard, dict(hard_before), files, seed)
        self.assertEqual(snapshot(self.drives.d), ram_before, f"seed {seed}: D:")
        hard_saved = snapshot(hard)
        self.check_run(ram, files, REFUSED_AT, seed)
        self.assertEqual(snapshot(hard), hard_saved, f"seed {seed}: the second run")

    def test_random_directories_are_saved_as_the_model_says(self):
        # Many small directories, and one of small files large enough that
        # its names are sorted in parts on several threads.
        base = test_seed()
        for case in range(40):
            with self.subTest(seed=base + case):
                self.run_case(base + case, random.Random(base + case).randrange(1, 80))
        with self.subTest(seed=base + 40):
            self.run_case(base + 40, 20000, sizes=(0, 1, 100))


def still_a_mount_point_elsewhere(function, path, error):
    """An unmounted file system stays mounted in a namespace that another
    test (a container, a chroot) copied while it was: its mount point
    cannot be removed until that ends, and is left behind, and so are the
    directories above it."""
    if not (function is os.rmdir and isinstance(error[1], OSError)
            and error[1].errno in (errno.EBUSY, errno.ENOTEMPTY)):
        raise error[1]


def unmount(point, image):
    """Unmounts, and lets go of the loop device over `image` if one is left.
    A mount namespace made meanwhile by another test (the power cuts keep
    theirs for minutes) holds a copy of the mount over the loop device,
    which then keeps the image, and the file system under it, busy: that
    one is detached at last, to be freed once the copy goes."""
    subprocess.run(["umount", point], capture_output=True)
    held = subprocess.run(["losetup", "-j", image], capture_output=True, text=True)
    for line in held.stdout.splitlines():
        subprocess.run(["losetup", "-d", line.split(":")[0]], capture_output=True)
    for _ in range(50):
        if not os.path.ismount(point):
            return
        time.sleep(0.1)
        subprocess.run(["umount", point], capture_output=True)
    subprocess.run(["umount", "--lazy", point], capture_output=True)


def run_on_terminal(cwd, drives, extra):
    """The exit status, and the program's standard output on a
    pseudo-terminal with its newlines as \\n."""
    main, side = os.openpty()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC0",
           "KEEPWORK_DRIVE_C": drives.c, "KEEPWORK_DRIVE_D": drives.d}
    env.update(extra)
    program = subprocess.Popen([BINARY], cwd=cwd, env=env, stdout=side,
                               stderr=subprocess.DEVNULL)
    os.close(side)
    got = b""
    while True:
        try:
            chunk = os.read(main, 4096)
        except OSError:         # EIO: the terminal's other side closed
            break
        if not chunk:
            break
        got += chunk
    os.close(main)
    return program.wait(timeout=120), got.replace(b"\r\n", b"\n")


def as_nobody(command):
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
            "--clear-groups"] + command


def staged_for_nobody():
    """A directory that nobody can read, holding copies of the program and of
    these test files: the build tree may sit below a directory that only
    root can enter (a fresh clone in a private temporary directory)."""
    stage = tempfile.mkdtemp(prefix="keepwork-nobody-")
    os.chmod(stage, 0o755)
    here = os.path.dirname(os.path.abspath(__file__))
    for name in os.listdir(here):
        if name.endswith(".py"):
            shutil.copy(os.path.join(here, name), stage)
    shutil.copy(BINARY, stage)
    for name in os.listdir(stage):
        os.chmod(os.path.join(stage, name), 0o755)
    return stage


def run_unprivileged(rest):
    """Runs this whole file again as the user nobody, so that a run as root
    also shows that nothing depends on root's powers.  Skips (77) where
    that cannot be done: not root, no setpriv, or no Python that nobody can
    run."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        print("not root, or no setpriv: nothing to drop to")
        return SKIPPED
    stage = staged_for_nobody()
    try:
        binary = os.path.join(stage, os.path.basename(BINARY))
        script = os.path.join(stage, os.path.basename(__file__))
        probe = ("import os, sys; sys.exit(0 if os.access(sys.argv[1], os.X_OK)"
                 " and os.access(sys.argv[2], os.R_OK) else 1)")
        for python in (sys.executable, "/usr/bin/python3"):
            reachable = subprocess.run(
                as_nobody([python, "-c", probe, binary, script]),
                cwd="/", capture_output=True).returncode == 0
            if reachable:
                return subprocess.run(
                    as_nobody([python, script, "--binary", binary,
                               "--project-version", PROJECT_VERSION,
                               "--chunk", str(CHUNK)]
                              + (["--sanitized"] if SANITIZED else []) + rest),
                    cwd="/").returncode
        print("nobody cannot run a Python")
        return SKIPPED
    finally:
        shutil.rmtree(stage, ignore_errors=True)


def main():
    global BINARY, SANITIZED, PROJECT_VERSION, CHUNK
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--project-version", required=True)
    parser.add_argument("--chunk", type=int)    # where the header is not beside
    parser.add_argument("--unprivileged", action="store_true")
    parser.add_argument("--sanitized", action="store_true")
    options, rest = parser.parse_known_args()
    BINARY = os.path.abspath(options.binary)
    SANITIZED = options.sanitized
    PROJECT_VERSION = options.project_version
    CHUNK = options.chunk or linux_chunk()
    if not os.access(BINARY, os.X_OK):
        sys.exit(f"{BINARY}: not an executable program")
    if options.unprivileged:
        sys.exit(run_unprivileged(rest))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
