"""Runs of keepwork, described independently of the machine that runs them.

Each row of SCENARIOS is one run: the directory where it starts, what the
two drives hold beforehand, the exact standard output, and what the
directory on C: holds afterwards.  A backend (test_linux.py for the Linux
program; the DOS tests for KEEPWORK.COM on FAT images) builds the row's
drives in a fresh scratch area, runs the program once (and, when the row
says so, a second time), and compares.

Conventions every backend follows:

- Paths are DOS paths without the drive: "WORK", "WORKAREA\\PROJECTS", or ""
  for the root.  The run starts in `start` on drive `start_drive`; `ram`
  and `ram_dirs` are put in the directory of that path on D:, `hard` and
  `hard_dirs` in the directory of that path on C: (made, with its parents,
  when `hard_dir` is true; left missing when it is false).
- Names are upper-case 8.3 names.  A file's content is `data` when given,
  else `size` bytes from `File.content()`, so the same row gives the same
  bytes everywhere.
- Stamps are local time, "YYYY-MM-DD HH:MM:SS" with even seconds.  The
  Linux backend runs with TZ=UTC0 so that they are also UTC.
- Hidden and system are DOS attributes.  A backend without them (Linux)
  puts in the file's place an entry that is never ordinary there (a
  dotfile, a FIFO), since such entries are never listed on any build.
- `output` is the whole standard output of the run, byte for byte, with
  "\\n" line ends (a DOS backend turns CR LF into LF before comparing).
  The exit status is always 0.
- `after` is every ordinary file of the C: directory once the run is over,
  with content, stamp and read-only flag; nothing else may be there (a
  temporary file left behind is a failure).  A backend may ignore files of
  its own in the root of C: (a DOS system's files).  When `hard_dir` is
  false the directory must still be missing afterwards.  Files on D: are
  never changed by a run.
- `rerun`, when not None, is the whole output of a second run straight
  after the first, and the C: directory must then hold `after_rerun`
  (`after` when that is None).
- `hard_disk_room`, when not None, is how many bytes the hard disk has free
  for new data when the first run starts: far less than the file that is to
  fill it.  How that is made is the backend's business (Linux: a tmpfs of
  that size, and RLIMIT_FSIZE; DOS: a small image).  The second run has
  room.
- `linux_only` rows use what only the Linux program can do; a DOS backend
  skips them.
"""
import calendar
import random
import time
from dataclasses import dataclass
from typing import Optional, Tuple


@dataclass(frozen=True)
class File:
    name: str
    stamp: str                      # "YYYY-MM-DD HH:MM:SS", local time
    size: int = 0                   # used when data is None
    data: Optional[bytes] = None
    seed: int = 0                   # a different seed gives different bytes
    read_only: bool = False
    hidden: bool = False
    system: bool = False

    def content(self) -> bytes:
        if self.data is not None:
            return self.data
        return random.Random(f"{self.seed}:{self.size}").randbytes(self.size)



@dataclass(frozen=True)
class Scenario:
    name: str
    output: str
    start: str = "WORK"
    start_drive: str = "D"
    ram: Tuple[File, ...] = ()
    ram_dirs: Tuple[str, ...] = ()
    hard_dir: bool = True
    hard: Tuple[File, ...] = ()
    hard_dirs: Tuple[str, ...] = ()
    after: Tuple[File, ...] = ()
    rerun: Optional[str] = None
    after_rerun: Optional[Tuple[File, ...]] = None
    hard_disk_room: Optional[int] = None
    linux_only: bool = False


NOTHING = "  total       0 files  0 bytes\n"

# The one-at-a-time choices: each file's copy on C: is missing, older or not.
MISSING = File("MISSING.TXT", "2026-03-02 10:00:00", 100)
OLDER = File("OLDER.TXT", "2026-03-02 10:00:02", 200)
OLDER_COPY = File("OLDER.TXT", "2026-03-02 10:00:00", 50, seed=1)
OLDDAY = File("OLDDAY.TXT", "2026-03-02 08:00:00", 300)
OLDDAY_COPY = File("OLDDAY.TXT", "2026-03-01 20:00:00", 300, seed=1)
EQUAL = File("EQUAL.TXT", "2026-03-02 10:00:00", 400)
EQUAL_COPY = File("EQUAL.TXT", "2026-03-02 10:00:00", 10, seed=1)
NEWER = File("NEWER.TXT", "2026-03-02 10:00:00", 500)
NEWER_COPY = File("NEWER.TXT", "2026-03-02 10:00:02", 20, seed=1)
NEWDAY = File("NEWDAY.TXT", "2026-03-01 20:00:00", 600)
NEWDAY_COPY = File("NEWDAY.TXT", "2026-03-02 08:00:00", 30, seed=1)

REPORT = File("REPORT.TXT", "1986-07-15 13:45:30", 12345)
REPORT_COPY = File("REPORT.TXT", "1986-07-15 13:45:28", 999, seed=1)

LOCKED = File("LOCKED.TXT", "2026-01-10 12:00:00", 77, read_only=True)
LOCKED_NEW = File("LOCKED.TXT", "2026-01-10 12:00:00", 77)
LOCKED_COPY = File("LOCKED.TXT", "2025-12-31 23:59:58", 5, seed=1,
                   read_only=True)

NOTES = File("NOTES.TXT", "2026-02-14 09:30:00", 2048)
PLAN = File("PLAN.DOC", "2026-02-14 09:31:10", 4096)
ROOTFILE = File("ROOT.TXT", "2026-02-28 23:59:58", 10)

EMPTY = File("EMPTY.DAT", "2026-04-01 00:00:00", 0)
ONE = File("ONE.DAT", "2026-04-01 00:00:02", 1)
C32767 = File("C32767.DAT", "2026-04-01 00:00:04", 32767)
C32768 = File("C32768.DAT", "2026-04-01 00:00:06", 32768)
C32769 = File("C32769.DAT", "2026-04-01 00:00:08", 32769)
C32769_COPY = File("C32769.DAT", "2026-03-31 00:00:00", 40000, seed=1)
MIB = File("MIB.DAT", "2026-04-01 00:00:10", 2 * 1048576 + 12345)

SMALL_A = File("A.TXT", "2026-05-05 05:05:04", 100)
BIG = File("BIG.DAT", "2026-05-05 05:05:06", 200000)
BIG_COPY = File("BIG.DAT", "2026-05-04 05:05:06", 3000, seed=1)
SMALL_C = File("C.TXT", "2026-05-05 05:05:08", 100, seed=2)
BIG_COPY_LOCKED = File("BIG.DAT", "2026-05-04 05:05:06", 3000, seed=1,
                       read_only=True)

LONG29 = File("ABCD.TXT", "2026-06-01 01:02:04", 5)
LONG30 = File("ABCDE.TXT", "2026-06-01 01:02:06", 1234)
LONG31 = File("ABCDEF.TXT", "2026-06-01 01:02:08", 98765)
LONG33 = File("ABCDEFGH.TXT", "2026-06-01 01:02:10", 1)

Y1980 = File("Y1980.TXT", "1980-01-01 00:00:00", 1)
Y1999 = File("Y1999.TXT", "1999-12-31 23:59:58", 2)
Y2000 = File("Y2000.TXT", "2000-01-01 00:00:00", 3)
Y2107 = File("Y2107.TXT", "2107-12-31 23:59:58", 4)

SCENARIOS = (
    Scenario(
        name="started on C: saves nothing",
        start_drive="C",
        ram=(REPORT,),
        output="",
        after=(),
        rerun="",
    ),
    Scenario(
        name="empty directory",
        output="",
        after=(),
        rerun="",
    ),
    Scenario(
        name="only hidden, system and subdirectory entries",
        ram=(File("HIDDEN.TXT", "2026-01-01 00:00:00", 10, hidden=True),
             File("SYSTEM.SYS", "2026-01-01 00:00:00", 10, system=True)),
        ram_dirs=("SUB",),
        output="",
        after=(),
        rerun="",
    ),
    Scenario(
        name="a file and its older copy, the example of the manual",
        ram=(REPORT,),
        hard=(REPORT_COPY,),
        output=(r"C:\WORK\REPORT.TXT               12345  86-07-15  13:45:30" "\n"
                r"  total       1 files  12345 bytes" "\n"),
        after=(REPORT,),
        rerun=NOTHING,
    ),
    Scenario(
        name="missing, older, equal and newer copies",
        ram=(MISSING, OLDER, OLDDAY, EQUAL, NEWER, NEWDAY),
        hard=(OLDER_COPY, OLDDAY_COPY, EQUAL_COPY, NEWER_COPY, NEWDAY_COPY),
        output=(r"C:\WORK\MISSING.TXT                100  26-03-02  10:00:00" "\n"
                r"C:\WORK\OLDDAY.TXT                 300  26-03-02  08:00:00" "\n"
                r"C:\WORK\OLDER.TXT                  200  26-03-02  10:00:02" "\n"
                r"  total       3 files  600 bytes" "\n"),
        after=(MISSING, OLDER, OLDDAY, EQUAL_COPY, NEWER_COPY, NEWDAY_COPY),
        rerun=NOTHING,
    ),
    Scenario(
        name="a read-only source is copied, the copy is not read-only",
        ram=(LOCKED,),
        output=(r"C:\WORK\LOCKED.TXT                  77  26-01-10  12:00:00" "\n"
                r"  total       1 files  77 bytes" "\n"),
        after=(LOCKED_NEW,),
        rerun=NOTHING,
    ),
    Scenario(
        name="a read-only older copy on C: is left alone",
        ram=(File("LOCKED.TXT", "2026-01-10 12:00:00", 77),),
        hard=(LOCKED_COPY,),
        output=(" hard disk create error for file :\n"
                r" C:\WORK\LOCKED.TXT                  77  26-01-10  12:00:00" "\n"
                r"  total       1 files  77 bytes" "\n"),
        after=(LOCKED_COPY,),
        rerun=(" hard disk create error for file :\n"
               r" C:\WORK\LOCKED.TXT                  77  26-01-10  12:00:00" "\n"
               r"  total       1 files  77 bytes" "\n"),
    ),
    Scenario(
        name="a subdirectory on C: in the file's place is left alone",
        ram=(NOTES,),
        hard_dirs=("NOTES.TXT",),
        output=(" hard disk create error for file :\n"
                r" C:\WORK\NOTES.TXT                 2048  26-02-14  09:30:00" "\n"
                r"  total       1 files  2048 bytes" "\n"),
        after=(),
        rerun=(" hard disk create error for file :\n"
               r" C:\WORK\NOTES.TXT                 2048  26-02-14  09:30:00" "\n"
               r"  total       1 files  2048 bytes" "\n"),
    ),
    Scenario(
        name="missing directory on C: reports every file",
        ram=(NOTES, PLAN),
        hard_dir=False,
        output=(" hard disk create error for file :\n"
                r" C:\WORK\NOTES.TXT                 2048  26-02-14  09:30:00" "\n"
                " hard disk create error for file :\n"
                r" C:\WORK\PLAN.DOC                  4096  26-02-14  09:31:10" "\n"
                r"  total       2 files  6144 bytes" "\n"),
        rerun=(" hard disk create error for file :\n"
               r" C:\WORK\NOTES.TXT                 2048  26-02-14  09:30:00" "\n"
               " hard disk create error for file :\n"
               r" C:\WORK\PLAN.DOC                  4096  26-02-14  09:31:10" "\n"
               r"  total       2 files  6144 bytes" "\n"),
    ),
    Scenario(
        name="the root of D: goes to the root of C:",
        start="",
        ram=(ROOTFILE,),
        ram_dirs=("WORK",),
        output=(r"C:\ROOT.TXT                         10  26-02-28  23:59:58" "\n"
                r"  total       1 files  10 bytes" "\n"),
        after=(ROOTFILE,),
        rerun=NOTHING,
    ),
    Scenario(
        name="sizes around the chunk of 32768 bytes",
        ram=(EMPTY, ONE, C32767, C32768, C32769),
        hard=(C32769_COPY,),
        output=(r"C:\WORK\C32767.DAT               32767  26-04-01  00:00:04" "\n"
                r"C:\WORK\C32768.DAT               32768  26-04-01  00:00:06" "\n"
                r"C:\WORK\C32769.DAT               32769  26-04-01  00:00:08" "\n"
                r"C:\WORK\EMPTY.DAT                    0  26-04-01  00:00:00" "\n"
                r"C:\WORK\ONE.DAT                      1  26-04-01  00:00:02" "\n"
                r"  total       5 files  98305 bytes" "\n"),
        after=(EMPTY, ONE, C32767, C32768, C32769),
        rerun=NOTHING,
    ),
    Scenario(
        name="a file of a few MiB",
        ram=(MIB,),
        output=(r"C:\WORK\MIB.DAT                2109497  26-04-01  00:00:10" "\n"
                r"  total       1 files  2109497 bytes" "\n"),
        after=(MIB,),
        rerun=NOTHING,
    ),
    Scenario(
        name="path and name of 29, 30, 31 and 33 characters",
        start="WORKAREA\\PROJECTS",
        ram=(LONG29, LONG30, LONG31, LONG33),
        output=(r"C:\WORKAREA\PROJECTS\ABCD.TXT        5  26-06-01  01:02:04" "\n"
                r"C:\WORKAREA\PROJECTS\ABCDE.TXT    1234  26-06-01  01:02:06" "\n"
                r"C:\WORKAREA\PROJECTS\ABCDEF.TXT   98765  26-06-01  01:02:08" "\n"
                r"C:\WORKAREA\PROJECTS\ABCDEFGH.TXT       1  26-06-01  01:02:10" "\n"
                r"  total       4 files  100005 bytes" "\n"),
        after=(LONG29, LONG30, LONG31, LONG33),
        rerun=NOTHING,
    ),
    Scenario(
        name="years 1980, 1999, 2000 and 2107 print with two digits",
        ram=(Y1980, Y1999, Y2000, Y2107),
        output=(r"C:\WORK\Y1980.TXT                    1  80-01-01  00:00:00" "\n"
                r"C:\WORK\Y1999.TXT                    2  99-12-31  23:59:58" "\n"
                r"C:\WORK\Y2000.TXT                    3  00-01-01  00:00:00" "\n"
                r"C:\WORK\Y2107.TXT                    4  07-12-31  23:59:58" "\n"
                r"  total       4 files  10 bytes" "\n"),
        after=(Y1980, Y1999, Y2000, Y2107),
        rerun=NOTHING,
    ),
    Scenario(
        name="a full hard disk keeps the previous copy",
        ram=(SMALL_A, BIG, SMALL_C),
        hard=(BIG_COPY,),
        hard_disk_room=40000,
        output=(r"C:\WORK\A.TXT                      100  26-05-05  05:05:04" "\n"
                " hard disk write error, aborting copy of :\n"
                r" C:\WORK\BIG.DAT                 200000  26-05-05  05:05:06" "\n"
                r"C:\WORK\C.TXT                      100  26-05-05  05:05:08" "\n"
                r"  total       3 files  200200 bytes" "\n"),
        after=(SMALL_A, BIG_COPY, SMALL_C),
        rerun=(r"C:\WORK\BIG.DAT                 200000  26-05-05  05:05:06" "\n"
               r"  total       1 files  200000 bytes" "\n"),
        after_rerun=(SMALL_A, BIG, SMALL_C),
    ),
    Scenario(
        name="a read-only copy on a full hard disk is refused before copying",
        ram=(BIG,),
        hard=(BIG_COPY_LOCKED,),
        hard_disk_room=40000,
        output=(" hard disk create error for file :\n"
                r" C:\WORK\BIG.DAT                 200000  26-05-05  05:05:06" "\n"
                r"  total       1 files  200000 bytes" "\n"),
        after=(BIG_COPY_LOCKED,),
    ),
)


# Rows made at random, with what a save must print and leave: every backend
# runs them as it runs the rows above.  A row's seed names it.
NAME_CHARACTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"
SIZES = (0, 1, 100, 4095, 32767, 32768, 32769, 40000)
# What C: holds at a file's name beforehand, with how often.
COPY_STATES = (("missing", 5), ("older", 5), ("equal", 3), ("newer", 3),
               ("older, read-only", 2), ("directory", 1))
COPIED = ("missing", "older")
REFUSED = ("older, read-only", "directory")
FIRST_DOS_SECOND, LAST_DOS_SECOND = 315532800, 4354819198  # 1980 to 2107, UTC
# Names that DOS opens as its devices, whatever their extension.
DEVICES = {"CON", "PRN", "AUX", "NUL", "CLOCK$"} | {f"COM{i}" for i in range(1, 10)} \
    | {f"LPT{i}" for i in range(1, 10)}


def random_dos_name(rng, taken):
    while True:
        base = "".join(rng.choice(NAME_CHARACTERS) for _ in range(rng.randint(1, 8)))
        extension = "".join(rng.choice(NAME_CHARACTERS) for _ in range(rng.randint(0, 3)))
        name = base + "." + extension if extension else base
        if name not in taken and base not in DEVICES:
            taken.add(name)
            return name


def stamp_at(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(seconds // 2 * 2))


def seconds_of(stamp):
    return calendar.timegm(time.strptime(stamp, "%Y-%m-%d %H:%M:%S"))


def listing_line(name, size, stamp, directory="C:\\WORK"):
    """A listing line as the logic prints it, for names of any length."""
    path = directory + "\\" + name
    when = time.strptime(stamp, "%Y-%m-%d %H:%M:%S")
    return (path.ljust(30) + f"{size:8d}  " + time.strftime("%y-%m-%d  %H:%M:%S", when)
            + "\n")


def total_line(count, size):
    return f"  total    {count:4d} files  {size} bytes\n"


def expected_listing(directory, files, listed):
    """The listing of `files` (the user's ordinary files of `directory`,
    each with its state on C:) whose state is among `listed`."""
    lines, count, total = "", 0, 0
    for file, state in sorted(files, key=lambda f: f[0].name.encode()):
        if state not in listed:
            continue
        if state in REFUSED:
            lines += " hard disk create error for file :\n "
        lines += listing_line(file.name, file.size, file.stamp, directory)
        count, total = count + 1, total + file.size
    return lines + total_line(count, total) if files else lines


def copy_on_c(rng, file, state):
    """The copy of `file` that C: holds in `state`; None where there is
    none, or where no stamp is older (the first DOS second)."""
    seconds = seconds_of(file.stamp)
    shift = rng.choice((2, 86400, 400 * 86400))
    if state in ("older", "older, read-only"):
        if seconds - shift < FIRST_DOS_SECOND:
            return None
        seconds -= shift
    elif state == "newer":
        seconds = min(LAST_DOS_SECOND, seconds + shift)
    elif state != "equal":
        return None
    return File(file.name, stamp_at(seconds), rng.choice(SIZES), seed=file.seed + 1,
                read_only=state == "older, read-only")


def random_scenario(seed):
    rng = random.Random(seed)
    taken, ram, hard, hard_dirs, files = set(), [], [], [], []
    start = rng.choice(("WORK", "WORK", "", "WORK\\A1"))
    directory = "C:\\" + start if start else "C:"
    for _ in range(rng.randint(0, 8)):
        name = random_dos_name(rng, taken)
        kind = rng.choices(("file", "read-only", "hidden", "system"), (8, 2, 1, 1))[0]
        file = File(name, stamp_at(rng.randrange(FIRST_DOS_SECOND, LAST_DOS_SECOND)),
                    rng.choice(SIZES), seed=rng.randrange(1000) * 2,
                    read_only=kind == "read-only", hidden=kind == "hidden",
                    system=kind == "system")
        ram.append(file)
        if file.hidden or file.system:
            continue
        state = rng.choices([s for s, _ in COPY_STATES], [w for _, w in COPY_STATES])[0]
        copy = copy_on_c(rng, file, state)
        if state == "directory":
            hard_dirs.append(name)
        elif copy is not None:
            hard.append(copy)
        else:
            state = "missing"
        files.append((file, state))
    for _ in range(rng.randint(0, 2)):      # files of C: alone
        hard.append(File(random_dos_name(rng, taken), stamp_at(FIRST_DOS_SECOND + 86400),
                         rng.choice(SIZES), seed=7))
    copied = {f.name for f, state in files if state in COPIED}
    # A copy is never read-only, whatever its source is.
    after = [f for f in hard if f.name not in copied] \
        + [File(f.name, f.stamp, f.size, seed=f.seed) for f, state in files
           if state in COPIED]
    return Scenario(name=f"random row {seed}", start=start, ram=tuple(ram),
                    hard=tuple(hard), hard_dirs=tuple(hard_dirs),
                    output=expected_listing(directory, files, COPIED + REFUSED),
                    after=tuple(after), rerun=expected_listing(directory, files, REFUSED))


def random_scenarios(first_seed, count):
    return [random_scenario(first_seed + i) for i in range(count)]
