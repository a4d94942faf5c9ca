#!/usr/bin/env python3
"""TFTP server of the board's CRC variant, for tests: read requests in octet mode are
answered with DATA packets that carry a CRC-32 of their payload behind the block number
(polynomial 0x04C11DB7, most significant bit first, initial value 0, no reflection, no final
inversion). The upgrade-succeeded signal (ACK of block 0 with 0xFFFF behind it) is logged.

Misbehaviour on command, per block number (first transmission only unless said otherwise):
  --drop B      do not send block B the first time (the client's re-ack brings it)
  --dup B       send block B twice
  --reorder B   send block B+1 (out of turn) before block B
  --badcrc B    send block B with a wrong CRC the first time
  --stranger B  send a copy of block B from another port first
  --error CODE  answer the request with ERROR CODE
  --plain       no CRC field (plain RFC 1350 DATA)

Every event goes as one JSON line to --log (default stdout): request, ack, signal, error.
"""

import argparse
import json
import os
import socket
import sys
import time


def crc32_msb(data, crc=0):
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


class Server:
    def __init__(self, args):
        self.a = args
        self.log_f = open(args.log, "a", buffering=1) if args.log else sys.stdout
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((args.address, args.port))

    def log(self, **ev):
        ev["t"] = round(time.monotonic(), 3)
        self.log_f.write(json.dumps(ev) + "\n")

    def packet(self, data, block, bad=False):
        payload = data[(block - 1) * 512:block * 512]
        head = bytes([0, 3, (block >> 8) & 255, block & 255])
        if self.a.plain:
            return head + payload
        crc = crc32_msb(payload) ^ (0x5A5A5A5A if bad else 0)
        return head + crc.to_bytes(4, "big") + payload

    def serve(self):
        self.log(event="ready", port=self.sock.getsockname()[1])
        while True:
            pkt, peer = self.sock.recvfrom(2048)
            if len(pkt) >= 4 and pkt[1] == 1:
                parts = pkt[2:].split(b"\0")
                name = parts[0].decode("latin-1")
                mode = parts[1].decode("latin-1") if len(parts) > 1 else ""
                self.log(event="request", name=name, mode=mode, length=len(pkt))
                self.transfer(name, peer)
            elif len(pkt) == 6 and pkt[:2] == b"\0\4" and pkt[4:] == b"\xff\xff":
                self.log(event="signal", port=peer[1], on="main")

    def transfer(self, name, peer):
        t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        t.bind((self.a.address, 0))
        t.settimeout(self.a.retransmit)
        if self.a.error is not None:
            t.sendto(bytes([0, 5, 0, self.a.error]) + b"refused\0", peer)
            self.log(event="sent_error", code=self.a.error)
            return
        path = os.path.join(self.a.root, os.path.basename(name))
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            t.sendto(b"\0\5\0\1File not found\0", peer)
            self.log(event="sent_error", code=1)
            return
        last = len(data) // 512 + 1
        block = 1
        first = set()
        deadline = time.monotonic() + self.a.give_up
        while block <= last and time.monotonic() < deadline:
            fresh = block not in first
            first.add(block)
            if fresh and block in self.a.stranger:
                s2 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s2.bind((self.a.address, 0))
                s2.sendto(self.packet(data, block), peer)
                try:
                    s2.settimeout(0.5)
                    back, _ = s2.recvfrom(100)
                    self.log(event="stranger_answer", data=back.hex())
                except socket.timeout:
                    self.log(event="stranger_answer", data="")
                s2.close()
            if fresh and block in self.a.reorder and block < last:
                t.sendto(self.packet(data, block + 1), peer)
            if not (fresh and block in self.a.drop):
                t.sendto(self.packet(data, block, bad=fresh and block in self.a.badcrc), peer)
                if fresh and block in self.a.dup:
                    t.sendto(self.packet(data, block), peer)
            # Wait for the block's ACK; anything else (re-acks of earlier blocks) is logged.
            resend = time.monotonic() + self.a.retransmit
            while True:
                left = resend - time.monotonic()
                if left <= 0:
                    break
                t.settimeout(left)
                try:
                    pkt, src = t.recvfrom(2048)
                except socket.timeout:
                    break
                if src != peer:
                    continue
                if len(pkt) == 6 and pkt[:2] == b"\0\4" and pkt[4:] == b"\xff\xff":
                    self.log(event="signal", port=src[1], on="transfer")
                    continue
                if len(pkt) >= 4 and pkt[1] == 5:
                    self.log(event="error", code=pkt[2] << 8 | pkt[3])
                    return
                if len(pkt) >= 4 and pkt[1] == 4:
                    n = pkt[2] << 8 | pkt[3]
                    self.log(event="ack", block=n)
                    if n == block:
                        block += 1
                        break
        self.log(event="done", blocks=block - 1)
        # Signals arrive on the transfer's port after the last ACK.
        t.settimeout(self.a.linger)
        end = time.monotonic() + self.a.linger
        while time.monotonic() < end:
            try:
                pkt, src = t.recvfrom(2048)
            except socket.timeout:
                break
            if len(pkt) == 6 and pkt[:2] == b"\0\4" and pkt[4:] == b"\xff\xff":
                self.log(event="signal", port=src[1], on="transfer")
            elif len(pkt) >= 4 and pkt[1] == 4:
                self.log(event="ack", block=pkt[2] << 8 | pkt[3])
        t.close()


def blocks(text):
    return {int(x) for x in text.split(",") if x} if text else set()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("root", help="directory of the files served")
    p.add_argument("--address", default="0.0.0.0")
    p.add_argument("--port", type=int, default=69)
    p.add_argument("--log")
    p.add_argument("--drop", type=blocks, default=set())
    p.add_argument("--dup", type=blocks, default=set())
    p.add_argument("--reorder", type=blocks, default=set())
    p.add_argument("--badcrc", type=blocks, default=set())
    p.add_argument("--stranger", type=blocks, default=set())
    p.add_argument("--error", type=int)
    p.add_argument("--plain", action="store_true")
    p.add_argument("--retransmit", type=float, default=1.0, help="seconds before a block is sent again")
    p.add_argument("--give-up", type=float, default=30.0)
    p.add_argument("--linger", type=float, default=2.0, help="seconds to wait for signals after a transfer")
    Server(p.parse_args()).serve()


if __name__ == "__main__":
    main()
