#!/usr/bin/env python3
"""A disk with a volatile write cache, served to qemu over NBD.

A real disk may answer a write before the data is on its platters or in
its flash, and keep it in a cache that a power cut empties: what it had
not yet written is lost, in any order, a write of many sectors perhaps
in part.  Only a flush, or a write that asks for Force Unit Access,
waits until the data is kept.  qemu writes a raw image file through the
host's page cache, which a killed emulator never loses, so this server
stands in for the disk: it holds every write since the last flush, and
when the connection ends (the emulator is killed) it keeps a random
subset of them, each whole or torn at a sector, and drops the rest.
The sector that a write may be torn at is the disk's atomic unit: 512
bytes, or (--atomic) the 4 KiB physical sector of most disks today,
which the guest is told of.

The image file is what the disk holds for good.  Reads see the newest
data, held or not.  The server speaks the fixed newstyle handshake with
NBD_OPT_GO (or NBD_OPT_EXPORT_NAME) and simple replies; it advertises
flushes and FUA, nothing else, and takes requests one at a time, so a
flush covers every write received before it.

  disk.py --image c.img --fd 3 --seed 7 --keep 0.4 --report cut.json

serves one connection on the listening Unix socket passed as fd 3, then
cuts and writes what it kept to the report (JSON).  It prints "flush N
BYTES" on its standard output once it has done the N-th flush, BYTES
being what its flushes have kept so far.  With --cut-at BYTES the power
fails as the flush comes that would bring that to BYTES or more: a cut
when the cache holds the most, aimed at the bytes at stake rather than
at the flushes, which are many and mostly of little.  The disk cuts
then, prints "cut", and answers nothing more; a line "cut BYTES" on its
standard input sets BYTES while it serves.
"""
import argparse
import json
import os
import random
import socket
import struct
import sys
import threading

SECTOR = 512
LARGEST_REQUEST = 32 << 20

INIT_MAGIC = b"NBDMAGIC"
OPTION_MAGIC = 0x49484156454F5054          # "IHAVEOPT"
REPLY_MAGIC = 0x3E889045565A9              # option replies
REQUEST_MAGIC = 0x25609513
SIMPLE_REPLY_MAGIC = 0x67446698

FLAG_FIXED_NEWSTYLE = 1 << 0               # handshake flags
FLAG_NO_ZEROES = 1 << 1
FLAG_HAS_FLAGS = 1 << 0                    # transmission flags
FLAG_SEND_FLUSH = 1 << 2
FLAG_SEND_FUA = 1 << 3
TRANSMISSION_FLAGS = FLAG_HAS_FLAGS | FLAG_SEND_FLUSH | FLAG_SEND_FUA

OPT_EXPORT_NAME, OPT_ABORT, OPT_INFO, OPT_GO = 1, 2, 6, 7
REP_ACK, REP_INFO = 1, 3
REP_ERR_UNSUP = (1 << 31) + 1
REP_ERR_INVALID = (1 << 31) + 3
INFO_EXPORT, INFO_BLOCK_SIZE = 0, 3

CMD_READ, CMD_WRITE, CMD_DISC, CMD_FLUSH = 0, 1, 2, 3
CMD_FLAG_FUA = 1 << 0
EINVAL = 22


class Cache:
    """The disk's state: the image file, kept for good, and the writes
    held since the last flush, oldest first."""

    def __init__(self, fd, atomic=SECTOR):
        self.fd, self.atomic = fd, atomic
        self.size = os.fstat(fd).st_size
        self.held = []          # (offset, data, fua)
        self.newest = {}        # sector -> its newest held data
        self.counts = dict.fromkeys(("writes", "fua", "flushes", "flushed"),
                                    0)

    def fits(self, offset, length):
        return (offset % SECTOR == 0 and length % SECTOR == 0
                and 0 <= offset and offset + length <= self.size)

    def read(self, offset, length):
        data = bytearray(os.pread(self.fd, length, offset))
        data.extend(bytes(length - len(data)))
        if self.newest:
            first = offset // SECTOR
            for i in range(length // SECTOR):
                sector = self.newest.get(first + i)
                if sector is not None:
                    data[i * SECTOR:(i + 1) * SECTOR] = sector
        return bytes(data)

    def write(self, offset, data, fua):
        self.counts["writes"] += 1
        self.counts["fua"] += fua
        view = memoryview(data)
        self.held.append((offset, view, fua))
        first = offset // SECTOR
        for i in range(len(data) // SECTOR):
            self.newest[first + i] = view[i * SECTOR:(i + 1) * SECTOR]

    def held_bytes(self):
        return sum(len(data) for _, data, _ in self.held)

    def flush(self):
        self.counts["flushes"] += 1
        self.counts["flushed"] += self.held_bytes()
        for offset, data, _ in self.held:
            os.pwrite(self.fd, data, offset)
        self.held, self.newest = [], {}

    def cut(self, choose):
        """The power fails: each held write keeps as many of its atomic
        pieces as choose(pieces) says, from its start (all of a FUA
        write), in the order they came, so that a later write kept wins.
        Returns how many were held, kept whole, torn and lost."""
        tally = dict.fromkeys(("held", "whole", "torn", "lost"), 0)
        for offset, data, fua in self.held:
            ends = self.piece_ends(offset, len(data))
            kept = len(ends) if fua else choose(len(ends))
            tally["held"] += 1
            tally["whole" if kept == len(ends) else
                  "lost" if kept == 0 else "torn"] += 1
            if kept:
                os.pwrite(self.fd, data[:ends[kept - 1]], offset)
        self.held, self.newest = [], {}
        return tally

    def piece_ends(self, offset, length):
        """Where the atomic pieces of a write end, from its start."""
        first = (offset // self.atomic + 1) * self.atomic
        return [end - offset for end in range(first, offset + length,
                                               self.atomic)] + [length]


def random_choice(rng, keep):
    """Each write kept whole with the chance `keep`; else, as often, torn
    at a sector drawn at random, or lost."""
    def choose(pieces):
        draw = rng.random()
        if draw < keep:
            return pieces
        if pieces > 1 and draw < keep + (1 - keep) / 2:
            return rng.randrange(1, pieces)
        return 0
    return choose


class Closed(Exception):
    """The client has gone: the emulator was killed, or disconnected."""


def receive(conn, length):
    data = bytearray()
    while len(data) < length:
        part = conn.recv(min(length - len(data), 1 << 20))
        if not part:
            raise Closed()
        data.extend(part)
    return bytes(data)


def option_reply(conn, option, kind, data=b""):
    conn.sendall(struct.pack(">QIII", REPLY_MAGIC, option, kind, len(data))
                 + data)


def export_info(cache):
    return struct.pack(">HQH", INFO_EXPORT, cache.size, TRANSMISSION_FLAGS)


def block_size_info(cache):
    return struct.pack(">HIII", INFO_BLOCK_SIZE, SECTOR,
                       max(cache.atomic, 4096), LARGEST_REQUEST)


def negotiate(conn, cache):
    """The handshake, up to the transmission phase.  False if the client
    ended it."""
    handshake_flags = FLAG_FIXED_NEWSTYLE | FLAG_NO_ZEROES
    conn.sendall(INIT_MAGIC + struct.pack(">QH", OPTION_MAGIC,
                                          handshake_flags))
    client_flags, = struct.unpack(">I", receive(conn, 4))
    while True:
        magic, option, length = struct.unpack(">QII", receive(conn, 16))
        data = receive(conn, length)
        if magic != OPTION_MAGIC:
            return False
        if option == OPT_EXPORT_NAME:
            conn.sendall(struct.pack(">QH", cache.size, TRANSMISSION_FLAGS)
                         + (b"" if client_flags & FLAG_NO_ZEROES
                            else bytes(124)))
            return True
        if option == OPT_ABORT:
            option_reply(conn, option, REP_ACK)
            return False
        if option not in (OPT_INFO, OPT_GO):
            option_reply(conn, option, REP_ERR_UNSUP)
            continue
        requests = _info_requests(data)
        if requests is None:
            option_reply(conn, option, REP_ERR_INVALID)
            continue
        option_reply(conn, option, REP_INFO, export_info(cache))
        if INFO_BLOCK_SIZE in requests:
            option_reply(conn, option, REP_INFO, block_size_info(cache))
        option_reply(conn, option, REP_ACK)
        if option == OPT_GO:
            return True


def _info_requests(data):
    """The information kinds that an NBD_OPT_INFO or _GO asks for, or
    None if it is malformed (the export's name is not looked at: there
    is one export)."""
    if len(data) < 6:
        return None
    name_length, = struct.unpack(">I", data[:4])
    rest = data[4 + name_length:]
    if len(rest) < 2:
        return None
    count, = struct.unpack(">H", rest[:2])
    if len(rest) != 2 + 2 * count:
        return None
    return struct.unpack(">%dH" % count, rest[2:])


def transmit(conn, cache, cut_at, said=None):
    """Serves requests until the client disconnects or goes; True if the
    flush that brings the bytes flushed to cut_at[0] came first (it is
    not answered; 0 is none, and another thread may change it).  Each
    flush done is told to said, a file, if there is one."""
    while True:
        magic, flags, kind, handle, offset, length = struct.unpack(
            ">IHHQQI", receive(conn, 28))
        if magic != REQUEST_MAGIC:
            return False
        payload = receive(conn, length) if kind == CMD_WRITE else b""
        if kind == CMD_DISC:
            return False
        if (kind == CMD_FLUSH and cut_at[0] > 0 and cache.counts["flushed"]
                + cache.held_bytes() >= cut_at[0]):
            return True
        error, data = _request(cache, flags, kind, offset, length, payload)
        conn.sendall(struct.pack(">IIQ", SIMPLE_REPLY_MAGIC, error, handle)
                     + data)
        if kind == CMD_FLUSH and said is not None:
            said.write("flush %d %d\n" % (cache.counts["flushes"],
                                           cache.counts["flushed"]))
            said.flush()


def _request(cache, flags, kind, offset, length, payload):
    """(error, data) for one request."""
    if kind == CMD_FLUSH:
        cache.flush()
        return 0, b""
    if kind not in (CMD_READ, CMD_WRITE) or length > LARGEST_REQUEST:
        return EINVAL, b""
    if not cache.fits(offset, length):
        return EINVAL, b""
    if kind == CMD_READ:
        return 0, cache.read(offset, length)
    cache.write(offset, payload, bool(flags & CMD_FLAG_FUA))
    return 0, b""


def serve(listener, image, choose, cut_at=(0,), said=None, atomic=SECTOR):
    """Serves one connection on `listener`, then cuts the power: when the
    connection ends, or as the flush comes that brings the bytes flushed
    to cut_at[0] (said, a file, is then told at once, as it is told each
    flush done; the client is not, and is read to its end).  Returns the
    report.  A write is torn only between pieces of `atomic` bytes."""
    fd = os.open(image, os.O_RDWR)
    try:
        cache = Cache(fd, atomic)
        conn, _ = listener.accept()
        listener.close()
        report = None
        try:
            if negotiate(conn, cache) and transmit(conn, cache, cut_at,
                                                   said):
                report = _cut(cache, choose, cut_at[0])
                if said is not None:
                    said.write("cut\n")
                    said.flush()
                while conn.recv(1 << 20):
                    pass
        except (Closed, ConnectionError):
            pass
        finally:
            conn.close()
        return report or _cut(cache, choose, 0)
    finally:
        os.close(fd)


def _cut(cache, choose, cut_at):
    report = dict(cache.counts, cut_at=cut_at)
    report.update(cache.cut(choose))
    return report


def _targets(cut_at):
    """Takes the bytes to cut at from each "cut BYTES" line of the input."""
    for line in sys.stdin:
        word, _, count = line.partition(" ")
        if word == "cut" and count.strip().isdigit():
            cut_at[0] = int(count)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", required=True)
    parser.add_argument("--fd", type=int, required=True,
                        help="a listening Unix socket")
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--keep", type=float, required=True,
                        help="the chance that a held write is kept whole")
    parser.add_argument("--report", required=True)
    parser.add_argument("--atomic", type=int, default=SECTOR,
                        help="the bytes that a write is torn between")
    parser.add_argument("--cut-at", type=int, default=0,
                        help="cut at the flush that brings the bytes "
                        "flushed to this")
    args = parser.parse_args()
    listener = socket.socket(fileno=args.fd)
    cut_at = [args.cut_at]
    threading.Thread(target=_targets, args=(cut_at,), daemon=True).start()
    report = serve(listener, args.image,
                   random_choice(random.Random(args.seed), args.keep),
                   cut_at, sys.stdout, args.atomic)
    with open(args.report + ".part", "w") as f:
        json.dump(report, f)
    os.rename(args.report + ".part", args.report)
    return 0


if __name__ == "__main__":
    sys.exit(main())
