"""A hostile client of the board's web server (TCP port 80), run inside the peer namespace.

    python3 hostile_web.py HOST [--seconds S] [--seed N]

For S seconds, rounds of: slowloris (three connections that trickle a request), pipelined
requests, a megabyte line, a request in one-byte writes, junk, a connect storm, a reset in the
middle of an answer, a post that announces more than it sends. After every round a plain
request for the status page must be answered (the board serves three connections at a time
and lets an idle one go after a few seconds, so the check waits for a free place, bounded).

Prints one line per round: what was sent and what the board did. Deterministic for a seed;
ends with status 0 unless the board stopped answering.
"""

import argparse
import random
import socket
import sys
import time

from hostile_tcp import connect_storm, reset

PORT = 80


def say(*parts):
    print(" ".join(str(p) for p in parts), flush=True)


def connect(host, timeout=5):
    s = socket.create_connection((host, PORT), timeout=timeout)
    s.settimeout(timeout)
    return s


def read_all(s, limit=1 << 22):
    got = b""
    try:
        while len(got) < limit:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    return got


def page(host, timeout=20):
    """The status page, answered whole (retried while the board's places are taken)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            s = connect(host, timeout=max(0.5, deadline - time.monotonic()))
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            got = read_all(s)
            s.close()
            if b"HTTP/1.0 200 OK" in got and b"</html>" in got.lower():
                return True
        except OSError:
            pass
        time.sleep(0.2)
    return False


def answer(s):
    got = read_all(s)
    status = got.split(b"\r\n", 1)[0].decode(errors="replace") if got else "closed, no answer"
    return "%d bytes (%s)" % (len(got), status)


def round_slowloris(host, rng):
    socks = []
    for _ in range(3):
        try:
            socks.append(connect(host))
        except OSError:
            pass
    req = b"GET / HTTP/1.0\r\nX-Slow: s"
    sent = 0
    for b in req:
        for s in socks:
            try:
                s.send(bytes([b]))
            except OSError:
                pass
        sent += 1
        time.sleep(0.05)
    for s in socks:
        s.close()
    return "slowloris: %d connections trickled %d bytes each" % (len(socks), sent)


def round_pipeline(host, rng):
    s = connect(host)
    n = rng.randrange(2, 8)
    s.sendall(b"GET / HTTP/1.0\r\n\r\n" + b"GET /style.css HTTP/1.0\r\n\r\n" * n)
    r = answer(s)
    s.close()
    return "pipelining: %d requests in one write; board: %s" % (n + 1, r)


def round_long_line(host, rng):
    s = connect(host)
    line = b"GET /" + b"a" * (1 << 20) + b" HTTP/1.0\r\n\r\n"
    sent = 0
    try:
        s.sendall(line)
        sent = len(line)
    except OSError as e:
        sent = -1
        r = "closed while sending (%s)" % e.__class__.__name__
    else:
        r = answer(s)
    s.close()
    return "long line: %d bytes; board: %s" % (sent if sent >= 0 else len(line), r)


def round_split(host, rng):
    s = connect(host)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    req = b"GET /style.css HTTP/1.0\r\nUser-Agent: split\r\n\r\n"
    for b in req:
        s.send(bytes([b]))
        time.sleep(0.002)
    r = answer(s)
    s.close()
    return "split writes: %d one-byte writes; board: %s" % (len(req), r)


def round_junk(host, rng):
    s = connect(host)
    junk = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 8000)))
    try:
        s.sendall(junk + b"\r\n\r\n")
        r = answer(s)
    except OSError as e:
        r = "closed (%s)" % e.__class__.__name__
    s.close()
    return "junk: %d bytes; board: %s" % (len(junk), r)


def round_storm(host, rng):
    return "connect storm: %d connections opened and dropped" % connect_storm(host, PORT, 60, rng)


def round_reset(host, rng):
    s = connect(host)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
    s.sendall(b"GET / HTTP/1.0\r\n\r\n")
    got = b""
    try:
        got = s.recv(rng.randrange(1, 200))
    except OSError:
        pass
    reset(s)
    return "reset mid-answer after %d bytes" % len(got)


def round_post(host, rng):
    s = connect(host)
    body = b"IF0IPNETMASK=255.255"
    s.sendall(b"POST /network.htm HTTP/1.0\r\nContent-Length: 100000\r\n\r\n" + body)
    if rng.random() < 0.5:
        reset(s)
        return "broken post: %d of 100000 bytes, then a reset" % len(body)
    s.close()
    return "broken post: %d of 100000 bytes, then a close" % len(body)


ROUNDS = [round_reset, round_post, round_pipeline, round_split, round_junk, round_storm, round_long_line,
          round_slowloris]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--seed", type=int, default=46)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    end = time.monotonic() + a.seconds
    n = 0
    while True:
        for fn in ROUNDS:
            n += 1
            try:
                say(fn(a.host, rng))
            except OSError as e:
                say(fn.__name__, "ended:", e)
            if not page(a.host):
                say("board: no status page after round", n)
                return 1
            if time.monotonic() >= end:
                say("rounds", n, "; board: status page answered after each")
                return 0


if __name__ == "__main__":
    sys.exit(main())
