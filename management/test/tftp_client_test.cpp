// The TFTP client against a hostile server on loopback: acknowledgements go only to the
// transfer's own port, and a block number the client never asked for is not acknowledged.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "management/tftp_client.h"
#include "platform/test/console_test_board.h"

namespace {

const u32 kLoopback = 0x7F000001u;

struct Udp {
    int fd = -1;
    u16 port = 0;
    explicit Udp(u16 want)
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        a.sin_port = htons(want);
        if (fd >= 0 && bind(fd, (struct sockaddr*)&a, sizeof a) == 0) {
            socklen_t l = sizeof a;
            getsockname(fd, (struct sockaddr*)&a, &l);
            port = ntohs(a.sin_port);
        }
    }
    ~Udp()
    {
        if (fd >= 0)
            close(fd);
    }
    // The next datagram within the bound, with the sender's port; empty when none came.
    std::vector<u8> next(u16* from, int boundMs = 10000)
    {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, boundMs) <= 0)
            return {};
        u8 b[1024];
        struct sockaddr_in s = {};
        socklen_t l = sizeof s;
        ssize_t n = recvfrom(fd, b, sizeof b, 0, (struct sockaddr*)&s, &l);
        if (n < 0)
            return {};
        if (from)
            *from = ntohs(s.sin_port);
        return std::vector<u8>(b, b + n);
    }
    void sendTo(u16 to, const std::vector<u8>& d)
    {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        a.sin_port = htons(to);
        sendto(fd, d.data(), d.size(), 0, (struct sockaddr*)&a, sizeof a);
    }
};

// A DATA packet of the CRC variant.
std::vector<u8> data(u16 block, size_t len)
{
    std::vector<u8> p(8 + len);
    for (size_t i = 0; i < len; i++)
        p[8 + i] = (u8)(block + i);
    u32 crc = EccCrc32(0, p.data() + 8, (i32)len);
    const u8 head[8] = {0, 3, (u8)(block >> 8), (u8)block, (u8)(crc >> 24), (u8)(crc >> 16), (u8)(crc >> 8), (u8)crc};
    for (size_t i = 0; i < 8; i++)
        p[i] = head[i];
    return p;
}

u16 opcode(const std::vector<u8>& p) { return p.size() >= 2 ? (u16)(p[0] << 8 | p[1]) : 0; }
u16 number(const std::vector<u8>& p) { return p.size() >= 4 ? (u16)(p[2] << 8 | p[3]) : 0; }

class TftpHostile : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = g_dwTftpBlockWaitMs;
        // A repeat every 750 ms: the test waits for repeats as the marks of the client's
        // progress (each comes after the client has looked at everything sent before it).
        g_dwTftpBlockWaitMs = 3000;
        ASSERT_EQ(69, requests.port);
        ASSERT_NE(0, transfer.port);
    }
    void TearDown() override { g_dwTftpBlockWaitMs = saved; }

    contest::TempRoot root;
    u32 saved = 0;
    Udp requests{69};
    Udp transfer{0};
};

TEST_F(TftpHostile, BlockNeverAskedForIsNotAcknowledgedAndNothingGoesToPort69)
{
    TftpHandle* h = TftpOpen(htonl(kLoopback), "RQ72Kdown.rom");
    ASSERT_NE(nullptr, h);
    u16 from = 0;
    ASSERT_EQ(1, opcode(requests.next(&from))) << "the read request";
    u8 buf[2048];
    auto first = std::async(std::launch::async, [&] { return TftpReadWithCRC(h, buf, sizeof buf); });

    // Before any block: a hostile block 65535 from the server's address.
    transfer.sendTo(from, data(65535, 512));
    // The next thing on port 69 must be the repeated request, never an acknowledgement.
    std::vector<u8> p = requests.next(nullptr);
    EXPECT_EQ(1, opcode(p)) << "got opcode " << opcode(p) << " block " << number(p);

    transfer.sendTo(from, data(1, 512));
    ASSERT_EQ(512, first.get());
    p = transfer.next(nullptr);
    EXPECT_EQ(4, opcode(p));
    EXPECT_EQ(1, number(p));

    // Within the transfer: block 65535 again (never received; the client expects 2), then
    // the client's repeat of its last acknowledgement marks that it has looked at it.
    auto second = std::async(std::launch::async, [&] { return TftpReadWithCRC(h, buf, sizeof buf); });
    transfer.sendTo(from, data(65535, 512));
    p = transfer.next(nullptr);
    EXPECT_EQ(4, opcode(p));
    EXPECT_EQ(1, number(p)) << "only the repeat of ACK 1, no ACK 65535";

    // A true duplicate of block 1 is acknowledged again.
    transfer.sendTo(from, data(1, 512));
    p = transfer.next(nullptr);
    EXPECT_EQ(4, opcode(p));
    EXPECT_EQ(1, number(p));

    transfer.sendTo(from, data(2, 10));
    EXPECT_EQ(10, second.get());
    p = transfer.next(nullptr);
    EXPECT_EQ(4, opcode(p));
    EXPECT_EQ(2, number(p));

    struct pollfd q = {requests.fd, POLLIN, 0};
    while (poll(&q, 1, 0) > 0)
        EXPECT_EQ(1, opcode(requests.next(nullptr))) << "port 69 only ever sees requests";
    TftpClose(h);
}

TEST_F(TftpHostile, OversizeBlockIsNotTaken)
{
    TftpHandle* h = TftpOpen(htonl(kLoopback), "f");
    ASSERT_NE(nullptr, h);
    u16 from = 0;
    ASSERT_EQ(1, opcode(requests.next(&from)));
    // A block of zeros has the CRC 0 whatever its length: only its size gives it away.
    std::vector<u8> big(8 + 1400, 0);
    big[1] = 3;
    big[3] = 1;
    transfer.sendTo(from, big);
    transfer.sendTo(from, data(1, 10));
    u8 buf[2048];
    EXPECT_EQ(10, TftpReadWithCRC(h, buf, sizeof buf));
    EXPECT_EQ(1u, h->blocks);
    std::vector<u8> p = transfer.next(nullptr);
    EXPECT_EQ(4, opcode(p));
    EXPECT_EQ(1, number(p));
    TftpClose(h);
}

TEST_F(TftpHostile, AcknowledgementNeedsTheTransfersPort)
{
    TftpHandle* h = TftpOpen(htonl(kLoopback), "f");
    ASSERT_NE(nullptr, h);
    u16 from = 0;
    ASSERT_EQ(1, opcode(requests.next(&from)));
    _TftpSendAck(h, 7);
    EXPECT_EQ(TFTP_STATE_REQ_SENT, h->state);
    // Nothing reached port 69: the next datagram there is the next request sent.
    _TftpSendReq(h);
    EXPECT_EQ(1, opcode(requests.next(nullptr)));
    EXPECT_EQ(2u, h->reqCount);
    TftpClose(h);
}

} // namespace
