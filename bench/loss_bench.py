#!/usr/bin/python3
"""Reliable delivery over a lossy, duplicating LAN: the protocol's board side (the board
driver of the protocol tests) and the main-board peer, with nftables dropping 20 % of the
packets each way (on each receiver's input) and duplicating 20 % of each side's sent packets.
N reliable messages go each way; a message counts as delivered when it reached the other
side's application (after the receiver's duplicate check). Prints how many arrived exactly
once, lost, twice, out of order, and the time taken.

    sudo bench/loss_bench.py [--count N] [--loss PERCENT] [--dup PERCENT]   (run as root)

The main-board peer resends its unacknowledged commands as the board does (5 tries, 300 ms
apart): the peer has no resending of its own.
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tools", "mbpeer"))
from boardnet import BOARD_IP, PEER_IP, BoardNet  # noqa: E402
from mbpeer import MainBoardPeer  # noqa: E402

TRIES = 5
WAIT = 0.3


def nft(ns, rules):
    subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=rules, text=True, check=True)


def faults(net, loss, dup):
    # Loss on each receiver's input (a drop on the output would be reported to the sender
    # as an error, not lost on the wire); duplicates: a copy of what each side sends.
    nth = lambda p: "numgen random mod 100 < %d" % p
    nft(net.peer_ns, """table ip vexaloss {
  chain in { type filter hook input priority 0; udp sport 5588 %s drop; }
  chain out { type filter hook output priority 0; udp dport 5588 %s dup to %s device eth0; }
}
""" % (nth(loss), nth(dup), BOARD_IP))
    nft(net.board_ns, """table ip vexaloss {
  chain in { type filter hook input priority 0; udp sport 5588 %s drop; }
  chain out { type filter hook output priority 0; udp dport 5588 %s dup to %s device eth0; }
}
""" % (nth(loss), nth(dup), PEER_IP))


def tag_of(payload):
    return int.from_bytes(payload[-2:], "big") if len(payload) >= 2 else -1


def event(i):
    # an event as the application sends it, its number in the last two bytes
    return bytes([0, 0, 0, 1, 0, 2, 0xA1, 0, 2]) + i.to_bytes(2, "big")


def command(i):
    return bytes([0, 0, 0, 1, 0, 1, 0x1D, 0, 2]) + i.to_bytes(2, "big")


def summary(name, tags, n, secs):
    once = sum(1 for i in range(n) if tags.count(i) == 1)
    twice = sum(1 for i in range(n) if tags.count(i) > 1)
    lost = sum(1 for i in range(n) if i not in tags)
    firsts = []
    for t in tags:
        if t not in firsts:
            firsts.append(t)
    disorder = sum(1 for a, b in zip(firsts, firsts[1:]) if b < a)
    print("%-16s sent %5d  exactly once %5d  lost %4d  twice %4d  out of order %4d  %.1f s" %
          (name, n, once, lost, twice, disorder, secs))


def board_to_peer(net, mb, n):
    t0 = time.monotonic()
    for i in range(n):
        if not net.command("send %s %s" % (event(i).hex(), PEER_IP), timeout=5):
            raise RuntimeError("board driver refused a send")
    # the board sends one at a time; wait until it has had its chances at the last one
    deadline = time.monotonic() + n * TRIES * WAIT + 5
    while time.monotonic() < deadline:
        time.sleep(0.5)
        if any(r.packet.msg_type == 0x22 and tag_of(r.packet.payload) == n - 1 for r in mb.received):
            break
    time.sleep(TRIES * WAIT)
    secs = time.monotonic() - t0
    # The receiver's duplicate check: one packet per (sequence number, checksum).
    seen, tags = set(), []
    for r in list(mb.received):
        p = r.packet
        if p.msg_type != 0x22 or not r.valid or (p.seq, p.cksum) in seen:
            continue
        seen.add((p.seq, p.cksum))
        tags.append(tag_of(p.payload))
    return tags, secs


def peer_to_board(net, mb, n):
    t0 = time.monotonic()
    for i in range(n):
        seq = mb.next_seq()
        for _ in range(TRIES):
            mark = len(mb.received)
            try:
                mb.send_command(command(i), seq=seq)
            except PermissionError:
                pass  # dropped on the way out: the local drop says so
            if mb.wait_for(lambda r: r.packet.is_ack and r.packet.ack_seq == seq, timeout=WAIT, start=mark):
                break
    time.sleep(0.5)
    secs = time.monotonic() - t0
    tags = [tag_of(p) for code, sub, p in net.app_records() if len(p) >= 9 and p[6] == 0x1D]
    return tags, secs


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--loss", type=int, default=20)
    ap.add_argument("--dup", type=int, default=20)
    ap.add_argument("--build", default=os.environ.get("VEXA_BUILD", os.path.join(SOURCE, "build")))
    a = ap.parse_args()
    with BoardNet(a.build, driver_args=["--ravn", PEER_IP]) as net:
        with MainBoardPeer(PEER_IP, net.board_ip) as mb:
            faults(net, a.loss, a.dup)
            print("loss %d %% each way, duplication %d %% of each side's packets, %d messages each way" %
                  (a.loss, a.dup, a.count))
            tags, secs = board_to_peer(net, mb, a.count)
            summary("board -> peer", tags, a.count, secs)
            tags, secs = peer_to_board(net, mb, a.count)
            summary("peer -> board", tags, a.count, secs)


if __name__ == "__main__":
    main()
