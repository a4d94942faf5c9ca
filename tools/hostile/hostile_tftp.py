"""A hostile TFTP server for the board's TFTP client (CRC variant), run in the peer namespace.

    python3 hostile_tftp.py ADDRESS [--rounds N] [--seed N]

Listens on ADDRESS port 69. Each read request gets the next scenario, from a transfer port of
its own: a block 65535 the client never asked for before the real blocks; junk and runts
before an ERROR without its terminator; a block ahead of the expected one and a wrong CRC,
then silence; a storm of duplicates of block 1 before the last block; a datagram of 60000
bytes; an ERROR with a message of 1400 bytes. Prints what it sent and what came back. Fails
(exit status 1) when an acknowledgement (anything but a request or a giving-up ERROR)
reaches port 69, or when a block number the
server never sent is acknowledged. Ends after N requests (or 120 s without one).
"""

import argparse
import random
import select
import socket
import struct
import sys
import time

BLOCK = 512


def say(*parts):
    print(" ".join(str(p) for p in parts), flush=True)


def crc32_msb(data):
    crc = 0
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def data(block, payload, crc=None):
    c = crc32_msb(payload) if crc is None else crc
    return struct.pack("!HHI", 3, block & 0xFFFF, c) + payload


def error(code, msg=b"", terminated=True):
    return struct.pack("!HH", 5, code) + msg + (b"\0" if terminated else b"")


class Transfer:
    def __init__(self, address, client, requests):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind((address, 0))
        self.client, self.requests = client, requests
        self.sent_blocks = set()
        self.acks = []
        self.bad = []

    def send(self, d):
        if d[:2] == b"\0\3" and len(d) >= 4:
            self.sent_blocks.add(struct.unpack("!H", d[2:4])[0])
        self.s.sendto(d, self.client)

    def listen(self, seconds):
        """Takes what the client sends for a while: its ACKs here, anything at port 69."""
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            r, _, _ = select.select([self.s, self.requests], [], [], left)
            for sock in r:
                d, src = sock.recvfrom(65536)
                op = struct.unpack("!H", d[:2])[0] if len(d) >= 2 else -1
                if sock is self.requests:
                    # Requests, and the ERROR of a client that gave up before any block (its
                    # transfer has no port of its own yet), may come here; an ACK never.
                    if op not in (1, 5):
                        self.bad.append("opcode %d at port 69" % op)
                    continue
                if op == 4 and len(d) >= 4:
                    blk = struct.unpack("!H", d[2:4])[0]
                    self.acks.append(blk)
                    if blk not in self.sent_blocks and d != b"\0\4\0\0\xff\xff":
                        self.bad.append("ACK %d of a block never sent" % blk)

    def wait_ack(self, block, seconds=5):
        end = time.monotonic() + seconds
        while block not in self.acks and time.monotonic() < end:
            self.listen(0.05)
        return block in self.acks


def run(kind, t, rng):
    pay = bytes(rng.randrange(256) for _ in range(BLOCK))
    if kind == "wrap":
        t.send(data(65535, pay))
        t.listen(0.5)
        t.send(data(1, pay))
        t.wait_ack(1)
        t.send(data(2, pay[:100]))
        t.wait_ack(2)
        return "block 65535 first, then blocks 1 and 2 (last)"
    if kind == "junk":
        for _ in range(200):
            t.send(bytes(rng.randrange(256) for _ in range(rng.randrange(0, 40))))
        for n in (0, 1, 2, 3):
            t.send(b"\0\3"[:n])
        t.send(error(2, b"no", terminated=False))
        t.listen(0.5)
        return "200 junk datagrams, runts of 0 to 3 bytes, an ERROR without terminator"
    if kind == "ahead":
        t.send(data(5, pay))
        t.send(data(1, pay, crc=0xDEADBEEF))
        t.listen(2.0)
        return "block 5, block 1 with a wrong CRC, then silence"
    if kind == "dups":
        t.send(data(1, pay))
        t.wait_ack(1)
        for _ in range(100):
            t.send(data(1, pay))
        t.send(data(2, b""))
        t.wait_ack(2)
        return "block 1, 100 duplicates of it, an empty last block"
    if kind == "huge":
        t.send(struct.pack("!HHI", 3, 1, 0) + bytes(60000))  # CRC 0 fits any run of zeros
        t.listen(0.3)
        if t.acks:
            t.bad.append("ACK of a 60000-byte block")
        t.send(data(1, pay[:10]))
        t.wait_ack(1)
        return "a 60000-byte DATA, then a short block 1"
    t.send(error(0x0101, b"E" * 1400))
    t.listen(0.3)
    return "an ERROR of code 0x0101 with a 1400-byte message"


KINDS = ["wrap", "junk", "ahead", "dups", "huge", "error"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("address")
    ap.add_argument("--rounds", type=int, default=len(KINDS))
    ap.add_argument("--seed", type=int, default=46)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    req = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    req.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    req.bind((a.address, 69))
    say("ready")
    bad = []
    seen = set()
    n = 0
    while n < a.rounds:
        r, _, _ = select.select([req], [], [], 120)
        if not r:
            say("no request within 120 s")
            return 1
        d, client = req.recvfrom(65536)
        if d[:2] == b"\0\5":
            continue  # a client that gave up
        if d[:2] != b"\0\1":
            bad.append("opcode %r at port 69" % d[:2])
            continue
        if client in seen:
            continue  # a repeat of an earlier transfer's request
        seen.add(client)
        kind = KINDS[n % len(KINDS)]
        t = Transfer(a.address, client, req)
        what = run(kind, t, rng)
        say("sent", kind + ":", what, "; board acknowledged", t.acks[:8], "(%d ACKs)" % len(t.acks))
        for f in t.bad:
            say("board FAULT:", f)
        bad += t.bad
        t.s.close()
        n += 1
    say("requests", a.rounds, "faults", len(bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
