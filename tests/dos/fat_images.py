"""FAT images for running KEEPWORK.COM under DOSBox-X.

The images are made with mkfs.fat and filled and read with mtools, never
by writing FAT structures here: the only thing this module writes itself
is the master boot record of the hard-disk image, which mkfs.fat does not
make and which DOSBox-X needs to mount an image as a hard disk.

Stamps go through the host's modification times (touch, then mcopy -m
both ways), always with TZ=UTC, so that a DOS date and time word stands
for one host time.
"""
import os
import re
import struct
import subprocess
import tempfile

SECTOR = 512
HEADS = 16
SECTORS_PER_TRACK = 63
PARTITION_START = SECTORS_PER_TRACK  # the first track holds only the MBR
MINIMUM_HARD_DISK_KIB = 3072

# "NAME     EXT      1234 2024-03-05  10:20", as mdir lists a file.
STAMP_LINE = re.compile(
    r"^(\S{1,8}) +(\S{0,3}) +\d[\d ]* (\d{4}-\d\d-\d\d) +(\d{1,2}):(\d\d)")

ENVIRONMENT = dict(os.environ, TZ="UTC", MTOOLS_SKIP_CHECK="1",
                   MTOOLS_NO_VFAT="1")


def run(*command, check=True):
    return subprocess.run(command, env=ENVIRONMENT, check=check,
                          capture_output=True, text=True)


def _chs(lba):
    cylinder, rest = divmod(lba, HEADS * SECTORS_PER_TRACK)
    head, sector = divmod(rest, SECTORS_PER_TRACK)
    return bytes([head, ((cylinder >> 2) & 0xC0) | (sector + 1),
                  cylinder & 0xFF])


class Image:
    """One FAT image; `spec` is what mtools' -i takes for it."""

    def __init__(self, path, offset=0):
        self.path = path
        self.spec = f"{path}@@{offset}" if offset else path

    def mtools(self, tool, *arguments, check=True):
        return run(tool, "-i", self.spec, *arguments, check=check)

    def make_directory(self, dos_directory):
        """Makes each missing directory of a path such as \\WORK\\SUB."""
        parts = [p for p in dos_directory.split("\\") if p]
        for i in range(1, len(parts) + 1):
            path = "::/" + "/".join(parts[:i])
            if self.mtools("mdir", "-b", path, check=False).returncode != 0:
                self.mtools("mmd", path)

    def put_file(self, dos_path, contents, stamp, attributes=""):
        """Copies in one file; stamp is 'YYYY-MM-DD HH:MM:SS' (even seconds)."""
        with tempfile.TemporaryDirectory() as scratch:
            name = dos_path.rsplit("\\", 1)[-1]
            host = os.path.join(scratch, name)
            with open(host, "wb") as f:
                f.write(contents)
            run("touch", "-d", stamp, host)
            self.mtools("mcopy", "-m", "-o", host, _mtools_path(dos_path))
        for flag in attributes:
            self.mtools("mattrib", "+" + flag.lower(), _mtools_path(dos_path))

    def entries(self, dos_directory):
        """{NAME: (contents, 'YYYY-MM-DD HH:MM:SS', attribute letters)} of a
        directory's files, hidden and system ones included; None when the
        directory does not exist."""
        directory = _mtools_path(dos_directory).rstrip("/")
        listing = self.mtools("mattrib", directory + "/*", check=False)
        if self.mtools("mdir", "-b", directory + "/", check=False).returncode != 0:
            return None
        listed = self._listed_stamps(directory)
        found = {}
        with tempfile.TemporaryDirectory() as scratch:
            for line in listing.stdout.splitlines():
                flags, _, path = line.partition("::/")
                name = path.rsplit("/", 1)[-1]
                if not path or name in (".", ".."):
                    continue
                host = os.path.join(scratch, name)
                copied = self.mtools("mcopy", "-m", "-n", "::/" + path, host,
                                     check=False)
                if copied.returncode != 0 or os.path.isdir(host):
                    continue  # a subdirectory
                with open(host, "rb") as f:
                    contents = f.read()
                seconds = run("date", "-u", "-r", host, "+%S").stdout.strip()
                when = f"{listed[name]}:{seconds}"
                found[name] = (contents, when, flags.replace(" ", ""))
        return found

    def _listed_stamps(self, directory):
        # mdir prints the entry's date and time fields as they are; mcopy
        # -m goes through the host's calendar, which gets 2100 to 2107
        # wrong, so only the seconds are taken from it.
        listing = self.mtools("mdir", "-a", directory + "/")
        stamps = {}
        for line in listing.stdout.splitlines():
            match = STAMP_LINE.match(line)
            if match:
                base, ext, date, hours, minutes = match.groups()
                name = base + ("." + ext if ext else "")
                stamps[name] = f"{date} {int(hours):02d}:{minutes}"
        return stamps

    def directories(self, dos_directory):
        """Names of the subdirectories of a directory."""
        listing = self.mtools("mdir", "-a", _mtools_path(dos_directory).rstrip("/") + "/")
        names = []
        for line in listing.stdout.splitlines():
            if "<DIR>" in line:
                base, ext = line[:8].strip(), line[9:12].strip()
                name = base + ("." + ext if ext else "")
                if name not in (".", ".."):
                    names.append(name)
        return names

    def free_bytes(self):
        listing = self.mtools("mdir", "::/")
        for line in listing.stdout.splitlines():
            if line.strip().endswith("bytes free"):
                return int(line.replace("bytes free", "").replace(" ", ""))
        raise ValueError("mdir gave no free space:\n" + listing.stdout)

    def remove(self, dos_path):
        self.mtools("mdel", _mtools_path(dos_path))

    def check(self):
        """fsck.fat -n's verdict: (clean, its output)."""
        if self.spec == self.path:
            result = run("fsck.fat", "-n", self.path, check=False)
        else:
            result = _check_partition(self)
        return result.returncode == 0, result.stdout + result.stderr

    def fsck_problems(self, label="run"):
        """[] when fsck.fat -n finds the image clean, else what it said."""
        clean, report = self.check()
        return [] if clean else [f"fsck.fat after the {label}: {report}"]


def _check_partition(image):
    # fsck.fat has no offset option: it checks a copy of the partition.
    with tempfile.NamedTemporaryFile(suffix=".img") as partition:
        with open(image.path, "rb") as f:
            f.seek(PARTITION_START * SECTOR)
            partition.write(f.read())
        partition.flush()
        return run("fsck.fat", "-n", partition.name, check=False)


def _mtools_path(dos_path):
    path = dos_path.split(":", 1)[-1].replace("\\", "/")
    return "::" + (path if path.startswith("/") else "/" + path)


def make_hard_disk(path, kib):
    """A partitioned hard-disk image of about `kib` KiB, one FAT12 partition
    (FAT12 lets the image be small enough to fill up on purpose).  DOSBox-X
    refuses to mount such an image below about 3 MB."""
    if kib < MINIMUM_HARD_DISK_KIB:
        raise ValueError(f"a hard-disk image of {kib} KiB is too small to mount")
    cylinders = max(1, -(-kib * 2 // (HEADS * SECTORS_PER_TRACK)))
    total = cylinders * HEADS * SECTORS_PER_TRACK
    count = total - PARTITION_START  # to the end of the last cylinder
    entry = (b"\x80" + _chs(PARTITION_START) + b"\x01"
             + _chs(PARTITION_START + count - 1)
             + struct.pack("<II", PARTITION_START, count))
    with open(path, "wb") as f:
        f.truncate(total * SECTOR)
        f.seek(446)
        f.write(entry + bytes(48) + b"\x55\xaa")
    run("mkfs.fat", "-F", "12", "--offset", str(PARTITION_START),
        "-h", str(PARTITION_START), "-g", f"{HEADS}/{SECTORS_PER_TRACK}",
        "-i", "4b570001", path, str(count // 2))
    return Image(path, PARTITION_START * SECTOR)


def make_floppy(path):
    """A 1.44 MB floppy image: the RAM disk."""
    if os.path.exists(path):
        os.unlink(path)
    run("mkfs.fat", "-C", "-i", "4b570002", path, "1440")
    return Image(path)
