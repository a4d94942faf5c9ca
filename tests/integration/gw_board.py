"""The main board's view of a simulated board running gwapp, shared by the integration tests
and the benchmarks: the board with the main-board peer in the peer namespace (GwBoard), the
same with libpri as the network on both lines (CallBoard), and the steps of a call from the
network. Needs only the standard library, so a benchmark runs with any python3."""

import ctypes
import os
import struct
import sys

import board_store
from isdn_peers import NtPeer
from vexa_board import VexaBoard

sys.path.insert(0, os.path.join(os.environ.get("VEXA_SOURCE", "."), "tools", "mbpeer"))
import ipkts  # noqa: E402
from mbpeer import MainBoardPeer  # noqa: E402

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)

MAIN_BOARD = "10.10.10.2"
BOARD = "10.10.10.253"
ROUTER = "10.10.10.254"
REGISTER_TIMEOUT = 30


def _setns(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + path)
    finally:
        os.close(fd)


class GwBoard:
    """A simulated board running gwapp, with the main-board peer in the peer namespace."""

    def __init__(self, lines=2, store=None, tty=False, **kw):
        self.board = VexaBoard(board_code=12, lines=lines, tty=tty, start=False, **kw)
        self.mb = None
        try:
            if store:
                board_store.store(self.board.root, store)
            self.board.start()
            own = os.open("/proc/self/ns/net", os.O_RDONLY)
            try:
                # The peer's sockets belong to the namespace they were made in.
                _setns("/run/netns/" + self.board.peer_netns)
                self.mb = MainBoardPeer(MAIN_BOARD, board=BOARD, multicast=True)
            finally:
                _libc.setns(own, CLONE_NEWNET)
                os.close(own)
        except Exception:
            self.close()
            raise
        self.peer = ipkts.IpktsPeer(self.mb)

    def close(self):
        if self.mb:
            self.mb.close()
            self.mb = None
        out = self.board.gwapp_output() if os.path.isdir(self.board.root) else ""
        self.board.stop()
        # a sanitizer report of gwapp fails the test that provoked it
        for mark in ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"):
            assert mark not in out, out[out.find(mark) - 200:][:3000]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def mark(self):
        return len(self.mb.received)

    def registration(self, timeout=REGISTER_TIMEOUT, start=0):
        reg = self.peer.wait_event(ipkts.EVT_REGISTRATION, timeout=timeout, start=start)
        assert reg is not None, "no registration; gwapp said:\n" + self.board.gwapp_output()[-3000:]
        return reg

    def configure(self, ports=4, **kw):
        reg = self.registration()
        ids = [struct.pack("!I", 0x51000000 + p) for p in range(ports)]
        status = self.peer.configure(reg, ids, ravn_ip=MAIN_BOARD, **kw)
        assert status is not None, "no status after the call-ID set:\n" + self.board.gwapp_output()[-3000:]
        return reg, status


def board_mac(b):
    return board_store.load(b.board.root).get("IF0MAC", "").replace(":", "")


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
