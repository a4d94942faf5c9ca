"""What every hostile-peer test ends with: the board still serves. A main-board poll is
answered, the status page comes, a fresh console client is greeted, nothing restarted, and
(checked when the GwBoard closes) no sanitizer report."""

import os
import sys

from gw_board import GwBoard

import ipkts  # noqa: E402  (tools/mbpeer, put on the path by the module above)

SRC = os.environ.get("VEXA_SOURCE") or os.path.join(os.path.dirname(__file__), "..", "..")
TOOLS = os.path.join(SRC, "tools")
HOSTILE = os.path.join(TOOLS, "hostile")
sys.path.insert(0, TOOLS)
import mergefile  # noqa: E402

BOARD = "10.10.10.253"


def web_files(b):
    """The shipped pages unpacked into the board's /home/http (read at each request)."""
    blob = os.path.join(b.board.root, "webfiles.bin")
    mergefile.main(["web", blob, os.path.join(SRC, "web")])
    mergefile.main(["unpack-web", blob, b.board.path("/home/http")])


def hostile_board(**kw):
    b = GwBoard(**kw)
    try:
        web_files(b)
        b.configure(ports=4)
    except Exception:
        b.close()
        raise
    return b


def run_peer(b, script, *args, timeout=120):
    """Runs a hostile peer of tools/hostile in the peer namespace; its report, printed."""
    r = b.board.run_in_peer(["python3", "-u", os.path.join(HOSTILE, script), *args], capture_output=True,
                            text=True, timeout=timeout)
    print(r.stdout[-6000:])
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    return r.stdout


GREETING = r"""
import sys
sys.path.insert(0, %r)
import hostile_console as h
assert h.greeting(sys.argv[1], timeout=20)
""" % HOSTILE

PAGE = r"""
import sys
sys.path.insert(0, %r)
import hostile_web as h
assert h.page(sys.argv[1], timeout=20)
""" % HOSTILE


def still_serves(b):
    cid = b.peer.call_ids[0]
    mark = b.mark()
    b.peer.send(ipkts.poll(cid))
    ack = b.peer.wait_event(ipkts.EVT_POLLING, timeout=10, start=mark, pred=lambda m: m.call_id == cid)
    assert ack is not None, "main-board poll unanswered:\n" + b.board.gwapp_output()[-3000:]
    for what, code in (("status page", PAGE), ("console greeting", GREETING)):
        r = b.board.run_in_peer(["python3", "-c", code, BOARD], capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, "no %s: %s%s" % (what, r.stdout, r.stderr)
    assert b.board.resets() == 0, b.board.reset_log() + "\nthe first life's last output:\n" + first_life(b)


def first_life(b):
    """The end of gwapp's output before its first restart (what it was doing then)."""
    out = b.board.gwapp_output()
    second = out.find("*** Start Main ***", out.find("*** Start Main ***") + 1)
    return out[:second][-3000:] if second > 0 else out[-3000:]


def serial_board(**kw):
    """hostile_board with the serial line as a pty this process holds (b.board.master)."""
    return hostile_board(tty=True, **kw)
