"""Hostile users of the TCP console from the peer namespace (tools/hostile/hostile_console.py).

A logged-in user who types fast and reads nothing (two long lines, then cursor-up and
cursor-down pairs that each redraw the whole line: 3000 here, 20000 in the bench run) must
not freeze the board: the web server
answers meanwhile, and once the user is gone a fresh client is greeted and logs in. Then the
mixed attacks (junk and telnet negotiation before the access code, wrong codes, reconnect
storms, idle holders, junk keys after login, a user who never reads), briefly;
bench/hostile_bench.py drives them for minutes. The board still serves after each."""

import os
import select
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
                                      "noreader", "--pairs", "3000"], stdout=subprocess.PIPE, text=True)
        pages = missed = 0
        try:
            # While the console works through the flood (its user reads nothing), the web
            # server answers, each time within the bound; the frozen board never did again.
            while peer.poll() is None:
                pages += 1
                missed += not page(b, 1)
                select.select([peer.stdout], [], [], 0.5)
        finally:
            if peer.poll() is None:
                peer.kill()
            out = peer.stdout.read()
            peer.wait(30)
        print(out, "pages asked %d, missed %d" % (pages, missed))
        assert "console answered after the flood" in out, out
        assert missed == 0, "%d of %d pages unanswered while the console was flooded" % (missed, pages)
        # The user is gone: a fresh client is greeted and logs in.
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
