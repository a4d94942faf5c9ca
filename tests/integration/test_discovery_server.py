"""The board as discovery server for other boards: answers from the socket the request asks
for, error answers, and change-IP requests forwarded to a second server that answers the
requester directly."""

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.environ.get("VEXA_SOURCE", "."), "tools", "mbpeer"))
from boardnet import OTHER_IP, PEER_IP, BoardNet  # noqa: E402
from mbpeer import FLAG_ACKREQ, FLAG_SUBCTL  # noqa: E402
from stun import (BIND_ERR_REP, BIND_REP, BIND_REQ, CHANGE_IP, CHANGE_PORT, TLV_CHANGED, TLV_DEST,  # noqa: E402
                  TLV_ERROR, TLV_MAPPED, TLV_OWN, TLV_REPLY_TO, TLV_RESPONSE, StunPeer, bind_request,
                  is_answer, is_request)

BUILD = os.environ.get("VEXA_BUILD", "build")


@pytest.fixture
def net():
    n = BoardNet(BUILD, driver_args=["--stun", "--ravn", PEER_IP])
    yield n
    n.close()


def ask(board_peer, net, **kw):
    own = (board_peer.ip, 5588)
    board_peer.send_stun(bind_request(own, (net.board_ip, 5588), **kw))
    return board_peer.wait_for(is_answer)


def test_plain_request_is_answered_from_the_signalling_socket(net):
    with StunPeer(PEER_IP, net.board_ip) as peer:
        a = ask(peer, net)
        assert a is not None and a.valid
        assert a.packet.msg_type == 0x54 and a.packet.flags == FLAG_ACKREQ | FLAG_SUBCTL
        assert a.source == (net.board_ip, 5588)
        assert a.stun.type == BIND_REP and len(a.stun.raw) == 42
        assert a.stun.tlvs[TLV_OWN] == (net.board_ip, 5588)
        assert a.stun.tlvs[TLV_DEST] == (PEER_IP, 5588)
        assert a.stun.tlvs[TLV_MAPPED] == (PEER_IP, 5588)
        assert a.stun.tlvs[TLV_CHANGED] == ("0.0.0.0", 6254)
        # Reliable: the peer acknowledged it, so it is not sent again.
        time.sleep(0.8)
        assert len(peer.matching(is_answer)) == 1


def test_change_port_is_answered_from_the_group_socket(net):
    with StunPeer(PEER_IP, net.board_ip) as peer:
        a = ask(peer, net, change=CHANGE_PORT)
        assert a is not None and a.valid and a.stun.type == BIND_REP
        assert a.source == (net.board_ip, 6254)


@pytest.mark.parametrize("kw, bits", [
    (dict(change=CHANGE_IP), 8),
    (dict(change=0x10), 4),
    (dict(response=("10.10.10.253", 5588)), 4),
], ids=["change IP without second server", "unknown change flag", "response address is the server"])
def test_refused_requests_get_error_answers(net, kw, bits):
    with StunPeer(PEER_IP, net.board_ip) as peer:
        a = ask(peer, net, **kw)
        assert a is not None and a.valid
        assert a.stun.type == BIND_ERR_REP and len(a.stun.raw) == 26
        assert a.stun.tlvs[TLV_ERROR] == bits


def test_request_without_own_address_gets_bits_2(net):
    with StunPeer(PEER_IP, net.board_ip) as peer:
        peer.send_stun(bytes([1, BIND_REQ]) + bind_request((PEER_IP, 5588), (net.board_ip, 5588))[12:])
        a = peer.wait_for(is_answer)
        assert a is not None and a.stun.tlvs[TLV_ERROR] == 2


def test_response_address_gets_the_answer(net):
    with StunPeer(PEER_IP, net.board_ip) as peer, StunPeer(OTHER_IP, net.board_ip) as third:
        peer.send_stun(bind_request((PEER_IP, 5588), (net.board_ip, 5588), response=(OTHER_IP, 5588)))
        a = third.wait_for(is_answer)
        assert a is not None and a.valid and len(a.stun.raw) == 52
        assert a.stun.tlvs[TLV_MAPPED] == (PEER_IP, 5588)
        assert a.stun.tlvs[TLV_REPLY_TO] == (OTHER_IP, 5588)
        assert peer.matching(is_answer) == []


def test_change_ip_goes_through_the_second_server(net):
    assert net.command("second %s 5588" % OTHER_IP)
    with StunPeer(PEER_IP, net.board_ip) as peer, StunPeer(OTHER_IP, net.board_ip, serve=True) as second:
        peer.send_stun(bind_request((PEER_IP, 5588), (net.board_ip, 5588), change=CHANGE_IP | CHANGE_PORT))
        fwd = second.wait_for(is_request)
        assert fwd is not None and fwd.valid and fwd.source[0] == net.board_ip
        assert fwd.stun.tlvs[TLV_RESPONSE] == (PEER_IP, 5588)
        assert fwd.stun.tlvs[TLV_OWN] == (net.board_ip, 5588)
        assert fwd.stun.tlvs.get(66) == CHANGE_PORT, "change IP is done; change port is passed on"
        # The second server answers the requester directly.
        a = peer.wait_for(is_answer)
        assert a is not None and a.valid and a.source[0] == OTHER_IP
        assert a.stun.tlvs[TLV_REPLY_TO] == (PEER_IP, 5588)


def test_discovery_requests_are_ignored_while_discovery_is_off():
    n = BoardNet(BUILD, driver_args=["--ravn", PEER_IP])
    try:
        with StunPeer(PEER_IP, n.board_ip) as peer:
            peer.send_stun(bind_request((PEER_IP, 5588), (n.board_ip, 5588)))
            assert peer.wait_for(lambda r: r.packet.is_ack) is not None, "acknowledged"
            assert peer.wait_for(is_answer, timeout=0.5) is None, "not answered"
    finally:
        n.close()
