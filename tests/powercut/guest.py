"""The guest of the power-cut test, and the disks it saves to.

The guest is Debian's kernel, booted directly as an uncompressed vmlinux,
with an initramfs of busybox, the modules of the virtio disk and of the
file systems, and the sources of the save: rootfs is a RAM file system, so
/ram/WORK in it is D:\\WORK.  C: is the virtio disk, mounted at /mnt/c.

What is built once is kept in a cache directory (the build directory's
powercut/), keyed by a digest of what it was built from, so that repeated
cuts and repeated runs do not rebuild it:
  vmlinux            the kernel
  base.cpio          busybox, init, the sources
  d/, c/             the trees of D: and C: before a save, on the host
  <fs>.img           a formatted C: holding c/, one per file system
  modules-<fs>.cpio  the modules that C: on <fs> needs
The keepwork binary is not part of the cache: it goes into a small cpio
of its own, appended to base.cpio and the modules (the kernel unpacks
the three as one archive), so a rebuilt keepwork needs no new guest.
"""
import calendar
import fcntl
import hashlib
import json
import lzma
import os
import random
import re
import shutil
import subprocess
import tempfile

FILE_SYSTEMS = ("ext4", "xfs", "btrfs")

# Made with the checkers' own formatters; the size is xfs's minimum.
IMAGE_BYTES = 320 << 20
MKFS = {
    "ext4": ["mkfs.ext4", "-q", "-F"],
    "xfs": ["mkfs.xfs", "-q", "-f"],
    "btrfs": ["mkfs.btrfs", "-q", "-f"],
}

# The modules the guest loads for each file system, each after what it
# depends on (from modules.dep); crc32c is what ext4, jbd2, xfs and btrfs
# ask the crypto API for.  Only one file system's are loaded: under TCG,
# loading xfs or btrfs takes seconds.
GUEST_MODULES = ("virtio_pci", "virtio_blk", "crc32c_generic")

WORKLOAD_SEED = 20240601
FILE_COUNT = 200
SOURCE_STAMP = calendar.timegm((2024, 6, 1, 0, 0, 0))
OLD_STAMP = calendar.timegm((2020, 1, 1, 0, 0, 0))
OTHER_STAMP = calendar.timegm((2023, 3, 14, 15, 9, 26))
WORK = "WORK"           # the directory saved, on D: and on C:
NEIGHBOUR = "NEIGHBOR"  # where the neighbour process writes, on C:

INIT = r"""#!/bin/busybox sh
# PID 1 of the power-cut guest: load the modules, mount C:, optionally
# start a neighbour that fsyncs a file of its own on C: in a loop, run
# keepwork in D:\WORK, and then wait to be killed.  The lines starting
# with "KW-" are the markers the host times its cut by.
/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s /bin
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
fs=ext4 neighbour=0
for a in $(cat /proc/cmdline); do
  case $a in
    kw.fs=*) fs=${a#kw.fs=} ;;
    kw.neighbour=*) neighbour=${a#kw.neighbour=} ;;
  esac
done
while read m; do
  insmod /lib/modules/$m || echo "KW-FAIL insmod $m"
done < /lib/modules/order
i=0
while [ ! -b /dev/vda ] && [ $i -lt 200 ]; do usleep 50000; i=$((i+1)); done
mount -t $fs /dev/vda /mnt/c || { echo "KW-FAIL mount $fs"; exec sleep 100000; }
if [ "$neighbour" = 1 ]; then
  ( while :; do
      dd if=/dev/zero of=/mnt/c/NEIGHBOR/LOOP.DAT bs=4096 count=4 conv=fsync 2>/dev/null
    done ) &
  usleep 200000
fi
cd /ram/WORK
echo "KW-START"
KEEPWORK_DRIVE_D=/ram KEEPWORK_DRIVE_C=/mnt/c TZ=UTC0 /bin/keepwork
echo "KW-EXIT $?"
exec sleep 100000
"""


def _random_bytes(rng, size):
    # No zero byte: a zero in a copy then always means a block that was
    # never written.
    return rng.randbytes(size).replace(b"\0", b"\x01")


def workload():
    """The trees of D: and C: before a save, as {path: (bytes, stamp)}.

    D:\\WORK holds FILE_COUNT sources of 1 to 64 KiB; half of them have
    an older copy on C:\\WORK (other content, other size).  C: also holds
    files that the save must leave alone: some in WORK that are not on D:,
    some elsewhere.
    """
    rng = random.Random(WORKLOAD_SEED)
    d, c = {}, {}
    names = ["F%03d.DAT" % i for i in range(FILE_COUNT)]
    for name in names:
        d[WORK + "/" + name] = (_random_bytes(rng, rng.randint(1024, 65536)),
                                SOURCE_STAMP)
    for name in sorted(rng.sample(names, FILE_COUNT // 2)):
        c[WORK + "/" + name] = (_random_bytes(rng, rng.randint(1024, 65536)),
                                OLD_STAMP)
    for path, size in (("WORK/NOTES.TXT", 700), ("WORK/ZZ.DAT", 40000),
                       ("README.TXT", 300), ("OTHER/A.DAT", 5000),
                       ("OTHER/B.DAT", 65536)):
        c[path] = (_random_bytes(rng, size), OTHER_STAMP)
    return d, c


def write_tree(root, tree, directories=()):
    for path in directories:
        os.makedirs(os.path.join(root, path), exist_ok=True)
    for path, (data, stamp) in tree.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        os.utime(full, (stamp, stamp))


def read_tree(root):
    """{path: (bytes, stamp)} of the regular files under root."""
    tree = {}
    for top, dirs, files in os.walk(root):
        for name in files:
            full = os.path.join(top, name)
            with open(full, "rb") as f:
                tree[os.path.relpath(full, root)] = (
                    f.read(), int(os.lstat(full).st_mtime))
    return tree


# ---- the kernel ------------------------------------------------------------

def kernel_release():
    """The release that Debian's linux-image-amd64 depends on, else the
    newest one with both a /boot/vmlinuz and its modules."""
    have = [n[len("vmlinuz-"):] for n in os.listdir("/boot")
            if n.startswith("vmlinuz-")]
    have = [r for r in have if os.path.isdir("/lib/modules/" + r)]
    try:
        depends = subprocess.run(
            ["dpkg-query", "-W", "-f=${Depends}", "linux-image-amd64"],
            capture_output=True, text=True).stdout
        for release in re.findall(r"linux-image-(\S+)", depends):
            if release in have:
                return release
    except OSError:
        pass
    if not have:
        raise SystemExit("no kernel in /boot with modules: "
                         "install linux-image-amd64")
    return sorted(have, key=lambda r: [int(x) if x.isdigit() else x
                                       for x in re.split(r"(\d+)", r)])[-1]


# The compressors a bzImage's payload may use, by the magic it starts with.
_PAYLOADS = (
    (b"\xfd7zXZ\x00", lambda data: lzma.LZMADecompressor().decompress(data)),
    (b"\x1f\x8b\x08", None),
    (b"\x28\xb5\x2f\xfd", None),
)


def extract_vmlinux(bzimage):
    """The uncompressed ELF kernel inside a bzImage.

    The payload is found by its compressor's magic; each place that magic
    occurs is tried until one decompresses to an ELF image.  Booting it
    directly (qemu's PVH entry) skips the decompressor, which under TCG
    takes seconds.
    """
    with open(bzimage, "rb") as f:
        image = f.read()
    for magic, decompress in _PAYLOADS:
        at = image.find(magic)
        while at >= 0:
            try:
                if decompress is not None:
                    out = decompress(image[at:])
                else:
                    out = _decompress_with_tool(magic, image[at:])
                if out[:4] == b"\x7fELF":
                    return out
            except (lzma.LZMAError, OSError, subprocess.CalledProcessError):
                pass
            at = image.find(magic, at + 1)
    raise SystemExit("no compressed kernel found in " + bzimage)


def _decompress_with_tool(magic, data):
    tool = ["gzip", "-dc"] if magic.startswith(b"\x1f\x8b") else ["zstd", "-dc"]
    # The payload is followed by the rest of the bzImage, which the tools
    # report as trailing garbage; what they wrote before that is the kernel.
    run = subprocess.run(tool, input=data, capture_output=True)
    return run.stdout


def module_order(release, wanted):
    """The module files to insmod, each after what it depends on."""
    base = "/lib/modules/" + release
    deps = {}
    with open(base + "/modules.dep") as f:
        for line in f:
            path, _, rest = line.partition(":")
            deps[path] = rest.split()
    by_name = {os.path.basename(p).split(".ko")[0].replace("-", "_"): p
               for p in deps}
    order = []

    def visit(path):
        if path in order:
            return
        for dep in deps[path]:
            visit(dep)
        order.append(path)

    for name in wanted:
        visit(by_name[name])
    return order


# ---- the initramfs ---------------------------------------------------------

def cpio_entry(name, data=b"", mode=0o100644, mtime=0, rdev=(0, 0)):
    """One entry of a newc cpio archive, as the kernel's unpacker reads it.
    Written here rather than by cpio(1) so that /dev/console and the
    sources' stamps need no root and no staging tree."""
    name_bytes = name.encode() + b"\0"
    fields = (0, mode, 0, 0, 1, mtime, len(data), 0, 0,
              rdev[0], rdev[1], len(name_bytes), 0)
    header = b"070701" + b"".join(b"%08X" % v for v in fields)
    out = header + name_bytes
    out += b"\0" * (-len(out) % 4)
    out += data + b"\0" * (-len(data) % 4)
    return out


def cpio_trailer():
    out = cpio_entry("TRAILER!!!", mode=0)
    return out + b"\0" * (-len(out) % 512)


def directory(name):
    return cpio_entry(name, mode=0o040755)


def base_cpio(d_tree):
    """busybox, init and the sources."""
    parts = [directory(p) for p in (
        "bin", "dev", "proc", "sys", "tmp", "mnt", "mnt/c", "ram",
        "ram/" + WORK, "lib", "lib/modules")]
    parts.append(cpio_entry("dev/console", mode=0o020600, rdev=(5, 1)))
    with open("/bin/busybox", "rb") as f:
        parts.append(cpio_entry("bin/busybox", f.read(), mode=0o100755))
    parts.append(cpio_entry("init", INIT.encode(), mode=0o100755))
    for path, (data, stamp) in sorted(d_tree.items()):
        parts.append(cpio_entry("ram/" + path, data, mtime=stamp))
    return b"".join(parts)


def modules_cpio(release, fs):
    """The modules for C: on fs, and the order to load them in."""
    parts, order = [], []
    for path in module_order(release, GUEST_MODULES + (fs,)):
        name = os.path.basename(path)
        with open("/lib/modules/%s/%s" % (release, path), "rb") as f:
            parts.append(cpio_entry("lib/modules/" + name, f.read()))
        order.append(name)
    parts.append(cpio_entry("lib/modules/order",
                            ("\n".join(order) + "\n").encode()))
    return b"".join(parts)


def keepwork_cpio(binary):
    with open(binary, "rb") as f:
        data = f.read()
    return cpio_entry("bin/keepwork", data, mode=0o100755) + cpio_trailer()


# ---- the disk images -------------------------------------------------------

def make_image(path, fs, c_tree, scratch):
    """A formatted C: holding c_tree, made on a loop mount (needs root)."""
    with open(path, "wb") as f:
        f.truncate(IMAGE_BYTES)
    subprocess.run(MKFS[fs] + [path], check=True, stdout=subprocess.DEVNULL)
    mnt = tempfile.mkdtemp(dir=scratch)
    subprocess.run(["mount", "-o", "loop", path, mnt], check=True)
    try:
        write_tree(mnt, c_tree, directories=(WORK, NEIGHBOUR))
    finally:
        subprocess.run(["umount", mnt], check=True)
        os.rmdir(mnt)


# ---- the cache -------------------------------------------------------------

class Guest:
    """The built guest and its disks, in a cache directory."""

    def __init__(self, cache, file_systems):
        self.cache = cache
        self.release = kernel_release()
        os.makedirs(cache, exist_ok=True)
        with open(os.path.join(cache, "lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            self._build(file_systems)
        self.vmlinux = os.path.join(cache, "vmlinux")
        self.base = os.path.join(cache, "base.cpio")
        self.d_root = os.path.join(cache, "d")
        self.c_root = os.path.join(cache, "c")

    def image(self, fs):
        return os.path.join(self.cache, fs + ".img")

    def _digest(self):
        h = hashlib.sha256()
        with open(__file__, "rb") as f:
            h.update(f.read())
        for path in ("/boot/vmlinuz-" + self.release, "/bin/busybox",
                     "/lib/modules/%s/modules.dep" % self.release):
            st = os.stat(path)
            h.update(("%s %d %d\n" % (path, st.st_size, st.st_mtime)).encode())
        return h.hexdigest()

    def _build(self, file_systems):
        stamp_path = os.path.join(self.cache, "built.json")
        digest = self._digest()
        try:
            with open(stamp_path) as f:
                built = json.load(f)
        except (OSError, ValueError):
            built = {}
        if built.get("digest") != digest:
            built = {"digest": digest, "images": []}
            for name in os.listdir(self.cache):
                if name != "lock":
                    full = os.path.join(self.cache, name)
                    if os.path.isdir(full):
                        shutil.rmtree(full)
                    else:
                        os.unlink(full)
            d_tree, c_tree = workload()
            write_tree(os.path.join(self.cache, "d"), d_tree)
            write_tree(os.path.join(self.cache, "c"), c_tree,
                       directories=(WORK, NEIGHBOUR))
            with open(os.path.join(self.cache, "vmlinux"), "wb") as f:
                f.write(extract_vmlinux("/boot/vmlinuz-" + self.release))
            with open(os.path.join(self.cache, "base.cpio"), "wb") as f:
                f.write(base_cpio(d_tree))
            self._save(stamp_path, built)
        c_tree = None
        for fs in file_systems:
            if fs in built["images"]:
                continue
            if c_tree is None:
                c_tree = read_tree(os.path.join(self.cache, "c"))
            make_image(self.image(fs), fs, c_tree, self.cache)
            with open(self._modules(fs), "wb") as f:
                f.write(modules_cpio(self.release, fs))
            built["images"].append(fs)
            self._save(stamp_path, built)

    @staticmethod
    def _save(path, built):
        with open(path + ".new", "w") as f:
            json.dump(built, f)
        os.replace(path + ".new", path)

    def _modules(self, fs):
        return os.path.join(self.cache, "modules-%s.cpio" % fs)

    def initrd(self, fs, keepwork, path):
        """The guest's initrd for C: on fs, with this keepwork, written to
        path."""
        with open(path, "wb") as out:
            for part in (self.base, self._modules(fs)):
                with open(part, "rb") as f:
                    out.write(f.read())
            out.write(keepwork_cpio(keepwork))
