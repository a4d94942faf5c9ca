"""Main-board peer of the system packet protocol.

Plays the main control board towards a VEXA board: sends commands (reliable or not,
unicast or to the group), acknowledges what the board sends (or deliberately does not),
sends negative acknowledgements and duplicates, and records every datagram the board sends
with its arrival time on the monotonic clock.

Written from the packet format alone (14-byte big-endian header, one's-complement checksum,
16-bit MAA-style authentication code keyed by header, address value and system key); it
shares no code with the board.

    from mbpeer import MainBoardPeer, Packet

    with MainBoardPeer("10.10.10.2", board="10.10.10.253") as mb:
        seq = mb.send_command(ipkts(0, 0x70, b""))       # MPPP Cmd with ACKREQ
        ack = mb.wait_for(lambda r: r.packet.is_ack and r.packet.ack_seq == seq)
        evt = mb.wait_for(lambda r: r.packet.msg_type == 0x22)  # acknowledged automatically

API for later use: Packet (encode/decode), verify(data, sender_ip), checksum, auth_code,
ipkts(call_id, code, ies) and ie(type, value) to build IPKTS messages, parse_ipkts(payload),
MainBoardPeer (send_command, send_multicast, send_packet, send_raw, ack, nak, echo_request,
received, wait_for, collect, clear, auto_ack, skip_ack, key).

Command line: python3 mbpeer.py --listen 10.10.10.2 --board 10.10.10.253  (prints what it gets)
"""

import argparse
import dataclasses
import socket
import struct
import threading
import time

HEADER_LEN = 14
SIG_PORT = 5588
MC_GROUP = "239.20.19.50"
MC_PORT = 6254

FLAG_ACK = 0x01
FLAG_NAK = 0x02
FLAG_ACKREQ = 0x04
FLAG_MC = 0x08
FLAG_ECHOREQ = 0x10
FLAG_ECHOREP = 0x20
FLAG_SUBCTL = 0x40
FLAG_SHORTMAC = 0x80

SNDR_MAIN_BOARD = 0x21  # class 2, id 1
SNDR_BOARD = 0x25

MAC_ADDR_PPPP = 0x50505050
MAC_ADDR_MPMP = 0x4D504D50
MAC_ADDR_ACK = 0x41434B00
DEFAULT_KEY = 0x4B56584D

# Main-loop constants of the authentication code.
_A, _B, _C, _D = 0x0801, 0x4021, 0x7FDF, 0xFBFF
_M = 0xFFFF


def _mul1(x, y):
    p = x * y
    s = (p >> 16) + (p & _M)
    return (s + 1) & _M if s > _M else s


def _mul2(x, y):
    p = x * y
    d = 2 * (p >> 16)
    if d > _M:
        d = (d + 2) & _M
    s = d + (p & _M)
    return (s + 2) & _M if s > _M else s


def _byt(x, y):
    b = [x >> 8, x & 0xFF, y >> 8, y & 0xFF]
    p = 0
    for i in range(4):
        p *= 2
        if b[i] == 0:
            p += 1
            b[i] = p
        elif b[i] == 255:
            p += 1
            b[i] = 255 - p
    return (b[0] << 8) | b[1], (b[2] << 8) | b[3], p


def _prelude(j, k):
    j1, k1, p = _byt(j, k)
    q = ((p + 1) ** 2) & _M
    a2, b2 = _mul1(j1, j1), _mul2(j1, j1)
    a4, b4 = _mul1(a2, a2), _mul2(b2, b2)
    a6, b6 = _mul1(a2, a4), _mul2(b2, b4)
    a8, b8 = _mul1(a2, a6), _mul2(b2, b6)
    c2, d2 = _mul1(k1, k1), _mul2(k1, k1)
    c4, d4 = _mul1(c2, c2), _mul2(d2, d2)
    c5, d5 = _mul1(k1, c4), _mul2(k1, d4)
    c7, d7 = _mul1(c2, c5), _mul2(d2, d5)
    c9, d9 = _mul1(c2, c7), _mul2(d2, d7)
    h5 = _mul2(c5 ^ d5, q)
    x0, y0, _ = _byt(a4 ^ b4, h5)
    v0, w, _ = _byt(a6 ^ b6, c7 ^ d7)
    s, t, _ = _byt(a8 ^ b8, c9 ^ d9)
    return x0, y0, v0, w, s, t


def _word(pkt, i):
    return (pkt[2 * i] << 8) | pkt[2 * i + 1]


def checksum(pkt):
    """One's-complement sum of the header and payload words, checksum and MAC words left out;
    an odd last byte counts as a low-order byte."""
    n = _word(pkt, 2) + HEADER_LEN
    s = pkt[n - 1] if n & 1 else 0
    for i in range(n // 2):
        if i not in (5, 6):
            s += _word(pkt, i)
    s = (s >> 16) + (s & _M)
    s += s >> 16
    return (~s) & _M


def auth_code(pkt, addr_value, full, key=DEFAULT_KEY):
    """The 16-bit authentication code; addr_value is the IPv4 address as a number whose
    first octet is the high byte (10.10.10.253 -> 0x0A0A0AFD)."""
    n = _word(pkt, 2)
    if not full and n >= 10:
        n = 9
    length = n + HEADER_LEN
    j = _word(pkt, 0) ^ _word(pkt, 1) ^ _word(pkt, 3) ^ (addr_value >> 16) ^ (key >> 16)
    k = _word(pkt, 2) ^ _word(pkt, 4) ^ _word(pkt, 5) ^ (addr_value & _M) ^ (key & _M)
    x, y, v, w, s, t = _prelude(j, k)

    def step(m):
        nonlocal x, y, v
        v = ((v << 1) | (v >> 15)) & _M
        e = v ^ w
        x ^= m
        y ^= m
        f = (((e + y) & _M) | _A) & _C
        g = (((e + x) & _M) | _B) & _D
        x = _mul1(x, f)
        y = _mul2(y, g)

    if length & 1:
        step(pkt[length - 1])
    for i in list(range(length // 2 - 1, 6, -1)) + list(range(5, -1, -1)):
        step(_word(pkt, i))
    step(s)
    step(t)
    return x ^ y


def ip_value(dotted):
    return struct.unpack("!I", socket.inet_aton(dotted))[0]


def mac_address_value(msg_type, flags, sender_ip):
    """The address value a receiver keys a packet's MAC with."""
    cls = msg_type >> 4
    if cls == 1 and flags & (FLAG_ACK | FLAG_NAK) and flags & FLAG_SHORTMAC:
        return MAC_ADDR_ACK
    if cls == 3:
        return MAC_ADDR_PPPP
    if cls == 4:
        return MAC_ADDR_MPMP
    return ip_value(sender_ip)


@dataclasses.dataclass
class Packet:
    msg_type: int
    flags: int = 0
    seq: int = 1
    ack_seq: int = 0xFFFF
    payload: bytes = b""
    version: int = 18
    sndr_type: int = SNDR_MAIN_BOARD
    length: int = None  # payload length field; None: the true length
    cksum: int = None
    mac: int = None

    @property
    def is_ack(self):
        return self.msg_type == 0x12 and bool(self.flags & FLAG_ACK)

    @property
    def is_nak(self):
        return self.msg_type == 0x12 and bool(self.flags & FLAG_NAK) and not self.flags & FLAG_ACK

    def encode(self, sender_ip, key=DEFAULT_KEY):
        """Wire bytes; checksum and MAC are computed unless given."""
        plen = len(self.payload) if self.length is None else self.length
        hdr = struct.pack("!BBBBHHHHH", self.version, self.sndr_type, self.msg_type, self.flags, plen & _M,
                          self.seq, self.ack_seq, 0, 0)
        pkt = bytearray(hdr + self.payload)
        if self.length is None:
            ck = checksum(pkt) if self.cksum is None else self.cksum
            struct.pack_into("!H", pkt, 10, ck)
            addr = mac_address_value(self.msg_type, self.flags, sender_ip)
            mac = auth_code(pkt, addr, not self.flags & FLAG_SHORTMAC, key) if self.mac is None else self.mac
            struct.pack_into("!H", pkt, 12, mac)
        else:  # a deliberately wrong length: the fields as given, or zero
            struct.pack_into("!HH", pkt, 10, self.cksum or 0, self.mac or 0)
        return bytes(pkt)

    @classmethod
    def decode(cls, data):
        if len(data) < HEADER_LEN:
            raise ValueError("datagram of %d bytes" % len(data))
        v, st, mt, fl, ln, seq, ack, ck, mac = struct.unpack("!BBBBHHHHH", data[:HEADER_LEN])
        return cls(msg_type=mt, flags=fl, seq=seq, ack_seq=ack, payload=bytes(data[HEADER_LEN:]), version=v,
                   sndr_type=st, length=ln, cksum=ck, mac=mac)


def verify(data, sender_ip, key=DEFAULT_KEY):
    """True when length, checksum and MAC of a received datagram are right."""
    p = Packet.decode(data)
    if p.length + HEADER_LEN != len(data):
        return False
    if checksum(data) != p.cksum:
        return False
    addr = mac_address_value(p.msg_type, p.flags, sender_ip)
    return auth_code(data, addr, not p.flags & FLAG_SHORTMAC, key) == p.mac


def ie(type_, value=b""):
    """One information element: type and value (a single byte for types above 127)."""
    return bytes([type_]) if type_ > 127 else bytes([type_, len(value)]) + bytes(value)


def ipkts(call_id, code, ies=b"", slot=0, direction=1):
    """An IPKTS message: call id, slot, direction, code, IE length (big-endian), IEs."""
    return struct.pack("!IBBBH", call_id, slot, direction, code, len(ies)) + ies


@dataclasses.dataclass
class Ipkts:
    call_id: int
    slot: int
    direction: int
    code: int
    ies: list  # (type, value bytes); types above 127 are single bytes with an empty value


def parse_ipkts(payload):
    """An IPKTS message from a packet payload; raises ValueError when it is cut short."""
    if len(payload) < 9:
        raise ValueError("IPKTS message of %d bytes" % len(payload))
    call_id, slot, direction, code, n = struct.unpack("!IBBBH", payload[:9])
    area = payload[9:9 + n]
    if len(area) < n:
        raise ValueError("element area cut short")
    ies, i = [], 0
    while i < len(area):
        t = area[i]
        if t > 127:
            ies.append((t, b""))
            i += 1
            continue
        if i + 2 > len(area) or i + 2 + area[i + 1] > len(area):
            raise ValueError("element %d cut short" % t)
        ies.append((t, bytes(area[i + 2:i + 2 + area[i + 1]])))
        i += 2 + area[i + 1]
    return Ipkts(call_id, slot, direction, code, ies)


@dataclasses.dataclass
class Received:
    at: float  # time.monotonic() of arrival
    source: tuple
    data: bytes
    packet: Packet
    valid: bool


def wait_for_record(cv, records, pred, timeout, start):
    """The first of records from index start on that satisfies pred, waiting on cv (which
    guards records and is notified on each append) up to timeout seconds; None when none came."""
    deadline = time.monotonic() + timeout
    with cv:
        while True:
            for r in records[start:]:
                if pred(r):
                    return r
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            cv.wait(left)


class MainBoardPeer:
    """A main board on (listen, 5588). Acknowledges every reliable packet it receives unless
    auto_ack is False (or the sequence number is in skip_ack)."""

    def __init__(self, listen, board, port=SIG_PORT, key=DEFAULT_KEY, auto_ack=True, multicast=False):
        self.listen = listen
        self.board = board
        self.key = key
        self.auto_ack = auto_ack
        self.skip_ack = set()
        self.seq = 0
        self.received = []
        self._cv = threading.Condition()
        self._stop = False
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((listen, port))
        self.sock.settimeout(0.05)
        self.mc_sock = None
        if multicast:
            self.mc_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.mc_sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.mc_sock.bind(("", MC_PORT))
            mreq = socket.inet_aton(MC_GROUP) + socket.inet_aton(listen)
            self.mc_sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
            self.mc_sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(listen))
            self.mc_sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)  # not our own sends
            self.mc_sock.settimeout(0.05)
        self._threads = [threading.Thread(target=self._run, args=(self.sock,), daemon=True)]
        if self.mc_sock:
            self._threads.append(threading.Thread(target=self._run, args=(self.mc_sock,), daemon=True))
        for t in self._threads:
            t.start()

    # -- sending -------------------------------------------------------------------------
    def next_seq(self):
        self.seq = 1 if self.seq >= 0xFFFE else self.seq + 1
        return self.seq

    def send_raw(self, data, dest=None):
        self.sock.sendto(data, dest or (self.board, SIG_PORT))

    def send_packet(self, packet, dest=None):
        data = packet.encode(self.listen, self.key)
        self.send_raw(data, dest)
        return data

    def send_command(self, payload, reliable=True, seq=None, version=18, sndr_type=SNDR_MAIN_BOARD, flags=0,
                     msg_type=0x21):
        """An MPPP command (or another type); returns its sequence number."""
        s = self.next_seq() if seq is None else seq
        fl = flags | (FLAG_ACKREQ if reliable else 0)
        self.send_packet(Packet(msg_type=msg_type, flags=fl, seq=s, payload=payload, version=version,
                                sndr_type=sndr_type))
        return s

    def send_multicast(self, payload, msg_type=0x21, reliable=False):
        s = self.next_seq()
        fl = FLAG_MC | (FLAG_ACKREQ if reliable else 0)
        data = Packet(msg_type=msg_type, flags=fl, seq=s, payload=payload).encode(self.listen, self.key)
        self.mc_sock.sendto(data, (MC_GROUP, MC_PORT))
        return s

    def ack(self, seq, dest=None, short=False, nak=False):
        fl = (FLAG_NAK if nak else FLAG_ACK) | (FLAG_SHORTMAC if short else 0)
        self.send_packet(Packet(msg_type=0x12, flags=fl, seq=self.next_seq(), ack_seq=seq), dest)

    def nak(self, seq, dest=None):
        self.ack(seq, dest, nak=True)

    def echo_request(self, payload):
        s = self.next_seq()
        self.send_packet(Packet(msg_type=0x53, flags=FLAG_ECHOREQ, seq=s, payload=payload))
        return s

    # -- receiving -----------------------------------------------------------------------
    def _run(self, sock):
        while not self._stop:
            try:
                data, src = sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                break
            at = time.monotonic()
            try:
                pkt = Packet.decode(data)
            except ValueError:
                continue
            valid = verify(data, src[0], self.key)
            rec = Received(at, src, data, pkt, valid)
            if valid and pkt.flags & FLAG_ACKREQ and self.auto_ack and pkt.seq not in self.skip_ack:
                self.ack(pkt.seq, src, short=bool(pkt.flags & FLAG_SHORTMAC))
            with self._cv:
                self.received.append(rec)
                self._cv.notify_all()

    def wait_for(self, pred, timeout=2.0, start=0):
        """The first record from index start on that satisfies pred, or None."""
        return wait_for_record(self._cv, self.received, pred, timeout, start)

    def collect(self, pred, duration):
        """Every record satisfying pred that arrived within duration seconds from now."""
        time.sleep(duration)
        with self._cv:
            return [r for r in self.received if pred(r)]

    def clear(self):
        with self._cv:
            self.received.clear()

    def close(self):
        self._stop = True
        for t in self._threads:
            t.join(1)
        self.sock.close()
        if self.mc_sock:
            self.mc_sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--listen", default="10.10.10.2")
    ap.add_argument("--board", default="10.10.10.253")
    ap.add_argument("--no-ack", action="store_true")
    a = ap.parse_args()
    with MainBoardPeer(a.listen, a.board, auto_ack=not a.no_ack) as mb:
        seen = 0
        try:
            while True:
                r = mb.wait_for(lambda r: True, timeout=1.0, start=seen)
                if r is None:
                    continue
                seen += 1
                p = r.packet
                print("%.3f %s type=%02x flags=%02x seq=%d ack=%d valid=%s payload=%s" %
                      (r.at, r.source[0], p.msg_type, p.flags, p.seq, p.ack_seq, r.valid, p.payload.hex()),
                      flush=True)
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
