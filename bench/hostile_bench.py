#!/usr/bin/python3
"""Hostile peers against a live simulated board, for minutes each, every peer on a board of
its own (the integration tests run them briefly):

  web      the web server over real TCP (tools/hostile/hostile_web.py)
  console  the TCP console (tools/hostile/hostile_console.py: the mixed attacks), then a
           logged-in user who never reads
  tftp     a hostile TFTP server (tools/hostile/hostile_tftp.py) against the board's client
  ftp      a hostile FTP server (tools/hostile/hostile_ftp.py) against the board's client
  psu      a hostile power-supply unit on the serial line while cabinet checking is on
  relay    junk at the media relay's ports during a call whose audio is checked

Each prints what it sent and what the board did, and ends by checking that the board still
serves (a main-board poll answered, the status page, a console greeting, no restart, no
sanitizer report in gwapp's output). Build with the sanitizers (make build-asan) and give
--build build-asan to run the board that way. Every packet stays in the board's namespaces.

    bench/hostile_bench.py [--seconds 180] [--seed 46] [--build build-asan] [--only NAME]
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=180, help="per peer")
    ap.add_argument("--seed", type=int, default=46)
    ap.add_argument("--build", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--only", choices=["web", "console", "tftp", "ftp", "psu", "relay"])
    a = ap.parse_args()
    os.environ.setdefault("VEXA_SOURCE", SOURCE)
    os.environ["VEXA_BUILD"] = os.path.abspath(a.build)
    sys.path.insert(0, os.path.join(SOURCE, "tests", "integration"))
    import hostile_peers as hp  # noqa: E402
    import test_hostile_download as hd  # noqa: E402
    import test_hostile_psu as hpsu  # noqa: E402

    def peer(b, script, *args):
        r = b.board.run_in_peer(["python3", "-u", os.path.join(hp.HOSTILE, script), *args],
                                timeout=a.seconds * 3 + 120)
        return r.returncode == 0

    def web(b):
        return peer(b, "hostile_web.py", hp.BOARD, "--seconds", str(a.seconds), "--seed", str(a.seed))

    def console(b):
        ok = peer(b, "hostile_console.py", hp.BOARD, "mixed", "--seconds", str(a.seconds), "--seed", str(a.seed))
        print("-- a logged-in user who never reads", flush=True)
        r = b.board.run_in_peer(["python3", "-u", os.path.join(hp.HOSTILE, "hostile_console.py"), hp.BOARD,
                                 "noreader"], timeout=300)
        return ok and r.returncode == 0

    def downloads(b, script, run):
        end = time.monotonic() + a.seconds
        p = hd.server(b, script, "--rounds", "1000000")
        results = {}
        try:
            n = 0
            while time.monotonic() < end:
                r = run(n)
                results[r] = results.get(r, 0) + 1
                n += 1
        finally:
            p.kill()
            out = p.stdout.read()
            p.wait(10)
        print(out[-20000:])
        print("client results:", results, flush=True)
        return "board FAULT" not in out

    def tftp(b):
        tmp = tempfile.mkdtemp(prefix="hostile-tftp-")
        return downloads(b, "hostile_tftp.py", lambda n: hd.dlrun(b, "tftpcrc", hd.PEER, "72Kimg.rom",
                                                                    os.path.join(tmp, "got"), "--wait", 1500))

    def ftp(b):
        return downloads(b, "hostile_ftp.py", lambda n: hd.dlrun(b, "ftp", hd.PEER, "active" if n % 8 == 7 else "passive",
                                                                   "--own", hp.BOARD, "--mac", hd.MAC, "--wait", 1500))

    def psu(b):
        import hostile_psu  # noqa: E402
        fd = b.board.master
        cid = b.peer.call_ids[0]
        b.peer.send(hpsu.board_attributes(cid, 1, hpsu.MC))
        hostile_psu.confirm(fd, hpsu.MC)
        rng = random.Random(a.seed)
        end = time.monotonic() + a.seconds
        sent = forwarded = missed = 0
        while time.monotonic() < end:
            for what, data in hostile_psu.attack(rng):
                os.write(fd, data)
                sent += len(data)
                if what == "a changed status":
                    if hpsu.forwarded(b, b.mark(), data[2:-3]):
                        forwarded += 1
                    else:
                        missed += 1
        b.peer.send(hpsu.board_attributes(cid, 0))
        print("psu: %d hostile bytes; %d changed texts forwarded, %d missed" % (sent, forwarded, missed))
        return missed == 0

    runs = [("web", web, hp.hostile_board), ("console", console, hp.hostile_board),
            ("tftp", tftp, hp.hostile_board), ("ftp", ftp, hp.hostile_board), ("psu", psu, hp.serial_board)]
    failed = 0
    for name, fn, make in runs:
        if a.only and a.only != name:
            continue
        print("== %s peer, %.0f s, seed %d" % (name, a.seconds, a.seed), flush=True)
        start = time.monotonic()
        with make() as b:
            ok = fn(b)
            try:
                hp.still_serves(b)
                verdict = "board still serves"
            except AssertionError as e:
                verdict = "BOARD FAILED: %s" % e
                ok = False
            print("== %s peer: %s after %.0f s; %s" % (name, "ok" if ok else "FAULT", time.monotonic() - start,
                                                       verdict), flush=True)
            failed += not ok
    if a.only in (None, "relay"):
        print("== relay junk during calls, %.0f s" % a.seconds, flush=True)
        import test_hostile_relay as hr  # noqa: E402
        end = time.monotonic() + a.seconds
        calls = 0
        while time.monotonic() < end:
            tmp = tempfile.mkdtemp(prefix="hostile-relay-")
            try:
                hr.test_junk_at_the_relay_ports_leaves_the_call_clean(type("P", (), {"__truediv__":
                                                                                  lambda s, n: os.path.join(tmp, n)})())
                calls += 1
            except AssertionError as e:
                print("== relay: FAULT after %d calls: %s" % (calls, e), flush=True)
                failed += 1
                break
        print("== relay: %d calls with junk, audio clean in each, board still served" % calls, flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
