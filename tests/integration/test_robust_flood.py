"""The board under a flood of garbage: 3,000 invalid datagrams a second from the peer
namespace, sent at the board's signalling port from the main board's own address, while the
main-board peer polls; every poll is acknowledged."""

import ctypes
import os
import random
import socket
import struct
import threading
import time

from gw_board import CLONE_NEWNET, MAIN_BOARD, BOARD, GwBoard, _libc, _setns

import ipkts  # noqa: E402  (tools/mbpeer, put on the path by the module above)

RATE = 3000          # datagrams per second
POLLS = 25


def garbage(rng):
    """A datagram that fails validation: random bytes, some with a header whose length field
    matches (so the checksum or MAC is what refuses them), some asking for acknowledgement."""
    n = rng.randrange(14, 300)
    d = bytearray(rng.getrandbits(8) for _ in range(n))
    if rng.random() < 0.5:
        struct.pack_into("!BBBBH", d, 0, 18, 0x21, 0x21, rng.choice((0x04, 0x00)), n - 14)
    return bytes(d)


class Flooder(threading.Thread):
    """Sends garbage at RATE per second in 5 ms bursts until stopped; counts what it sent."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock, self.sent, self.stop = sock, 0, threading.Event()
        rng = random.Random(36)
        self.pool = [garbage(rng) for _ in range(512)]

    def run(self):
        start = time.monotonic()
        while not self.stop.is_set():
            due = int((time.monotonic() - start) * RATE)
            while self.sent < due:
                try:
                    self.sock.sendto(self.pool[self.sent % len(self.pool)], (BOARD, 5588))
                except OSError:
                    pass
                self.sent += 1
            time.sleep(0.005)


def flood_socket(b):
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    try:
        _setns("/run/netns/" + b.board.peer_netns)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((MAIN_BOARD, 0))  # the main board's address, another port
        return s
    finally:
        _libc.setns(own, CLONE_NEWNET)
        os.close(own)


def test_every_poll_is_answered_during_a_garbage_flood():
    with GwBoard() as b:
        b.configure(ports=4)
        sock = flood_socket(b)
        flood = Flooder(sock)
        flood.start()
        missed = []
        try:
            # the flood is running before the first poll
            deadline = time.monotonic() + 10
            while flood.sent < RATE // 10:
                assert time.monotonic() < deadline, "the flood did not start"
                time.sleep(0.01)
            for i in range(POLLS):
                cid = b.peer.call_ids[i % 4]
                mark = b.mark()
                b.peer.send(ipkts.poll(cid))
                ack = b.peer.wait_event(ipkts.EVT_POLLING, timeout=3.0, start=mark,
                                        pred=lambda m, cid=cid: m.call_id == cid)
                if ack is None:
                    missed.append(i)
                time.sleep(0.2)
        finally:
            flood.stop.set()
            flood.join()
            sock.close()
        print("flood: %d garbage datagrams sent, %d polls, %d unanswered" % (flood.sent, POLLS, len(missed)))
        assert flood.sent > RATE * 3, "the flood did not run"
        assert missed == [], "polls %s unanswered under the flood" % missed
