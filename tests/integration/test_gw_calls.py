"""Calls end to end: gwapp on the simulated board with libpri as the network side on both lines
and the main-board peer on the LAN. A call placed by the network reaches the main board as
event 0xA5 on the port's call ID and is answered by the main board's Q.931 commands; a call
ordered by the main board rings at libpri. Both B channels of both lines, and two calls at
once."""

import time

from gw_board import (BEARER, EV_ALERTING, EV_CONNECT, EV_CONNECT_ACK, EV_DISCONNECT, EV_PROCEEDING, EV_RELEASE,
                      EV_RELEASE_COMPLETE, EV_SETUP, PORTS, CallBoard, call_id, incoming_call)


def wait_call_over(nt, cid, after, timeout=10.0):
    """Returns once libpri on the line has finished the call (its hang-up or the
    acknowledgement of its own)."""
    ends = ("PRI HANGUP id=%s " % cid, "PRI HANGUP_ACK id=%s " % cid)
    deadline = time.monotonic() + timeout
    while not any(l.startswith(ends) for l in nt.since(after)):
        assert time.monotonic() < deadline, "the call %s is not over on the line:\n%s" % (cid, "\n".join(
            nt.since(after)))
        time.sleep(0.02)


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
            wait_call_over(b.nt[line], cid, nmark)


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
            wait_call_over(nt, cid, nmark)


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
