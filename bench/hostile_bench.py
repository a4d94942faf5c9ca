#!/usr/bin/python3
"""Hostile peers against a live simulated board, for minutes each: the web server over real
TCP (tools/hostile/hostile_web.py) and the TCP console (tools/hostile/hostile_console.py: the
mixed attacks, then a logged-in user who never reads). Each peer runs on a board of its own
and prints every step it sent and what the board did; after each, the board must still serve
(a main-board poll answered, the status page, a console greeting, no restart, and no sanitizer
report in gwapp's output). Build with the sanitizers (make build-asan) and point --build at it
to run the board that way. Every packet stays in the board's own namespaces.

    bench/hostile_bench.py [--seconds 180] [--seed 46] [--build build-asan]   (as root)
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=180, help="per peer")
    ap.add_argument("--seed", type=int, default=46)
    ap.add_argument("--build", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--only", choices=["web", "console"])
    a = ap.parse_args()
    os.environ.setdefault("VEXA_SOURCE", SOURCE)
    os.environ["VEXA_BUILD"] = os.path.abspath(a.build)
    sys.path.insert(0, os.path.join(SOURCE, "tests", "integration"))
    from hostile_peers import BOARD, HOSTILE, hostile_board, still_serves  # noqa: E402

    runs = [("web", ["hostile_web.py", BOARD]), ("console", ["hostile_console.py", BOARD, "mixed"])]
    failed = 0
    for name, argv in runs:
        if a.only and a.only != name:
            continue
        print("== %s peer, %.0f s, seed %d" % (name, a.seconds, a.seed), flush=True)
        start = time.monotonic()
        with hostile_board() as b:
            r = b.board.run_in_peer(["python3", "-u", os.path.join(HOSTILE, argv[0]), *argv[1:], "--seconds",
                                     str(a.seconds), "--seed", str(a.seed)], timeout=a.seconds * 3 + 120)
            if name == "console":
                print("-- a logged-in user who never reads", flush=True)
                p = b.board.popen_in_peer(["python3", "-u", os.path.join(HOSTILE, argv[0]), BOARD, "noreader"],
                                          stdin=subprocess.PIPE, text=True)
                time.sleep(min(30, a.seconds))
                p.stdin.close()
                p.wait(60)
            try:
                still_serves(b)
                verdict = "board still serves"
            except AssertionError as e:
                verdict = "BOARD FAILED: %s" % e
                failed += 1
            print("== %s peer: exit %d after %.0f s; %s" % (name, r.returncode, time.monotonic() - start, verdict),
                  flush=True)
            failed += r.returncode != 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
