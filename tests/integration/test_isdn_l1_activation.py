"""Layer 1 of the ISDN stack on the simulated board against the network-side peer:
activation from either side, deactivation and re-activation, and T3 with a silent network."""

import time

from isdn_peers import IsdnBoard


def test_network_activates_every_line_and_layer2_hears_ph_ai():
    with IsdnBoard(lines=4, tei="fixed") as b:
        peers = [b.peer(line, args=["--activate"]) for line in (1, 2, 3, 4)]
        for p in peers:
            p.wait("L1 up")
        st = b.wait_state(lambda s: s["l1"] == ["F7"] * 4)
        assert st["tei"] == ["0"] * 4
        # PH-AI reached layer 2: the network's SABME is answered on every line.
        b.wait_state(lambda s: s["l2"] == ["6"] * 4)
        for p in peers:
            p.wait("D rx 020173")  # UA, F = 1


def test_board_activates_for_a_frame_then_pulled_cable_deactivates_and_replug_reactivates():
    with IsdnBoard(lines=2, tei="fixed") as b:
        p = b.peer(1)
        p.wait("LINK connected")
        b.wait_state(lambda s: s["l1"][0] in ("F3", "F2"))
        b.cmd("establish 1")  # a SABME needs layer 1: the board sends INFO 1
        p.wait("INFO rx 1")
        p.wait("L1 up")
        b.wait_state(lambda s: s["l1"][0] == "F7")
        p.wait("D rx 00017f")  # the kept SABME went out once the line was active

        b.wait_state(lambda s: s["l2"][0] == "6")  # libpri answered with UA
        mark = p.mark()
        p.send("unplug")
        # Layer 1 leaves F7 and its PH-DI releases the data link (persistent deactivation).
        b.wait_state(lambda s: s["l1"][0] != "F7" and s["l2"][0] == "3")
        p.send("plug")
        p.send("activate")
        p.wait("L1 up", after=mark)
        b.wait_state(lambda s: s["l1"][0] == "F7")


def test_t3_expiry_with_a_silent_network_side():
    with IsdnBoard(lines=2, tei="fixed") as b:
        p = b.peer(1, args=["--silent"])
        p.wait("LINK connected")
        b.cmd("establish 1")
        p.wait("INFO rx 1")
        mark = p.mark()
        b.wait_state(lambda s: s["l1"][0] == "F4", timeout=3)
        # T3 is 466 stack ticks; the line falls back to F3 and the chip stops asking.
        start = time.monotonic()
        b.wait_state(lambda s: s["l1"][0] == "F3", timeout=20)
        assert time.monotonic() - start > 2.0
        p.wait("INFO rx 0", after=mark)


def test_chip_set_up_script_in_the_register_log():
    with IsdnBoard(lines=2, tei="fixed") as b:
        script = ["w60=FF", "w3A=01", "w22=CB", "w23=10", "w30=01", "w31=07", "w32=00",
                  "w39=F3", "w3E=FF", "w3D=00", "w48=84", "w49=85", "w4C=04", "w4D=05",
                  "w50=F8", "w51=00", "w53=A0", "w54=00", "w55=C4", "w56=C4", "w5A=04",
                  "w72=C8", "w73=D1", "w57=18", "w20=03", "w2E=1E", "w2E=0E", "w60=EE"]

        def reglog():
            return b.board.ctl("peb reglog 2 64").split()[1:]

        # The set-up runs as the stack starts: read once it has made as many writes.
        assert b.board.wait_for(lambda: len([op for op in reglog() if op.startswith("w")]) >= len(script), 15), \
            reglog()
        ops = reglog()
        writes = [op for op in ops if op.startswith("w")]
        assert writes[:len(script)] == script
        assert "r22=CB" in ops  # the read-back of step 4
