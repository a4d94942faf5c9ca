"""Hostile users of the TCP console from the peer namespace (tools/hostile/hostile_console.py).

A logged-in user who types fast and reads nothing (two long lines, then 20000 cursor-up and
cursor-down pairs that each redraw the whole line) must not freeze the board: the web server
answers meanwhile, and once the user is gone a fresh client is greeted and logs in. Then the
mixed attacks (junk and telnet negotiation before the access code, wrong codes, reconnect
storms, idle holders, junk keys after login, a user who never reads), briefly;
bench/hostile_bench.py drives them for minutes. The board still serves after each."""

import os
import subprocess

from hostile_peers import BOARD, HOSTILE, hostile_board, run_peer, still_serves

URL = "http://%s/" % BOARD


def page(b, bound):
    r = b.board.run_in_peer(["curl", "-sS", "--max-time", str(bound), URL], capture_output=True, text=True)
    return r.returncode == 0 and "VEXA2 status" in r.stdout


def test_user_who_never_reads_freezes_nothing():
    with hostile_board() as b:
        assert page(b, 5)
        peer = b.board.popen_in_peer(["python3", "-u", os.path.join(HOSTILE, "hostile_console.py"), BOARD,
                                      "noreader"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            seen = []
            for line in peer.stdout:
                seen.append(line)
                if line.startswith("board input backed up") or line.startswith("typed all"):
                    break
            assert any(l.startswith("typing") for l in seen), seen
            # The console is flooded and its user reads nothing: the web server still answers,
            # each time within the bound (the frozen board never answered again).
            for _ in range(3):
                assert page(b, 1), "no page while the console user reads nothing"
        finally:
            peer.stdin.close()  # the user leaves with a reset
            out = peer.stdout.read()
            peer.wait(30)
        print("".join(seen) + out)
        r = b.board.run_in_peer(["python3", "-c", LOGIN, BOARD], capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        still_serves(b)


def test_hostile_console_users():
    with hostile_board() as b:
        out = run_peer(b, "hostile_console.py", BOARD, "mixed", "--seconds", "15", "--seed", "46")
        assert out.rstrip().splitlines()[-1].startswith("rounds")
        still_serves(b)


LOGIN = r"""
import sys
sys.path.insert(0, %r)
import hostile_console as h
s = h.logged_in(sys.argv[1])
assert s is not None
s.sendall(b"help\r")
h.expect(s, "exit        (or x)")
s.close()
""" % HOSTILE
