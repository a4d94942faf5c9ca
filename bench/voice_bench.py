#!/usr/bin/python3
"""Voice load: eight calls at once on a four-line board (both B channels of every line, libpri
on each line, the main-board peer on the LAN), each connected both ways in PCMA with 20 ms
packets. The line plays a 1 kHz tone with a marked burst now and then (silence, then 300 ms
of tone); tools/rtpend in the peer namespace sends a tone back and receives the board's RTP.
The board's RTP goes to a plain UDP forwarder in the peer namespace first, which hands every
datagram on to the endpoint: the same packets, carried by the simplest program that can.

Printed, beside the aims (nothing lost, jitter under 1 ms, added delay under 10 ms):
  - per stream and in total, from `tshark -z rtp,streams` on the peer side of the LAN: packets,
    lost, sequence errors, maximum and mean jitter (the board's output, before the forwarder);
  - the delay from the line to the endpoint minus the packet time, over the marked bursts:
    from the moment the burst's first octets left the line peer to the arrival of the first
    RTP packet carrying it at the endpoint (the forwarder's hop included); and the same from
    the moment the last sample of that packet left the line (where in its packet the burst
    began does not count then);
  - the CPU of gwapp and simboard over the run, beside the forwarder's, as a share of one
    core and per packet carried.

    bench/voice_bench.py [--seconds S]    (as root; build/ first; one marked burst per call)
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
os.environ.setdefault("VEXA_SOURCE", SOURCE)
os.environ.setdefault("VEXA_BUILD", os.path.join(SOURCE, "build"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "integration"))
sys.path.insert(0, os.path.join(SOURCE, "tools", "mbpeer"))
import ipkts  # noqa: E402
import voice_peers as vp  # noqa: E402
from isdn_peers import NtPeer  # noqa: E402
from gw_board import incoming_call  # noqa: E402
from gw_board import GwBoard  # noqa: E402
from voice_peers import RX, TX, RtpEnd  # noqa: E402

BOARD = "10.10.10.253"
PEER = "10.10.10.2"
PTIME = 20
BURST_MS = 300
PORTS = [(2 * (line - 1) + ch - 1, line, ch) for line in (1, 2, 3, 4) for ch in (1, 2)]

FORWARDER = r"""
import select, socket, sys
pairs = [tuple(int(x) for x in p.split(":")) for p in sys.argv[2:]]
socks = {}
for listen, to in pairs:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.bind((sys.argv[1], listen))
    socks[s.fileno()] = (s, (sys.argv[1], to))
print("ready", flush=True)
poller = select.epoll()
for fd in socks:
    poller.register(fd, select.EPOLLIN)
while True:
    for fd, _ in poller.poll():
        s, to = socks[fd]
        try:
            while True:
                s.sendto(s.recv(2048, socket.MSG_DONTWAIT), to)
        except BlockingIOError:
            pass
"""


class TimedNtPeer(NtPeer):
    """ntpeer whose output lines also carry their arrival on this host's monotonic clock."""

    def _read(self):
        self.arrivals = []
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))
                self.arrivals.append(time.monotonic())

    def clock_offset(self, tries=20):
        """Host monotonic minus ntpeer's own clock (its output's time stamps), the smallest seen
        over a few command round trips."""
        best = None
        for _ in range(tries):
            mark = self.mark()
            self.send("silent off")  # its default: changes nothing
            self.wait("OK silent", after=mark)
            with self.lock:
                for i in range(mark, len(self.lines)):
                    if "OK silent" in self.lines[i]:
                        off = self.arrivals[i] - float(self.lines[i][:8])
                        best = off if best is None else min(best, off)
            time.sleep(0.01)
        return best


class FourLineBoard(GwBoard):
    def __init__(self):
        super().__init__(lines=4, wd_first_ms=0, wd_timeout_ms=0)
        self.nt = {}
        try:
            self.configure(ports=8)
            for p in range(8):
                self.peer.send(ipkts.line_attributes(self.peer.call_ids[p], False))
            for line in (1, 2, 3, 4):
                self.nt[line] = TimedNtPeer(os.path.join(self.board.sim_dir, "line%d.sock" % line), "ptp",
                                            ["--activate"])
            for line in (1, 2, 3, 4):
                self.nt[line].wait("PRI DCHAN_UP", timeout=30)
        except Exception:
            self.close()
            raise

    def close(self):
        for p in self.nt.values():
            p.stop()
        self.nt = {}
        super().close()

    q931 = None  # set below from the two-line board of the call tests

    def event(self, port, code, start, timeout=10.0):
        want = self.peer.call_ids[port]
        m = self.peer.wait_event(code, timeout=timeout, start=start, pred=lambda m: m.call_id == want)
        assert m is not None, "no event %02x on port %d" % (code, port)
        return m


def _q931(self, port, mtype, ies=b""):
    from gw_board import COMMAND
    self.peer.send(ipkts.q931(self.peer.call_ids[port], COMMAND[mtype], bytes([mtype]) + ies))


FourLineBoard.q931 = _q931


def cpu_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # utime, stime, and the children's (simboard's threads are its own; gwapp is separate)
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return 0


def end_port(port):
    return 21000 + 2 * port


def fwd_port(port):
    return 22000 + 2 * port


def ssrc(port):
    return 0x5EC0DE00 + port


def rtp_streams(pcap, ports):
    """tshark's RTP stream table: {(src port, dst port): {...}} with max and mean jitter in ms."""
    args = ["tshark", "-n", "-q", "-r", pcap]
    for p in ports:
        args += ["-d", "udp.port==%d,rtp" % p]
    args += ["-z", "rtp,streams"]
    out = subprocess.run(args, capture_output=True, text=True, timeout=300).stdout
    rows = {}
    # start, end, source address and port, destination address and port, SSRC, payload,
    # packets, lost (share), min/mean/max delta, min/mean/max jitter (ms), problems
    row = re.compile(r"^\s*[\d.]+\s+[\d.]+\s+\S+\s+(\d+)\s+\S+\s+(\d+)\s+(0x[0-9a-fA-F]+)\s+.+?\s+(\d+)\s+"
                     r"(-?\d+)\s+\(.*?\)\s+[\d.]+\s+[\d.]+\s+([\d.]+)\s+[\d.]+\s+([\d.]+)\s+([\d.]+)\s*(X?)")
    for line in out.splitlines():
        m = row.match(line)
        if m:
            rows[(int(m.group(1)), int(m.group(2)))] = {
                "ssrc": m.group(3), "packets": int(m.group(4)), "lost": int(m.group(5)),
                "max_delta": float(m.group(6)), "mean_jitter": float(m.group(7)),
                "max_jitter": float(m.group(8)), "problem": m.group(9) == "X"}
    return rows, out


def seq_errors(pcap, ports):
    """Sequence errors (a step other than 1) per (src port, dst port), from the packets."""
    args = ["tshark", "-n", "-r", pcap]
    for p in ports:
        args += ["-d", "udp.port==%d,rtp" % p]
    args += ["-Y", "rtp", "-T", "fields", "-e", "udp.srcport", "-e", "udp.dstport", "-e", "rtp.seq"]
    out = subprocess.run(args, capture_output=True, text=True, timeout=300).stdout
    last, errs = {}, {}
    for line in out.splitlines():
        w = line.split()
        if len(w) != 3:
            continue
        k, s = (int(w[0]), int(w[1])), int(w[2])
        if k in last and (s - last[k]) & 0xFFFF != 1:
            errs[k] = errs.get(k, 0) + 1
        errs.setdefault(k, 0)
        last[k] = s
    return errs


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=60.0)
    a = ap.parse_args()
    seconds = max(a.seconds, 8.0)
    tmp = tempfile.mkdtemp(prefix="voice-bench-")

    with FourLineBoard() as b:
        for port, line, ch in PORTS:
            incoming_call(b, port, line, ch)
        fwd = b.board.popen_in_peer(
            [sys.executable, "-c", FORWARDER, PEER] + ["%d:%d" % (fwd_port(p), end_port(p)) for p, _, _ in PORTS],
            stdout=subprocess.PIPE, text=True)
        assert fwd.stdout.readline().strip() == "ready"
        pcap = os.path.join(tmp, "lan.pcapng")
        cap = b.board.popen_in_peer(["tshark", "-n", "-q", "-i", "lan0", "-w", pcap, "-f", "udp"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        time.sleep(1.5)  # tshark's start
        for port, line, ch in PORTS:
            b.peer.send(vp.connect(b.peer.call_ids[port], PEER, fwd_port(port), 1, RX, ptime=PTIME,
                                   ssrc=ssrc(port)))
            b.peer.send(vp.connect(b.peer.call_ids[port], PEER, fwd_port(port), 1, TX, ptime=PTIME,
                                   ssrc=ssrc(port)))
        offsets = {line: b.nt[line].clock_offset() for line in (1, 2, 3, 4)}
        ends = {}
        for port, line, ch in PORTS:
            b.nt[line].send("voice %d on" % ch)
            ends[port] = RtpEnd(b.board, "--bind", "%s:%d" % (PEER, end_port(port)),
                                "--to", "%s:%d" % (BOARD, vp.own_rtp_port(port)), "--codec", "pcma",
                                "--ptime", PTIME, "--ssrc", "0x%08x" % ssrc(port), "--tone", "1400/-10",
                                "--seconds", seconds, "--skip", 1500, "--onset", "-30")
        pids = {"gwapp": b.board.gwapp_pid(), "simboard": b.board.proc.pid, "forwarder": fwd.pid}
        t0 = time.monotonic()
        cpu0 = {k: cpu_ticks(p) for k, p in pids.items() if p}

        # One burst per call at a time: rtpend reports the first onset only, so each call gets
        # its burst in its own window and the endpoint run of the window measures it.
        delays = []
        per_call = max(1.0, (seconds - 4.0) / len(PORTS))
        starts = {}
        time.sleep(2.0)
        for port, line, ch in PORTS:
            nt = b.nt[line]
            mark = nt.mark()
            nt.send("vtone %d 1000 0 -10 %d" % (ch, BURST_MS))
            nt.wait("VOICE %d idle" % ch, after=mark, timeout=5)
            # the chunk that ends the burst is sent as "idle" is printed; the first one went
            # out (burst - 10 ms) before it
            with nt.lock:
                for l in nt.lines[mark:]:
                    if "VOICE %d idle" % ch in l:
                        starts[port] = float(l[:8]) - (BURST_MS - 10) / 1000.0 + offsets[line]
            time.sleep(max(0.0, per_call - BURST_MS / 1000.0))
        rest = t0 + seconds - time.monotonic()
        if rest > 0:
            time.sleep(rest)
        elapsed = time.monotonic() - t0
        cpu1 = {k: cpu_ticks(p) for k, p in pids.items() if p}
        results = {p: e.result(timeout=seconds + 30) for p, e in ends.items()}
        time.sleep(0.5)
        cap.terminate()
        cap.wait(timeout=10)
        fwd.kill()
        fwd.wait()
        relay = b.board.ctl("relay stat")

    hz = os.sysconf("SC_CLK_TCK")
    ports = [vp.own_rtp_port(p) for p, _, _ in PORTS] + [fwd_port(p) for p, _, _ in PORTS]
    streams, raw = rtp_streams(pcap, ports)
    errs = seq_errors(pcap, ports)
    print("voice_bench: %d calls, PCMA %d ms, %.0f s (relay: %s)" % (len(PORTS), PTIME, elapsed, relay))
    print("%-22s %8s %6s %8s %10s %10s" % ("stream board->peer", "packets", "lost", "seq_err", "jitter_max",
                                           "jitter_avg"))
    total = {"packets": 0, "lost": 0, "seq": 0, "jmax": 0.0, "missing": 0}
    for port, line, ch in PORTS:
        k = (vp.own_rtp_port(port), fwd_port(port))
        s = streams.get(k)
        if not s:
            print("port %d (line %d B%d)   no stream seen" % (port, line, ch))
            total["missing"] += 1
            continue
        e = errs.get(k, 0)
        print("port %d (line %d B%d)  %8d %6d %8d %8.3fms %8.3fms" % (port, line, ch, s["packets"], s["lost"], e,
                                                                   s["max_jitter"], s["mean_jitter"]))
        total["packets"] += s["packets"]
        total["lost"] += max(s["lost"], 0)
        total["seq"] += e
        total["jmax"] = max(total["jmax"], s["max_jitter"])
    own = [vp.own_rtp_port(p) for p, _, _ in PORTS]
    towards = [v for k, v in streams.items() if k[1] in own]
    back = sum(v["packets"] for v in towards)
    # the endpoint's own streams, paced by a plain process on the same machine: the jitter
    # this machine gives a sender without any board in between
    print("towards the board (endpoint->board): %d packets in %d streams, lost %d, jitter max %.3fms "
          "(a plain sender's own, for reference)" %
          (back, len(towards), sum(max(v["lost"], 0) for v in towards),
           max([v["max_jitter"] for v in towards] or [0.0])))
    filled = []
    for port, line, ch in PORTS:
        onset = results[port].get("onset", {})
        on = onset.get("mono", -1)
        st = starts.get(port)
        if on is not None and on > 0 and st:
            delays.append((on - st) * 1000.0 - PTIME)
            filled.append((on - st) * 1000.0 - onset.get("tail_ms", 0))
    print("%-34s %12s %12s" % ("figure", "measured", "aim"))
    print("%-34s %12d %12s" % ("streams not seen", total["missing"], "0"))
    print("%-34s %12d %12s" % ("lost packets", total["lost"], "0"))
    print("%-34s %12d %12s" % ("sequence errors", total["seq"], "0"))
    print("%-34s %10.3fms %12s" % ("jitter, largest of any stream", total["jmax"], "< 1 ms"))
    if delays:
        print("%-34s %10.1fms %12s" % ("added delay line->endpoint, mean", statistics.mean(delays), "< 10 ms"))
        print("%-34s %10.1fms %12s" % ("added delay line->endpoint, max", max(delays), "< 10 ms"))
        # the burst's first octets fall anywhere in their packet: counted from the moment the
        # packet's last sample left the line instead of a whole packet time
        print("%-34s %10.1fms %12s" % ("  after the packet's last sample, mean", statistics.mean(filled), "< 10 ms"))
        print("%-34s %10.1fms %12s" % ("  after the packet's last sample, max", max(filled), "< 10 ms"))
    else:
        print("%-34s %12s %12s" % ("added delay line->endpoint", "no burst seen", "< 10 ms"))
    carried = max(total["packets"] + back, 1)
    for k in ("gwapp", "simboard", "forwarder"):
        if k in cpu0:
            used = (cpu1[k] - cpu0[k]) / hz
            print("%-34s %10.1f%% %9.1fus/packet" % ("CPU " + k, 100.0 * used / elapsed,
                                                     1e6 * used / carried if k != "forwarder" else
                                                     1e6 * used / max(total["packets"], 1)))
    print("(capture kept in %s)" % pcap)


if __name__ == "__main__":
    main()
