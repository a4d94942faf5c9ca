"""The maintenance console on the simulated board: login on the serial console, the command
loop and its editor, shell commands confined to the board, remote maintenance on TCP 5003
(access codes, lockout, one client at a time) and the takeover of the console by a remote
user and its return to the serial port; and the whole path as a new user meets it, with a
real terminal under tmux."""

import os
import select
import shutil
import subprocess
import tempfile
import time
import uuid


from vexa_board import VexaBoard, _build_dir

BRIDGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tcp_bridge.py")
BOARD_IP = "10.10.10.253"


class Stream:
    """Text arriving from a file descriptor; expect() consumes it up to a match."""

    def __init__(self, fd, name):
        self.fd, self.name, self.buf = fd, name, b""
        self.eof = False

    def _fill(self, wait):
        if self.eof:
            time.sleep(wait)
            return
        r, _, _ = select.select([self.fd], [], [], wait)
        if r:
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                data = b""
            if data:
                self.buf += data
            else:
                self.eof = True

    def expect(self, text, timeout=10.0):
        want = text.encode() if isinstance(text, str) else text
        deadline = time.monotonic() + timeout
        while want not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("%s: no %r within %.0fs; got %r" % (self.name, text, timeout, self.buf[-600:]))
            self._fill(min(left, 0.2))
        i = self.buf.index(want) + len(want)
        seen, self.buf = self.buf[:i], self.buf[i:]
        return seen.decode(errors="replace")

    def drain(self, quiet=0.3):
        """Everything that arrives until the stream has been quiet for a moment."""
        while True:
            n = len(self.buf)
            self._fill(quiet)
            if len(self.buf) == n:
                break
        seen, self.buf = self.buf, b""
        return seen.decode(errors="replace")

    def wait_eof(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while not self.eof and time.monotonic() < deadline:
            self._fill(0.2)
        return self.eof


class Serial(Stream):
    def __init__(self, board):
        super().__init__(board.master, "serial")
        self.board = board

    def send(self, text):
        self.board.console_write(text.encode())


class Remote(Stream):
    """A TCP client of port 5003 in the peer namespace."""

    def __init__(self, board):
        self.proc = board.popen_in_peer(["python3", "-u", BRIDGE, BOARD_IP, "5003"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        super().__init__(self.proc.stdout.fileno(), "remote")

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def wait_remote_place_free(b, timeout=15):
    """Returns once port 5003 takes a client again. The board frees a dropped client's place
    in the same step that gives the console back to the serial port, and shows that step
    nowhere else; a client while the place is taken is closed at once."""
    deadline = time.monotonic() + timeout
    while True:
        probe = Remote(b)
        try:
            while b"TCP_PASS : " not in probe.buf and not probe.eof:
                assert time.monotonic() < deadline, "port 5003: %r" % probe.buf[-600:]
                probe._fill(0.2)
            if not probe.eof:
                return
        finally:
            probe.close()
        assert time.monotonic() < deadline, "port 5003 still has its place taken after %ds" % timeout


def login(con):
    con.send("a")
    con.expect("Enter Password: ")
    con.send("QuVaN\r")
    con.expect("main> ")


def test_serial_login_commands_and_confined_shell():
    with VexaBoard() as b:
        con = Serial(b)
        # mt_printf text reaches the console now: the maintenance console's greeting.
        con.expect("Korvo System, VEXA4 Maintenance Utility")
        con.send("a")
        con.expect("Enter Password: ")
        con.send("wrong\r")
        con.expect("Bad input!")
        con.expect("Enter Password: ")
        con.send("quvanx\r")
        con.expect("Bad input!")
        con.send("QUVAN\r")
        con.expect("main> ")
        con.send("help\r")
        seen = con.expect("main> ")
        assert "Command     Arguments                Description" in seen
        assert "srtp        [tx|rx|all] [rtp|rtcp] - print srtp configuration" in seen
        con.send("help sys\r")
        assert "sys         shell-command          - run linux command" in con.expect("main> ")
        con.send("ver\r")
        assert "Current Ver.  : 4.0Kd, 02 APR 2011" in con.expect("main> ")
        con.send("nr\r")
        assert "ip address           : " in con.expect("main> ")
        con.send("ts\r")
        seen = con.expect("main> ")
        assert "*** Thread Information ***" in seen and "entry=Maint_Task" in seen
        # The board's own ARP and echo request, answered by the peer namespace.
        con.send("ping -c1 10.10.10.2\r")
        assert "ping, reply from 10.10.10.2" in con.expect("main> ", 15)
        con.send("ping -c1 -w0.2 10.10.10.77\r")
        assert "ping, failure(" in con.expect("main> ", 15)
        con.send("srtp\r")
        assert "[usage] srtp [tx|rx|all] [rtp|rtcp]" in con.expect("main> ")
        con.send("nonsense words\r")
        assert "Bad input!" in con.expect("main> ")
        con.send("q\r")
        assert "Bad input" not in con.expect("main> "), "one character that is no command: nothing"
        # sys: the board root is writable and the working directory, the host is read-only.
        host_file = "/tmp/vexa-console-" + uuid.uuid4().hex
        con.send("sys touch made_by_sys && touch %s || touch host_was_read_only\r" % host_file)
        con.expect("main> ")
        assert b.wait_for(lambda: os.path.exists(b.path("/host_was_read_only")), 10)
        assert os.path.exists(b.path("/made_by_sys"))
        assert not os.path.exists(host_file)
        con.send("exit\r")
        con.expect("Korvo System, VEXA4 Maintenance Utility")
        # Back at the idle state: an empty password line ends the login without the greeting.
        con.send("a")
        con.expect("Enter Password: ")
        con.send("\r")
        # The next key is the idle state's again: all before its prompt came from the empty line.
        con.send("a")
        assert "Maintenance Utility" not in con.expect("Enter Password: ")
        assert b.resets() == 0


def test_remote_lockout_and_one_client_at_a_time():
    with VexaBoard() as b:
        Serial(b).expect("Maintenance Utility")
        first = Remote(b)
        try:
            first.expect("- Welcome to VEXA4, remote maintenance\n\r")
            first.expect("TCP_PASS : ")
            second = Remote(b)
            try:
                assert second.wait_eof(10), "a second client is closed at once"
                assert second.buf == b"", "silently"
            finally:
                second.close()
            # CR LF is one line: four wrong lines leave the fifth try.
            for _ in range(4):
                first.send("wrong\r\n")
                seen = first.expect("TCP_PASS : ")
                assert "Sorry" not in seen
            first.send("distantkolbyx\r\n")
            first.expect("Sorry! You are not permitted. Bye...")
            assert first.wait_eof(10)
        finally:
            first.close()
        # The refused client's place is free again.
        again = Remote(b)
        try:
            again.expect("TCP_PASS : ")
            again.send("DKOLBYQ\r")
            again.expect("OK! You are accepted!")
        finally:
            again.close()


def test_remote_takeover_and_return():
    with VexaBoard() as b:
        con = Serial(b)
        con.expect("Maintenance Utility")
        remote = Remote(b)
        try:
            remote.expect("TCP_PASS : ")
            remote.send("DistantKolby\r")
            remote.expect("OK! You are accepted!")
            con.expect("### The maintenance console was changed to remote tcp mode!")
            remote.send("x")
            remote.expect("Enter Password: ")
            remote.send("quvan\r")
            remote.expect("main> ")
            remote.send("help\r")
            assert "exit        (or x)" in remote.expect("main> ")
            assert "Command     Arguments" not in con.drain(), "the console's text goes to the remote line"
            # The local user stops the remote session with the stop code.
            con.send("k")
            con.expect("Enter password to interrupt the remote tcp maintenance...")
            con.expect("SVC_PASS : ")
            con.send("nope\r")
            con.expect("SVC_PASS : ")
            con.send("HalfwayBox\r")
            con.expect("OK! TCP maintenance has been halted!")
            remote.expect("Supervisor console want to connect! Bye...")
            assert remote.wait_eof(10)
        finally:
            remote.close()
        # The login goes on at the serial port.
        con.send("help\r")
        assert "Command     Arguments" in con.expect("main> ")
        con.send("x\r")
        con.expect("Maintenance Utility")
        # A remote user who takes the console and drops the connection gives it back too.
        remote = Remote(b)
        try:
            remote.expect("TCP_PASS : ")
            remote.send("dkolbyq\n")
            remote.expect("OK! You are accepted!")
            con.expect("changed to remote tcp mode!")
        finally:
            remote.close()
        wait_remote_place_free(b)
        con.send("a")
        con.expect("Enter Password: ")
        assert b.resets() == 0


class TmuxBoard:
    """simboard started in a tmux session as `make run` starts it, its console on the pane."""

    def __init__(self, gwapp_out=True):
        self.tmux = shutil.which("tmux")
        assert self.tmux, "tmux is installed by the set-up"
        self.work = tempfile.mkdtemp(prefix="vexa-tmux-")
        self.root = os.path.join(self.work, "root")
        self.sock = "vexa-console-%d-%s" % (os.getpid(), uuid.uuid4().hex[:6])
        self.env = dict(os.environ, TMUX_TMPDIR=self.work)
        self.peer = self.board_ns = ""
        cmd = "%s --root %s" % (os.path.join(_build_dir(), "sim", "simboard"), self.root)
        if gwapp_out:
            cmd += " --gwapp-out %s/gwapp.out" % self.work
        self.tm("new-session", "-d", "-s", "console", "-x", "100", "-y", "40", cmd)

    def tm(self, *args):
        return subprocess.run([self.tmux, "-L", self.sock] + list(args), env=self.env, check=True,
                              capture_output=True, text=True)

    def screen(self):
        return self.tm("capture-pane", "-p", "-t", "console").stdout

    def history(self):
        """The whole pane, scrolled-off lines included, wrapped lines joined."""
        return self.tm("capture-pane", "-p", "-J", "-S", "-", "-t", "console").stdout

    def wait(self, ok, what, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if ok():
                return
            time.sleep(0.05)
        raise AssertionError("terminal: no %s within %ds:\n%s" % (what, timeout, self.screen()))

    def wait_screen(self, text, timeout=15):
        self.wait(lambda: text in self.screen(), repr(text), timeout)
        return self.screen()

    def keys(self, *k):
        self.tm("send-keys", "-t", "console", *k)

    def board_namespaces(self):
        with open(os.path.join(self.root, "sim", "env")) as f:
            envs = dict(l.strip().split("=", 1) for l in f if "=" in l and not l.startswith("#"))
        self.peer = envs.get("VEXA_PEER_NETNS", "").strip("'")
        self.board_ns = envs.get("VEXA_BOARD_NETNS", "").strip("'")

    def close(self):
        subprocess.run([self.tmux, "-L", self.sock, "kill-server"], env=self.env, capture_output=True)
        for ns in (self.board_ns, self.peer):
            if ns and os.path.exists("/run/netns/" + ns):
                subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.work, ignore_errors=True)


def test_start_up_lines_begin_in_the_first_column_under_tmux():
    # gwapp's own start-up lines end with a bare line feed; on the raw terminal of `make run`
    # each must still start in the first column.
    t = TmuxBoard(gwapp_out=False)
    try:
        t.wait_screen("Korvo System, VEXA4 Maintenance Utility", timeout=30)
        t.board_namespaces()
        lines = t.history().splitlines()
        for marker in ("VDSP Library Release", "ST 1 : query about msp spucode_version",
                       "ST 2 : spucode_version verification", "VEXA 2/4 Board Issue"):
            found = [l for l in lines if marker in l]
            assert found, "no %r among the start-up lines:\n%s" % (marker, "\n".join(lines))
            assert all(l.startswith(marker) for l in found), "%r does not begin in the first column:\n%s" % (
                marker, "\n".join(lines))
        stars = [l for l in lines if "*****" in l]
        assert stars and all(l.startswith("*") for l in stars), "\n".join(lines)
    finally:
        t.close()


def test_console_on_a_real_terminal_under_tmux():
    t = TmuxBoard()
    tmux, sock, env = t.tmux, t.sock, t.env
    screen, wait_screen, keys = t.screen, t.wait_screen, t.keys
    peer = board_ns = ""
    try:
        wait_screen("Korvo System, VEXA4 Maintenance Utility")
        t.board_namespaces()
        peer, board_ns = t.peer, t.board_ns
        assert peer and board_ns
        keys("a")
        wait_screen("Enter Password:")
        keys("quvan", "Enter")
        wait_screen("main>")
        keys("he", "Tab")
        wait_screen("main> help")
        keys("Enter")
        wait_screen("Display Help on Menu")
        keys("h", "Tab")
        wait_screen("history help")
        keys("C-u", "ver", "Enter")
        wait_screen("Current Ver.  : 4.0Kd")
        keys("Up")
        t.wait(lambda: screen().rstrip().splitlines()[-1] == "main> ver", "the recalled line")
        keys("Left", "Left", "x", "Enter")
        wait_screen("main> vxer")
        # A remote user takes the console over and gives it back by hanging up.
        client = subprocess.Popen(["ip", "netns", "exec", peer, "python3", "-u", BRIDGE, BOARD_IP, "5003"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        remote = Stream(client.stdout.fileno(), "remote")
        remote.expect("TCP_PASS : ")
        client.stdin.write(b"distantkolby\r\n")
        client.stdin.flush()
        remote.expect("OK! You are accepted!")
        wait_screen("changed to remote tcp mode!")
        client.stdin.close()
        client.wait(timeout=10)
        client.stdout.close()
        # The console is the terminal's again once an Enter brings a fresh prompt: the
        # command prompt, or the password prompt when the session ended with the take-over.
        def prompts():
            h = t.history()
            return h.count("main>") + h.count("Enter Password:")

        deadline = time.monotonic() + 15
        while True:
            before, logins = prompts(), t.history().count("Enter Password:")
            keys("Enter")
            try:
                t.wait(lambda: prompts() > before, "a prompt", timeout=1)
                break
            except AssertionError:
                if time.monotonic() > deadline:
                    raise
        if t.history().count("Enter Password:") > logins:
            shells = t.history().count("main>")
            keys("quvan", "Enter")
            t.wait(lambda: t.history().count("main>") > shells, "the command prompt")
        keys("help", "Enter")
        wait_screen("exit        (or x)")
        keys("dp l1", "Enter")
        wait_screen("Port 1 : F")
        keys("eth", "Enter")
        wait_screen("Received VLAN frames with E-RIF")
        assert "invalid statistics" not in screen()
        keys("exit", "Enter")
        # Ctrl-] quits the board.
        keys("C-]")
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if subprocess.run([tmux, "-L", sock, "has-session", "-t", "console"], env=env,
                              capture_output=True).returncode != 0:
                break
            time.sleep(0.2)
        assert not os.path.exists("/run/netns/" + board_ns), "simboard cleaned up on Ctrl-]"
    finally:
        t.close()
