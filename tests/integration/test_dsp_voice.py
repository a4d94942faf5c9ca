"""The TDM voice path end to end: tools/ntpeer on a line sends and records transparent
B-channel octets, tools/dspdrive drives the DSP library against the board's DSP model (the
gateway's own DSP set-up comes later; tools/isdnrun stands in for gwapp). A tone played on a
connection is measured in what ntpeer recorded (frequencies, level, cadence); DTMF digits
sent by ntpeer come back as tone events in order; two lines at once do not cross."""

import math
import os
import signal
import subprocess
import time

import pytest

from isdn_peers import IsdnBoard
from vexa_board import _build_dir

DSPDRIVE = os.path.join(_build_dir(), "tools", "dspdrive", "dspdrive")
DIGITS = "0123456789*#ABCD"


def _alaw_table():
    out = []
    for a in range(256):
        a ^= 0x55
        seg = (a >> 4) & 7
        t = ((a & 0x0F) << 4) + 8
        if seg:
            t = (t + 0x100) << (seg - 1)
        out.append(t if a & 0x80 else -t)
    return out


ALAW = _alaw_table()


def decode(octets):
    return [ALAW[o] for o in octets]


def goertzel_db(x, freq):
    """Level of freq in x, dB relative to a full-scale sine (A-law octets decoded to 16 bits)."""
    k = 2 * math.cos(2 * math.pi * freq / 8000.0)
    s1 = s2 = 0.0
    for v in x:
        s1, s2 = v + k * s1 - s2, s1
    p = s1 * s1 + s2 * s2 - k * s1 * s2
    amp = 2 * math.sqrt(max(p, 0.0)) / len(x)
    return 20 * math.log10(max(amp, 1e-9) / 32768.0)


def dbm0(db_fs):
    # 0 dBm0 on A-law is 3.14 dB below a full-scale sine.
    return db_fs + 3.14


def rms_dbm0(x):
    p = sum(v * v for v in x) / max(len(x), 1)
    return dbm0(10 * math.log10(max(2 * p, 1e-9) / 32768.0 ** 2))


def on_off(x, block=40):
    """[on, start sample, samples] runs of 5 ms blocks with sound (above -45 dBm0) or not."""
    runs = []
    for at in range(0, len(x) - block + 1, block):
        on = rms_dbm0(x[at:at + block]) > -45
        if runs and runs[-1][0] == on:
            runs[-1][2] += block
        else:
            runs.append([on, at, block])
    # A silent gap shorter than 20 ms inside a tone is a late block of a loaded machine's
    # voice path, not the cadence (whose pauses are 100 ms and more): join it to the tone.
    joined = []
    for r in runs:
        if (joined and joined[-1][0] and not r[0] and r[2] < 4 * block) or (joined and joined[-1][0] and r[0]):
            joined[-1][2] += r[2]
        else:
            joined.append(list(r))
    return joined


class Rig:
    def __init__(self, lines=2):
        self.b = IsdnBoard(lines=lines, tei="fixed")
        self.peers = {}

    def peer(self, line):
        p = self.b.peer(line, "ptp", ["--activate"])
        p.wait("L1 up")
        self.peers[line] = p
        return p

    def drive(self, *args, timeout=30):
        env = dict(os.environ, VEXA_ROOT=self.b.board.root)
        r = self.b.board.run_in_board([DSPDRIVE] + [str(a) for a in args], capture_output=True, text=True,
                                      timeout=timeout, env=env)
        assert r.returncode == 0, r.stdout + r.stderr
        return r.stdout.splitlines()

    def start_drive(self, *args):
        env = dict(os.environ, VEXA_ROOT=self.b.board.root)
        return self.b.board.popen_in_board([DSPDRIVE] + [str(a) for a in args], stdout=subprocess.PIPE,
                                           stderr=subprocess.STDOUT, text=True, env=env)

    def ctl(self, command):
        return self.b.board.ctl(command)

    def __enter__(self):
        self.b.__enter__()
        return self

    def __exit__(self, *exc):
        return self.b.__exit__(*exc)


def wait_line(proc, word, timeout=15):
    deadline = time.monotonic() + timeout
    lines = []
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line.rstrip())
        if word in line:
            return lines
    raise AssertionError("dspdrive: no %r; output:\n%s" % (word, "\n".join(lines)))


def stall(pid, rec, at_samples, seconds):
    """Stops a process for a while once the recording holds at_samples: what a loaded
    machine does to it."""
    deadline = time.monotonic() + 15
    while not rec.exists() or rec.stat().st_size < at_samples:
        assert time.monotonic() < deadline, "the recording never reached %d samples" % at_samples
        time.sleep(0.01)
    os.kill(pid, signal.SIGSTOP)
    try:
        time.sleep(seconds)
    finally:
        os.kill(pid, signal.SIGCONT)


def record_cadence(tmp_path, stalled=None):
    """Plays the cadence on line 1 B1 and records it there; stalled ("peer" or "board") is
    stopped for 300 ms while it plays. Returns the recording, dspdrive's output and the
    board's counters of the line."""
    with Rig() as r:
        p = r.peer(1)
        rec = tmp_path / "b1.alaw"
        p.send("voice 1 on")
        p.send("vrecord 1 %s" % rec)
        p.wait("OK vrecord")
        # 425 Hz at -10 dBm0 and 1400 Hz at -22 dBm0: 300 ms on, 200 ms off; then 500 ms of
        # 1000 Hz alone at -13 dBm0 and 100 ms off. The wait ends halfway into the third
        # 1000 Hz tone, so that a stop a little late still cuts that tone and no other.
        drv = r.start_drive("--conn", "0:0", "--play", "0:425/100/1400/220/300/200,1000/130/0/0/500/100",
                            "--wait", "2950")
        wait_line(drv, "ready")
        if stalled:
            stall(p.proc.pid if stalled == "peer" else r.b.board.proc.pid, rec, 6400, 0.3)
        out = drv.communicate(timeout=30)[0]
        p.send("vrecord 1 off")
        p.wait("OK vrecord 1 off")
        x = decode(rec.read_bytes())
        counters = "line link: %s; line chip: %s" % (r.ctl("linelink status 1"), r.ctl("peb status 1"))
    assert "done" in out, out
    return x, counters


def check_cadence(x, counters):
    runs = on_off(x)
    # The cadence repeats: 300 ms on, 200 off, 500 on, 100 off. Whole runs only: the first
    # is the silence before the tone, the last run of sound is cut where dspdrive stopped the
    # tone, and what follows it is the recording's silent tail.
    last_sound = max([i for i, rr in enumerate(runs) if rr[0]], default=0)
    inner = runs[1:last_sound]
    why = "runs [on, start, samples] %s of a recording of %d samples (%.2f s); %s" % (runs, len(x), len(x) / 8000.0,
                                                                                     counters)
    assert len(inner) >= 6, why
    kinds = []
    for on, at, n in inner:
        ms = n / 8
        if on:
            # Each tone of the cadence is 300 ms or more; it is measured 50 ms inside its ends.
            assert n >= 1600, "a run of sound of %d samples is shorter than any tone: %s" % (n, why)
            seg = x[at + 400:at + n - 400]
            two = dbm0(goertzel_db(seg, 425)) > -20
            kinds.append("A" if two else "B")
            want = 300 if two else 500
            if two:
                assert abs(dbm0(goertzel_db(seg, 425)) + 10) < 1.5, why
                assert abs(dbm0(goertzel_db(seg, 1400)) + 22) < 1.5, why
                assert dbm0(goertzel_db(seg, 1000)) < -40, why
            else:
                assert abs(dbm0(goertzel_db(seg, 1000)) + 13) < 1.5, why
                assert dbm0(goertzel_db(seg, 425)) < -40, why
        else:
            want = 200 if kinds and kinds[-1] == "A" else 100
        assert abs(ms - want) <= 10, (ms, want, why)
    assert "A" in kinds and "B" in kinds, why


def test_a_tone_on_a_connection_is_heard_on_its_line_with_its_cadence(tmp_path):
    check_cadence(*record_cadence(tmp_path))


@pytest.mark.parametrize("stalled", ["peer", "board"])
def test_a_stalled_peer_or_board_delays_the_tone_but_cuts_nothing_out_of_it(tmp_path, stalled):
    # A stall of either end delays the line's octets; none is lost on the way or replaced by
    # silence, so the cadence is whole in the recording.
    x, counters = record_cadence(tmp_path, stalled)
    check_cadence(x, counters)
    assert " send_failed=0 " in counters, counters


def loudest(x):
    """The middle half second of the longest run of sound in x."""
    on, at, n = max((rr for rr in on_off(x) if rr[0]), key=lambda rr: rr[2])
    assert n >= 4000, on_off(x)
    return x[at + n // 2 - 2000:at + n // 2 + 2000]


def tone_events(lines, conn):
    return [int(l.split()[-1]) for l in lines if l.startswith("event 1 conn %d " % conn)]


def test_dtmf_digits_and_a_fax_tone_from_the_line_arrive_as_tone_events_in_order():
    with Rig() as r:
        p = r.peer(1)
        p.send("voice 1 on")
        # 16 digits and their ends, the short digit is not one, 7 and its end, CNG and its end.
        drv = r.start_drive("--conn", "0:0", "--events", "36", "--wait", "20000")
        wait_line(drv, "ready")
        p.send("vdtmf 1 %s 60 60" % DIGITS)
        p.send("vdtmf 1 5 10 100")
        p.send("vdtmf 1 7 60 60")
        p.send("vtone 1 1100 0 -10 500")
        p.send("vsilence 1 600")
        out = drv.communicate(timeout=40)[0].splitlines()
    got = tone_events(out, 0)
    want = []
    for d in list(range(16)) + [7, 0x20]:
        want += [d, 0xFF]
    assert got == want, "\n".join(out)


def test_two_lines_at_once_keep_to_their_own_time_slots(tmp_path):
    with Rig() as r:
        p1, p2 = r.peer(1), r.peer(2)
        for p, rec in ((p1, tmp_path / "l1.alaw"), (p2, tmp_path / "l2.alaw")):
            p.send("voice 2 on")
            p.send("vrecord 2 %s" % rec)
            p.wait("OK vrecord")
        # Line 1 B2 is slot 1, line 2 B2 is slot 5.
        drv = r.start_drive("--conn", "1:1", "--conn", "3:5", "--play", "1:600/100/0/0/1000/0",
                            "--play", "3:1300/100/0/0/1000/0", "--events", "4", "--wait", "8000",
                            "--hold", "1500")
        wait_line(drv, "ready")
        p1.send("vdtmf 2 1 60 60")
        p2.send("vdtmf 2 9 60 60")
        out = drv.communicate(timeout=30)[0].splitlines()
        for p in (p1, p2):
            p.send("vrecord 2 off")
            p.wait("OK vrecord 2 off")
        l1 = decode((tmp_path / "l1.alaw").read_bytes())
        l2 = decode((tmp_path / "l2.alaw").read_bytes())
    assert tone_events(out, 1) == [1, 0xFF], "\n".join(out)
    assert tone_events(out, 3) == [9, 0xFF], "\n".join(out)
    mid1, mid2 = loudest(l1), loudest(l2)
    assert abs(dbm0(goertzel_db(mid1, 600)) + 10) < 1.5
    assert dbm0(goertzel_db(mid1, 1300)) < -40
    assert abs(dbm0(goertzel_db(mid2, 1300)) + 10) < 1.5
    assert dbm0(goertzel_db(mid2, 600)) < -40


def dropped(r, line):
    return int(r.ctl("peb status %d" % line).split("voice_dropped=")[1].split()[0])


def test_bad_transparent_messages_are_dropped_and_the_board_goes_on():
    import socket
    with Rig() as r:
        # Line 2 is plugged but not active.
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.connect(os.path.join(r.b.board.sim_dir, "line2.sock"))
        s.send(bytes([0x05]) + bytes([0xD5]) * 80)
        assert r.b.board.wait_for(lambda: dropped(r, 2) >= 1, 10), r.ctl("peb status 2")
        assert dropped(r, 2) == 1
        s.close()
        p = r.peer(1)
        p.send("vsend 1 1024")
        p.wait("OK vsend 1 1024")
        for n in (1025, 0):
            p.send("vsend 1 %d" % n)
            p.wait("OK vsend 1 %d" % n)
        deadline = time.monotonic() + 5
        while dropped(r, 1) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        st = r.ctl("peb status 1")
        assert dropped(r, 1) == 2, st
        assert "voice=1,0" in st and "voice_rx=1024 " in st, st
        assert r.ctl("ping") == "pong"


def test_cng_from_the_line_switches_an_armed_connection_to_t38():
    with Rig() as r:
        p = r.peer(1)
        p.send("voice 1 on")
        drv = r.start_drive("--conn", "2:0", "--auto-t38", "2:1", "--events", "1", "--wait", "15000")
        wait_line(drv, "ready")
        p.send("vtone 1 1100 0 -10 500")
        p.send("vsilence 1 300")
        out = drv.communicate(timeout=30)[0].splitlines()
    assert "event 13 conn 2 status 0 trigger 1" in out, "\n".join(out)
    assert not tone_events(out, 2), "\n".join(out)
