"""The main-board peer's IPKTS builders and parsers against messages written out byte by byte
(no board needed)."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.environ.get("VEXA_SOURCE", "."), "tools", "mbpeer"))
import ipkts  # noqa: E402


def test_call_id_set_bytes():
    m = ipkts.call_id_set([b"\x00\x00\x01\x00", b"\x00\x00\x01\x01"], board_mac="00:11:22:33:44:57",
                          ravn_ip="10.0.0.2", slot=3, slot_word=5, callid_element=True, t38=True)
    assert m.encode().hex(" ") == (
        "fe fe fe fe 03 01 1f 00 29 "
        "01 06 00 11 22 33 44 57 "
        "48 02 00 05 "
        "03 0a 01 00 00 01 00 02 00 00 01 01 "
        "24 04 0a 00 00 02 "
        "60 04 00 00 00 00 "
        "7f 03 01 01 01")


def test_registration_is_parsed_in_order():
    area = bytes.fromhex("0106001122334457" "02040a000005" "060176" "070215d4" "080108" "1b0100"
                         "2c0401140214" "320103" "430108" "0e0400000000" "560119" "24040a000002"
                         "38040a000001")
    reg = ipkts.parse_registration(ipkts.Message(ipkts.REG_CALL_ID, 0x1F, area, direction=2))
    assert reg["order"] == [0x01, 0x02, 0x06, 0x07, 0x08, 0x1B, 0x2C, 0x32, 0x43, 0x0E, 0x56, 0x24, 0x38]
    assert (reg["mac"], reg["ip"], reg["port"], reg["ports"]) == ("001122334457", "10.0.0.5", 5588, 8)
    assert (reg["start_point"], reg["ravn_ip"], reg["gateway"]) == (3, "10.0.0.2", "10.0.0.1")


def test_status_ports_and_message_checks():
    area = ipkts.ie(0x17, bytes.fromhex("011f421f44" "021f461f48")) + ipkts.ie(0x08, [8])
    st = ipkts.parse_status(ipkts.Message(b"\0\0\0\1", 0x00, area, direction=2))
    assert st["rtp"] == {1: (8002, 8004), 2: (8006, 8008)} and st["ports"] == 8
    raw = ipkts.poll(b"\x01\x02\x03\x04").encode()
    assert ipkts.Message.parse(raw).code == 0x1D
    with pytest.raises(ValueError):
        ipkts.Message.parse(raw + b"\x00")  # area length does not match
    with pytest.raises(ValueError):
        ipkts.elements(b"\x24\x04\x0a\x00")  # element cut off
    assert ipkts.is_keepalive(ipkts.Message(b"\0" * 4, 0x1D, b"\xaa\x01\x01"))
    assert ipkts.q931(b"\0\0\0\1", 0xA5, b"\x05\x04\x03\x80\x90\xa3").encode()[6:9] == b"\xa5\x00\x06"
