"""The media relay of the simulated board across its namespaces: the relay's DSP side and the
DSP's media endpoint in the board's namespace, one stream relayed both ways between the DSP
side and a peer in the peer namespace through the board's eth0, the counters of relay_stat,
and the relay letting go of everything when its device is closed."""

import ctypes
import os
import socket
import struct
import threading

from vexa_board import BoardDevice, BoardError, VexaBoard

OP_IOCTL_SOCK = 9
CLONE_NEWNET = 0x40000000
RELAY_IP, DSP_IP = "16.0.0.1", "16.0.0.2"
RELAY_MAC = bytes.fromhex("000000000001")


def in_netns(ns, fn):
    """Runs fn in a thread that has entered the named network namespace (sockets it makes
    stay there)."""
    out = {}

    def run():
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open("/run/netns/" + ns, os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)
        out["v"] = fn()

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return out["v"]


def ip4(text):
    return struct.unpack("!I", socket.inet_aton(text))[0]


def ioctl_sock(dev, request, sock, record):
    msg = struct.pack("<B3xIIIII", OP_IOCTL_SOCK, request, 0, 0, len(record), 0) + record
    socket.send_fds(dev.sock, [msg], [sock.fileno()])
    rep = dev.sock.recv(70000)
    if len(rep) < 16:
        raise BoardError("device connection closed")
    return struct.unpack("<i", rep[:4])[0]


def udp(bind=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_RECVTOS, 1)
    if bind:
        s.bind(bind)
    s.settimeout(5)
    return s


def entry(recv, rtcp, src, sport, dst, dport, tos, kind):
    return struct.pack("<iIIH2xB6sxIH2xB6sxBB2xI", recv, rtcp, src, sport, 6, RELAY_MAC, dst,
                       dport, 6, RELAY_MAC, tos, 0x80, kind)


def rtp(ssrc, seq):
    return struct.pack("!BBHII", 0x80, 0, seq, 160, ssrc) + bytes(range(40))


def test_a_stream_relayed_both_ways_between_the_dsp_side_and_a_peer():
    with VexaBoard(gwapp=None) as b:
        lo = b.run_in_board(["ip", "-o", "addr", "show", "dev", "lo"], capture_output=True,
                            text=True).stdout
        assert "16.0.0.1/32" in lo and "16.0.0.2/32" in lo, lo
        board_ip = b.env["VEXA_BOARD_IP"]
        board = ip4(board_ip)
        dev = BoardDevice(b.env["VEXA_DEV_SOCK"], "/dev/devNetc", os.O_RDWR)
        dsp_side, net_side, dsp = in_netns(b.board_netns, lambda: (udp(), udp(), udp((DSP_IP, 8002))))
        peer = in_netns(b.peer_netns, lambda: udp(("10.10.10.2", 9000)))
        init = struct.pack("<IIIHHIIHH", 2, 0, ip4(RELAY_IP), 50000, 50003, 0, board, 8002, 8005)
        assert dev.ioctl_rec(0, init)[0] == 0
        for s, addr, port in ((dsp_side, ip4(RELAY_IP), 50000), (net_side, board, 8002)):
            bind = struct.pack("<iIIH2xB6s", s.fileno(), 0x20, addr, port, 6, RELAY_MAC)
            assert ioctl_sock(dev, 1, s, bind) == 0
        # A socket the relay was not given is refused.
        assert dev.ioctl_rec(5, entry(999, 0, board, 8002, ip4("10.10.10.2"), 9000, 0, 1))[0] < 0
        assert dev.ioctl_rec(5, entry(dsp_side.fileno(), 0, board, 8002, ip4("10.10.10.2"), 9000,
                                      0xB8, 1))[0] == 0
        assert dev.ioctl_rec(5, entry(net_side.fileno(), 0, ip4(RELAY_IP), 50000, board, 8002,
                                      0xB8, 2))[0] == 0

        dsp.sendto(rtp(0x1111, 1), (RELAY_IP, 50000))
        data, anc, _flags, src = peer.recvmsg(2048, 64)
        assert data == rtp(0x1111, 1)
        assert src == (board_ip, 8002)
        assert [c[2][0] for c in anc if c[1] == socket.IP_TOS] == [0xB8]

        peer.sendto(rtp(0x2222, 1), (board_ip, 8002))
        data, src = dsp.recvfrom(2048)
        assert data == rtp(0x2222, 1)
        assert src == (RELAY_IP, 50000)

        stat = b.path("/proc/driver/relay_stat")
        assert b.wait_for(lambda: "TOTAL PACKETS: 2 2 0 0 0" in open(stat).read(), 5), \
            open(stat).read()
        ports = open(b.path("/proc/driver/relay_ports"), newline="").read()
        assert "\n\r 8002:" in ports and "\n\r50000:" in ports, ports

        dev.close()
        assert b.wait_for(lambda: "sockets: 0 entries: 0" in open(stat).read(), 5), \
            open(stat).read()
        for s in (dsp_side, net_side, dsp, peer):
            s.close()
