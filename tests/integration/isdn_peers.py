"""Helpers of the ISDN integration tests: the libpri network-side peer (tools/ntpeer), the
control socket of the stand-ins for gwapp (tools/isdnrun, tools/l3run) and the ISDN-only
stand-in on a simulated board.

    with IsdnBoard(lines=2, tei="fixed") as b:
        peer = b.peer(1, mode="ptp")          # ntpeer plugged into line 1
        peer.wait("L1 up")
        b.cmd("state")                        # -> "l1=F7,F3 l2=3,3 tei=0,255"
"""

import os
import socket
import subprocess
import threading
import time

from vexa_board import VexaBoard, _build_dir


class NtPeer:
    """One running ntpeer; its stdout lines are collected in the background."""

    def __init__(self, sock_path, mode="ptp", args=()):
        exe = os.path.join(_build_dir(), "tools", "ntpeer", "ntpeer")
        self.proc = subprocess.Popen([exe, "--sock", sock_path, "--" + mode] + list(args),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def text(self):
        with self.lock:
            return "\n".join(self.lines)

    def events(self, word):
        """Lines (without the time stamp) that contain word."""
        with self.lock:
            return [l[9:] for l in self.lines if word in l]

    def mark(self):
        with self.lock:
            return len(self.lines)

    def since(self, mark):
        with self.lock:
            return [l[9:] for l in self.lines[mark:]]

    def wait(self, word, timeout=10.0, after=0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                for l in self.lines[after:]:
                    if word in l:
                        return l[9:]
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise AssertionError("ntpeer: no %r within %.1fs; output:\n%s" % (word, timeout, self.text()))

    def wait_q931_rx(self, msg_type, timeout=10.0, after=0):
        """The first D frame from the board, after line `after`, that carries a Q.931 message
        of msg_type (an I frame: two address and two control octets, then the message)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                for l in self.lines[after:]:
                    words = l[9:].split()
                    if len(words) != 3 or words[:2] != ["D", "rx"]:
                        continue
                    f = bytes.fromhex(words[2])
                    if len(f) < 7 or f[4] != 0x08:
                        continue
                    at = 6 + (f[5] & 0x0F)
                    if at < len(f) and f[at] == msg_type:
                        return f
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise AssertionError("ntpeer: no Q.931 0x%02x from the board within %.1fs; output:\n%s"
                             % (msg_type, timeout, self.text()))

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(timeout=3)
            except (BrokenPipeError, subprocess.TimeoutExpired, ValueError):
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=2)


class StandinControl:
    """The control socket of a stand-in for gwapp on a simulated board: one command a line,
    one reply line each ("ok ..." or "err ...")."""

    def __init__(self, board, board_path, prog):
        self.prog = prog
        self.sock = None
        path = board.path(board_path)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not self.sock:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(path)
                self.sock, self.file = s, s.makefile("r")
            except OSError:
                s.close()
                time.sleep(0.05)
        if not self.sock:
            out = board.gwapp_output()
            board.stop()
            raise AssertionError("%s did not come up:\n%s" % (prog, out))

    def cmd(self, text):
        """The reply after its "ok"; a reply that is not "ok" fails the test."""
        self.sock.sendall((text + "\n").encode())
        reply = self.file.readline().strip()
        if not reply.startswith("ok"):
            raise AssertionError("%s %r: %s" % (self.prog, text, reply))
        return reply[2:].strip()

    def state(self):
        """{'l1': [...], 'l2': [...], 'tei': [...]} of every line."""
        out = {}
        for part in self.cmd("state").split():
            k, v = part.split("=")
            out[k] = v.split(",")
        return out

    def poll_state(self, pred, timeout):
        """(True, state) with the first state pred accepts within timeout seconds, else
        (False, the last state seen)."""
        deadline = time.monotonic() + timeout
        st = None
        while time.monotonic() < deadline:
            st = self.state()
            if pred(st):
                return True, st
            time.sleep(0.05)
        return False, st

    def close(self):
        if self.sock:
            self.sock.close()
            self.sock = None


class IsdnBoard:
    """A simulated board running tools/isdnrun in place of gwapp."""

    def __init__(self, lines=2, tei="fixed", with_l3=False, board_code=12):
        os.environ["ISDNRUN_TEI"] = tei
        if with_l3:
            os.environ["ISDNRUN_WITH_L3"] = "1"
        else:
            os.environ.pop("ISDNRUN_WITH_L3", None)
        exe = os.path.join(_build_dir(), "tools", "isdnrun", "isdnrun")
        self.board = VexaBoard(board_code=board_code, lines=lines, gwapp=exe, tty=False,
                               wd_first_ms=0, wd_timeout_ms=0)
        self.peers = []
        self.ctl = StandinControl(self.board, "/tmp/isdnrun.sock", "isdnrun")
        # A network that activates a line while the stack still sets its chip up sees the
        # chip's reset knock the line down again: peers come once every chip is set up (its
        # interrupt mask opened, the set-up's last write).
        chips = ["peb status %d" % (line + 1) for line in range(lines)]
        if not self.board.wait_for(lambda: all(" mask=EE " in self.board.ctl(c) for c in chips), 15):
            status = "\n".join(self.board.ctl(c) for c in chips)
            self.board.stop(check=False)
            raise AssertionError("the stack did not set its line chips up within 15 s:\n" + status)

    def line_sock(self, line):
        return os.path.join(self.board.sim_dir, "line%d.sock" % line)

    def peer(self, line, mode="ptp", args=()):
        p = NtPeer(self.line_sock(line), mode, args)
        self.peers.append(p)
        return p

    def cmd(self, text):
        return self.ctl.cmd(text)

    def state(self):
        """{'l1': [...], 'l2': [...], 'tei': [...]} of every line."""
        return self.ctl.state()

    def wait_state(self, pred, timeout=10.0):
        reached, st = self.ctl.poll_state(pred, timeout)
        if reached:
            return st
        peers = "\n".join("--- peer %d\n%s" % (i + 1, p.text()[-3000:])
                          for i, p in enumerate(self.peers))
        raise AssertionError("state not reached within %.1fs: %r\n%s\n--- kernel log\n%s\n"
                             "--- isdnrun\n%s" % (timeout, st, peers,
                                                  self.board.kernel_log()[-3000:],
                                                  self.board.gwapp_output()[-2000:]))

    def stop(self):
        for p in self.peers:
            p.stop()
        self.ctl.close()
        self.board.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False
