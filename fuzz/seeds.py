#!/usr/bin/python3
"""Seed corpora of the fuzz targets, built from the messages the tests send: the main-board
peer's packets and IPKTS orders (tools/mbpeer), the discovery and parameter messages of its
second board, HTTP requests, form posts and uploads as the web tests make them, TFTP
transfers and FTP dialogues as the download tests serve them, tar members, merged firmware
files, web-file and prompt containers as tools/mergefile.py builds them, and the console's
debug keyword lines.

    seeds.py OUTDIR      # OUTDIR/<target>/ for every target that has seeds made here
"""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "mbpeer"))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

import ipkts  # noqa: E402
import mergefile  # noqa: E402
from tftpcrc import tftpcrc_server  # noqa: E402
import mbpeer  # noqa: E402
import stun  # noqa: E402

MAIN_BOARD = "10.10.10.2"
BOARD = "10.10.10.253"
BOARD_MAC = "00:11:22:33:44:55"
CALL_IDS = [bytes([0, 0, 0x10, p]) for p in range(4)]


def orders():
    """IPKTS orders of the main board, as the integration tests send them."""
    msgs = [
        ipkts.call_id_set(CALL_IDS, board_mac=BOARD_MAC, ravn_ip=MAIN_BOARD, ravn_mac="00:aa:bb:cc:dd:ee",
                          ravn_netmask="255.255.255.0", reset_count=3, t38=True),
        ipkts.call_id_set(CALL_IDS[:2]),
        ipkts.poll(CALL_IDS[0]), ipkts.keepalive_answer(CALL_IDS[1]), ipkts.status_request(CALL_IDS[0]),
        ipkts.restart_order(ravn_mac="00:aa:bb:cc:dd:ee"), ipkts.restart_order(ravn_ip=MAIN_BOARD, soft_ports=b"\x01"),
        ipkts.restart_notice(ravn_mac="00:aa:bb:cc:dd:ee", reset_count=2),
        ipkts.line_attributes(CALL_IDS[0], True),
        ipkts.q931(CALL_IDS[1], ipkts.Q931_FIRST, b"\x05\x04\x03\x80\x90\xa3\x18\x01\x89"),
        # network management: a voice statistics start with a port list, a stop, line control
        ipkts.Message(CALL_IDS[0], 0x90, ipkts.ie(1, b"\x00\x00\x12\x34") + ipkts.ie(2, [1]) + ipkts.ie(3, [2]) +
                      ipkts.ie(4, [1]) + ipkts.ie(5, b"\x00\x03") + ipkts.ie(0x30, [0]) + ipkts.ie(0x31, [2, 9, 3])),
        ipkts.Message(CALL_IDS[0], 0x90, ipkts.ie(1, b"\x00\x00\x12\x34") + ipkts.ie(2, [0])),
        ipkts.Message(CALL_IDS[0], 0x91, ipkts.ie(1, [3]) + ipkts.ie(2, [1, 9])),
        ipkts.Message(CALL_IDS[0], 0x91, ipkts.ie(1, [6]) + ipkts.ie(2, [0])),
        ipkts.Message(CALL_IDS[0], 0x91, ipkts.ie(1, [1])),
    ]
    out = [m.encode() for m in msgs]
    # A bundle of two parts (code 28).
    parts = out[2] + out[3]
    out.append(mbpeer.ipkts(0, 28, parts))
    return out


def datagrams():
    """(control byte, datagram) pairs: bit 0 asks the harness to fix checksum and MAC."""
    P = mbpeer.Packet
    out = []
    for i, payload in enumerate(orders()):
        out.append((0x01, P(msg_type=0x21, flags=mbpeer.FLAG_ACKREQ, seq=i + 1, payload=payload).encode(MAIN_BOARD)))
    out.append((0x01, P(msg_type=0x21, flags=mbpeer.FLAG_MC, payload=orders()[0]).encode(MAIN_BOARD)))
    out.append((0x01, P(msg_type=0x12, flags=mbpeer.FLAG_ACK, ack_seq=7).encode(MAIN_BOARD)))
    out.append((0x01, P(msg_type=0x12, flags=mbpeer.FLAG_NAK | mbpeer.FLAG_SHORTMAC, ack_seq=7).encode(MAIN_BOARD)))
    out.append((0x01, P(msg_type=0x53, flags=mbpeer.FLAG_ECHOREQ, payload=b"echo").encode(MAIN_BOARD)))
    own, dest = (BOARD, 5588), ("10.10.10.5", 5588)
    for m in (stun.bind_request(dest, own, response=dest, change=6),
              stun.bind_response(dest, own, (BOARD, 5588), ("10.10.10.6", 5589)),
              stun.bind_error(dest, own, 0x400)):
        out.append((0x0F, P(msg_type=0x53, flags=mbpeer.FLAG_ACKREQ | mbpeer.FLAG_SUBCTL, payload=m,
                            sndr_type=mbpeer.SNDR_BOARD).encode("10.10.10.5")))
    mac = bytes.fromhex("001122334455")
    for req, rep in stun.PARAM_TYPES_REQ.items():
        m = stun.param_message(req, 7, (0x0525, mac, BOARD), (0x0525, bytes(6), "10.10.10.5"))
        out.append((0x07, P(msg_type=0x53, flags=mbpeer.FLAG_ACKREQ | mbpeer.FLAG_SUBCTL, payload=m,
                            sndr_type=mbpeer.SNDR_BOARD).encode("10.10.10.5")))
        m = stun.param_message(rep, 7, (0x0525, mac, BOARD), (0x0525, bytes(6), "10.10.10.5"))
        out.append((0x07, P(msg_type=0x54, flags=mbpeer.FLAG_SUBCTL, payload=m,
                            sndr_type=mbpeer.SNDR_BOARD).encode("10.10.10.5")))
    return out


def q931(cr, mtype, elements=b""):
    return bytes([0x08, 0x01, cr, mtype]) + elements


# Q.931 messages of the network side as the line tests send them, in runs of layer 3 records:
# kind, line or port, length, bytes (kinds as fuzz_l3_line.cpp reads them).
SETUP_IN = q931(0x01, 0x05, b"\x04\x03\x80\x90\xa3\x18\x01\x89\x6c\x04\x00\x81\x31\x32\x70\x03\x81\x33\x34")
L3_RUNS = {
    "incoming": [(2, 0, b""), (0, 0, SETUP_IN), (0, 0, q931(0x01, 0x7b, b"\x1e\x02\x81\x88")),
                 (0, 0, q931(0x01, 0x45, b"\x08\x02\x80\x90")), (0, 0, q931(0x01, 0x4d)), (6, 40, b"")],
    "outgoing": [(2, 1, b""), (5, 1, bytes([0xA0, 0, 10, 0x05]) + b"\x04\x03\x80\x90\xa3\x70\x03\x81\x31"),
                 (0, 1, q931(0x81, 0x0d, b"\x18\x01\x89")), (0, 1, q931(0x81, 0x01)), (0, 1, q931(0x81, 0x07)),
                 (0, 1, q931(0x81, 0x5a, b"\x08\x02\x80\x90")), (6, 255, b"")],
    "restart": [(2, 0, b""), (0, 0, q931(0x00, 0x46, b"\x79\x01\x87")), (1, 0, SETUP_IN), (0, 0, q931(0x01, 0x75)),
                (4, 0, b""), (3, 0, b""), (6, 100, b"")],
}

# D-channel frames of the layer 2 tests: records kind (0 good, 1 damaged, 2 ticks, 3 request),
# line, length, bytes; the run's first byte is the TEI mode of the two lines.
L2_RUNS = {
    "establish": b"\x00" + b"".join(bytes([k, l, len(d)]) + d for k, l, d in [
        (0, 0, b"\x02\x01\x7f"), (0, 0, b"\x02\x01\x00\x00" + SETUP_IN), (0, 0, b"\x00\x01\x01\x02"),
        (0, 0, b"\x02\x01\x02\x00\x08"), (0, 0, b"\x00\x01\x09\x00"), (2, 50, b""), (0, 0, b"\x02\x01\x53")]),
    "requests": b"\x00" + b"".join(bytes([k, l, len(d)]) + d for k, l, d in [
        (3, 1, b"\x00"), (0, 1, b"\x00\x01\x73"), (7, 1, b"\x00" + SETUP_IN), (0, 1, b"\x00\x01\x01\x02"),
        (11, 1, b"\x00"), (2, 200, b""), (1, 1, b"\x02\x01\x7f")]),
    "tei": b"\x03" + b"".join(bytes([k, l, len(d)]) + d for k, l, d in [
        (3, 0, b"\x7f"), (0, 0, b"\xfc\xff\x03\x0f\x12\x34\x02\x81"), (0, 0, b"\x02\x81\x7f"),
        (0, 0, b"\x02\xff\x03\x08\x01\x01\x05"), (0, 0, b"\xfc\xff\x03\x0f\x00\x00\x04\xff"), (2, 100, b"")]),
}

def dsp_message(bufs, kind=1, channel=5):
    """count byte, address block (sender MAC filled in by the harness), length-prefixed buffers
    of the DSP's wire form: index, length, class, type, function code and word count (both
    little-endian), words."""
    addr = bytes(20) + struct.pack("<HH", kind, channel)
    body = b""
    for index, cls, typ, fcode, words in bufs:
        b = bytes([index, 8 + 2 * len(words), cls, typ]) + struct.pack("<HH", fcode, len(words))
        b += b"".join(struct.pack("<H", w) for w in words)
        body += bytes([len(b)]) + b
    return bytes([len(bufs)]) + addr + body


DSP = [
    dsp_message([(7, 2, 2, 0x0040, [0xA0A1, 0xA2A3, 0xA4A5]), (0, 6, 4, 0x0025, [0xB0B1])]),
    dsp_message([(1, 2, 1, 0x8011, [0, 3])], kind=2, channel=9),
    dsp_message([(i, 2, 2, 0x0100 + i, [i]) for i in range(11)], kind=3, channel=0),
]

# Console lines the console tests type (byte 0 even) and FTP replies of the download tests (odd).
CONSOLE = [b"\x00ver", b"\x00ping 10.10.10.2", b"\x00enamc 123", b"\x00mipwr 10.10.10.7\x7f8",
           b"\x00  nr   %s%s%n  x", b"\x00" + b"w " * 30,
           b"\x01227 Entering Passive Mode (10,10,10,2,19,137)", b"\x01227 (255,255,255,255,255,255"]

# FTP servers' control replies as the download tests' server gives them: byte 0 bit 0 asks
# for passive mode.
_LOGIN = b"220-VEXA upgrade server\r\n welcome\r\n220 ready\r\n331 Password required\r\n230 Logged in\r\n200 Type set to I\r\n"
FTP = [
    b"\x01" + _LOGIN + b"200 ok\r\n227 Entering Passive Mode (127,0,0,1,0,21).\r\n150 Opening BINARY 72000 bytes\r\n"
    b"226 Transfer complete\r\n221 Goodbye\r\n",
    b"\x00" + _LOGIN + b"200 PORT command successful\r\n150 Opening data connection 4096\r\n226 Done\r\n220 bye\r\n",
    b"\x01" + _LOGIN + b"200 ok\r\n227 (10,10,10,2,19,137)\n150 x\n226 x\n",
    b"\x00220 a\r\n530 Login incorrect\r\n",
    b"\x01220 a\r\n331 b\r\n230-long\r\n230-more\r\n230 end\r\n200 t\r\n200 p\r\n227 (1,2,3)\r\n",
]

HTTP = [
    b"GET / HTTP/1.0\r\n\r\n",
    b"GET /index.htm HTTP/1.0\r\nHost: 10.10.10.253\r\n\r\n",
    b"GET /log.htm?page=2 HTTP/1.1\r\nConnection: close\r\n\r\n",
    b"POST /setpw.htm HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 29\r\n\r\n"
    b"pw=a%20b&pw2=a+b&go=Save%21",
    b"POST /upload.htm HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=----xyz\r\n\r\n------xyz\r\n"
    b"Content-Disposition: form-data; name=\"file\"; filename=\"a.rom\"\r\n\r\nDATA\r\n------xyz--\r\n",
]


def tftp_runs():
    """Transfers as the TFTP server of the download tests sends them: data blocks with the
    CRC variant (or plain), duplicates, a wrong CRC, a stranger's block, server errors; runs of
    records flags (bit 0 stranger), 16-bit length, datagram, behind a mode byte."""
    payload = bytes(range(256)) * 4

    def block(n, data, crc=True, bad=False):
        head = struct.pack("!HH", 3, n & 0xFFFF)
        if crc:
            head += struct.pack("!I", tftpcrc_server.crc32_msb(data) ^ (1 if bad else 0))
        return head + data

    def run(mode, recs):
        return bytes([mode]) + b"".join(struct.pack("!BH", f, len(d)) + d for f, d in recs)

    full, last = payload[:512], payload[:100]
    return {
        "crc": run(1, [(0, block(1, full)), (0, block(2, full)), (0, block(3, last))]),
        "plain": run(0, [(0, block(1, full, False)), (0, block(2, last, False))]),
        "faults": run(3, [(0, block(1, full)), (0, block(1, full)), (0, block(3, full)),
                          (0, block(2, full, bad=True)), (1, block(2, full)), (0, block(2, full)),
                          (0, block(3, b""))]),
        "errors": run(5, [(0, struct.pack("!HH", 5, 1) + b"File not found\0")]),
        "short": run(7, [(0, b"\x00\x03\x00\x01"), (0, b"\x00\x05"), (0, block(1, full)),
                         (0, struct.pack("!HH", 5, 2) + b"Access violation\0")]),
    }


def http_posts():
    """Form posts and multipart uploads as the web server tests send them, behind the
    harness's control byte and piece size."""
    def form(path, body):
        return (b"POST " + path + b" HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)

    def multipart(b, body):
        return (b"POST /upload.htm HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + b +
                b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)

    B = b"XyZb0und"
    data = bytes((i * 7) & 255 for i in range(2600))
    upload = (b"--" + B + b"\r\nContent-Disposition: form-data; name=\"QEVPT_UPLOAD\"\r\n\r\n2\r\n"
              b"--" + B + b"\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\x\\2272K01.bin\"\r\n"
              b"Content-Type: application/octet-stream\r\n\r\n" + data + b"\r\n--" + B + b"--\r\n")
    small = (b"--" + B + b"\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.rom\"\r\n\r\n"
             b"hello\r\n--" + B + b"--\r\n")
    return {
        "form": b"\x01\xff" + form(b"/setpw.htm", b".PASSWORD=pw&NEWPASSWORD=a%20b&go=Save%21"),
        "form_split": b"\x09\x06" + form(b"/ipcfg.htm", b"IPADDR=10.10.10.7&MASK=255.255.255.0&.x=1"),
        "upload": b"\x10\xc7" + multipart(B, upload),
        "upload_small": b"\x00\xff" + multipart(B, small) + small,
        "upload_bytes": b"\x18\x00" + multipart(B, small),
    }


def tar_archives():
    """Tar members as the merged-file tests pack them: files, folders, links inside,
    long names (GNU and pax), and entries that would leave the target folder."""
    import io
    import tarfile

    def archive(fmt, entries):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
            for name, kind, extra in entries:
                ti = tarfile.TarInfo(name)
                ti.type = kind
                if kind == tarfile.REGTYPE:
                    ti.size = len(extra)
                    t.addfile(ti, io.BytesIO(extra))
                else:
                    ti.linkname = extra.decode() if extra else ""
                    t.addfile(ti)
        return buf.getvalue()

    R, D, S, H = tarfile.REGTYPE, tarfile.DIRTYPE, tarfile.SYMTYPE, tarfile.LNKTYPE
    return {
        "ustar": archive(tarfile.USTAR_FORMAT, [("etc", D, None), ("etc/a.conf", R, b"x=1\n"),
                                                ("etc/b", S, b"a.conf"), ("etc/c", H, b"etc/a.conf")]),
        "gnu_long": archive(tarfile.GNU_FORMAT, [("d/" + "n" * 150, R, b"long"), ("l", S, b"d/" + b"n" * 120)]),
        "pax": archive(tarfile.PAX_FORMAT, [("p/" + "q" * 200, R, b"pax" * 200), ("p/\u00e9", R, b"")]),
        "escape": archive(tarfile.USTAR_FORMAT, [("../up", R, b"no"), ("/abs", R, b"no"), ("s", S, b"../.."),
                                                 ("s/x", R, b"no")]),
    }


def line_msg(t, body=b""):
    """One message of the line link: its length, the type byte and the body."""
    return struct.pack("!H", 1 + len(body)) + bytes([t]) + body


def pattern(n, seed):
    return bytes((seed + i * 7) & 0xFF for i in range(n))


# Messages of a network-side peer as the line tests and tools/ntpeer send them: INFO changes,
# D frames (SABME, UA, I frames with SETUP, UI TEI requests), B-channel HDLC frames,
# transparent B octets and the malformed ones the link must drop.
LINE_RUNS = {
    "frames": line_msg(2, b"\x02\x01\x73") + line_msg(2, b"\x00\x01\x7f")
    + line_msg(2, b"\x02\x01\x00\x00" + SETUP_IN) + line_msg(2, b"\xfc\xff\x03\x0f\x12\x34\x01\xff"),
    "bframes": line_msg(3, pattern(40, 3)) + line_msg(4, pattern(16, 1)) + line_msg(3, pattern(1504, 5)),
    "voice": line_msg(5, bytes([0xD5]) * 80) + line_msg(6, bytes([0x55]) * 160) + line_msg(5, pattern(1024, 9)),
    "deactivate": line_msg(1, b"\x00") + line_msg(2, b"\x02\x01\x7f") + line_msg(1, b"\x02")
    + line_msg(1, b"\x04") + line_msg(2, b"\x02\x01\x73"),
    "malformed": line_msg(1, b"\x05") + line_msg(9, b"\x01\x02") + line_msg(1) + line_msg(3, pattern(1505, 1))
    + line_msg(2) + line_msg(2, pattern(4094, 2)) + line_msg(2, pattern(4095, 2)) + line_msg(5),
}


def relay_runs():
    """Runs of media relay requests as the relay tests make them: code selector, length, record.
    The fuzz namespace has loopback only, so the runs name loopback addresses for both sides."""
    codes = [0, 1, 3, 4, 5, 6, 7, 8, 12, 17, 21, 100, 101, 103, 201, 211]
    rq = lambda code, rec: struct.pack("!BH", codes.index(code), len(rec)) + rec
    ip = lambda t: struct.unpack("!I", bytes(int(x) for x in t.split(".")))[0]
    mac = bytes.fromhex("000000000001")
    relay, board = ip("127.0.0.1"), ip("127.0.0.2")
    init = rq(0, struct.pack("<IIIHHIIHH", 2, 0, relay, 50000, 50003, 0, board, 8002, 8005))
    bind = lambda num, addr, port: rq(1, struct.pack("<iIIH2xB6s", num, 0x20, addr, port, 6, mac))
    entry = lambda recv, src, sport, dst, dport, kind: rq(5, struct.pack(
        "<iIIH2xB6sxIH2xB6sxBB2xI", recv, 0, src, sport, 6, mac, dst, dport, 6, mac, 0xB8, 0x80, kind))
    text = lambda which: rq(17, struct.pack("<II", which, 4000) + bytes(4000))
    mc = rq(3, struct.pack("<iIIH2xB6sx", 9, 0, ip("239.1.1.1"), 6000, 6, mac) + bytes(16))
    mc_tx = rq(3, struct.pack("<iIIH2xB6sxIH2xB6s", 10, 12, ip("239.1.1.2"), 6002, 6, mac, board, 8004, 6, mac))
    srtp = rq(201, struct.pack("<iIH2xI", 1, board, 8002, 4) + bytes(range(30)) + bytes(124 - 42))
    ipsec = rq(101, struct.pack("<II", 1, ip("10.10.10.2")) + bytes(range(152)))
    crypt = rq(100, struct.pack("<II", 0, 16) + bytes(range(256)) * 17 + bytes(4412 - 8 - 256 * 17))
    return {
        "setup": init + bind(1, relay, 50000) + bind(2, board, 8002)
        + entry(1, relay, 50000, ip("10.10.10.2"), 9000, 1) + entry(2, board, 8002, relay, 50000, 0)
        + rq(7, struct.pack("<i", 1) + bytes(20)) + rq(8, struct.pack("<iI", 2, 1)) + rq(21, struct.pack("<iI", 2, 0x1234))
        + text(0) + text(1) + rq(6, struct.pack("<i", 1) + bytes(9)) + rq(12, bytes(6)),
        "multicast": init + mc + mc_tx + rq(4, struct.pack("<iI", 9, 0)) + text(0),
        "crypto": init + srtp + ipsec + crypt + text(2) + text(3) + rq(103, struct.pack("<II", 0, 0))
        + rq(211, struct.pack("<I", 4) + bytes(12)),
        "short": b"".join(rq(c, bytes(3)) for c in codes) + init[:10],
    }


# Keys of the command-line editor's tests: editing keys and sequences, history recall,
# completion; one seed per group, lines ended by CR.
EDITOR_KEYS = [
    b"abc\r" + b"abc\n" + b"abc\x1b[D\x1b[DX\r" + b"abc\x1bODX\r" + b"abc\x01X\r" + b"abc\x1b[H\x1b[3~\r",
    b"abc\x02\x02\x04\r" + b"abc\x02\x08\r" + b"abc\x7f\r" + b"\x08\x08z\r" + b"ab\x1b[C\x1b[Cc\r"
    + b"abc\x01\x1b[FX\r" + b"abc\x01\x05X\r" + b"abc\x01\x06X\r",
    b"abc\x02\x02\x0fXY\r" + b"abc\x0fd\r" + b"abc\x02\x0f\x0fX\r" + b"abcdef\x01\x06\x06\x0b\r"
    + b"abc\x15xyz\r" + b"abc\x18q\r" + b"ab\x1bxc\r" + b"ab\x1b[5~c\r" + b"ab\x1b[1;5Zqqqc\r" + b"ab\x02\t\r",
    b"one\rtwo\rthree\r" + b"\x1b[A\x1b[A\r" + b"\x1b[A\x1b[A\x1b[A\x1b[A\r" + b"\x1b[A\x1b[B\r"
    + b"\x10\x10\x10\r" + b"\x10\x0e\r" + b"!3\r" + b"!\r" + b"!99\r" + b"\r",
    b"he\t\r" + b"sy\t\r" + b"bd\t\r" + b"h\t\r" + b"zz\t\r" + b"help x\t\r" + b"\t\r" + b"abc\x03",
    b"x" * 880 + b"\r",
]


def merged_files():
    """(control byte, file) pairs: merged files as the installer tests pack them. Control bit 0
    makes the harness set the body length and CRC, bit 1 chooses a board issue that refuses
    revision 0, bit 2 copies the members' data out."""
    M = mergefile.member
    page = mergefile.container([(b"index.htm", b"<html></html>")])
    good = mergefile.merged([M(6, b"x=1\n", b"t.cfg"), M(7, b"\x7fELF", b"drv.ko", block=(60, 0), char=(61, 1)),
                             M(5, b"\x7fELF app" * 40, b"app.rom", gz=True), M(4, page, b"web", version=b"1234"),
                             M(9, b"echo hi\n", b"run.sh"), M(1, b"boot", b"b.rom", gz=True)], revision=1)
    odd = mergefile.merged([M(6, b"one\n", b"a.cfg"), b"ALYX" + M(6, b"two\n", b"b.cfg")[4:],
                            M(12, b"later", b"c"), M(3, b"csp", b"c"), M(6, b"", b"../up")], revision=1)
    cut = mergefile.merged([M(6, b"one\n", b"a.cfg")], count=3)
    short_gz = M(7, b"data" * 100, b"h.bin", gz=True)
    short_gz = short_gz[:-10]
    return {
        "good": (0x04, good),
        "good_issue": (0x06, mergefile.merged([M(6, b"x\n", b"t.cfg")], revision=0)),
        "odd": (0x05, odd),
        "count_high": (0x05, cut + bytes(20)),
        "gzip_cut": (0x05, mergefile.merged([short_gz[:32] + struct.pack(">I", len(short_gz) - 36) + short_gz[36:]])),
        "bad_crc": (0x04, good[:31] + bytes([good[31] ^ 1]) + good[32:]),
        "header_only": (0x01, good[:32]),
    }


def prompt_containers():
    """Prompt containers as the prompt tests and tools/mergefile.py make them, behind the
    sub-type byte; with unsafe names and short end entries."""
    C = lambda files, **kw: mergefile.container(files, prompt=True, **kw)
    entry = lambda name, data, size=None: struct.pack(">HI", 4 + len(name), len(data) if size is None else size) + name + data
    return {
        "prompts": b"\x03" + C([(b"hello.wav", b"RIFF" + bytes(60)), (b"bye.wav", b"RIFF" + bytes(20))]),
        "with_end": b"\x01" + C([(b"a.wav", b"RIFF"), (b"prompt.ver", b"RQ38N 0001")]),
        "unsafe": b"\x00" + struct.pack(">H", 3) + entry(b"a.wav", b"A") + entry(b"../x", b"B") + entry(b"/abs", b"C"),
        "short_end": b"\x02" + struct.pack(">H", 1) + entry(b"prompt.ver", b"RQ38N", 200),
        "cut": b"\x03" + struct.pack(">H", 2) + entry(b"a.wav", b"A") + entry(b"b.wav", b"BB", 10),
    }


# Debug keyword lines as the console tests type them (one call per line), with the keyword
# groups whose state other parts of the board keep.
KEYWORDS = [
    b"mipwr 10.1.2.3\nmiprd\nmipwr\nmipwr 1.2.3.4.5.6.7.8.9.10.11\nmipwr %s%s%n",
    b"lipwr 10.0.0.9\nlipwr 10.0.0.9\nnipwr abc\nripwr 10.0.0.1\nliprd",
    b"enamc 7\nenamc 0 0 7\ndismc 123\nudena 03\nuddis x1\nudena 08\ndigit 1\ndigit",
    b"settrace\nclrtr\ntdmuu\ntdmaa\nfifoe\nvaiee\nvaidd\nregmul",
    b"redir 0 00 001122334455\nnmsst\ndtune 01 5 1234\nclrch 1\nudtrace 1\ndtmfd 1\ndtmfp 1\ndtmfi 1\nalert 1",
    b"sgain r 1 12\nsgaint112\nsgain r 9 12\nsgain x 1 12\nbchlp 2\necho g 1 05\nechoc 1 0\nechoc 1 1 2",
    b"ddpar 01 4 123\nddpar 01 4 1234\nddpar 01 7 1234\nflowc 1\ntonec 1 0\ndtmfv 1 1\ndtmf0",
    b"rgpio\nrdemac 01a0\nrdemac\nreset\nmexit\nzzzzz",
    b"udtrace 0 001122334455 10.0.0.77\nudtrace 1 AABBCCDDEEFF\nredir 2 03 00aabbccddee\ndtune 03 6 beef\n"
    b"dtune 03 7 beef\nclrch\ndtmfd 08\ndtmfp 3 5\ndtmfi 1 9\nalert 12\nnmsst",
    b"mipwr " + b"9" * 120 + b"\n" + b"x" * 300,
]


def write(dirname, name, data):
    os.makedirs(dirname, exist_ok=True)
    with open(os.path.join(dirname, name), "wb") as f:
        f.write(data)


def main():
    out = sys.argv[1]
    dg = datagrams()
    for i, (control, d) in enumerate(dg):
        write(os.path.join(out, "fuzz_pkt_rx"), "seed%02d" % i, bytes([control]) + d)
    # Runs of datagrams: registration, polls and acknowledgements in the order a test has them.
    seq = lambda items: b"".join(struct.pack("!HB", len(d), c) + d for c, d in items)
    write(os.path.join(out, "fuzz_pkt_seq"), "run_all", seq(dg))
    write(os.path.join(out, "fuzz_pkt_seq"), "run_orders", seq(dg[:12]))
    write(os.path.join(out, "fuzz_pkt_seq"), "run_dup", seq([dg[2], dg[2], dg[3], dg[2]]))
    write(os.path.join(out, "fuzz_pkt_seq"), "run_param", seq(dg[-12:]))
    # Main-board messages for the dispatcher: as queued (control 0) and to a configured board (4).
    for i, m in enumerate(orders()):
        write(os.path.join(out, "fuzz_ipkts_dispatch"), "seed%02d" % i, bytes([0]) + m)
        write(os.path.join(out, "fuzz_ipkts_dispatch"), "conf%02d" % i, bytes([4]) + m)
    for name, run in L3_RUNS.items():
        write(os.path.join(out, "fuzz_l3_line"), name,
              b"".join(bytes([k, w, len(d)]) + d for k, w, d in run))
    for name, run in L2_RUNS.items():
        write(os.path.join(out, "fuzz_l2_line"), name, run)
    for name, run in LINE_RUNS.items():
        write(os.path.join(out, "fuzz_line_link"), name, run)
    for name, run in relay_runs().items():
        write(os.path.join(out, "fuzz_relay_requests"), name, run)
    for i, k in enumerate(EDITOR_KEYS):
        write(os.path.join(out, "fuzz_console_editor"), "seed%02d" % i, k)
    for i, m in enumerate(DSP):
        write(os.path.join(out, "fuzz_dsp_teth"), "seed%02d" % i, m)
    for i, c in enumerate(CONSOLE):
        write(os.path.join(out, "fuzz_console_words"), "seed%02d" % i, c)
    for name, run in tftp_runs().items():
        write(os.path.join(out, "fuzz_tftp"), name, run)
    for i, r in enumerate(FTP):
        write(os.path.join(out, "fuzz_ftp_replies"), "seed%02d" % i, r)
    for name, r in http_posts().items():
        write(os.path.join(out, "fuzz_http_post"), name, r)
    for name, r in tar_archives().items():
        write(os.path.join(out, "fuzz_tar"), name, r)
    for name, (control, f) in merged_files().items():
        write(os.path.join(out, "fuzz_merge_file"), name, bytes([control]) + f)
    for name, c in prompt_containers().items():
        write(os.path.join(out, "fuzz_prompt_container"), name, c)
    for i, k in enumerate(KEYWORDS):
        write(os.path.join(out, "fuzz_console_keywords"), "seed%02d" % i, k)
    for i, r in enumerate(HTTP):
        write(os.path.join(out, "fuzz_http_request"), "seed%02d" % i, r)
    # Web-file containers of a few pages, as the build makes them.
    with tempfile.TemporaryDirectory() as tmp:
        pages = os.path.join(tmp, "pages")
        os.makedirs(pages)
        for n, body in (("index.htm", b"<html>$$VERSION$$</html>"), ("a.gif", b"GIF89a"), ("s.css", b"p{}")):
            write(pages, n, body)
        target = os.path.join(out, "fuzz_web_container")
        os.makedirs(target, exist_ok=True)
        subprocess.run([sys.executable, os.path.join(HERE, "..", "tools", "mergefile.py"), "web",
                        os.path.join(target, "seed00"), pages], check=True, stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
