"""Calls end to end: gwapp on the simulated board with libpri as the network side on both lines
and the main-board peer on the LAN. A call placed by the network reaches the main board as
event 0xA5 on the port's call ID and is answered by the main board's Q.931 commands; a call
ordered by the main board rings at libpri. Both B channels of both lines, and two calls at
once."""

import os
import struct
import time

from isdn_peers import NtPeer
from test_gw_registration import GwBoard

import ipkts

# Q.931 message types and the main board's command codes that carry them.
COMMAND = {0x01: 0xA0, 0x02: 0xA1, 0x05: 0xA5, 0x07: 0xA2, 0x0F: 0xA3, 0x45: 0xAE, 0x4D: 0xAF,
           0x5A: 0xB0}
EV_ALERTING, EV_PROCEEDING, EV_CONNECT, EV_CONNECT_ACK = 0xA0, 0xA1, 0xA2, 0xA3
EV_SETUP, EV_DISCONNECT, EV_RELEASE, EV_RELEASE_COMPLETE = 0xA5, 0xAE, 0xAF, 0xB0
BEARER = bytes.fromhex("04038090a2")
PORTS = ((0, 1, 1), (1, 1, 2), (2, 2, 1), (3, 2, 2))  # port, line, B channel


def call_id(line):
    return line.split("id=")[1].split()[0]


class CallBoard(GwBoard):
    def __init__(self):
        super().__init__(lines=2, wd_first_ms=0, wd_timeout_ms=0)
        self.nt = {}
        try:
            self.configure(ports=4)
            for line in (1, 2):
                # fixed TEI on the line (the network side is point to point): B channel 1's
                # port starts the assignment of TEI 0
                self.peer.send(ipkts.line_attributes(self.peer.call_ids[2 * (line - 1)], False))
                self.peer.send(ipkts.line_attributes(self.peer.call_ids[2 * (line - 1) + 1], False))
            for line in (1, 2):
                self.nt[line] = NtPeer(os.path.join(self.board.sim_dir, "line%d.sock" % line), "ptp",
                                       ["--activate"])
            for line in (1, 2):
                self.nt[line].wait("PRI DCHAN_UP", timeout=20)
        except Exception:
            self.close()
            raise

    def close(self):
        for p in self.nt.values():
            p.stop()
        self.nt = {}
        super().close()

    def q931(self, port, mtype, ies=b""):
        self.peer.send(ipkts.q931(self.peer.call_ids[port], COMMAND[mtype], bytes([mtype]) + ies))

    def event(self, port, code, start, timeout=10.0):
        want = self.peer.call_ids[port]
        m = self.peer.wait_event(code, timeout=timeout, start=start, pred=lambda m: m.call_id == want)
        assert m is not None, "no event %02x on port %d:\n%s" % (code, port, self.board.gwapp_output()[-3000:])
        return m


def incoming_call(b, port, line, channel):
    nt = b.nt[line]
    mark, nmark = b.mark(), nt.mark()
    nt.send("call 2001 3001 %d" % channel)
    cid = call_id(nt.wait("CALL id=", after=nmark))
    setup = b.event(port, EV_SETUP, mark)
    assert setup.area[0] == 0x05 and b"\x18\x01" in setup.area
    b.q931(port, 0x02)
    nt.wait("PRI PROCEEDING id=%s" % cid, after=nmark)
    b.q931(port, 0x01)
    nt.wait("PRI RINGING id=%s" % cid, after=nmark)
    b.q931(port, 0x07)
    nt.wait("PRI ANSWER id=%s" % cid, after=nmark)
    b.event(port, EV_CONNECT_ACK, mark)
    return cid, mark, nmark


def test_calls_from_the_network_on_every_port_cleared_by_either_side():
    with CallBoard() as b:
        for i, (port, line, channel) in enumerate(PORTS):
            cid, mark, nmark = incoming_call(b, port, line, channel)
            if i % 2 == 0:  # cleared by the network
                b.nt[line].send("hangup %s" % cid)
                assert b.event(port, EV_DISCONNECT, mark).area[0] == 0x45
                b.q931(port, 0x4D)
                assert b.event(port, EV_RELEASE_COMPLETE, mark).area[0] == 0x5A
            else:  # cleared by the main board
                b.q931(port, 0x45, bytes.fromhex("08028090"))
                b.nt[line].wait("PRI HANGUP_REQ id=%s" % cid, after=nmark)
                b.nt[line].send("hangup %s" % cid)  # libpri answers the DISCONNECT with RELEASE
                assert b.event(port, EV_RELEASE, mark).area[0] == 0x4D
                b.q931(port, 0x5A)
            time.sleep(0.3)


def test_calls_ordered_by_the_main_board_ring_at_the_network():
    with CallBoard() as b:
        for port, line, channel in PORTS:
            nt = b.nt[line]
            mark, nmark = b.mark(), nt.mark()
            b.q931(port, 0x05, BEARER + bytes([0x18, 1, 0x88 | channel]) + bytes.fromhex("7003803132"))
            ring = nt.wait("PRI RING", after=nmark)
            assert "channel=%d" % channel in ring, ring
            cid = call_id(ring)
            nt.send("proceed %s %d" % (cid, channel))
            assert b.event(port, EV_PROCEEDING, mark).area[0] == 0x02
            nt.send("alert %s %d" % (cid, channel))
            assert b.event(port, EV_ALERTING, mark).area[0] == 0x01
            nt.send("answer %s %d" % (cid, channel))
            assert b.event(port, EV_CONNECT, mark).area[0] == 0x07
            b.q931(port, 0x0F)
            b.q931(port, 0x45, bytes.fromhex("08028090"))
            nt.wait("PRI HANGUP_REQ id=%s" % cid, after=nmark)
            nt.send("hangup %s" % cid)
            assert b.event(port, EV_RELEASE, mark).area[0] == 0x4D
            b.q931(port, 0x5A)
            time.sleep(0.3)


def test_two_calls_at_once_on_one_line():
    with CallBoard() as b:
        nt = b.nt[1]
        mark, nmark = b.mark(), nt.mark()
        nt.send("call 2001 3001 1")
        nt.send("call 2002 3002 2")
        for port in (0, 1):
            setup = b.event(port, EV_SETUP, mark)
            assert setup.area[0] == 0x05
        for port in (0, 1):
            b.q931(port, 0x02)
            b.q931(port, 0x07)
        for port in (0, 1):
            b.event(port, EV_CONNECT_ACK, mark)
        answered = [l for l in nt.since(nmark) if "PRI ANSWER" in l]
        assert len(answered) == 2, nt.since(nmark)
