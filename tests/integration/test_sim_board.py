"""The simulated board: gwapp under simboard, the hardware watchdog, the boot environment
and the device channel's refusals, each test on a board of its own."""

import errno
import os
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

import pytest

from vexa_board import VexaBoard

GPIO_WDOG_HIGH, GPIO_WDOG_LOW, GPIO_WDOG_DISABLE, GPIO_WDOG_ENABLE = 0x51, 0x52, 0x53, 0x54


def bootvar(index, name=b"", value=b""):
    return struct.pack("<i256s256s", index, name, value)


def unpack_var(rec):
    index, name, value = struct.unpack("<i256s256s", rec)
    return index, name.split(b"\0")[0], value.split(b"\0")[0]


# The watchdog runs with the board's own timeout after a toggle (1.6 s): gwapp's start-up,
# from the toggle after the DSP set-up to the main loop's first pulse, is laid out for it, and
# a sanitizer build on a loaded machine can take longer than half of it there.
BOARD_WD_MS = 1600


@pytest.mark.parametrize("code", [11, 12])
def test_gwapp_starts_reads_the_board_and_keeps_the_watchdog_fed(code):
    with VexaBoard(board_code=code, wd_first_ms=3000, wd_timeout_ms=BOARD_WD_MS) as b:
        want = {11: "DSP_D801", 12: "DSP_D805"}[code]
        assert b.wait_for(lambda: want in b.gwapp_output(), 5), b.gwapp_output()
        # the watchdog is switched off while the DSP is set up: past that, it is on again
        assert b.wait_for(lambda: "g_siMCSocket" in b.gwapp_output(), 5), b.gwapp_output()
        assert "ok out=0x000090" in b.ctl_raw("gpio")  # outputs enabled
        first = b.ctl("wd")
        time.sleep(2.0)  # past the timeout: only the pulses keep the board up
        assert b.resets() == 0, b.reset_log()
        toggles = int(b.ctl("wd").split("toggles=")[1])
        assert toggles > int(first.split("toggles=")[1]), first
        assert b.path("/dev/ttyS0") and os.path.islink(b.path("/dev/ttyS0"))


@pytest.mark.parametrize("fault", [signal.SIGSTOP, signal.SIGKILL])
def test_watchdog_resets_a_hung_or_dead_gwapp_and_home_survives(fault):
    with VexaBoard(wd_first_ms=3000, wd_timeout_ms=BOARD_WD_MS) as b:
        # past the DSP set-up, during which the watchdog is off
        assert b.wait_for(lambda: b.gwapp_pid() is not None and "g_siMCSocket" in b.gwapp_output(), 5)
        with open(b.path("/home/kept"), "wb") as f:
            f.write(b"kept across resets")
        old = b.gwapp_pid()
        os.kill(old, fault)
        assert b.wait_resets(1, 5), b.kernel_log()
        assert "reset: watchdog expired" in b.reset_log()
        assert b.wait_for(lambda: b.gwapp_pid() not in (None, old), 5), b.kernel_log()
        assert b.wait_for(lambda: b.gwapp_output().count("*** Start Main ***") == 2, 5)
        with open(b.path("/home/kept"), "rb") as f:
            assert f.read() == b"kept across resets"
        time.sleep(2.0)  # past the timeout
        assert b.resets() == 1  # the new gwapp pulses again


def test_watchdog_off_stops_the_countdown_and_on_starts_a_fresh_one():
    with VexaBoard(gwapp=None, wd_first_ms=60000, wd_timeout_ms=600) as b:
        gpio = b.open_device("/dev/devgpio", os.O_RDWR | os.O_NONBLOCK)
        # Toggling keeps the board up.
        for i in range(12):
            assert gpio.ioctl(GPIO_WDOG_LOW if i % 2 == 0 else GPIO_WDOG_HIGH) == 0
            time.sleep(0.1)
        assert b.resets() == 0
        assert gpio.ioctl(GPIO_WDOG_DISABLE) == 0
        time.sleep(1.0)
        assert b.resets() == 0
        assert b.ctl("wd").startswith("off")
        assert gpio.ioctl(GPIO_WDOG_ENABLE) == 0
        assert b.ctl("wd").startswith("on")
        assert b.wait_resets(1, 5), b.ctl("wd")
        # The descriptor belonged to the board before its reset.
        assert gpio.ioctl(GPIO_WDOG_LOW) == -errno.EIO
        gpio.close()


def test_first_timeout_after_every_reset():
    with VexaBoard(gwapp=None, wd_first_ms=300, wd_timeout_ms=5000) as b:
        assert b.wait_resets(3, 10), b.reset_log()
        assert b.reset_log().count("watchdog expired") >= 3


def test_boot_environment_persists_across_reset_and_power_cycle():
    root = tempfile.mkdtemp(prefix="vexa-root-")
    try:
        with VexaBoard(gwapp=None, root=root) as b:
            env = b.open_device("/dev/bootenv")
            res, rec, _ = env.ioctl_rec(6, bootvar(-1, b"board_version"))
            assert res == 0 and unpack_var(rec)[2]
            assert env.ioctl_rec(7, bootvar(-1, b"ipaddr", b"192.168.1.2"))[0] == 0
            assert env.ioctl_rec(7, bootvar(-1, b"extra", b"one"))[0] == 0
            env.close()
            b.ctl("reset")
            env = b.open_device("/dev/bootenv")
            res, rec, _ = env.ioctl_rec(6, bootvar(-1, b"ipaddr"))
            assert (res, unpack_var(rec)[2]) == (0, b"192.168.1.2")
            res, rec, _ = env.ioctl_rec(0, bytes(12))
            assert res == 0 and struct.unpack("<III", rec) == (0xC0A80102, 0x0A0A0AFE, 0xFFFFFF00)
            env.close()
        with VexaBoard(gwapp=None, root=root) as b:
            assert b.ctl("env extra") == "one"
            names = b.ctl("env").split()
            assert names[-1] == "extra" and names.index("ipaddr") < names.index("extra")
            # The boot loader brings eth0 up with the stored address.
            assert b.env["VEXA_BOARD_IP"] == "192.168.1.2"
    finally:
        import shutil
        shutil.rmtree(root, ignore_errors=True)


def test_boot_environment_refusals():
    with VexaBoard(gwapp=None) as b:
        env = b.open_device("/dev/bootenv")
        long_name = bootvar(-1)[:4] + b"x" * 256 + bytes(256)
        rows = [
            ("missing variable", 6, bootvar(-1, b"no_such"), b"", -errno.ENOENT),
            ("position past the end", 6, bootvar(500), b"", -errno.ENOENT),
            ("empty name", 7, bootvar(-1, b"", b"x"), b"", -errno.EINVAL),
            ("name with =", 7, bootvar(-1, b"a=b", b"x"), b"", -errno.EINVAL),
            ("unterminated name", 7, long_name, b"", -errno.EINVAL),
            ("short record", 6, bootvar(-1, b"ipaddr")[:100], b"", -errno.EINVAL),
            ("sector -1 size", 100, struct.pack("<ii", -1, 0), b"", -errno.EINVAL),
            ("sector 64 size", 100, struct.pack("<ii", 64, 0), b"", -errno.EINVAL),
            ("sector read beyond buffer", 102, struct.pack("<iiI", 3, 64, 0), bytes(16), -errno.EFAULT),
            ("negative length", 103, struct.pack("<iiI", 3, -5, 0), b"", -errno.EINVAL),
            ("unknown request", 55, bytes(16), b"", -errno.EINVAL),
        ]
        for name, req, rec, extra, want in rows:
            res, _, _ = env.ioctl_rec(req, rec, extra)
            assert res == want, name
        # The integer form of a record request carries no record.
        assert env.ioctl(6, 0x1000) == -errno.EINVAL
        # A refused write changed nothing.
        assert b.ctl_raw("env a") == "err no such variable"
        env.close()


def test_flash_sectors_read_back_what_was_written():
    with VexaBoard(gwapp=None) as b:
        env = b.open_device("/dev/bootenv")
        res, rec, _ = env.ioctl_rec(101, bytes(4))
        env_sector = struct.unpack("<i", rec)[0]
        data = bytes(range(256)) * 16
        res, rec, _ = env.ioctl_rec(103, struct.pack("<iiI", 5, len(data), 0), data)
        assert res == 0 and struct.unpack("<iiI", rec)[1] == len(data)
        res, rec, back = env.ioctl_rec(102, struct.pack("<iiI", 5, len(data), 0), bytes(len(data)))
        assert res == 0 and back == data
        # Overwriting the environment's sector with junk: the boot loader's defaults.
        res, _, _ = env.ioctl_rec(103, struct.pack("<iiI", env_sector, 64, 0), b"\x55" * 64)
        assert res == 0
        res, rec, _ = env.ioctl_rec(6, bootvar(-1, b"gatewayip"))
        assert res == 0 and unpack_var(rec)[2] == b"10.10.10.254"
        env.close()


def test_flash_beyond_a_short_image_reads_erased():
    root = tempfile.mkdtemp(prefix="vexa-root-")
    try:
        with VexaBoard(gwapp=None, root=root):
            pass
        image = os.path.join(root, "sim", "flash.img")
        with open(image, "r+b") as f:
            f.truncate(3 * 0x10000 + 100)
        with VexaBoard(gwapp=None, root=root) as b:
            assert os.path.getsize(image) == 64 * 0x10000
            env = b.open_device("/dev/bootenv")
            res, _, back = env.ioctl_rec(102, struct.pack("<iiI", 3, 0x10000, 0), bytes(0x10000))
            assert res == 0 and back[100:] == b"\xff" * (0x10000 - 100)
            res, _, back = env.ioctl_rec(102, struct.pack("<iiI", 63, 0x10000, 0), bytes(0x10000))
            assert res == 0 and back == b"\xff" * 0x10000
            res, rec, _ = env.ioctl_rec(6, bootvar(-1, b"board_version"))
            assert res == 0 and unpack_var(rec)[2]  # the environment's sector was kept
            env.close()
    finally:
        import shutil
        shutil.rmtree(root, ignore_errors=True)


def test_malformed_device_messages_leave_the_board_running():
    with VexaBoard(gwapp=None) as b:
        path = os.path.join(b.sim_dir, "dev.sock")
        junk = [
            b"",
            b"\x01",
            struct.pack("<B3xIIIII", 1, 0, 0, 0, 0xFFFFFFFF, 0),
            struct.pack("<B3xIIIII", 99, 0, 0, 0, 0, 0),
            struct.pack("<B3xIIIII", 3, 1, 0xFFFFFFFF, 0, 0, 0),
            struct.pack("<B3xIIIII", 7, 0x89FA, 0, 0, 3, 0) + b"eth",
            os.urandom(200),
        ]
        for msg in junk:
            with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
                s.connect(path)
                s.settimeout(2)
                s.send(msg)
                try:
                    s.recv(100)
                except (socket.timeout, OSError):
                    pass
        gpio = b.open_device("/dev/devgpio")
        res, data = gpio.read(16, 4)  # a read whose buffer size is larger than its answer
        assert res == 0 and data == bytes([12])
        res, data = gpio.read(0xFFFFFFF0, 0)  # no room at all: the answer is dropped
        assert res == 0 and data == b""
        gpio.close()
        assert b.ctl("ping") == "pong"


def test_reset_by_command_restarts_gwapp_for_good():
    with VexaBoard(wd_first_ms=5000, wd_timeout_ms=BOARD_WD_MS) as b:
        assert b.wait_for(lambda: b.gwapp_pid() is not None, 5)
        old = b.gwapp_pid()
        assert b.ctl("reset") == "resets=1"
        new = b.gwapp_pid()
        assert new not in (None, old)
        time.sleep(1.0)  # the control connection that ordered the reset is long gone
        assert b.gwapp_pid() == new and b.resets() == 1, b.kernel_log()
        os.kill(new, 0)


def gwapp_children(simboard_pid):
    """Pids of the gwapp processes simboard started and has not reaped."""
    pids = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % p) as f:
                comm, rest = f.read().rsplit(")", 1)
        except OSError:
            continue
        if comm.endswith("(gwapp") and int(rest.split()[1]) == simboard_pid and rest.split()[0] != "Z":
            pids.append(int(p))
    return pids


def test_reset_ordered_while_gwapp_starts_leaves_one_gwapp():
    for attempt in range(3):
        b = VexaBoard(wd_first_ms=60000, wd_timeout_ms=0, start=False)
        ctl_sock = os.path.join(b.sim_dir, "ctl.sock")
        replies = []

        def reset_at_once():
            # As soon as the control socket listens (it exists a moment before that).
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline:
                try:
                    replies.append(b.ctl_raw("reset"))
                    return
                except (FileNotFoundError, ConnectionRefusedError):
                    time.sleep(0.0002)
                except OSError as e:
                    replies.append(str(e))
                    return

        t = threading.Thread(target=reset_at_once)
        t.start()
        try:
            b.start()
            t.join(20)
            assert replies and replies[0].startswith("ok"), replies
            assert b.wait_for(lambda: b.gwapp_pid() is not None, 5), b.kernel_log()
            time.sleep(0.5)
            assert len(gwapp_children(b.proc.pid)) == 1, (attempt, b.kernel_log())
        finally:
            t.join(20)
            b.stop()


def test_stop_removes_the_namespaces_of_a_board_killed_before_its_env_was_read():
    b = VexaBoard(gwapp=None, start=False)
    os.makedirs(b.sim_dir, exist_ok=True)
    b.proc = subprocess.Popen(b.args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    names = ["/run/netns/vexa%d%s" % (b.proc.pid, side) for side in "bp"]
    try:
        assert b.wait_for(lambda: os.path.exists(os.path.join(b.sim_dir, "env")), 15)
        assert all(os.path.exists(n) for n in names)
        b.proc.kill()
        b.proc.wait()
    finally:
        b.stop(check=False)
    assert not any(os.path.exists(n) for n in names)
    assert not os.path.exists(b.root)


def test_gateway_request_answers_the_board_kernels_default_route():
    with VexaBoard(wd_first_ms=0) as b:
        assert b.wait_for(lambda: b.gwapp_pid() is not None, 5)
        ifr = b"eth0".ljust(32, b"\0")
        res, out, _ = b.eth_ioctl(0x8939, ifr)
        assert res == 0 and out[20:24] == bytes([10, 10, 10, 254])
        b.run_in_board(["ip", "route", "replace", "default", "via", "10.10.10.2"], check=True)
        res, out, _ = b.eth_ioctl(0x8939, ifr)
        assert res == 0 and out[20:24] == bytes([10, 10, 10, 2])
        mac = b.run_in_board(["cat", "/sys/class/net/eth0/address"], capture_output=True,
                             text=True).stdout.strip()
        assert mac == b.ctl("env ethaddr")


def test_console_is_the_tests_terminal():
    with VexaBoard(gwapp=None) as b:
        link = b.path("/dev/ttyS0")
        assert os.path.realpath(link) == os.path.realpath(b.env["VEXA_TTY"])
        fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
        os.write(fd, b"login: ")
        assert b.console_read(1.0) == b"login: "
        b.console_write(b"x\r")
        assert os.read(fd, 10) == b"x\r"
        os.close(fd)
