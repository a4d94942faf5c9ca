"""Point to multipoint: the network restarts (a fresh libpri on line 1, which removes every TEI
with two identity removes for Ai 127 as the line comes up) and the main board orders a call
at that very moment. The board gets a new identity, establishes its link and sends the SETUP
once, on the new TEI; the call rings at the network every time."""

import os

from isdn_peers import NtPeer
from gw_board import GwBoard

import ipkts

CMD_SETUP, CMD_RELEASE_COMPLETE = 0xA5, 0xB0
EV_ERROR = 0xBA
SETUP_IES = bytes.fromhex("04038090a2") + bytes([0x18, 0x01, 0x89]) + bytes.fromhex("7003803132")
RESTARTS = 20


def d_frames(lines, direction):
    out = []
    for l in lines:
        words = l.split()
        if len(words) == 3 and words[:2] == ["D", direction]:
            out.append(bytes.fromhex(words[2]))
    return out


def q931_setups(frames):
    """I frames of the board that carry a Q.931 SETUP: (TEI, N(S), frame)."""
    out = []
    for f in frames:
        if len(f) >= 8 and f[0] >> 2 == 0 and f[2] & 1 == 0 and f[4] == 0x08:
            at = 6 + (f[5] & 0x0F)
            if at < len(f) and f[at] == 0x05:
                out.append((f[1] >> 1, f[2] >> 1, f))
    return out


class Where:
    """What a failing assertion shows: the network's and the board's output at that time."""

    def __init__(self, b, nt, n):
        self.b, self.nt, self.n = b, nt, n

    def __str__(self):
        return "restart %d:\n%s\n--- gwapp\n%s" % (self.n + 1, self.nt.text()[-6000:],
                                                    self.b.board.gwapp_output()[-3000:])

    __repr__ = __str__


class PtmpBoard(GwBoard):
    def __init__(self):
        super().__init__(lines=2, wd_first_ms=0, wd_timeout_ms=0)
        self.nt = None
        try:
            self.configure(ports=4)
            for port in (0, 1):  # line 1: automatic TEI, as on a point-to-multipoint bus
                self.peer.send(ipkts.line_attributes(self.peer.call_ids[port], True))
        except Exception:
            self.close()
            raise

    def network(self):
        """A fresh network on line 1 (the old one, if any, is gone): its removes are out."""
        if self.nt:
            self.nt.stop()
        self.nt = NtPeer(os.path.join(self.board.sim_dir, "line1.sock"), "ptmp", ["--activate"])
        self.nt.wait("PRI started", timeout=20)
        return self.nt

    def close(self):
        if self.nt:
            self.nt.stop()
            self.nt = None
        super().close()

    def q931(self, code, mtype, ies=b""):
        self.peer.send(ipkts.q931(self.peer.call_ids[0], code, bytes([mtype]) + ies))


def test_the_first_call_after_every_network_restart_is_placed_once():
    with PtmpBoard() as b:
        for n in range(RESTARTS):
            mark = b.mark()
            nt = b.network()
            b.q931(CMD_SETUP, 0x05, SETUP_IES)  # at once: the removes are on their way
            where = Where(b, nt, n)
            nt.wait("PRI RING", timeout=15)
            errors = [m for _, m in b.peer.events(mark) if m.code == EV_ERROR]
            assert not errors, "error events %r; %s" % ([m.area.hex() for m in errors], where)
            setups = q931_setups(d_frames(nt.since(0), "rx"))
            assert len(setups) == 1, "SETUP frames %r; %s" % (setups, where)
            tei, ns, _ = setups[0]
            assert 64 <= tei <= 126 and ns == 0, where  # the new link's first I frame
            # The main board clears the call: the port is idle again before the next restart.
            nmark = nt.mark()
            b.q931(CMD_RELEASE_COMPLETE, 0x5A, bytes.fromhex("08028090"))
            nt.wait_q931_rx(0x5A, after=nmark)
