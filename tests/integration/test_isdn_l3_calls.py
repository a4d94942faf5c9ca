"""Layer 3 of the ISDN stack on the simulated board against libpri as the network side:
calls in both directions on both B channels, overlap receiving, RESTART, a data-link loss
during a call, a blocked port, and the B-channel HDLC link, the service switch and the LEDs.

The board runs tools/l3run (the whole stack, with the main board's side played over a
socket); the network side is tools/ntpeer on line 1."""

import os
import subprocess
import time

from isdn_peers import NtPeer, StandinControl
from vexa_board import VexaBoard, _build_dir

# Events to the main board.
EV_ALERTING, EV_PROCEEDING, EV_CONNECT, EV_CONNECT_ACK = 0xA0, 0xA1, 0xA2, 0xA3
EV_SETUP, EV_DISCONNECT, EV_RELEASE, EV_RELEASE_COMPLETE = 0xA5, 0xAE, 0xAF, 0xB0
EV_INFORMATION, EV_ERROR, EV_PPP, EV_SWITCH = 0xB6, 0xBA, 192, 7

# Q.931 message types and the main board's command codes that go with them.
COMMAND = {0x01: 0xA0, 0x02: 0xA1, 0x03: 0xA4, 0x05: 0xA5, 0x07: 0xA2, 0x0D: 0xA6, 0x0F: 0xA3,
           0x45: 0xAE, 0x4D: 0xAF, 0x5A: 0xB0, 0x7B: 0xB6}
BEARER = "040380 90a2".replace(" ", "")


class L3Board:
    """A simulated board running l3run, with the network side on line 1."""

    def __init__(self, lines=2):
        os.environ["L3RUN_TEI"] = "fixed"
        exe = os.path.join(_build_dir(), "tools", "l3run", "l3run")
        self.board = VexaBoard(board_code=12, lines=lines, gwapp=exe, tty=False,
                               wd_first_ms=0, wd_timeout_ms=0)
        self.peer = None
        self.ctl = StandinControl(self.board, "/tmp/l3run.sock", "l3run")
        self.pcap = os.path.join(self.board.sim_dir, "line1.pcapng")
        self.board.ctl("linelink pcap 1 " + self.pcap)
        self.pending = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.peer:
            self.peer.stop()
        self.ctl.close()
        self.board.stop()
        return False

    def cmd(self, text):
        return self.ctl.cmd(text)

    def plug(self, args=("--activate",)):
        self.peer = NtPeer(os.path.join(self.board.sim_dir, "line1.sock"), "ptp", list(args))
        self.peer.wait("PRI DCHAN_UP")
        self.cmd("attr 0 3d0100")  # fixed TEI; the link start mark
        self.wait_state(lambda s: s["l2"][0] == "6")

    def state(self):
        return self.ctl.state()

    def wait_state(self, pred, timeout=10.0):
        reached, st = self.ctl.poll_state(pred, timeout)
        if not reached:
            raise AssertionError("state not reached: %r" % st)
        return st

    def connected_incoming_call(self):
        """A call from the network on port 0 that the board has connected (U10)."""
        self.peer.send("call 2001 3001 1")
        self.wait_event(0, EV_SETUP)
        self.q931(0, 0x07)
        self.wait_l3(0, "U10")

    def l3(self):
        return self.cmd("l3").split(",")

    def wait_l3(self, port, state, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.l3()[port] == state:
                return
            time.sleep(0.02)
        raise AssertionError("port %d not in %s: %r" % (port, state, self.l3()))

    def q931(self, port, mtype, ies=""):
        body = "%02x" % mtype + ies
        length = len(body) // 2
        self.cmd("q931 %d %02x%04x%s" % (port, COMMAND[mtype], length, body))

    def events(self):
        got = []
        for e in self.cmd("events").split():
            port, ev, data = e.split(":")
            got.append((int(port), int(ev), bytes.fromhex(data)))
        return got

    def wait_event(self, port, event, timeout=10.0):
        """The first event of that code for the port (earlier others are kept)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.pending += self.events()
            for i, (p, ev, data) in enumerate(self.pending):
                if p == port and ev == event:
                    del self.pending[: i + 1]
                    return data
            time.sleep(0.02)
        raise AssertionError("no event %#x for port %d; seen %r" % (event, port, self.pending))

    def q931_frames(self):
        """The capture's Q.931 messages as tshark decodes them (none malformed)."""
        self.board.ctl("linelink pcap 1 off")
        r = subprocess.run(["tshark", "-r", self.pcap, "-Y", "q931", "-T", "fields",
                            "-e", "q931.message_type", "-e", "q931.call_ref"],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        full = subprocess.run(["tshark", "-r", self.pcap], capture_output=True, text=True,
                              timeout=60)
        assert "Malformed" not in full.stdout, full.stdout
        return [l.split("\t") for l in r.stdout.splitlines() if l.strip()]


def call_id(line):
    return line.split("id=")[1].split()[0]


def test_incoming_call_to_active_and_cleared_by_the_network():
    with L3Board() as b:
        b.plug()
        for port, channel in ((0, 1), (1, 2)):
            b.peer.send("call 2001 3001 %d" % channel)
            cid = call_id(b.peer.wait("CALL id=", after=b.peer.mark() - 1))
            setup = b.wait_event(port, EV_SETUP)
            assert setup[0] == 0x05 and b"\x18\x01" in setup
            b.wait_l3(port, "U6")
            b.q931(port, 0x02)
            b.peer.wait("PRI PROCEEDING id=%s" % cid)
            b.q931(port, 0x01)
            b.peer.wait("PRI RINGING id=%s" % cid)
            b.q931(port, 0x07)
            b.peer.wait("PRI ANSWER id=%s" % cid)
            b.wait_event(port, EV_CONNECT_ACK)
            b.wait_l3(port, "U10")

            b.peer.send("hangup %s" % cid)
            assert b.wait_event(port, EV_DISCONNECT)[0] == 0x45
            b.wait_l3(port, "U12")
            b.q931(port, 0x4D)
            assert b.wait_event(port, EV_RELEASE_COMPLETE)[0] == 0x5A
            b.wait_l3(port, "U0")
        frames = b.q931_frames()
        assert len(frames) >= 14, frames


def test_outgoing_call_with_the_ports_call_reference_cleared_by_the_board():
    with L3Board() as b:
        b.plug()
        for port, channel in ((0, 1), (1, 2)):
            mark = b.peer.mark()
            b.q931(port, 0x05, BEARER + "1801%02x" % (0x88 | channel) + "700380" + "3132")
            ring = b.peer.wait("PRI RING", after=mark)
            assert "cref=%d" % (5 * port + 4) in ring, ring
            assert "channel=%d" % channel in ring, ring
            cid = call_id(ring)
            b.wait_l3(port, "U1")
            b.peer.send("proceed %s %d" % (cid, channel))
            assert b.wait_event(port, EV_PROCEEDING)[0] == 0x02
            b.wait_l3(port, "U3")
            b.peer.send("alert %s %d" % (cid, channel))
            assert b.wait_event(port, EV_ALERTING)[0] == 0x01
            b.wait_l3(port, "U4")
            b.peer.send("answer %s %d" % (cid, channel))
            assert b.wait_event(port, EV_CONNECT)[0] == 0x07
            b.q931(port, 0x0F)
            b.wait_l3(port, "U10")

            b.q931(port, 0x45, "08028090")
            b.wait_l3(port, "U11")
            b.peer.wait("PRI HANGUP_REQ id=%s" % cid, after=mark)
            b.peer.send("hangup %s" % cid)  # libpri answers the DISCONNECT with RELEASE
            assert b.wait_event(port, EV_RELEASE)[0] == 0x4D
            b.wait_l3(port, "U11")
            b.q931(port, 0x5A)
            b.wait_l3(port, "U0")
        types = [f[0] for f in b.q931_frames()]
        for t in ("0x05", "0x02", "0x01", "0x07", "0x0f", "0x45", "0x4d", "0x5a"):
            assert t in types or str(int(t, 16)) in types, (t, types)


def test_overlap_receiving_then_proceeding():
    with L3Board() as b:
        b.plug()
        b.peer.send("call 2001 3001 1")
        cid = call_id(b.peer.wait("CALL id="))
        b.wait_event(0, EV_SETUP)
        b.q931(0, 0x0D)
        b.peer.wait("PRI SETUP_ACK id=%s" % cid)
        b.wait_l3(0, "U25")
        b.peer.send("information %s 45" % cid)
        for digit in b"45":
            info = b.wait_event(0, EV_INFORMATION)
            assert info[0] == 0x7B and info.endswith(bytes([digit])), info.hex()
        assert b.l3()[0] == "U25"
        b.q931(0, 0x02)
        b.peer.wait("PRI PROCEEDING id=%s" % cid)
        b.wait_l3(0, "U9")
        b.q931(0, 0x5A, "08028090")
        b.peer.wait("PRI HANGUP")
        b.wait_l3(0, "U0")
        types = [f[0] for f in b.q931_frames()]
        assert "0x7b" in types or "123" in types, types


def test_calls_cleared_by_the_other_side():
    with L3Board() as b:
        b.plug()
        # Incoming call, active, cleared by the board.
        b.peer.send("call 2001 3001 1")
        cid = call_id(b.peer.wait("CALL id="))
        b.wait_event(0, EV_SETUP)
        b.q931(0, 0x07)
        b.wait_l3(0, "U10")
        b.q931(0, 0x45, "08028090")
        b.wait_l3(0, "U11")
        b.peer.wait("PRI HANGUP_REQ id=%s" % cid)
        b.peer.send("hangup %s" % cid)
        assert b.wait_event(0, EV_RELEASE)[0] == 0x4D
        b.q931(0, 0x5A)
        b.wait_l3(0, "U0")
        # Outgoing call, active, cleared by the network.
        mark = b.peer.mark()
        b.q931(1, 0x05, BEARER + "18018a" + "700380" + "3132")
        cid = call_id(b.peer.wait("PRI RING", after=mark))
        b.wait_l3(1, "U1")
        b.peer.send("answer %s 2" % cid)
        assert b.wait_event(1, EV_CONNECT)[0] == 0x07
        mark = b.peer.mark()
        b.q931(1, 0x0F)
        b.wait_l3(1, "U10")
        # the network clears only once it holds the CONNECT ACKNOWLEDGE: cleared earlier, the
        # late acknowledgement would meet a call the network has left (STATUS, cause 101)
        b.peer.wait_q931_rx(0x0F, after=mark)
        b.peer.send("hangup %s" % cid)
        assert b.wait_event(1, EV_DISCONNECT)[0] == 0x45
        b.wait_l3(1, "U12")
        b.q931(1, 0x4D)
        b.wait_l3(1, "U19")
        assert b.wait_event(1, EV_RELEASE_COMPLETE)[0] == 0x5A
        b.wait_l3(1, "U0")
        types = [f[0] for f in b.q931_frames()]
        assert len(types) >= 12, types  # SETUP to RELEASE COMPLETE, twice


def test_restart_of_a_busy_channel_from_the_network():
    with L3Board() as b:
        b.plug()
        b.connected_incoming_call()
        b.peer.send("restart 1")
        assert b.wait_event(0, EV_ERROR) == bytes([2, 0])
        b.peer.wait("PRI RESTART_ACK")
        b.wait_l3(0, "U0")
        types = [f[0] for f in b.q931_frames()]
        assert ("0x4e" in types or "78" in types), types


def test_blocked_port_refuses_the_setup_with_cause_34():
    with L3Board() as b:
        b.plug()
        b.cmd("block 0 2")
        b.peer.send("call 2001 3001 1")
        hang = b.peer.wait("PRI HANGUP")
        assert "cause=34" in hang, hang
        assert b.l3()[0] == "U0"
        assert not [e for e in b.events() if e[1] == EV_SETUP]


def test_data_link_loss_during_an_active_call_clears_it_after_t309():
    with L3Board() as b:
        b.plug()
        b.connected_incoming_call()
        b.peer.send("unplug")
        time.sleep(1.0)
        assert b.l3()[0] == "U10", "the call survives while T309 runs"
        # T309 is 6000 stack ticks.
        assert b.wait_event(0, EV_ERROR, timeout=90) == bytes([4, 0])
        b.wait_l3(0, "U0")


def test_ppp_frames_both_ways_with_the_800_byte_split():
    with L3Board() as b:
        b.plug()
        b.cmd("ppp on 0")
        regs = b.board.ctl("peb reglog 1 64")
        assert "w73=D1" in regs and "w51=08" in regs, regs
        small = bytes(range(100))
        b.peer.send("bsend 1 " + small.hex())
        assert b.wait_event(0, EV_PPP) == b"\x00" + small
        big = bytes((i * 7) & 0xFF for i in range(1000))
        b.peer.send("bsend 1 " + big.hex())
        first = b.wait_event(0, EV_PPP)
        second = b.wait_event(0, EV_PPP)
        assert first == b"\x01" + big[:800]
        assert second == b"\x00" + big[800:]

        frame = bytes((i * 3) & 0xFF for i in range(1504))
        b.cmd("pppsend 0 1 " + frame[:800].hex())
        b.cmd("pppsend 0 0 " + frame[800:].hex())
        got = b.peer.wait("B1 rx ", timeout=10)
        assert got.split()[2] == frame.hex()
        assert b.cmd("pppsend 0 0 " + (b"\x00" * 1505).hex()) == "refused"

        b.board.ctl("peb damage 1 b1")
        b.peer.send("bsend 1 " + small.hex())
        time.sleep(0.5)
        assert not [e for e in b.events() if e[1] == EV_PPP], "damaged frame dropped"

        b.cmd("ppp off 0")
        regs = b.board.ctl("peb reglog 1 64")
        for w in ("w57=1A", "w51=00", "w60=EE", "w70=FF"):
            assert w in regs, (w, regs)


def test_service_switch_and_line_leds():
    with L3Board() as b:
        b.board.ctl("inputs 800000 800000")
        time.sleep(0.5)
        assert not [e for e in b.events() if e[1] == EV_SWITCH], "not before command 70"
        b.plug()
        assert b.wait_event(1, EV_SWITCH) == b"\x01"
        b.board.ctl("inputs 800000 0")
        assert b.wait_event(1, EV_SWITCH) == b"\x00"
        # Line 1 active and idle, line 2 inactive and idle.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and "last=07" not in b.board.ctl("led"):
            time.sleep(0.05)
        assert "last=07" in b.board.ctl("led")
        b.peer.send("call 2001 3001 1")
        b.wait_event(0, EV_SETUP)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and "last=06" not in b.board.ctl("led"):
            time.sleep(0.05)
        assert "last=06" in b.board.ctl("led")
