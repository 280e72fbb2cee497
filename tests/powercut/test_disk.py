#!/usr/bin/env python3
"""The power-cut test's disk (disk.py), checked on its own.

qemu's own NBD client, qemu-io, writes to the server; then it aborts, as a
killed emulator would, or the server cuts at a flush and qemu-io is
killed, and the server cuts the power with a choice of what each held
write keeps that the row sets.  The image must then hold
exactly what the row says.  Without qemu-io (Debian's qemu-utils) the
test is skipped.
"""
import array
import fcntl
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import disk  # noqa: E402

SIZE = 1 << 20
ALL, NONE = "all", "none"


class Row:
    """qemu-io commands; what the cut keeps of each held write in turn
    (sectors, ALL or NONE); and the image after it, as (offset, length,
    byte) runs over zeros.  With cut_at the power fails as the flush
    comes that brings the bytes flushed to it; a write is torn only
    between pieces of `atomic` bytes."""

    def __init__(self, name, commands, keeps, expected, aborts=True,
                 cut_at=0, atomic=disk.SECTOR):
        self.name, self.commands, self.keeps = name, commands, keeps
        self.expected, self.aborts = expected, aborts
        self.cut_at, self.atomic = cut_at, atomic


ROWS = [
    Row("a flushed write outlives a cut that keeps nothing",
        ["write -P 0xa1 0 4k", "flush", "write -P 0xb2 0 4k"],
        [NONE], [(0, 4096, 0xa1)]),
    Row("a held write is lost",
        ["write -P 0xa1 8k 4k"], [NONE], []),
    Row("a FUA write is kept though nothing held is",
        ["write -P 0xa1 0 4k", "write -f -P 0xb2 16k 4k"],
        [NONE], [(16384, 4096, 0xb2)]),
    Row("every held write may be kept",
        ["write -P 0xa1 0 4k", "write -P 0xb2 4k 4k"],
        [ALL, ALL], [(0, 4096, 0xa1), (4096, 4096, 0xb2)]),
    Row("a write torn at a sector keeps its first sectors",
        ["write -P 0xa1 0 4k"], [3], [(0, 1536, 0xa1)]),
    Row("a write is torn only between its atomic pieces",
        ["write -P 0xa1 2k 8k"], [2], [(2048, 6144, 0xa1)], atomic=4096),
    Row("an older write kept under a newer one lost",
        ["write -P 0xa1 0 4k", "write -P 0xb2 0 4k"],
        [ALL, NONE], [(0, 4096, 0xa1)]),
    Row("of two writes kept, the newer wins",
        ["write -P 0xa1 0 4k", "write -P 0xb2 0 4k"],
        [ALL, ALL], [(0, 4096, 0xb2)]),
    Row("a newer write torn over an older one kept",
        ["write -P 0xa1 0 4k", "write -P 0xb2 0 4k"],
        [ALL, 2], [(0, 1024, 0xb2), (1024, 3072, 0xa1)]),
    Row("a FUA write is not undone by an older held write kept",
        ["write -P 0xa1 0 4k", "write -f -P 0xb2 0 4k"],
        [ALL], [(0, 4096, 0xb2)]),
    Row("a later write lost does not undo a FUA write",
        ["write -f -P 0xa1 0 4k", "write -P 0xb2 0 4k"],
        [NONE], [(0, 4096, 0xa1)]),
    Row("reads see what is held, and the flush at a clean close keeps it",
        ["write -P 0xa1 4k 4k", "read -P 0xa1 4k 4k"],
        [], [(4096, 4096, 0xa1)], aborts=False),
    Row("a cut as a flush comes: what it was to keep is held, and lost",
        ["write -P 0xa1 0 4k", "flush", "write -P 0xb2 4k 4k", "flush",
         "write -P 0xc3 8k 4k"],
        [NONE], [(0, 4096, 0xa1)], aborts=False, cut_at=4097),
    Row("a cut as a flush comes may keep what it held; nothing after it",
        ["write -P 0xa1 0 4k", "flush", "write -P 0xb2 4k 4k", "flush",
         "write -P 0xc3 8k 4k"],
        [ALL], [(0, 4096, 0xa1), (4096, 4096, 0xb2)], aborts=False,
        cut_at=8192),
]


def _wait_until_read(pipe, seconds=30):
    """Until the other end has read everything written to the pipe."""
    unread = array.array("i", [0])
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        fcntl.ioctl(pipe.fileno(), termios.FIONREAD, unread)
        if unread[0] == 0:
            return
        time.sleep(0.01)
    raise AssertionError("the server did not read its input")


def image_of(expected):
    data = bytearray(SIZE)
    for offset, length, byte in expected:
        data[offset:offset + length] = bytes([byte]) * length
    return bytes(data)


class Chooser:
    """The row's choices, in order; a write beyond them fails the row."""

    def __init__(self, keeps):
        self.keeps, self.asked = list(keeps), 0

    def __call__(self, sectors):
        keep = self.keeps[self.asked]
        self.asked += 1
        return {ALL: sectors, NONE: 0}.get(keep, keep)


@unittest.skipIf(shutil.which("qemu-io") is None, "no qemu-io (qemu-utils)")
class Served(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def cut(self, row):
        """Runs the row's commands through qemu-io; returns the server's
        report, the chooser, and the image."""
        image = os.path.join(self.dir, "disk.img")
        with open(image, "wb") as f:
            f.truncate(SIZE)
        path = os.path.join(self.dir, "socket")
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(path)
        listener.listen(1)
        chooser, out = Chooser(row.keeps), {}
        said_read, said_write = os.pipe()
        said = os.fdopen(said_write, "w")

        def serve():
            try:
                out["report"] = disk.serve(listener, image, chooser,
                                           [row.cut_at], said, row.atomic)
            except Exception as e:  # the row fails on it, below
                out["error"] = e
            finally:
                said.close()
        server = threading.Thread(target=serve)
        server.start()
        commands = row.commands + (["abort"] if row.aborts else [])
        client = _qemu_io(commands, path)
        told = os.fdopen(said_read)
        if row.cut_at:
            # The cut's word after the first flush, then the client's
            # death, as the emulator's.
            self.assertEqual([told.readline() for _ in range(2)],
                             ["flush 1 4096\n", "cut\n"])
            client.kill()
        said_by_client = client.communicate(timeout=60)[0]
        told.close()
        server.join(timeout=60)
        os.unlink(path)
        self.assertNotIn("error", out)
        self.assertNotIn("failed", said_by_client.lower(), said_by_client)
        with open(image, "rb") as f:
            return out["report"], chooser, f.read()

    def test_rows(self):
        for row in ROWS:
            with self.subTest(row=row.name):
                report, chooser, data = self.cut(row)
                self.assertEqual(chooser.asked, len(row.keeps), report)
                expected = image_of(row.expected)
                if data != expected:
                    self.fail("the image differs from byte %d on"
                              % _differs(data, expected))


class Program(unittest.TestCase):
    """disk.py as the power-cut test runs it: told on its input which
    flush to cut at after it has started, telling on its output what it
    did, and writing its report."""

    @unittest.skipIf(shutil.which("qemu-io") is None, "no qemu-io")
    def test_told_where_to_cut(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        image, path, report = (os.path.join(scratch, name)
                               for name in ("disk.img", "socket", "cut.json"))
        with open(image, "wb") as f:
            f.truncate(SIZE)
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(path)
        listener.listen(1)
        server = subprocess.Popen(
            [sys.executable, disk.__file__, "--image", image, "--fd",
             str(listener.fileno()), "--seed", "1", "--keep", "1",
             "--report", report], pass_fds=[listener.fileno()],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        listener.close()
        server.stdin.write("cut 5000\n")
        server.stdin.flush()
        # The server reads its input on a thread of its own: under load,
        # writes could reach it first and pass the flush to cut at.
        _wait_until_read(server.stdin)
        client = _qemu_io(["write -P 0xa1 0 4k", "flush",
                           "write -P 0xb2 4k 4k", "flush",
                           "write -P 0xc3 8k 4k"], path)
        self.assertEqual([server.stdout.readline() for _ in range(2)],
                         ["flush 1 4096\n", "cut\n"])
        client.kill()
        client.communicate(timeout=60)
        self.assertEqual(server.wait(timeout=60), 0)
        server.stdin.close()
        server.stdout.close()
        with open(report) as f:
            said = json.load(f)
        self.assertEqual((said["cut_at"], said["flushes"], said["held"],
                          said["whole"]), (5000, 1, 1, 1), said)
        with open(image, "rb") as f:
            self.assertEqual(f.read(), image_of([(0, 4096, 0xa1),
                                                 (4096, 4096, 0xb2)]))


def _qemu_io(commands, path):
    args = ["qemu-io", "-f", "raw", "-t", "writeback"]
    for command in commands:
        args += ["-c", command]
    return subprocess.Popen(args + ["nbd:unix:" + path],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)


def _differs(a, b):
    return next(i for i in range(len(a)) if a[i] != b[i])


class Random(unittest.TestCase):
    """What the power-cut test draws with: every outcome, and no other."""

    def test_outcomes(self):
        for keep, sectors, outcomes in (
                (0.0, 8, {"torn", "lost"}),
                (1.0, 8, {"whole"}),
                (0.5, 8, {"whole", "torn", "lost"}),
                (0.5, 1, {"whole", "lost"})):
            with self.subTest(keep=keep, sectors=sectors):
                choose = disk.random_choice(random.Random(1), keep)
                seen, torn_at = set(), set()
                for _ in range(2000):
                    kept = choose(sectors)
                    self.assertTrue(0 <= kept <= sectors)
                    seen.add("whole" if kept == sectors else
                             "lost" if kept == 0 else "torn")
                    if 0 < kept < sectors:
                        torn_at.add(kept)
                self.assertEqual(seen, outcomes)
                if "torn" in outcomes:
                    self.assertEqual(torn_at, set(range(1, sectors)))


if __name__ == "__main__":
    unittest.main()
