"""A fax from the line as T.38: tools/ntpeer's fax machine (spandsp's T.30 engine) sends a page
on a B channel, the board's DSP model carries it on a connection switched to T.38 (driven by
tools/dspdrive, the library alone) as UDPTL to a T.38 terminal (tools/t38term) at the relay's
DSP-side address, which receives the page as it was sent; tshark decodes every captured
packet as T.38 without a malformed mark."""

import os
import subprocess
import time

from test_dsp_voice import Rig, wait_line
from vexa_board import _build_dir, tshark_t38, wait_capture_started

T38TERM = os.path.join(_build_dir(), "tools", "t38term", "t38term")
TERM_PORT = 40000  # the terminal's port at 16.0.0.1 (not one of the relay's)
DSP_PORT = 9002    # the connection's own port at 16.0.0.2


def _tshark_count(pcap, display):
    return len(tshark_t38(pcap, TERM_PORT, display))


def test_a_page_from_the_line_arrives_whole_at_a_t38_terminal(tmp_path):
    page, received, pcap = tmp_path / "page.tif", tmp_path / "received.tif", tmp_path / "t38.pcap"
    assert subprocess.run([T38TERM, "--make-page", str(page)]).returncode == 0
    with Rig() as r:
        p = r.peer(1)
        p.send("voice 1 on")
        cap = r.b.board.popen_in_board(["tshark", "-n", "-i", "lo", "-w", str(pcap), "-f", "udp port %d" % TERM_PORT],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            wait_capture_started(cap)
            drv = r.start_drive("--conn", "2:0", "--fax", "2:%d:%d" % (DSP_PORT, TERM_PORT), "--wait", "80000")
            out = wait_line(drv, "ready")
            assert "fax 2 status 0" in out, "\n".join(out)
            term = r.b.board.popen_in_board([T38TERM, "--local", "16.0.0.1:%d" % TERM_PORT, "--peer",
                                             "16.0.0.2:%d" % DSP_PORT, "--receive", str(received), "--compare",
                                             str(page), "--seconds", "75"],
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            p.send("vfax 1 send %s" % page)
            p.wait("OK vfax")
            got = term.communicate(timeout=90)[0]
            assert term.returncode == 0, got + "\n" + p.text()
            p.wait("FAX 1 done", timeout=30)
            done = [line for line in p.events("FAX 1 done")]
            drv.terminate()
            drv.communicate(timeout=30)
        finally:
            time.sleep(0.5)
            cap.terminate()
            cap.communicate(timeout=30)
    assert term.returncode == 0, got
    assert "T38 page same (200 rows, 200 expected)" in got, got
    assert "result=0 pages=1" in done[-1], done
    assert _tshark_count(pcap, "t38") > 50
    assert _tshark_count(pcap, "_ws.malformed") == 0
    assert _tshark_count(pcap, "udp") == _tshark_count(pcap, "t38")
