// The discovery server on loopback: Binding Requests of another board and the answers, error
// answers and forwarded requests they get, byte by byte, with the socket each leaves from.
#include <gtest/gtest.h>

#include "protocol/test/pt_stun_test_peer.h"

using namespace stunpeer;

namespace {

constexpr u32 kSecond = kOther; // the second server, when one is known

struct ServerCase {
    const char* name;
    bool secondKnown;
    Bytes request; // TLV area after 01 01
    int at;        // who receives the board's message: 0 the requester, 1 127.0.0.3
    u16 fromPort;  // the board's socket it leaves from
    // Hex of the message after the packet header.
    std::string expect;
};

// Requester 127.0.0.2:5588; the board 127.0.0.1.
const char* const kBoardOwn = "01080001 15d4 7f000001";

// Runs each row on a board of its own and checks receiver, bytes, leaving socket, flags, message
// type and MAC.
TEST_F(LoopBoard, ServerAnswersByTheRequest)
{
    const Bytes own = AddrTlv(1, kPeer, PT_SIG_PORT);
    const Bytes dst = AddrTlv(2, kBoard, PT_SIG_PORT);
    const Bytes resp = AddrTlv(65, kOther, PT_SIG_PORT);
    // A std::string, because a literal and a const char* cannot be joined with +.
    const std::string b = kBoardOwn;
    // Error bits add up: no own address gives 2, an unusable request 4, both 6, and change IP
    // without a second server 8. A forwarded request carries the requester's address as response
    // address (41), so that the second server can answer it directly. The change IP flag is used
    // up by forwarding, and only change port (0002) travels on.
    const ServerCase cases[] = {
        {"plain", false, Cat({own, dst}), 0, PT_SIG_PORT,
         "0102" + std::string(kBoardOwn) + "02080001 15d4 7f000002 81080001 15d4 7f000002 82080001 186e 00000000"},
        {"plain, second server known", true, Cat({own, dst}), 0, PT_SIG_PORT,
         "0102" + b + "02080001 15d4 7f000002 81080001 15d4 7f000002 82080001 186e 7f000003"},
        {"change port: from the group socket", false, Cat({own, dst, U16Tlv(66, PT_STUN_CHANGE_PORT)}), 0, PT_MC_PORT,
         "0102" + b + "02080001 15d4 7f000002 81080001 15d4 7f000002 82080001 186e 00000000"},
        {"no own address", false, Cat({dst}), 0, PT_SIG_PORT, "0103" + b + "02080001 15d4 7f000002 8402 0002"},
        {"change IP, no second server", false, Cat({own, dst, U16Tlv(66, PT_STUN_CHANGE_IP)}), 0, PT_SIG_PORT,
         "0103" + b + "02080001 15d4 7f000002 8402 0008"},
        {"change IP: forwarded to the second server", true, Cat({own, dst, U16Tlv(66, PT_STUN_CHANGE_IP)}), 1,
         PT_SIG_PORT, "0101" + b + "02080001 15d4 7f000003 41080001 15d4 7f000002"},
        {"change IP and port: forwarded with change port", true,
         Cat({own, dst, U16Tlv(66, PT_STUN_CHANGE_IP | PT_STUN_CHANGE_PORT)}), 1, PT_SIG_PORT,
         "0101" + b + "02080001 15d4 7f000003 41080001 15d4 7f000002 4202 0002"},
        {"response address", false, Cat({own, dst, resp}), 1, PT_SIG_PORT,
         "0102" + b + "02080001 15d4 7f000003 81080001 15d4 7f000002 82080001 186e 00000000 83080001 15d4 7f000003"},
        {"response address, change port", false, Cat({own, dst, resp, U16Tlv(66, PT_STUN_CHANGE_PORT)}), 1, PT_MC_PORT,
         "0102" + b + "02080001 15d4 7f000003 81080001 15d4 7f000002 82080001 186e 00000000 83080001 15d4 7f000003"},
        {"response address with change IP", true, Cat({own, dst, resp, U16Tlv(66, PT_STUN_CHANGE_IP)}), 0, PT_SIG_PORT,
         "0103" + b + "02080001 15d4 7f000002 8402 0004"},
        {"response address is the server's own", false, Cat({own, dst, AddrTlv(65, kBoard, 5588)}), 0, PT_SIG_PORT,
         "0103" + b + "02080001 15d4 7f000002 8402 0004"},
        {"response address 0 counts as none", false, Cat({own, dst, AddrTlv(65, 0, 0)}), 0, PT_SIG_PORT,
         "0102" + b + "02080001 15d4 7f000002 81080001 15d4 7f000002 82080001 186e 00000000"},
        {"unknown change flag", false, Cat({own, dst, U16Tlv(66, 0x0004)}), 0, PT_SIG_PORT,
         "0103" + b + "02080001 15d4 7f000002 8402 0004"},
        {"no own address and unknown flag", false, Cat({dst, U16Tlv(66, 0x0010)}), 0, PT_SIG_PORT,
         "0103" + b + "02080001 15d4 7f000002 8402 0006"},
        {"change request cut short", false, Cat({own, dst, {66, 2, 0}}), 0, PT_SIG_PORT,
         "0103" + b + "02080001 15d4 7f000002 8402 0004"},
        {"own address of the wrong length", false, Cat({{1, 4, 0, 1, 0x15, 0xd4}, dst}), 0, PT_SIG_PORT,
         "0103" + b + "02080001 15d4 7f000002 8402 0002"},
    };
    for (const ServerCase& c : cases) {
        // The framework has already run SetUp once, so the old sockets are closed before new ones
        // are bound. The fresh start also forgets the second server: the change port row expects a
        // zero changed address right after a row that had one.
        TearDown();
        SetUp();
        if (c.secondKnown)
            ptPktCmnSet2ndSTUNServerInfo(kSecond, PT_SIG_PORT);
        EXPECT_EQ(0, DeliverSubCtl(false, Cat({{1, PT_STUN_BIND_REQ}, c.request}), kPeer)) << c.name;
        auto atPeer = Messages(peer);
        // Both sockets are read before anything is asserted, so a message sent to the wrong
        // receiver, or to both, is noticed.
        auto atOther = Messages(other);
        auto& got = c.at == 0 ? atPeer : atOther;
        ASSERT_EQ(1u, got.size()) << c.name;
        EXPECT_TRUE((c.at == 0 ? atOther : atPeer).empty()) << c.name;
        const Datagram& d = got[0];
        // The expected text goes through Hex and back to drop its spaces.
        EXPECT_EQ(ToHex(Hex(c.expect)), ToHex(d.payload())) << c.name;
        EXPECT_EQ(c.fromPort, d.srcPort) << c.name;
        EXPECT_EQ(PKT_FLAG_ACKREQ | PKT_FLAG_SUBCTL, d.h.flags) << c.name << ": every discovery message is reliable";
        // The second message byte decides the packet type: a forwarded request leaves as 0x53,
        // answers and error answers as 0x54.
        EXPECT_EQ(d.payload()[1] == PT_STUN_BIND_REQ ? 0x53 : 0x54, d.h.MsgType) << c.name;
        // The MAC is keyed by the board's own address, the same one its messages name in their
        // first TLV.
        EXPECT_EQ(ptPktGetBe16(d.data.data() + 12), ptPktCmnBuildMAC(d.data.data(), htonl(kBoard), true)) << c.name;
    }
}

TEST_F(LoopBoard, ServerKeepsTheRequestersAddresses)
{
    // A requester behind NAT: it names 192.168.1.20:5588, its datagram comes from 127.0.0.2.
    DeliverSubCtl(false, Cat({{1, 1}, AddrTlv(1, 0xC0A80114, PT_SIG_PORT), AddrTlv(2, kBoard, PT_SIG_PORT)}), kPeer,
                  PT_SIG_PORT);
    EXPECT_EQ(0xC0A80114u, g_ulPtSTUNReqTLVSrcIPAddr);
    EXPECT_EQ(kPeer, g_ulPtSTUNReqSocketIPAddr);
    EXPECT_EQ(1, ptPktCmnCheckSTUNReqPeerNATEnv());
    EXPECT_EQ(kBoard, g_ulPtSTUNMsgTLVDstIPAddr);
    // The datagram is keyed by the address the requester names, not by its source.
    auto got = Messages(peer);
    // Arriving at this socket shows that the answer follows the datagram's source, not the address
    // named in the TLV.
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0x54, got[0].h.MsgType);
}

TEST_F(LoopBoard, DiscoveryIsIgnoredWhileOff)
{
    g_blPtSTUNEnabled = false;
    // Run again because SetUp initialised discovery while it was switched on.
    ptPktCmnInitSTUNVars();
    DeliverSubCtl(false, Cat({{1, 1}, AddrTlv(1, kPeer, PT_SIG_PORT), AddrTlv(2, kBoard, PT_SIG_PORT)}), kPeer);
    // Drain instead of Messages, which would hide the acknowledgement expected here.
    auto all = Drain(peer);
    ASSERT_EQ(1u, all.size()) << "acknowledged, not answered";
    EXPECT_TRUE(all[0].h.flags & PKT_FLAG_ACK);
}

TEST_F(LoopBoard, MalformedRequestsEndCleanly)
{
    // Every cut of a full request: the board never reads past it, and answers or ignores it.
    Bytes full = Cat({{1, 1},
                      AddrTlv(1, kPeer, PT_SIG_PORT),
                      AddrTlv(2, kBoard, PT_SIG_PORT),
                      AddrTlv(65, kOther, PT_SIG_PORT),
                      U16Tlv(66, PT_STUN_CHANGE_PORT)});
    // The full message has 2 + 10 + 10 + 10 + 4 = 36 bytes, giving 37 cuts from empty to whole.
    // Each gets a matching header length, checksum and MAC, so the packet itself is valid and only
    // its TLVs end early.
    for (size_t n = 0; n <= full.size(); ++n) {
        Bytes cut(full.begin(), full.begin() + (long)n);
        DeliverSubCtl(false, cut, kPeer);
        // Answers are read off so they do not pile up in the socket buffers; the short wait keeps
        // the many rounds quick.
        Drain(peer, 5);
        Drain(other, 5);
    }
    // The test passes by getting here; the answers to the cuts are not compared.
    SUCCEED();
}

} // namespace
