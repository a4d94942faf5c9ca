"""The DSP model's RTP on a board with its own namespaces: tools/ntpeer on a line plays and
records the B channel, tools/dspdrive sets a voice connection's RTP up as the gateway does,
and a small endpoint in the board's namespace plays the media relay's DSP side (16.0.0.1). A
1 kHz tone from the line arrives as G.711 RTP with the ordered payload type, packet time and
SSRC; RTP sent to the DSP's media address (16.0.0.2) is heard on the line."""

import audioop
import json
import os
import struct
import subprocess
import sys

from test_dsp_voice import DSPDRIVE, Rig, dbm0, decode, goertzel_db, loudest, wait_line

RELAY_PORT, DSP_PORT = 50000, 8002

# Collects RTP at 16.0.0.1:PORT for SECONDS and prints one JSON list of hex datagrams.
RECEIVER = r"""
import json, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("16.0.0.1", int(sys.argv[1])))
s.settimeout(0.2)
print("bound", flush=True)
out, end = [], time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    try:
        out.append(s.recv(2048).hex())
    except socket.timeout:
        pass
print(json.dumps(out), flush=True)
"""

# Sends a 1 kHz tone at -10 dBm0 as 20 ms packets of payload type PT to 16.0.0.2:PORT, paced.
SENDER = r"""
import audioop, math, socket, struct, sys, time
pt, port, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
amp = 32767 * 10 ** (-13.14 / 20)
nxt = time.monotonic()
for i in range(count):
    pcm = b"".join(struct.pack("<h", int(round(amp * math.sin(2 * math.pi * 1000 * (i * 160 + k) / 8000))))
                   for k in range(160))
    body = audioop.lin2alaw(pcm, 2) if pt == 8 else audioop.lin2ulaw(pcm, 2)
    hdr = struct.pack(">BBHII", 0x80, pt | (0x80 if i == 0 else 0), i & 0xFFFF, i * 160, 0x0BADCAFE)
    time.sleep(max(0.0, nxt - time.monotonic()))
    nxt += 0.02
    s.sendto(hdr + body, ("16.0.0.2", port))
print("sent", count, flush=True)
"""


def _db(x, freq):
    return dbm0(goertzel_db(x, freq))


def _drive(r, *args):
    env = dict(os.environ, VEXA_ROOT=r.b.board.root, VEXA_BOARD_IP=r.b.board.env.get("VEXA_BOARD_IP", ""))
    return r.b.board.popen_in_board([DSPDRIVE] + [str(a) for a in args], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, env=env)


def test_a_tone_from_the_line_arrives_as_rtp_of_the_ordered_coder():
    for pt, ptime in ((8, 20), (0, 30)):
        with Rig() as r:
            p = r.peer(1)
            p.send("voice 1 on")
            p.send("vtone 1 1000 0 -10 4000")
            rx = r.b.board.popen_in_board([sys.executable, "-c", RECEIVER, str(RELAY_PORT), "2.5"],
                                          stdout=subprocess.PIPE, text=True)
            assert rx.stdout.readline().strip() == "bound"
            drv = _drive(r, "--conn", "0:0", "--rtp", "0:%d:%d:%d:%d:5eed%04x" % (pt, ptime, DSP_PORT, RELAY_PORT, pt),
                         "--wait", "3000")
            lines = wait_line(drv, "ready")
            assert "rtp 0 status 0" in lines, lines
            got = [bytes.fromhex(h) for h in json.loads(rx.communicate(timeout=20)[0])]
            state = r.ctl("dsp rtp %s" % [l for l in lines if l.startswith("created 0 ")][0].split()[3])
            drv.communicate(timeout=20)
        # The packets after the voice open's: version 2, the payload type, the SSRC, the
        # packet time's octets, running sequence numbers and timestamps.
        mine = [g for g in got if len(g) == 12 + 8 * ptime and g[1] & 0x7F == pt]
        assert len(mine) >= 40, (len(got), state)
        for a, b in zip(mine, mine[1:]):
            sa, ta = struct.unpack(">HI", a[2:8])
            sb, tb = struct.unpack(">HI", b[2:8])
            assert sb == (sa + 1) & 0xFFFF and tb - ta == 8 * ptime
        assert all(g[0] == 0x80 and struct.unpack(">I", g[8:12])[0] == 0x5EED0000 + pt for g in mine)
        payload = b"".join(g[12:] for g in mine)
        pcm = audioop.alaw2lin(payload, 2) if pt == 8 else audioop.ulaw2lin(payload, 2)
        x = list(struct.unpack("<%dh" % (len(pcm) // 2), pcm))
        mid = loudest(x)
        assert abs(_db(mid, 1000) + 10) < 1.5, state
        assert _db(mid, 1400) < -40
        assert "remote=16.0.0.1:%d" % RELAY_PORT in state and "local=%d" % DSP_PORT in state, state


def test_rtp_sent_to_the_dsp_is_heard_on_the_line(tmp_path):
    with Rig() as r:
        p = r.peer(1)
        rec = tmp_path / "b1.alaw"
        p.send("voice 1 on")
        p.send("vrecord 1 %s" % rec)
        p.wait("OK vrecord")
        drv = _drive(r, "--conn", "0:0", "--rtp", "0:8:20:%d:%d:1" % (DSP_PORT, RELAY_PORT), "--wait", "3500")
        lines = wait_line(drv, "ready")
        assert "rtp 0 status 0" in lines, lines
        tx = r.b.board.run_in_board([sys.executable, "-c", SENDER, "8", str(DSP_PORT), "100"], capture_output=True,
                                    text=True, timeout=30)
        assert "sent 100" in tx.stdout, tx.stdout + tx.stderr
        ch = [l for l in lines if l.startswith("created 0 ")][0].split()[3]
        # the model takes what arrived on its next 10 ms block: the last packet may still wait
        r.b.board.wait_for(lambda: " received=100 " in r.ctl("dsp rtp %s" % ch), 5, interval=0.05)
        state = r.ctl("dsp rtp %s" % ch)
        drv.communicate(timeout=20)
        p.send("vrecord 1 off")
        p.wait("OK vrecord 1 off")
        x = decode(rec.read_bytes())
    assert " received=100 " in state and " lost=0 " in state, state
    mid = loudest(x)
    assert abs(_db(mid, 1000) + 10) < 1.5
    assert _db(mid, 1400) < -40
