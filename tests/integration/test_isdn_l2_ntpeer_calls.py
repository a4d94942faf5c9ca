"""The network-side peer's call commands over the board's data link: a call from the network
(SETUP answered by the board's messages) and a call from the board (answered by the peer's
proceed, alert and answer), each cleared by the peer."""

import time

from isdn_peers import IsdnBoard


def l3_messages(b, want_type, timeout=5.0):
    """Q.931 messages of message type want_type that layer 2 handed up on line 1."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = []
        for r in b.cmd("l3").split():
            code, line, tei, data = r.split(":")
            m = bytes.fromhex(data)
            if code in ("0", "1") and line == "1" and len(m) >= 4 and m[3] == want_type:
                found.append(m)
        if found:
            return found
        time.sleep(0.05)
    raise AssertionError("no message type 0x%02x reached layer 3" % want_type)


def up(b):
    p = b.peer(1, "ptp", ["--activate"])
    p.wait("PRI DCHAN_UP")
    b.wait_state(lambda s: s["l2"][0] == "6")
    b.cmd("l3")
    return p


def test_call_from_the_network_answered_by_the_board_then_cleared_by_the_peer():
    with IsdnBoard(lines=2, tei="fixed") as b:
        p = up(b)
        p.send("call 2001 3001 1")
        cid = p.wait("CALL id=").split("=")[1]
        setup = l3_messages(b, 0x05)[0]
        cr = setup[2] | 0x80  # the board answers on the network's call reference
        for mtype, event in ((0x02, "PRI PROCEEDING"), (0x01, "PRI RINGING"),
                             (0x07, "PRI ANSWER")):
            mark = p.mark()
            extra = "180189" if mtype == 0x02 else ""  # channel: B1, exclusive
            b.cmd("send 1 0801%02x%02x%s" % (cr, mtype, extra))
            p.wait(event, after=mark)
        p.send("hangup %s" % cid)
        disc = l3_messages(b, 0x45)[0]
        assert disc[2] == setup[2]  # the network's reference, sent by the originating side


def test_call_from_the_board_proceeded_alerted_and_answered_by_the_peer():
    with IsdnBoard(lines=2, tei="fixed") as b:
        p = up(b)
        # SETUP: speech, B1 preferred, called number 2001.
        setup = bytes([0x08, 0x01, 0x01, 0x05, 0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x01, 0x81,
                       0x70, 0x05, 0x80]) + b"2001"
        b.cmd("send 1 " + setup.hex())
        ring = p.wait("PRI RING id=")
        cid = ring.split("id=")[1].split()[0]
        for command, mtype in (("proceed", 0x02), ("alert", 0x01), ("answer", 0x07)):
            p.send("%s %s 1" % (command, cid))
            m = l3_messages(b, mtype)[0]
            assert m[2] == 0x81, "%s on the board's call reference" % command
        p.send("hangup %s 16" % cid)
        assert l3_messages(b, 0x45)[0][2] == 0x81
        p.send("restart 1")
        rst = l3_messages(b, 0x46)[0]
        assert rst[1] == 1 and rst[2] & 0x7F == 0  # the global call reference


def test_network_call_without_a_channel_offers_any_and_one_naming_no_channel_is_refused():
    # (channel argument, expected Channel identification octet, board's answer)
    rows = (("", 0x83, "setup event"), (" 0", 0x80, "cause 34"))
    for arg, octet, answer in rows:
        with IsdnBoard(lines=2, tei="fixed", with_l3=True) as b:
            p = b.peer(1, "ptp", ["--activate"])
            p.wait("PRI DCHAN_UP")
            mark = p.mark()
            p.send("call 2001 3001" + arg)
            setup = bytes.fromhex(p.wait("D tx 0201", after=mark).split()[-1])
            i = setup.find(bytes([0x18, 0x01]))
            assert i > 0 and setup[i + 2] == octet, (arg, setup.hex())
            if answer == "cause 34":
                assert "cause=34" in p.wait("PRI HANGUP", after=mark), arg
                assert b.cmd("events") == "", arg
                continue
            deadline = time.monotonic() + 5
            events = ""
            while time.monotonic() < deadline and not events:
                events = b.cmd("events")
                time.sleep(0.05)
            assert events.startswith("0:165:"), (arg, events)  # SETUP for B1's port
