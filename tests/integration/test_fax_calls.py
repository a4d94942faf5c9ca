"""A fax call end to end through gwapp: a call from the line, the main board connects its
stream and orders the switch-over to T.38 (0x60), and a page that tools/ntpeer's fax machine
(spandsp's T.30 engine) sends on the B channel arrives at a T.38 terminal (tools/t38term) in
the peer namespace through the DSP model and the media relay; tshark decodes what the
terminal received as T.38 without a malformed mark."""

import os
import subprocess
import time

from gw_board import incoming_call
from test_gw_tones import ToneBoard
from vexa_board import _build_dir, tshark_t38, wait_capture_started

import voice_peers as vp
from voice_peers import RX, TX

import ipkts  # noqa: E402  (on the path once the call tests are imported)

T38TERM = os.path.join(_build_dir(), "tools", "t38term", "t38term")
BOARD = "10.10.10.253"
PEER = "10.10.10.2"
EV_FAX_TONE, CMD_FAX_TONE = 0x4A, 0x60
SWITCHED, COMPLETE = 0xFD, 0xFF


def tshark_count(pcap, port, display):
    return len(tshark_t38(pcap, port, display))


def t30_frames(pcap, port):
    """The T.30 frames of a capture, one line each: time, sender, control field."""
    return "\n".join(tshark_t38(pcap, port, "t30", "frame.time_relative", "ip.src", "t30.FacsimileControl"))


def fax_call(b, port, line, channel, peer_port, page, received, pcap):
    """Starts one fax call; returns the terminal, the capture and the line peer."""
    incoming_call(b, port, line, channel)
    for d in (RX, TX):
        b.peer.send(vp.connect(b.peer.call_ids[port], peer_ip=PEER, peer_port=peer_port, stream=1, direction=d))
    mark = b.mark()
    b.peer.send(ipkts.Message(b.peer.call_ids[port], CMD_FAX_TONE, bytes([COMPLETE])))
    m = b.event(port, EV_FAX_TONE, mark)
    assert m.area[:1] == bytes([SWITCHED]), m.area.hex()
    cap = b.board.popen_in_peer(["tshark", "-n", "-i", "any", "-w", str(pcap), "-f", "udp port %d" % peer_port],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wait_capture_started(cap)
    term = b.board.popen_in_peer([T38TERM, "--local", "%s:%d" % (PEER, peer_port), "--peer",
                                  "%s:%d" % (BOARD, vp.own_rtp_port(port)), "--receive", str(received),
                                  "--compare", str(page), "--seconds", "75"],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    nt = b.nt[line]
    nmark = nt.mark()
    nt.send("vfax %d send %s" % (channel, page))
    nt.wait("OK vfax", after=nmark)
    return term, cap, nt, nmark


def test_fax_pages_from_two_lines_arrive_at_t38_terminals_in_the_peer_namespace(tmp_path):
    page = tmp_path / "page.tif"
    assert subprocess.run([T38TERM, "--make-page", str(page)]).returncode == 0
    calls = [(0, 1, 1, 20000), (2, 2, 1, 20004)]
    with ToneBoard() as b:
        running = []
        try:
            for port, line, channel, peer_port in calls:
                running.append(fax_call(b, port, line, channel, peer_port, page, tmp_path / ("rx%d.tif" % port),
                                        tmp_path / ("t38_%d.pcap" % port)))
            results = []
            for (port, line, channel, peer_port), (term, cap, nt, nmark) in zip(calls, running):
                got = term.communicate(timeout=100)[0]
                done = nt.wait("FAX %d done" % channel, after=nmark, timeout=30)
                results.append((port, term.returncode, got, done, nt.since(nmark)))
        finally:
            time.sleep(0.5)
            for term, cap, nt, nmark in running:
                if term.poll() is None:
                    term.kill()
                cap.terminate()
                cap.communicate(timeout=30)
        for (port, rc, got, done, seen), (_, _, _, peer_port) in zip(results, calls):
            # A failed fax shows both ends' T.30 exchange: the line peer's account and the frames
            # the terminal sent and received.
            assert rc == 0, "port %d: %s\nline peer:\n%s\nT.30 frames at the terminal:\n%s\n%s" % (
                port, got, "\n".join(seen), t30_frames(tmp_path / ("t38_%d.pcap" % port), peer_port),
                b.board.gwapp_output()[-3000:])
            assert "T38 page same (200 rows, 200 expected)" in got, got
            assert "result=0 pages=1" in done, done
    for port, line, channel, peer_port in calls:
        pcap = tmp_path / ("t38_%d.pcap" % port)
        assert tshark_count(pcap, peer_port, "t38") > 50
        assert tshark_count(pcap, peer_port, "_ws.malformed") == 0
        assert tshark_count(pcap, peer_port, "udp") == tshark_count(pcap, peer_port, "t38")
