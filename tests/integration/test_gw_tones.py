"""Call progress tones and DTMF of a call end to end: gwapp on the simulated board, libpri as
the network side of the lines (tools/ntpeer, which also plays and records the B channel's
voice) and the main-board peer on the LAN. The main board sends its tone tables, which make
the board configured; on a call answered on port 0 it plays ringback and then busy tone, and
what the line hears has the tables' frequencies, level and cadence; digits dialled on the line
reach the main board as digit events in order; digits the main board sends towards the line
are heard there in order."""

import time

from gw_board import CallBoard, incoming_call  # noqa: I001 (puts the peers on the path)
from test_dsp_voice import decode, dbm0, goertzel_db, on_off

import ipkts

CMD_TONE_RING, CMD_DTMF = 0x44, 0x47
EV_DIGIT, EV_FAX_TONE = 0xBB, 0x4A
RINGBACK, BUSY = 1, 2
# tone records (unit, repeat, on/off pairs) and their frequencies: tone 0 is none
CADENCES = [(10, 0xFF, []), (10, 0xFF, [(50, 100)]), (10, 0xFF, [(25, 25)])]
FREQUENCIES = [(0, 0), (440, 480), (480, 620)]
LEVEL_DBM0 = -23.2  # the default level index 17 of every tone
# the digit codes of the main board's digit events
EVENT_CODE = dict({str(d): d for d in range(1, 10)}, **{"0": 0x0A, "*": 0x0B, "#": 0x0C, "A": 0x10,
                                                          "B": 0x11, "C": 0x12, "D": 0x13})
# the digit codes of its DTMF commands: 1-9, 10 = 0, 11 = *, 12 = #, 13 = A
COMMAND_CODE = dict({str(d): d for d in range(1, 10)}, **{"0": 10, "*": 11, "#": 12, "A": 13})
DTMF = {"1": (697, 1209), "2": (697, 1336), "3": (697, 1477), "4": (770, 1209), "5": (770, 1336),
        "6": (770, 1477), "7": (852, 1209), "8": (852, 1336), "9": (852, 1477), "0": (941, 1336),
        "*": (941, 1209), "#": (941, 1477), "A": (697, 1633)}


def cadence_table(flag, records):
    body = bytes([flag])
    for unit, repeat, pairs in records:
        r = [unit, repeat]
        for on, off in pairs:
            r += [on, off]
        body += bytes((r + [0] * 10)[:10])
    return ipkts.ie(0x13, body)


def frequency_table(entries):
    return ipkts.ie(0x16, b"".join(f1.to_bytes(2, "big") + f2.to_bytes(2, "big") for f1, f2 in entries))


def wait_output(b, text, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in b.board.gwapp_output():
            return
        time.sleep(0.1)
    raise AssertionError("gwapp never said %r:\n%s" % (text, b.board.gwapp_output()[-3000:]))


def send_tables(b):
    cid = b.peer.call_ids[0]
    b.peer.send(ipkts.Message(cid, ipkts.CMD_TONE_CADENCE, cadence_table(1, CADENCES)))
    b.peer.send(ipkts.Message(cid, ipkts.CMD_TONE_CADENCE, cadence_table(0x82, [])))
    b.peer.send(ipkts.Message(cid, ipkts.CMD_TONE_FREQUENCY, frequency_table(FREQUENCIES)))
    wait_output(b, "Process_IPKTS_Msg : g_bSetCadence >>> TRUE")


def tone_ring(b, port, tone, on):
    b.peer.send(ipkts.Message(b.peer.call_ids[port], CMD_TONE_RING, ipkts.ie(0x1C, [tone, 1 if on else 0])))


def record(nt, path, seconds, during):
    """What the line hears while during() plays: at least the given seconds of it, however
    slowly a loaded machine's voice path delivers them."""
    nt.send("vrecord 1 %s" % path)
    nt.wait("OK vrecord")
    during()
    want = int(seconds * 8000)
    deadline = time.monotonic() + 3 * seconds + 10
    while (path.stat().st_size if path.exists() else 0) < want:
        have = path.stat().st_size if path.exists() else 0
        assert time.monotonic() < deadline, "the line's recording holds %d of the %d samples measured" % (have, want)
        time.sleep(0.05)
    nt.send("vrecord 1 off")
    nt.wait("OK vrecord 1 off")
    return decode(path.read_bytes())


def check_cadence(x, freqs, on_ms, off_ms, others):
    runs = on_off(x)
    inner = runs[1:-1]  # the first and last may be cut by the recording
    assert len(inner) >= 3, runs
    for on, at, n in inner:
        ms = n / 8
        assert abs(ms - (on_ms if on else off_ms)) <= 20, (ms, runs)
        if on:
            seg = x[at + 160:at + n - 160]
            for f in freqs:
                assert abs(dbm0(goertzel_db(seg, f)) - LEVEL_DBM0) < 1.5, (f, dbm0(goertzel_db(seg, f)))
            for f in others:
                assert dbm0(goertzel_db(seg, f)) < -40, f


def heard_digits(x):
    """The DTMF digits in a recording, by the loudest row and column tone of each run of sound."""
    out = []
    for on, at, n in on_off(x):
        if not on or n < 240:
            continue
        seg = x[at + 40:at + n - 40]
        best = max(DTMF, key=lambda d: goertzel_db(seg, DTMF[d][0]) + goertzel_db(seg, DTMF[d][1]))
        out.append(best)
    return "".join(out)


class ToneBoard(CallBoard):
    """A call board whose main board allows T.38, so that fax tones are forwarded."""

    def configure(self, ports=4, **kw):
        return super().configure(ports=ports, t38=True, **kw)


def events_of(b, code, port, mark):
    return [m.area[0] for _, m in b.peer.events(mark) if m.code == code and m.call_id == b.peer.call_ids[port]
            and m.area]


def wait_events(b, code, port, mark, count, timeout=15.0):
    deadline = time.monotonic() + timeout
    got = events_of(b, code, port, mark)
    while len(got) < count and time.monotonic() < deadline:
        time.sleep(0.1)
        got = events_of(b, code, port, mark)
    return got


def port0_channel(b):
    """The DSP model's view of port 0's connection (time slot 0)."""
    for ch in range(16):
        d = b.board.ctl("dsp conn %d" % ch)
        if "type=2 slot=0 " in d:
            return d
    raise AssertionError("no connection on time slot 0")


def words_of(conn):
    """The DSP words of a connection as port0_channel() shows it: {"8002": "30", ...}."""
    return dict(w.split("=") for w in conn.split(" words: ")[1].split())


def tone_off(b):
    """Returns once the DSP plays no tone on port 0 any more (so that the next recording
    begins without the last tone's tail)."""
    assert b.board.wait_for(lambda: "tone=off" in port0_channel(b), 10), port0_channel(b)


def test_tones_and_digits_of_a_call(tmp_path):
    with ToneBoard() as b:
        send_tables(b)
        incoming_call(b, 0, 1, 1)
        nt = b.nt[1]
        nmark = nt.mark()
        nt.send("voice 1 on")
        nt.wait("OK voice 1 on", after=nmark)

        ringback = record(nt, tmp_path / "ringback.alaw", 4.0, lambda: tone_ring(b, 0, RINGBACK, True))
        tone_ring(b, 0, RINGBACK, False)
        tone_off(b)
        busy = record(nt, tmp_path / "busy.alaw", 2.5, lambda: tone_ring(b, 0, BUSY, True))
        tone_ring(b, 0, BUSY, False)
        tone_off(b)

        # digits dialled on the line: one digit event each, in order
        digits = "1234567890*#ABCD"
        mark = b.mark()
        nt.send("vdtmf 1 %s 60 60" % digits)
        want = [EVENT_CODE[d] for d in digits]
        got = wait_events(b, EV_DIGIT, 0, mark, len(want))
        assert got == want, (got, b.board.gwapp_output()[-3000:])

        # fax tones from the line, reported at their end: a calling tone, then an answer tone,
        # which also switches the port to fax handling (fixed jitter buffer, fax echo)
        mark = b.mark()
        nt.send("vtone 1 1100 0 -10 600")
        nt.send("vsilence 1 600")
        nt.send("vtone 1 2100 0 -10 1500")
        nt.send("vsilence 1 600")
        got = wait_events(b, EV_FAX_TONE, 0, mark, 2)
        assert got == [1, 4], (got, b.board.gwapp_output()[-3000:])
        wait_output(b, "DEBUG <<<<<<<<< AUTO FAX MODE >>>>>>>>>>>")
        fax = port0_channel(b)

        # digits of the main board towards the line, queued and played one after the other
        sent = "159#0A"
        dtmf = record(nt, tmp_path / "dtmf.alaw", 2.5, lambda: [
            b.peer.send(ipkts.Message(b.peer.call_ids[0], CMD_DTMF, ipkts.ie(0x1C, [COMMAND_CODE[d]])))
            for d in sent])

        # DTMF transport mode, codec and packetization, modem handling of the port
        # Each is read once the DSP shows it taken (checked in full below).
        settings = []
        for code, area, taken in (
                (0x48, ipkts.ie(0x0A, [1]),
                 lambda c: words_of(c).get("8002") == "30" and int(words_of(c).get("805b", "0"), 16) & 1),
                (0x49, ipkts.ie(0x1B, [8]) + ipkts.ie(0x2C, [2]), lambda c: "8001=230," in c and "8000=1,880," in c),
                (0x4D, bytes([3, 0]), lambda c: "8090=28,28,28," in c and "80e3=0" in c)):
            b.peer.send(ipkts.Message(b.peer.call_ids[0], code, area))
            b.board.wait_for(lambda taken=taken: taken(port0_channel(b)), 10)
            settings.append(port0_channel(b))

    assert "8090=3c,3c,3c," in fax and "80e3=0" in fax, fax
    # the settings commands as the DSP kept their words
    words = words_of(settings[0])
    assert words["8002"] == "30" and int(words["805b"], 16) & 1, settings[0]
    assert "8001=230," in settings[1] and "8000=1,880," in settings[1], settings[1]
    assert "8090=28,28,28," in settings[2] and "80e3=0" in settings[2], settings[2]
    check_cadence(ringback, (440, 480), 500, 1000, (620,))
    check_cadence(busy, (480, 620), 250, 250, (440,))
    assert heard_digits(dtmf) == sent, on_off(dtmf)
