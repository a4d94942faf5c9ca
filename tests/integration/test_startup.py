"""Start-up of gwapp on the simulated board: board identification and line devices, the
application parameters in the store, fixed and DHCP address modes, and restarts through the
hardware watchdog."""

import ctypes
import os
import signal
import struct
import sys
import time

import pytest

import board_store
from vexa_board import VexaBoard

sys.path.insert(0, os.path.join(os.environ.get("VEXA_SOURCE", "."), "tools", "mbpeer"))
import ipkts  # noqa: E402
from mbpeer import MainBoardPeer  # noqa: E402

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
MAIN_BOARD = "10.10.10.2"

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


def _main_board_peer(b):
    """The main-board peer, made in the board's peer namespace (its sockets stay there)."""
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    fd = os.open("/run/netns/" + b.peer_netns, os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        return MainBoardPeer(MAIN_BOARD, board=b.env["VEXA_BOARD_IP"], multicast=True)
    finally:
        os.close(fd)
        _libc.setns(own, CLONE_NEWNET)
        os.close(own)


def test_address_change_restarts_through_the_watchdog_and_home_survives():
    # A call-ID set whose main-board netmask differs from the board's own changes the board's
    # netmask: the application stores it and restarts with nothing recorded.
    b = VexaBoard(board_code=12, lines=2, tty=False, start=False, wd_first_ms=0, wd_timeout_ms=400)
    mb = None
    try:
        board_store.store(b.root, {"NETWORK_JITTER": "60"})
        b.start()
        mb = _main_board_peer(b)
        peer = ipkts.IpktsPeer(mb)
        reg = peer.wait_event(ipkts.EVT_REGISTRATION, timeout=30)
        assert reg is not None, b.gwapp_output()[-3000:]
        resets = b.resets()
        ids = [struct.pack("!I", 0x51000000 + p) for p in range(4)]
        peer.call_ids = ids
        peer.send(ipkts.call_id_set(ids, board_mac=ipkts.parse_registration(reg).get("mac"),
                                    ravn_ip=MAIN_BOARD, ravn_netmask="255.255.0.0"))
        assert b.wait_resets(resets + 1, 15), b.gwapp_output()[-3000:]
        assert b.wait_for(lambda: "g_atAppMainMsgQIDs[PT_MSGQ_OBJ_PROT_TX]" in b.gwapp_output(),
                          BOOT_TIMEOUT), b.gwapp_output()[-3000:]
        keys = board_store.load(b.root)
        assert keys.get("NETWORK_JITTER") == "60", keys
        assert keys.get("RAVPIPADDRESS") == MAIN_BOARD, keys
        assert keys.get("RESETCAUSE") in (None, "NO"), "nothing recorded: %r" % keys
        assert "watchdog" in b.reset_log(), b.reset_log()
    finally:
        if mb:
            mb.close()
        b.stop()
