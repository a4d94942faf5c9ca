#!/usr/bin/python3
"""Soak: calls in a row on a two-line board against libpri on both lines (gwapp on the
simulated board, the main-board peer on the LAN), each placed by the network or ordered by
the main board on a random port, cleared by a random side; now and then a line's cable is
pulled and plugged again. Prints the calls completed, the calls failed with their reasons,
and gwapp's memory, threads and open descriptors before and after the run.

    bench/soak_bench.py [--calls N] [--pull-every N] [--seed S]   (as root; build/ first)
"""

import argparse
import collections
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
os.environ.setdefault("VEXA_SOURCE", SOURCE)
os.environ.setdefault("VEXA_BUILD", os.path.join(SOURCE, "build"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "integration"))
from gw_board import (BEARER, EV_ALERTING, EV_CONNECT, EV_DISCONNECT, EV_PROCEEDING,  # noqa: E402
                           EV_RELEASE, EV_RELEASE_COMPLETE, PORTS, CallBoard, call_id, incoming_call)


def outgoing_call(b, port, line, channel):
    nt = b.nt[line]
    mark, nmark = b.mark(), nt.mark()
    b.q931(port, 0x05, BEARER + bytes([0x18, 1, 0x88 | channel]) + bytes.fromhex("7003803132"))
    cid = call_id(nt.wait("PRI RING", after=nmark))
    nt.send("proceed %s %d" % (cid, channel))
    b.event(port, EV_PROCEEDING, mark)
    nt.send("alert %s %d" % (cid, channel))
    b.event(port, EV_ALERTING, mark)
    nt.send("answer %s %d" % (cid, channel))
    b.event(port, EV_CONNECT, mark)
    b.q931(port, 0x0F)
    return cid, mark, nmark


def clear(b, port, line, cid, mark, nmark, by_network):
    nt = b.nt[line]
    if by_network:
        nt.send("hangup %s" % cid)
        b.event(port, EV_DISCONNECT, mark)
        b.q931(port, 0x4D)
        b.event(port, EV_RELEASE_COMPLETE, mark)
    else:
        b.q931(port, 0x45, bytes.fromhex("08028090"))
        nt.wait("PRI HANGUP_REQ id=%s" % cid, after=nmark)
        nt.send("hangup %s" % cid)
        b.event(port, EV_RELEASE, mark)
        b.q931(port, 0x5A)


def figures(b):
    pid = b.board.gwapp_pid()
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("VmRSS", "VmData", "Threads"):
                    out[k] = v.strip()
        out["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    except (OSError, TypeError):
        out["gone"] = True
    return out


def pull_cable(b, line):
    nt = b.nt[line]
    mark = nt.mark()
    nt.send("unplug")
    time.sleep(1.0)
    nt.send("plug")
    nt.send("activate")
    nt.wait("PRI DCHAN_UP", timeout=30, after=mark)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--calls", type=int, default=10000)
    ap.add_argument("--pull-every", type=int, default=250)
    ap.add_argument("--seed", type=int, default=36)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    done, failed = 0, collections.Counter()
    with CallBoard() as b:
        before = figures(b)
        t0 = time.monotonic()
        for i in range(a.calls):
            port, line, channel = rng.choice(PORTS)
            try:
                if a.pull_every and i and i % a.pull_every == 0:
                    pull_cable(b, rng.choice((1, 2)))
                place = incoming_call if rng.random() < 0.5 else outgoing_call
                cid, mark, nmark = place(b, port, line, channel)
                clear(b, port, line, cid, mark, nmark, rng.random() < 0.5)
                done += 1
            except (AssertionError, TimeoutError, RuntimeError) as e:
                failed[str(e).split("\n")[0][:80] or type(e).__name__] += 1
                time.sleep(2.0)  # let both sides' timers clear what was left
            if (i + 1) % 500 == 0:
                print("%d calls, %d completed, %.0f s" % (i + 1, done, time.monotonic() - t0), flush=True)
        secs = time.monotonic() - t0
        time.sleep(3)
        after = figures(b)
    print("calls %d  completed %d  failed %d  in %.0f s" % (a.calls, done, sum(failed.values()), secs))
    for why, n in failed.most_common():
        print("  failed %5d  %s" % (n, why))
    print("gwapp before: %s" % before)
    print("gwapp after:  %s" % after)


if __name__ == "__main__":
    main()
