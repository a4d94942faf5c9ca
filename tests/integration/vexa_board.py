"""A simulated VEXA board for integration tests.

``VexaBoard`` starts ``simboard`` on a fresh board root (a temporary directory) with its own
network namespaces, waits until the board is up (``<root>/sim/env`` written), and removes
everything again on ``stop()`` (or at the end of a ``with`` block): simboard, gwapp, the
namespaces and the root.

    from vexa_board import VexaBoard

    with VexaBoard(board_code=12, lines=4, wd_first_ms=5000, wd_timeout_ms=400) as b:
        b.ctl("wd")                         # -> "on remaining_ms=... toggles=..."
        b.wait_for(lambda: "Board identification" in b.gwapp_output(), 5)
        b.run_in_peer(["ping", "-c1", b.env["VEXA_BOARD_IP"]])

Constructor options (all keyword):
  board_code      identification 11 or 12 (default 12)
  lines           2 or 4: input bit 18 (default: 4 on code 12)
  issue           board issue, input bits 8-10 (default 0)
  service_switch  input bit 23 (default 0)
  inputs          (mask, value) of further input bits
  wd_first_ms     watchdog's first timeout after a reset (default 60000; 0 never)
  wd_timeout_ms   watchdog timeout after a toggle (default 1600; 0 never)
  gwapp           "default" (the build's gateway/gwapp), None (no program), or a path
  netns           True: own namespaces (default); False: the caller's network namespace
  tty             True: the console is a pty this object holds (``console_read``/``_write``)
  root            a board root to use (kept at stop); default a fresh temporary one
  extra_args      further simboard arguments
  start           False: construct only, call ``start()`` yourself

Attributes and methods:
  root, env (dict of <root>/sim/env), sim_dir, path(board_path) -> host path
  ctl(command) -> reply text after "ok"; raises BoardError on "err ..."
  ctl_raw(command) -> the whole reply line
  resets() -> number of resets; wait_resets(n, timeout) -> True when reached
  wait_for(predicate, timeout, interval=0.05) -> True/False
  gwapp_output(), kernel_log(), reset_log() -> texts of the run's files
  gwapp_pid() -> pid or None (from the kernel log's last "started gwapp pid")
  board_netns, peer_netns; run_in_board(argv, **kw), run_in_peer(argv, **kw) (subprocess.run),
  popen_in_board(argv, **kw), popen_in_peer(argv, **kw) (subprocess.Popen)
  wait_udp_bound_in_peer(port, proc=None, timeout=15): until the peer namespace has the UDP
      port bound (fails when proc ends first or the time is up)
  console_write(data), console_read(timeout=1.0) -> bytes (with tty=True)
  open_device(board_path, flags=os.O_RDWR) -> BoardDevice (the device channel, as gwapp
      uses it: read(count, bufsize, buf=b""), write(count, data), ioctl(request, arg),
      ioctl_rec(request, record, extra=b""), mmap(...) not offered, close())
  eth_ioctl(request, ifr, extra=b"") -> (result, ifr, extra)
Results of device calls are the driver's: 0 or more, or -errno.
"""

import ctypes
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import tty as _tty

OP_OPEN, OP_CLOSE, OP_READ, OP_WRITE, OP_IOCTL, OP_IOCTL_REC, OP_ETH = 1, 2, 3, 4, 5, 6, 7


class BoardError(Exception):
    pass


def _build_dir():
    return os.environ.get("VEXA_BUILD") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "build")


def _die_with_parent():
    # A test runner that dies takes its board down (simboard then removes its namespaces).
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def _transact(sock, op, a=0, b=0, c=0, d1=b"", d2=b""):
    msg = struct.pack("<B3xIIIII", op, a & 0xFFFFFFFF, b & 0xFFFFFFFF, c & 0xFFFFFFFF,
                      len(d1), len(d2)) + d1 + d2
    sock.send(msg)
    rep = sock.recv(16 + 0x10000 + 1024)
    if len(rep) < 16:
        raise BoardError("device connection closed")
    result, l1, l2, _aux = struct.unpack("<iIII", rep[:16])
    return result, rep[16:16 + l1], rep[16 + l1:16 + l1 + l2]


class BoardDevice:
    """One open board device over the device channel."""

    def __init__(self, dev_sock, board_path, flags):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.sock.connect(dev_sock)
        result, _, _ = _transact(self.sock, OP_OPEN, flags, d1=board_path.encode())
        if result < 0:
            self.sock.close()
            raise OSError(-result, os.strerror(-result), board_path)

    def read(self, count, bufsize, buf=b""):
        buf = (buf + bytes(bufsize))[:bufsize]
        result, data, _ = _transact(self.sock, OP_READ, count, bufsize, d1=buf)
        return result, data

    def write(self, count, data):
        return _transact(self.sock, OP_WRITE, count, d1=bytes(data))[0]

    def ioctl(self, request, arg=0):
        return _transact(self.sock, OP_IOCTL, request, arg)[0]

    def ioctl_rec(self, request, record, extra=b""):
        return _transact(self.sock, OP_IOCTL_REC, request, d1=bytes(record), d2=bytes(extra))

    def close(self):
        if self.sock:
            try:
                _transact(self.sock, OP_CLOSE)
            except (OSError, BoardError):
                pass
            self.sock.close()
            self.sock = None


def wait_capture_started(proc, timeout=30):
    """Returns once tshark (started with stderr=PIPE, without -Q) captures: its "Capture
    started." comes when its capture child has the interface open with the filter set and
    has begun the file ("Capturing on", before it, only names the interface). What it wrote
    up to there is consumed; the rest stays for the caller."""
    fd = proc.stderr.fileno()
    seen = b""
    deadline = time.monotonic() + timeout
    while b"Capture started." not in seen:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("the capture did not start within %ds: %r" % (timeout, seen[-600:]))
        r, _, _ = select.select([fd], [], [], left)
        if r:
            data = os.read(fd, 4096)
            if not data:
                raise AssertionError("the capture ended before it started (status %s): %r"
                                     % (proc.wait(), seen[-600:]))
            seen += data


def tshark_t38(pcap, port, display, *fields):
    """What tshark prints of a capture decoded as T.38 on port, filtered by display: the
    packets' summary lines, or the fields given (tab-separated), one line a packet."""
    out = []
    if fields:
        out = ["-T", "fields"]
        for f in fields:
            out += ["-e", f]
    r = subprocess.run(["tshark", "-n", "-r", str(pcap), "-d", "udp.port==%d,t38" % port, "-Y", display] + out,
                       capture_output=True, text=True, timeout=60)
    return [line for line in r.stdout.splitlines() if line.strip()]


class VexaBoard:
    def __init__(self, board_code=12, lines=None, issue=0, service_switch=0, inputs=None,
                 wd_first_ms=60000, wd_timeout_ms=1600, gwapp="default", netns=True, tty=True,
                 root=None, extra_args=(), start=True):
        self.own_root = root is None
        self.root = os.path.abspath(root) if root else tempfile.mkdtemp(prefix="vexa-board-")
        self.sim_dir = os.path.join(self.root, "sim")
        self.env = {}
        self.proc = None
        self.master = self.slave = None
        args = [os.path.join(_build_dir(), "sim", "simboard"), "--root", self.root,
                "--board-code", str(board_code), "--issue", str(issue),
                "--service-switch", str(service_switch),
                "--wd-first", str(wd_first_ms), "--wd-timeout", str(wd_timeout_ms),
                "--gwapp-out", os.path.join(self.sim_dir, "gwapp.out")]
        if lines is not None:
            args += ["--lines", str(lines)]
        if inputs is not None:
            args += ["--inputs", "%x:%x" % inputs]
        if gwapp is None:
            args.append("--no-gwapp")
        elif gwapp != "default":
            args += ["--gwapp", gwapp]
        if not netns:
            args.append("--no-netns")
        if tty:
            self.master, self.slave = os.openpty()
            _tty.setraw(self.slave)
            args += ["--tty", os.ttyname(self.slave)]
        self.args = args + list(extra_args)
        if start:
            self.start()

    # -- life cycle -------------------------------------------------------------------------
    def start(self, timeout=15):
        os.makedirs(self.sim_dir, exist_ok=True)
        env_file = os.path.join(self.sim_dir, "env")
        if os.path.exists(env_file):
            os.unlink(env_file)
        self.out = open(os.path.join(self.sim_dir, "simboard.out"), "ab")
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(env_file):
                self.env = self._read_env(env_file)
                return self
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        out = self._text(os.path.join(self.sim_dir, "simboard.out"))
        self.stop(check=False)
        raise BoardError("simboard did not come up:\n" + out)

    def stop(self, check=True):
        """Stops the board and removes what it made. With check, a simboard that did not end
        cleanly (exit status not 0: a crash, a sanitizer report) raises BoardError."""
        status = 0
        pid = self.proc.pid if self.proc else None
        if self.proc:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            status = self.proc.returncode
        self.proc = None
        report = ""
        if check and status != 0:
            report = self._text(os.path.join(self.sim_dir, "simboard.out"))
        # A simboard that was killed leaves its namespaces behind (named after its pid, also
        # when it was killed before it wrote the env file).
        names = [self.env.get("VEXA_BOARD_NETNS"), self.env.get("VEXA_PEER_NETNS")]
        if pid is not None:
            names += ["vexa%db" % pid, "vexa%dp" % pid]
        for ns in set(n for n in names if n):
            if ns and os.path.exists("/run/netns/" + ns):
                subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None
        if getattr(self, "out", None):
            self.out.close()
            self.out = None
        if self.own_root and os.path.isdir(self.root):
            shutil.rmtree(self.root, ignore_errors=True)
        if check and status != 0:
            raise BoardError("simboard ended with status %d:\n%s" % (status, report[-4000:]))

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        self.stop(check=exc_type is None)
        return False

    # -- inspection ---------------------------------------------------------------------------
    @staticmethod
    def _read_env(path):
        env = {}
        with open(path) as f:
            for line in f:
                line = line.strip()
                if not line or line.startswith("#") or "=" not in line:
                    continue
                k, v = line.split("=", 1)
                env[k] = v.strip("'")
        return env

    @staticmethod
    def _text(path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def path(self, board_path):
        return os.path.join(self.root, board_path.lstrip("/"))

    def ctl_raw(self, command, timeout=30):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(os.path.join(self.sim_dir, "ctl.sock"))
            s.sendall(command.encode() + b"\n")
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        return data.decode(errors="replace").rstrip("\n")

    def ctl(self, command, timeout=30):
        reply = self.ctl_raw(command, timeout)
        if reply == "ok" or reply.startswith("ok "):
            return reply[3:]
        raise BoardError("%s: %s" % (command, reply))

    def resets(self):
        return int(self.ctl("resets"))

    def wait_for(self, predicate, timeout, interval=0.05):
        deadline = time.monotonic() + timeout
        while True:
            if predicate():
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(interval)

    def wait_resets(self, n, timeout):
        return self.wait_for(lambda: self.resets() >= n, timeout)

    def gwapp_output(self):
        return self._text(os.path.join(self.sim_dir, "gwapp.out"))

    def kernel_log(self):
        return self._text(os.path.join(self.sim_dir, "kernel.log"))

    def reset_log(self):
        return self._text(os.path.join(self.sim_dir, "resets.log"))

    def gwapp_pid(self):
        pid = None
        for line in self.kernel_log().splitlines():
            if "init: started gwapp pid" in line:
                pid = int(line.rsplit(" ", 1)[1])
            elif pid is not None and ("gwapp pid %d" % pid) in line:
                pid = None
        return pid

    # -- namespaces ---------------------------------------------------------------------------
    @property
    def board_netns(self):
        return self.env.get("VEXA_BOARD_NETNS", "")

    @property
    def peer_netns(self):
        return self.env.get("VEXA_PEER_NETNS", "")

    def _in(self, ns, argv):
        return (["ip", "netns", "exec", ns] if ns else []) + list(argv)

    def run_in_board(self, argv, **kw):
        return subprocess.run(self._in(self.board_netns, argv), **kw)

    def run_in_peer(self, argv, **kw):
        return subprocess.run(self._in(self.peer_netns, argv), **kw)

    def popen_in_board(self, argv, **kw):
        return subprocess.Popen(self._in(self.board_netns, argv), **kw)

    def popen_in_peer(self, argv, **kw):
        return subprocess.Popen(self._in(self.peer_netns, argv), **kw)

    def wait_udp_bound_in_peer(self, port, proc=None, timeout=15):
        """Returns once a socket of the peer namespace is bound to the UDP port: a server
        started there (proc) may take a while to get so far on a loaded machine."""
        deadline = time.monotonic() + timeout
        while True:
            table = self.run_in_peer(["cat", "/proc/net/udp"], capture_output=True, text=True).stdout
            rows = [l.split() for l in table.splitlines()[1:]]
            if any(len(r) > 1 and r[1].endswith(":%04X" % port) for r in rows):
                return
            if proc is not None and proc.poll() is not None:
                raise AssertionError("%s ended with status %d before it bound UDP port %d"
                                     % (proc.args[-1] if isinstance(proc.args, list) else proc.args,
                                        proc.returncode, port))
            if time.monotonic() >= deadline:
                raise AssertionError("nothing bound UDP port %d in the peer namespace within %ds:\n%s"
                                     % (port, timeout, table))
            time.sleep(0.05)

    # -- console ------------------------------------------------------------------------------
    def console_write(self, data):
        os.write(self.master, data)

    def console_read(self, timeout=1.0):
        out = b""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return out
            r, _, _ = select.select([self.master], [], [], left)
            if not r:
                return out
            try:
                out += os.read(self.master, 4096)
            except OSError:
                return out

    # -- devices ------------------------------------------------------------------------------
    def open_device(self, board_path, flags=os.O_RDWR):
        return BoardDevice(os.path.join(self.sim_dir, "dev.sock"), board_path, flags)

    def eth_ioctl(self, request, ifr, extra=b""):
        with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
            s.connect(os.path.join(self.sim_dir, "dev.sock"))
            return _transact(s, OP_ETH, request, d1=bytes(ifr), d2=bytes(extra))
