"""Hostile download servers in the peer namespace against the board's clients, run on the
board as the download threads run them (tools/dlrun, with the build's sanitizers) while gwapp
serves: a TFTP server (tools/hostile/hostile_tftp.py: a block 65535 before block 1, junk and
runts, blocks ahead, wrong CRCs, duplicate storms, a 60000-byte datagram, a long ERROR) and an
FTP server (tools/hostile/hostile_ftp.py: multi-line and split replies, odd 227 addresses, a
100000-byte line, junk, withheld replies, an absurd announced size). Every attempt ends by
itself with a result, no acknowledgement ever reaches port 69, and the board still serves."""

import os
import subprocess

from hostile_peers import BOARD, HOSTILE, hostile_board, still_serves
from vexa_board import _build_dir

DLRUN = os.path.join(_build_dir(), "tools", "dlrun", "dlrun")
PEER = "10.10.10.2"
MAC = "0011223344aa"
SANITIZER = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")


def dlrun(b, *args, timeout=60):
    env = dict(os.environ, VEXA_ROOT=b.board.root)
    r = b.board.run_in_board([DLRUN] + [str(a) for a in args], capture_output=True, text=True, timeout=timeout,
                             env=env)
    text = r.stdout + r.stderr
    for mark in SANITIZER:
        assert mark not in text, text[-3000:]
    assert r.returncode == 0, text[-3000:]
    return r.stdout.splitlines()[-1] if r.stdout else ""


def server(b, script, *args):
    p = b.board.popen_in_peer(["python3", "-u", os.path.join(HOSTILE, script), PEER, *args],
                              stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline().strip() == "ready"
    return p


def finish(p):
    out = p.stdout.read()
    p.wait(30)
    print(out)
    return p.returncode, out


def test_hostile_tftp_server(tmp_path):
    with hostile_board() as b:
        p = server(b, "hostile_tftp.py")
        try:
            results = [dlrun(b, "tftpcrc", PEER, "72Kimg.rom", tmp_path / ("got%d" % i), "--wait", 1500)
                       for i in range(6)]
        finally:
            rc, out = finish(p)
        print(results)
        assert rc == 0, out
        assert results[0].endswith("state 4 error 0"), results  # 65535 ignored, blocks 1 and 2 taken
        assert results[1].endswith("state 5 error 2"), results
        assert results[2].endswith("state 5 error 103"), results
        assert results[3].endswith("state 4 error 0"), results
        assert results[4].endswith("state 4 error 0"), results
        assert results[5].endswith("state 5 error 1"), results
        still_serves(b)


def test_hostile_ftp_server():
    with hostile_board() as b:
        p = server(b, "hostile_ftp.py")
        try:
            modes = ["passive"] * 7 + ["active"]
            results = [dlrun(b, "ftp", PEER, m, "--own", BOARD, "--mac", MAC, "--wait", 1500) for m in modes]
        finally:
            rc, out = finish(p)
        print(results)
        assert rc == 0, out
        assert all(r.startswith("ftp result 0") for r in results), results
        still_serves(b)
