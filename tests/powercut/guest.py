"""The guest of the power-cut test, and the disks it saves to.

The guest is Debian's kernel, booted directly as an uncompressed vmlinux
under qemu's TCG, with an initramfs of busybox, the modules of the virtio
disk and of the file systems, and the sources of the save: rootfs is a
RAM file system, so /ram/WORK in it is D:\\WORK.  C: is the virtio disk,
mounted at /mnt/c.

Booting takes seconds under TCG, so the guest boots once: up to where it
waits for its orders on the serial console, with every module loaded but
the disk's driver, and its state is saved.  Each cut restores that state
with a disk of its own, served by disk.py, and a cache mode of its own;
the disk's driver, loaded only then, finds both as a fresh boot would.

What is built once is kept in a cache directory (the build directory's
powercut/cache), keyed by a digest of what it was built from:
  vmlinux             the kernel
  base.cpio           busybox, init, modules, the sources
  d/, c/              the trees of D: and C: before a save, on the host
  <fs>.img            a formatted C: holding c/, for each file system
  state-<digest>.bin  the booted guest, for one keepwork and watcher
The keepwork binary and the watcher (watch.cpp) go into a small cpio of
their own, appended to base.cpio (the kernel unpacks them as one
archive), so a rebuilt keepwork needs a new boot but no new guest.
"""
import calendar
import fcntl
import hashlib
import lzma
import os
import random
import re
import select
import shlex
import shutil
import socket
import subprocess
import tempfile
import time
import zlib

FILE_SYSTEMS = ("ext4", "xfs", "btrfs")

# A little over the 300 MB that mkfs.xfs asks for at the least; every
# image has this size, the saved guest's blank disk too.
IMAGE_BYTES = 320 << 20
MKFS = {
    "ext4": ["mkfs.ext4", "-q", "-F"],
    "xfs": ["mkfs.xfs", "-q", "-f"],
    "btrfs": ["mkfs.btrfs", "-q", "-f"],
}

# The modules loaded at boot, each after what it depends on (modules.dep);
# crc32c is what ext4, jbd2, xfs and btrfs ask the crypto API for.  The
# disk's driver is loaded after the restore.
BOOT_MODULES = ("virtio_pci", "crc32c_generic") + FILE_SYSTEMS
DISK_MODULES = ("virtio_blk",)

WORKLOAD_SEED = 20240601
# More files than one group of copies that wait for one flush (1,024).
FILE_COUNT = 1200
FILE_BYTES = (512, 4 << 10)
REPLACED = FILE_COUNT // 2     # sources with an older copy on C:
SOURCE_STAMP = calendar.timegm((2024, 6, 1, 0, 0, 0))
OLD_STAMP = calendar.timegm((2020, 1, 1, 0, 0, 0))
OTHER_STAMP = calendar.timegm((2023, 3, 14, 15, 9, 26))
WORK = "WORK"           # the directory saved, on D: and on C:
NEIGHBOUR = "NEIGHBOR"  # where the neighbour process writes, on C:

BOOT_TIMEOUT = 300      # seconds; stops a hang only
BOOT_ATTEMPTS = 2

# The disk's physical sector, which a write to it is kept whole within,
# as on most disks today.  A disk that may tear a write at any 512-byte
# sector tears ext4's 1 KiB superblock, which its checksum then refuses.
ATOMIC_BYTES = 4096

# PID 1.  The lines it prints that start with "KW-" are the markers that
# the host reads (the watcher prints one, "KW-MARK", at the change that
# the cut is aimed at); the orders it waits for are "GO <fs> <neighbour>
# <kind> <count>" (the watcher's, or "none 0" for no watcher), and a
# character or two of the console's input may be lost on the restore.
# keepwork gets the descriptor limits that systemd gives a service, which
# let it raise its own to what full groups of copies need.
INIT = r"""#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s /bin
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while read m; do
  insmod /lib/modules/$m || echo "KW-FAIL insmod $m"
done < /lib/modules/boot
stty -echo
echo "KW-READY"
while read line; do
  case "$line" in *GO\ *) set -- ${line#*GO }; break ;; esac
done
fs=$1 neighbour=$2 kind=$3 count=$4
while read m; do
  insmod /lib/modules/$m || echo "KW-FAIL insmod $m"
done < /lib/modules/disk
i=0
while [ ! -b /dev/vda ] && [ $i -lt 400 ]; do usleep 25000; i=$((i+1)); done
echo "KW-SECTOR $(cat /sys/block/vda/queue/physical_block_size)"
echo "KW-CACHE $(cat /sys/block/vda/queue/write_cache)"
if ! mount -t $fs /dev/vda /mnt/c; then
  echo "KW-FAIL mount $fs"
  exec sleep 100000
fi
# The neighbour: another program that makes its own file durable, over
# and over, and with it whatever the file system commits alongside.
if [ "$neighbour" = 1 ]; then
  ( while :; do
      dd if=/dev/zero of=/mnt/c/NEIGHBOR/LOOP.DAT bs=4096 count=4 \
         conv=fsync 2>/dev/null
    done ) &
  usleep 200000
fi
if [ "$kind" != none ] && ! /bin/watch /mnt/c/WORK $kind $count; then
  echo "KW-FAIL watch"
  exec sleep 100000
fi
cd /ram/WORK
ulimit -H -n 524288
ulimit -S -n 1024
echo "KW-START"
KEEPWORK_DRIVE_D=/ram KEEPWORK_DRIVE_C=/mnt/c TZ=UTC0 /bin/keepwork
echo "KW-EXIT $?"
exec sleep 100000
"""


def qemu_command(vmlinux, initrd, drive, atomic=ATOMIC_BYTES):
    """The one machine that boots, is saved and is restored; `drive` is
    its disk's file and cache options, `atomic` the physical sector that
    its disk shows (the logical sector is 512 bytes)."""
    # qemu64 boots faster under TCG than "max", whose extensions the
    # kernel would use at an emulated cost.  The kernel's self-tests of
    # its ciphers are of no use to this guest, and under TCG one of them
    # once spun until the boot timed out ("soft lockup" in cryptomgr_test).
    return ["qemu-system-x86_64", "-accel", "tcg,thread=multi",
            "-cpu", "qemu64", "-smp", "2", "-m", "512",
            "-nodefaults", "-no-user-config", "-display", "none",
            "-serial", "stdio", "-no-reboot",
            "-kernel", vmlinux, "-initrd", initrd,
            "-append", "console=ttyS0 quiet panic=-1 cryptomgr.notests",
            "-drive", drive + ",format=raw,if=virtio",
            "-global", "virtio-blk-pci.physical_block_size=%d" % atomic]


def restore_command(vmlinux, initrd, disk_socket, cache, atomic, state):
    """The booted guest again, its disk served over NBD on disk_socket."""
    drive = "file=nbd:unix:%s,cache=%s" % (disk_socket, cache)
    return qemu_command(vmlinux, initrd, drive, atomic) + [
        "-monitor", "none", "-incoming", "exec:cat " + shlex.quote(state)]


def orders(fs, neighbour, kind, count):
    """What the restored guest is told on its console: the file system,
    whether the neighbour runs, and the change the watcher marks (kind
    "none" for no watcher)."""
    return ("\nGO %s %d %s %d\n" % (fs, neighbour, kind, count)).encode()


# ---- the workload ----------------------------------------------------------

def _random_bytes(rng, size):
    # No zero byte: a zero in a copy then always means a block that was
    # never written.
    return rng.randbytes(size).replace(b"\0", b"\x01")


def workload():
    """The trees of D: and C: before a save, as {path: (bytes, stamp)}.

    D:\\WORK holds FILE_COUNT sources of FILE_BYTES; REPLACED of them
    have an older copy on C:\\WORK (other content, other size).  C: also holds
    files that the save must leave alone: some in WORK that are not on D:,
    some elsewhere.
    """
    rng = random.Random(WORKLOAD_SEED)
    d, c = {}, {}
    names = ["F%04d.DAT" % i for i in range(FILE_COUNT)]
    for name in names:
        d[WORK + "/" + name] = (_random_bytes(rng, rng.randint(*FILE_BYTES)),
                                SOURCE_STAMP)
    for name in sorted(rng.sample(names, REPLACED)):
        c[WORK + "/" + name] = (_random_bytes(rng, rng.randint(*FILE_BYTES)),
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
    depends = subprocess.run(
        ["dpkg-query", "-W", "-f=${Depends}", "linux-image-amd64"],
        capture_output=True, text=True).stdout
    for release in re.findall(r"linux-image-(\S+)", depends):
        if release in have:
            return release
    if not have:
        raise SystemExit("no kernel in /boot with its modules: "
                         "run scripts/install-deps test")
    return sorted(have, key=lambda r: [int(x) if x.isdigit() else x
                                       for x in re.split(r"(\d+)", r)])[-1]


def _unxz(data):
    return lzma.LZMADecompressor().decompress(data)


def _gunzip(data):
    return zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(data)


# The compressors a bzImage's payload may have, by the magic it starts with.
PAYLOADS = ((b"\xfd7zXZ\x00", _unxz), (b"\x1f\x8b\x08", _gunzip))


def extract_vmlinux(bzimage):
    """The uncompressed ELF kernel inside a bzImage.

    The payload is found by its compressor's magic; each place the magic
    occurs is tried until one decompresses to an ELF image.  Booted
    directly (through its PVH entry), it spares the decompressor, which
    takes seconds under TCG.
    """
    with open(bzimage, "rb") as f:
        image = f.read()
    for magic, decompress in PAYLOADS:
        at = image.find(magic)
        while at >= 0:
            try:
                out = decompress(image[at:])
                if out[:4] == b"\x7fELF":
                    return out
            except (lzma.LZMAError, zlib.error):
                pass
            at = image.find(magic, at + 1)
    raise SystemExit("no compressed kernel found in " + bzimage)


def module_order(release, wanted, loaded=()):
    """The module files to insmod for `wanted`, each after what it depends
    on, leaving out those in `loaded`."""
    deps = {}
    with open("/lib/modules/%s/modules.dep" % release) as f:
        for line in f:
            path, _, rest = line.partition(":")
            deps[path] = rest.split()
    by_name = {os.path.basename(p).split(".ko")[0].replace("-", "_"): p
               for p in deps}
    order = []

    def visit(path):
        if path in order or path in loaded:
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
    Written here rather than by cpio(1), so that /dev/console and the
    sources' stamps need neither root nor a staging tree."""
    name_bytes = name.encode() + b"\0"
    fields = (0, mode, 0, 0, 1, mtime, len(data), 0, 0,
              rdev[0], rdev[1], len(name_bytes), 0)
    out = b"070701" + b"".join(b"%08X" % v for v in fields) + name_bytes
    out += b"\0" * (-len(out) % 4)
    return out + data + b"\0" * (-len(data) % 4)


def base_cpio(release, d_tree):
    """Everything of the initramfs but keepwork and the trailer."""
    parts = [cpio_entry(p, mode=0o040755) for p in (
        "bin", "dev", "proc", "sys", "tmp", "mnt", "mnt/c", "ram",
        "ram/" + WORK, "lib", "lib/modules")]
    parts.append(cpio_entry("dev/console", mode=0o020600, rdev=(5, 1)))
    with open("/bin/busybox", "rb") as f:
        parts.append(cpio_entry("bin/busybox", f.read(), mode=0o100755))
    parts.append(cpio_entry("init", INIT.encode(), mode=0o100755))
    boot = module_order(release, BOOT_MODULES)
    for list_name, paths in (("boot", boot), ("disk", module_order(
            release, DISK_MODULES, loaded=boot))):
        for path in paths:
            with open("/lib/modules/%s/%s" % (release, path), "rb") as f:
                parts.append(cpio_entry(
                    "lib/modules/" + os.path.basename(path), f.read()))
        names = "".join(os.path.basename(p) + "\n" for p in paths)
        parts.append(cpio_entry("lib/modules/" + list_name, names.encode()))
    for path, (data, stamp) in sorted(d_tree.items()):
        parts.append(cpio_entry("ram/" + path, data, mtime=stamp))
    return b"".join(parts)


def programs_cpio(programs):
    """The programs built with keepwork, {name in /bin: path}."""
    out = b""
    for name, path in sorted(programs.items()):
        with open(path, "rb") as f:
            out += cpio_entry("bin/" + name, f.read(), mode=0o100755)
    out += cpio_entry("TRAILER!!!", mode=0)
    return out + b"\0" * (-len(out) % 512)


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

    def __init__(self, cache):
        self.cache = cache
        self.release = kernel_release()
        self.vmlinux = os.path.join(cache, "vmlinux")
        self.base = os.path.join(cache, "base.cpio")
        self.d_root = os.path.join(cache, "d")
        self.c_root = os.path.join(cache, "c")
        os.makedirs(cache, exist_ok=True)
        with self._locked():
            self._build()

    def image(self, fs):
        return os.path.join(self.cache, fs + ".img")

    def _locked(self):
        lock = open(os.path.join(self.cache, "lock"), "w")
        fcntl.flock(lock, fcntl.LOCK_EX)
        return lock

    def _digest(self):
        h = hashlib.sha256()
        with open(__file__, "rb") as f:
            h.update(f.read())
        for path in ("/boot/vmlinuz-" + self.release, "/bin/busybox",
                     "/lib/modules/%s/modules.dep" % self.release):
            st = os.stat(path)
            h.update(("%s %d %d\n" % (path, st.st_size, st.st_mtime)).encode())
        return h.hexdigest()

    def _build(self):
        stamp = os.path.join(self.cache, "built")
        digest = self._digest()
        try:
            with open(stamp) as f:
                if f.read() == digest:
                    return
        except OSError:
            pass
        for name in os.listdir(self.cache):
            if name.startswith("state-"):
                os.unlink(os.path.join(self.cache, name))
        d_tree, c_tree = workload()
        for root in (self.d_root, self.c_root):
            shutil.rmtree(root, ignore_errors=True)
        write_tree(self.d_root, d_tree)
        write_tree(self.c_root, c_tree, directories=(WORK, NEIGHBOUR))
        with open(self.vmlinux, "wb") as f:
            f.write(extract_vmlinux("/boot/vmlinuz-" + self.release))
        with open(self.base, "wb") as f:
            f.write(base_cpio(self.release, d_tree))
        for fs in FILE_SYSTEMS:
            make_image(self.image(fs), fs, c_tree, self.cache)
        with open(stamp, "w") as f:
            f.write(digest)

    def booted(self, programs, scratch):
        """The initrd with these programs ({name in /bin: path}: keepwork
        and the watcher), and the saved state of the guest booted with
        it: (initrd, state)."""
        h = hashlib.sha256()
        for _, path in sorted(programs.items()):
            with open(path, "rb") as f:
                h.update(hashlib.sha256(f.read()).digest())
        key = h.hexdigest()[:16]
        initrd = os.path.join(self.cache, "initrd-%s" % key)
        state = os.path.join(self.cache, "state-%s.bin" % key)
        with self._locked():
            if not os.path.exists(state):
                for name in os.listdir(self.cache):
                    if name.startswith(("state-", "initrd-")):
                        os.unlink(os.path.join(self.cache, name))
                with open(self.base, "rb") as f:
                    data = f.read()
                with open(initrd, "wb") as f:
                    f.write(data + programs_cpio(programs))
                self._boot_and_save(initrd, state, scratch)
        return initrd, state

    def _boot_and_save(self, initrd, state, scratch):
        """Boots the guest to where it waits for orders and saves it.  A
        boot that hangs under emulation says nothing of keepwork, so it is
        tried once more; one that reports a failure is not."""
        for _ in range(BOOT_ATTEMPTS):
            said = self._boot_once(initrd, state, scratch)
            if said is None:
                return
            if b"KW-FAIL" in said:
                break
        raise SystemExit("the guest did not boot:\n"
                         + said.decode("latin-1")[-3000:])

    def _boot_once(self, initrd, state, scratch):
        """One boot, saved where it comes to wait for orders: None, else
        what the guest said.  The disk it has then is a blank one, which
        its driver never sees."""
        blank = os.path.join(scratch, "blank.img")
        with open(blank, "wb") as f:
            f.truncate(IMAGE_BYTES)
        monitor = os.path.join(scratch, "monitor")
        qemu = subprocess.Popen(
            qemu_command(self.vmlinux, initrd, "file=%s,cache=none" % blank)
            + ["-monitor", "unix:%s,server=on,wait=off" % monitor],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        try:
            said = _wait_for(qemu.stdout, b"KW-READY", BOOT_TIMEOUT)
            if b"KW-FAIL" in said or b"KW-READY" not in said:
                return said
            _save_state(monitor, state)
            return None
        finally:
            qemu.kill()
            qemu.wait()
            for path in (blank, monitor):
                if os.path.exists(path):
                    os.unlink(path)


def _wait_for(stream, marker, timeout):
    """What the guest says until it says marker, or stops, or times out."""
    said = b""
    deadline = time.monotonic() + timeout
    while marker not in said:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            break
        data = os.read(stream.fileno(), 65536)
        if not data:
            break
        said += data
    return said


def _save_state(monitor, state):
    """Migrates the running guest into the file `state`, through qemu's
    human monitor.  A guest saved running is restored running.  The file
    gets its name only once the command writing it has written all of it,
    which is after qemu calls the migration complete."""
    conn = socket.socket(socket.AF_UNIX)
    conn.connect(monitor)
    conn.settimeout(BOOT_TIMEOUT)
    partial = shlex.quote(state + ".part")

    def ask(command):
        conn.sendall(command.encode() + b"\n")
        time.sleep(0.2)
        return conn.recv(1 << 20).decode("latin-1")

    ask('migrate "exec:cat > %s && mv %s %s"'
        % (partial, partial, shlex.quote(state)))
    deadline = time.monotonic() + BOOT_TIMEOUT
    while not os.path.exists(state):
        status = ask("info migrate")
        if "failed" in status or time.monotonic() > deadline:
            raise SystemExit("saving the guest failed:\n" + status)
    conn.close()
