"""LAPD of the ISDN stack on the simulated board against libpri as the network side, in
point-to-point (fixed TEI 0) and point-to-multipoint (automatic TEI) mode."""

import os
import re
import subprocess
import time

from isdn_peers import IsdnBoard


def i_frames(lines, direction):
    """(N(S), N(R), information hex) of the I frames in ntpeer's 'D rx'/'D tx' lines."""
    out = []
    for l in lines:
        m = re.match(r"D %s ([0-9a-f]+)$" % direction, l)
        if not m:
            continue
        f = bytes.fromhex(m.group(1))
        if len(f) >= 4 and f[0] >> 2 == 0 and not f[2] & 1:
            out.append((f[2] >> 1, f[3] >> 1, f[4:].hex()))
    return out


def wait_l2(b, line, state, timeout=10.0):
    return b.wait_state(lambda s: s["l2"][line - 1] == str(state), timeout)


def l3_records(b, prefix, timeout):
    """The records layer 2 sent up that start with prefix, from the first poll within
    timeout seconds that has any ([] when none came)."""
    deadline = time.monotonic() + timeout
    found = []
    while time.monotonic() < deadline and not found:
        found = [r for r in b.cmd("l3").split() if r.startswith(prefix)]
        time.sleep(0.05)
    return found


def tshark_check(path):
    r = subprocess.run(["tshark", "-r", path], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    frames = [l for l in r.stdout.splitlines() if l.strip()]
    assert frames, "empty capture"
    assert "Malformed" not in r.stdout, r.stdout
    return r.stdout


def test_point_to_point_link_comes_up_polls_and_carries_i_frames_both_ways():
    with IsdnBoard(lines=2, tei="fixed") as b:
        pcap = os.path.join(b.board.sim_dir, "line1.pcapng")
        b.board.ctl("linelink pcap 1 " + pcap)
        p = b.peer(1, "ptp", ["--activate"])
        p.wait("PRI DCHAN_UP")
        wait_l2(b, 1, 6)

        # Idle: the board's T203 (666 ticks) polls with RR P=1 and libpri answers F=1.
        mark = p.mark()
        p.wait("D rx 000101", timeout=12, after=mark)
        p.wait("D tx 000101", after=mark)
        wait_l2(b, 1, 6)

        # Network to board: a SETUP in an I frame reaches layer 3 as DL-DATA-INDICATION.
        p.send("call 2001 3001")
        call = p.wait("CALL id=")
        records = l3_records(b, "1:1:0:08", 5)
        assert records, "no SETUP reached layer 3"
        setup = bytes.fromhex(records[0].split(":")[3])
        assert setup[3] == 0x05
        cref = setup[2]

        # Board to network: RELEASE COMPLETE on the call's reference clears libpri's call.
        b.cmd("send 1 0801%02x5a08028090" % (cref | 0x80))
        p.wait("PRI HANGUP")
        sent = i_frames(p.since(mark), "rx")
        got = i_frames(p.since(mark), "tx")
        assert sent and got
        # k = 1 and in-sequence numbering: the board's N(S) counts up from its V(S).
        assert [f[0] for f in sent] == list(range(sent[0][0], sent[0][0] + len(sent)))
        assert sent[-1][1] == (got[-1][0] + 1) % 128  # it acknowledged libpri's last I frame
        b.board.ctl("linelink pcap 1 off")
        text = tshark_check(pcap)
        assert "Q.931" in text or "LAPD" in text


def test_lost_i_frame_is_recovered_by_t200():
    with IsdnBoard(lines=2, tei="fixed") as b:
        p = b.peer(1, "ptp", ["--activate"])
        p.wait("PRI DCHAN_UP")
        wait_l2(b, 1, 6)
        p.send("call 2001")
        p.wait("CALL id=")
        setups = l3_records(b, "1:1:0:08", 5)
        cref = bytes.fromhex(setups[-1].split(":")[3])[2] if setups else None
        assert cref is not None
        mark = p.mark()
        p.send("drop rx")
        p.wait("OK drop rx", after=mark)
        b.cmd("send 1 0801%02x5a08028090" % (cref | 0x80))
        dropped = p.wait("D drop rx", after=mark).split()[-1]
        # T200 (66 ticks): enquiry, libpri's final response, then the same frame again.
        p.wait("D rx " + dropped, timeout=5, after=mark)
        p.wait("PRI HANGUP", after=mark)
        assert b.state()["l2"][0] == "6"


def test_damaged_frame_from_the_network_is_dropped_and_recovered():
    with IsdnBoard(lines=2, tei="fixed") as b:
        p = b.peer(1, "ptp", ["--activate"])
        p.wait("PRI DCHAN_UP")
        wait_l2(b, 1, 6)
        b.board.ctl("peb damage 1 d")
        b.cmd("l3")
        p.send("call 2002")
        p.wait("CALL id=")
        # The first copy arrives damaged and is dropped; libpri's T200 sends it again.
        setups = l3_records(b, "1:1:0:08", 8)
        assert len(setups) == 1
        sent = [f for f in i_frames(p.since(0), "tx") if f[2][6:8] == "05"]
        assert len(sent) >= 2 and sent[0] == sent[1]  # the SETUP went out twice, same N(S)


def test_point_to_multipoint_assigns_a_tei_answers_checks_and_obeys_removal():
    with IsdnBoard(lines=2, tei="auto") as b:
        pcap = os.path.join(b.board.sim_dir, "line1.pcapng")
        b.board.ctl("linelink pcap 1 " + pcap)
        p = b.peer(1, "ptmp")
        p.wait("LINK connected")
        b.cmd("establish 1")
        p.wait("D rx fcff030f")  # identity request
        st = b.wait_state(lambda s: s["l2"][0] == "6", timeout=60)
        tei = int(st["tei"][0])
        assert 64 <= tei <= 126

        # Identity check for every TEI: answered with the own TEI.
        mark = p.mark()
        p.send("dsend feff030f000004ff")
        resp = p.wait("D rx fcff030f", after=mark).split()[-1]
        assert resp[12:] == "05%02x" % (tei << 1 | 1)

        # The network offers a call by broadcast UI; the board answers in an I frame on its TEI.
        p.send("call 2003")
        p.wait("CALL id=")
        setups = l3_records(b, "0:1:127:08", 5)
        assert setups
        cref = bytes.fromhex(setups[0].split(":")[3])[2]
        mark = p.mark()
        b.cmd("send 1 0801%02x01" % (cref | 0x80))  # ALERTING
        p.wait("PRI RINGING", after=mark)
        f = bytes.fromhex(p.wait("D rx 00%02x" % (tei << 1 | 1), after=mark).split()[-1])
        assert f[2] & 1 == 0  # an I frame with the assigned TEI

        # Identity remove of the own TEI, sent twice in a row as the network's removal
        # procedure does (a single copy can be lost; the second then names a TEI the
        # board no longer has): the link is released and the TEI dropped. The bound is only
        # there so that a board that never gets there ends the test.
        remove = "dsend feff030f000006%02x" % (tei << 1 | 1)
        p.send(remove)
        p.send(remove)
        b.wait_state(lambda s: s["l2"][0] == "0" and s["tei"][0] == "255", timeout=60)
        b.board.ctl("linelink pcap 1 off")
        tshark_check(pcap)


def test_point_to_multipoint_i_frames_both_ways_and_a_lost_frame_recovered_by_t200():
    with IsdnBoard(lines=2, tei="auto") as b:
        p = b.peer(1, "ptmp")
        p.wait("LINK connected")
        b.cmd("establish 1")
        st = b.wait_state(lambda s: s["l2"][0] == "6", timeout=60)
        tei = int(st["tei"][0])
        b.cmd("l3")
        p.send("call 2004")
        p.wait("CALL id=")
        setups = l3_records(b, "0:1:127:08", 5)
        assert setups, "the broadcast SETUP did not reach layer 3"
        cr = bytes.fromhex(setups[0].split(":")[3])[2] | 0x80
        mark = p.mark()
        # ALERTING goes out, but its first copy is lost: T200 recovers it.
        p.send("drop rx")
        p.wait("OK drop rx", after=mark)
        b.cmd("send 1 0801%02x01" % cr)
        dropped = p.wait("D drop rx", after=mark).split()[-1]
        p.wait("D rx " + dropped, timeout=5, after=mark)
        p.wait("PRI RINGING", after=mark)
        # CONNECT; libpri's CONNECT ACKNOWLEDGE comes back in an I frame on the board's TEI.
        b.cmd("send 1 0801%02x07" % cr)
        acks = l3_records(b, "1:1:%d:08" % tei, 5)
        assert acks and bytes.fromhex(acks[0].split(":")[3])[3] == 0x0F, acks
        sent = i_frames(p.since(mark), "rx")
        got = i_frames(p.since(mark), "tx")
        assert got, "no I frame from the network"
        # The board's frames count up from 0 (the lost one repeated with its own N(S)) and its
        # last frame acknowledges what libpri sent.
        distinct = sorted(set(f[0] for f in sent))
        assert distinct == list(range(len(distinct))), sent
        # The board acknowledges libpri's last I frame (RR response or a later I frame).
        want = (got[-1][0] + 1) % 128
        deadline = time.monotonic() + 3
        acked = False
        while time.monotonic() < deadline and not acked:
            for l in p.since(mark):
                m = re.match(r"D rx ([0-9a-f]+)$", l)
                f = bytes.fromhex(m.group(1)) if m else b""
                rr_or_i = len(f) >= 4 and (f[2] == 0x01 or not f[2] & 1)
                if rr_or_i and f[0] >> 2 == 0 and f[1] == (tei << 1 | 1) and f[3] >> 1 == want:
                    acked = True
            time.sleep(0.05)
        assert acked, p.since(mark)
        assert b.state()["l2"][0] == "6"
