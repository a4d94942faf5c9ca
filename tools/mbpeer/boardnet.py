"""A board and a main-board network for protocol tests.

``BoardNet`` makes two network namespaces with unique names joined by a veth pair (both ends
named eth0): the board's at 10.10.10.253/24, the peer's at 10.10.10.2/24 and 10.10.10.3/24
(MAC addresses board_mac and peer_mac). It
starts the protocol's board driver (protocol/test/pt_board_driver.cpp) in the board's
namespace and a private IPC namespace, with a board root of its own, and moves the calling
thread into the peer's namespace so that sockets made afterwards (``MainBoardPeer``) live
there. ``close()`` undoes all of it.

    with BoardNet(build_dir, driver_args=["--ravn", "10.10.10.2"]) as net:
        with MainBoardPeer("10.10.10.2", net.board_ip) as mb:
            net.command("send 0102 10.10.10.2")
            line = net.wait_line("app ")
"""

import ctypes
import os
import shutil
import subprocess
import tempfile
import threading
import time
import uuid

CLONE_NEWNET = 0x40000000
BOARD_IP = "10.10.10.253"
PEER_IP = "10.10.10.2"
OTHER_IP = "10.10.10.3"

_libc = ctypes.CDLL(None, use_errno=True)


def _run(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _setns(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + path)
    finally:
        os.close(fd)


class BoardNet:
    def __init__(self, build_dir, driver_args=(), board_mac="02:00:00:00:00:fd", peer_mac="02:00:00:00:00:02"):
        tag = uuid.uuid4().hex[:8]
        self.board_ns = "ptb" + tag
        self.peer_ns = "ptp" + tag
        self.board_ip = BOARD_IP
        self.board_mac = board_mac
        self.peer_mac = peer_mac
        self.lines = []
        self._cv = threading.Condition()
        self._home = os.open("/proc/self/ns/net", os.O_RDONLY)
        self._entered = False
        self.proc = None
        self.root = tempfile.mkdtemp(prefix="pt_board_")
        try:
            self._make_net(tag)
            self._start_driver(build_dir, list(driver_args))
            _setns("/run/netns/" + self.peer_ns)
            self._entered = True
        except BaseException:
            self.close()
            raise

    def _make_net(self, tag):
        vb, vp = "vb" + tag, "vp" + tag
        _run(["ip", "netns", "add", self.board_ns])
        _run(["ip", "netns", "add", self.peer_ns])
        _run(["ip", "link", "add", vb, "type", "veth", "peer", "name", vp])
        _run(["ip", "link", "set", vb, "netns", self.board_ns])
        _run(["ip", "link", "set", vp, "netns", self.peer_ns])
        for ns, dev, addrs, mac in ((self.board_ns, vb, [BOARD_IP], self.board_mac),
                                    (self.peer_ns, vp, [PEER_IP, OTHER_IP], self.peer_mac)):
            ex = ["ip", "netns", "exec", ns]
            _run(ex + ["ip", "link", "set", dev, "name", "eth0"])
            if mac:
                _run(ex + ["ip", "link", "set", "eth0", "address", mac])
            for a in addrs:
                _run(ex + ["ip", "addr", "add", a + "/24", "dev", "eth0"])
            _run(ex + ["ip", "link", "set", "eth0", "up"])
            _run(ex + ["ip", "link", "set", "lo", "up"])
            _run(ex + ["ip", "route", "add", "224.0.0.0/4", "dev", "eth0"])

    def _start_driver(self, build_dir, args):
        driver = os.path.join(build_dir, "protocol", "pt_board_driver")
        # The queues' byte limits go above the kernel's default: the namespace is ours.
        script = 'echo 1048576 > /proc/sys/kernel/msgmnb; exec "$@"'
        argv = ["ip", "netns", "exec", self.board_ns, "unshare", "--ipc", "--", "sh", "-c", script, "sh", driver,
                "--ip", BOARD_IP, "--mac", self.board_mac] + args
        env = dict(os.environ, VEXA_ROOT=self.root)
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env=env, text=True, bufsize=1)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if self.wait_line("ready", 5) is None:
            raise RuntimeError("board driver did not start: %r" % self.lines)

    def _read(self):
        for line in self.proc.stdout:
            with self._cv:
                self.lines.append(line.rstrip("\n"))
                self._cv.notify_all()

    def wait_line(self, prefix, timeout=2.0, start=0):
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for line in self.lines[start:]:
                    if line.startswith(prefix):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cv.wait(left)

    def app_records(self):
        """(code, sub, payload bytes) of every record the application has received so far."""
        with self._cv:
            out = []
            for line in self.lines:
                if line.startswith("app "):
                    parts = line.split(" ")
                    out.append((int(parts[1]), int(parts[2]), bytes.fromhex(parts[3] if len(parts) > 3 else "")))
            return out

    def command(self, text, timeout=2.0):
        start = len(self.lines)
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for line in self.lines[start:]:
                    if line in ("ok", "err"):
                        return line == "ok"
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cv.wait(left)

    def close(self):
        if self.lines[-1:] == ["closed"]:
            return
        if self.proc is not None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(3)
            except Exception:
                self.proc.kill()
                self.proc.wait()
            self._reader.join(2)
        if self._entered:
            _libc.setns(self._home, CLONE_NEWNET)
            self._entered = False
        os.close(self._home)
        for ns in (self.board_ns, self.peer_ns):
            if os.path.exists("/run/netns/" + ns):
                subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.root, ignore_errors=True)
        reports = [l for l in self.lines if "AddressSanitizer" in l or "runtime error" in l or "LeakSanitizer" in l]
        self.lines.append("closed")
        if reports:
            raise AssertionError("board driver: " + "; ".join(reports))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
