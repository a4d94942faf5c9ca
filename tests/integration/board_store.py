"""Reads and writes the board's parameter store files (/home/config1, /home/config2) from
outside the board, independently of the board's own code: two 8192-byte copies, CRC-16/KERMIT
over bytes 2..8191 little-endian at 0, generation (4..65278) little-endian at 2, then records
{name length, value length, 0, 0, name NUL, value NUL} up to a zero name length, 0xFF filler.
"""

import os
import struct

SIZE = 8192
GEN_MIN, GEN_MAX = 4, 65278


def crc16_kermit(data, crc=0):
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def parse(image):
    """{name: value} of a valid copy, or None."""
    if len(image) != SIZE:
        return None
    crc, gen = struct.unpack_from("<HH", image, 0)
    if crc != crc16_kermit(image[2:]) or not GEN_MIN <= gen <= GEN_MAX:
        return None
    keys, off = {}, 4
    while off + 4 <= SIZE and image[off] != 0:
        nl, vl = image[off], image[off + 1]
        name = image[off + 4:off + 4 + nl - 1].decode()
        value = image[off + 4 + nl:off + 4 + nl + vl - 1].decode()
        keys[name] = value
        off += 4 + nl + vl
    return gen, keys


def build(keys, gen=GEN_MIN):
    body = bytearray()
    for name, value in keys.items():
        n, v = name.encode() + b"\0", value.encode() + b"\0"
        body += bytes([len(n), len(v), 0, 0]) + n + v
    body += b"\0\0\0\0"
    image = bytearray(b"\xff" * SIZE)
    struct.pack_into("<H", image, 2, gen)
    image[4:4 + len(body)] = body
    struct.pack_into("<H", image, 0, crc16_kermit(bytes(image[2:])))
    return bytes(image)


def load(root):
    """The keys of the newer valid copy under a board root ({} when none is valid)."""
    best = None
    for name in ("config1", "config2"):
        try:
            with open(os.path.join(root, "home", name), "rb") as f:
                got = parse(f.read())
        except OSError:
            continue
        if got and (best is None or _newer(got[0], best[0])):
            best = got
    return best[1] if best else {}


def _newer(a, b):
    # 4 follows 65278 when the generation wraps
    if a == GEN_MIN and b == GEN_MAX:
        return True
    if a == GEN_MAX and b == GEN_MIN:
        return False
    return a > b


def store(root, keys):
    """Writes a fresh store holding keys (both copies, generations 4 and 5)."""
    home = os.path.join(root, "home")
    os.makedirs(home, exist_ok=True)
    for name, gen in (("config1", GEN_MIN), ("config2", GEN_MIN + 1)):
        path = os.path.join(home, name)
        with open(path, "wb") as f:
            f.write(build(keys, gen))
        os.chmod(path, 0o600)
