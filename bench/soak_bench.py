#!/usr/bin/python3
"""Soak: calls in a row on a two-line board against libpri on both lines (gwapp on the
simulated board, the main-board peer on the LAN), each placed by the network or ordered by
the main board on a random port, cleared by a random side. A share of the calls carries voice:
the main board connects the port's stream both ways towards an RTP endpoint in the peer
namespace (some of them with SRTP), so that the DSP model's channel and the relay's entries
and SRTP contexts are really made and freed; the endpoint checks that the board's RTP
arrives. Every thousand calls two line cables are pulled and plugged again.

Printed every thousand calls, so that growth shows: calls, completed, failed, time, gwapp's
resident memory, threads and open descriptors, the DSP model's open channels and the relay's
entries and SRTP contexts (as the board shows them: `dsp show`, `relay stat` and the
/proc/driver/relay_* texts). At the end: the calls completed and failed with their reasons,
gwapp's figures beside those at the start, and whether the DSP model holds no channel and
the relay no entry or SRTP context.

    bench/soak_bench.py [--calls N] [--pulls-per-thousand N] [--voice-share F] [--srtp-share F]
                        [--seed S]
    (as root from the source tree; build/ first)
"""

import argparse
import collections
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
os.environ.setdefault("VEXA_SOURCE", SOURCE)
os.environ.setdefault("VEXA_BUILD", os.path.join(SOURCE, "build"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "integration"))
from gw_board import (BEARER, EV_ALERTING, EV_CONNECT, EV_DISCONNECT, EV_PROCEEDING,  # noqa: E402
                      EV_RELEASE, EV_RELEASE_COMPLETE, PORTS, CallBoard, call_id, incoming_call)
import voice_peers as vp  # noqa: E402
from voice_peers import RX, TX, RtpEnd  # noqa: E402
from vexa_board import BoardError  # noqa: E402

BOARD = "10.10.10.253"
PEER = "10.10.10.2"
REPORT_EVERY = 1000
SETTLE = 10.0  # s: the bound for what a cleared call leaves to be freed


def outgoing_call(b, port, line, channel):
    nt = b.nt[line]
    mark, nmark = b.mark(), nt.mark()
    b.q931(port, 0x05, BEARER + bytes([0x18, 1, 0x88 | channel]) + bytes.fromhex("7003803132"))
    cid = call_id(nt.wait("PRI RING", after=nmark))
    nt.send("proceed %s %d" % (cid, channel))
    b.event(port, EV_PROCEEDING, mark)
    nt.send("alert %s %d" % (cid, channel))
    b.event(port, EV_ALERTING, mark)
    nt.send("answer %s %d" % (cid, channel))
    b.event(port, EV_CONNECT, mark)
    b.q931(port, 0x0F)
    return cid, mark, nmark


def clear(b, port, line, cid, mark, nmark, by_network):
    nt = b.nt[line]
    if by_network:
        nt.send("hangup %s" % cid)
        b.event(port, EV_DISCONNECT, mark)
        b.q931(port, 0x4D)
        b.event(port, EV_RELEASE_COMPLETE, mark)
    else:
        b.q931(port, 0x45, bytes.fromhex("08028090"))
        nt.wait("PRI HANGUP_REQ id=%s" % cid, after=nmark)
        nt.send("hangup %s" % cid)
        b.event(port, EV_RELEASE, mark)
        b.q931(port, 0x5A)
        # The call is over when the network has the board's RELEASE COMPLETE: a cable pulled
        # before that loses it, and the network then holds the port's call reference until
        # its second T308 expiry, so that a SETUP of the port meanwhile is not answered.
        nt.wait("PRI HANGUP_ACK id=%s " % cid, after=nmark)


def recover(b, port, line, nmark):
    """After a failed call: the network clears the calls it saw, the main board answers as a
    release from the network asks, so that the port is free for the next call rather than
    waiting for the stack's timers. Best effort: what fails here shows in the next call."""
    nt = b.nt[line]
    mark = b.mark()
    ids = []
    for text in nt.since(nmark):
        if "id=" in text:
            cid = call_id(text)
            if cid not in ids:
                ids.append(cid)
    for cid in ids:
        nt.send("hangup %s" % cid)
    want = b.peer.call_ids[port]
    m = b.peer.wait_event(EV_DISCONNECT, timeout=3.0, start=mark, pred=lambda m: m.call_id == want) or \
        b.peer.wait_event(EV_RELEASE, timeout=0.1, start=mark, pred=lambda m: m.call_id == want)
    if m is not None and m.code == EV_DISCONNECT:
        b.q931(port, 0x4D)
        b.peer.wait_event(EV_RELEASE_COMPLETE, timeout=3.0, start=mark, pred=lambda m: m.call_id == want)
    else:
        b.q931(port, 0x5A)


def peer_port(port):
    return 20000 + 2 * port


def peer_ssrc(port):
    return 0x5EC0DE00 + port


def media(b):
    """(DSP channels open, relay entries, relay SRTP contexts, entries in relay_ports, contexts
    in relay_srtp): the counts and the texts should agree."""
    dsp = dict(w.split("=", 1) for w in b.board.ctl("dsp show").split() if "=" in w)
    b.board.ctl("relay sync")
    stat = dict(w.split("=", 1) for w in b.board.ctl("relay stat").split() if "=" in w)
    texts = {}
    for name in ("relay_ports", "relay_srtp"):
        try:
            with open(b.board.path("/proc/driver/" + name), newline="") as f:
                texts[name] = f.read()
        except OSError:
            texts[name] = ""
    return {"dsp_channels": int(dsp.get("channels", -1)), "relay_entries": int(stat.get("entries", -1)),
            "relay_srtp": int(stat.get("srtp", -1)), "ports_text": texts["relay_ports"].count("[to-"),
            "srtp_text": texts["relay_srtp"].count(" COUNT]")}


def media_clean(m):
    return not any(m.values())


def voice(b, port, line, channel, srtp):
    """Connects the call's stream both ways (with SRTP keys made by the board when srtp) and
    checks that the relay holds the stream and that the board's RTP reaches the endpoint while
    the line plays a tone (SRTP keeps the RTP header in clear, so the packets count either way).
    Returns what the DSP model and the relay hold meanwhile."""
    for direction in (RX, TX):
        b.peer.send(vp.connect(b.peer.call_ids[port], PEER, peer_port(port), 1, direction, ssrc=peer_ssrc(port),
                               srtp=srtp))

    def made():
        stat = b.board.ctl("relay stat")
        return " entries=0 " not in stat and (not srtp or " srtp=0 " not in stat)
    assert b.board.wait_for(made, 5.0, interval=0.02), \
        "no relay entry for the voice of port %d: %s" % (port, b.board.ctl("relay stat"))
    nt = b.nt[line]
    nmark = nt.mark()
    nt.send("vtone %d 1000 0 -10 3000" % channel)
    nt.wait("OK vtone", after=nmark)
    end = RtpEnd(b.board, "--bind", "%s:%d" % (PEER, peer_port(port)), "--to",
                 "%s:%d" % (BOARD, vp.own_rtp_port(port)), "--codec", "pcma", "--ptime", 20, "--ssrc",
                 "0x%08x" % peer_ssrc(port), "--tone", "1400/-10", "--seconds", 0.6)
    res = end.result(timeout=20)
    assert res.get("rx", {}).get("packets", 0) > 0, "no RTP from port %d: %r" % (port, res.get("rx"))
    m = media(b)
    assert m["dsp_channels"] > 0, "no DSP channel open for the voice of port %d: %r" % (port, m)
    return m


def gwapp_figures(b):
    pid = b.board.gwapp_pid()
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("VmRSS", "Threads"):
                    out[k] = int(v.split()[0])
        out["fds"] = len(os.listdir("/proc/%d/fd" % pid))
        out["pid"] = pid
    except (OSError, TypeError):
        out["gone"] = True
    return out


def pull_cable(b, line):
    nt = b.nt[line]
    mark = nt.mark()
    nt.send("unplug")
    time.sleep(1.0)  # the board's layer 1 must see the loss, not a glitch
    nt.send("plug")
    nt.send("activate")
    nt.wait("PRI DCHAN_UP", timeout=30, after=mark)


def settle(b):
    """Waits (bounded) until the DSP model and the relay hold nothing of the calls; returns
    what they hold then."""
    b.board.wait_for(lambda: media_clean(media(b)), SETTLE, interval=0.1)
    return media(b)


def reason(e):
    return str(e).split("\n")[0][:100] or type(e).__name__


def detail(b, line, nmark, mark, lines=40):
    """What the network side, the main board and gwapp saw of a failed call, indented: the
    line's D frames and events since the call began, the main board's messages received since
    then, and the last lines gwapp wrote."""
    out = ["    the network side on line %d since the call began:" % line]
    out += ["      " + t for t in b.nt[line].since(nmark)[-lines:]]
    out.append("    the main board received since then:")
    out += ["      %.3f type %d seq %d %s" % (m.at, m.packet.msg_type, m.packet.seq, m.packet.payload.hex())
            for m in b.mb.received[mark:][-lines:] if m.packet is not None]
    out.append("    gwapp's last lines:")
    out += ["      " + t for t in b.board.gwapp_output().splitlines()[-lines:]]
    return "\n".join(out)


def keep_failure(where, call, b, line):
    os.makedirs(where, exist_ok=True)
    with open(os.path.join(where, "call%d-line%d.txt" % (call, line)), "w") as f:
        f.write(b.nt[line].text() + "\n")
    with open(os.path.join(where, "call%d-gwapp.txt" % call), "w") as f:
        f.write(b.board.gwapp_output())


def row(calls, done, failed, secs, g, m):
    return ("%6d calls %6d completed %5d failed %7.0f s | gwapp rss %s kB threads %s fds %s | "
            "dsp channels %d | relay entries %d (texts %d) srtp %d (texts %d)" %
            (calls, done, failed, secs, g.get("VmRSS", "?"), g.get("Threads", "?"), g.get("fds", "?"),
             m["dsp_channels"], m["relay_entries"], m["ports_text"], m["relay_srtp"], m["srtp_text"]))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--calls", type=int, metavar="N", default=10000, help="calls in a row (default 10000)")
    ap.add_argument("--pulls-per-thousand", type=int, metavar="N", default=2,
                    help="cable pulls in every thousand calls, spread evenly (default 2; 0: none)")
    ap.add_argument("--voice-share", type=float, metavar="F", default=0.25,
                    help="share of the calls that carry voice (default 0.25)")
    ap.add_argument("--srtp-share", type=float, metavar="F", default=0.5,
                    help="share of the voice calls protected by SRTP (default 0.5)")
    ap.add_argument("--seed", type=int, default=36, metavar="S", help="the random choices' seed (default 36)")
    ap.add_argument("--failure-logs", metavar="DIR",
                    help="for each failed call, write there everything the network side of its line and gwapp wrote")
    a = ap.parse_args()
    if a.calls < 1 or not 0 <= a.pulls_per_thousand <= REPORT_EVERY or not 0 <= a.voice_share <= 1 or \
            not 0 <= a.srtp_share <= 1:
        ap.error("--calls at least 1, --pulls-per-thousand 0 to 1000, shares between 0 and 1")
    rng = random.Random(a.seed)
    # evenly between the reports: with two, at 250 and 750 of every thousand
    pull_every = REPORT_EVERY // a.pulls_per_thousand if a.pulls_per_thousand else 0
    done, failed = 0, collections.Counter()
    kinds = collections.Counter()
    peak = collections.Counter()  # the most the DSP model and the relay held during a voice call
    with CallBoard() as b:
        start_media = settle(b)
        before = gwapp_figures(b)
        t0 = time.monotonic()
        print(row(0, 0, 0, 0, before, start_media), flush=True)
        for i in range(a.calls):
            port, line, channel = rng.choice(PORTS)
            place = incoming_call if rng.random() < 0.5 else outgoing_call
            by_network = rng.random() < 0.5
            carry = rng.random() < a.voice_share
            srtp = carry and rng.random() < a.srtp_share
            nmark0, mark0 = b.nt[line].mark(), b.mark()
            try:
                if pull_every and i % pull_every == pull_every // 2:
                    pull_cable(b, rng.choice((1, 2)))
                    kinds["cable pulls"] += 1
                cid, mark, nmark = place(b, port, line, channel)
                if carry:
                    m = voice(b, port, line, channel, srtp)
                    for k, v in m.items():
                        peak[k] = max(peak[k], v)
                clear(b, port, line, cid, mark, nmark, by_network)
                done += 1
                kinds["srtp" if srtp else "voice" if carry else "signalling only"] += 1
            except (AssertionError, TimeoutError, RuntimeError, OSError, BoardError) as e:
                failed[reason(e)] += 1
                print("  call %d (port %d, %s, %s, cleared by the %s) failed: %s" %
                      (i + 1, port, "from the network" if place is incoming_call else "ordered by the main board",
                       "srtp" if srtp else "voice" if carry else "no voice", "network" if by_network else "main board",
                       reason(e)), flush=True)
                print(detail(b, line, nmark0, mark0), flush=True)
                if a.failure_logs:
                    keep_failure(a.failure_logs, i + 1, b, line)
                try:
                    recover(b, port, line, nmark0)
                except (AssertionError, TimeoutError, RuntimeError, OSError, BoardError) as e:
                    print("  recovery after call %d failed: %s" % (i + 1, reason(e)), flush=True)
                time.sleep(2.0)  # and let both sides' timers clear what may be left
            if (i + 1) % REPORT_EVERY == 0 or i + 1 == a.calls:
                m = settle(b)
                print(row(i + 1, done, sum(failed.values()), time.monotonic() - t0, gwapp_figures(b), m),
                      flush=True)
        secs = time.monotonic() - t0
        end_media = settle(b)
        after = gwapp_figures(b)
    print("calls %d  completed %d  failed %d  in %.0f s (%s)" %
          (a.calls, done, sum(failed.values()), secs, ", ".join("%s %d" % kv for kv in sorted(kinds.items()))))
    for why, n in failed.most_common():
        print("  failed %5d  %s" % (n, why))
    for k in ("VmRSS", "Threads", "fds"):
        print("gwapp %-7s start %8s  end %8s  change %+d" %
              (k, before.get(k, "?"), after.get(k, "?"), after.get(k, 0) - before.get(k, 0)))
    if before.get("pid") != after.get("pid"):
        print("gwapp was restarted during the run (pid %s, then %s)" % (before.get("pid"), after.get("pid")))
    print("held during voice, at most: %s" % dict(peak))
    print("at the start: %s" % start_media)
    print("at the end:   %s" % end_media)
    print("the DSP model holds %s; the relay holds %s" %
          ("no channel" if end_media["dsp_channels"] == 0 else "%d channels" % end_media["dsp_channels"],
           "no entry or SRTP context" if not (end_media["relay_entries"] or end_media["relay_srtp"] or
                                              end_media["ports_text"] or end_media["srtp_text"])
           else "%d entries and %d SRTP contexts" % (end_media["relay_entries"], end_media["relay_srtp"])))


if __name__ == "__main__":
    main()
