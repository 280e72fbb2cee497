#!/usr/bin/env python3
"""Power cuts of a keepwork save, and what each left on C:.

Each round is one cut for every combination of file system, cache model
of the disk (cut.MODELS) and moment: during the copies, at the count-th
name that appears, inside the exchange of a replaced copy (at the
count-th hidden name made), in the disk's cache (it fails at a flush of
the save, holding the most), during the final flush, just after exit,
and in a recovery run (a cut inside an exchange, then keepwork run
again in the guest on what it left, cut at the count-th name that
appears).  --models and --moments choose among them.
The instant, the count, whether a neighbour fsyncs another file on C:
in a loop (for all the cuts of a file system and model in a round), and
what the volatile disk keeps of the writes it holds are drawn from the
seed.  The cuts just after exit run first: they time the
copies and the final flush of each combination, which the timed cuts
then aim into, and count the bytes flushed that the cache cuts aim at.

Every cut must leave the property whole: each destination old or new,
never bad; every other file as it was; the checker clean; after exit,
every file listed without a failure message new; and a later run of
keepwork reclaims the hidden leftovers and leaves every destination new.
A recovery run's first cut is checked too, before the second.  A line
per cut, then a tally; exit status 1 if any cut broke the property, 77
(skipped) if not run as root, as the loop mounts need.
"""
import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import check  # noqa: E402
import cut  # noqa: E402
import guest  # noqa: E402

# Seconds that each timed moment is expected to last, for a combination
# not yet timed.
DEFAULT_WINDOW = {"copies": 3.0, "flush": 0.05, "exit": cut.EXIT_WINDOW}
DEFAULT_FLUSHED = 8 << 20  # and the bytes that a save's flushes keep
TOOLS = ("qemu-system-x86_64", "mount", "umount", "losetup", "cp",
         "mkfs.ext4", "mkfs.xfs", "mkfs.btrfs", "e2fsck", "xfs_repair",
         "btrfs", "/bin/busybox")


def plans(file_systems, models, moments, rounds, seed):
    """The cuts, each a list of the plans of its runs: one, or for a
    recovery run two, the first aimed inside an exchange.  The neighbour
    runs or not for a file system and model in a round, so that its cuts
    just after exit time the others."""
    rng = random.Random(seed)
    out = []

    def plan(fs, model, neighbour, moment):
        return cut.Plan(fs, model, neighbour, moment, rng.random(),
                        rng.random(), rng.randrange(1 << 30))

    for _ in range(rounds):
        for fs in file_systems:
            for model in models:
                neighbour = rng.randrange(2)
                for moment in moments:
                    if moment == "cache" and model not in cut.HOLDS:
                        continue
                    chain = [plan(fs, model, neighbour, moment)]
                    if moment == "recovery":
                        chain = [plan(fs, model, neighbour, "exchange"),
                                 plan(fs, model, neighbour, moment)]
                    out.append(chain)
    return out


class Cuts:
    """Runs cuts, each on a copy of its file system's image."""

    def __init__(self, args, files, booted):
        self.args, self.files = args, files
        self.initrd, self.state = booted
        self.d_tree, self.c_tree = check.trees(files)
        self.timed = {}         # (config, moment) -> seconds it lasted,
                                # (config, "flushed") -> bytes a save's
                                # flushes kept
        self.lock = threading.Lock()
        # Every image of a file system is a copy of one, with its UUID:
        # xfs will not mount two of them at once, and btrfs takes them
        # for one file system's devices.  So one check at a time for each.
        self.mounting = {fs: threading.Lock() for fs in guest.FILE_SYSTEMS}

    def learned(self, plan, what):
        """What the cuts of the plan's combination showed of `what`, the
        seconds a moment lasted or the flushes of a run, sorted; if none,
        those of its file system and model."""
        with self.lock:
            same = self.timed.get((plan.config(), what), [])
            if not same:
                same = [v for (config, kind), values in self.timed.items()
                        if config[:2] == plan.config()[:2] and kind == what
                        for v in values]
        return sorted(same)

    def window(self, plan):
        """The seconds to aim a cut into.  For the copies, the middle of
        what they took.  For the flush, half the shortest: a busy host
        makes a flush look longer than it is, and makes the next one
        shorter or longer again; a cut aimed past its end falls after
        exit, and one aimed early still falls in it."""
        if plan.moment not in DEFAULT_WINDOW:
            return None
        if plan.moment == "exit":
            return cut.EXIT_WINDOW
        times = self.learned(plan, plan.moment)
        if not times:
            return DEFAULT_WINDOW[plan.moment]
        if plan.moment == "copies":
            return times[len(times) // 2]
        return times[0] / 2

    def flushed(self, plan):
        """The bytes that a save's flushes keep, as the cuts after exit
        counted them: the fewest, so that a cut aimed at one comes
        before exit."""
        counts = self.learned(plan, "flushed")
        return counts[0] if counts else DEFAULT_FLUSHED

    def one(self, index, chain):
        """Runs a cut's runs in turn on one copy of its file system's
        image; returns their Outcomes and the Result of all."""
        where = os.path.join(self.args.scratch, "cut-%04d" % index)
        os.makedirs(where, exist_ok=True)
        image = os.path.join(where, "c.img")
        # A copy that keeps the template's holes: the images are mostly
        # empty, xfs's zeroed log included.
        subprocess.run(["cp", "--sparse=always",
                        self.files.image(chain[0].fs), image], check=True)
        earlier, outcomes, leftovers_before = [], [], None
        for stage, plan in enumerate(chain):
            last = stage == len(chain) - 1
            outcome = self.stage(plan, image, where, index, stage)
            outcomes.append(outcome)
            if outcome.error is not None:
                result = check.Result()
                result.error = "guest: %s\n%s%s" % (
                    outcome.error, outcome.tail(), self.emulator(where))
                break
            # Checked on a copy, so that the next run finds the image
            # as the cut left it, its journal not yet replayed.
            checked = image if last else image + ".first"
            if not last:
                subprocess.run(["cp", "--sparse=always", image, checked],
                               check=True)
            with self.mounting[plan.fs]:
                result = check.check(plan.fs, checked, outcome,
                                     self.files.d_root, self.c_tree,
                                     self.d_tree, self.args.keepwork, where,
                                     last=last)
            if not last:
                os.unlink(checked)
                earlier += result.failures()
                leftovers_before = len(result.leftovers)
        result.earlier, result.leftovers_before = earlier, leftovers_before
        if result.failures() and self.args.keep:
            with open(os.path.join(where, "console.txt"), "w") as f:
                for stage, outcome in enumerate(outcomes):
                    f.write("".join("%d %8.3f %s\n" % ((stage,) + c)
                                    for c in outcome.console))
        else:
            shutil.rmtree(where)
        return outcomes, result

    def stage(self, plan, image, where, index, stage):
        """One run of the guest on image, cut as the plan says."""
        plan.window = self.window(plan)
        plan.flushed = self.flushed(plan)
        disk_socket = os.path.join(self.args.sockets,
                                   "%d-%d" % (index, stage))
        outcome = cut.run(plan, self.files.vmlinux, self.initrd, self.state,
                          image, where, disk_socket, self.args.atomic)
        with self.lock:
            for moment in ("copies", "flush"):
                if outcome.seconds(moment) is not None:
                    self.timed.setdefault((plan.config(), moment), []).append(
                        outcome.seconds(moment))
            if plan.moment == "exit" and outcome.moment() == "exit":
                at = outcome.flushed_at
                self.timed.setdefault((plan.config(), "flushed"), []).append(
                    at["exit"] - at["start"])
        return outcome

    @staticmethod
    def emulator(where):
        with open(os.path.join(where, "qemu.err"), errors="replace") as f:
            said = f.read().strip()
        return "\nqemu: " + said if said else ""


class Tally:
    FIELDS = ("cuts", "failed", "old", "new", "bad", "replaced",
              "leftovers", "checker", "lost", "rerun", "held", "torn",
              "dropped")
    # What the disk's report calls the writes it held at a cut, tore and
    # lost; summed over the runs of a cut.
    DISK = {"held": "held", "torn": "torn", "dropped": "lost"}

    def __init__(self):
        self.rows = {}
        self.kinds = {}     # what bad files held -> how many

    def add(self, chain, outcomes, result):
        plan, outcome = chain[-1], outcomes[-1]
        key = (plan.fs, plan.model, outcome.moment())
        row = self.rows.setdefault(key, dict.fromkeys(self.FIELDS, 0))
        row["cuts"] += 1
        row["failed"] += bool(result.failures())
        for _, why in result.bad:
            why = why.split(" (")[0]
            self.kinds[why] = self.kinds.get(why, 0) + 1
        for field in ("old", "new", "bad", "replaced", "leftovers", "lost"):
            row[field] += len(getattr(result, field))
        row["checker"] += result.checker is not None
        row["rerun"] += bool(result.rerun)
        for field, reported in self.DISK.items():
            row[field] += sum(o.disk.get(reported, 0) for o in outcomes)

    def print(self, out):
        head = "%-6s %-9s %-9s" % ("fs", "model", "moment")
        out.write(head + "".join("%9s" % f for f in self.FIELDS) + "\n")
        total = dict.fromkeys(self.FIELDS, 0)
        for key in sorted(self.rows, key=_row_order):
            row = self.rows[key]
            out.write("%-6s %-9s %-9s" % key
                      + "".join("%9d" % row[f] for f in self.FIELDS) + "\n")
            for f in self.FIELDS:
                total[f] += row[f]
        out.write("%-26s" % "all"
                  + "".join("%9d" % total[f] for f in self.FIELDS) + "\n")
        out.write("(cuts, failed, checker, rerun: cuts; old to lost: files "
                  "over all cuts, replaced: bad files that were an older "
                  "copy; held, torn, dropped: the writes that the disk held "
                  "at the cuts, and of them tore and lost)\n")
        if self.kinds:
            out.write("bad files: " + ", ".join(
                "%d %s" % (n, why) for why, n in sorted(
                    self.kinds.items(), key=lambda kind: -kind[1])) + "\n")


def _row_order(key):
    fs, model, moment = key
    return (guest.FILE_SYSTEMS.index(fs), list(cut.MODELS).index(model),
            cut.MOMENTS.index(moment))


def describe(index, chain, outcomes, result):
    """One line for a cut, and under a failed one what went wrong."""
    runs = " then ".join("%s (in %s after %s)" % (
        plan, outcome.moment(), outcome.timing())
        for plan, outcome in zip(chain, outcomes))
    disk = [sum(o.disk.get(k, 0) for o in outcomes)
            for k in ("held", "torn", "lost")]
    before = ("" if result.leftovers_before is None else
              " (%d before the recovery run)" % result.leftovers_before)
    line = ("cut %3d %s: old %d new %d bad %d leftovers %d%s; the disk held "
            "%d writes, tore %d, lost %d") % (
        index, runs, len(result.old), len(result.new), len(result.bad),
        len(result.leftovers), before, *disk)
    problems = result.failures()
    if not problems:
        return line + ": ok"
    return "\n    ".join([line + ": FAILED"] + problems)


def private_mounts():
    """Runs this program again in a mount namespace of its own, where any
    namespace that another program makes meanwhile holds no copy of the
    images' mounts (see check._umount); as it is, where that fails."""
    unshare = ["unshare", "--mount", "--propagation", "private"]
    if (os.environ.get("KEEPWORK_POWERCUT_NAMESPACE") == "private"
            or shutil.which("unshare") is None
            or subprocess.run(unshare + ["true"]).returncode != 0):
        return
    os.environ["KEEPWORK_POWERCUT_NAMESPACE"] = "private"
    sys.stdout.flush()
    os.execvp(unshare[0], unshare + [sys.executable] + sys.argv)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keepwork", required=True,
                        help="a static keepwork, to run in the guest")
    parser.add_argument("--watch", required=True,
                        help="the static watcher (watch.cpp), likewise")
    parser.add_argument("--work", required=True,
                        help="the cache of the built guest, and scratch")
    parser.add_argument("--fs", default="ext4,xfs,btrfs",
                        help="file systems, comma-separated")
    parser.add_argument("--models", default=",".join(cut.MODELS),
                        help="cache models of the disk, comma-separated")
    parser.add_argument("--moments", default=",".join(cut.MOMENTS),
                        help="moments, comma-separated (the cuts just "
                        "after exit time the others)")
    parser.add_argument("--rounds", type=int, default=1,
                        help="cuts of each combination")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=0,
                        help="emulators at once (default: one per two cores, "
                        "at least two)")
    parser.add_argument("--atomic", type=int, default=guest.ATOMIC_BYTES,
                        help="the disk's physical sector, which it tears "
                        "writes between (default %(default)s)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the image and console of a failed cut")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("power-cut test skipped: loop mounts need root")
        return 77
    private_mounts()
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print("missing %s: run scripts/install-deps test" % " ".join(missing))
        return 1
    file_systems = args.fs.split(",")
    unknown = set(file_systems) - set(guest.FILE_SYSTEMS)
    if unknown:
        parser.error("no such file system here: " + " ".join(sorted(unknown)))
    models, moments = args.models.split(","), args.moments.split(",")
    for what, chosen, known in (("model", models, cut.MODELS),
                                ("moment", moments, cut.MOMENTS)):
        if set(chosen) - set(known):
            parser.error("no such %s: %s" % (what, " ".join(
                sorted(set(chosen) - set(known)))))
    jobs = args.jobs or max(2, len(os.sched_getaffinity(0)) // 2)
    # keepwork runs again on the host in the sources' directory, where a
    # relative drive root would mean something else.
    args.keepwork = os.path.abspath(args.keepwork)
    args.work = os.path.abspath(args.work)
    files = guest.Guest(os.path.join(args.work, "cache"))
    args.scratch = os.path.join(args.work, "run-%d" % os.getpid())
    os.makedirs(args.scratch)
    # The disks' sockets, where a path is short enough for one.
    args.sockets = tempfile.mkdtemp(prefix="keepwork-powercut-")
    programs = {"keepwork": args.keepwork,
                "watch": os.path.abspath(args.watch)}
    cuts = Cuts(args, files, files.booted(programs, args.scratch))
    todo = list(enumerate(plans(file_systems, models, moments, args.rounds,
                                args.seed)))
    first = [c for c in todo if c[1][0].moment == "exit"]
    then = [c for c in todo if c[1][0].moment != "exit"]
    tally = Tally()
    failed = 0
    print("%d cuts, %d at a time, seed %d" % (len(todo), jobs, args.seed))
    try:
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            for batch in (first, then):
                futures = {pool.submit(cuts.one, i, chain): (i, chain)
                           for i, chain in batch}
                for future in concurrent.futures.as_completed(futures):
                    index, chain = futures[future]
                    outcomes, result = future.result()
                    tally.add(chain, outcomes, result)
                    failed += bool(result.failures())
                    print(describe(index, chain, outcomes, result),
                          flush=True)
    finally:
        os.rmdir(args.sockets)
    if not os.listdir(args.scratch):
        os.rmdir(args.scratch)
    else:
        print("failed cuts kept in " + args.scratch)
    tally.print(sys.stdout)
    print("%d of %d cuts broke the property" % (failed, len(todo)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
