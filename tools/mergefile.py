#!/usr/bin/env python3
"""Builds and reads VEXA merged firmware files and web-file / prompt containers.

  mergefile.py build OUT DIR [--revision N]   merged firmware file from a directory of members
  mergefile.py web OUT DIR [--prompt]         web-file (or voice-prompt) container of DIR's files
  mergefile.py list FILE                      header and members of a merged file (CRC checked)
  mergefile.py list-web FILE [--prompt]       entries of a container

A member directory holds the members' data files and, optionally, "members.txt" with one line
per member, in the order they go into the file:

  TYPE FILE [name=NAME] [version=VVVV] [gzip] [block=MAJ:MIN] [char=MAJ:MIN]

TYPE is the member type (0 boot loader, 1 boot application, 4 web-file container,
5 application image, 6 file for /etc, 7 file for /home, 8 kernel, 9 shell script,
10 tar archive, 11 add-on file; 2 and 3 are refused by the board, 12 and up passed over).
NAME defaults to FILE's name (types 6 and 7 are installed under it); VERSION is four
characters (default "0000"); gzip stores FILE gzip-compressed (the board inflates it);
block/char give a type-7 driver's device numbers. Without members.txt every file named
"TYPE_NAME" (for instance "6_t.cfg", "5_app.rom") is a stored member, in name order.

Revision 0 (the default) asks the board to check its issue; any other value skips the check.
A container's end entry ("zHtmlEnd.dat" or "prompt.ver") carries 200 bytes, as the board's
reader takes; it is added (not counted) when DIR has none.
"""
import argparse
import gzip
import os
import struct
import sys
import zlib

HEADER = 32
MEMBER = 36
END_DATA = 200


def _u16(b, o):
    return struct.unpack_from(">H", b, o)[0]


def _u32(b, o):
    return struct.unpack_from(">I", b, o)[0]


def member_header(mtype, data, name=b"", version=b"0000", compress=0, block=None, char=None,
                  inflated=None):
    """The 36-byte member header for data (already compressed when compress is 1)."""
    field = bytearray(20)
    room = 16 if (compress == 1 or mtype == 7) else 20
    if len(name) > room:
        raise ValueError("name %r longer than %d bytes" % (name, room))
    field[:len(name)] = name
    if mtype == 7:
        if block:
            field[16:18] = bytes(block)
        if char:
            field[18:20] = bytes(char)
    if compress == 1:
        field[16:20] = struct.pack(">I", inflated)
    version = (version + b"0000")[:4]
    return b"ALYH" + struct.pack(">HH", mtype, compress) + version + bytes(field) + \
        struct.pack(">I", len(data))


def member(mtype, payload, name=b"", version=b"0000", gz=False, block=None, char=None):
    """Header and data of one member."""
    if gz:
        data = gzip.compress(payload, mtime=0)
        return member_header(mtype, data, name, version, 1, block, char, len(payload)) + data
    return member_header(mtype, payload, name, version, 0, block, char) + payload


def merged(members, revision=0, count=None):
    """A merged firmware file of the given member byte strings."""
    body = b"".join(members)
    n = len(members) if count is None else count
    head = b"KorvoROM" + bytes([0, 0, revision, 0]) + bytes(4) + struct.pack(">H", n) + \
        bytes(2) + bytes(4) + struct.pack(">II", len(body), zlib.crc32(body) & 0xFFFFFFFF)
    return head + body


def container(files, prompt=False, end_text=None):
    """A web-file (or prompt) container of (name, data) pairs."""
    end = b"prompt.ver" if prompt else b"zHtmlEnd.dat"
    out = [struct.pack(">H", len(files))]
    has_end = False
    for name, data in files:
        if name == end:
            data = (data + bytes(END_DATA))[:END_DATA]
            has_end = True
        out.append(struct.pack(">HI", 4 + len(name), len(data)) + name + data)
    if not has_end:
        text = end_text or ((b"RQ38N" if prompt else b"RQ37V") + b" ____")
        out.append(struct.pack(">HI", 4 + len(end), END_DATA) + end +
                   (text + bytes(END_DATA))[:END_DATA])
    return b"".join(out)


def parse_merged(blob):
    """(header dict, list of member dicts); raises ValueError on a damaged file."""
    if len(blob) < HEADER:
        raise ValueError("short header")
    h = {"magic": blob[:8], "revision": blob[10], "count": _u16(blob, 16),
         "length": _u32(blob, 24), "crc": _u32(blob, 28)}
    body = blob[HEADER:]
    if len(body) != h["length"] or (zlib.crc32(body) & 0xFFFFFFFF) != h["crc"]:
        raise ValueError("body length or CRC mismatch")
    members, at = [], HEADER
    for _ in range(h["count"]):
        if at + MEMBER > len(blob):
            raise ValueError("member header past the end")
        m = {"tag": blob[at:at + 4], "type": _u16(blob, at + 4), "compress": _u16(blob, at + 6),
             "version": blob[at + 8:at + 12], "field": blob[at + 12:at + 32],
             "length": _u32(blob, at + 32)}
        at += MEMBER
        if at + m["length"] > len(blob):
            raise ValueError("member data past the end")
        data = blob[at:at + m["length"]]
        at += m["length"]
        room = 16 if (m["compress"] == 1 or m["type"] == 7) else 20
        m["name"] = m["field"][:room].split(b"\0")[0]
        m["data"] = gzip.decompress(data) if m["compress"] == 1 else data
        members.append(m)
    return h, members


def parse_container(blob, prompt=False):
    """List of (name, data) as the board's reader takes them."""
    end = b"prompt.ver" if prompt else b"zHtmlEnd.dat"
    count, at, files = _u16(blob, 0), 2, []
    for _ in range(count):
        hl, size = struct.unpack_from(">HI", blob, at)
        name = blob[at + 6:at + 2 + hl]
        at += 2 + hl
        n = END_DATA if name == end else size
        files.append((name, blob[at:at + n]))
        at += n
        if name == end:
            break
    return files


def _dev(text):
    maj, mnr = text.split(":")
    return (int(maj, 0), int(mnr, 0))


def members_of_dir(d):
    manifest = os.path.join(d, "members.txt")
    out = []
    if os.path.exists(manifest):
        with open(manifest) as f:
            for line in f:
                words = line.split()
                if not words or words[0].startswith("#"):
                    continue
                mtype, src, opts = int(words[0], 0), words[1], words[2:]
                kw = {"name": os.path.basename(src).encode(), "version": b"0000", "gz": False,
                      "block": None, "char": None}
                for o in opts:
                    if o == "gzip":
                        kw["gz"] = True
                    elif o.startswith("name="):
                        kw["name"] = o[5:].encode()
                    elif o.startswith("version="):
                        kw["version"] = o[8:].encode()
                    elif o.startswith("block="):
                        kw["block"] = _dev(o[6:])
                    elif o.startswith("char="):
                        kw["char"] = _dev(o[5:])
                    else:
                        raise ValueError("unknown option %r in %s" % (o, manifest))
                with open(os.path.join(d, src), "rb") as f2:
                    out.append(member(mtype, f2.read(), **kw))
    else:
        for fn in sorted(os.listdir(d)):
            t, sep, name = fn.partition("_")
            if not sep or not t.isdigit():
                continue
            with open(os.path.join(d, fn), "rb") as f2:
                out.append(member(int(t), f2.read(), name=name.encode()))
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    b = sub.add_parser("build", help="merged firmware file from a member directory")
    b.add_argument("out")
    b.add_argument("dir")
    b.add_argument("--revision", type=int, default=0)
    w = sub.add_parser("web", help="web-file or prompt container of a directory's files")
    w.add_argument("out")
    w.add_argument("dir")
    w.add_argument("--prompt", action="store_true")
    ls = sub.add_parser("list", help="show a merged file's members")
    ls.add_argument("file")
    uw = sub.add_parser("unpack-web", help="write a web-file container's files into a directory")
    uw.add_argument("file")
    uw.add_argument("dir")
    lw = sub.add_parser("list-web", help="show a container's entries")
    lw.add_argument("file")
    lw.add_argument("--prompt", action="store_true")
    a = p.parse_args(argv)
    if a.cmd == "build":
        blob = merged(members_of_dir(a.dir), a.revision)
        with open(a.out, "wb") as f:
            f.write(blob)
        print("%s: %d bytes" % (a.out, len(blob)))
    elif a.cmd == "web":
        files = []
        for fn in sorted(os.listdir(a.dir)):
            path = os.path.join(a.dir, fn)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    files.append((fn.encode(), f.read()))
        end = b"prompt.ver" if a.prompt else b"zHtmlEnd.dat"
        files.sort(key=lambda e: e[0] == end)  # the end entry last: it stops the reader
        with open(a.out, "wb") as f:
            f.write(container(files, a.prompt))
    elif a.cmd == "list":
        with open(a.file, "rb") as f:
            h, ms = parse_merged(f.read())
        print("revision %d, %d members, body %d bytes, CRC %08x" %
              (h["revision"], h["count"], h["length"], h["crc"]))
        for m in ms:
            print("type %2d %-20s version %s %s %d bytes" %
                  (m["type"], m["name"].decode(errors="replace"), m["version"].decode(errors="replace"),
                   "gzip" if m["compress"] == 1 else "stored", len(m["data"])))
    elif a.cmd == "unpack-web":
        with open(a.file, "rb") as f:
            entries = parse_container(f.read())
        os.makedirs(a.dir, exist_ok=True)
        for name, data in entries:
            fn = name.decode()
            if fn == "zHtmlEnd.dat" or "/" in fn or fn.startswith("."):
                continue
            with open(os.path.join(a.dir, fn), "wb") as f:
                f.write(data)
    elif a.cmd == "list-web":
        with open(a.file, "rb") as f:
            for name, data in parse_container(f.read(), a.prompt):
                print("%-40s %d bytes" % (name.decode(errors="replace"), len(data)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
