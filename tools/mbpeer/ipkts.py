"""IPKTS messages of the main-board peer: builders of the main board's commands and parsers of
the board's events, written from the message format alone.

An IPKTS message is a 9-byte header (call ID, 4 opaque bytes; slot; a direction byte, 2 on
everything the board sends; code; element-area length, big-endian) and the elements (type,
length, value; a list is bounded by the area length).

    from mbpeer import MainBoardPeer
    import ipkts

    with MainBoardPeer("10.10.10.2", board="10.10.10.253", multicast=True) as mb:
        peer = ipkts.IpktsPeer(mb)
        reg = peer.wait_event(ipkts.EVT_REGISTRATION, timeout=10)
        peer.configure(reg, call_ids=[bytes([0, 0, 0, p + 1]) for p in range(8)])
        setup = peer.wait_event(0xA5)  # a call from the network side

Command line: python3 ipkts.py --listen 10.10.10.2 --board 10.10.10.253 (registers the board
and answers its polls, printing each event).
"""

import argparse
import dataclasses
import struct
import time

HEADER_LEN = 9
REG_CALL_ID = b"\xfe\xfe\xfe\xfe"
PORT0_CALL_ID = b"\xaa\xbb\xcc\xdd"
FROM_MAIN_BOARD = 1
FROM_BOARD = 2

# Commands (main board to board).
CMD_STATUS_REQ = 0x00
CMD_RESTART = 0x01
CMD_LED_FLASH = 0x04
CMD_TONE_CADENCE = 0x05
CMD_TONE_FREQUENCY = 0x06
CMD_BOARD_ATTR = 0x07
CMD_UPGRADE = 0x08
CMD_RAVP_INFO = 0x0A
CMD_POLLING = 0x1D
CMD_RAVP_RESTART = 0x1E
CMD_CALLID_SET = 0x1F
CMD_LINE_ATTR = 0x46
CMD_MAC_CHANGE = 0x56
CMD_RAVP_MAC_CHANGE = 0x70
CMD_BCH_QUERY = 0xBB

# Events (board to main board).
EVT_STATUS = 0x00
EVT_CABINET_CHECK = 0x01
EVT_SERVICE_SWITCH = 0x07
EVT_POLLING = 0x1D
EVT_REGISTRATION = 0x1F
EVT_L3_ERROR = 0xBA
EVT_BCH_AVAILABLE = 0xBC
EVT_BCH_NOT_AVAILABLE = 0xBD

# Q.931 codes (both directions): 0xA0 + the message's position in the code set.
Q931_FIRST = 0xA0
Q931_LAST = 0xB9

# Element types.
IE_MAC = 0x01
IE_IP = 0x02
IE_CALL_ID = 0x03
IE_PRIV_NETMASK = 0x04
IE_PRIV_NET = 0x05
IE_MODULE_TYPE = 0x06
IE_UDP_PORT = 0x07
IE_PORT_COUNT = 0x08
IE_RAVN_NAT = 0x09
IE_SW_VERSION = 0x0C
IE_LOCAL_FLAGS = 0x0E
IE_RTP_PORTS = 0x17
IE_RTCP_PORTS = 0x18
IE_BASE_CODEC = 0x1B
IE_RAVP_MAC = 0x23
IE_RAVP_IP = 0x24
IE_RAVP_NETMASK = 0x26
IE_RESET_COUNT = 0x2B
IE_PACKETIZATION = 0x2C
IE_ADDRESSED_BY = 0x2D
IE_START_POINT = 0x32
IE_DEFAULT_ADDR = 0x33
IE_SW_DATE = 0x37
IE_GATEWAY = 0x38
IE_TEI_MODE = 0x3D
IE_REMOTE_MODE = 0x3F
IE_SLOT = 0x48
IE_MAC_RANGE = 0x49
IE_MAPPED_IP = 0x4C
IE_MAPPED_PORT = 0x4D
IE_CALLID_ELEMENT = 0x60
IE_CALLS_UP = 0x77
IE_CONTAINER = 0x7F


def ip_bytes(dotted):
    return bytes(int(x) for x in dotted.split("."))


def ip_text(b):
    return ".".join(str(x) for x in b)


def mac_bytes(text):
    """'02:00:00:00:00:fd' or '0200000000fd' to six bytes."""
    return bytes.fromhex(text.replace(":", ""))


def ie(type_, value=b""):
    """One element; types above 127 are a single byte."""
    value = bytes(value)
    if type_ > 127:
        return bytes([type_])
    if len(value) > 255:
        raise ValueError("element %02x of %d bytes" % (type_, len(value)))
    return bytes([type_, len(value)]) + value


def elements(area):
    """(type, value) pairs, stepping by length + 2; raises on an element cut off by the end."""
    out = []
    off = 0
    while off < len(area):
        if off + 2 > len(area):
            raise ValueError("element %02x without length at %d" % (area[off], off))
        t, n = area[off], area[off + 1]
        if off + 2 + n > len(area):
            raise ValueError("element %02x of %d bytes cut at %d" % (t, n, len(area)))
        out.append((t, bytes(area[off + 2:off + 2 + n])))
        off += n + 2
    return out


def find(area, type_):
    """Value of the first element of that type, or None."""
    for t, v in elements(area):
        if t == type_:
            return v
    return None


@dataclasses.dataclass
class Message:
    call_id: bytes
    code: int
    area: bytes = b""
    slot: int = 0
    direction: int = FROM_MAIN_BOARD

    def encode(self):
        cid = bytes(self.call_id)
        if len(cid) != 4:
            raise ValueError("call ID of %d bytes" % len(cid))
        return cid + struct.pack("!BBBH", self.slot, self.direction, self.code, len(self.area)) + bytes(self.area)

    @classmethod
    def parse(cls, data):
        """A message whose area length matches the bytes given."""
        if len(data) < HEADER_LEN:
            raise ValueError("message of %d bytes" % len(data))
        slot, direction, code, n = struct.unpack("!BBBH", data[4:HEADER_LEN])
        if HEADER_LEN + n != len(data):
            raise ValueError("area of %d bytes in a message of %d" % (n, len(data)))
        return cls(call_id=bytes(data[:4]), code=code, area=bytes(data[HEADER_LEN:]), slot=slot,
                   direction=direction)

    def elements(self):
        return elements(self.area)

    def find(self, type_):
        return find(self.area, type_)


# ---- commands of the main board ---------------------------------------------------------------

def call_id_set(call_ids, board_mac=None, ravn_ip=None, ravn_mac=None, ravn_netmask=None, slot=0,
                slot_word=None, reset_count=None, callid_element=False, t38=None, extra=b""):
    """Command 0x1F: per port one byte (port + 1) and its 4-byte call ID."""
    area = b""
    if board_mac is not None:
        area += ie(IE_MAC, mac_bytes(board_mac) if isinstance(board_mac, str) else board_mac)
    if slot_word is not None:
        area += ie(IE_SLOT, struct.pack("!H", slot_word))
    area += ie(IE_CALL_ID, b"".join(bytes([p + 1]) + bytes(c) for p, c in enumerate(call_ids)))
    if ravn_mac is not None:
        area += ie(IE_RAVP_MAC, mac_bytes(ravn_mac))
    if ravn_ip is not None:
        area += ie(IE_RAVP_IP, ip_bytes(ravn_ip))
    if ravn_netmask is not None:
        area += ie(IE_RAVP_NETMASK, ip_bytes(ravn_netmask))
    if reset_count is not None:
        area += ie(IE_RESET_COUNT, struct.pack("!H", reset_count))
    if callid_element:
        area += ie(IE_CALLID_ELEMENT, b"\0\0\0\0")
    if t38 is not None:
        area += ie(IE_CONTAINER, ie(1, [1 if t38 else 0]))
    area += extra
    return Message(REG_CALL_ID, CMD_CALLID_SET, area, slot=slot)


def status_request(call_id):
    return Message(call_id, CMD_STATUS_REQ)


def poll(call_id):
    return Message(call_id, CMD_POLLING)


def keepalive_answer(call_id):
    return Message(call_id, CMD_POLLING, b"\xaa\x01\x01")


def restart_order(ravn_mac=None, ravn_ip=None, soft_ports=None, extra=b""):
    """Command 0x01, the sender named by its MAC, or by its address when ravn_ip is given."""
    area = b""
    if ravn_ip is not None:
        area += ie(IE_ADDRESSED_BY, [2]) + ie(IE_RAVP_IP, ip_bytes(ravn_ip))
    elif ravn_mac is not None:
        area += ie(IE_RAVP_MAC, mac_bytes(ravn_mac))
    if soft_ports is not None:
        area += ie(IE_CALLS_UP, soft_ports)
    return Message(PORT0_CALL_ID, CMD_RESTART, area + extra)


def restart_notice(ravn_mac=None, ravn_ip=None, reset_count=None, mac_range=None, extra=b""):
    """Command 0x1E: the main board has restarted."""
    area = b""
    if mac_range is not None:
        area += ie(IE_MAC_RANGE, mac_range)
    if ravn_ip is not None:
        area += ie(IE_ADDRESSED_BY, [2]) + ie(IE_RAVP_IP, ip_bytes(ravn_ip))
    elif ravn_mac is not None:
        area += ie(IE_RAVP_MAC, mac_bytes(ravn_mac))
    if reset_count is not None:
        area += ie(IE_RESET_COUNT, struct.pack("!H", reset_count))
    return Message(PORT0_CALL_ID, CMD_RAVP_RESTART, area + extra)


def line_attributes(call_id, automatic_tei):
    return Message(call_id, CMD_LINE_ATTR, ie(IE_TEI_MODE, [1 if automatic_tei else 0]))


def q931(call_id, code, q931_message):
    """A Q.931 command for layer 3: message type and elements as on the line (without
    protocol discriminator and call reference, which layer 3 adds)."""
    if not Q931_FIRST <= code <= Q931_LAST:
        raise ValueError("code %02x is not a Q.931 code" % code)
    return Message(call_id, code, bytes(q931_message))


# ---- events of the board -----------------------------------------------------------------------

def parse_registration(msg):
    """The elements of a registration event as a dict of named values."""
    if msg.code != EVT_REGISTRATION:
        raise ValueError("event %02x is no registration" % msg.code)
    out = {"order": [t for t, _ in msg.elements()]}
    for t, v in msg.elements():
        if t == IE_MAC:
            out["mac"] = v.hex()
        elif t == IE_IP:
            out["ip"] = ip_text(v)
        elif t == IE_UDP_PORT:
            out["port"] = struct.unpack("!H", v)[0]
        elif t == IE_PORT_COUNT:
            out["ports"] = v[0]
        elif t == IE_START_POINT:
            out["start_point"] = v[0]
        elif t == IE_LOCAL_FLAGS:
            out["local_flags"] = struct.unpack("!I", v)[0]
        elif t == IE_REMOTE_MODE:
            out["remote"] = True
        elif t == IE_RAVP_IP:
            out["ravn_ip"] = ip_text(v)
        elif t == IE_GATEWAY:
            out["gateway"] = ip_text(v)
        elif t == IE_CALLS_UP:
            out["calls_up"] = list(v)
        elif t == IE_MAPPED_IP:
            out["mapped_ip"] = ip_text(v)
        elif t == IE_MAPPED_PORT:
            out["mapped_port"] = struct.unpack("!H", v)[0]
    return out


def parse_ports(value):
    """Element 0x17 or 0x18: {port number from 1: (first, second)}."""
    if len(value) % 5:
        raise ValueError("port list of %d bytes" % len(value))
    return {value[i]: struct.unpack("!HH", value[i + 1:i + 5]) for i in range(0, len(value), 5)}


def parse_status(msg):
    if msg.code != EVT_STATUS:
        raise ValueError("event %02x is no status" % msg.code)
    return {
        "rtp": parse_ports(msg.find(IE_RTP_PORTS) or b""),
        "rtcp": parse_ports(msg.find(IE_RTCP_PORTS) or b""),
        "mac": (msg.find(IE_MAC) or b"").hex(),
        "ip": ip_text(msg.find(IE_IP) or b""),
        "ports": (msg.find(IE_PORT_COUNT) or b"\0")[0],
        "version": (msg.find(IE_SW_VERSION) or b"").decode("ascii", "replace"),
    }


def is_poll_ack(msg):
    return msg.code == EVT_POLLING and msg.area == b""


def is_keepalive(msg):
    return msg.code == EVT_POLLING and msg.area[:3] == b"\xaa\x01\x01"


def is_q931(msg):
    return Q931_FIRST <= msg.code <= Q931_LAST


# ---- the peer side ------------------------------------------------------------------------------

class IpktsPeer:
    """IPKTS on top of a MainBoardPeer of tools/mbpeer: events as Messages, commands sent
    reliably. Only valid datagrams of the board's event kind are looked at."""

    EVENT_TYPE = 0x22  # the packet protocol's MPPP event

    def __init__(self, mb):
        self.mb = mb
        self.call_ids = []

    def events(self, start=0):
        out = []
        for r in self.mb.received[start:]:
            m = self._message(r)
            if m is not None:
                out.append((r, m))
        return out

    def _message(self, r):
        if not r.valid or r.packet.msg_type != self.EVENT_TYPE:
            return None
        try:
            return Message.parse(r.packet.payload)
        except ValueError:
            return None

    def wait_event(self, code, timeout=2.0, start=0, pred=None):
        """The first event of that code (and pred) received from index start on."""
        def match(r):
            m = self._message(r)
            return m is not None and m.code == code and (pred is None or pred(m))
        r = self.mb.wait_for(match, timeout=timeout, start=start)
        return None if r is None else self._message(r)

    def send(self, msg, reliable=True):
        return self.mb.send_command(msg.encode(), reliable=reliable)

    def configure(self, registration, call_ids, ravn_ip=None, ravn_mac=None, ravn_netmask="255.255.255.0",
                  **kw):
        """Answers a registration with the call-ID set and waits for the status reply."""
        reg = parse_registration(registration)
        self.call_ids = [bytes(c) for c in call_ids]
        mark = len(self.mb.received)
        self.send(call_id_set(self.call_ids, board_mac=reg.get("mac"), ravn_ip=ravn_ip or self.mb.listen,
                              ravn_mac=ravn_mac, ravn_netmask=ravn_netmask, **kw))
        return self.wait_event(EVT_STATUS, timeout=5.0, start=mark)

    def port_of(self, msg):
        """The port whose call ID the event carries, or None."""
        for p, c in enumerate(self.call_ids):
            if msg.call_id == c:
                return p
        return None


def main():
    import sys
    import os
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from mbpeer import MainBoardPeer

    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--listen", required=True)
    ap.add_argument("--board", required=True)
    ap.add_argument("--ports", type=int, default=8)
    a = ap.parse_args()
    with MainBoardPeer(a.listen, board=a.board, multicast=True) as mb:
        peer = IpktsPeer(mb)
        seen = 0
        while True:
            for r, m in peer.events(seen):
                print("%.3f %s code=%02x area=%s" % (r.at, m.call_id.hex(), m.code, m.area.hex()), flush=True)
                if m.code == EVT_REGISTRATION:
                    peer.call_ids = [struct.pack("!I", 0x100 + p) for p in range(a.ports)]
                    peer.send(call_id_set(peer.call_ids, board_mac=parse_registration(m).get("mac"),
                                          ravn_ip=a.listen))
                elif m.code == EVT_STATUS:
                    peer.send(poll(peer.call_ids[0]))
            seen = len(mb.received)
            time.sleep(0.1)


if __name__ == "__main__":
    main()
