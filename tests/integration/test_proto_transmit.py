"""The board's transmit path and reliable delivery against the main-board peer: the
retransmission schedule, stop-and-wait, negative acknowledgements, the group and direct
sending to the main board's MAC address."""

import os
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.environ.get("VEXA_SOURCE", "."), "tools", "mbpeer"))
from boardnet import PEER_IP, BoardNet  # noqa: E402
from mbpeer import FLAG_ACKREQ, FLAG_MC, MainBoardPeer  # noqa: E402
from vexa_board import wait_capture_started  # noqa: E402

BUILD = os.environ.get("VEXA_BUILD", "build")
# The board's timers run on its receive thread after each socket wait of at most 30 ms.
SLACK = 0.050


def event(tag):
    # An IPKTS event as the application sends it (byte 5 = 2).
    return bytes([0, 0, 0, 1, 0, 2, 0xA1, 0, 1, tag])


def events(mb, tag=None):
    return [r for r in mb.received
            if r.packet.msg_type == 0x22 and (tag is None or r.packet.payload[-1] == tag)]


@pytest.fixture
def net():
    n = BoardNet(BUILD, driver_args=["--ravn", PEER_IP])
    yield n
    n.close()


def test_unacknowledged_event_is_resent_on_schedule_then_dropped(net):
    with MainBoardPeer(PEER_IP, net.board_ip, auto_ack=False) as mb:
        assert net.command("send %s %s" % (event(1).hex(), PEER_IP))
        # The five transmissions take 870 ms from the first; however late they come, the
        # check waits for them all.
        mb.wait_for(lambda r: len(events(mb, 1)) >= 5, timeout=15)
        got = events(mb, 1)
        assert len(got) == 5, [round(r.at - got[0].at, 3) for r in got]
        assert all(r.valid for r in got)
        assert all(r.data == got[0].data for r in got), "resent byte-identical"
        assert got[0].packet.flags & FLAG_ACKREQ
        # Each wait starts when the previous expiry ran, so lateness does not add up: the
        # gaps are 300, 170, 190 and 210 ms, each late by at most one receive wait.
        gaps = [b.at - a.at for a, b in zip(got, got[1:])]
        for want, seen in zip([0.300, 0.170, 0.190, 0.210], gaps):
            assert want - 0.010 <= seen <= want + SLACK, gaps
        time.sleep(max(0.0, got[-1].at + 1.0 - time.monotonic()))
        assert len(events(mb, 1)) == 5, "dropped after the fifth transmission's wait of 230 ms"


def test_second_event_waits_for_the_firsts_acknowledgement(net):
    with MainBoardPeer(PEER_IP, net.board_ip, auto_ack=False) as mb:
        assert net.command("send %s %s" % (event(1).hex(), PEER_IP))
        assert net.command("send %s %s" % (event(2).hex(), PEER_IP))
        first = mb.wait_for(lambda r: r.packet.msg_type == 0x22 and r.packet.payload[-1] == 1, timeout=15)
        assert first is not None
        # Inside the first's resend wait of 300 ms: the second is still held back.
        time.sleep(max(0.0, first.at + 0.25 - time.monotonic()))
        assert len(events(mb, 1)) == 1 and events(mb, 2) == []
        t = time.monotonic()
        mb.ack(first.packet.seq)
        second = mb.wait_for(lambda r: r.packet.msg_type == 0x22 and r.packet.payload[-1] == 2, timeout=1)
        assert second is not None and second.at - t < SLACK + 0.02
        assert second.packet.seq != first.packet.seq
        mb.ack(second.packet.seq)
        time.sleep(0.5)
        assert len(events(mb, 1)) == 1 and len(events(mb, 2)) == 1, "acknowledged packets are not resent"


def test_nak_resends_at_once(net):
    with MainBoardPeer(PEER_IP, net.board_ip, auto_ack=False) as mb:
        assert net.command("send %s %s" % (event(3).hex(), PEER_IP))
        first = mb.wait_for(lambda r: r.packet.msg_type == 0x22)
        assert first is not None
        t = time.monotonic()
        mb.nak(first.packet.seq)
        again = mb.wait_for(lambda r: len(events(mb, 3)) >= 2, timeout=0.25)
        assert again is not None
        assert events(mb, 3)[1].at - t < SLACK + 0.02
        assert events(mb, 3)[1].data == first.data


def test_acknowledged_event_goes_once(net):
    with MainBoardPeer(PEER_IP, net.board_ip) as mb:
        assert net.command("send %s %s" % (event(4).hex(), PEER_IP))
        got = mb.wait_for(lambda r: r.packet.msg_type == 0x22 and r.packet.payload[-1] == 4, timeout=15)
        assert got is not None
        # Past the whole resend schedule of 870 ms: sent once only.
        time.sleep(max(0.0, got.at + 1.3 - time.monotonic()))
        assert len(events(mb, 4)) == 1


def test_group_event_goes_to_the_multicast_group(net):
    with MainBoardPeer(PEER_IP, net.board_ip, multicast=True) as mb:
        assert net.command("sendmc %s" % event(5).hex())
        r = mb.wait_for(lambda r: r.packet.msg_type == 0x22 and r.source[0] == net.board_ip)
        assert r is not None and r.valid
        assert r.packet.flags & FLAG_MC and not r.packet.flags & FLAG_ACKREQ


def test_direct_sending_reaches_the_main_boards_mac_without_address_resolution():
    n = BoardNet(BUILD, driver_args=["--ravn", PEER_IP, "--direct", "--ravn-mac", "02:00:00:00:00:02"])
    try:
        # The kernel's neighbour entry for the main board is wrong: only a frame built for the
        # configured MAC reaches it.
        subprocess.run(["ip", "netns", "exec", n.board_ns, "ip", "neigh", "replace", PEER_IP, "lladdr",
                        "02:de:ad:00:00:01", "nud", "permanent", "dev", "eth0"], check=True)
        with MainBoardPeer(PEER_IP, n.board_ip) as mb:
            assert n.command("send %s %s" % (event(6).hex(), PEER_IP))
            r = mb.wait_for(lambda r: r.packet.msg_type == 0x22, timeout=1)
            assert r is not None and r.valid
            assert r.source == (n.board_ip, 5588)
            time.sleep(0.5)
            assert len(events(mb, 6)) == 1, "the acknowledgement settled it"
    finally:
        n.close()


def test_direct_frames_carry_correct_checksums_and_counting_identification():
    n = BoardNet(BUILD, driver_args=["--ravn", PEER_IP, "--direct", "--ravn-mac", "02:00:00:00:00:02"])
    try:
        cap = subprocess.Popen(
            ["tshark", "-l", "-i", "eth0", "-f", "udp and src host %s" % n.board_ip, "-c", "3",
             "-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE", "-T", "fields",
             "-e", "ip.id", "-e", "ip.checksum.status", "-e", "udp.checksum.status", "-e", "eth.dst"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_capture_started(cap)
        with MainBoardPeer(PEER_IP, n.board_ip) as mb:
            for tag in (7, 8, 9):
                assert n.command("send %s %s" % (event(tag).hex(), PEER_IP))
                assert mb.wait_for(lambda r, t=tag: r.packet.msg_type == 0x22 and r.packet.payload[-1] == t)
            out, _ = cap.communicate(timeout=10)
        rows = [line.split("\t") for line in out.strip().splitlines()]
        assert len(rows) == 3, out
        assert [int(r[0], 16) for r in rows] == [1, 2, 3]
        for r in rows:
            assert r[1] == "1" and r[2] == "1", "checksums good: %r" % r  # tshark: 1 good, 0 bad
            assert r[3] == "02:00:00:00:00:02"
    finally:
        if cap.poll() is None:
            cap.kill()
        n.close()
