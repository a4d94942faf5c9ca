"""The line driver on a running board: its module start in the kernel log, its devices over
the device channel, and a line activated by a network side on the line socket, with the
interrupt thread serving the chip and the line's capture read back by tshark."""

import os
import select
import socket
import struct
import subprocess
import time

import pytest

from vexa_board import VexaBoard

GPIO_EN_REG, GPIO_IRQ_ENABLE = 0x50, 0x60
PEB_DFRAME, PEB_PRIMITIVE, PEB_STATE = 0xA1, 0xA2, 0xA3
F3, F4, F6, F7 = 2, 3, 5, 6


class NetworkSide:
    """A scripted network side on one line socket."""

    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.s.connect(path)

    def close(self):
        self.s.close()

    def info(self, i):
        self.s.send(bytes([1, i]))

    def frame(self, data):
        self.s.send(bytes([2]) + bytes(data))

    def next(self, timeout=3.0):
        r, _, _ = select.select([self.s], [], [], timeout)
        if not r:
            return None
        return self.s.recv(8192)

    def wait_info(self, want, timeout=3.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = self.next(deadline - time.monotonic())
            if m is None or m == b"":
                return False
            if m[0] == 1 and m[1] == want:
                return True
        return False


def state(line):
    res, data = line.read(PEB_STATE, 3)
    assert res == 0
    return data[1]


@pytest.mark.parametrize("code,lines", [(11, 2), (12, 2), (12, 4)])
def test_module_start_serves_the_board_lines(code, lines):
    with VexaBoard(board_code=code, lines=lines, gwapp=None) as b:
        log = b.kernel_log()
        assert ("DSP_D801 :B \n" if code == 11 else "DSP_D805 :C \n") in log
        served = 2 if code == 11 else 4
        for n in range(1, 5):
            assert (("REGISTER device PEB%d OK \n" % n) in log) == (n <= served), n
            assert os.path.exists(os.path.join(b.sim_dir, "line%d.sock" % n)) == (n <= lines), n
        assert "rx_info=0" in b.ctl("peb status 1")
        assert b.ctl("klog count REGISTER device PEB1 OK") == "1"


def test_activation_frames_and_capture_through_the_running_board():
    with VexaBoard(board_code=11, gwapp=None) as b:
        gpio = b.open_device("/dev/devgpio", os.O_RDWR | os.O_NONBLOCK)
        line = b.open_device("/dev/isacmod1", os.O_RDWR | os.O_NONBLOCK)
        assert gpio.ioctl(GPIO_EN_REG) == 0
        for reg, val in [(0x20, 0x03), (0x2E, 0x1E), (0x2E, 0x0E), (0x60, 0xEE)]:
            assert line.write(reg, bytes([val])) == 0
        assert gpio.ioctl(GPIO_IRQ_ENABLE) == 0
        assert b.wait_for(lambda: state(line) == F3, 5)

        pcap = os.path.join(b.root, "line1.pcapng")
        b.ctl("linelink pcap 1 " + pcap)
        nt = NetworkSide(b.env["VEXA_LINE1_SOCK"])
        assert nt.wait_info(0)
        nt.info(0)
        # layer 1's activation request
        line.write(0x21, b"\x41")
        line.write(0x2E, b"\x8e")
        line.write(PEB_STATE - 1, bytes([F4]))  # write 0xA2: the state becomes F4
        assert nt.wait_info(1)
        nt.info(2)
        assert nt.wait_info(3)
        nt.info(4)
        assert b.wait_for(lambda: state(line) == F7, 5), b.kernel_log()
        res, prim = line.read(PEB_PRIMITIVE, 3)
        assert (res, prim) == (0, b"\x00\x00\x00")  # PH-AI

        sabme = b"\x00\x01\x7f"
        assert line.write(PEB_DFRAME, struct.pack(">H", len(sabme)) + sabme) == 0
        m = nt.next()
        assert m == b"\x02" + sabme
        nt.frame(b"\x02\x01\x73")
        got = []
        assert b.wait_for(lambda: got.append(line.read(PEB_DFRAME, 269)[1]) or len(got[-1]) > 1, 5)
        assert got[-1] == b"\x00\x03\xfe\x02\x01\x73"
        b.ctl("linelink pcap 1 off")
        nt.close()
        gpio.close()
        line.close()

        out = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-e",
                              "frame.packet_flags_direction", "-e", "lapd.sapi", "-e",
                              "_ws.col.Info"], capture_output=True, text=True, check=True)
        rows = [r.split("\t") for r in out.stdout.strip().splitlines()]
        assert len(rows) == 2, out.stdout
        assert rows[0][0] == "0x00000002" and rows[0][1] == "0" and "SABME" in rows[0][2]
        assert rows[1][0] == "0x00000001" and rows[1][1] == "0" and "UA" in rows[1][2]


def test_board_reset_keeps_the_cable_plugged():
    with VexaBoard(board_code=11, gwapp=None) as b:
        gpio = b.open_device("/dev/devgpio", os.O_RDWR | os.O_NONBLOCK)
        assert gpio.ioctl(GPIO_EN_REG) == 0  # releases the chips' reset line
        nt = NetworkSide(b.env["VEXA_LINE2_SOCK"])
        assert nt.wait_info(0)
        nt.info(2)  # the network activates; the chip follows on its own
        assert nt.wait_info(3)
        nt.info(4)
        assert b.wait_for(lambda: "tx_info=3 rx_info=4" in b.ctl("peb status 2"), 5)
        gpio.close()
        b.ctl("reset")
        assert nt.wait_info(0)  # the chip is held in reset: no signal, but still connected
        assert "connected=1" in b.ctl("linelink status 2")
        gpio = b.open_device("/dev/devgpio", os.O_RDWR | os.O_NONBLOCK)
        assert gpio.ioctl(GPIO_EN_REG) == 0
        assert nt.wait_info(3)  # out of reset, it hears INFO 4 and answers at once
        gpio.close()
        nt.close()
