// A flood of datagrams that fail validation: the receive pass drops them at the cost of their
// checks and still reaches the valid datagram behind them, and the socket's buffer is large
// enough to hold a burst (in this test's own network and IPC namespaces).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "protocol/pt_msgq.h"
#include "protocol/pt_pkt_format.h"
#include "protocol/pt_pkt_rx.h"
#include "protocol/pt_prot.h"
#include "protocol/pt_timer.h"

namespace {

const u16 kPort = 15588;

// A valid acknowledgement from 127.0.0.1 (no timer waits for it: it is handled and dropped).
std::vector<u8> ValidAck(u16 seq)
{
    std::vector<u8> p(PKT_HEADER_LEN);
    PktHeader h{};
    h.version = PKT_VERSION;
    h.SndrType = PKT_SNDR_TYPE_MAIN_BOARD;
    h.MsgType = 0x12;
    h.flags = PKT_FLAG_ACK;
    h.MsgSeqNo = seq;
    h.ackSeqNo = 7;
    ptPktWriteHeader(p.data(), &h);
    ptPktPutBe16(p.data() + 10, ptPktCmnBuildChecksum(p.data()));
    ptPktPutBe16(p.data() + 12, ptPktCmnBuildMAC(p.data(), htonl(INADDR_LOOPBACK), true));
    return p;
}

// Garbage of the kinds a flood carries: wrong length, wrong checksum, wrong MAC, too short.
std::vector<u8> Garbage(int i)
{
    std::vector<u8> p = ValidAck((u16)(1000 + i));
    switch (i % 4) {
    case 0:
        p.push_back(0x55);
        break; // one byte more than the header says
    case 1:
        p[10] ^= 0x01;
        break; // checksum
    case 2:
        p[12] ^= 0x80;
        break; // MAC
    default:
        p.resize(9);
        break; // shorter than a header
    }
    return p;
}

class RxFlood : public ::testing::Test {
protected:
    void SetUp() override
    {
        ptMsgQInitialize();
        ptTmrInitialize();
        g_ulPtLocalIPAddr = INADDR_LOOPBACK;
        ptPktCmnSetMACKey(PKT_MAC_DEFAULT_KEY);
        ptPktRxInitDChk();
        ptPktRxInitRcvBuffer();
        ASSERT_EQ(0, ptPktRxInitRcvSocket(kPort));
        out = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(out, 0);
        dest.sin_family = AF_INET;
        dest.sin_port = htons(kPort);
        dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    void TearDown() override
    {
        close(out);
        close(g_siPktRxSocket);
        g_siPktRxSocket = -1;
    }
    void Send(const std::vector<u8>& d)
    {
        ASSERT_EQ((ssize_t)d.size(),
                  sendto(out, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest));
    }
    int out = -1;
    sockaddr_in dest{};
};

TEST_F(RxFlood, ValidDatagramBehindInvalidOnesIsReachedInOnePass)
{
    struct Case {
        int invalidBefore;
        bool valid;       // a valid datagram follows them
        bool reached;     // the pass ends on it
        int leftInSocket; // datagrams still queued after the pass
    } cases[] = {
        {0, true, true, 0},
        {1, true, true, 0},
        {(int)PT_RX_DROPS_PER_PASS, true, true, 0},
        {(int)PT_RX_DROPS_PER_PASS + 1, true, false, 1}, // the bound: the next pass gets it
        {20, false, false, 0},                           // nothing valid: the socket is emptied
    };
    for (const Case& c : cases) {
        for (int i = 0; i < c.invalidBefore; ++i)
            Send(Garbage(i));
        if (c.valid)
            Send(ValidAck((u16)(c.invalidBefore + 1)));
        EXPECT_EQ(c.reached, ptPktRxReadUntilValid(g_siPktRxSocket)) << c.invalidBefore << " before";
        int left = 0;
        bool v;
        while (ptPktRxRcvOne(g_siPktRxSocket, &v) == 1)
            ++left;
        EXPECT_EQ(c.leftInSocket, left) << c.invalidBefore << " before";
    }
}

TEST_F(RxFlood, EachReadTellsWhetherTheDatagramPassed)
{
    bool v = true;
    EXPECT_EQ(0, ptPktRxRcvOne(g_siPktRxSocket, &v)) << "nothing to read";
    EXPECT_FALSE(v);
    for (int i = 0; i < 4; ++i) {
        Send(Garbage(i));
        EXPECT_EQ(1, ptPktRxRcvOne(g_siPktRxSocket, &v));
        EXPECT_FALSE(v) << "garbage kind " << i;
    }
    Send(ValidAck(5));
    EXPECT_EQ(1, ptPktRxRcvOne(g_siPktRxSocket, &v));
    EXPECT_TRUE(v);
}

TEST_F(RxFlood, SocketBufferHoldsABurst)
{
    int size = 0;
    socklen_t len = sizeof size;
    ASSERT_EQ(0, getsockopt(g_siPktRxSocket, SOL_SOCKET, SO_RCVBUF, &size, &len));
    // Forced as the board's root may; the kernel reports twice what was asked.
    EXPECT_GE(size, (int)PT_RX_SOCKET_BUFFER);
    // A burst of 400 full-size datagrams is kept whole.
    std::vector<u8> big(PKT_MAX_DATAGRAM, 0xA5);
    for (int i = 0; i < 400; ++i)
        Send(big);
    int got = 0;
    bool v;
    while (ptPktRxRcvOne(g_siPktRxSocket, &v) == 1)
        ++got;
    EXPECT_EQ(400, got);
}

} // namespace
