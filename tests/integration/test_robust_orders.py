"""A replayed run of valid, signed main-board orders at rate: restarts, restart notices,
call-ID sets, main-board MAC changes and refused upgrades, a thousand in a row. Afterwards the
board registers again, takes the call-ID set and answers polls; and a board reset by such an
order registers again after its restart."""

import struct
import time

from gw_board import MAIN_BOARD, REGISTER_TIMEOUT, GwBoard

import ipkts  # noqa: E402  (tools/mbpeer, put on the path by the module above)

ORDERS = 1000
RATE = 500  # orders per second


def peer_mac(b):
    """The main board's real MAC: the board sends to it directly once told (a wrong one would
    make the board talk to nobody, as the main board ordered)."""
    out = b.board.run_in_peer(["cat", "/sys/class/net/lan0/address"], capture_output=True, text=True).stdout
    return out.strip()


def hostile_run(ids, board_mac, ravn_mac):
    """The orders of the run, in a fixed mix."""
    out = []
    for i in range(ORDERS):
        k = i % 6
        if k == 0:
            out.append(ipkts.restart_order(ravn_ip=MAIN_BOARD))
        elif k == 1:
            out.append(ipkts.call_id_set(ids, board_mac=board_mac, ravn_ip=MAIN_BOARD, ravn_mac=ravn_mac))
        elif k == 2:
            out.append(ipkts.restart_notice(ravn_mac=ravn_mac, reset_count=i & 0xFFFF))
        elif k == 3:
            out.append(ipkts.Message(ipkts.PORT0_CALL_ID, ipkts.CMD_RAVP_MAC_CHANGE,
                                     ipkts.ie(0x01, ipkts.mac_bytes(ravn_mac))))
        elif k == 4:
            # an upgrade order whose server element is cut: refused before anything stops
            out.append(ipkts.Message(ipkts.PORT0_CALL_ID, ipkts.CMD_UPGRADE, ipkts.ie(0x01, b"\x0a\x0a\x0a")))
        else:
            out.append(ipkts.poll(ids[i % len(ids)]))
    return out


def back_in_service(b, ids, start, timeout, ravn_mac):
    """Registration after start, the call-ID set and every port's poll answered; seconds it
    took. Orders of the run still queued in the board may take it out of service again after
    a set (a restart among them): then the next registration is answered, until the deadline."""
    t0 = time.monotonic()
    deadline = t0 + timeout
    while True:
        left = deadline - time.monotonic()
        reg = b.peer.wait_event(ipkts.EVT_REGISTRATION, timeout=max(left, 0.1), start=start)
        assert reg is not None, "no registration after the run:\n" + b.board.gwapp_output()[-3000:]
        start = b.mark()
        status = b.peer.configure(reg, ids, ravn_ip=MAIN_BOARD, ravn_mac=ravn_mac)
        answered = status is not None
        for p in range(len(ids)):
            if not answered:
                break
            mark = b.mark()
            b.peer.send(ipkts.poll(ids[p]))
            answered = b.peer.wait_event(ipkts.EVT_POLLING, timeout=3.0, start=mark,
                                         pred=lambda m, c=ids[p]: m.call_id == c) is not None
        if answered:
            return time.monotonic() - t0
        assert time.monotonic() < deadline, "not back in service within %d s:\n%s" % (
            timeout, b.board.gwapp_output()[-3000:])


def test_board_is_back_in_service_after_a_run_of_orders():
    with GwBoard() as b:
        reg, _ = b.configure(ports=4)
        mac = ipkts.parse_registration(reg).get("mac")
        ids = [struct.pack("!I", 0x51000000 + p) for p in range(4)]
        t0 = time.monotonic()
        for i, m in enumerate(hostile_run(ids, mac, peer_mac(b))):
            b.peer.send(m)
            due = t0 + (i + 1) / RATE
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        # the run ends with a restart order, so a registration must follow
        mark = b.mark()
        b.peer.send(ipkts.restart_order(ravn_ip=MAIN_BOARD))
        took = back_in_service(b, ids, mark, 90, peer_mac(b))
        print("back in service %.1f s after the run of %d orders" % (took, ORDERS))


def test_board_reset_by_an_order_within_a_run_registers_again():
    with GwBoard(wd_first_ms=0, wd_timeout_ms=400) as b:
        reg, _ = b.configure(ports=4)
        mac = ipkts.parse_registration(reg).get("mac")
        ids = [struct.pack("!I", 0x51000000 + p) for p in range(4)]
        resets = b.board.resets()
        run = hostile_run(ids, mac, peer_mac(b))[:300]
        # a restart naming a new router: the board stores it and is reset by its watchdog
        run.insert(150, ipkts.restart_order(ravn_ip=MAIN_BOARD,
                                            extra=ipkts.ie(0x38, ipkts.ip_bytes("10.10.10.1"))))
        for m in run:
            b.peer.send(m)
            time.sleep(1.0 / RATE)
        assert b.board.wait_resets(resets + 1, 20), b.board.gwapp_output()[-3000:]
        mark = b.mark()
        took = back_in_service(b, ids, mark, REGISTER_TIMEOUT * 2, peer_mac(b))
        print("registered and in service %.1f s after the reset" % took)
