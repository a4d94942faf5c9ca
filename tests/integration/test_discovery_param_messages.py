"""Parameter messages of other devices over the board's network: presence answered by unicast
(reliably) or to the group, one session at a time, a refused value set ending it, restart
ignored, and replies addressed to the board reaching the application queue."""

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.environ.get("VEXA_SOURCE", "."), "tools", "mbpeer"))
from boardnet import OTHER_IP, PEER_IP, BoardNet  # noqa: E402
from mbpeer import FLAG_ACKREQ, FLAG_MC, FLAG_SUBCTL  # noqa: E402
from stun import BOARD_DEV_TYPE, StunPeer, param_message  # noqa: E402

BUILD = os.environ.get("VEXA_BUILD", "build")
BOARD_MAC = bytes.fromhex("0200000000fd")
A = (0x0312, bytes.fromhex("021122334455"), PEER_IP)
B = (0x0412, bytes.fromhex("0266778899aa"), OTHER_IP)
GEN_REP = 3


@pytest.fixture
def net():
    n = BoardNet(BUILD, driver_args=["--ravn", PEER_IP])
    yield n
    n.close()


def board(net):
    return (BOARD_DEV_TYPE, BOARD_MAC, net.board_ip)


def replies(peer):
    return [r for r in peer.received if r.param is not None and r.packet.msg_type == 0x54]


def ask(peer, net, mtype, session, device, option=1, to=None):
    """Sends a request; the board's reply to it, or None."""
    before = len(replies(peer))
    peer.send_param(param_message(mtype, session, to or board(net), device, option))
    r = None
    deadline = time.monotonic() + 1.0
    while time.monotonic() < deadline:
        got = replies(peer)
        if len(got) > before:
            r = got[before]
            break
        time.sleep(0.02)
    return r


def expect_reply(r, mtype, session, to, result):
    assert r is not None, "no reply"
    assert r.valid
    want = param_message(mtype, session, to, (BOARD_DEV_TYPE, BOARD_MAC, "10.10.10.253"), None) + bytes([33, 1, result])
    assert r.data[14:] == want


def test_presence_is_answered_reliably_to_the_requester(net):
    with StunPeer(PEER_IP, net.board_ip) as a:
        r = ask(a, net, 0x11, 0, A, to=(0, bytes(6), "0.0.0.0"))
        expect_reply(r, 0x14, 0, A, 0)
        assert r.packet.flags == FLAG_ACKREQ | FLAG_SUBCTL and r.source == (net.board_ip, 5588)
        time.sleep(0.6)
        assert len(replies(a)) == 1, "acknowledged, so not resent"
        assert ask(a, net, 0x11, 0, A, to=(0x0026, bytes(6), "0.0.0.0")) is None, "another application type"


def test_presence_without_unicast_option_goes_to_the_group(net):
    with StunPeer(PEER_IP, net.board_ip, group=True) as a:
        a.send_param(param_message(0x11, 0, board(net), A, option=None))
        r = a.wait_for(lambda r: r.param is not None and r.local_port == 6254)
        assert r is not None and r.valid
        assert r.packet.flags == FLAG_MC | FLAG_SUBCTL
        assert r.param[0] == 0x14 and r.param[1][33] == b"\x00"


def test_one_session_at_a_time_and_a_value_set_ends_it(net):
    with StunPeer(PEER_IP, net.board_ip) as a, StunPeer(OTHER_IP, net.board_ip) as b:
        expect_reply(ask(a, net, 0x21, 7, A), 0x24, 7, A, 0)
        expect_reply(ask(b, net, 0x21, 8, B), 0x24, 8, B, 1)
        expect_reply(ask(a, net, 0x42, 7, A), 0x48, 7, A, 0)
        assert ask(b, net, 0x41, 7, B) is None, "only the session peer may set"
        assert ask(a, net, 0x82, 7, A) is None, "restart is not acted on"
        expect_reply(ask(a, net, 0x41, 7, A), 0x44, 7, A, 1)
        # The refused set closed the session: B may open one now.
        expect_reply(ask(b, net, 0x21, 8, B), 0x24, 8, B, 0)
        expect_reply(ask(b, net, 0x22, 8, B), 0x28, 8, B, 0)
        expect_reply(ask(a, net, 0x22, 8, A), 0x28, 8, A, 1)
    assert net.app_records() == [], "requests are answered by the protocol, not passed on"


def test_replies_addressed_to_the_board_reach_the_application(net):
    with StunPeer(PEER_IP, net.board_ip, group=True) as a:
        exact = param_message(0x24, 3, board(net), A, option=0)
        a.send_param(exact, reply=True)
        assert net.wait_line("app %d 28 %s" % (GEN_REP, exact.hex())) is not None
        wild = param_message(0x24, 3, (0, bytes(6), "0.0.0.0"), A, option=0)
        a.send_param(wild, reply=True)
        by_group = param_message(0x14, 0, board(net), A, option=0)
        a.send_param(by_group, reply=True, multicast=True)
        assert net.wait_line("app %d 29 %s" % (GEN_REP, by_group.hex())) is not None
        time.sleep(0.2)
        assert [r[1] for r in net.app_records()] == [28, 29], "a reply to wild cards is not for the application"
