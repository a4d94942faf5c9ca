"""A hostile power-supply unit on the serial line while cabinet checking is on
(tools/hostile/hostile_psu.py: junk, junk rich in line feeds and CAN, oversize frames, a NUL
in the text, frames without their end, texts the rules refuse, cut frames): the monitor keeps
forwarding each changed status text to the main board, and the board still serves."""

import os
import random
import sys

from hostile_peers import HOSTILE, serial_board, still_serves

import ipkts  # noqa: E402  (tools/mbpeer, put on the path by the module above)

sys.path.insert(0, HOSTILE)
import hostile_psu  # noqa: E402

MC = 5


def board_attributes(cid, check, number=None):
    sub = ipkts.ie(6, [check]) + (ipkts.ie(8, [number >> 8, number & 255]) if number is not None else b"")
    return ipkts.Message(cid, ipkts.CMD_BOARD_ATTR, ipkts.ie(0x7F, sub))


def forwarded(b, mark, text, timeout=10):
    return b.peer.wait_event(ipkts.EVT_CABINET_CHECK, timeout=timeout, start=mark,
                             pred=lambda m: text in bytes(m.area))


def test_hostile_psu_on_the_serial_line():
    with serial_board() as b:
        fd = b.board.master
        cid = b.peer.call_ids[0]
        b.peer.send(board_attributes(cid, 1, MC))
        hostile_psu.confirm(fd, MC)
        mark = b.mark()
        os.write(fd, hostile_psu.frame(b"PSU-MC005-AC-OK"))
        assert forwarded(b, mark, b"PSU-MC005-AC-OK"), b.board.gwapp_output()[-3000:]
        rng = random.Random(46)
        sent = 0
        for what, data in hostile_psu.attack(rng):
            os.write(fd, data)
            sent += len(data)
            if what == "a changed status":
                m = b.mark()
                text = data[2:-3]
                assert forwarded(b, m, text), "%s not forwarded after the junk" % text
        print("psu: %d hostile bytes sent on the serial line" % sent)
        b.peer.send(board_attributes(cid, 0))
        still_serves(b)
