"""Voice calls end to end: gwapp on the simulated board with libpri (tools/ntpeer) on the lines,
the main-board peer and an RTP endpoint (tools/rtpend, or ffmpeg with its own SRTP) in the peer
namespace. Once a call is up the main board connects the port's stream both ways (0x42); a
1 kHz tone from the line must arrive at the endpoint as RTP of the ordered coder, and the
endpoint's tone must arrive on the line, both measured in frequency and level after the start
hold. Two ports of the board joined by the local loop hear each other; disconnect (0x43) stops
the media and the release frees every relay entry."""

import os

import pytest

from gw_board import BEARER, CallBoard, incoming_call

import voice_peers as vp
from voice_peers import RX, TX, RtpEnd

import ipkts  # noqa: E402  (on the path once the call tests are imported)

BOARD = "10.10.10.253"
PEER = "10.10.10.2"
LINE_TONE = 1000   # Hz, from the line towards the endpoint
PEER_TONE = 1400   # Hz, from the endpoint towards the line
LEVEL = -10        # dBm0 of both tones
SECONDS = 3.5      # the endpoint's run
HOLD_MS = 1200     # left out of every measurement: the transmit hold and the jitter buffer's fill


def peer_port(port):
    return 20000 + 2 * port


def peer_ssrc(port):
    return 0x5EC0DE00 + port


def outgoing_call(b, port, line, channel):
    """A call the main board orders, answered by the network."""
    nt = b.nt[line]
    mark, nmark = b.mark(), nt.mark()
    b.q931(port, 0x05, BEARER + bytes([0x18, 1, 0x88 | channel]) + bytes.fromhex("7003803132"))
    cid = nt.wait("PRI RING", after=nmark).split("id=")[1].split()[0]
    nt.send("proceed %s %d" % (cid, channel))
    nt.send("answer %s %d" % (cid, channel))
    b.event(port, 0xA2, mark)  # CONNECT
    b.q931(port, 0x0F)         # CONNECT ACKNOWLEDGE
    return cid


def _voice_channels_built():
    src = os.path.join(os.environ.get("VEXA_SOURCE", "."), "gateway", "dispatch.cpp")
    with open(src) as f:
        return "ROW(IPKTS_CMD_CONNECT_VOICE, hNotBuilt" not in f.read()


pytestmark = pytest.mark.skipif(not _voice_channels_built(), reason="the gateway has no voice channels yet")


def send_connect(b, port, direction, **kw):
    """Connect of stream 1 towards the endpoint of the port (or whatever kw names)."""
    args = dict(peer_ip=PEER, peer_port=peer_port(port), stream=1, direction=direction, ssrc=peer_ssrc(port))
    args.update(kw)
    b.peer.send(vp.connect(b.peer.call_ids[port], **args))


def relay_state(b):
    b.board.ctl("relay sync")
    stat = b.board.ctl("relay stat")
    with open(b.board.path("/proc/driver/relay_ports"), newline="") as f:
        ports = f.read()
    return stat, ports


def wait_no_relay_entries(b, timeout=5.0):
    def clean():
        stat, ports = relay_state(b)
        return " entries=0 " in stat and " srtp=0 " in stat and "[to-" not in ports
    ok = b.board.wait_for(clean, timeout, interval=0.1)
    stat, ports = relay_state(b)
    assert ok, "relay entries left:\n%s\n%s\n%s" % (stat, ports, b.board.gwapp_output()[-3000:])


# The line's tone lasts as long as an endpoint may wait for a board that starts late.
def line_voice(b, line, channel, path, freq=LINE_TONE, ms=int(SECONDS * 1000) + 21000):
    nt = b.nt[line]
    nmark = nt.mark()
    nt.send("vrecord %d %s" % (channel, path))
    nt.wait("OK vrecord", after=nmark)
    nt.send("vtone %d %d 0 %d %d" % (channel, freq, LEVEL, ms))
    nt.wait("OK vtone", after=nmark)


def stop_recording(b, line, channel):
    nt = b.nt[line]
    nmark = nt.mark()
    nt.send("vrecord %d off" % channel)
    nt.wait("OK vrecord", after=nmark)


def endpoint(b, port, codec, ptime, seconds=SECONDS, extra=()):
    return RtpEnd(b.board, "--bind", "%s:%d" % (PEER, peer_port(port)),
                  "--to", "%s:%d" % (BOARD, vp.own_rtp_port(port)), "--codec", codec, "--ptime", ptime,
                  "--ssrc", "0x%08x" % peer_ssrc(port), "--tone", "%d/%d" % (PEER_TONE, LEVEL),
                  "--seconds", seconds, "--skip", HOLD_MS, *extra)


# What the endpoint measures: the audio after the start hold, as much as a loaded machine's
# late start would otherwise leave out.
MEASURED_MS = int(SECONDS * 1000) - HOLD_MS - 500


def assert_tone(what, got, freq, level, level_tol):
    assert abs(got["freq"] - freq) <= 15 and abs(got["level"] - level) <= level_tol, \
        "%s: %r, wanted %d Hz at %d dBm0" % (what, got, freq, level)


# (call placed by, port, line, B channel, coder, packet time, level tolerance in dB)
CALLS = [
    ("line", 0, 1, 1, "pcma", 20, 1.5),
    ("line", 1, 1, 2, "pcmu", 30, 1.5),
    ("main board", 2, 2, 1, "g729", 20, 3.0),
    ("main board", 3, 2, 2, "pcma", 10, 1.5),
]


def test_calls_from_either_side_carry_the_tones_both_ways_in_the_ordered_coder(tmp_path):
    with CallBoard() as b:
        for by, port, line, channel, *_ in CALLS:
            if by == "line":
                incoming_call(b, port, line, channel)
            else:
                outgoing_call(b, port, line, channel)
        ends = {}
        for by, port, line, channel, codec, ptime, _ in CALLS:
            send_connect(b, port, RX, codec=codec, ptime=ptime)
            send_connect(b, port, TX, codec=codec, ptime=ptime)
            line_voice(b, line, channel, tmp_path / ("line%d_b%d.alaw" % (line, channel)))
            ends[port] = endpoint(b, port, codec, ptime, extra=("--rx-ms", MEASURED_MS))
        for by, port, line, channel, codec, ptime, tol in CALLS:
            res = ends[port].result()
            stop_recording(b, line, channel)
            row = "port %d (%s, call from the %s)" % (port, codec, by)
            assert res["rx"]["pt"] == vp.CODECS[codec], "%s: %r" % (row, res)
            assert res["rx"]["bad"] == 0 and res["rx"]["packets"] > 0, "%s: %r" % (row, res)
            assert res["rx"]["ptime"] == ptime and res["rx"]["seq_errors"] == 0, "%s: %r" % (row, res)
            assert_tone(row + " at the endpoint", res["tone"], LINE_TONE, LEVEL, tol)
            # from the endpoint's audio's arrival on the line, past the jitter buffer's fill
            heard = vp.measure(tmp_path / ("line%d_b%d.alaw" % (line, channel)), 300, 300 + MEASURED_MS, onset=-45)
            assert_tone(row + " on the line", heard, PEER_TONE, LEVEL, tol)


def test_srtp_with_ffmpeg_both_ways_and_g729_towards_the_line_from_our_sender(tmp_path):
    with CallBoard() as b:
        incoming_call(b, 0, 1, 1)
        outgoing_call(b, 2, 2, 1)
        for port, codec in ((0, "pcma"), (2, "g729")):
            send_connect(b, port, RX, codec=codec, srtp=True)
            send_connect(b, port, TX, codec=codec, srtp=True)
        assert b.board.wait_for(lambda: " srtp=4 " in b.board.ctl("relay stat"), 5), \
            b.board.ctl("relay stat") + "\n" + b.board.gwapp_output()[-3000:]
        keys = vp.srtp_keys(b.board)
        # the receive context (the board's own port) and the transmit context (the peer) of
        # a port carry the port's key
        k0 = keys[(RX, BOARD, vp.own_rtp_port(0))]
        assert keys[(TX, PEER, peer_port(0))] == k0, keys
        k2 = keys[(RX, BOARD, vp.own_rtp_port(2))]

        line_voice(b, 1, 1, tmp_path / "line1.alaw")
        line_voice(b, 2, 1, tmp_path / "line2.alaw")
        wav = tmp_path / "from_board.wav"
        rx = vp.ffmpeg_srtp_receive(b.board, k0, peer_port(0), wav, seconds=SECONDS - 1.0)
        b.board.wait_udp_bound_in_peer(peer_port(0), rx)
        tx = vp.ffmpeg_srtp_send(b.board, k0, BOARD, vp.own_rtp_port(0), peer_ssrc(0), freq=PEER_TONE,
                                 seconds=SECONDS)
        # G.729 towards the line: our own sender, protected with the port's key; what comes
        # back is unprotected with it too
        g729 = RtpEnd(b.board, "--bind", "%s:%d" % (PEER, peer_port(2)),
                      "--to", "%s:%d" % (BOARD, vp.own_rtp_port(2)), "--codec", "g729", "--ptime", 20,
                      "--ssrc", "0x%08x" % peer_ssrc(2), "--tone", "%d/%d" % (PEER_TONE, LEVEL),
                      "--seconds", SECONDS, "--skip", HOLD_MS, "--srtp", k2)
        out_tx = vp.finish(tx)[1]
        out_rx = vp.finish(rx)[0]
        res = g729.result()
        stop_recording(b, 1, 1)
        stop_recording(b, 2, 1)

        assert tx.returncode == 0 and out_tx.strip() == "", out_tx
        assert rx.returncode == 0, out_rx
        assert_tone("ffmpeg's decoding of the board's SRTP", vp.measure(wav, 300), LINE_TONE, LEVEL, 1.5)
        # ffmpeg's sine is 1/8 of full scale: -18 dBFS, -15 dBm0
        assert_tone("ffmpeg's SRTP on the line", vp.measure(tmp_path / "line1.alaw", HOLD_MS, 2800),
                    PEER_TONE, -15, 1.5)
        assert res["rx"]["pt"] == 18 and res["rx"]["bad"] == 0, res
        assert_tone("the board's G.729 SRTP", res["tone"], LINE_TONE, LEVEL, 3.0)
        assert_tone("our G.729 SRTP on the line", vp.measure(tmp_path / "line2.alaw", HOLD_MS, 2800),
                    PEER_TONE, LEVEL, 3.0)
        stat = b.board.ctl("relay stat")
        assert " drop_srtp=0" in stat, stat
        # no key in the relay's texts
        with open(b.board.path("/proc/driver/relay_srtp"), newline="") as f:
            text = f.read()
        for k in (k0, k2):
            assert vp.base64.b64decode(k)[:8].hex() not in text.lower()


def test_two_ports_joined_by_the_local_loop_hear_each_other(tmp_path):
    with CallBoard() as b:
        incoming_call(b, 0, 1, 1)
        incoming_call(b, 2, 2, 1)
        # each port's peer is the board itself at the other port's own RTP port; the loop
        # gives both ports the SSRC of the connect that joins them, so the main board names
        # one SSRC for the whole loop
        for port, other in ((0, 2), (2, 0)):
            for direction in (RX, TX):
                send_connect(b, port, direction, peer_ip=BOARD, peer_port=vp.own_rtp_port(other),
                             ssrc=0x100F00D)
        line_voice(b, 1, 1, tmp_path / "line1.alaw", freq=LINE_TONE, ms=3500)
        line_voice(b, 2, 1, tmp_path / "line2.alaw", freq=PEER_TONE, ms=3500)
        # Until both recordings hold the 2800 ms measured, however slowly a loaded machine
        # delivers them.
        for rec in (tmp_path / "line1.alaw", tmp_path / "line2.alaw"):
            assert b.board.wait_for(lambda rec=rec: rec.exists() and rec.stat().st_size >= 2800 * 8, 30), \
                "%s holds %d of the %d samples measured" % (rec, rec.stat().st_size if rec.exists() else 0, 2800 * 8)
        stop_recording(b, 1, 1)
        stop_recording(b, 2, 1)
        assert_tone("line 2 hears line 1", vp.measure(tmp_path / "line2.alaw", HOLD_MS, 2800), LINE_TONE, LEVEL, 1.5)
        assert_tone("line 1 hears line 2", vp.measure(tmp_path / "line1.alaw", HOLD_MS, 2800), PEER_TONE, LEVEL, 1.5)
        # no SRTP and nothing towards the network for a loop inside the DSP
        assert " srtp=0 " in b.board.ctl("relay stat")


def test_disconnect_stops_the_media_and_the_release_frees_every_relay_entry(tmp_path):
    with CallBoard() as b:
        cid, mark, nmark = incoming_call(b, 0, 1, 1)
        send_connect(b, 0, RX)
        send_connect(b, 0, TX)
        line_voice(b, 1, 1, tmp_path / "before.alaw", ms=6000)
        res = endpoint(b, 0, "pcma", 20, seconds=2.5).result()
        assert_tone("before the disconnect", res["tone"], LINE_TONE, LEVEL, 1.5)

        for direction in (TX, RX):
            b.peer.send(vp.disconnect(b.peer.call_ids[0], 1, direction))
        wait_no_relay_entries(b, timeout=10)  # the stream's entries go with its last direction
        stop_recording(b, 1, 1)
        nmark = b.nt[1].mark()
        b.nt[1].send("vrecord 1 %s" % (tmp_path / "after.alaw"))
        b.nt[1].wait("OK vrecord", after=nmark)
        res = endpoint(b, 0, "pcma", 20, seconds=1.5).result()
        assert res["rx"]["packets"] == 0, res
        stop_recording(b, 1, 1)
        heard = vp.measure(tmp_path / "after.alaw")
        assert heard["level"] < -45, heard  # the endpoint's tone no longer reaches the line

        # the release from the network: the connection goes on the next tick with what remains
        send_connect(b, 0, RX, srtp=True)
        send_connect(b, 0, TX, srtp=True)
        assert b.board.wait_for(lambda: " srtp=2 " in b.board.ctl("relay stat"), 5), b.board.ctl("relay stat")
        b.nt[1].send("hangup %s" % cid)
        b.event(0, 0xAE, mark)  # DISCONNECT
        b.q931(0, 0x4D)         # RELEASE
        b.event(0, 0xB0, mark)  # RELEASE COMPLETE
        wait_no_relay_entries(b)


def voice_stat_request(msid, period, count, port):
    """Voice statistics of one port (element 0x30 target 0 and the port list 0x31)."""
    return (bytes([1, 4]) + msid.to_bytes(4, "big") + bytes([2, 1, 1, 3, 1, 2, 4, 1, period, 5, 2]) +
            count.to_bytes(2, "big") + bytes([0x30, 1, 0, 0x31, 1, port]))


def voice_reports(b, msid, mark):
    """The counters of each voice report of the request: transmitted, received, comfort noise,
    out of sequence, bad headers, late, lost, discarded."""
    out = []
    for _, m in b.peer.events(mark):
        a = m.area
        if m.code == 0x90 and a[:6] == bytes([1, 4]) + msid.to_bytes(4, "big") and a[6:9] == bytes([3, 1, 2]):
            data = a[18:18 + a[17]]
            out.append([int.from_bytes(data[i:i + 4], "big") for i in range(0, len(data) - 3, 4)])
    return out


def test_packets_the_endpoint_drops_show_as_lost_in_the_next_voice_report():
    with CallBoard() as b:
        incoming_call(b, 0, 1, 1)
        send_connect(b, 0, RX, codec="pcma", ptime=20)
        mark = b.mark()
        msid = 0x10550001
        b.peer.send(ipkts.Message(b.peer.call_ids[0], 0x90, voice_stat_request(msid, 1, 8, 0)))
        # 150 packets, every tenth never sent: 15 gaps, the last one at the stream's end (not
        # seen as lost by a receiver: nothing follows it)
        end = endpoint(b, 0, "pcma", 20, seconds=3.0, extra=("--drop", 10))
        res = end.result()
        assert res["tx"]["dropped"] == 15, res
        ok = b.board.wait_for(lambda: any(r[6] for r in voice_reports(b, msid, mark)), 20, interval=0.2)
        reports = voice_reports(b, msid, mark)
        assert ok, "%r\n%s" % (reports, b.board.gwapp_output()[-3000:])
        assert reports[0][6] == 0, "the report at the request's start: %r" % reports
        lossy = [r for r in reports if r[6]][0]
        assert 120 <= lossy[1] <= 135, "received: %r" % reports
        assert lossy[6] == 14, "lost: %r" % reports
