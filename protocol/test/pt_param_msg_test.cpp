// Parameter messages byte by byte: the 45-byte general message, the header TLVs and their
// reader on short or odd input, the TLV search, the session numbers and the hex helper.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "protocol/test/pt_stun_test_peer.h"

using namespace stunpeer;

namespace {

const u8 kPeerMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Each test starts from the same board: SetUp writes the globals the builders read for the source
// TLVs, then resets the parameter variables, because tests here change the session ID, the stored
// destination and the sequence number.
class ParamMsgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_ulPtLocalIPAddr = 0x0A0A0AFD;
        memcpy(g_aucPtLocalMacAddr, kBoardMac, 6);
        ptPktCmnInitParamVars();
    }
};

TEST_F(ParamMsgTest, GeneralMessageAsWritten)
{
    // The tail is the last TLV. Its type depends on the direction, 0x11 in a request and 0x21 in a
    // reply, and its value is the inverse of the flag: flag 1 writes 00, flag 0 writes 01.
    struct Case {
        const char* name;
        u8 request, type, flag;
        u16 session;
        const char* tail;
    } const cases[] = {
        {"reply accepted", 0, 0x24, 1, 7, "2101 00"},
        {"reply refused", 0, 0x24, 0, 7, "2101 01"},
        {"request, flag 1", 1, 0x21, 1, 7, "1101 00"},
        {"request, flag 0", 1, 0x21, 0, 7, "1101 01"},
    };
    for (const Case& c : cases) {
        u8 buf[64];
        // The filler makes a write past the message visible: byte 45, the first one after it, must
        // still read 0xEE.
        memset(buf, 0xEE, sizeof buf);
        u16 n = ptPktCmnMakeParamGeneralMsg(buf, c.request, c.type, c.session, 0x0312, kPeerMac, 0x0A0A0A07, c.flag);
        // Two hex digits and the terminating zero, so the type byte can be spliced into the
        // expected string.
        char type[3];
        snprintf(type, sizeof type, "%02x", c.type);
        // Two leading bytes, seven header TLVs of 4+4+8+6+4+8+6 = 40 bytes and a last TLV of 3 add
        // up to the 45 checked below. Numbers are big-endian on the wire.
        std::string want = std::string("02") + type + "3102 0007" + "3202 0312" + "3306 021122334455" +
                           "3404 0a0a0a07" + "3502 0525" + "3606 0200000000fd" + "3704 0a0a0afd" + c.tail;
        EXPECT_EQ(45, n) << c.name;
        EXPECT_EQ(ToHex(Hex(want)), ToHex(Bytes(buf, buf + n))) << c.name;
        EXPECT_EQ(0xEE, buf[45]) << c.name;
    }
    // Without a buffer the builder reports a length of 0, which a caller can tell from a built
    // message.
    EXPECT_EQ(0, ptPktCmnMakeParamGeneralMsg(nullptr, 0, 0x24, 0, 0, nullptr, 0, 1));
}

TEST_F(ParamMsgTest, SessionBuildersNameThePeer)
{
    // The builders take no session or peer argument. They read what these two calls store, so both
    // must come before the table runs.
    ptPktCmnSetParamSessionID(9);
    ptPktCmnSetParamDstHdrValue(0x0312, kPeerMac, 0x0A0A0A07);
    // Presence messages carry session 0 although session 9 is set; the others carry 9. A reply's
    // type is the request's with the low digit times four, as in 0x21 and 0x24, or 0x22 and 0x28.
    struct Case {
        const char* name;
        u16 (*make)(u8*, u8, u8);
        u8 request, type;
        u16 session;
    } const cases[] = {
        {"presence request", ptPktCmnMakeParamPresenceMsg, 1, 0x11, 0},
        {"presence reply", ptPktCmnMakeParamPresenceMsg, 0, 0x14, 0},
        {"session start reply", ptPktCmnMakeParamSessionStartMsg, 0, 0x24, 9},
        {"session end request", ptPktCmnMakeParamSessionEndMsg, 1, 0x22, 9},
        {"value set reply", ptPktCmnMakeParamCommonValueSetMsg, 0, 0x44, 9},
        {"value get reply", ptPktCmnMakeParamCommonValueGetMsg, 0, 0x48, 9},
        {"restart request", ptPktCmnMakeParamRestartMsg, 1, 0x82, 9},
    };
    for (const Case& c : cases) {
        u8 buf[64];
        ASSERT_EQ(45, c.make(buf, 1, c.request)) << c.name;
        EXPECT_EQ(c.type, buf[1]) << c.name;
        // The session value follows the two leading bytes and its own type and length, hence
        // offset 4. The destination MAC starts at 2+4+4+2 = 12, and the last TLV at 2+40 = 42.
        EXPECT_EQ(c.session, ptPktGetBe16(buf + 4)) << c.name;
        EXPECT_EQ(0, memcmp(buf + 12, kPeerMac, 6)) << c.name;
        EXPECT_EQ(c.request ? 17 : 33, buf[42]) << c.name;
    }
}

TEST_F(ParamMsgTest, HeaderReaderStopsAtTheEndAndAtOddWidths)
{
    // The reader is given the TLVs without the two leading message bytes, so the header ends at 40
    // and the option TLV takes bytes 40 to 42.
    Bytes full =
        Hex("3102 0007 3202 0312 3306 021122334455 3404 0a0a0a07 3502 0525 3606 0200000000fd 3704 0a0a0afd 1101 01");
    // A result of 0 or more is the number of header bytes consumed, and reading stops without
    // error at the end or at a TLV that is no header TLV. A TLV that is cut short or has the wrong
    // width fails the whole read: at 38 bytes the source address begins at 34 and needs to reach
    // 40.
    struct Case {
        const char* name;
        Bytes in;
        i32 read;
        u8 present;
    } const cases[] = {
        {"whole header", full, 40, PT_PARAM_HDR_ALL},
        {"header only", Bytes(full.begin(), full.begin() + 40), 40, PT_PARAM_HDR_ALL},
        {"cut inside the source address", Bytes(full.begin(), full.begin() + 38), -1, 0},
        {"cut before a TLV", Bytes(full.begin(), full.begin() + 8), 8, 0x03},
        {"session ID of four bytes", Hex("3104 00000007 3202 0312"), -1, 0},
        {"another TLV first", Hex("1101 01 3102 0007"), 0, 0},
    };
    for (const Case& c : cases) {
        PtParamHeader h;
        EXPECT_EQ(c.read, ptPktCmnParseParamHeader(c.in.data(), (u16)c.in.size(), &h)) << c.name;
        // The presence bits are compared only after a successful read. Two TLVs read give 0x03,
        // one bit for each.
        if (c.read >= 0) {
            EXPECT_EQ(c.present, h.present) << c.name;
        }
    }
    PtParamHeader none;
    // Zero length is a valid empty input, while a null pointer with a length is an error.
    EXPECT_EQ(0, ptPktCmnParseParamHeader(full.data(), 0, &none)) << "nothing to read";
    EXPECT_EQ(-1, ptPktCmnParseParamHeader(nullptr, 4, &none));
    u16 session = 0, dstType = 0, srcType = 0;
    u32 dstIp = 0, srcIp = 0;
    u8 dstMac[6], srcMac[6];
    // The last argument selects the byte order of the numbers: true gives host order, false leaves
    // them as they stood on the wire. Outputs the caller does not want may be null, as in the
    // second call.
    ASSERT_EQ(40, ptPktCmnGetParamHeader(full.data(), (u16)full.size(), &session, &dstType, dstMac, &dstIp, &srcType,
                                         srcMac, &srcIp, true));
    EXPECT_EQ(7, session);
    EXPECT_EQ(0x0312, dstType);
    EXPECT_EQ(0x0A0A0A07u, dstIp);
    EXPECT_EQ(0x0525, srcType);
    EXPECT_EQ(0x0A0A0AFDu, srcIp);
    EXPECT_EQ(0, memcmp(srcMac, kBoardMac, 6));
    ASSERT_EQ(40, ptPktCmnGetParamHeader(full.data(), 40, &session, nullptr, nullptr, &dstIp, nullptr, nullptr, nullptr,
                                         false));
    EXPECT_EQ(htons(7), session);
    EXPECT_EQ(htonl(0x0A0A0A07), dstIp);
}

TEST_F(ParamMsgTest, TlvOperations)
{
    u8 buf[16];
    u8 v = 5;
    // The return value is the bytes written: type, length and value. A null value is accepted only
    // with length 0; otherwise nothing is counted as written.
    EXPECT_EQ(3, ptPktCmnSetParamTLV(buf, 17, 1, &v));
    EXPECT_EQ(2, ptPktCmnSetParamTLV(buf, 17, 0, nullptr));
    EXPECT_EQ(0, ptPktCmnSetParamTLV(buf, 17, 1, nullptr));
    // The TLVs start at offsets 0, 4 and 7, and the search returns such an offset. A result of 0
    // therefore means found at the start, and -1 means not found.
    Bytes list = Hex("4102 aabb 1101 01 4300");
    u8 len = 0, val[4] = {0};
    EXPECT_EQ(4, ptPktCmnFindAndGetParamTLV(list.data(), (u16)list.size(), 17, &len, val, sizeof val));
    EXPECT_EQ(1, len);
    EXPECT_EQ(1, val[0]);
    EXPECT_EQ(7, ptPktCmnFindAndGetParamTLV(list.data(), (u16)list.size(), 0x43, &len, nullptr, 0));
    EXPECT_EQ(-1, ptPktCmnFindAndGetParamTLV(list.data(), (u16)list.size(), 33, &len, val, sizeof val));
    // Six bytes end after the type and length of TLV 17, so its value byte is outside the list and
    // the search fails.
    EXPECT_EQ(-1, ptPktCmnFindAndGetParamTLV(list.data(), 6, 17, &len, val, sizeof val)) << "cut inside TLV 17";
    Bytes wide = Hex("1104 01020304");
    val[1] = 0xEE;
    // The length output tells the TLV's full size, 4, even though only one byte fits the buffer.
    // Callers must compare the two before using the value.
    EXPECT_EQ(0, ptPktCmnFindAndGetParamTLV(wide.data(), 6, 17, &len, val, 1));
    EXPECT_EQ(4, len);
    EXPECT_EQ(0xEE, val[1]) << "no more than the buffer's size is copied";
    u8 type = 0;
    // This reader returns the size of the one TLV at the start, and 0 when that TLV does not fit:
    // 41 02 aa bb needs four bytes.
    EXPECT_EQ(4, ptPktCmnGetParamTLV(list.data(), 4, &type, &len, val, sizeof val));
    EXPECT_EQ(0, ptPktCmnGetParamTLV(list.data(), 3, &type, &len, val, sizeof val));
    EXPECT_EQ(-1, ptPktCmnWriteParamFromMsgData(list.data(), (u16)list.size()));
    EXPECT_EQ(0, ptPktCmnWriteParamFromMsgData(nullptr, 0));
    EXPECT_EQ(0, ptPktCmnReadParamIntoMsgBuf(list.data(), (u16)list.size(), buf));
}

TEST_F(ParamMsgTest, SessionNumbersAndDeviceType)
{
    EXPECT_EQ(2, ptPktCmnGetParamNextSessionSeqNum()) << "the first after start";
    // Numbers run up to 65520 and then wrap to 1. Zero is skipped; it is the session ID the board
    // holds when no session is open.
    g_usParamSessionSeqNum = 65519;
    EXPECT_EQ(65520, ptPktCmnGetParamNextSessionSeqNum());
    EXPECT_EQ(1, ptPktCmnGetParamNextSessionSeqNum());
    // Installing draws the next number and makes it the session ID, so the ID and the current
    // sequence number agree afterwards.
    EXPECT_EQ(2, ptPktCmnInstallParamNewSessionID());
    EXPECT_EQ(2, ptPktCmnGetParamSessionID());
    EXPECT_EQ(2, ptPktCmnGetParamCurSessionSeqNum());
    // The low byte 0x25 is application 37 and the high byte is CPU type 5, made of configuration 1
    // in bits 2-3 and number 1 in bits 0-1.
    EXPECT_EQ(0x0525, ptPktCmnGetParamMyDevType());
    EXPECT_EQ(5, ptPktCmnGetParamMyCPUType());
    EXPECT_EQ(1, ptPktCmnGetParamMyCPUConf());
    EXPECT_EQ(1, ptPktCmnGetParamMyCPUNum());
    EXPECT_EQ(37, ptPktCmnGetParamMyAppType());
    ptPktCmnSetParamDstHdrValue(1, nullptr, 2);
    // Filled with ones so that the zeros checked below must come from the getter and not from the
    // initial contents.
    u8 mac[6] = {1, 1, 1, 1, 1, 1};
    u16 t = 0;
    u32 ip = 0;
    ptPktCmnGetParamDstHdrValue(&t, mac, &ip);
    EXPECT_EQ(1, t);
    EXPECT_EQ(2u, ip);
    EXPECT_EQ(0, mac[0]) << "no MAC: zeros";
}

TEST_F(ParamMsgTest, HexByteOfTwoCharacters)
{
    // Upper and lower case are equal, and a character that is no hex digit counts as 0 while the
    // other still counts: "xA" gives 0x0A.
    struct Case {
        const char* in;
        u8 out;
    } const cases[] = {{"3a", 0x3A}, {"3A", 0x3A}, {"xA", 0x0A}, {"ff", 0xFF}, {"g1", 0x01}, {"", 0x00}};
    for (const Case& c : cases)
        EXPECT_EQ(c.out, ptPktCmnGetByteValueFromByteHexString(c.in)) << c.in;
}

} // namespace
