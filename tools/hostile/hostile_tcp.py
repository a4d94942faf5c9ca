"""What the hostile TCP peers share: ending a connection with a reset, and a storm of
connections opened and dropped."""

import socket
import struct


def reset(s):
    """Ends a connection with a reset instead of a close."""
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    s.close()


def connect_storm(host, port, count, rng):
    """Opens count connections one after the other, each dropped at once by a reset or a
    close; the number that opened."""
    n = 0
    for _ in range(count):
        try:
            c = socket.create_connection((host, port), timeout=2)
            n += 1
            if rng.random() < 0.5:
                reset(c)
            else:
                c.close()
        except OSError:
            pass
    return n
