#!/usr/bin/env python3
"""The steps of README's Install section, run as they are in a fresh Debian
bookworm root made with debootstrap, with nothing in it but what
scripts/install-deps installs: they build and install the Debian package,
whose keepwork then says its version and whose manual page `man` finds;
purged, the package leaves the root as it was before it was installed.

Needs root (for debootstrap and chroot) and Debian's mirror, the one that
apt's sources name; where either is missing, it says which and exits with
77, skipped.  debootstrap's packages are kept in a tarball, and the
packages that the root installs, below the build directory, so that a
second run downloads only apt's package lists.

    python3 tests/install/test_fresh_debian.py --source-dir . \\
        --build-dir build --version 1.0.0 [unittest args]
"""
import glob
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import OPTIONS  # noqa: E402

SKIPPED = 77
SUITE = "bookworm"
# minbase has no man-db, and the README's steps use sudo.
DEBOOTSTRAP = ["--variant=minbase", "--include=man-db,sudo"]
# The bound of all the steps together, within CTest's (900 s), so that a
# step that overruns is ended here and the root removed.  A first run
# takes about 90 s: debootstrap's download of 50 MB and the build's of
# about 100 MB, and one build.
TOTAL_SECONDS = 840
DEADLINE = time.monotonic() + TOTAL_SECONDS
SOURCE_IN_ROOT = "/src/keepwork"
PATH_IN_ROOT = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# What installing and purging a package may change besides its own files:
# dpkg's and apt's records, caches, logs; and what the test itself uses.
CHANGING = {"proc", "tmp", "run", "src", "var/cache", "var/lib/dpkg",
            "var/lib/apt", "var/log"}
INSTALL_LINE = re.compile(r"\bapt install \./build/\S+\.deb$")


def apt_sources():
    """(URI, suites) of each deb entry in apt's sources, in their order,
    from the one-line and the deb822 forms alike."""
    entries = []
    for path in sorted(glob.glob("/etc/apt/sources.list")
                       + glob.glob("/etc/apt/sources.list.d/*.list")):
        with open(path) as f:
            for line in f:
                words = re.sub(r"\[[^]]*\]", "", line.split("#")[0]).split()
                if len(words) >= 3 and words[0] == "deb":
                    entries.append((words[1], [words[2]]))
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path) as f:
            text = re.sub(r"^#.*\n", "", f.read(), flags=re.MULTILINE)
        for stanza in re.split(r"\n\s*\n", text):
            fields = dict(re.findall(r"^(\S+):\s*(.*)$", stanza, re.MULTILINE))
            if ("deb" in fields.get("Types", "").split()
                    and fields.get("Enabled", "yes") != "no"):
                for uri in fields.get("URIs", "").split():
                    entries.append((uri, fields.get("Suites", "").split()))
    return entries


def debian_mirror():
    """The mirror through which apt reaches Debian's bookworm, or None."""
    for uri, suites in apt_sources():
        if SUITE in suites:
            return uri.rstrip("/")
    return None


def why_not():
    """Why the test cannot be made here, or None."""
    if os.geteuid() != 0:
        return "debootstrap and chroot need root"
    for tool in ("debootstrap", "chroot", "unshare", "git"):
        if shutil.which(tool) is None:
            return f"no {tool}"
    mirror = debian_mirror()
    if mirror is None:
        return f"apt's sources name no mirror of Debian {SUITE}"
    try:
        urllib.request.urlopen(f"{mirror}/dists/{SUITE}/Release",
                               timeout=20).close()
    except (urllib.error.URLError, OSError) as e:
        return f"no network: {mirror} cannot be reached ({e})"
    return None


def run(argv):
    """Runs a step in a mount namespace of its own, so that no mount it
    makes outlives it, within what is left of the bound; returns its exit
    status and its output, both streams joined.  A step that overruns is
    killed with every process it started."""
    started = time.monotonic()
    bound = DEADLINE - started
    step = subprocess.Popen(
        ["unshare", "--mount", "--propagation", "private"] + argv,
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        output, _ = step.communicate(timeout=max(bound, 0))
    except subprocess.TimeoutExpired:
        os.killpg(step.pid, signal.SIGKILL)
        output, _ = step.communicate()
        raise AssertionError(f"not done within {TOTAL_SECONDS} s: {argv}\n"
                             f"{output[-3000:]}")
    print(f"[{time.monotonic() - started:6.1f} s] {' '.join(argv)[-150:]}",
          flush=True)
    return step.returncode, output


def readme_steps():
    """The lines of the first block of README's Install section."""
    with open(os.path.join(OPTIONS.source_dir, "README.md")) as f:
        text = f.read()
    section = text[text.index("\n## Install\n"):]
    block = re.search(r"^```\n(.*?)^```$", section, re.MULTILINE | re.DOTALL)
    return [line for line in block.group(1).splitlines()
            if line.strip() and not line.lstrip().startswith("#")]


def snapshot(root):
    """Each path of the root that a package's install and purge should
    leave as it was, with its type, mode, size and time."""
    seen = {}
    for directory, dirs, files in os.walk(root):
        relative = os.path.relpath(directory, root)
        dirs[:] = [d for d in dirs
                   if os.path.normpath(os.path.join(relative, d))
                   not in CHANGING]
        for name in dirs + files:
            path = os.path.join(directory, name)
            st = os.lstat(path)
            seen[os.path.relpath(path, root)] = (
                st.st_mode, st.st_size if not os.path.isdir(path) else 0,
                st.st_mtime_ns if not os.path.isdir(path) else 0)
    return seen


class FreshDebian(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.mirror = debian_mirror()
        cls.cache = os.path.join(OPTIONS.build_dir, "fresh-debian")
        cls.archives = os.path.join(cls.cache, "archives")
        os.makedirs(os.path.join(cls.archives, "partial"), exist_ok=True)
        cls.root = tempfile.mkdtemp(prefix="root-", dir=cls.cache)
        try:
            cls.make_root()
            cls.copy_source()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        # The mounts live in the namespaces of the steps alone; were one
        # left here, removing the root would go through it into /proc or
        # the package cache.
        with open("/proc/self/mounts") as f:
            mounts = [line.split()[1] for line in f]
        inside = [m for m in mounts if m.startswith(cls.root + "/")]
        assert not inside, f"mounts left in {cls.root}: {inside}"
        shutil.rmtree(cls.root)

    @classmethod
    def tarball(cls):
        """debootstrap's packages, downloaded once for each mirror."""
        key = hashlib.sha256(
            " ".join([cls.mirror, SUITE] + DEBOOTSTRAP).encode()).hexdigest()
        path = os.path.join(cls.cache, f"{SUITE}-{key[:12]}.tgz")
        if not os.path.exists(path):
            work = tempfile.mkdtemp(prefix="tarball-", dir=cls.cache)
            status, output = run(["debootstrap"] + DEBOOTSTRAP
                                 + [f"--make-tarball={path}.part", SUITE,
                                    work, cls.mirror])
            shutil.rmtree(work, ignore_errors=True)  # debootstrap may remove it
            assert status == 0, output[-3000:]
            os.rename(path + ".part", path)
        return path

    @classmethod
    def make_root(cls):
        status, output = run(["debootstrap"] + DEBOOTSTRAP
                             + [f"--unpack-tarball={cls.tarball()}", SUITE,
                                cls.root, cls.mirror])
        assert status == 0, output[-3000:]
        shutil.copyfile("/etc/resolv.conf",
                        os.path.join(cls.root, "etc", "resolv.conf"))

    @classmethod
    def copy_source(cls):
        """The files of the source tree that git knows or would add."""
        listed = subprocess.run(
            ["git", "-C", OPTIONS.source_dir, "ls-files", "-z", "--cached",
             "--others", "--exclude-standard"],
            check=True, capture_output=True).stdout.decode()
        target = cls.root + SOURCE_IN_ROOT
        for name in filter(None, listed.split("\0")):
            source = os.path.join(OPTIONS.source_dir, name)
            # A build directory that git does not ignore holds this root.
            in_build = os.path.commonpath(
                [os.path.abspath(source), OPTIONS.build_dir]) == OPTIONS.build_dir
            if os.path.lexists(source) and not in_build:
                os.makedirs(os.path.dirname(os.path.join(target, name)),
                            exist_ok=True)
                shutil.copy2(source, os.path.join(target, name),
                             follow_symlinks=False)

    def in_root(self, command):
        """A shell command in the root, as root in a clean environment, in
        a mount namespace of its own with /proc and the package cache."""
        mounts = (f"mount -t proc proc {self.root}/proc && "
                  f"mount --bind {self.archives} "
                  f"{self.root}/var/cache/apt/archives")
        inner = f"cd {SOURCE_IN_ROOT} && set -euo pipefail && {command}"
        return run(["sh", "-c", f'{mounts} && exec "$@"', "sh",
                    "chroot", self.root, "/usr/bin/env", "-i",
                    f"PATH={PATH_IN_ROOT}", "HOME=/root", "LC_ALL=C.UTF-8",
                    "DEBIAN_FRONTEND=noninteractive", "/bin/bash", "-c",
                    inner])

    def step(self, command):
        status, output = self.in_root(command)
        self.assertEqual(status, 0, f"{command}:\n{output[-4000:]}")
        return output

    def test_readme_install_then_purge(self):
        steps = readme_steps()
        installs = [s for s in steps if INSTALL_LINE.search(s)]
        self.assertEqual(len(installs), 1, steps)
        for command in steps[:steps.index(installs[0])]:
            self.step(command)
        before = snapshot(self.root)
        self.step(installs[0])

        printed = self.step("keepwork --version")
        self.assertRegex(printed.split("\n")[0],
                         rf"\b{re.escape(OPTIONS.version)}\b")
        self.assertEqual(self.step("man -w keepwork"),
                         "/usr/share/man/man1/keepwork.1.gz\n")

        owned = self.step("dpkg-query -L keepwork").split()
        self.step("apt-get purge -y -q keepwork")
        # Purged, dpkg has forgotten the package, or knows it only as
        # not installed.
        self.assertIn(self.step(
            "dpkg-query -W -f='${db:Status-Status}' keepwork 2>/dev/null "
            "|| echo -n forgotten"), ["forgotten", "not-installed"])
        left = [path for path in owned
                if os.path.lexists(self.root + path)
                and not os.path.isdir(self.root + path)]
        self.assertEqual(left, [])
        after = snapshot(self.root)
        changed = [path for path in sorted(set(before) | set(after))
                   if before.get(path) != after.get(path)]
        self.assertEqual(changed, [], "left or changed by the package")


if __name__ == "__main__":
    reason = why_not()
    if reason is not None:
        print(f"skipped: the package is not tried in a fresh Debian root: "
              f"{reason}")
        sys.exit(SKIPPED)
    harness.main(['--source-dir', '--build-dir', '--version'])
