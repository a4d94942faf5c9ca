// Messages to the main board as the protocol's transmit queue receives them, and the element
// readers of the messages that arrive.
#include "ipkts_test_board.h"

using namespace ipktest;

namespace {

// The fixture gives these tests the shared board root and, before each one, an emptied transmit
// queue, a cleared parameter store and known globals. The plain TEST cases further down work on
// their own arguments only.
class IpktsMessages : public Board {};

// Send_IPKTS_Msg wraps the caller's data in a nine-byte header and up to two added elements. A
// non-zero g_wSlot puts 0x48 in front, high byte first, and g_bCallIDSend puts 0x60 with the call
// ID at the end. The length in the header counts them too: with both, 4 + 3 + 6 gives 13.
TEST_F(IpktsMessages, HeaderSlotAndCallIdElements)
{
    struct Row {
        const char* name;
        u16 slot;
        u32 callIdSend;
        Bytes area; // expected element area for data 0x31 0x32 0x33
    } rows[] = {
        {"plain", 0, 0, {0x31, 0x32, 0x33}},
        {"slot", 0x0102, 0, {0x48, 2, 0x01, 0x02, 0x31, 0x32, 0x33}},
        {"call id", 0, 1, {0x31, 0x32, 0x33, 0x60, 4, 0x11, 0x22, 0x33, 0x44}},
        {"both", 0x0A00, 1, {0x48, 2, 0x0A, 0x00, 0x31, 0x32, 0x33, 0x60, 4, 0x11, 0x22, 0x33, 0x44}},
    };
    const u8 data[3] = {0x31, 0x32, 0x33};
    const Bytes id = {0x11, 0x22, 0x33, 0x44};
    u32 callId;
    memcpy(&callId, id.data(), 4);
    for (const Row& r : rows) {
        g_wSlot = r.slot;
        g_bCallIDSend = r.callIdSend;
        g_oSlot = 7;
        Send_IPKTS_Msg(callId, 0x90, 3, data, "10.0.0.2");
        std::vector<Sent> out = All();
        ASSERT_EQ(1u, out.size()) << r.name;
        const Sent& s = out[0];
        EXPECT_EQ(0, s.sender) << r.name;
        EXPECT_EQ(MPPPEvt, s.code) << r.name;
        EXPECT_EQ((u32)PT_SUBMSG_UC_SEND, s.sub) << r.name;
        // Call ID, g_oSlot, the version byte 2, the code and a two-byte length, high byte first.
        // The high byte can be a fixed 0 because the largest area here is 13 bytes.
        Bytes head = {0x11, 0x22, 0x33, 0x44, 7, 2, 0x90, 0, (u8)r.area.size()};
        Bytes want = head;
        want.insert(want.end(), r.area.begin(), r.area.end());
        EXPECT_EQ(hex(want), hex(s.msg)) << r.name;
        EXPECT_EQ(hex(unicastAddr("10.0.0.2")), hex(s.addr)) << r.name;
    }
}

// A null destination means the multicast group for code 0x1F, while the next test shows the same
// null sending nothing for 0x1D. The group address and port are copied in host byte order behind
// the element heads 2, 4 and 7, 2.
TEST_F(IpktsMessages, RegistrationWithoutDestinationGoesToTheGroup)
{
    const u8 data[2] = {0x32, 0x00};
    Send_IPKTS_Msg(IPKTS_REG_CALLID, 0x1F, 2, data, nullptr);
    std::vector<Sent> out = All();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ((u32)PT_SUBMSG_MC_SEND, out[0].sub);
    u32 group = PT_MC_GROUP_ADDR;
    u16 port = PT_MC_PORT;
    Bytes addr = {2, 4, 0, 0, 0, 0, 7, 2, 0, 0};
    memcpy(addr.data() + 2, &group, 4);
    memcpy(addr.data() + 8, &port, 2);
    EXPECT_EQ(hex(addr), hex(out[0].addr));
    EXPECT_EQ(hex(Bytes({0xFE, 0xFE, 0xFE, 0xFE, 0, 2, 0x1F, 0, 2, 0x32, 0})), hex(out[0].msg));
}

TEST_F(IpktsMessages, NoValidDestinationSendsNothing)
{
    // An address list from an empty or bad text would name 255.255.255.255.
    const char* dests[] = {nullptr, "", "10.0.0", "main-board", "10.0.0.256"};
    for (const char* d : dests) {
        Send_IPKTS_Msg(0, 0x1D, 0, nullptr, d);
        EXPECT_EQ(0u, All().size()) << (d ? d : "(null)");
    }
}

TEST_F(IpktsMessages, MessageThatDoesNotFitIsDropped)
{
    // 1000 data bytes and the 9-byte header, with 16 bytes of record overhead and even the short
    // 10-byte address list, make 1035, past the 1024-byte record. The message is dropped whole,
    // not cut.
    Bytes big(1000, 0x55);
    Send_IPKTS_Msg(0, 0x90, (u16)big.size(), big.data(), "10.0.0.2");
    EXPECT_EQ(0u, All().size());
    // the largest message that fits the record with an 18-byte address list
    Send_IPKTS_Msg(0, 0x90, 1024 - 16 - 18 - 9, big.data(), "10.0.0.2");
    std::vector<Sent> out = All();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(1024u - 16 - 18, out[0].msg.size());
}

// MakeAddInfo_M appends the MAC element only when several conditions hold together: local mode,
// direct sending on, a fixed address, a known MAC and a destination other than the router. Each
// row after the first breaks one of them.
TEST_F(IpktsMessages, DirectSendingAddsTheMainBoardsMac)
{
    struct Row {
        const char* name;
        u8 remote, useDirect, dhcp;
        const char* macText;
        const char* dest;
        bool direct;
    } rows[] = {
        {"local direct fixed", 0, 1, 0, "0a0b0c0d0e0f", "10.0.0.2", true},
        {"remote", 1, 1, 0, "0a0b0c0d0e0f", "10.0.0.2", false},
        {"direct off", 0, 0, 0, "0a0b0c0d0e0f", "10.0.0.2", false},
        {"dhcp", 0, 1, 1, "0a0b0c0d0e0f", "10.0.0.2", false},
        {"no main-board mac", 0, 1, 0, "", "10.0.0.2", false},
        {"through the router", 0, 1, 0, "0a0b0c0d0e0f", "10.0.0.1", false},
    };
    for (const Row& r : rows) {
        g_bRemoteMode = r.remote;
        g_blUseDirectSend = r.useDirect;
        g_bDhcpMode = r.dhcp;
        snprintf(g_szRAVPMacAddr, sizeof g_szRAVPMacAddr, "%s", r.macText);
        MacStrtoHex(g_oRAVPMacAddr, g_szRAVPMacAddr);
        // Cleared for each row, or the 1 left by the first row could be taken for the result of a
        // later one.
        g_bDirectSend = 0;
        u8 out[18];
        u16 n = MakeAddInfo_M(out, r.dest, 5588);
        Bytes want = unicastAddr(r.dest);
        if (r.direct) {
            Bytes mac = {1, 6, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
            want.insert(want.end(), mac.begin(), mac.end());
        }
        EXPECT_EQ(hex(want), hex(Bytes(out, out + n))) << r.name;
        EXPECT_EQ(r.direct ? 1 : 0, g_bDirectSend) << r.name;
    }
}

// The port number selects the call ID, and g_oBlkChannel decides whether anything goes out: 1
// still sends, 2 suppresses. A port number past the board's ports, such as 200, sends nothing
// either.
TEST_F(IpktsMessages, PortEventsUseThePortsCallIdAndSkipBlockedPorts)
{
    gw_port(3).g_dwCallID = 0x01020304;
    const u8 digit = 5;
    g_oBlkChannel[3] = 1; // a block only ordered still sends
    GW_SendPortEvent(3, 0xBB, 1, &digit);
    std::vector<Sent> out = All();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(0x01020304u, out[0].callId());
    EXPECT_EQ(hex(Bytes({0xBB, 0, 1, 5})), hex(Bytes(out[0].msg.begin() + 6, out[0].msg.end())));

    g_oBlkChannel[3] = 2;
    GW_SendPortEvent(3, 0xBB, 1, &digit);
    GW_SendPortEvent(200, 0xBB, 1, &digit);
    EXPECT_EQ(0u, All().size());
}

TEST_F(IpktsMessages, BoardTraceOfSentAndReceivedMessages)
{
    // With the 9 header bytes in front, the first dump line is full after 71 data bytes, 80 in
    // all, and the other 9 follow on the second line. Each byte takes three characters, hence 71 *
    // 3.
    Bytes eighty(80, 0x11);
    std::string eightyText;
    for (int i = 0; i < 80; i++)
        eightyText += "11 ";
    struct Row {
        const char* name;
        u8 code;
        Bytes data;
        const char* dest;
        std::string text;
    } rows[] = {
        {"event",
         0x90,
         {0x31, 0x32, 0x33},
         "10.0.0.2",
         "[1] Send_IPKTS_Msg : Evt=90, DataLen=3, Ip=10.0.0.2\r\n"
         "\r\n44 33 22 11 07 02 90 00 03 31 32 33 **\r\n"},
        {"registration to the group",
         0x1F,
         {0x32, 1, 0},
         nullptr,
         "[1] Send_IPKTS_Msg : Evt=1f, DataLen=3, Ip=\r\n"
         "\r\n44 33 22 11 07 02 1f 00 03 32 01 00 **\r\n"},
        {"PPP data is not dumped", 0xC0, {0x31}, "10.0.0.2", "[1] Send_IPKTS_Msg : Evt=c0, DataLen=1, Ip=10.0.0.2\r\n"},
        {"a line break before every 80th byte", 0x90, eighty, "10.0.0.2",
         "[1] Send_IPKTS_Msg : Evt=90, DataLen=80, Ip=10.0.0.2\r\n"
         "\r\n44 33 22 11 07 02 90 00 50 " +
             eightyText.substr(0, 71 * 3) + "\r\n" + eightyText.substr(71 * 3) + "**\r\n"},
    };
    for (const Row& r : rows) {
        g_oSlot = 7;
        tr_bt_Flag = 1;
        std::string out =
            consoleOf([&] { Send_IPKTS_Msg(0x11223344, r.code, (u16)r.data.size(), r.data.data(), r.dest); });
        tr_bt_Flag = 0;
        EXPECT_EQ(r.text, out) << r.name;
        All();
    }

    // received: every command but the main board's restart notice and PPP data
    struct Rx {
        u8 code;
        std::string text;
    } rx[] = {
        {0x04, "\n[1] Process_IPKTS_Msg [port=0] : CmdEvt=04,len=2\r\n\r\naa bb cc dd 00 21 04 00 02 00 01 **\r\n"},
        {0x1E, ""},
        {0xC0, ""},
    };
    for (const Rx& r : rx) {
        tr_bt_Flag = 1;
        std::string out = consoleOf([&] { deliver(ipkts({0xAA, 0xBB, 0xCC, 0xDD}, 0, r.code, {0, 1})); });
        tr_bt_Flag = 0;
        // Only the start is compared, since handling the command may print more. For an empty
        // expected text this comparison holds whatever was printed, so the search for the
        // function's name below is what proves the silence.
        EXPECT_EQ(r.text, out.substr(0, r.text.size())) << std::hex << (int)r.code;
        if (r.text.empty()) {
            EXPECT_EQ(std::string::npos, out.find("Process_IPKTS_Msg")) << std::hex << (int)r.code << ": " << out;
        }
        All();
    }
}

// 0xA1 stands alone as a single byte, while the other elements are stepped over by their length.
// That is why 0xAA, present at offset 2, is not found: it is data of element 0x01.
TEST(IpktsSearch, SearchIEStepsByLengthAndSingleBytes)
{
    const Bytes area = {0x01, 2, 0xAA, 0xBB, 0xA1, 0x24, 4, 10, 0, 0, 2, 0x7F, 1, 9};
    struct Row {
        u8 type;
        int offset; // -1 none
    } rows[] = {{0x01, 0}, {0xA1, 4}, {0x24, 5}, {0x7F, 11}, {0xAA, -1}, {0x02, -1}, {0x09, -1}};
    for (const Row& r : rows) {
        const u8* p = SearchIE(area.data(), r.type, (u16)area.size());
        int got = p ? (int)(p - area.data()) : -1;
        EXPECT_EQ(r.offset, got) << "type " << std::hex << (int)r.type;
    }
    // The result is the offset just behind the element, 5 + 2 + 4 = 11, not its length of 4; 0
    // means absent.
    EXPECT_EQ(11u, SearchIELen(area.data(), 0x24, (u16)area.size()));
    EXPECT_EQ(0u, SearchIELen(area.data(), 0x55, (u16)area.size()));
}

// An element that reaches past the area reads as absent, yet 0x01 in front of it stays readable.
// The 0x24 at offset 3 would need data up to offset 8, and the area ends with offset 6.
TEST(IpktsSearch, ElementsCutOffByTheAreaAreNotRead)
{
    // 0x24 claims 4 bytes but the area ends after 2 of them; a type byte without length
    const Bytes cut = {0x01, 1, 0x00, 0x24, 4, 10, 0};
    u8 len = 0;
    EXPECT_EQ(nullptr, IPKTS_GetIE(cut.data(), (u16)cut.size(), 0x24, &len));
    EXPECT_NE(nullptr, IPKTS_GetIE(cut.data(), (u16)cut.size(), 0x01, &len));
    EXPECT_EQ(1, len);
    const Bytes lone = {0x01, 1, 0x00, 0x24};
    EXPECT_EQ(nullptr, IPKTS_GetIE(lone.data(), (u16)lone.size(), 0x24, &len));
    EXPECT_EQ(nullptr, SearchIE(lone.data(), 0x30, (u16)lone.size()));
    // a fixed-size element of another length is refused
    const Bytes longIp = {0x24, 5, 10, 0, 0, 2, 9};
    EXPECT_EQ(nullptr, IPKTS_GetIEFixed(longIp.data(), (u16)longIp.size(), 0x24, 4));

    // the walker stops at the cut element and never reads beyond the area
    u16 off = 0;
    IpktsIe ie;
    std::vector<u8> seen;
    while (IPKTS_NextIE(cut.data(), (u16)cut.size(), &off, &ie))
        seen.push_back(ie.type);
    EXPECT_EQ(hex(Bytes({0x01})), hex(seen));
}

TEST(IpktsSearch, MacTextToBytes)
{
    struct Row {
        const char* text;
        Bytes mac;
    } rows[] = {
        {"0a1b2c3d4e5f", {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
        {"0A1B2C3D4E5F", {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
        {"ffffffffffff", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"0102", {0x01, 0x02, 0, 0, 0, 0}}, // a short text stops at its end
    };
    for (const Row& r : rows) {
        // Filled with 9 so that the zeros expected after a short text prove that all six bytes are
        // written.
        u8 out[6] = {9, 9, 9, 9, 9, 9};
        MacStrtoHex(out, r.text);
        EXPECT_EQ(hex(r.mac), hex(Bytes(out, out + 6))) << r.text;
    }
}

// Code 0x1F has two names because its meaning depends on the direction: a call-ID set when it
// arrives, a registration when the board sends it. An unknown code gets a question mark, not a
// null pointer.
TEST(IpktsNames, CodesHaveNames)
{
    EXPECT_STREQ("CALLID_SET", IPKTS_CmdName(0x1F));
    EXPECT_STREQ("Q931", IPKTS_CmdName(0xA5));
    EXPECT_STREQ("REGISTRATION", IPKTS_EvtName(0x1F));
    EXPECT_STREQ("?", IPKTS_CmdName(0x33));
}

} // namespace
