"""The DSP set-up at start on the simulated board: gwapp brings the DSP model up in the
set-up's order with its words and registers with the main board; a DSP link dropped and
restored on the running board shows the link state in gwapp's log and, once back, answers
the main board with a polling event (the registration timer's pause while the link is down is
tested on a stepped tick by the unit tests)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gw_board import GwBoard  # noqa: E402
import ipkts  # noqa: E402

SETUP_TIMEOUT = 20


def gated_gwapp(tmp_path):
    """A gwapp that starts only once the test has set the DSP model up (file "go" in the
    board root), so that the model's controls hold from the set-up's first step."""
    real = os.path.join(os.environ.get("VEXA_BUILD", "build"), "gateway", "gwapp")
    w = tmp_path / "gwapp"
    w.write_text('#!/bin/sh\nwhile [ ! -e "$VEXA_ROOT/go" ]; do sleep 0.05; done\nexec %s "$@"\n' % real)
    w.chmod(0o755)
    return str(w)


def go(g):
    open(os.path.join(g.board.root, "go"), "w").close()


def set_up(g):
    return g.board.wait_for(lambda: "0013" in g.board.ctl("dsp rx 0xffff"), SETUP_TIMEOUT)


def test_board_comes_up_with_its_dsp_and_registers():
    with GwBoard() as g:
        assert set_up(g), g.board.gwapp_output()
        assert g.board.ctl("dsp setup check") == "ok 30"
        # gwapp's standard output reaches its file when the main loop flushes it
        lines = ("ST 1 : query about msp spucode_version : VEXADSP_4_11_2",
                 "ST 2 : spucode_version verification : passed!",
                 "SUPVSR_SET_TS_MODE")
        assert g.board.wait_for(lambda: all(x in g.board.gwapp_output() for x in lines), SETUP_TIMEOUT), \
            g.board.gwapp_output()
        out = g.board.gwapp_output()
        assert "DSP set-up is not started" not in out
        assert "VAINIT : dev(ipfilter) open fail!" not in out
        # the relay was set up for the board's four ports
        reqs = g.board.ctl("relay reqs")
        assert "codes=0,1," in reqs, reqs
        # the DSP's identity: the board's own address
        assert "0303=a0a,fd0a" in g.board.ctl("dsp conn 0xffff")
        g.registration()


def is_polling_answer(m):
    return m.area == b""


def test_dropped_and_restored_dsp_link_on_a_running_board():
    with GwBoard() as g:
        assert set_up(g), g.board.gwapp_output()
        g.registration()
        for cycle in range(2):
            mark = g.mark()
            g.board.ctl("dsp link down")
            assert g.board.wait_for(lambda: g.board.gwapp_output().count("LinkStatus = 0") == cycle + 1, 10)
            g.board.ctl("dsp link up")
            assert g.board.wait_for(lambda: g.board.gwapp_output().count("LinkStatus = 1") == cycle + 1, 10)
            # a link that comes back is told to the main board with a polling answer
            ans = g.peer.wait_event(ipkts.EVT_POLLING, timeout=10, start=mark, pred=is_polling_answer)
            assert ans is not None, g.board.gwapp_output()[-3000:]
        assert "link=up" in g.board.ctl("dsp show")
        assert g.board.gwapp_pid()


def test_dsp_without_a_usable_firmware_version_puts_the_board_into_the_fault_state(tmp_path):
    with GwBoard(gwapp=gated_gwapp(tmp_path)) as g:
        g.board.ctl("dsp version none")
        go(g)
        assert g.board.wait_for(lambda: "DSP IS IN DOWN STATE" in g.board.gwapp_output(), SETUP_TIMEOUT), \
            g.board.gwapp_output()[-3000:] + "\n--- simboard\n" + g.board.ctl("dsp show") + "\n" + g.board.reset_log()
        out = g.board.gwapp_output()
        assert "ST 1 : query about msp spucode_version : " in out and "no response" in out
        assert "zero revision code read!" in out and "entering dsp fault mode..." in out
        # the two version queries and nothing of the configuration after them
        assert g.board.ctl("dsp rx 0xffff") == "0022,0022"


def test_unanswered_set_up_step_is_given_up_and_the_board_still_registers(tmp_path):
    with GwBoard(gwapp=gated_gwapp(tmp_path)) as g:
        g.board.ctl("dsp silent 0x0417")  # the TDM request's first command
        go(g)
        # the library gives the request up after its response time (30 s)
        assert g.board.wait_for(lambda: "0013" in g.board.ctl("dsp rx 0xffff"), 60), g.board.gwapp_output()
        reply = g.board.ctl_raw("dsp setup check")
        assert reply.startswith("err step 5 (tdm enable bus): function code 0424"), reply
        g.registration()
        out = g.board.gwapp_output()
        assert "TIMEOUT: Request on Conn 0 Chnl 65535" in out and "SUPVSR_SET_TS_MODE" in out, out
