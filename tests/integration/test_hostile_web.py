"""A hostile client of the web server over real TCP from the peer namespace
(tools/hostile/hostile_web.py: slowloris, pipelining, a megabyte line, one-byte writes, junk,
connect storms, resets mid-answer, broken posts), briefly; bench/hostile_bench.py drives it
for minutes. The board still serves afterwards."""

from hostile_peers import BOARD, hostile_board, run_peer, still_serves


def test_hostile_web_client():
    with hostile_board() as b:
        out = run_peer(b, "hostile_web.py", BOARD, "--seconds", "20", "--seed", "46")
        assert "status page answered after each" in out
        still_serves(b)
