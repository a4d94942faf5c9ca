"""The board's web pages in headless Chromium from the peer namespace, as a person uses them:
the shipped pages unpacked into /home/http of a fresh board root, one line up with the
network side plugged in, and a fault the board logged itself (the console's fault test,
which restarts the board). The browser sets a password and logs in, reads the lines' states
on the status page, changes a network setting (read back from the board's parameter store
and boot environment), views the fault log with its entry, uploads a small merged firmware
file that the installer takes, and logs out; then wrong passwords lock the address out and
the password page says for how long. Screenshots of the status and settings pages
are kept in the build folder (test-artefacts/)."""

import os
import subprocess
import sys

import pytest

import board_store
from browser import Browser
from isdn_peers import NtPeer
from test_console import Serial, login
from vexa_board import VexaBoard, _build_dir

SRC = os.environ.get("VEXA_SOURCE") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools"))
import mergefile  # noqa: E402

URL = "http://10.10.10.253/"
NAV_LINKS = "[...document.querySelectorAll('nav a')].map(a => a.getAttribute('href'))"
LOCKED_SHOWN = "!document.querySelector('#locked').hidden"
ARTEFACTS = os.path.join(_build_dir(), "test-artefacts")


def http_up(b):
    r = b.run_in_peer(["curl", "-sS", "--max-time", "5", "-o", "/dev/null", URL],
                      capture_output=True)
    return r.returncode == 0


@pytest.fixture
def board():
    b = VexaBoard(start=False)
    blob = os.path.join(b.root, "webfiles.bin")
    mergefile.main(["web", blob, os.path.join(SRC, "web")])
    mergefile.main(["unpack-web", blob, b.path("/home/http")])
    b.start()
    peer = None
    try:
        assert b.wait_for(lambda: http_up(b), 30, interval=0.5), b.gwapp_output()[-3000:]
        # The board logs a fault of its own: the console's fault test records it with the
        # call stack and leaves the board to the watchdog.
        con = Serial(b)
        resets = b.resets()
        login(con)
        con.send("treset\r")
        con.expect("(y/n) : ")
        con.send("y")
        assert b.wait_resets(resets + 1, 30), b.reset_log()
        assert b.wait_for(lambda: http_up(b), 30, interval=0.5), b.gwapp_output()[-3000:]
        peer = NtPeer(os.path.join(b.sim_dir, "line1.sock"), "ptp", ["--activate"])
        peer.wait("L1 up", timeout=20)
        yield b
    finally:
        if peer:
            peer.stop()
        b.stop(check=False)


def merged_file(tmp_path):
    """A small merged file the installer takes: one file for /etc, no board-issue check."""
    d = tmp_path / "members"
    d.mkdir()
    (d / "6_webtest.cfg").write_bytes(b"installed from the web page\n" * 40)
    out = tmp_path / "2272K01.bin"   # the board's model code, as its download names have
    subprocess.run([sys.executable, os.path.join(SRC, "tools", "mergefile.py"), "build", str(out),
                    str(d), "--revision", "1"], check=True, capture_output=True)
    return out


def test_browser_flow(board, tmp_path):
    fw = merged_file(tmp_path)
    os.makedirs(ARTEFACTS, exist_ok=True)
    log = os.path.join(ARTEFACTS, "web_browser.log")
    with Browser(board._in(board.peer_netns, []), log=log) as br:
        # No password yet: the pages open at once. Set one; from then on it is asked for.
        br.open(URL + "setpw.htm", "VEXA password")
        br.type_into("#newpw", "s3cret-pw")
        br.click_to_page("#setpw", "VEXA login")
        assert br.text("#l1") is None
        br.type_into("#pw", "wrong")
        br.click_to_page("#login", "VEXA login")
        br.type_into("#pw", "s3cret-pw")
        br.click_to_page("#login", "VEXA status")

        # The status page: identity and the lines' states; line 1 is up. No main board has
        # set the clock, and the page says so.
        assert "VEXA4 issue 0, ISDN" in br.text("#board")
        assert br.text("#boot") == "VEXA-1.0", "the boot loader's version, not its first variable"
        assert br.text("#upsince") == "not known yet: the main board has not set the clock"
        nav = br.eval(NAV_LINKS)
        assert len(nav) == 6, nav
        for _ in range(50):
            if "Port 1 : F7 - Activated" in br.text("#l1"):
                break
            br.open(URL, "VEXA status")
        l1 = br.text("#l1")
        assert "Port 1 : F7 - Activated" in l1 and "Port 4 : " in l1, l1
        assert "Port 1 : " in br.text("#l2")
        assert "Channel 1 : " in br.text("#l3")
        br.screenshot(os.path.join(ARTEFACTS, "web_status.png"))

        # A setting changed on the network page is stored in the parameter store and the
        # boot environment, and shown again.
        br.click_to_page("nav a[href='network.htm']", "VEXA network")
        br.type_into("#IF0IPGATEWAY", "10.10.10.1")
        br.click_to_page("#save", "VEXA network")
        assert br.value("#IF0IPGATEWAY") == "10.10.10.1"
        assert board_store.load(board.root).get("IF0IPGATEWAY") == "10.10.10.1"
        assert "10.10.10.1" in board.ctl("env gatewayip")
        br.screenshot(os.path.join(ARTEFACTS, "web_network.png"))

        # The address mode is a choice of the board's two modes, showing the stored one.
        assert br.eval("document.querySelector('#IF0DHCP').tagName") == "SELECT"
        assert br.eval("[...document.querySelectorAll('#IF0DHCP option')].map(o => o.value)") == ["FIXED", "DHCP"]
        assert br.value("#IF0DHCP") == "FIXED"
        br.eval("document.querySelector('#IF0DHCP').value = 'DHCP'")
        br.click_to_page("#save", "VEXA network")
        assert br.value("#IF0DHCP") == "DHCP"
        assert board_store.load(board.root).get("IF0DHCP") == "DHCP"

        # The fault log shows the entry the board recorded.
        br.click_to_page("nav a[href='logpage.htm']", "VEXA fault log")
        assert br.eval(NAV_LINKS) == nav
        br.click_to_page("#view", "VEXA fault log")
        assert br.text("#count") == "1"
        assert br.eval(NAV_LINKS) == nav, "the generated log page has the same navigation"
        page = br.eval("document.body.innerText")
        assert "index(1)" in page and "\nmemory access violation test (treset)\n" in page, page

        # A firmware upload: the installer takes the merged file and installs its member.
        br.open(URL + "upload.htm", "VEXA firmware")
        br.set_file("#fw", str(fw))
        br.click_to_page("#send", "VEXA firmware", timeout=30)
        assert br.text("#result") == "Upload installed"
        with open(board.path("/etc/webtest.cfg"), "rb") as f:
            assert f.read() == b"installed from the web page\n" * 40

        # Log out ends the trust: the password is asked for again.
        br.open(URL, "VEXA status")
        br.click_to_page("nav a[href='logout.htm']", "VEXA login")
        br.open(URL + "network.htm", "VEXA login")
        assert br.eval(LOCKED_SHOWN) is False

        # Wrong passwords until the address is refused for a while: the password page says
        # so and for how long, and even the right password is refused meanwhile.
        for _ in range(6):
            br.type_into("#pw", "wrong")
            br.click_to_page("#login", "VEXA login")
            if br.eval(LOCKED_SHOWN):
                break
        assert br.eval(LOCKED_SHOWN), br.eval("document.body.innerText")
        br.type_into("#pw", "s3cret-pw")
        br.click_to_page("#login", "VEXA login")
        assert br.eval(LOCKED_SHOWN)
        locked = br.text("#locked")
        assert "Too many wrong passwords" in locked, locked
        assert 0 < int(br.text("#wait")) <= 60, locked
    for name in ("web_status.png", "web_network.png"):
        assert os.path.getsize(os.path.join(ARTEFACTS, name)) > 1000
