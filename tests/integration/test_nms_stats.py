"""Network management end to end: gwapp on the simulated board, libpri as the network side and
the main-board peer. The board's Ethernet counters from its own namespace in packet reports,
a DSP alert arriving as an alarm event, the forced release of a call (cleared on the line, its
DSP connection and relay entries freed) and a block ordered during a call that takes effect
when the call ends."""

import os
import time

from gw_board import CallBoard, incoming_call, EV_DISCONNECT, EV_RELEASE_COMPLETE

import ipkts

EV_STAT, EV_LINE_STATUS, EV_ALARM = 0x90, 0x91, 0x92
CMD_STAT, CMD_LINE_CONTROL, CMD_CONNECT = 0x90, 0x91, 0x42


def start_packet(msid, period, count):
    return (ipkts.ie(1, msid) + ipkts.ie(2, [1]) + ipkts.ie(3, [1]) + ipkts.ie(4, [period]) +
            ipkts.ie(5, count.to_bytes(2, "big")))


def eth0_counters(b):
    out = b.board.run_in_board(["cat", "/proc/net/dev"], capture_output=True, text=True).stdout
    line = [l for l in out.splitlines() if "eth0:" in l][0]
    f = [int(x) for x in line.split(":", 1)[1].split()]
    return {"rx_bytes": f[0], "rx_packets": f[1], "tx_bytes": f[8], "tx_packets": f[9]}


def command(b, port, code, area):
    b.peer.send(ipkts.Message(b.peer.call_ids[port], code, area))


def line_status(b, port_count=4):
    mark = b.mark()
    command(b, 0, CMD_LINE_CONTROL, ipkts.ie(1, [1]))
    m = b.peer.wait_event(EV_LINE_STATUS, timeout=10, start=mark)
    assert m is not None, b.board.gwapp_output()[-2000:]
    area = m.area[:14 + port_count]
    assert area[:14] == bytes([1, 1, 1, 2, 4, 0xFF, 0xFF, 0xFF, 0xFF, 3, 1, 1, 4, port_count]), area.hex()
    return list(area[14:])


def connect_voice(b, port):
    """A receive stream from a peer on the LAN: the port gets its DSP connection and relay
    entries."""
    area = (ipkts.ie(0x02, ipkts.ip_bytes("10.10.10.2")) + ipkts.ie(0x1A, [1, 1]) +
            ipkts.ie(0x17, (20000).to_bytes(2, "big")) + ipkts.ie(0x01, bytes.fromhex("020000000002")))
    command(b, port, CMD_CONNECT, area)


def dsp_channels(b):
    return int(b.board.ctl("dsp show").split("channels=")[1].split()[0])


def relay_entries(b):
    b.board.ctl("relay sync")
    with open(b.board.path("/proc/driver/relay_ports")) as f:
        return f.read().count("[to-")


def wait_for(what, cond, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def test_packet_reports_carry_the_board_namespaces_ethernet_counters():
    with CallBoard() as b:
        before = eth0_counters(b)
        mark = b.mark()
        command(b, 0, CMD_STAT, start_packet(b"\x00\x00\x12\x34", 1, 1))
        m = b.peer.wait_event(EV_STAT, timeout=10, start=mark)
        after = eth0_counters(b)
        assert m is not None
        area = m.area[:98]
        assert area[:18] == bytes([1, 4, 0, 0, 0x12, 0x34, 3, 1, 1, 4, 1, 1, 5, 2, 0, 0, 6, 80]), area.hex()
        rx_packets, rx_bytes = int.from_bytes(area[18:26], "big"), int.from_bytes(area[26:34], "big")
        tx_packets, tx_bytes = int.from_bytes(area[58:66], "big"), int.from_bytes(area[66:74], "big")
        assert before["rx_packets"] <= rx_packets <= after["rx_packets"]
        assert before["rx_bytes"] <= rx_bytes <= after["rx_bytes"]
        assert before["tx_packets"] <= tx_packets <= after["tx_packets"]
        assert before["tx_bytes"] <= tx_bytes <= after["tx_bytes"]
        assert rx_packets > 0 and tx_packets > 0
        # a count of 1 gives the first report and one timed report, 10 s later (report 1)
        second = b.mark()
        m2 = b.peer.wait_event(EV_STAT, timeout=20, start=second)
        assert m2 is not None
        assert m2.area[:18] == bytes([1, 4, 0, 0, 0x12, 0x34, 3, 1, 1, 4, 1, 1, 5, 2, 0, 1, 6, 80]), m2.area.hex()


def test_a_dsp_alert_arrives_at_the_main_board_as_an_alarm():
    with CallBoard() as b:
        mark = b.mark()
        b.board.ctl("dsp alert 0x1234")
        m = b.peer.wait_event(EV_ALARM, timeout=10, start=mark)
        assert m is not None, b.board.gwapp_output()[-2000:]
        assert m.area[:10] == bytes([1, 1, 3, 2, 1, 0xFF, 3, 2, 0x12, 0x34])


def test_forced_release_clears_the_call_and_frees_the_dsp_connection_and_relay_entries():
    with CallBoard() as b:
        cid, mark, nmark = incoming_call(b, 0, 1, 1)
        connect_voice(b, 0)
        wait_for("the DSP connection", lambda: dsp_channels(b) == 1)
        wait_for("the relay entries", lambda: relay_entries(b) > 0)
        assert line_status(b) == [1, 0, 0, 0]
        command(b, 0, CMD_LINE_CONTROL, ipkts.ie(1, [6]) + ipkts.ie(2, [0]))
        b.nt[1].wait("PRI HANGUP id=%s" % cid, after=nmark)
        wait_for("the DSP connection freed", lambda: dsp_channels(b) == 0)
        wait_for("the relay entries freed", lambda: relay_entries(b) == 0)
        assert line_status(b) == [0, 0, 0, 0]
        # the port takes a new call
        incoming_call(b, 0, 1, 1)


def test_a_block_ordered_during_a_call_takes_effect_when_the_call_ends():
    with CallBoard() as b:
        cid, mark, nmark = incoming_call(b, 1, 1, 2)
        connect_voice(b, 1)
        wait_for("the DSP connection", lambda: dsp_channels(b) == 1)
        command(b, 1, CMD_LINE_CONTROL, ipkts.ie(1, [3]) + ipkts.ie(2, [1]))
        assert line_status(b) == [0, 1, 0, 0], "busy: the call goes on"
        time.sleep(1.0)
        assert not [l for l in b.nt[1].since(nmark) if "HANGUP" in l], "the call was not disturbed"
        assert dsp_channels(b) == 1
        # the network clears the call; the main board completes the release
        b.nt[1].send("hangup %s" % cid)
        assert b.event(1, EV_DISCONNECT, mark).area[0] == 0x45
        b.q931(1, 0x4D)
        assert b.event(1, EV_RELEASE_COMPLETE, mark).area[0] == 0x5A
        wait_for("the DSP connection freed", lambda: dsp_channels(b) == 0)
        wait_for("the port blocked", lambda: line_status(b) == [0, 2, 0, 0])
        # a call offered on the blocked port is refused by layer 3
        nmark = b.nt[1].mark()
        b.nt[1].send("call 2001 3001 2")
        line = b.nt[1].wait("PRI HANGUP", after=nmark)
        assert "cause=34" in line, line
