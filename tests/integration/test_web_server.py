"""The board's web pages from the peer namespace with curl, for the protocol: the page files
shipped as a web-file container and unpacked into /home/http of a fresh board root, then the
status page, password, a stored setting, the fault log and a firmware upload that the
installer refuses. test_web_browser.py uses the same pages in headless Chromium."""

import os
import subprocess
import sys

import pytest

from vexa_board import VexaBoard

SRC = os.environ.get("VEXA_SOURCE") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools"))
import mergefile  # noqa: E402

BOARD = "10.10.10.253"
URL = "http://%s/" % BOARD


@pytest.fixture(scope="module")
def board():
    b = VexaBoard(tty=False, start=False)
    blob = os.path.join(b.root, "webfiles.bin")
    mergefile.main(["web", blob, os.path.join(SRC, "web")])
    mergefile.main(["unpack-web", blob, b.path("/home/http")])
    b.start()
    try:
        up = b.wait_for(lambda: curl(b, URL, "-o", "/dev/null").returncode == 0, 30, interval=0.5)
        assert up, b.gwapp_output()[-3000:]
        yield b
    finally:
        b.stop(check=False)


def curl(b, url, *args):
    return b.run_in_peer(["curl", "-sS", "--max-time", "10", *args, url],
                         capture_output=True, text=True)


def test_status_page_shows_identity_and_line_states(board):
    r = curl(board, URL)
    assert r.returncode == 0, r.stderr
    assert "VEXA4 status" in r.stdout
    assert "4.0Kd - 02 APR 2011" in r.stdout
    assert "Port 1 : " in r.stdout and "Channel 1 : U" in r.stdout
    assert "$$" not in r.stdout
    hdr = curl(board, URL + "style.css", "-D", "-", "-o", "/dev/null").stdout
    assert "HTTP/1.0 200 OK" in hdr and "Content-type: text/css" in hdr


def test_setting_is_stored_and_shown(board):
    r = curl(board, URL + "network.htm", "-d", "IF0IPNETMASK=255.255.0.0&REDIRECT=network.htm")
    assert 'URL=network.htm"' in r.stdout
    assert 'value="255.255.0.0"' in curl(board, URL + "network.htm").stdout
    r = curl(board, URL + "network.htm", "-d", "IF0IPNETMASK=not-a-mask")
    assert 'value="255.255.0.0"' in curl(board, URL + "network.htm").stdout


def test_fault_log_page(board):
    r = curl(board, URL + "log.htm", "-d", "LOGVIEW=1&LAST_OPT=on")
    assert r.returncode == 0, r.stderr
    assert "entries" in r.stdout and "</FORM></FONT></BODY></HTML>" in r.stdout


def test_firmware_upload_goes_to_the_installer(board, tmp_path):
    fw = tmp_path / "2272K01.bin"
    fw.write_bytes(b"not a merged file" * 300)
    r = curl(board, URL + "upload.htm", "-F", "FIRMWARE=@%s" % fw)
    assert r.returncode == 0, r.stderr
    assert 'URL=upfail.htm"' in r.stdout
    # the server goes on serving after the installer's answer
    assert "VEXA4 status" in curl(board, URL).stdout


def test_password_then_login(board):
    r = curl(board, URL + "setpw.htm", "-d", "NEWPASSWORD=letmein")
    assert 'URL=index.htm"' in r.stdout
    # Authentication is on now and nobody has logged in: every page is the password page.
    assert "password" in curl(board, URL).stdout.lower()
    assert "Layer 1" not in curl(board, URL).stdout
    curl(board, URL, "-d", ".PASSWORD=letmein&.REDIRECT=index.htm")
    assert "Layer 1" in curl(board, URL).stdout
    # Switching the password off again.
    curl(board, URL + "setpw.htm", "-d", "NEWPASSWORD=")
    assert "Layer 1" in curl(board, URL).stdout


def test_address_settings_reach_the_boot_environment(board):
    names = ("ipaddr", "netmask", "gatewayip", "serverip")

    def env():
        return tuple(board.ctl("env " + n) for n in names)
    assert env()[3] == "10.10.10.2"
    # DHCP clears the boot environment's own addresses and its boot server
    curl(board, URL + "network.htm", "-d", "IF0DHCP=DHCP&REDIRECT=network.htm")
    assert env() == ("0.0.0.0",) * 4
    # a fixed address sets the boot server to its fixed default; the addresses go as posted
    curl(board, URL + "network.htm", "-d",
         "IF0DHCP=FIXED&IF0IPADDRESS=10.10.10.253&IF0IPNETMASK=255.255.255.0&IF0IPGATEWAY=10.10.10.254")
    assert env() == ("10.10.10.253", "255.255.255.0", "10.10.10.254", "10.10.10.1")
