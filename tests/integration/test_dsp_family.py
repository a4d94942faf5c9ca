"""The board's DSP: eth1 in the board's namespace, and the DSP socket family with the DSP
model behind it, driven over the device channel as the DSP library drives it."""

import socket
import struct

from vexa_board import VexaBoard

OP_DSP_SOCKET, OP_DSP_OPTION, FRAME = 20, 21, 1
BUF = 1508
DSP_MAC = bytes.fromhex("001a1b1c1d1e")


def request(sock, op, a=0, b=0, c=0, data=b""):
    sock.send(struct.pack("<B3xIIIII", op, a, b, c, len(data), 0) + data)
    result, _l1, _l2, aux = struct.unpack("<iIII", sock.recv(64)[:16])
    return result, aux


def open_dsp(board):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect(board.env["VEXA_DEV_SOCK"])
    result, token = request(s, OP_DSP_SOCKET, 27, socket.SOCK_RAW, 0x889B)
    assert result == 0
    o = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    o.connect(board.env["VEXA_DEV_SOCK"])
    option = DSP_MAC + bytes(2) + struct.pack("<I", 7) + bytes(4)
    assert request(o, OP_DSP_OPTION, token, 269, 1, option)[0] == 0
    o.close()
    return s


def command_frame(index, cls, typ, fcode, channel):
    addr = struct.pack("<H", 27) + b"\x88\x9b" + struct.pack("<I", 7) + DSP_MAC + bytes(6) + \
        struct.pack("<HH", 1, channel)
    buf = struct.pack("<BBBBHHH", index, 10, cls, typ, fcode, 3, 0) + bytes(2)
    return struct.pack("<B3xI", FRAME, 1) + addr + buf.ljust(BUF, b"\0")


def test_eth1_and_a_command_answered_by_the_model_across_a_reset():
    with VexaBoard(gwapp=None) as b:
        link = b.run_in_board(["ip", "-o", "link", "show", "eth1"], capture_output=True, text=True)
        assert link.returncode == 0 and "link/ether" in link.stdout, link.stdout + link.stderr
        assert "registered=0" in b.ctl("dsp show")

        s = open_dsp(b)
        s.settimeout(5)
        assert "registered=1" in b.ctl("dsp show")
        s.send(command_frame(5, 6, 0, 0x0040, 0xFFFF))
        answer = s.recv(40000)
        assert len(answer) == 32 + BUF
        kind, channel = struct.unpack("<HH", answer[8 + 20:8 + 24])
        assert (kind, channel) == (1, 0xFFFF)
        assert answer[8 + 14:8 + 20] == DSP_MAC
        index, length, cls, typ, fcode = struct.unpack("<BBBBH", answer[32:38])
        assert (index, length, cls, typ, fcode) == (5, 10, 6, 2, 0x0040)
        assert b.ctl("dsp rx") == "ffff:0040"

        # The DSP starts afresh with the board: controls and its log are gone.
        b.ctl("dsp mute 3")
        b.ctl("reset")
        show = b.ctl("dsp show")
        assert "mute=0" in show and "received=0" in show, show
        s.close()
        assert b.wait_for(lambda: "sockets=0" in b.ctl("dsp show"), 5)
        assert "dsp" in b.ctl("help").split()
