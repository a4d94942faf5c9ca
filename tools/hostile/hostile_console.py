"""Hostile users of the board's TCP console (port 5003), run inside the peer namespace.

    python3 hostile_console.py HOST MODE [--seconds S] [--seed N] [--pairs N]

Modes:
  noreader  logs in with the default codes, types two long lines and then N pairs (20000) of
            cursor-up/cursor-down (each redraws the whole line) reading nothing; then a last
            line, and waits for its answer; ends with a reset
  mixed     for S seconds, rounds of: junk and telnet negotiation before the access code,
            wrong codes, a reconnect storm, an idle holder, junk keys after a login, a user
            who never reads; each round ends its connections with a close or a reset

Prints one line per step ("sent ...", "board ...") on standard output; deterministic for a
seed. Ends with status 0 unless the board stopped answering a fresh client at the end.
"""

import argparse
import fcntl
import random
import socket
import sys
import time

from hostile_tcp import connect_storm, reset

PORT = 5003
SIOCOUTQ = 0x5411
ACCESS = b"distantkolby\r"
PASSWORD = b"quvan\r"


def say(*parts):
    print(" ".join(str(p) for p in parts), flush=True)


def connect(host, timeout=5):
    s = socket.create_connection((host, PORT), timeout=timeout)
    s.settimeout(timeout)
    return s


def expect(s, text, timeout=10):
    """Reads up to text; what came before it (only the last part of a long stream is kept)."""
    want = text.encode() if isinstance(text, str) else text
    got = b""
    deadline = time.monotonic() + timeout
    while want not in got:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no %r within %ss; got %r" % (text, timeout, got[-300:]))
        s.settimeout(left)
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed before %r; got %r" % (text, got[-300:]))
        got = got[-65536:] + chunk
    return got


def expect_any(s, texts, timeout=10):
    wants = [t.encode() for t in texts]
    got = b""
    deadline = time.monotonic() + timeout
    while True:
        for w in wants:
            i = got.find(w)
            if i >= 0:
                return got[: i + len(w)]
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("none of %r within %ss; got %r" % (texts, timeout, got[-300:]))
        s.settimeout(left)
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed before %r; got %r" % (texts, got[-300:]))
        got += chunk


def session(host, timeout=20):
    """A fresh client that got the welcome and the access prompt, retried while the board
    still serves the last client (a second client is closed at once); None when none came."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            s = connect(host)
            try:
                expect(s, "TCP_PASS : ", timeout=max(0.5, deadline - time.monotonic()))
                return s
            except BaseException:
                s.close()
                raise
        except (OSError, TimeoutError, ConnectionError) as e:
            last = e
            time.sleep(0.1)
    say("board no greeting:", last)
    return None


def greeting(host, timeout=20):
    s = session(host, timeout)
    if s is None:
        return False
    s.close()
    return True


def logged_in(host, timeout=20):
    """A fresh client logged in at the maintenance prompt, or None."""
    s = session(host, timeout)
    if s is None:
        return None
    s.sendall(ACCESS)
    expect(s, "OK! You are accepted!")
    # A key wakes the idle console (password stage); a login still open from an earlier
    # user (logins survive a change of the console's line) answers the empty line with its
    # prompt; a password stage left open ends silently on it, and the next key wakes it.
    for attempt in range(4):
        s.sendall(b"\r")
        try:
            got = expect_any(s, ("Enter Password: ", "main> "), timeout=15)
        except TimeoutError:
            if attempt == 3:
                raise
            continue
        if got.endswith(b"Enter Password: "):
            s.sendall(PASSWORD)
            expect(s, "main> ")
        return s


def noreader(host, pairs):
    s = logged_in(host)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    keys = b"a" * 700 + b"\r" + b"b" * 900 + b"\x01"
    keys += b"\x1b[A\x1b[B" * pairs
    say("sent login, then", len(keys), "key bytes without reading")
    try:
        s.sendall(keys)
    except OSError as e:
        say("typing ended:", e)
        return False
    # The keys are sent (most of them wait in the board's socket). The user reads nothing
    # until the console has worked through them: a last line, and its answer.
    s.sendall(b"\x15help\r")
    say("typed all; waiting for the console's answer to the last line")
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    try:
        expect(s, "exit        (or x)", timeout=180)
    except (OSError, TimeoutError, ConnectionError) as e:
        say("console silent:", e)
        reset(s)
        return False
    say("console answered after the flood")
    reset(s)
    return True


def mixed(host, seconds, rng):
    end = time.monotonic() + seconds
    rounds = 0
    while time.monotonic() < end:
        rounds += 1
        step = rounds % 6
        try:
            if step == 1:
                s = session(host)
                junk = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 1500)))
                junk = junk.replace(b"\r", b"").replace(b"\n", b"")
                s.sendall(b"\xff\xfb\x01\xff\xfb\x03\xff\xfd\x18\xff\xfa\x18\x00xterm\xff\xf0" + junk + b"\r")
                say("sent telnet negotiation and", len(junk), "junk bytes before the code")
                expect(s, "TCP_PASS : ")
                reset(s)
            elif step == 2:
                s = session(host)
                for i in range(5):
                    s.sendall(b"wrong%d\r" % i)
                got = expect(s, "Sorry! You are not permitted. Bye...")
                say("sent 5 wrong codes; board refused", len(got), "bytes")
                s.close()
            elif step == 3:
                say("sent a storm of", connect_storm(host, PORT, 40, rng), "connections")
            elif step == 4:
                s = session(host)
                time.sleep(min(1.0, max(0, end - time.monotonic())))
                say("held an idle connection")
                s.close()
            elif step == 5:
                s = logged_in(host)
                junk = bytes(rng.randrange(256) for _ in range(rng.randrange(100, 2000)))
                junk = junk.replace(b"\x03", b"").replace(b"\r", b"").replace(b"\n", b"")
                s.sendall(junk + b"\x15exit\r")
                say("sent", len(junk), "junk keys after login")
                reset(s)
            else:
                s = logged_in(host)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.settimeout(3)
                keys = b"c" * 500 + b"\x01" + b"\x1b[A\x1b[B" * 2000
                try:
                    s.sendall(keys)
                except OSError:
                    pass
                say("sent", len(keys), "keys and read nothing")
                reset(s)
        except (OSError, TimeoutError, ConnectionError) as e:
            say("round", rounds, "step", step, "ended:", e)
        # The board must greet a fresh client after every round.
        if not greeting(host):
            return False
    say("rounds", rounds)
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("mode", choices=["noreader", "mixed"])
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--seed", type=int, default=46)
    ap.add_argument("--pairs", type=int, default=20000, help="noreader: cursor-up/down pairs")
    a = ap.parse_args()
    if a.mode == "noreader":
        return 0 if noreader(a.host, a.pairs) else 1
    return 0 if mixed(a.host, a.seconds, random.Random(a.seed)) else 1


if __name__ == "__main__":
    sys.exit(main())
