"""The board's download clients against real servers in the peer namespace: the TFTP client
with its CRC variant against tools/tftpcrc (losses, duplicates, reordering, a wrong CRC, a
stranger's packet, server errors, the upgrade-succeeded signal), the plain read against
tftpd-hpa, and FTP attempts in both data modes against pyftpdlib (tools/ftpserv), with a
lost 226 and a dropped control connection. The clients run alone on the board
(tools/dlrun), without gwapp."""

import json
import os
import subprocess
import sys
import time

import pytest

from vexa_board import VexaBoard, _build_dir

SRC = os.environ.get("VEXA_SOURCE") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools"))
import mergefile  # noqa: E402

DLRUN = os.path.join(_build_dir(), "tools", "dlrun", "dlrun")
TFTPCRC = os.path.join(SRC, "tools", "tftpcrc", "tftpcrc_server.py")
FTPSERV = os.path.join(SRC, "tools", "ftpserv", "ftp_server.py")
PEER = "10.10.10.2"
BOARD = "10.10.10.253"
MAC = "0011223344aa"


@pytest.fixture
def board():
    with VexaBoard(gwapp=None, tty=False) as b:
        yield b


def events(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(l) for l in f if l.strip()]


class Server:
    def __init__(self, b, argv, log):
        self.log = log
        self.proc = b.popen_in_peer(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not any(e["event"] == "ready" for e in events(log)):
            assert time.monotonic() < deadline and self.proc.poll() is None, self.proc.stderr.read()
            time.sleep(0.05)

    def events(self, kind=None):
        return [e for e in events(self.log) if kind is None or e["event"] == kind]

    def close(self):
        self.proc.kill()
        self.proc.wait()


def dlrun(b, *args, timeout=40):
    env = dict(os.environ, VEXA_ROOT=b.root)
    r = b.run_in_board([DLRUN] + [str(a) for a in args], capture_output=True, text=True, timeout=timeout,
                       env=env)
    return r.stdout.splitlines()[-1] if r.stdout else "", r.stdout + r.stderr


def crc_server(b, tmp_path, *opts):
    root = tmp_path / "srv"
    root.mkdir(exist_ok=True)
    return Server(b, [sys.executable, TFTPCRC, str(root), "--address", PEER, "--log", str(tmp_path / "tftp.log"),
                      "--retransmit", "0.6"] + list(opts), str(tmp_path / "tftp.log")), root


def test_ecc_crc32_matches_the_servers_crc():
    sys.path.insert(0, os.path.dirname(TFTPCRC))
    import tftpcrc_server
    assert tftpcrc_server.crc32_msb(b"123456789") == 0x89A1897F


@pytest.mark.parametrize("opts,size", [
    ([], 1300),
    (["--drop", "2", "--dup", "1", "--reorder", "3", "--badcrc", "4"], 2600),
    ([], 1024),  # ends with an empty block
])
def test_crc_variant_reads_the_file_through_faults(board, tmp_path, opts, size):
    srv, root = crc_server(board, tmp_path, *opts)
    try:
        data = os.urandom(size)
        (root / "72Kimg.rom").write_bytes(data)
        out = tmp_path / "got"
        last, text = dlrun(board, "tftpcrc", PEER, "72Kimg.rom", out, "--wait", 3000, "--ok")
        assert last == "blocks %d bytes %d state 4 error 0" % (size // 512 + (size % 512 > 0), size), text
        assert out.read_bytes() == data
        req = srv.events("request")[0]
        assert (req["name"], req["mode"], req["length"]) == ("72Kimg.rom", "octet", len("72Kimg.rom") + 9)
        acks = [e["block"] for e in srv.events("ack")]
        assert acks.count(size // 512 + 1) == 1, acks
        if "--dup" in opts:
            assert "Tftp - duplicate block 1 rcvd" in text and "Tftp - re-acking block 1" in text, text
            assert "Tftp - bad CRC data received #4" in text and "Tftp - bad data received #4 expected 3" in text
        deadline = time.monotonic() + 5
        while len(srv.events("signal")) < 5 and time.monotonic() < deadline:
            time.sleep(0.1)
        sig = srv.events("signal")
        assert len(sig) == 5 and all(e["on"] == "transfer" for e in sig), sig
    finally:
        srv.close()


def test_crc_variant_answers_a_stranger_and_ignores_it(board, tmp_path):
    srv, root = crc_server(board, tmp_path, "--stranger", "2")
    try:
        data = os.urandom(1500)
        (root / "f").write_bytes(data)
        last, text = dlrun(board, "tftpcrc", PEER, "f", tmp_path / "got", "--wait", 3000)
        assert last.endswith("state 4 error 0"), text
        assert (tmp_path / "got").read_bytes() == data
        # Unknown transfer ID, code 5, to the stranger's port.
        assert srv.events("stranger_answer")[0]["data"] == "000500050000"
    finally:
        srv.close()


@pytest.mark.parametrize("opts,error", [(["--error", "2"], 2), ([], 1)])
def test_crc_variant_server_errors_end_the_transfer(board, tmp_path, opts, error):
    srv, _ = crc_server(board, tmp_path, *opts)
    try:
        last, text = dlrun(board, "tftpcrc", PEER, "missing", tmp_path / "got", "--wait", 3000)
        assert last == "blocks 0 bytes 0 state 5 error %d" % error, text
        assert ("Tftp - file not found" in text) == (error == 1)
    finally:
        srv.close()


def test_no_server_times_out_after_repeating_the_request(board, tmp_path):
    last, text = dlrun(board, "tftpcrc", PEER, "f", tmp_path / "got", "--wait", 1200)
    assert last == "blocks 0 bytes 0 state 5 error 103", text
    assert text.count("Tftp sending REQ") == 4, text


def test_plain_read_against_tftpd_hpa(board, tmp_path):
    root = tmp_path / "tftpboot"
    root.mkdir()
    data = os.urandom(512 * 7 + 100)
    (root / "72Kplain.rom").write_bytes(data)
    srv = board.popen_in_peer(["in.tftpd", "-L", "-a", PEER + ":69", "-s", str(root)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        board.wait_udp_bound_in_peer(69, srv)
        last, text = dlrun(board, "tftp", PEER, "72Kplain.rom", tmp_path / "got", "--wait", 3000)
        assert last == "blocks 8 bytes %d state 4 error 0" % len(data), text
        assert (tmp_path / "got").read_bytes() == data
        last, text = dlrun(board, "tftp", PEER, "nothing", tmp_path / "got2", "--wait", 3000)
        assert last == "blocks 0 bytes 0 state 5 error 1", text
    finally:
        srv.kill()
        srv.wait()


# ---- FTP ------------------------------------------------------------------------------------

def merged_file(tmp_path, board_root):
    d = tmp_path / "members"
    d.mkdir()
    (d / "t.cfg").write_bytes(b"ftp-installed\n" * 300)
    (d / "members.txt").write_text("6 t.cfg version=0001\n")
    srv = tmp_path / "ftproot"
    srv.mkdir()
    subprocess.run([sys.executable, os.path.join(SRC, "tools", "mergefile.py"), "build", str(srv / "72K"), str(d)],
                   check=True, capture_output=True)
    return srv


def ftp_server(b, tmp_path, root, *opts):
    return Server(b, [sys.executable, FTPSERV, str(root), "--address", PEER, "--user", "user " + MAC,
                      "--password", "mulbrick", "--log", str(tmp_path / "ftp.log")] + list(opts),
                  str(tmp_path / "ftp.log"))


@pytest.mark.parametrize("mode,opts", [
    ("passive", ["--vsftpd"]),
    ("active", ["--vsftpd"]),
    ("passive", ["--vsftpd", "--announce"]),
])
def test_ftp_attempt_installs_the_file(board, tmp_path, mode, opts):
    root = merged_file(tmp_path, board.root)
    srv = ftp_server(board, tmp_path, root, *opts)
    try:
        last, text = dlrun(board, "ftp", PEER, mode, "--own", BOARD, "--mac", MAC, "--wait", 3000)
        assert last == "ftp result 1 quit TRUE", text + str(srv.events())
        with open(board.path("/etc/t.cfg"), "rb") as f:
            assert f.read() == b"ftp-installed\n" * 300
        cmds = [(e["cmd"], e["arg"]) for e in srv.events("command")]
        want = [("USER", "user " + MAC), ("PASS", "***"), ("TYPE", "I")]
        want += [("PORT", "10,10,10,253,26,133")] if mode == "active" else [("PASV", "")]
        want += [("RETR", "72K"), ("QUIT", "TRUE")]
        assert cmds == want, cmds
        if mode == "passive":
            assert [e["text"] for e in srv.events("data_text")] == [MAC]
        assert "mulbrick" not in text, "the password is never printed"
        assert not os.path.exists(board.path("/home/RQ72Kdown.rom"))
    finally:
        srv.close()


@pytest.mark.parametrize("opt", ["--lose-226", "--drop-control"])
def test_ftp_lost_226_or_dropped_control_fails_the_attempt(board, tmp_path, opt):
    root = merged_file(tmp_path, board.root)
    srv = ftp_server(board, tmp_path, root, "--vsftpd", opt)
    try:
        t0 = time.monotonic()
        last, text = dlrun(board, "ftp", PEER, "passive", "--own", BOARD, "--mac", MAC, "--wait", 2000)
        assert last.startswith("ftp result 0"), text
        assert time.monotonic() - t0 < 15
        assert not os.path.exists(board.path("/etc/t.cfg"))
        if opt == "--lose-226":
            assert last == "ftp result 0 quit FALSE", text
            assert ("QUIT", "FALSE") in [(e["cmd"], e["arg"]) for e in srv.events("command")]
        else:
            assert "Connection Closed by peer!" in text, text
    finally:
        srv.close()


def test_ftp_wrong_password_sends_quit_false(board, tmp_path):
    root = merged_file(tmp_path, board.root)
    srv = Server(board, [sys.executable, FTPSERV, str(root), "--address", PEER, "--user", "user " + MAC,
                         "--password", "other", "--log", str(tmp_path / "ftp.log")], str(tmp_path / "ftp.log"))
    try:
        last, text = dlrun(board, "ftp", PEER, "active", "--own", BOARD, "--mac", MAC, "--wait", 3000)
        assert last == "ftp result 0 quit FALSE", text
        assert "FTP Control Return Value Mismatch 2[230:530]" in text, text
    finally:
        srv.close()
