"""A hostile power-supply unit on the board's serial line, for the power-supply monitor while
cabinet checking is on. The caller owns the serial line (a pty's far end) and passes its
descriptor.

    import hostile_psu
    hostile_psu.confirm(fd, 5)                  # answers the board's "setcn 005"
    for what, data in hostile_psu.attack(rng):  # junk and broken frames, then good ones
        os.write(fd, data)

A frame is line feed, line feed, the text, line feed, line feed, CAN (0x18).
"""

import os
import random
import select
import time

LF, CAN = b"\n", b"\x18"


def frame(text):
    return LF + LF + text + LF + LF + CAN


def read_until(fd, want, timeout=10):
    got = b""
    deadline = time.monotonic() + timeout
    while want not in got:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no %r on the serial line; got %r" % (want, got[-200:]))
        r, _, _ = select.select([fd], [], [], left)
        if r:
            got += os.read(fd, 4096)
    return got


def confirm(fd, mc):
    """Waits for the board's command and answers with the cabinet number it set."""
    read_until(fd, b"\x1asetcn %03d\r" % mc)
    os.write(fd, frame(b"PSU-MC%03d-SET" % mc))


def attack(rng, rounds=40):
    """(what, bytes) steps: junk, broken and oversize frames, texts the rules refuse."""
    out = []
    for i in range(rounds):
        k = i % 8
        if k == 0:
            out.append(("junk", bytes(rng.randrange(256) for _ in range(rng.randrange(1, 600)))))
        elif k == 1:
            out.append(("junk rich in LF and CAN", bytes(rng.choice(b"\n\x18\x06\x15a") for _ in range(300))))
        elif k == 2:
            out.append(("a frame of 400 text bytes", frame(b"M" * 400)))
        elif k == 3:
            out.append(("a frame holding NUL", frame(b"PSU\0MC005-AC-OK")))
        elif k == 4:
            out.append(("a frame without CAN", LF + LF + b"PSU-MC005-AC" + LF + LF + b"x"))
        elif k == 5:
            out.append(("texts the rules refuse", frame(b"short") + frame(b"PSU one MC two") +
                        frame(b"PSU " + b"w" * 30 + b" MC5") + frame(b"NOCABINETNUMBER") + frame(b"PSU-MC99999")))
        elif k == 6:
            out.append(("a frame cut short, then a new one", LF + LF + b"PSU-MC" + frame(b"PSU-MC005-DC-%d" % i)))
        else:
            out.append(("a changed status", frame(b"PSU-MC005-AC-%04d" % i)))
    return out
