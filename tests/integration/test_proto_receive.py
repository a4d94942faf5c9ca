"""The board's receive path against the main-board peer: acknowledgements, duplicates,
validation, senders, bundles and echo."""

import os
import socket
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.environ.get("VEXA_SOURCE", "."), "tools", "mbpeer"))
from boardnet import OTHER_IP, PEER_IP, BoardNet  # noqa: E402
from mbpeer import (FLAG_ACK, FLAG_ACKREQ, FLAG_ECHOREP, MainBoardPeer, Packet, ipkts,  # noqa: E402
                    SNDR_BOARD, verify)

BUILD = os.environ.get("VEXA_BUILD", "build")
MPPP_CMD = 4


@pytest.fixture
def net():
    n = BoardNet(BUILD, driver_args=["--ravn", PEER_IP])
    yield n
    n.close()


def acks_of(mb, seq):
    return [r for r in mb.received if r.packet.is_ack and r.packet.ack_seq == seq]


def test_command_is_acknowledged_every_time_and_delivered_once_within_3s(net):
    with MainBoardPeer(PEER_IP, net.board_ip) as mb:
        cmd = ipkts(0x11223344, 0xA1, b"\x01\x02\x03")
        seq = mb.send_command(cmd)
        ack = mb.wait_for(lambda r: r.packet.is_ack and r.packet.ack_seq == seq)
        assert ack is not None and ack.valid
        assert ack.packet.sndr_type == SNDR_BOARD and ack.packet.version == 18
        assert len(ack.data) == 14 and ack.packet.flags == FLAG_ACK
        assert net.wait_line("app ") is not None
        assert net.app_records() == [(MPPP_CMD, 2, cmd)]

        time.sleep(0.5)
        mb.send_command(cmd, seq=seq)  # the board's ACK was "lost": the same packet again
        assert mb.wait_for(lambda r: len(acks_of(mb, seq)) >= 2) is not None
        time.sleep(0.3)
        assert len(net.app_records()) == 1, "a resend within 3 s is not delivered twice"

        time.sleep(3.1)  # the duplicate refreshed the record: 3 s from the resend
        mb.send_command(cmd, seq=seq)
        assert mb.wait_for(lambda r: len(acks_of(mb, seq)) >= 3) is not None
        deadline = time.monotonic() + 1
        while len(net.app_records()) < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert len(net.app_records()) == 2, "a resend after 3 s is new"


def test_malformed_reliable_packet_gets_a_nak_too_short_one_nothing(net):
    with MainBoardPeer(PEER_IP, net.board_ip) as mb:
        bad = Packet(msg_type=0x21, flags=FLAG_ACKREQ, seq=40, payload=ipkts(1, 0xA1), cksum=0x1234)
        mb.send_packet(bad)
        nak = mb.wait_for(lambda r: r.packet.is_nak)
        assert nak is not None and nak.valid and nak.packet.ack_seq == 40
        wrong_len = Packet(msg_type=0x21, flags=FLAG_ACKREQ, seq=41, payload=ipkts(1, 0xA1), length=3)
        mb.send_packet(wrong_len)
        assert mb.wait_for(lambda r: r.packet.is_nak and r.packet.ack_seq == 41) is not None
        mb.clear()
        mb.send_raw(bad.encode(PEER_IP)[:13])
        time.sleep(0.4)
        assert mb.received == []
        assert net.app_records() == []


def test_main_board_messages_only_from_the_main_boards_address(net):
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind((OTHER_IP, 0))
    with MainBoardPeer(PEER_IP, net.board_ip) as mb:
        foreign = Packet(msg_type=0x21, flags=FLAG_ACKREQ, seq=7, payload=ipkts(5, 0xA1, b"\x09"))
        other.sendto(foreign.encode(OTHER_IP), (net.board_ip, 5588))
        other.settimeout(1)
        reply = Packet.decode(other.recv(100))
        assert reply.is_ack and reply.ack_seq == 7, "acknowledged all the same"
        call_id_set = Packet(msg_type=0x21, flags=FLAG_ACKREQ, seq=8, payload=ipkts(5, 0x1F, b"\x24\x04\x0a\x0a\x0a\x03"))
        other.sendto(call_id_set.encode(OTHER_IP), (net.board_ip, 5588))
        assert net.wait_line("app ") is not None
        wrong_sender = ipkts(5, 0xA2)
        mb.send_command(wrong_sender, sndr_type=0x25)
        ok = ipkts(5, 0xA3)
        mb.send_command(ok)
        assert net.wait_line("app 4 2 " + ok.hex()) is not None
        assert [r[2][6] for r in net.app_records()] == [0x1F, 0xA3]
    other.close()


def test_until_the_main_board_is_set_a_command_from_any_source_is_taken_once(tmp_path):
    n = BoardNet(BUILD)
    try:
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other.bind((OTHER_IP, 0))
        other.settimeout(2)
        with MainBoardPeer(PEER_IP, n.board_ip) as mb:
            cmd = ipkts(1, 0xA1, b"\x07")
            s = mb.send_command(cmd, version=17)
            assert mb.wait_for(lambda r: r.packet.is_ack and r.packet.ack_seq == s) is not None
            assert n.wait_line("app 4 2 " + cmd.hex()) is not None, "acknowledged and delivered"
            assert n.command("version") and n.wait_line("version 17") is not None
            mb.send_command(cmd, seq=s, version=17)  # the ACK was "lost": sent again
            assert mb.wait_for(lambda r: len(acks_of(mb, s)) >= 2) is not None
            # Another source, before the main board is named: taken as well.
            from_other = ipkts(2, 0xA2)
            other.sendto(Packet(msg_type=0x21, flags=FLAG_ACKREQ, seq=90, payload=from_other).encode(OTHER_IP),
                         (n.board_ip, 5588))
            assert Packet.decode(other.recv(100)).is_ack
            assert n.wait_line("app 4 2 " + from_other.hex()) is not None
            assert n.app_records() == [(MPPP_CMD, 2, cmd), (MPPP_CMD, 2, from_other)], "the resend once only"

            assert n.command("ravn " + PEER_IP)
            late = Packet(msg_type=0x21, flags=FLAG_ACKREQ, seq=91, payload=ipkts(2, 0xA3), version=16)
            other.sendto(late.encode(OTHER_IP), (n.board_ip, 5588))
            assert Packet.decode(other.recv(100)).is_ack
            assert n.command("version") and n.wait_line("version 18") is not None, "the other source's is not kept"
            mine = ipkts(1, 0xA4)
            mb.send_command(mine, version=19)
            assert n.wait_line("app 4 2 " + mine.hex()) is not None
            assert [r[2][6] for r in n.app_records()] == [0xA1, 0xA2, 0xA4], "now the main board's address only"
            assert n.command("version") and n.wait_line("version 19") is not None
        other.close()
    finally:
        n.close()


def test_bundle_is_split_into_its_messages(net):
    parts = [ipkts(i, 0xA0 + i, bytes([i] * i)) for i in range(1, 6)]
    body = b"".join(parts)
    bundle = ipkts(0, 28, body)
    with MainBoardPeer(PEER_IP, net.board_ip) as mb:
        mb.send_command(bundle)
        deadline = time.monotonic() + 2
        while len(net.app_records()) < 5 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert [r[2] for r in net.app_records()] == parts
        # A part that claims more than the bundle holds ends it; those before stay delivered.
        broken = ipkts(0, 28, parts[0] + parts[1][:7] + b"\x03\xe9" + parts[1][9:])
        mb.send_command(broken)
        # Commands are taken in their order: once the next one is delivered, all that the
        # broken bundle gives has been.
        after = ipkts(9, 0xA9, b"\x09")
        mb.send_command(after)
        assert net.wait_line("app 4 2 " + after.hex(), timeout=15) is not None
        assert [r[2] for r in net.app_records()][5:] == [parts[0], after]


def test_echo_request_is_answered_to_its_source(net):
    with MainBoardPeer(PEER_IP, net.board_ip) as mb:
        mb.echo_request(b"ping-payload-1")
        rep = mb.wait_for(lambda r: r.packet.msg_type == 0x54)
        assert rep is not None and rep.valid
        assert rep.packet.flags & FLAG_ECHOREP and rep.packet.payload == b"ping-payload-1"
    assert net.app_records() == []


def test_command_before_the_application_opens_its_queue(tmp_path):
    n = BoardNet(BUILD, driver_args=["--ravn", PEER_IP, "--closed"])
    try:
        with MainBoardPeer(PEER_IP, n.board_ip) as mb:
            cmd = ipkts(3, 0xA5)
            s = mb.send_command(cmd)
            assert mb.wait_for(lambda r: r.packet.is_ack and r.packet.ack_seq == s) is not None
            assert n.command("open")
            mb.send_command(cmd, seq=s)
            assert mb.wait_for(lambda r: len(acks_of(mb, s)) >= 2) is not None
            time.sleep(0.3)
            assert n.app_records() == [], "remembered as seen, dropped as a duplicate"
            mb.send_command(cmd)
            assert n.wait_line("app 4 2 " + cmd.hex()) is not None
    finally:
        n.close()


def test_multicast_registration_only_for_this_boards_mac(net):
    board_mac = bytes.fromhex(net.board_mac.replace(":", ""))
    with MainBoardPeer(PEER_IP, net.board_ip, multicast=True) as mb:
        other = ipkts(0xFEFEFEFE, 0x1F, b"\x01\x06" + b"\x02\x11\x22\x33\x44\x55")
        none = ipkts(0xFEFEFEFE, 0x1F, b"\x24\x04\x0a\x0a\x0a\x02")
        mine = ipkts(0xFEFEFEFE, 0x1F, b"\x24\x04\x0a\x0a\x0a\x02" + b"\x01\x06" + board_mac)
        mb.send_multicast(other, reliable=True)
        mb.send_multicast(none, reliable=True)
        time.sleep(0.3)
        assert mb.received == [], "not for this board: neither delivered nor answered"
        s = mb.send_multicast(mine, reliable=True)
        ack = mb.wait_for(lambda r: r.packet.is_ack and r.packet.ack_seq == s)
        assert ack is not None and ack.valid
        assert ack.source[1] == 6254, "answered from the board's multicast socket"
        assert net.wait_line("app 4 4 " + mine.hex()) is not None
        assert len(net.app_records()) == 1


def test_system_key_comes_from_the_parameter_store():
    key = 0x0BADC0DE
    n = BoardNet(BUILD, driver_args=["--ravn", PEER_IP, "--param", "PKTMACKEY=0BADC0DE"])
    try:
        with MainBoardPeer(PEER_IP, n.board_ip) as mb:
            s = mb.send_command(ipkts(1, 0xA1))
            nak = mb.wait_for(lambda r: r.packet.seq and r.packet.msg_type == 0x12)
            assert nak is not None and nak.packet.is_nak and nak.packet.ack_seq == s, "default key refused"
            assert verify(nak.data, n.board_ip, key) and not verify(nak.data, n.board_ip)
            mb.key = key
            s = mb.send_command(ipkts(1, 0xA2))
            ack = mb.wait_for(lambda r: r.packet.is_ack and r.packet.ack_seq == s)
            assert ack is not None and verify(ack.data, n.board_ip, key)
            assert n.wait_line("app 4 2") is not None
        assert not any("0BADC0DE" in line.upper() for line in n.lines), "the key is never printed"
    finally:
        n.close()


def test_other_boards_packets_and_echo_replies_reach_the_application(net):
    from mbpeer import FLAG_SHORTMAC
    with MainBoardPeer(PEER_IP, net.board_ip) as mb:
        cmd = ipkts(1, 0xA1)
        mb.send_command(cmd, sndr_type=0x35, msg_type=0x31, flags=FLAG_SHORTMAC)  # PPPP Cmd
        s = mb.seq
        assert mb.wait_for(lambda r: r.packet.is_ack and r.packet.ack_seq == s) is not None
        assert net.wait_line("app 0 10 " + cmd.hex()) is not None
        own = ipkts(1, 0xA5)
        mb.send_command(own, msg_type=0x31)  # PPPP with the main board's sender type: not taken
        s = mb.seq
        assert mb.wait_for(lambda r: r.packet.is_ack and r.packet.ack_seq == s) is not None
        echoed = b"echo-payload"
        mb.send_packet(Packet(msg_type=0x54, flags=FLAG_ECHOREP, seq=mb.next_seq(), payload=echoed))
        assert net.wait_line("app 3 26 " + echoed.hex()) is not None
        assert net.app_records() == [(0, 10, cmd), (3, 26, echoed)]
