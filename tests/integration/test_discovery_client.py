"""The board's address discovery client against a peer playing the discovery server: whole
procedures of types 0, 1 and 2, the public address behind (simulated) NAT and its use in the
authentication code, the 4000 ms timer and a Binding Request that is never acknowledged."""

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.environ.get("VEXA_SOURCE", "."), "tools", "mbpeer"))
from boardnet import PEER_IP, BoardNet  # noqa: E402
from mbpeer import FLAG_ACKREQ, FLAG_SUBCTL, auth_code, ip_value, ipkts  # noqa: E402
from stun import CHANGE_PORT, TLV_CHANGE, StunPeer, is_request  # noqa: E402

BUILD = os.environ.get("VEXA_BUILD", "build")
PUBLIC = ("203.0.113.9", 40000)
DISABLED, IDLE, NOTUSED, INPROG, SUCCESS, FAILURE, STEPFAIL = 1, 2, 4, 8, 16, 32, 64


@pytest.fixture
def net():
    n = BoardNet(BUILD, driver_args=["--stun", "--ravn", PEER_IP])
    yield n
    n.close()


def state(net):
    """(overall, [step 0..4], mapped ip, mapped port, nat flag) of the board's procedure."""
    start = len(net.lines)
    assert net.command("stunstate")
    line = net.wait_line("stunstate ", start=start)
    f = line.split()
    return int(f[1]), [int(x) for x in f[2:7]], f[7], int(f[8]), int(f[9])


def start(net, ptype, server=PEER_IP):
    begin = len(net.lines)
    assert net.command("stun %d %s 5588" % (ptype, server))
    return int(net.wait_line("stun ", start=begin).split()[1])


def wait_state(net, want, timeout):
    deadline = time.monotonic() + timeout
    while True:
        s = state(net)
        if s[0] == want or time.monotonic() > deadline:
            return s, time.monotonic()
        time.sleep(0.02)


def test_basic_procedure_learns_the_public_address_and_keys_packets_with_it(net):
    with StunPeer(PEER_IP, net.board_ip, serve=True, nat=PUBLIC) as srv:
        assert state(net)[0] == IDLE
        assert start(net, 0) == 0
        req = srv.wait_for(is_request)
        assert req is not None and req.valid
        assert req.packet.msg_type == 0x53 and req.packet.flags == FLAG_ACKREQ | FLAG_SUBCTL
        assert req.stun.raw == bytes.fromhex("0101" "01080001" "15d4" "0a0a0afd" "02080001" "15d4" "0a0a0a02")
        s, _ = wait_state(net, SUCCESS, 2)
        assert s == (SUCCESS, [SUCCESS, NOTUSED, NOTUSED, NOTUSED, NOTUSED], PUBLIC[0], PUBLIC[1], 0)
        # The board acknowledged the answer keyed by the address the answer was sent to.
        assert srv.wait_for(lambda r: r.packet.is_ack and r.valid) is not None

        # From now on the board's packets are keyed by its public address, as the main
        # board behind the NAT router sees it.
        srv.clear()
        evt = ipkts(0x01020304, 0xA1, b"\x01\x02", direction=2)
        assert net.command("send %s %s" % (evt.hex(), PEER_IP))
        got = srv.wait_for(lambda r: r.packet.msg_type == 0x22)
        assert got is not None and got.valid
        real = auth_code(got.data, ip_value(net.board_ip), not got.packet.flags & 0x80)
        assert real != got.packet.mac, "not keyed by the board's own address any more"


def test_basic_procedure_without_an_answer_fails_after_4000ms(net):
    with StunPeer(PEER_IP, net.board_ip, serve=True, answer=False) as srv:
        assert start(net, 0) == 0
        req = srv.wait_for(is_request)
        assert req is not None
        time.sleep(3.5)
        assert state(net)[0] == INPROG
        s, at = wait_state(net, FAILURE, 1.5)
        assert s[0] == FAILURE and s[1][0] == FAILURE and s[2] == "0.0.0.0"
        assert 3.9 <= at - req.at <= 4.5, "the step's timer runs 4000 ms"
        assert len(srv.matching(is_request)) == 1, "acknowledged: sent once"


def test_a_binding_request_never_acknowledged_ends_the_procedure_early(net):
    with StunPeer(PEER_IP, net.board_ip, serve=True, ack=False, answer=False) as srv:  # the request is lost
        assert start(net, 0) == 0
        s, at = wait_state(net, FAILURE, 3)
        reqs = srv.matching(is_request)
        assert s[0] == FAILURE and s[1][0] == FAILURE
        assert len(reqs) == 5, "sent once and resent four times"
        assert all(r.data == reqs[0].data for r in reqs)
        assert 1.0 <= at - reqs[0].at <= 1.6, "given up after the last retransmission wait, before the 4 s timer"


def test_port_check_asks_again_and_gets_its_answer_from_the_other_port(net):
    with StunPeer(PEER_IP, net.board_ip, serve=True, nat=PUBLIC) as srv:
        assert start(net, 1) == 0
        s, _ = wait_state(net, SUCCESS, 2)
        assert s[:4] == (SUCCESS, [SUCCESS, NOTUSED, NOTUSED, NOTUSED, SUCCESS], PUBLIC[0], PUBLIC[1])
        reqs = srv.matching(is_request)
        assert len(reqs) == 2
        assert TLV_CHANGE not in reqs[0].stun.tlvs
        assert reqs[1].stun.tlvs[TLV_CHANGE] == CHANGE_PORT
        assert reqs[1].stun.raw.endswith(bytes.fromhex("42020002"))
        # The answer left from the server's 6254 socket; the board acknowledged it there.
        assert srv.wait_for(lambda r: r.packet.is_ack and r.local_port == 6254) is not None


@pytest.mark.parametrize("lost", [False, True], ids=["unanswered", "never acknowledged"])
def test_port_check_without_second_answer_keeps_the_first(net, lost):
    with StunPeer(PEER_IP, net.board_ip, serve=True) as srv:
        srv.answer_port_check = False
        if lost:
            srv.skip_ack = set(range(1, 0xFFFF))
            srv.ack_enabled = True
        assert start(net, 1) == 0
        if lost:
            # The first request is acknowledged by hand; the change-port one never.
            first = srv.wait_for(is_request)
            srv.ack(first.packet.seq, first.source)
        s, _ = wait_state(net, SUCCESS, 6)
        assert s[0] == SUCCESS
        assert s[1][4] == (STEPFAIL if lost else FAILURE)
        assert s[2] == net.board_ip, "the mapped address of step 0 stands"


def test_all_steps_procedure_is_decided_by_its_first_answer(net):
    with StunPeer(PEER_IP, net.board_ip, serve=True) as srv:
        assert start(net, 2) == 0
        s, _ = wait_state(net, SUCCESS, 2)
        assert s[1] == [SUCCESS, IDLE, IDLE, IDLE, IDLE]
        assert len(srv.matching(is_request)) == 1


def test_starts_that_are_refused(net):
    with StunPeer(PEER_IP, net.board_ip, serve=True, answer=False):
        assert start(net, 3) == -1
        assert start(net, 0) == 0
        assert start(net, 0) == -1, "one procedure at a time"
        assert state(net)[0] == INPROG


def test_discovery_off_refuses_every_start():
    n = BoardNet(BUILD, driver_args=["--ravn", PEER_IP])
    try:
        with StunPeer(PEER_IP, n.board_ip, serve=True) as srv:
            assert start(n, 0) == -1
            assert state(n)[0] == DISABLED
            time.sleep(0.3)
            assert srv.matching(is_request) == []
    finally:
        n.close()
