"""The board clock and the reset history with gwapp on the simulated board: the main board's
date (board attributes, element 0x1D) becomes the board's time of day, which the reset
history's entries carry across watchdog resets (the web page's reset button records each);
a date out of range is refused and leaves the clock alone; the host's clock is never set."""

import struct
import time

import board_store
from gw_board import MAIN_BOARD, GwBoard

import ipkts  # noqa: E402  (on the path once the registration tests are imported)

BOARD = "10.10.10.253"
URL = "http://%s/" % BOARD
DATE_ELEMENT = 0x1D


def board_attributes(b, date):
    b.peer.send(ipkts.Message(b.peer.call_ids[0], ipkts.CMD_BOARD_ATTR, ipkts.ie(DATE_ELEMENT, date)))


def web_reset(b):
    """Presses the web page's reset button until the board takes the post (its web server
    starts shortly after gwapp)."""
    resets = b.board.resets()

    def post():
        b.board.run_in_peer(["curl", "-sS", "--max-time", "3", "-o", "/dev/null", "-d", "RESET=1", URL],
                            capture_output=True, text=True)
        return b.board.resets() > resets or b.board.wait_resets(resets + 1, 3)

    assert b.board.wait_for(post, 40, interval=0.5), b.board.gwapp_output()[-3000:]


def test_reset_history_carries_the_main_boards_date_across_watchdog_resets():
    host_before = time.time()
    with GwBoard(wd_first_ms=0, wd_timeout_ms=400) as b:
        b.configure(ports=4)
        board_attributes(b, [2, 4, 11, 5, 9, 5, 7])
        assert b.board.wait_for(lambda: "Current Time Sat Apr  2 09:05" in b.board.gwapp_output(), 10), \
            b.board.gwapp_output()[-3000:]
        mark = b.mark()
        web_reset(b)
        keys = board_store.load(b.board.root)
        assert keys.get("RESET_CNT") == "01", keys
        entry = keys.get("RESET_01", "")
        assert entry.startswith("Sat Apr  2 09:05:"), entry
        assert entry.endswith(" 2011  Web Reset Button"), entry

        # After the restart: a month of 13 is refused, so the next entry has the host's date.
        reg = b.registration(timeout=40, start=mark)
        ids = [struct.pack("!I", 0x51000000 + p) for p in range(4)]
        assert b.peer.configure(reg, ids, ravn_ip=MAIN_BOARD) is not None, b.board.gwapp_output()[-3000:]
        board_attributes(b, [2, 13, 11, 5, 9, 5, 7])
        # Commands are handled in order: once the poll behind it is answered, the date was seen.
        mark = b.mark()
        b.peer.send(ipkts.poll(b.peer.call_ids[0]))
        assert b.peer.wait_event(ipkts.EVT_POLLING, timeout=10, start=mark) is not None
        assert "Current Time" not in b.board.gwapp_output().rsplit("*** Start Main ***", 1)[1]
        web_reset(b)
        keys = board_store.load(b.board.root)
        assert keys.get("RESET_CNT") == "02", keys
        assert keys.get("RESET_01", "").startswith("Sat Apr  2 09:05:"), keys
        assert keys.get("RESET_02", "").endswith("%d  Web Reset Button" % time.localtime().tm_year), keys
    # The host's clock went on as before.
    assert abs(time.time() - host_before) < 600
