"""Junk at the board's media relay ports, run in the peer namespace.

    python3 hostile_relay.py HOST PORT[,PORT...] [--seconds S] [--rate N] [--seed N]

Sends N datagrams a second for S seconds, round robin over the given UDP ports and over the
kinds: RTP-like (version 2, any payload type and SSRC), RTCP-like (types 200 to 204 with
lengths that lie), SRTP-like (RTP with a random authentication tag), ESP-like (SPI, sequence
number, random body), UDPTL-like (sequence number, IFP length that lies, redundancy junk),
runts of 0 to 3 bytes and 1472-byte datagrams. Prints the count of each kind sent.
"""

import argparse
import random
import socket
import struct
import sys
import time


def rtp(rng):
    return struct.pack("!BBHII", 0x80 | rng.randrange(16), rng.randrange(256), rng.randrange(65536),
                       rng.getrandbits(32), rng.getrandbits(32)) + rng.randbytes(rng.randrange(0, 200))


def rtcp(rng):
    return struct.pack("!BBH", 0x80 | rng.randrange(32), rng.randrange(200, 205), rng.randrange(65536)) + \
        rng.randbytes(rng.randrange(0, 100))


def srtp(rng):
    return rtp(rng) + rng.randbytes(10)


def esp(rng):
    return struct.pack("!II", rng.getrandbits(32), rng.getrandbits(32)) + rng.randbytes(rng.randrange(8, 300))


def udptl(rng):
    return struct.pack("!HB", rng.randrange(65536), rng.randrange(256)) + rng.randbytes(rng.randrange(0, 300))


def runt(rng):
    return rng.randbytes(rng.randrange(0, 4))


def big(rng):
    return rng.randbytes(1472)


KINDS = [("rtp", rtp), ("rtcp", rtcp), ("srtp", srtp), ("esp", esp), ("udptl", udptl), ("runt", runt),
         ("big", big)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("ports")
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--rate", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=46)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    ports = [int(p) for p in a.ports.split(",")]
    pool = [(name, fn(rng)) for _ in range(64) for name, fn in KINDS]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    counts = {name: 0 for name, _ in KINDS}
    sent = 0
    start = time.monotonic()
    while time.monotonic() - start < a.seconds:
        due = int((time.monotonic() - start) * a.rate)
        while sent < due:
            name, d = pool[sent % len(pool)]
            try:
                s.sendto(d, (a.host, ports[sent % len(ports)]))
                counts[name] += 1
            except OSError:
                pass
            sent += 1
        time.sleep(0.002)
    print("sent", sent, "datagrams to ports", a.ports, ":",
          ", ".join("%s %d" % (k, v) for k, v in counts.items()), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
