"""What a cut left on C:, read from the host.

The image is loop-mounted, which replays the file system's journal as the
next boot would; every destination is then classified as old (its
previous content and stamp, or still missing if it had none), new (its
source's complete content and stamp) or bad (anything else), every other
file must be as it was, and hidden ".keepwork-" leftovers are counted
apart.  After unmounting, the file system's own checker must find it
clean.  Then keepwork runs again on the host, on the mounted image with
the same sources, and must leave every destination new and no leftover;
where the image is to be cut again in a recovery run, not yet.
"""
import os
import re
import subprocess
import tempfile
import time

from guest import NEIGHBOUR, WORK, read_tree

CHECKERS = {
    "ext4": ["e2fsck", "-fn"],
    "xfs": ["xfs_repair", "-n", "-f"],
    "btrfs": ["btrfs", "check", "--readonly"],
}
LEFTOVER_PREFIX = ".keepwork-"
DETACH_TIMEOUT = 120    # seconds; stops a hang only
BUSY_TIMEOUT = 10       # seconds that a mount may stay busy after the check
# What the checkers print of their progress, whatever they find.
PROGRESS = re.compile(r"^(Phase \d|\s+- |\[\d/\d\]|Pass \d)")


class Result:
    def __init__(self):
        self.old, self.new, self.bad = [], [], []   # bad: (name, why)
        self.replaced = []      # the bad that were an older copy before
        self.leftovers = []
        self.changed = []       # other files, changed or stray: (path, why)
        self.lost = []          # listed, keepwork exited, yet not new
        self.checker = None     # the checker's complaint, or None
        self.rerun = []         # what a later run left wrong: (name, why)
        self.status = None      # keepwork's exit status, if not 0
        self.error = None       # the image could not be read at all
        self.earlier = []       # what a cut before this one broke
        self.leftovers_before = None  # and the leftovers it left

    def failures(self):
        """The property's violations, a line for each kind."""
        out = grouped("bad", self.bad) + grouped("other file", self.changed)
        if self.lost:
            out.append("listed before exit, but not new: " + some(self.lost))
        if self.checker:
            out.append("checker: " + self.checker)
        out += grouped("after a later run", self.rerun)
        if self.status:
            out.append("keepwork exited with status %d" % self.status)
        if self.error:
            out.append(self.error)
        return ["before the recovery run: " + line
                for line in self.earlier] + out


def grouped(what, pairs):
    """(name, why) pairs as one line for each why, naming a few."""
    kinds = {}
    for name, why in pairs:
        kinds.setdefault(why.split(" (")[0], []).append(name)
    return ["%s, %d %s: %s" % (what, len(names), why, some(names))
            for why, names in sorted(kinds.items())]


def some(names, count=6):
    return " ".join(names[:count]) + (" ..." if len(names) > count else "")


def _why(data, stamp, source, previous):
    src_data, src_stamp = source
    if data == src_data:
        return "the new content with stamp %d, not %d" % (stamp, src_stamp)
    if previous is not None and data == previous[0]:
        return "the old content with stamp %d" % stamp
    if not data:
        return "empty"
    if b"\0" in data:
        return "zero-filled (%d of %d bytes zero)" % (data.count(b"\0"),
                                                      len(data))
    if src_data.startswith(data):
        return "short (%d of %d bytes)" % (len(data), len(src_data))
    return "other content (%d bytes)" % len(data)


def classify(root, d_tree, c_tree, result):
    """Sorts what is under root (a mounted C:) into result."""
    found = {}
    for top, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if os.path.islink(
                os.path.join(top, d))]:
            full = os.path.join(top, name)
            found[os.path.relpath(full, root)] = full
    for path in sorted(set(found) | set(c_tree) | set(d_tree)):
        full = found.get(path)
        name = os.path.basename(path)
        if os.path.dirname(path) == NEIGHBOUR:
            continue
        if os.path.dirname(path) == WORK and name.startswith(LEFTOVER_PREFIX):
            result.leftovers.append(name)
            continue
        if path in d_tree:
            _destination(path, full, d_tree[path], c_tree.get(path), result)
        elif path not in c_tree:
            result.changed.append((path, "not there before"))
        elif full is None:
            result.changed.append((path, "gone"))
        elif _read(full) != c_tree[path]:
            result.changed.append((path, "changed"))


def _destination(path, full, source, previous, result):
    """Sorts one destination: new, old (as it was, or still missing), or
    bad, and bad where an older copy was is an older copy lost."""
    name = os.path.basename(path)
    if full is None:
        why = None if previous is None else "gone"
    elif not os.path.isfile(full) or os.path.islink(full):
        why = "not a regular file"
    else:
        found = _read(full)
        if found == source:
            result.new.append(name)
            return
        why = None if found == previous else _why(*found, source, previous)
    if why is None:
        result.old.append(name)
        return
    result.bad.append((name, why))
    if previous is not None:
        result.replaced.append(name)


def _read(full):
    with open(full, "rb") as f:
        return f.read(), int(os.lstat(full).st_mtime)


def _mount(image, mnt):
    run = subprocess.run(["mount", "-o", "loop", image, mnt],
                         capture_output=True, text=True)
    return None if run.returncode == 0 else (
        "mount failed: " + (run.stderr or run.stdout).strip())


def _umount(mnt, image):
    """Unmounts, and waits until the loop device has let go of the image.
    umount can return while the file system lives on, to be unmounted only
    later (a mount namespace made meanwhile by any program holds a copy
    of the mount): a checker run before then reads a log not yet closed
    and counters not yet written.  run.py keeps its mounts in a namespace
    of its own, so that this should not happen; a loop device's detach is
    still deferred while a program such as losetup has it open.  A mount
    still busy just after the check (a program looking into it) is tried
    again for a while; then the cut fails, saying who holds it."""
    busy_until = time.monotonic() + BUSY_TIMEOUT
    while True:
        run = subprocess.run(["umount", mnt], capture_output=True, text=True)
        if run.returncode == 0:
            break
        if time.monotonic() > busy_until:
            holders = subprocess.run(["fuser", "-vm", mnt], capture_output=True,
                                     text=True)
            held = [line.strip() for line in
                    holders.stderr.splitlines()
                    if line.strip() and not line.startswith("Cannot stat")]
            return "umount failed for %d s: %s; held by: %s" % (
                BUSY_TIMEOUT, (run.stderr or run.stdout).strip(),
                " / ".join(held) or "nobody that fuser sees")
        time.sleep(0.1)     # a program that was looking in it, gone soon
    deadline = time.monotonic() + DETACH_TIMEOUT
    while subprocess.run(["losetup", "-j", image], capture_output=True,
                         text=True, check=True).stdout.strip():
        if time.monotonic() > deadline:
            return "the image is still attached %d s after umount" % (
                DETACH_TIMEOUT)
        time.sleep(0.05)
    return None


def checker(fs, image):
    """None if the file system's checker finds image clean, else what it
    said (less its progress lines)."""
    run = subprocess.run(CHECKERS[fs] + [image], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True)
    if run.returncode == 0:
        return None
    said = [line.strip() for line in (run.stdout + run.stderr).splitlines()
            if line.strip() and not PROGRESS.match(line)]
    return "%s exited %d: %s" % (" ".join(CHECKERS[fs]), run.returncode,
                                 " / ".join(said[-12:]))


def rerun(keepwork, d_root, mnt, d_tree, c_tree, result):
    """keepwork run again after the cut, with the same sources."""
    env = dict(os.environ, KEEPWORK_DRIVE_D=d_root, KEEPWORK_DRIVE_C=mnt,
               TZ="UTC0")
    run = subprocess.run([keepwork], cwd=os.path.join(d_root, WORK),
                         env=env, capture_output=True, text=True)
    if run.returncode != 0:
        result.rerun.append(("keepwork", "exited %d" % run.returncode))
    after = Result()
    classify(mnt, d_tree, c_tree, after)
    result.rerun += [(name, "left " + why) for name, why in after.bad]
    result.rerun += [(name, "not saved") for name in after.old]
    result.rerun += [(name, "leftover not reclaimed")
                     for name in after.leftovers]
    result.rerun += [(path, "other file " + why)
                     for path, why in after.changed]


def check(fs, image, outcome, d_root, c_tree, d_tree, keepwork, scratch,
          last=True):
    """What the cut left on image; where it is the last, with a later run
    of keepwork on the host."""
    result = Result()
    mnt = tempfile.mkdtemp(prefix="mnt-", dir=scratch)
    try:
        result.error = _mounted(image, mnt, lambda: classify(
            mnt, d_tree, c_tree, result))
        if result.error:
            return result
        if outcome.exited_at is not None:
            result.status = outcome.status
            new = set(result.new)
            result.lost = [name for name, failed in outcome.listed
                           if not failed and name not in new]
        result.checker = checker(fs, image)
        if last:
            result.error = _mounted(image, mnt, lambda: rerun(
                keepwork, d_root, mnt, d_tree, c_tree, result))
    finally:
        if not os.path.ismount(mnt):    # else result.error says why
            os.rmdir(mnt)
    return result


def _mounted(image, mnt, work):
    """Calls work() with image mounted on mnt; returns None, or what went
    wrong with the mount."""
    error = _mount(image, mnt)
    if error:
        return error
    try:
        work()
    finally:
        error = _umount(mnt, image)
    return error


def trees(guest_files):
    """The trees of D: and C: before the save, as the checks use them."""
    return read_tree(guest_files.d_root), read_tree(guest_files.c_root)
