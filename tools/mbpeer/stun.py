"""Address discovery and parameter messages on the peer side.

``StunPeer`` is one device of the system at an address of the peer's network (unicast socket
on port 5588, second socket on port 6254): it can play a discovery server for the board's
client (answering Binding Requests like a board does, optionally as if the board sat behind
NAT, or deliberately not acknowledging or not answering), and a second board that sends the
board Binding Requests or parameter messages and records what comes back. With
``group=True`` its 6254 socket is also a member of 239.20.19.50.

Written from the message formats alone; it shares no code with the board. Packet framing,
checksum and authentication code come from mbpeer.

    with StunPeer("10.10.10.2", board="10.10.10.253", serve=True, nat=("203.0.113.9", 40000)) as srv:
        net.command("stun 0 10.10.10.2 5588")
        req = srv.wait_for(lambda r: r.stun and r.stun.type == BIND_REQ)
"""

import dataclasses
import socket
import struct
import threading
import time

from mbpeer import (DEFAULT_KEY, FLAG_ACK, FLAG_ACKREQ, FLAG_MC, FLAG_NAK, FLAG_SHORTMAC, FLAG_SUBCTL, HEADER_LEN,
                    MC_GROUP, MC_PORT, SIG_PORT, SNDR_BOARD, Packet, auth_code, checksum, ip_value,
                    mac_address_value, wait_for_record)

BIND_REQ, BIND_REP, BIND_ERR_REP = 1, 2, 3
TLV_OWN, TLV_DEST, TLV_RESPONSE, TLV_CHANGE = 1, 2, 65, 66
TLV_MAPPED, TLV_CHANGED, TLV_REPLY_TO, TLV_ERROR = 129, 130, 131, 132
CHANGE_IP, CHANGE_PORT = 1, 2
ERR_NO_OWN_ADDR, ERR_BAD_REQUEST, ERR_NO_2ND_SERVER = 2, 4, 8

GENERAL_REQ, GENERAL_REP = 0x53, 0x54

# Parameter messages.
PARAM_TYPES_REQ = {0x11: 0x14, 0x21: 0x24, 0x22: 0x28, 0x41: 0x44, 0x42: 0x48, 0x82: 0x88}
BOARD_DEV_TYPE = 0x0525


def addr_tlv(t, ip, port):
    """An address TLV: type, 8, 0, family 1, port, IPv4 (network order)."""
    return struct.pack("!BBBBH4s", t, 8, 0, 1, port, socket.inet_aton(ip))


def u16_tlv(t, value):
    return struct.pack("!BBH", t, 2, value)


def bind_request(own, dest, response=None, change=0):
    """own, dest, response: (ip, port)."""
    m = bytes([1, BIND_REQ]) + addr_tlv(TLV_OWN, *own) + addr_tlv(TLV_DEST, *dest)
    if response:
        m += addr_tlv(TLV_RESPONSE, *response)
    if change:
        m += u16_tlv(TLV_CHANGE, change)
    return m


def bind_response(own, dest, mapped, changed, reply_to=None):
    m = bytes([1, BIND_REP]) + addr_tlv(TLV_OWN, *own) + addr_tlv(TLV_DEST, *dest)
    m += addr_tlv(TLV_MAPPED, *mapped) + addr_tlv(TLV_CHANGED, *changed)
    if reply_to:
        m += addr_tlv(TLV_REPLY_TO, *reply_to)
    return m


def bind_error(own, dest, bits):
    return bytes([1, BIND_ERR_REP]) + addr_tlv(TLV_OWN, *own) + addr_tlv(TLV_DEST, *dest) + u16_tlv(TLV_ERROR, bits)


@dataclasses.dataclass
class StunMessage:
    type: int
    tlvs: dict  # type -> (ip, port) for address TLVs, int for 4-byte TLVs, raw bytes otherwise
    raw: bytes

    @classmethod
    def parse(cls, payload):
        """The first TLV of each type counts; a TLV cut short ends the list."""
        if len(payload) < 2 or payload[0] != 1:
            return None
        tlvs = {}
        off = 2
        while off + 2 <= len(payload):
            t, n = payload[off], payload[off + 1]
            v = payload[off + 2:off + 2 + n]
            if len(v) < n:
                break
            if t not in tlvs:
                if n == 8 and v[1] == 1:
                    tlvs[t] = (socket.inet_ntoa(v[4:8]), struct.unpack("!H", v[2:4])[0])
                elif n == 2:
                    tlvs[t] = struct.unpack("!H", v)[0]
                else:
                    tlvs[t] = bytes(v)
            off += 2 + n
        return cls(payload[1], tlvs, bytes(payload))


def param_message(mtype, session, to, frm, option=1):
    """A parameter message: to and frm are (device type, mac bytes, ip); option None: no TLV 17/33."""
    def tlv(t, v):
        return bytes([t, len(v)]) + v
    m = bytes([2, mtype])
    m += tlv(49, struct.pack("!H", session)) + tlv(50, struct.pack("!H", to[0])) + tlv(51, to[1])
    m += tlv(52, socket.inet_aton(to[2])) + tlv(53, struct.pack("!H", frm[0])) + tlv(54, frm[1])
    m += tlv(55, socket.inet_aton(frm[2]))
    if option is not None:
        m += tlv(17 if (mtype & 0x0F) < 4 else 33, bytes([option]))
    return m


def parse_param(payload):
    """(type, {tlv type: value bytes}) of a parameter message, or None."""
    if len(payload) < 2 or payload[0] != 2:
        return None
    tlvs = {}
    off = 2
    while off + 2 <= len(payload):
        t, n = payload[off], payload[off + 1]
        if off + 2 + n > len(payload):
            break
        tlvs.setdefault(t, bytes(payload[off + 2:off + 2 + n]))
        off += 2 + n
    return payload[1], tlvs


def address_value(data, sender_ip, nat=None, board=None):
    """The address value a receiver keys the packet's MAC with. A discovery message is keyed
    by its own-address TLV; with nat=(public ip, port), packets from the board are seen as
    coming from the public address, as behind a NAT router."""
    p = Packet.decode(data)
    payload = data[HEADER_LEN:]
    if (p.msg_type >> 4) == 5 and p.flags & FLAG_SUBCTL and len(payload) > 2 and payload[0] == 1:
        m = StunMessage.parse(payload)
        if m and isinstance(m.tlvs.get(TLV_OWN), tuple):
            return ip_value(m.tlvs[TLV_OWN][0])
    if nat and board and sender_ip == board:
        sender_ip = nat[0]
    return mac_address_value(p.msg_type, p.flags, sender_ip)


def verify(data, sender_ip, nat=None, board=None, key=DEFAULT_KEY):
    p = Packet.decode(data)
    if p.length + HEADER_LEN != len(data) or checksum(data) != p.cksum:
        return False
    return auth_code(data, address_value(data, sender_ip, nat, board), not p.flags & FLAG_SHORTMAC, key) == p.mac


@dataclasses.dataclass
class Received:
    at: float       # time.monotonic() of arrival
    source: tuple   # (ip, port)
    local_port: int  # the peer's socket it arrived on
    data: bytes
    packet: Packet
    valid: bool
    stun: StunMessage = None
    param: tuple = None


class StunPeer:
    """A device at ip. serve: answer the board's Binding Requests as a discovery server.
    ack: acknowledge reliable packets (skip_ack: sequence numbers not to acknowledge).
    answer: send answers at all (False: acknowledge and stay silent). nat: report this
    (ip, port) as the board's mapped address and see the board's packets as coming from it.
    second: the (ip, port) this server names as its second server."""

    def __init__(self, ip, board, serve=False, ack=True, answer=True, nat=None, second=None, group=False,
                 key=DEFAULT_KEY):
        self.ip = ip
        self.board = board
        self.serve = serve
        self.ack_enabled = ack
        self.answer_enabled = answer
        self.answer_port_check = True
        self.nat = nat
        self.second = second
        self.key = key
        self.skip_ack = set()
        self.seq = 0
        self.received = []
        self._cv = threading.Condition()
        self._stop = False
        self.sock = self._bound(ip, SIG_PORT)
        if group:
            self.alt = self._bound("", MC_PORT)
            mreq = socket.inet_aton(MC_GROUP) + socket.inet_aton(ip)
            self.alt.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        else:
            self.alt = self._bound(ip, MC_PORT)
        self._threads = [threading.Thread(target=self._run, args=(s, port), daemon=True)
                         for s, port in ((self.sock, SIG_PORT), (self.alt, MC_PORT))]
        for t in self._threads:
            t.start()

    @staticmethod
    def _bound(ip, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((ip, port))
        s.settimeout(0.05)
        return s

    # -- sending -------------------------------------------------------------------------
    def next_seq(self):
        self.seq = 1 if self.seq >= 0xFFFE else self.seq + 1
        return self.seq

    def send(self, msg_type, flags, payload, dest, from_alt=False, seq=None):
        s = self.next_seq() if seq is None else seq
        pkt = Packet(msg_type=msg_type, flags=flags, seq=s, payload=payload, sndr_type=SNDR_BOARD)
        data = pkt.encode(self.ip, self.key)  # General packets are keyed by the sender's own address
        (self.alt if from_alt else self.sock).sendto(data, dest)
        return s

    def send_stun(self, payload, dest=None, reply=False, from_alt=False):
        """A discovery message, reliable, to dest (default: the board's signalling port)."""
        return self.send(GENERAL_REP if reply else GENERAL_REQ, FLAG_ACKREQ | FLAG_SUBCTL, payload,
                         dest or (self.board, SIG_PORT), from_alt)

    def send_param(self, payload, dest=None, reply=False, multicast=False):
        if multicast:
            return self.send(GENERAL_REP if reply else GENERAL_REQ, FLAG_MC | FLAG_SUBCTL, payload, (MC_GROUP, MC_PORT))
        return self.send(GENERAL_REP if reply else GENERAL_REQ, FLAG_ACKREQ | FLAG_SUBCTL, payload,
                         dest or (self.board, SIG_PORT))

    def ack(self, seq, dest, short=False, from_alt=False):
        fl = FLAG_ACK | (FLAG_SHORTMAC if short else 0)
        data = Packet(msg_type=0x12, flags=fl, seq=self.next_seq(), ack_seq=seq, sndr_type=SNDR_BOARD).encode(
            self.ip, self.key)
        (self.alt if from_alt else self.sock).sendto(data, dest)

    # -- the server ----------------------------------------------------------------------
    def _serve(self, rec):
        """Answers a Binding Request the way a board's server does."""
        m = rec.stun
        src = rec.source
        own = (self.ip, SIG_PORT)
        errors = 0
        if not isinstance(m.tlvs.get(TLV_OWN), tuple):
            errors |= ERR_NO_OWN_ADDR
        change = m.tlvs.get(TLV_CHANGE, 0)
        if isinstance(change, int) and change & ~3:
            errors |= ERR_BAD_REQUEST
        if change & CHANGE_IP and not self.second:
            errors |= ERR_NO_2ND_SERVER
        response = m.tlvs.get(TLV_RESPONSE)
        if errors:
            self.send_stun(bind_error(own, src, errors), dest=src, reply=True)
            return
        # The board's source as the server sees it; behind the simulated NAT its public address.
        seen = tuple(self.nat) if (self.nat and src[0] == self.board) else src
        changed = (self.second[0] if self.second else "0.0.0.0", MC_PORT)
        if response:
            self.send_stun(bind_response(own, response, seen, changed, response), dest=response, reply=True)
        elif change & CHANGE_IP:
            self.send_stun(bind_request(own, self.second, response=src, change=change & ~CHANGE_IP),
                           dest=tuple(self.second))
        elif change & CHANGE_PORT:
            if self.answer_port_check:
                self.send_stun(bind_response((self.ip, SIG_PORT), seen, seen, changed), dest=src, reply=True,
                               from_alt=True)
        else:
            self.send_stun(bind_response(own, seen, seen, changed), dest=src, reply=True)

    # -- receiving -----------------------------------------------------------------------
    def _run(self, sock, local_port):
        while not self._stop:
            try:
                data, src = sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                break
            at = time.monotonic()
            if len(data) < HEADER_LEN:
                continue
            pkt = Packet.decode(data)
            valid = verify(data, src[0], self.nat, self.board, self.key)
            rec = Received(at, src, local_port, data, pkt, valid)
            payload = data[HEADER_LEN:]
            if pkt.flags & FLAG_SUBCTL and payload[:1] == b"\x01":
                rec.stun = StunMessage.parse(payload)
            elif pkt.flags & FLAG_SUBCTL and payload[:1] == b"\x02":
                rec.param = parse_param(payload)
            if valid and pkt.flags & FLAG_ACKREQ and self.ack_enabled and pkt.seq not in self.skip_ack:
                self.ack(pkt.seq, src, short=bool(pkt.flags & FLAG_SHORTMAC), from_alt=local_port == MC_PORT)
            with self._cv:
                self.received.append(rec)
                self._cv.notify_all()
            if (valid and self.serve and self.answer_enabled and rec.stun and rec.stun.type == BIND_REQ
                    and not pkt.flags & (FLAG_ACK | FLAG_NAK)):
                self._serve(rec)

    def wait_for(self, pred, timeout=2.0, start=0):
        return wait_for_record(self._cv, self.received, pred, timeout, start)

    def matching(self, pred):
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
        self.alt.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def is_request(r):
    return r.stun is not None and r.stun.type == BIND_REQ and not r.packet.flags & (FLAG_ACK | FLAG_NAK)


def is_answer(r):
    return r.stun is not None and r.stun.type in (BIND_REP, BIND_ERR_REP)
