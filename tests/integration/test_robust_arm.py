"""The cross-built gwapp (32-bit ARM) run under Debian's user-mode emulator on the simulated
board: it comes up and registers with the main-board peer, answers the call-ID set and a
poll, so 32-bit and alignment faults of the board's build show here."""

import os
import shutil
import stat
import struct
import tempfile

import pytest

from gw_board import MAIN_BOARD, GwBoard

import ipkts  # noqa: E402  (tools/mbpeer, put on the path by the module above)

QEMU = shutil.which("qemu-arm") or "/usr/bin/qemu-arm"
SYSROOT = "/usr/arm-linux-gnueabi"


def arm_gwapp():
    build = os.environ.get("VEXA_BUILD", "build")
    return os.environ.get("VEXA_ARM_GWAPP", os.path.join(build + "-arm", "gateway", "gwapp"))


@pytest.fixture
def launcher():
    """A start script for simboard: the emulator with the cross toolchain's libraries."""
    exe = os.path.abspath(arm_gwapp())
    if not os.path.exists(exe) or not os.path.exists(QEMU):
        pytest.skip("no ARM build or no qemu-arm (make build-arm; qemu-user)")
    d = tempfile.mkdtemp(prefix="vexa-arm-")
    path = os.path.join(d, "gwapp-arm")
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec %s -L %s %s \"$@\"\n" % (QEMU, SYSROOT, exe))
    os.chmod(path, stat.S_IRWXU)
    yield path
    shutil.rmtree(d, ignore_errors=True)


def test_arm_gwapp_under_emulation_registers_and_answers_a_poll(launcher):
    with GwBoard(gwapp=launcher) as b:
        reg = b.registration(timeout=60)
        pid = b.board.gwapp_pid()
        assert pid and os.path.basename(os.readlink("/proc/%d/exe" % pid)).startswith("qemu-arm"), \
            "gwapp is not the emulated ARM program"
        assert ipkts.parse_registration(reg)["start_point"] in (0, 1, 2)
        ids = [struct.pack("!I", 0x52000000 + p) for p in range(4)]
        status = b.peer.configure(reg, ids, ravn_ip=MAIN_BOARD)
        assert status is not None, "no status after the call-ID set:\n" + b.board.gwapp_output()[-3000:]
        mark = b.mark()
        b.peer.send(ipkts.poll(ids[2]))
        ack = b.peer.wait_event(ipkts.EVT_POLLING, timeout=5.0, start=mark)
        assert ack is not None and ack.call_id == ids[2]
        assert "qemu:" not in b.board.gwapp_output(), b.board.gwapp_output()[-3000:]
