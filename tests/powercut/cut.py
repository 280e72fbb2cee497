"""One power cut: restore the booted guest with C: served by disk.py, let
keepwork save, and kill the emulator with SIGKILL at a chosen instant;
the disk then keeps what its cache model lets it keep.

The instant is told by what the guest prints on its serial console, as
it prints it.  Some moments are aimed by a marker: the guest's watcher
prints one at the plan's change in C:\\WORK (the count-th name that
appears, or hidden name made for an exchange), and the emulator is
killed on it.  A cut in the cache is aimed by the disk: told when
keepwork starts, it fails as the flush comes that would keep the byte
drawn among all that the save's flushes keep, holding all it was to
keep, and says so.  The others are timed from the marker before
keepwork starts, keepwork's total line and the marker after it exits:
a fraction of how long that moment lasted in the cuts just after exit
(from keepwork's start to its total line for the copies, from there to
its exit for the flush), so that it does not matter when keepwork
prints its listing lines.  What the guest printed before the emulator
died is all read afterwards, so the moment a cut really fell in is told
by what the guest had said, not by what was aimed at.
"""
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time

import guest

MOMENTS = ("copies", "named", "exchange", "cache", "flush", "exit",
           "recovery")
# The moments aimed by the watcher's marker: the kind of change it counts
# and the most there are of them in a save (the count is drawn up to it).
# "recovery" is a second run, on what a cut in an exchange left; it names
# again what that cut lost, mostly far more than this many copies (a
# marker that never comes makes the cut one just after exit).
RECOVERY_NAMES = 100
MARKS = {"named": ("name", guest.FILE_COUNT),
         "exchange": ("hidden", guest.REPLACED),
         "recovery": ("name", RECOVERY_NAMES)}
# The cache models: qemu's cache mode for the disk, and what the guest's
# disk driver must find with it.  With "volatile" the guest sees a write
# cache and flushes it; disk.py holds every write until it does.  With
# "through" qemu asks for every write to be kept (FUA) before it
# completes it, and nothing is held: the guest never flushes, so there is
# no cut in the cache to aim at.
MODELS = {"volatile": ("writeback", "write back"),
          "through": ("writethrough", "write through")}
HOLDS = ("volatile",)

BOOT_TIMEOUT = 120      # restore to keepwork's start; stops a hang only
RUN_TIMEOUT = 240       # keepwork's start to its exit; likewise
DISK_TIMEOUT = 120      # the disk's cut after the emulator's death
EXIT_WINDOW = 0.5       # "just after exit": within this many seconds
ORDERS_AGAIN = 5        # seconds before the guest's orders are sent again
DISK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "disk.py")

# A listing line; an indented one follows a failure message.
LISTING = re.compile(
    r"^( ?)C:\\WORK\\(\S+)\s+(\d+)\s+\d\d-\d\d-\d\d\s+\d\d:\d\d:\d\d$")
TOTAL = re.compile(r"^\s+total\s+(\d+) files\s+(\d+) bytes$")
EXIT = re.compile(r"^KW-EXIT (\d+)$")
MARK = re.compile(r"^KW-MARK (\S+) (\d+) (\S+)$")


class Plan:
    """What one cut aims at.  `place`, in [0, 1), picks the instant: for
    a moment aimed by a marker, the count of changes (up to MARKS'); for
    the others a fraction of `window`, the seconds that the moment is
    expected to last (for "copies", from keepwork's start to its total
    line; for "flush", from there to its exit; for "exit", EXIT_WINDOW);
    for "cache", a byte of the `flushed`, what a save's flushes keep.
    `keep` is the chance that the disk keeps a write it holds, whole, and
    `seed` draws what it keeps."""

    def __init__(self, fs, model, neighbour, moment, place, keep, seed):
        self.fs, self.model, self.neighbour = fs, model, neighbour
        self.moment, self.place = moment, place
        self.keep, self.seed = keep, seed
        self.window = self.flushed = None

    def config(self):
        return (self.fs, self.model, self.neighbour)

    def mark(self):
        """What the watcher is to mark: (kind, count), or ("none", 0)."""
        if self.moment not in MARKS:
            return "none", 0
        kind, most = MARKS[self.moment]
        return kind, 1 + int(self.place * most)

    def byte(self):
        """The byte of the save's flushes that the disk fails to keep."""
        return 1 + int(self.place * self.flushed)

    def __str__(self):
        if self.moment in MARKS:
            aim = "%s@%s %d" % ((self.moment,) + self.mark())
        elif self.moment == "cache":
            aim = "cache@byte %d of %d" % (self.byte(), self.flushed)
        else:
            aim = "%s@%.3f of %.3f s" % (self.moment, self.place, self.window)
        keep = " keep %.2f" % self.keep if self.model == "volatile" else ""
        return "%s %s%s %s %s" % (
            self.fs, self.model, keep,
            "neighbour" if self.neighbour else "alone", aim)


class Outcome:
    """What the guest printed before it was cut, and what the disk kept."""

    def __init__(self):
        self.console = []       # (seconds since the restore, line)
        self.started = None     # when keepwork started
        self.listed = []        # (name, failed), in listing order
        self.marked = None      # the moment whose marker came
        self.marked_at = None   # and when
        self.disk_cut = None    # when the disk said it had failed
        self.flushed = 0        # the bytes it had said its flushes kept
        self.flushed_at = {}    # "start", "exit" -> how many by then
        self.server = None      # the disk, to tell where to cut
        self.total_at = None    # when its total line came
        self.exited_at = None   # when it had exited
        self.status = None      # its exit status
        self.killed_at = None
        self.error = None       # the guest went wrong before the save
        self.write_cache = None  # what the guest's disk driver found
        self.sector = None      # and the physical sector it was told of
        self.disk = {}          # the disk's report of its writes and cut
        self.t0 = None          # the restore, in time.monotonic()
        self.pending = b""      # the console's last line, not yet ended
        self.disk_pending = b""  # and the disk's

    def moment(self):
        if self.exited_at is not None:
            return "exit"
        if self.disk_cut is not None:
            return "cache"
        if self.marked is not None:
            return self.marked
        if self.total_at is not None:
            return "flush"
        return "copies"

    def seconds(self, moment):
        """How long the moment lasted, if the guest showed its end."""
        if self.exited_at is None or self.total_at is None:
            return None
        if moment == "copies":
            return self.total_at - self.started
        return self.exited_at - self.total_at

    def timing(self):
        """How long the restore took, and the save until the cut."""
        if self.started is None:
            return "%.1f s, before keepwork started" % self.killed_at
        return "%.1f+%.1f s" % (self.started, self.killed_at - self.started)

    def tail(self, count=40):
        return "\n".join(line for _, line in self.console[-count:])


def _kill_time(plan, out):
    """When to kill, once what the plan's moment starts from has been
    printed; None until then.  A marker that never came (the save ended
    first) makes the cut one just after exit; so does a flush that never
    came, unless the neighbour's flushes bring it then."""
    if out.disk_cut is not None:
        return out.disk_cut
    if plan.moment == "cache":
        return None if out.exited_at is None else (out.exited_at
                                                   + EXIT_WINDOW)
    if plan.moment in MARKS:
        if out.marked is not None:
            return out.marked_at
        return out.exited_at
    start = {"copies": out.started, "flush": out.total_at,
             "exit": out.exited_at}[plan.moment]
    if start is None:
        return None
    return start + plan.place * plan.window


def _take(out, plan, text, at):
    out.console.append((at, text))
    listing = LISTING.match(text)
    exited = EXIT.match(text)
    marked = MARK.match(text)
    if text == "KW-START":
        out.started = at
        out.flushed_at["start"] = out.flushed
        if plan.moment == "cache":
            _tell(out.server, "cut %d\n" % (out.flushed + plan.byte()))
    elif text.startswith("KW-FAIL"):
        out.error = text
    elif text.startswith("KW-SECTOR "):
        out.sector = text[len("KW-SECTOR "):]
    elif text.startswith("KW-CACHE "):
        out.write_cache = text[len("KW-CACHE "):]
    elif marked and out.marked is None and out.exited_at is None:
        out.marked, out.marked_at = plan.moment, at
    elif listing and out.started is not None and out.exited_at is None:
        out.listed.append((listing.group(2), listing.group(1) == " "))
    elif TOTAL.match(text) and out.started is not None:
        out.total_at = at
    elif exited:
        out.exited_at = at
        out.flushed_at["exit"] = out.flushed
        out.status = int(exited.group(1))


def _serve(image, disk_socket, plan, atomic, report):
    """Starts disk.py on the image, listening on disk_socket already, so
    that the emulator may connect as soon as it starts."""
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(disk_socket)
    listener.listen(1)
    keep = plan.keep if plan.model == "volatile" else 1.0
    try:
        return subprocess.Popen(
            [sys.executable, DISK, "--image", image,
             "--fd", str(listener.fileno()), "--seed", str(plan.seed),
             "--keep", repr(keep), "--atomic", str(atomic),
             "--report", report],
            pass_fds=[listener.fileno()], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE)
    finally:
        listener.close()


def run(plan, vmlinux, initrd, state, image, where, disk_socket, atomic):
    """Restores the booted guest with `image`, a copy of C:, on a disk
    whose physical sector is `atomic` bytes, cuts, and returns the
    Outcome.  The emulator's own messages go to the file qemu.err in
    `where`."""
    out = Outcome()
    report = os.path.join(where, "disk.json")
    server = out.server = _serve(image, disk_socket, plan, atomic, report)
    try:
        with open(os.path.join(where, "qemu.err"), "wb") as stderr:
            qemu = subprocess.Popen(
                guest.restore_command(vmlinux, initrd, disk_socket,
                                      MODELS[plan.model][0], atomic, state),
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr)
        try:
            _watch(qemu, server, plan, atomic, out)
        finally:
            out.killed_at = time.monotonic() - out.t0
            if qemu.poll() is None:
                os.kill(qemu.pid, signal.SIGKILL)
            # Whatever is still in the pipe was printed before the kill.
            rest = qemu.stdout.read()
            qemu.wait()
            qemu.stdout.close()
            qemu.stdin.close()
        _lines(out, plan, out.pending + rest + b"\n", out.killed_at)
        server.wait(timeout=DISK_TIMEOUT)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
        server.stdout.close()
        server.stdin.close()
        os.unlink(disk_socket)
    if server.returncode != 0 and out.error is None:
        out.error = "the disk ended with status %d" % server.returncode
    if os.path.exists(report):
        with open(report) as f:
            out.disk = json.load(f)
        os.unlink(report)
    return out


def _watch(qemu, server, plan, atomic, out):
    """Reads the console until the instant of the cut, or a failure; a
    word from the disk that it has failed is that instant."""
    out.t0 = time.monotonic()
    ordered = None
    kill_at = None
    while True:
        now = time.monotonic() - out.t0
        # The orders go again until the guest has taken them: the
        # console may drop what comes while the guest is restored.
        if out.write_cache is None and (ordered is None
                                        or now > ordered + ORDERS_AGAIN):
            _order(qemu, plan)
            ordered = now
        if out.started is None:
            limit = BOOT_TIMEOUT
        else:
            limit = out.started + RUN_TIMEOUT
        if (out.write_cache is not None
                and out.write_cache != MODELS[plan.model][1]):
            out.error = "with cache=%s the disk shows %s" % (
                MODELS[plan.model][0], out.write_cache)
        if out.write_cache is not None and out.sector != str(atomic):
            out.error = "the disk shows a physical sector of %s bytes" % (
                out.sector)
        if out.error is not None:
            return
        if kill_at is None:
            kill_at = _kill_time(plan, out)
        if kill_at is not None and now >= kill_at:
            return
        if now >= limit:
            out.error = ("keepwork did not start" if out.started is None
                         else "keepwork did not exit")
            return
        wake = [limit]
        if kill_at is not None:
            wake.append(kill_at)
        if out.write_cache is None:
            wake.append(ordered + ORDERS_AGAIN)
        ready, _, _ = select.select([qemu.stdout, server.stdout], [], [],
                                    min(wake) - now)
        if server.stdout in ready and not _told(out, server):
            return
        if qemu.stdout not in ready:
            continue
        data = os.read(qemu.stdout.fileno(), 65536)
        if not data:
            out.error = "the emulator ended by itself"
            return
        out.pending = _lines(out, plan, out.pending + data,
                             time.monotonic() - out.t0)


def _told(out, server):
    """Reads what the disk says; False once it has failed, or ended."""
    data = os.read(server.stdout.fileno(), 65536)
    if not data:
        out.error = "the disk ended before the cut"
        return False
    *complete, out.disk_pending = (out.disk_pending + data).split(b"\n")
    for line in complete:
        if line == b"cut":
            out.disk_cut = time.monotonic() - out.t0
            return False
        out.flushed = int(line.split()[2])
    return True


def _order(qemu, plan):
    _tell(qemu, guest.orders(plan.fs, plan.neighbour, *plan.mark()))


def _tell(program, words):
    try:
        program.stdin.write(words if isinstance(words, bytes)
                            else words.encode())
        program.stdin.flush()
    except BrokenPipeError:
        pass    # the program is gone; what it said will tell why


def _lines(out, plan, data, at):
    *complete, pending = data.split(b"\n")
    for raw in complete:
        _take(out, plan, raw.decode("latin-1").rstrip("\r"), at)
    return pending
