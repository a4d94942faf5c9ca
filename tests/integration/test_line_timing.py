"""Frames from the network take their time on the S/T line on the way in, so a frame that
libpri sends together with INFO 4 reaches the chip after the activation (whose receiver
reset would otherwise lose it): the board answers libpri's first SABME, and in
point-to-multipoint mode the TEI is assigned on the board's first identity request with no
frame of the network lost.

When layer 2 takes the SABME in the same pass as the PH-AI, its UA asks layer 1 for the
activation and goes out on the PH-AI; layer 1 confirms that request on the active line
without resetting the transmitter, so the UA is never aborted and libpri never has to send
the SABME again."""

import re

from isdn_peers import IsdnBoard


def frames(lines, direction):
    """The D frames of ntpeer's 'D rx' (from the board) or 'D tx' (to the board) lines."""
    out = []
    for l in lines:
        m = re.match(r"D %s ([0-9a-f]+)$" % direction, l)
        if m:
            out.append(bytes.fromhex(m.group(1)))
    return out


def is_sabme(f):
    return len(f) == 3 and f[2] & 0xEF == 0x6F


def is_ua(f):
    return len(f) == 3 and f[2] & 0xEF == 0x63


def tei_messages(fs, kind):
    """TEI management frames (SAPI 63, UI) of the given message type."""
    return [f for f in fs if len(f) >= 8 and f[0] >> 2 == 63 and f[2] & 0xEF == 0x03 and
            f[3] == 0x0F and f[6] == kind]


def chip_status(b, line):
    reply = b.board.ctl("peb status %d" % line)
    return dict(kv.split("=") for kv in reply.split()[1:] if "=" in kv)


def ready(b):
    """Layer 1 has set the chip up and waits deactivated: a cable plugged in now meets a
    board that does not reset its chip under the activation."""
    b.wait_state(lambda s: s["l1"][0] == "F3")


LINK_UPS = 4


def test_point_to_point_link_up_without_retransmission():
    with IsdnBoard(lines=2, tei="fixed") as b:
        before = chip_status(b, 1)
        for round_ in range(LINK_UPS):
            ready(b)
            p = b.peer(1, "ptp", ["--activate"])
            p.wait("PRI DCHAN_UP")
            b.wait_state(lambda s: s["l2"][0] == "7" or s["l2"][0] == "6")
            to_board = frames(p.since(0), "tx")
            from_board = frames(p.since(0), "rx")
            st = chip_status(b, 1)
            where = "link-up %d: %s\n%s" % (round_ + 1, st, p.text())
            assert st["rx_lost"] == "0" and st["rx_overflow"] == "0", where
            # Every frame of libpri crossed the line into the chip: the first SABME was not
            # lost to the activation.
            assert int(st["d_rx"]) - int(before["d_rx"]) == len(to_board), where
            assert len([f for f in to_board if is_sabme(f)]) == 1, where
            assert st["tx_aborted"] == "0", where
            assert len([f for f in from_board if is_ua(f)]) == 1, where
            assert not [f for f in from_board if is_sabme(f)], where
            # Pulling the cable ends this link-up; the next peer meets a deactivated line.
            p.stop()
            b.wait_state(lambda s: s["l1"][0] != "F7" and s["l2"][0] == "3")
            before = chip_status(b, 1)


def test_point_to_multipoint_tei_on_the_first_request_and_nothing_lost():
    with IsdnBoard(lines=2, tei="auto") as b:
        ready(b)
        p = b.peer(1, "ptmp", ["--activate"])
        p.wait("L1 up")
        b.cmd("establish 1")
        b.wait_state(lambda s: s["l2"][0] == "6" or s["l2"][0] == "7", timeout=15)
        from_board = frames(p.since(0), "rx")
        requests = tei_messages(from_board, 1)  # identity request
        assert len(requests) == 1, "identity requests: %d\n%s" % (len(requests), p.text())
        for direction in ("tx", "rx"):
            assert len([f for f in frames(p.since(0), direction) if is_sabme(f)]) <= 1, p.text()
        st = chip_status(b, 1)
        assert st["d_rx"] == str(len(frames(p.since(0), "tx"))), (st, p.text())
        assert st["rx_lost"] == "0", st
