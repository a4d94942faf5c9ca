"""Helpers of the voice call tests and the voice benchmark: the main board's connect (0x42) and
disconnect (0x43) commands, the board's own RTP ports, tools/rtpend and ffmpeg as RTP and SRTP
endpoints in the peer namespace, and what the relay's request log says about SRTP keys.

    rx = RtpEnd(board, "--bind", "10.10.10.2:20000", "--to", "10.10.10.253:8002",
                "--codec", "pcma", "--ssrc", "0x1234", "--seconds", "3")
    res = rx.result()   # {"tx": {...}, "rx": {...}, "tone": {"freq": 1000.0, ...}}
"""

import base64
import os
import subprocess
import sys

from vexa_board import _build_dir

sys.path.insert(0, os.path.join(os.environ.get("VEXA_SOURCE", "."), "tools", "mbpeer"))
import ipkts  # noqa: E402

RTPEND = os.path.join(_build_dir(), "tools", "rtpend", "rtpend")

CMD_CONNECT_VOICE = 0x42
CMD_DISCONNECT_VOICE = 0x43
IE_PEER_IP = 0x02
IE_PEER_PORT = 0x17
IE_STREAM = 0x1A
IE_MAC = 0x01
IE_CODEC = 0x1B
IE_PTIME = 0x2C
IE_SSRC = 0x52
IE_SPI = 0x53
IE_SECURITY = 0x56
IE_KEY = 0x55
RX, TX = 1, 2
SECURITY_SRTP = 0x10
CODECS = {"pcmu": 0, "pcma": 8, "g729": 18}
SRTP_CTX_REQ = 201


def own_rtp_port(port, stream=1):
    """The board's network-side RTP port of a port's stream, as it reports it."""
    return 8002 + 4 * port + 2 * (stream - 1)


def connect(call_id, peer_ip, peer_port, stream, direction, codec="pcma", ptime=20, ssrc=None,
            srtp=False, spi=0x01020304, key=None, mac=None):
    """Command 0x42 for one stream and direction (elements in network order, the SSRC as it
    stands in the RTP header); key is element 0x55's content (None: absent)."""
    area = ipkts.ie(IE_PEER_IP, ipkts.ip_bytes(peer_ip))
    area += ipkts.ie(IE_PEER_PORT, peer_port.to_bytes(2, "big"))
    area += ipkts.ie(IE_STREAM, [stream, direction])
    if mac is not None:
        area += ipkts.ie(IE_MAC, ipkts.mac_bytes(mac))
    area += ipkts.ie(IE_CODEC, [CODECS.get(codec, codec) if isinstance(codec, str) else codec])
    area += ipkts.ie(IE_PTIME, [ptime])
    if ssrc is not None:
        area += ipkts.ie(IE_SSRC, ssrc.to_bytes(4, "big"))
    if srtp:
        area += ipkts.ie(IE_SECURITY, [SECURITY_SRTP])
        area += ipkts.ie(IE_SPI, spi.to_bytes(4, "big"))
        if key is not None:
            area += ipkts.ie(IE_KEY, key)
    return ipkts.Message(call_id, CMD_CONNECT_VOICE, area)


def disconnect(call_id, stream, direction):
    return ipkts.Message(call_id, CMD_DISCONNECT_VOICE, ipkts.ie(IE_STREAM, [stream, direction]))


def _fields(text):
    out = {}
    for word in text.split():
        if "=" in word:
            k, v = word.split("=", 1)
            try:
                out[k] = float(v) if "." in v and ":" not in v else int(v, 0)
            except ValueError:
                out[k] = v
    return out


def parse_rtpend(text):
    """rtpend's summary lines as {"tx": {...}, "rx": {...}, "tone": {...}, "onset": {...}}."""
    out = {}
    for line in text.splitlines():
        words = line.split()
        if not words:
            continue
        if words[0] == "rx" and len(words) > 1 and words[1] in ("tone", "onset"):
            out[words[1]] = _fields(" ".join(words[2:]))
        elif words[0] in ("tx", "rx", "tone", "bound"):
            out[words[0]] = _fields(" ".join(words[1:]))
    return out


class RtpEnd:
    """tools/rtpend running in the board's peer namespace."""

    def __init__(self, board, *args):
        self.args = [RTPEND] + [str(a) for a in args]
        self.proc = board.popen_in_peer(self.args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.out = None

    def result(self, timeout=60):
        if self.out is None:
            try:
                self.out = self.proc.communicate(timeout=timeout)[0]
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.out = self.proc.communicate()[0]
        assert self.proc.returncode == 0, "%s: %s" % (" ".join(self.args), self.out)
        return parse_rtpend(self.out)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


def finish(proc, timeout=30):
    """(stdout, stderr) of a peer process; one still running after timeout is killed."""
    try:
        return proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.communicate()


def measure(path, skip_ms=0, until_ms=None, onset=None):
    """Frequency and level (dBm0) of a recording (A-law octets or a WAV file). With onset (a
    level in dBm0) skip_ms and until_ms count from the audio's start, not the recording's, and
    a recording that ends before until_ms fails saying how much it holds."""
    args = [RTPEND, "--measure", str(path), "--skip", str(skip_ms)]
    if until_ms is not None:
        args += ["--until", str(until_ms)]
    if onset is not None:
        args += ["--onset", str(onset)]
    r = subprocess.run(args, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    tone = parse_rtpend(r.stdout)["tone"]
    if onset is not None and until_ms is not None:
        want = (until_ms - skip_ms) * 8
        assert tone["samples"] >= want, "%s holds %d of the %d samples measured from its audio's start" % (
            path, tone["samples"], want)
    return tone


def srtp_keys(board):
    """{(direction, address, port): base64 key and salt} of the SRTP context adds in the relay's
    request log (a transmit context names the peer, a receive context the board's port)."""
    count = int(board.ctl("relay reqs").split()[0].split("=")[1])
    out = {}
    for k in range(count, 0, -1):
        words = board.ctl("relay req %d" % k).split()
        if words[0] != "code=%d" % SRTP_CTX_REQ:
            continue
        rec = bytes.fromhex(words[2])
        if len(rec) < 124 or int.from_bytes(rec[12:16], "little") == 0:
            continue  # a delete
        flags = int.from_bytes(rec[0:4], "little")
        addr = ".".join(str(b) for b in int.from_bytes(rec[4:8], "little").to_bytes(4, "big"))
        port = int.from_bytes(rec[8:10], "little")
        direction = TX if flags & 4 else RX
        out[(direction, addr, port)] = base64.b64encode(rec[43:59] + rec[75:89]).decode()
    return out


def ffmpeg_srtp_send(board, key, dest, port, ssrc, codec="pcma", freq=1400, seconds=3.0, local="10.10.10.2",
                     ptime=20):
    """ffmpeg sending a sine as SRTP (its own SRTP code) from the peer namespace."""
    enc = {"pcma": "pcm_alaw", "pcmu": "pcm_mulaw"}[codec]
    # the payload size makes one packet per packet time (8 octets a millisecond)
    args = ["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi",
            "-i", "sine=f=%d:d=%.1f:sample_rate=8000" % (freq, seconds), "-c:a", enc, "-ar", "8000", "-ac", "1",
            "-f", "rtp", "-ssrc", str(ssrc if ssrc < 2 ** 31 else ssrc - 2 ** 32),
            "-payload_type", str(CODECS[codec]),
            "-srtp_out_suite", "AES_CM_128_HMAC_SHA1_80", "-srtp_out_params", key,
            "srtp://%s:%d?localaddr=%s&pkt_size=%d" % (dest, port, local, 12 + 8 * ptime)]
    # its standard output is the SDP of the stream; errors go to the error output
    return board.popen_in_peer(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def ffmpeg_srtp_receive(board, key, port, wav, codec="pcma", seconds=2.0, local="10.10.10.2", sdp_dir=None):
    """ffmpeg receiving SRTP on the peer namespace's port into a WAV file."""
    pt = CODECS[codec]
    name = {"pcma": "PCMA", "pcmu": "PCMU"}[codec]
    sdp = os.path.join(sdp_dir or os.path.dirname(str(wav)), "srtp_rx_%d.sdp" % port)
    with open(sdp, "w") as f:
        f.write("v=0\r\no=- 0 0 IN IP4 %s\r\ns=voice\r\nc=IN IP4 %s\r\nt=0 0\r\n"
                "m=audio %d RTP/SAVP %d\r\na=rtpmap:%d %s/8000\r\n"
                "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:%s\r\n" % (local, local, port, pt, pt, name, key))
    args = ["ffmpeg", "-nostdin", "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp,srtp", "-i", sdp,
            "-t", "%.1f" % seconds, "-ar", "8000", "-ac", "1", "-c:a", "pcm_s16le", "-y", str(wav)]
    return board.popen_in_peer(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
