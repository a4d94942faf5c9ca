"""Merged firmware files on the simulated board: built with tools/mergefile.py, installed with
the board's own installer (tools/mergeinstall), and the new application bank booted after a
reset."""

import os
import subprocess
import sys

from vexa_board import VexaBoard, _build_dir

SRC = os.environ.get("VEXA_SOURCE") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools"))
import mergefile  # noqa: E402

TOOL = os.path.join(SRC, "tools", "mergefile.py")
INSTALL = os.path.join(_build_dir(), "tools", "mergeinstall", "mergeinstall")
GWAPP = os.path.abspath(os.path.join(_build_dir(), "gateway", "gwapp"))


def run_tool(*args):
    return subprocess.run([sys.executable, TOOL] + list(args), check=True, capture_output=True,
                          text=True).stdout


def test_builder_round_trip_and_help(tmp_path):
    assert "members.txt" in run_tool("--help")
    d = tmp_path / "members"
    d.mkdir()
    (d / "t.cfg").write_bytes(b"hello\n")
    (d / "app.rom").write_bytes(bytes(range(256)) * 400)
    (d / "drv.ko").write_bytes(b"KO")
    (d / "members.txt").write_text("6 t.cfg version=0001\n5 app.rom gzip version=4000\n"
                                   "7 drv.ko block=240:1 char=10:2\n")
    out = tmp_path / "up.rom"
    run_tool("build", str(out), str(d), "--revision", "1")
    h, ms = mergefile.parse_merged(out.read_bytes())
    assert (h["revision"], h["count"]) == (1, 3)
    assert [(m["type"], m["name"], m["version"], m["compress"]) for m in ms] == [
        (6, b"t.cfg", b"0001", 0), (5, b"app.rom", b"4000", 1), (7, b"drv.ko", b"0000", 0)]
    assert ms[1]["data"] == (d / "app.rom").read_bytes()
    assert ms[2]["field"][16:20] == bytes([240, 1, 10, 2])
    assert "type  5 app.rom" in run_tool("list", str(out))
    # The check vector of the format.
    (d / "members.txt").write_text("6 t.cfg version=0001\n")
    run_tool("build", str(out), str(d), "--revision", "1")
    assert out.read_bytes().hex() == (
        "4b6f72766f524f4d000001000000000000010000000000000000002aa75925ed414c594800060000303030"
        "31742e6366670000000000000000000000000000000000000668656c6c6f0a")
    # Containers: the end entry carries 200 bytes and goes last.
    w = tmp_path / "web"
    w.mkdir()
    (w / "index.htm").write_bytes(b"<html>")
    (w / "zHtmlEnd.dat").write_bytes(b"RQ37V 0001")
    run_tool("web", str(tmp_path / "web.rom"), str(w))
    files = mergefile.parse_container((tmp_path / "web.rom").read_bytes())
    assert files == [(b"index.htm", b"<html>"), (b"zHtmlEnd.dat", b"RQ37V 0001" + bytes(190))]


def test_installed_bank_boots_after_reset(tmp_path):
    with VexaBoard(wd_first_ms=0, wd_timeout_ms=0) as b:
        # The first program's start-up text is in (it is flushed by the main loop only).
        assert b.wait_for(lambda: "*** Start Main ***" in b.gwapp_output(), 20), b.kernel_log()
        assert "boot: no /etc/autoload, built-in gwapp" in b.kernel_log()
        d = tmp_path / "members"
        d.mkdir()
        (d / "app.rom").write_text("#!/bin/sh\necho bank1 > \"$VEXA_ROOT/home/booted\"\nexec %s\n" % GWAPP)
        (d / "t.cfg").write_bytes(b"hello\n")
        w = tmp_path / "web"
        w.mkdir()
        (w / "status.htm").write_bytes(b"<html>status</html>")
        run_tool("web", str(d / "web.rom"), str(w))
        (d / "members.txt").write_text("5 app.rom gzip\n6 t.cfg\n4 web.rom version=0001\n")
        run_tool("build", b.path("/home/http/up.rom"), str(d))
        env = dict(os.environ, VEXA_ROOT=b.root)
        r = b.run_in_board([INSTALL, "--remove", "/home/http/up.rom"], env=env, capture_output=True,
                           text=True, timeout=60)
        assert r.stdout.endswith("result 1\n"), r.stdout + r.stderr
        # No bank was named, so bank 2 counts as running and bank 1 is written.
        assert "DeMerge:: new executable rom is the /home/_main_app1.rom" in r.stdout
        assert not os.path.exists(b.path("/home/http/up.rom"))
        with open(b.path("/etc/autoload")) as f:
            assert f.read() == "/home/_main_app1.rom"
        with open(b.path("/etc/t.cfg"), "rb") as f:
            assert f.read() == b"hello\n"
        with open(b.path("/home/http/status.htm"), "rb") as f:
            assert f.read() == b"<html>status</html>"

        b.ctl("reset")
        assert b.wait_for(lambda: "boot: bank 1 /home/_main_app1.rom" in b.kernel_log(), 10), \
            b.kernel_log()
        assert b.wait_for(lambda: os.path.exists(b.path("/home/booted")), 10), b.kernel_log()
        # The bank started the gateway program again.
        assert b.wait_for(lambda: b.gwapp_output().count("*** Start Main ***") == 2, 20), b.gwapp_output()
