#!/usr/bin/env python3
"""FTP server for the board's firmware download tests, on pyftpdlib.

It serves one directory read-only to one login ("user <mac>" and its password) and can
misbehave on command:
  --vsftpd        answer RETR with 150 (never 125) and, in passive mode, only once the data
                  connection is up, as vsftpd does
  --announce      the 150 reply carries the file size as its second word
  --lose-226      the transfer's 226 is never sent
  --drop-control  the control connection is closed when the transfer ends, before the 226
Every command received goes as one JSON line to --log (the password masked), the QUIT
argument and the text the client sent on the data connection included.
"""

import argparse
import json
import os
import socket
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("root")
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--address", default="0.0.0.0")
    p.add_argument("--port", type=int, default=21)
    p.add_argument("--log")
    p.add_argument("--vsftpd", action="store_true")
    p.add_argument("--announce", action="store_true")
    p.add_argument("--lose-226", action="store_true")
    p.add_argument("--drop-control", action="store_true")
    a = p.parse_args()
    out = open(a.log, "a", buffering=1) if a.log else sys.stdout

    def log(**ev):
        ev["t"] = round(time.monotonic(), 3)
        out.write(json.dumps(ev) + "\n")

    class Dtp(DTPHandler):
        # The board sends its MAC text on a passive data connection: read it before the
        # close after the transfer, so that the close is a clean one (unread data would make
        # it a reset that can cut the file's end).
        def _take_text(self):
            """Reads what the client sent; False once the connection has ended."""
            try:
                chunk = self.socket.recv(4096, socket.MSG_DONTWAIT)
            except BlockingIOError:
                return True
            except OSError:
                return False
            if chunk:
                log(event="data_text", text=chunk.decode("latin-1"))
            return bool(chunk)

        def readable(self):
            # Unlike the base class, data before the transfer is not taken for a close.
            if not self.receive and not self._initialized:
                return False if self._take_text() else self.close()
            return DTPHandler.readable(self)

        def handle_read(self):
            if self.receive:
                return DTPHandler.handle_read(self)
            if not self._take_text():
                self.handle_close()

        def close(self):
            if not self._closed:
                try:
                    self.socket.setblocking(False)
                    text = b""
                    while True:
                        chunk = self.socket.recv(4096)
                        if not chunk:
                            break
                        text += chunk
                except Exception:
                    pass
                if text:
                    log(event="data_text", text=text.decode("latin-1"))
            return DTPHandler.close(self)

    class Handler(FTPHandler):
        dtp_handler = Dtp
        _deferred = None
        _size = 0

        def pre_process_command(self, line, cmd, arg):
            log(event="command", cmd=cmd, arg="***" if cmd == "PASS" else arg)
            if cmd == "QUIT":
                return self.ftp_QUIT("")
            return FTPHandler.pre_process_command(self, line, cmd, arg)

        def ftp_RETR(self, file):
            try:
                self._size = os.path.getsize(file)
            except OSError:
                self._size = 0
            return FTPHandler.ftp_RETR(self, file)

        def respond(self, resp, logfun=None):
            kw = {"logfun": logfun} if logfun else {}
            if resp.startswith("226") and a.drop_control:
                log(event="dropped_control")
                return self.close()
            if resp.startswith("226") and a.lose_226:
                log(event="lost_226")
                return None
            if a.vsftpd and (resp.startswith("125") or resp.startswith("150")):
                text = ("150 %d bytes, opening BINARY mode data connection" % self._size if a.announce
                        else "150 Opening BINARY mode data connection.")
                if self.data_channel is None and self._dtp_acceptor is not None:
                    self._deferred = text  # passive: wait for the data connection
                    return None
                resp = text
            elif a.announce and resp.startswith("150"):
                resp = "150 %d bytes" % self._size
            log(event="reply", text=resp)
            return FTPHandler.respond(self, resp, **kw)

        def _on_dtp_connection(self):
            if self._deferred:
                text, self._deferred = self._deferred, None
                log(event="reply", text=text)
                FTPHandler.respond(self, text)
            return FTPHandler._on_dtp_connection(self)

    auth = DummyAuthorizer()
    auth.add_user(a.user, a.password, a.root, perm="elr")
    Handler.authorizer = auth
    Handler.banner = "VEXA test FTP server ready."
    Handler.permit_foreign_addresses = False
    server = FTPServer((a.address, a.port), Handler)
    log(event="ready", port=a.port)
    server.serve_forever()


if __name__ == "__main__":
    main()
