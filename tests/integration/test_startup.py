"""Start-up of gwapp on the simulated board: board identification and line devices, the
application parameters in the store, fixed and DHCP address modes, and restarts through the
hardware watchdog."""

import os
import signal
import time

import pytest

import board_store
from vexa_board import VexaBoard

BOOT_TIMEOUT = 20


def booted(b):
    return b.wait_for(lambda: "g_atAppMainMsgQIDs[PT_MSGQ_OBJ_PROT_TX]" in b.gwapp_output(),
                      BOOT_TIMEOUT)


@pytest.mark.parametrize("code, lines, expect_text, expect_lines", [
    (11, None, "DSP_D801", 2),
    (12, 2, "DSP_D805 2 port", 2),
    (12, 4, "DSP_D805 4 port", 4),
    (13, None, "DSP_UNKNOWN D", 4),
], ids=["d801", "d805-two-lines", "d805-four-lines", "unknown-code"])
def test_board_identification_sizes_the_board(code, lines, expect_text, expect_lines):
    with VexaBoard(board_code=code, lines=lines) as b:
        assert booted(b), b.gwapp_output()
        out = b.gwapp_output()
        assert expect_text in out
        assert "VEXA 2/4 Board Issue = 0" in out
        log = b.kernel_log()
        for n in range(1, 5):
            opened = ("isacmod%d Open" % n) in log
            assert opened == (n <= expect_lines), "line %d in %s" % (n, log[-2000:])


def test_fresh_store_gets_the_defaults_and_the_settings_in_use():
    with VexaBoard(board_code=12, lines=2) as b:
        assert booted(b), b.gwapp_output()
        assert b.wait_for(lambda: board_store.load(b.root).get("IF0IPADDRESS_A"), 5)
        keys = board_store.load(b.root)
    expect = {
        "IF0ENABLED": "YES", "IF0DHCP": "FIXED", "IF0DHCP_A": "Static", "IPMODE": "LOCAL",
        "SETDIRECTSENDING": "YES", "RAVPIPADDRESS": "10.10.10.2", "BTENABLE": "NO",
        "NETWORK_JITTER": "20", "IF0IPADDRESS": "10.10.10.253", "IF0IPADDRESS_A": "10.10.10.253",
        "IF0IPGATEWAY": "10.10.10.254", "IF0IPNETMASK": "255.255.255.0",
    }
    for k, v in expect.items():
        assert keys.get(k) == v, (k, keys)
    assert len(keys["IF0MAC"]) == 17
    # secrets are never written by the start-up
    assert not any(k.startswith("MEDIAKEY") or k == "PKTMACKEY" for k in keys)


def test_stored_values_are_kept_and_remote_mode_turns_direct_sending_off():
    b = VexaBoard(board_code=12, lines=2, start=False)
    try:
        board_store.store(b.root, {"RAVPIPADDRESS": "10.10.10.2", "IPMODE": "REMOTE",
                                   "SETDIRECTSENDING": "YES", "RESETCAUSE": "22",
                                   "NETWORK_JITTER": "60"})
        b.start()
        assert booted(b), b.gwapp_output()
        keys = board_store.load(b.root)
        assert keys["IPMODE"] == "REMOTE"
        assert keys["SETDIRECTSENDING"] == "NO"
        assert keys["RESETCAUSE"] == "NO"
        assert keys["NETWORK_JITTER"] == "60"
        assert keys["RAVPIPADDRESS"] == "10.10.10.2"
    finally:
        b.stop()


def test_dhcp_mode_takes_the_interface_address():
    b = VexaBoard(board_code=12, lines=2, start=False)
    try:
        board_store.store(b.root, {"IF0DHCP": "DHCP"})
        b.start()
        assert booted(b), b.gwapp_output()
        keys = board_store.load(b.root)
        assert keys["IF0DHCP_A"] == "Dynamic"
        assert keys["IF0IPADDRESS_A"] == b.env["VEXA_BOARD_IP"]
    finally:
        b.stop()


def test_stalled_main_loop_is_reset_by_the_watchdog_and_home_survives():
    with VexaBoard(board_code=12, lines=2, wd_first_ms=20000, wd_timeout_ms=800) as b:
        assert booted(b), b.gwapp_output()
        time.sleep(2)
        assert b.resets() == 0, b.reset_log()
        before = board_store.load(b.root)
        pid = b.gwapp_pid()
        os.kill(pid, signal.SIGSTOP)
        assert b.wait_resets(1, 10), b.reset_log()
        assert b.wait_for(lambda: b.gwapp_pid() not in (None, pid), 10)
        after = board_store.load(b.root)
        for k in ("IF0IPADDRESS", "RAVPIPADDRESS", "IF0MAC"):
            assert after.get(k) == before.get(k)
