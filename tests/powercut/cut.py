"""One power cut: restore the booted guest with a copy of C:, let keepwork
save, and kill the emulator with SIGKILL at a chosen instant.

The instant is timed by what the guest prints on its serial console, as
it prints it: the marker before keepwork starts, keepwork's total line,
and the marker after it exits.  Within a moment the instant is a time, a
fraction of how long that moment lasted in the cuts just after exit
(from keepwork's start to its total line for the copies, from there to
its exit for the flush), so that it does not matter when keepwork prints
its listing lines.  What the guest printed before the emulator died is
all read afterwards, so the moment a cut really fell in (during the
copies, during the final flush, after exit) is told by what the guest
had said, not by what was aimed at.
"""
import os
import re
import select
import signal
import subprocess
import time

import guest

MOMENTS = ("copies", "flush", "exit")
CACHE_MODES = ("none", "directsync")

BOOT_TIMEOUT = 120      # restore to keepwork's start; stops a hang only
RUN_TIMEOUT = 240       # keepwork's start to its exit; likewise
EXIT_WINDOW = 0.5       # "just after exit": within this many seconds
ORDERS_AGAIN = 5        # seconds before the guest's orders are sent again

# A listing line; an indented one follows a failure message.
LISTING = re.compile(
    r"^( ?)C:\\WORK\\(\S+)\s+(\d+)\s+\d\d-\d\d-\d\d\s+\d\d:\d\d:\d\d$")
TOTAL = re.compile(r"^\s+total\s+(\d+) files\s+(\d+) bytes$")
EXIT = re.compile(r"^KW-EXIT (\d+)$")
# What the guest's disk driver must find for each cache mode: qemu shows
# a write cache for cache=none and none for cache=directsync.
WRITE_CACHE = {"none": "write back", "directsync": "write through"}


class Plan:
    """What one cut aims at.  `place`, in [0, 1), picks the instant: a
    fraction of `window`, the seconds that the moment is expected to last
    (for "copies", from keepwork's start to its total line; for "flush",
    from there to its exit; for "exit", EXIT_WINDOW)."""

    def __init__(self, fs, cache, neighbour, moment, place):
        self.fs, self.cache, self.neighbour = fs, cache, neighbour
        self.moment, self.place = moment, place
        self.window = None

    def config(self):
        return (self.fs, self.cache, self.neighbour)

    def __str__(self):
        aim = "%s@%.3f of %.3f s" % (self.moment, self.place, self.window)
        return "%s cache=%s %s %s" % (
            self.fs, self.cache, "neighbour" if self.neighbour else "alone",
            aim)


class Outcome:
    """What the guest printed before it was cut."""

    def __init__(self):
        self.console = []       # (seconds since the restore, line)
        self.started = None     # when keepwork started
        self.listed = []        # (name, failed), in listing order
        self.total_at = None    # when its total line came
        self.exited_at = None   # when it had exited
        self.status = None      # its exit status
        self.killed_at = None
        self.error = None       # the guest went wrong before the save
        self.write_cache = None  # what the guest's disk driver found

    def moment(self):
        if self.exited_at is not None:
            return "exit"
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
    printed; None until then."""
    start = {"copies": out.started, "flush": out.total_at,
             "exit": out.exited_at}[plan.moment]
    if start is None:
        return None
    return start + plan.place * plan.window


def _take(out, text, at):
    out.console.append((at, text))
    listing = LISTING.match(text)
    exited = EXIT.match(text)
    if text == "KW-START":
        out.started = at
    elif text.startswith("KW-FAIL"):
        out.error = text
    elif text.startswith("KW-CACHE "):
        out.write_cache = text[len("KW-CACHE "):]
    elif listing and out.started is not None and out.exited_at is None:
        out.listed.append((listing.group(2), listing.group(1) == " "))
    elif TOTAL.match(text) and out.started is not None:
        out.total_at = at
    elif exited:
        out.exited_at = at
        out.status = int(exited.group(1))


def run(plan, vmlinux, initrd, state, image, errors):
    """Restores the booted guest with `image`, a copy of C:, cuts, and
    returns the Outcome.  The emulator's own messages go to the file
    `errors`."""
    out = Outcome()
    with open(errors, "wb") as stderr:
        qemu = subprocess.Popen(
            guest.restore_command(vmlinux, initrd, image, plan.cache, state),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr)
    t0 = time.monotonic()
    ordered = None
    pending = b""
    kill_at = None
    alive = True
    try:
        while alive:
            now = time.monotonic() - t0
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
                    and out.write_cache != WRITE_CACHE[plan.cache]):
                out.error = "with cache=%s the disk shows %s" % (
                    plan.cache, out.write_cache)
            if out.error is not None:
                break
            if kill_at is None:
                kill_at = _kill_time(plan, out)
            if kill_at is not None and now >= kill_at:
                break
            if now >= limit:
                out.error = ("keepwork did not start" if out.started is None
                             else "keepwork did not exit")
                break
            wake = [limit]
            if kill_at is not None:
                wake.append(kill_at)
            if out.write_cache is None:
                wake.append(ordered + ORDERS_AGAIN)
            ready, _, _ = select.select([qemu.stdout], [], [], min(wake) - now)
            if not ready:
                continue
            data = os.read(qemu.stdout.fileno(), 65536)
            if not data:
                alive = False
                out.error = "the emulator ended by itself"
            pending = _lines(out, pending + data, time.monotonic() - t0)
    finally:
        out.killed_at = time.monotonic() - t0
        if qemu.poll() is None:
            os.kill(qemu.pid, signal.SIGKILL)
        # Whatever is still in the pipe was printed before the kill.
        rest = qemu.stdout.read()
        qemu.wait()
        qemu.stdout.close()
        qemu.stdin.close()
    _lines(out, pending + rest + b"\n", out.killed_at)
    return out


def _order(qemu, plan):
    try:
        qemu.stdin.write(guest.orders(plan.fs, plan.neighbour))
        qemu.stdin.flush()
    except BrokenPipeError:
        pass    # the emulator is gone; its messages will tell why


def _lines(out, data, at):
    *complete, pending = data.split(b"\n")
    for raw in complete:
        _take(out, raw.decode("latin-1").rstrip("\r"), at)
    return pending
