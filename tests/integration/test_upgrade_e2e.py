"""Firmware upgrades end to end: the main-board peer orders an upgrade, the board fetches a
merged file built by tools/mergefile.py (TFTP with the CRC variant from tools/tftpcrc, or FTP
in passive mode from pyftpdlib), installs it, restarts through the watchdog into the other
bank and registers again. A damaged file keeps the old bank: after its attempts the board
restarts into it, registers and carries a call on its lines; a file for another board issue
does so at its first attempt."""

import os
import struct
import subprocess
import sys
import time

import board_store
from isdn_peers import NtPeer
from test_download_clients import FTPSERV, TFTPCRC, Server
from gw_board import MAIN_BOARD, GwBoard, board_mac
from gw_board import COMMAND, EV_CONNECT_ACK, EV_SETUP, call_id
from vexa_board import _build_dir

import ipkts  # noqa: E402  (on the path once the registration tests are imported)

SRC = os.environ.get("VEXA_SOURCE") or os.path.join(os.path.dirname(__file__), "..", "..")
GWAPP = os.path.abspath(os.path.join(_build_dir(), "gateway", "gwapp"))
FAST = {"DLWAITSEC": "2", "DLATTEMPTS": "2"}


def build_merged(tmp_path, target, damaged=False):
    d = tmp_path / "members"
    d.mkdir()
    (d / "app.rom").write_text("#!/bin/sh\necho bank1 > \"$VEXA_ROOT/home/booted\"\nexec %s\n" % GWAPP)
    (d / "t.cfg").write_bytes(b"upgraded\n" * 200)
    (d / "members.txt").write_text("5 app.rom gzip\n6 t.cfg\n")
    subprocess.run([sys.executable, os.path.join(SRC, "tools", "mergefile.py"), "build", str(target), str(d)],
                   check=True, capture_output=True)
    if damaged:
        data = bytearray(target.read_bytes())
        data[len(data) // 2] ^= 0xFF
        target.write_bytes(bytes(data))


def order(b, method, passive_or_fixed, name):
    area = (ipkts.ie(0x01, ipkts.ip_bytes(MAIN_BOARD)) + ipkts.ie(0x02, name.encode()) +
            ipkts.ie(0x04, [method]) + ipkts.ie(0x03, [1 if passive_or_fixed else 0]))
    b.peer.send(ipkts.Message(b.peer.call_ids[0], ipkts.CMD_UPGRADE, area))


def upgrade_board():
    return GwBoard(store=FAST, wd_first_ms=0, wd_timeout_ms=400)


def reregistered(b, mark):
    reg = b.registration(timeout=40, start=mark)
    return reg


def test_tftp_upgrade_boots_the_other_bank(tmp_path):
    srv_root = tmp_path / "srv"
    srv_root.mkdir()
    build_merged(tmp_path, srv_root / "72Kup.rom")
    with upgrade_board() as b:
        b.configure(ports=4)
        srv = Server(b.board, [sys.executable, TFTPCRC, str(srv_root), "--address", MAIN_BOARD,
                               "--log", str(tmp_path / "tftp.log"), "--drop", "3"], str(tmp_path / "tftp.log"))
        try:
            resets, mark = b.board.resets(), b.mark()
            order(b, 1, True, "72Kup.rom")
            assert b.board.wait_resets(resets + 1, 40), b.board.gwapp_output()[-3000:]
            assert "TFTP: _DownloadImageToFlashWithCRC=1" in b.board.gwapp_output(), srv.events()
            assert srv.events("request")[0]["name"] == "72Kup.rom"
            assert len(srv.events("signal")) == 5, srv.events()
            assert b.board.wait_for(lambda: "boot: bank 1 /home/_main_app1.rom" in b.board.kernel_log(), 15)
            reregistered(b, mark)
            assert os.path.exists(b.board.path("/home/booted"))
            with open(b.board.path("/etc/t.cfg"), "rb") as f:
                assert f.read() == b"upgraded\n" * 200
            keys = board_store.load(b.board.root)
            assert keys.get("UPGRADE") == "NO" and "UPGR_SERV" not in keys, keys
            assert keys.get("RESET_01", "").endswith("  Download complete!!"), keys
            assert not [n for n in os.listdir(b.board.path("/home")) if n.startswith("RQ")]
        finally:
            srv.close()


def test_ftp_passive_upgrade_boots_the_other_bank(tmp_path):
    srv_root = tmp_path / "srv"
    srv_root.mkdir()
    build_merged(tmp_path, srv_root / "72K")
    with upgrade_board() as b:
        b.configure(ports=4)
        srv = Server(b.board, [sys.executable, FTPSERV, str(srv_root), "--address", MAIN_BOARD, "--vsftpd",
                               "--user", "user " + board_mac(b).lower(), "--password", "mulbrick",
                               "--log", str(tmp_path / "ftp.log")], str(tmp_path / "ftp.log"))
        try:
            resets, mark = b.board.resets(), b.mark()
            order(b, 2, True, "ignored.rom")
            assert b.board.wait_resets(resets + 1, 40), b.board.gwapp_output()[-3000:] + str(srv.events())
            assert ("QUIT", "TRUE") in [(e["cmd"], e["arg"]) for e in srv.events("command")], srv.events()
            assert b.board.wait_for(lambda: "boot: bank 1 /home/_main_app1.rom" in b.board.kernel_log(), 15)
            reregistered(b, mark)
            keys = board_store.load(b.board.root)
            assert keys.get("UPGRADE") == "NO", keys
            assert keys.get("RESET_01", "").endswith("  FTP Upgrade Complete and Reset"), keys
        finally:
            srv.close()


def test_damaged_file_keeps_the_old_bank_and_the_lines_work(tmp_path):
    srv_root = tmp_path / "srv"
    srv_root.mkdir()
    build_merged(tmp_path, srv_root / "72Kup.rom", damaged=True)
    with upgrade_board() as b:
        b.configure(ports=4)
        srv = Server(b.board, [sys.executable, TFTPCRC, str(srv_root), "--address", MAIN_BOARD,
                               "--log", str(tmp_path / "tftp.log")], str(tmp_path / "tftp.log"))
        nt = None
        try:
            resets, mark = b.board.resets(), b.mark()
            order(b, 1, True, "72Kup.rom")
            assert b.board.wait_resets(resets + 1, 40), b.board.gwapp_output()[-3000:]
            out = b.board.gwapp_output()
            assert out.count("TFTP: _DownloadImageToFlashWithCRC=0") == 2, out[-3000:]
            assert len(srv.events("request")) == 2 and not srv.events("signal")
            reg = reregistered(b, mark)
            assert "bank 1" not in b.board.kernel_log() and not os.path.exists(b.board.path("/etc/t.cfg"))
            keys = board_store.load(b.board.root)
            assert keys.get("UPGRADE") == "YES", "a failed download leaves the order"
            assert keys.get("RESET_01", "").endswith("  _RomDownFromRavp 01"), keys
            # Back in service: configured again, a call from the network on line 1.
            ids = [struct.pack("!I", 0x52000000 + p) for p in range(4)]
            assert b.peer.configure(reg, ids, ravn_ip=MAIN_BOARD) is not None
            b.peer.send(ipkts.line_attributes(b.peer.call_ids[0], False))
            b.peer.send(ipkts.line_attributes(b.peer.call_ids[1], False))
            nt = NtPeer(os.path.join(b.board.sim_dir, "line1.sock"), "ptp", ["--activate"])
            nt.wait("PRI DCHAN_UP", timeout=20)
            mark, nmark = b.mark(), nt.mark()
            nt.send("call 2001 3001 1")
            cid = call_id(nt.wait("CALL id=", after=nmark))
            want = b.peer.call_ids[0]
            setup = b.peer.wait_event(EV_SETUP, timeout=10, start=mark, pred=lambda m: m.call_id == want)
            assert setup is not None, b.board.gwapp_output()[-3000:]
            b.peer.send(ipkts.q931(want, COMMAND[0x07], bytes([0x07])))
            nt.wait("PRI ANSWER id=%s" % cid, after=nmark)
            assert b.peer.wait_event(EV_CONNECT_ACK, timeout=10, start=mark,
                                     pred=lambda m: m.call_id == want) is not None
        finally:
            if nt:
                nt.stop()
            srv.close()


def test_file_for_another_board_issue_restarts_at_once(tmp_path):
    """A file the installer refuses for the board issue ends the order at its first attempt:
    the order stays stored and the board restarts through the watchdog, back into service."""
    srv_root = tmp_path / "srv"
    srv_root.mkdir()
    build_merged(tmp_path, srv_root / "72Kup.rom")  # revision 0: checked against the issue
    with GwBoard(store=FAST, wd_first_ms=0, wd_timeout_ms=400, issue=3) as b:
        b.configure(ports=4)
        srv = Server(b.board, [sys.executable, TFTPCRC, str(srv_root), "--address", MAIN_BOARD,
                               "--log", str(tmp_path / "tftp.log")], str(tmp_path / "tftp.log"))
        try:
            resets, mark = b.board.resets(), b.mark()
            order(b, 1, True, "72Kup.rom")
            assert b.board.wait_resets(resets + 1, 40), b.board.gwapp_output()[-3000:]
            out = b.board.gwapp_output()
            assert out.count("TFTP: _DownloadImageToFlashWithCRC=-2") == 1, out[-3000:]
            assert len(srv.events("request")) == 1 and not srv.events("signal"), srv.events()
            reregistered(b, mark)
            assert "bank 1" not in b.board.kernel_log() and not os.path.exists(b.board.path("/etc/t.cfg"))
            keys = board_store.load(b.board.root)
            assert keys.get("UPGRADE") == "YES", "a refused file leaves the order"
            assert keys.get("RESET_01", "").endswith("  TFTP: Invalid revision error!"), keys
        finally:
            srv.close()


def test_ftp_without_a_server_restarts_after_its_attempts(tmp_path):
    with upgrade_board() as b:
        b.configure(ports=4)
        resets, mark = b.board.resets(), b.mark()
        order(b, 2, False, "72K")  # active mode, towards the main board's address
        assert b.board.wait_resets(resets + 1, 40), b.board.gwapp_output()[-3000:]
        out = b.board.gwapp_output()
        assert out.count("FTP: attempt failed") == 2, out[-3000:]
        reregistered(b, mark)
        keys = board_store.load(b.board.root)
        assert keys.get("RESET_01", "").endswith("  reboot when upgrade fails"), keys
        assert keys.get("UPGRADE") == "YES"
