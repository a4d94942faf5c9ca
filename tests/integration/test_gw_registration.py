"""gwapp on the simulated board against the main-board peer on the LAN: the registration
event byte by byte, the call-ID set and its status reply, polling, and the restart order and
notice with their reset causes. (Lost polling takes 140 s of ticks; its supervision is
tested on a stepped tick by the unit tests.)"""

import board_store
from gw_board import BOARD, MAIN_BOARD, REGISTER_TIMEOUT, ROUTER, GwBoard, board_mac

import ipkts  # noqa: E402 (gw_board puts the peers on the path)


def test_registration_elements_byte_by_byte():
    with GwBoard() as b:
        reg = b.registration()
        assert reg.call_id == ipkts.REG_CALL_ID and reg.direction == 2 and reg.slot == 0
        mac = bytes.fromhex(board_mac(b))
        want = (ipkts.ie(0x01, mac) + ipkts.ie(0x02, ipkts.ip_bytes(BOARD)) + ipkts.ie(0x06, [0x76]) +
                ipkts.ie(0x07, b"\x15\xd4") + ipkts.ie(0x08, [4]) + ipkts.ie(0x1B, [0]) +
                ipkts.ie(0x2C, b"\x01\x14\x02\x14") + ipkts.ie(0x32, [0]) + ipkts.ie(0x43, [8]) +
                ipkts.ie(0x0E, b"\0\0\0\0") + ipkts.ie(0x56, [0x19]) +
                ipkts.ie(0x24, ipkts.ip_bytes(MAIN_BOARD)) + ipkts.ie(0x38, ipkts.ip_bytes(ROUTER)))
        assert reg.area.hex(" ") == want.hex(" ")


def test_call_id_set_status_reply_and_polling():
    with GwBoard() as b:
        _, status = b.configure(ports=4, slot=3, slot_word=0x0102)
        st = ipkts.parse_status(status)
        assert st["rtp"] == {p + 1: (8002 + 4 * p, 8004 + 4 * p) for p in range(4)}
        assert st["rtcp"] == {p + 1: (8003 + 4 * p, 8005 + 4 * p) for p in range(4)}
        assert st["ip"] == BOARD and st["ports"] == 8 and st["version"] == "40Re"
        assert status.call_id == b.peer.call_ids[0] and status.slot == 3
        assert status.area[:4] == b"\x48\x02\x01\x02", "the slot element leads every message"

        keys = board_store.load(b.board.root)
        assert keys.get("RAVPIPADDRESS") == MAIN_BOARD

        for port in (0, 3):
            mark = b.mark()
            b.peer.send(ipkts.poll(b.peer.call_ids[port]))
            ack = b.peer.wait_event(ipkts.EVT_POLLING, start=mark)
            assert ack is not None
            assert ack.call_id == b.peer.call_ids[port]
            assert ack.area == b"\x48\x02\x01\x02", "no data behind the slot element"

        # a poll with a call ID of no port is dropped
        mark = b.mark()
        b.peer.send(ipkts.poll(b"\x99\x99\x99\x99"))
        assert b.peer.wait_event(ipkts.EVT_POLLING, timeout=1.0, start=mark) is None


def test_restart_order_registers_again_with_start_point_1():
    with GwBoard() as b:
        b.configure(ports=4)
        mark = b.mark()
        b.peer.send(ipkts.restart_order(ravn_ip=MAIN_BOARD))
        reg = b.registration(timeout=10, start=mark)
        assert ipkts.parse_registration(reg)["start_point"] == 1
        # answered again; then an order naming another main board is ignored
        b.peer.configure(reg, b.peer.call_ids, ravn_ip=MAIN_BOARD)
        mark = b.mark()
        b.peer.send(ipkts.restart_order(ravn_ip="10.10.10.9"))
        assert b.peer.wait_event(ipkts.EVT_REGISTRATION, timeout=3, start=mark) is None


def test_restart_order_with_a_new_gateway_resets_the_board_with_cause_11():
    with GwBoard(wd_first_ms=0, wd_timeout_ms=400) as b:
        b.configure(ports=4)
        resets = b.board.resets()
        mark = b.mark()
        b.peer.send(ipkts.restart_order(ravn_ip=MAIN_BOARD, extra=ipkts.ie(0x38, ipkts.ip_bytes("10.10.10.1"))))
        assert b.board.wait_resets(resets + 1, 15), b.board.gwapp_output()[-3000:]
        reg = b.peer.wait_event(ipkts.EVT_REGISTRATION, timeout=REGISTER_TIMEOUT, start=mark,
                                pred=lambda m: ipkts.parse_registration(m)["start_point"] == 1)
        assert reg is not None, "no registration with start point 1 after the reset"
        assert ipkts.parse_registration(reg)["gateway"] == "10.10.10.1"
        keys = board_store.load(b.board.root)
        assert keys.get("RESETCAUSE") == "NO", "read and cleared at start"
        assert keys.get("IF0IPGATEWAY") == "10.10.10.1" and keys.get("DIRECTSEND") == "YES"


def test_restart_notice_with_a_new_gateway_resets_the_board_with_cause_22():
    with GwBoard(wd_first_ms=0, wd_timeout_ms=400) as b:
        b.configure(ports=4)
        resets = b.board.resets()
        mark = b.mark()
        b.peer.send(ipkts.restart_notice(ravn_ip=MAIN_BOARD, extra=ipkts.ie(0x38, ipkts.ip_bytes("10.10.10.1"))))
        assert b.board.wait_resets(resets + 1, 15), b.board.gwapp_output()[-3000:]
        reg = b.peer.wait_event(ipkts.EVT_REGISTRATION, timeout=REGISTER_TIMEOUT, start=mark,
                                pred=lambda m: ipkts.parse_registration(m)["start_point"] == 2)
        assert reg is not None, "no registration with start point 2 after the reset"
        assert board_store.load(b.board.root).get("RESETCAUSE") == "NO", "read and cleared at start"


def test_messages_that_do_not_fit_their_bytes_are_dropped_and_the_board_goes_on():
    with GwBoard() as b:
        b.configure(ports=4)
        cid = b.peer.call_ids[1]
        bad = [
            ipkts.poll(cid).encode()[:-2] + b"\x00\x32",     # area of 50 bytes, none sent
            ipkts.poll(cid).encode()[:8],                      # no whole header
            ipkts.Message(cid, 0x1D, b"\x24\x09\x0a").encode(),  # an element cut by the area's end
        ]
        for i, raw in enumerate(bad[:2]):
            mark = b.mark()
            b.mb.send_command(raw)
            assert b.peer.wait_event(ipkts.EVT_POLLING, timeout=1.0, start=mark) is None, i
        mark = b.mark()
        b.mb.send_command(bad[2])  # a poll whose elements are not looked at: acknowledged
        assert b.peer.wait_event(ipkts.EVT_POLLING, timeout=2.0, start=mark) is not None
        mark = b.mark()
        b.peer.send(ipkts.poll(cid))
        ack = b.peer.wait_event(ipkts.EVT_POLLING, start=mark)
        assert ack is not None and ack.call_id == cid
