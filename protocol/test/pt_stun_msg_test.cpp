// Discovery messages byte by byte: the three messages with and without their optional TLVs,
// the refusals of the writers, and the bounded TLV search and readers on cut-short input.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/test/pt_stun_test_peer.h"

using namespace stunpeer;

namespace {

// Builds discovery messages into local buffers and compares them with hex text, then runs the TLV
// search and the TLV readers over short byte lists written by hand. Nothing is sent. The socket is
// bound only because the writers put the board's own address TLV first in each message, taking its
// address from g_ulPtLocalIPAddr and its port from the socket in g_siPktTxSocket, so SetUp must
// fill both before a message is built. The message writers take addresses and ports in network
// order, while ptPktCmnMakeAddrInfo works in host order.
class StunMsgTest : public ::testing::Test {
protected:
    int sock = -1;
    void SetUp() override
    {
        g_ulPtLocalIPAddr = 0x0A0A0AFD; // 10.10.10.253
        sock = Bound(INADDR_ANY, PT_SIG_PORT);
        // Bound returns -1 when the port cannot be taken; a fatal failure here skips the test
        // body, since every expected message names port 5588.
        ASSERT_GE(sock, 0);
        g_siPktTxSocket = sock;
    }
    void TearDown() override
    {
        // Cleared before the close, so the transmit path is not left with a descriptor number that
        // the system may give out again.
        g_siPktTxSocket = -1;
        close(sock);
    }
};

// Type 1, then length 8, which counts only what follows it: a zero byte, family 1, port 0x15d4
// (5588) and the address. The whole TLV is therefore 10 bytes.
const char* const kOwn = "01 08 00 01 15d4 0a0a0afd"; // this board, port 5588

// One message to build, with numbers in host order; the loop converts them. Address a is the
// response address of a request but the mapped address of a response. A zero a in a request or a
// zero c leaves that TLV out, while a zero b is still written, as 00000000.
struct BuildCase {
    const char* name;
    char kind; // q request, p response, e error response
    u32 dst;
    u16 dstPort;
    u32 a; // response address, mapped address
    u16 aPort;
    u32 b; // changed address
    u16 bPort;
    u32 c; // reply-to address
    u16 cPort;
    u16 bits; // change flags or error bits
    std::string expect;
};

TEST_F(StunMsgTest, MessagesAsWritten)
{
    const std::string own = kOwn;
    // The optional TLVs keep a fixed order after the own and destination addresses: 65 before 66
    // in a request, 129, 130, then 131 in a response. The error row combines two bits, 2 | 4, into
    // the single value 0006.
    const BuildCase cases[] = {
        {"request to the server", 'q', 0x0A0A0A01, 5588, 0, 0, 0, 0, 0, 0, 0,
         "0101" + own + "02 08 00 01 15d4 0a0a0a01"},
        {"request with response address", 'q', 0x0A0A0A01, 5588, 0x0A0A0A07, 5588, 0, 0, 0, 0, 0,
         "0101" + own + "02080001 15d4 0a0a0a01" + "41080001 15d4 0a0a0a07"},
        {"request with change port", 'q', 0x0A0A0A01, 5588, 0, 0, 0, 0, 0, 0, PT_STUN_CHANGE_PORT,
         "0101" + own + "02080001 15d4 0a0a0a01" + "4202 0002"},
        {"request with both", 'q', 0x0A0A0A01, 6254, 0x0A0A0A07, 5588, 0, 0, 0, 0, PT_STUN_CHANGE_PORT,
         "0101" + own + "02080001 186e 0a0a0a01" + "41080001 15d4 0a0a0a07" + "4202 0002"},
        {"response", 'p', 0x0A0A0A02, 40000, 0xCB007109, 40000, 0x0A0A0A03, 6254, 0, 0, 0,
         "0102" + own + "02080001 9c40 0a0a0a02" + "81080001 9c40 cb007109" + "82080001 186e 0a0a0a03"},
        {"response with reply-to", 'p', 0x0A0A0A07, 5588, 0x0A0A0A02, 5588, 0, 6254, 0x0A0A0A07, 5588, 0,
         "0102" + own + "02080001 15d4 0a0a0a07" + "81080001 15d4 0a0a0a02" + "82080001 186e 00000000" +
             "83080001 15d4 0a0a0a07"},
        {"error response", 'e', 0x0A0A0A02, 5588, 0, 0, 0, 0, 0, 0, PT_STUN_ERR_NO_OWN_ADDR | PT_STUN_ERR_BAD_REQUEST,
         "0103" + own + "02080001 15d4 0a0a0a02" + "8402 0006"},
    };
    for (const BuildCase& c : cases) {
        u8 out[64];
        // The fill value serves as a guard: the longest message here is 2 + 4 * 10 = 42 bytes, so
        // out[n] is inside the buffer and must still read 0xEE.
        memset(out, 0xEE, sizeof out);
        u16 n = 0;
        if (c.kind == 'q')
            n = ptPktCmnMakeSTUNBindReqMsg(out, htonl(c.dst), htons(c.dstPort), htonl(c.a), htons(c.aPort),
                                           htons(c.bits));
        else if (c.kind == 'p')
            n = ptPktCmnMakeSTUNBindRepMsg(out, htonl(c.dst), htons(c.dstPort), htonl(c.a), htons(c.aPort), htonl(c.b),
                                           htons(c.bPort), htonl(c.c), htons(c.cPort));
        else
            n = ptPktCmnMakeSTUNBindErrRepMsg(out, htonl(c.dst), htons(c.dstPort), htons(c.bits));
        Bytes want = Hex(c.expect);
        EXPECT_EQ(want.size(), n) << c.name;
        // Compared as hex text so that a mismatch prints both messages readably.
        EXPECT_EQ(ToHex(want), ToHex(Bytes(out, out + n))) << c.name;
        EXPECT_EQ(0xEE, out[n]) << c.name << ": wrote past its length";
    }
}

// The writers report a refusal as length 0, so a caller has to test for it before sending.
TEST_F(StunMsgTest, WritersRefuse)
{
    u8 out[64];
    EXPECT_EQ(0, ptPktCmnMakeSTUNBindReqMsg(nullptr, 1, 1, 0, 0, 0));
    // Unlike the changed address, which may be 0 in a response, the mapped address has to be
    // given.
    EXPECT_EQ(0, ptPktCmnMakeSTUNBindRepMsg(out, htonl(1), 1, 0, 1, 0, 0, 0, 0)) << "mapped address 0";
    EXPECT_EQ(0, ptPktCmnMakeSTUNBindReqMsg(out, htonl(1), 1, 0, 0, htons(4))) << "change flag bit 2";
    EXPECT_EQ(0, ptPktCmnSetSTUNAddrTLV(out, 1, 2, 0, 0)) << "family 2";
    // The plain TLV writer takes a zero address and port; it is the message writer above that
    // refuses a zero mapped address.
    EXPECT_EQ(10, ptPktCmnSetSTUNAddrTLV(out, 1, 1, 0, 0));
    // The flags are checked over both bytes: a bit in the high byte is refused just like bit 2 in
    // the low one.
    EXPECT_EQ(0, ptPktCmnSetSTUNChangeReqTLV(out, htons(0x0100)));
    EXPECT_EQ(4, ptPktCmnSetSTUNChangeReqTLV(out, htons(PT_STUN_CHANGE_IP)));
    EXPECT_EQ(0, ptPktCmnSetSTUNErrCodeTLV(nullptr, 0));
}

TEST_F(StunMsgTest, SignallingPortOfAClosedSocketIsFFFF)
{
    g_siPktTxSocket = -1;
    u8 out[32];
    // The message is still built at full length, 2 + 10 + 10 = 22 bytes, although the port is not
    // known.
    ASSERT_EQ(22, ptPktCmnMakeSTUNBindReqMsg(out, htonl(1), htons(1), 0, 0, 0));
    // The own port sits at offset 6: two message bytes, then type, length, zero byte and family.
    EXPECT_EQ(0xFF, out[6]);
    EXPECT_EQ(0xFF, out[7]);
}

struct SearchCase {
    const char* name;
    const char* tlvs;
    // Because -1 stands for the whole list, the negative length case has to use -2.
    i32 length; // -1: all of the bytes
    u8 type;
    i32 expect;
};

// The search returns the offset of the type byte, or -1. It steps by length + 2, so a TLV after an
// address TLV is found at 0 + 8 + 2 = 10.
TEST_F(StunMsgTest, TypeSearchStaysInsideTheList)
{
    // A type byte at the very end is reported although no length follows it, so the readers must
    // check for a whole TLV themselves. In the row 01ff 00 the step would lead to 257 in a list of
    // 3 bytes, and the search ends with -1.
    const SearchCase cases[] = {
        {"first TLV", "01080001 15d4 0a0a0a01", -1, 1, 0},
        {"second TLV", "01080001 15d4 0a0a0a01 8402 0002", -1, 132, 10},
        {"only the first of a type counts", "8402 0002 8402 0004", -1, 132, 0},
        {"absent", "01080001 15d4 0a0a0a01", -1, 2, -1},
        {"type byte as the last byte", "01080001 15d4 0a0a0a01 82", -1, 130, 10},
        {"two bytes left: no skip past them", "0208", -1, 5, -1},
        {"a length running past the end", "01ff 00", -1, 129, -1},
        {"bounded by the length given", "01080001 15d4 0a0a0a01 8402 0002", 10, 132, -1},
        {"negative length", "01", -2, 1, -1},
        {"empty list", "", 0, 1, -1},
    };
    for (const SearchCase& c : cases) {
        Bytes b = Hex(c.tlvs);
        i32 len = c.length == -1 ? (i32)b.size() : c.length;
        EXPECT_EQ(c.expect, ptPktCmnGetSTUNTLVTypeIndex(b.data(), len, c.type)) << c.name;
    }
    EXPECT_EQ(-1, ptPktCmnGetSTUNTLVTypeIndex(nullptr, 4, 1));
}

TEST_F(StunMsgTest, ReadersTakeOnlyWholeTlvs)
{
    Bytes a = Hex("81080001 9c40 cb007109");
    // Port and address come back as raw bytes in network order, hence the checks on single bytes.
    u8 type = 0, len = 0, fam = 0, port[2] = {0}, addr[4] = {0};
    ASSERT_EQ(0, ptPktCmnGetSTUNAddrTLV(a.data(), (i32)a.size(), &type, &len, &fam, port, addr));
    EXPECT_EQ(129, type);
    EXPECT_EQ(8, len);
    EXPECT_EQ(1, fam);
    EXPECT_EQ(0x9c, port[0]);
    EXPECT_EQ(0x09, addr[3]);
    EXPECT_EQ(-1, ptPktCmnGetSTUNAddrTLV(a.data(), 9, &type, &len, &fam, port, addr)) << "one byte short";
    // Same ten bytes as before except for the family.
    Bytes fam2 = Hex("81080002 9c40 cb007109");
    EXPECT_EQ(-1, ptPktCmnGetSTUNAddrTLV(fam2.data(), 10, nullptr, nullptr, nullptr, nullptr, nullptr));
    // All ten bytes are present, but the length byte says 4; an address TLV must say 8.
    Bytes len4 = Hex("8104 0001 9c40 cb007109");
    EXPECT_EQ(-1, ptPktCmnGetSTUNAddrTLV(len4.data(), 10, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, ptPktCmnGetSTUNAddrTLV(nullptr, 10, nullptr, nullptr, nullptr, nullptr, nullptr));

    // The error TLV fills offsets 0 to 3 and the address TLV 4 to 13, so this overload, which
    // takes an offset, needs all 14 bytes; with 13 the last address byte is cut off.
    Bytes list = Hex("8402 0002 01080001 15d4 0a0a0afd");
    u32 net = 0;
    EXPECT_EQ(0, ptPktCmnGetSTUNAddrTLV(list.data(), (i32)list.size(), 4, &net));
    EXPECT_EQ(0x0A0A0AFDu, ntohl(net));
    EXPECT_EQ(-1, ptPktCmnGetSTUNAddrTLV(list.data(), 13, 4, &net)) << "list ends inside the TLV";

    Bytes e = Hex("8402 0008");
    u8 code[2] = {0, 0};
    // Type and length outputs may be null when the caller wants only the value.
    EXPECT_EQ(0, ptPktCmnGetSTUNErrCodeTLV(e.data(), 4, nullptr, nullptr, code));
    EXPECT_EQ(8, code[1]);
    EXPECT_EQ(-1, ptPktCmnGetSTUNErrCodeTLV(e.data(), 3, nullptr, nullptr, code));
    EXPECT_EQ(-1, ptPktCmnGetSTUNChangeReqTLV(nullptr, 4, nullptr, nullptr, code));
}

TEST_F(StunMsgTest, AddrInfoIsInHostOrder)
{
    u8 out[10];
    ASSERT_EQ(10, ptPktCmnMakeAddrInfo(out, 0x0A0A0A01, 5588));
    u32 ip;
    u16 port;
    // Copied out with memcpy because offset 2 need not be aligned for a u32; no ntohl follows,
    // since the value is stored in the host's own order.
    memcpy(&ip, out + 2, 4);
    memcpy(&port, out + 8, 2);
    EXPECT_EQ(PT_ADDR_IE_IP, out[0]);
    EXPECT_EQ(4, out[1]);
    EXPECT_EQ(0x0A0A0A01u, ip);
    EXPECT_EQ(PT_ADDR_IE_PORT, out[6]);
    EXPECT_EQ(2, out[7]);
    EXPECT_EQ(5588, port);
    EXPECT_EQ(0, ptPktCmnMakeAddrInfo(nullptr, 1, 1));
}

} // namespace
