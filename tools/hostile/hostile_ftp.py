"""A hostile FTP server for the board's FTP client, run in the peer namespace.

    python3 hostile_ftp.py ADDRESS [--rounds N]

Listens on ADDRESS port 21. Each control connection gets the next scenario: long multi-line
replies; replies split into single bytes; a 227 with numbers out of range, without brackets,
or naming port 0; a 150 announcing an absurd size; a reply line of 100000 bytes without an
end; binary junk; codes of one or two digits; withheld replies (silence after the greeting).
Prints what it sent and what the client answered; ends after N connections (or 120 s
without one). The client must end every attempt by itself (dlrun reports its result).
"""

import argparse
import random
import socket
import sys
import time


def say(*parts):
    print(" ".join(str(p) for p in parts), flush=True)


def lines(c, seconds=3):
    """What the client sent within a while (until it closes)."""
    c.settimeout(0.2)
    got = b""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            d = c.recv(4096)
        except socket.timeout:
            continue
        except OSError:
            break
        if not d:
            break
        got += d
    return got


def login(c, multiline=False, split=False):
    def send(b):
        if split:
            for x in b:
                c.send(bytes([x]))
        else:
            c.sendall(b)

    if multiline:
        send(b"220-Welcome\r\n" + b"".join(b"220-line %d\r\n" % i for i in range(200)) + b"220 ready\r\n")
    else:
        send(b"220 ready\r\n")
    c.settimeout(5)
    c.recv(4096)  # USER
    send(b"331-more\r\n331 password\r\n" if multiline else b"331 password\r\n")
    c.recv(4096)  # PASS
    send(b"230 in\r\n")
    c.recv(4096)  # TYPE
    send(b"200 type\r\n")
    c.recv(4096)  # PASV or PORT


SCENARIOS = [
    ("multi-line replies, then a 227 with numbers out of range",
     lambda c: (login(c, multiline=True), c.sendall(b"227 Entering Passive Mode (999,1,1,1,300,1)\r\n"))),
    ("replies in one-byte writes, then a 227 without brackets",
     lambda c: (login(c, split=True), c.sendall(b"227 Entering Passive Mode 10,10,10,2,4,1\r\n"))),
    ("a 227 naming port 0 of 0.0.0.0",
     lambda c: (login(c), c.sendall(b"227 Entering Passive Mode (0,0,0,0,0,0)\r\n"))),
    ("a 227 with one number missing and a stray bracket",
     lambda c: (login(c), c.sendall(b"227 (10,10,10,2,4)\r\n227 )(\r\n"))),
    ("a reply line of 100000 bytes without an end",
     lambda c: (c.sendall(b"220 " + b"x" * 100000))),
    ("binary junk and codes of one or two digits",
     lambda c: (c.sendall(bytes(random.Random(46).randrange(256) for _ in range(3000)) + b"\r\n2\r\n22\r\n"))),
    ("the greeting, then replies withheld", lambda c: (c.sendall(b"220 ready\r\n"))),
    ("a 150 announcing 99999999999999 bytes after a PORT",
     lambda c: (login(c), c.sendall(b"200 port\r\n"), c.recv(4096),
                c.sendall(b"150 99999999999999 bytes\r\n226 done\r\n"))),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("address")
    ap.add_argument("--rounds", type=int, default=len(SCENARIOS))
    a = ap.parse_args()
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((a.address, 21))
    srv.listen(4)
    srv.settimeout(120)
    say("ready")
    for n in range(a.rounds):
        try:
            c, _ = srv.accept()
        except socket.timeout:
            say("no connection within 120 s")
            return 1
        what, fn = SCENARIOS[n % len(SCENARIOS)]
        try:
            fn(c)
            answer = lines(c)
        except OSError as e:
            answer = ("(%s)" % e.__class__.__name__).encode()
        c.close()
        say("sent:", what, "; client answered", repr(answer[-80:]))
    say("connections", a.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
