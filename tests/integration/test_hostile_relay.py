"""Junk at the media relay's network ports during a call (tools/hostile/hostile_relay.py:
RTP-, RTCP-, SRTP-, ESP- and UDPTL-like datagrams, runts and full-size ones), from another
port of the peer than the call's endpoint, while the call's audio is checked both ways; the
board still serves afterwards."""

import os
import subprocess

from gw_board import incoming_call
from test_voice_calls import (LEVEL, LINE_TONE, PEER_TONE, SECONDS, HOLD_MS, RX, TX, CallBoard, assert_tone, endpoint,
                              line_voice, send_connect, stop_recording, vp, _voice_channels_built)

import pytest

from hostile_peers import BOARD, HOSTILE, still_serves, web_files

pytestmark = pytest.mark.skipif(not _voice_channels_built(), reason="the gateway has no voice channels yet")


def test_junk_at_the_relay_ports_leaves_the_call_clean(tmp_path):
    with CallBoard() as b:
        web_files(b)
        port, line, channel = 0, 1, 1
        incoming_call(b, port, line, channel)
        send_connect(b, port, RX, codec="pcma", ptime=20)
        send_connect(b, port, TX, codec="pcma", ptime=20)
        line_voice(b, line, channel, tmp_path / "line.alaw")
        end = endpoint(b, port, "pcma", 20)
        # The call's RTP and RTCP ports, its second stream's, and another port's.
        ports = [8002, 8003, 8004, 8005, 8006, 8007, 8010, 8011]
        junk = b.board.popen_in_peer(["python3", "-u", os.path.join(HOSTILE, "hostile_relay.py"), BOARD,
                                      ",".join(map(str, ports)), "--seconds", str(SECONDS), "--rate", "3000"],
                                     stdout=subprocess.PIPE, text=True)
        res = end.result()
        out = junk.communicate(timeout=60)[0]
        print(out)
        stop_recording(b, line, channel)
        assert out.startswith("sent ") and int(out.split()[1]) > 3000, out
        assert res["rx"]["bad"] == 0 and res["rx"]["packets"] > 0, res
        assert_tone("tone at the endpoint", res["tone"], LINE_TONE, LEVEL, 1.5)
        heard = vp.measure(tmp_path / "line.alaw", HOLD_MS, int(SECONDS * 1000) - 300)
        assert_tone("tone on the line", heard, PEER_TONE, LEVEL, 1.5)
        still_serves(b)
