"""A minimal TCP client for the console tests, run inside the peer namespace: connects to
HOST PORT, copies its standard input to the connection and the connection to its standard
output, unbuffered, and ends when the connection ends (or at the end of its input)."""

import os
import select
import socket
import sys


def main():
    s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)
    s.settimeout(None)
    out = sys.stdout.fileno()
    inp = sys.stdin.fileno()
    watch = [s, inp]
    while True:
        r, _, _ = select.select(watch, [], [])
        if s in r:
            data = s.recv(65536)
            if not data:
                return
            os.write(out, data)
        if inp in r:
            data = os.read(inp, 65536)
            if not data:
                s.close()
                return
            s.sendall(data)


if __name__ == "__main__":
    main()
