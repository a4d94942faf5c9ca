// Helpers of the media relay's tests against simboard's relay device: hexadecimal record
// texts, UDP sockets that see the type of service, RTP packets, files and commands.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "gateway/gw_params.h"
#include "gateway/gw_relay.h"
#include "platform/board_dev.h"
#include "platform/board_state.h"
#include "platform/types.h"
#include "sim/sim_test_board.h"

namespace relay_test {

// Builds and decodes the data a relay test exchanges with the board, and runs each test against a
// fresh simulated board. A test sends datagrams from sockets bound to loopback addresses, then
// checks what arrives, what the relay's counters and request records show, and what its text files
// hold. Addresses and ports are passed in host byte order and converted at the socket calls. The
// suite setup must have added the addresses before a socket can bind to them, and sockets handed
// to the fixture are closed before the board is deleted.
inline std::string hex(const u8* p, size_t n)
{
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += k[p[i] >> 4];
        s += k[p[i] & 15];
    }
    return s;
}

// Lowest byte first, whatever the host's byte order: 0x0A0A0AFD becomes "fd0a0a0a".
inline std::string le32(u32 v)
{
    u8 b[4] = {(u8)v, (u8)(v >> 8), (u8)(v >> 16), (u8)(v >> 24)};
    return hex(b, 4);
}
inline std::string le16(u16 v)
{
    u8 b[2] = {(u8)v, (u8)(v >> 8)};
    return hex(b, 2);
}
// n counts bytes, so the text has two digits for each: zeros(4) is "00000000".
inline std::string zeros(size_t n) { return std::string(2 * n, '0'); }

// A failed bind marks the test as failed but still returns the descriptor, which the caller has to
// close or pass to own().
inline int udp(u32 addr, u16 port)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Makes the kernel attach the type of service to each datagram as a control message; without
    // it recvOne() would leave tos at -1.
    setsockopt(s, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    a.sin_port = htons(port);
    EXPECT_EQ(0, bind(s, (sockaddr*)&a, sizeof a)) << std::hex << addr << ":" << std::dec << port;
    return s;
}

inline void sendTo(int s, u32 addr, u16 port, const std::vector<u8>& d)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    a.sin_port = htons(port);
    ASSERT_EQ((ssize_t)d.size(), sendto(s, d.data(), d.size(), 0, (sockaddr*)&a, sizeof a));
}

struct Got {
    bool ok = false;
    std::vector<u8> data;
    u32 from = 0;
    u16 fromPort = 0;
    int tos = -1;
};

// One datagram within waitMs (a bound on waiting, not a measured figure).
inline Got recvOne(int s, int waitMs = 2000)
{
    Got g;
    pollfd p{s, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both return with ok false, so a test can also use this
    // to show that nothing arrived.
    if (poll(&p, 1, waitMs) != 1)
        return g;
    u8 buf[2048];
    sockaddr_in a{};
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char ctl[64];
    msghdr mh{};
    mh.msg_name = &a;
    mh.msg_namelen = sizeof a;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    // Readiness from poll does not guarantee a datagram, so the read must not block past waitMs.
    ssize_t n = recvmsg(s, &mh, MSG_DONTWAIT);
    if (n < 0)
        return g;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS)
            g.tos = *(u8*)CMSG_DATA(c);
    g.ok = true;
    g.data.assign(buf, buf + n);
    g.from = ntohl(a.sin_addr.s_addr);
    g.fromPort = ntohs(a.sin_port);
    return g;
}

// A 12-byte header (version 2, payload type 0, timestamp fixed at 160) with seq and ssrc in
// network order, then the payload. The default gives 32 bytes, and each payload byte depends on
// its position, so shifted or lost bytes show up in a comparison.
inline std::vector<u8> rtp(u32 ssrc, u16 seq, size_t payload = 20)
{
    std::vector<u8> p = {
        0x80,    0x00, (u8)(seq >> 8), (u8)seq, 0, 0, 0, 160, (u8)(ssrc >> 24), (u8)(ssrc >> 16), (u8)(ssrc >> 8),
        (u8)ssrc};
    for (size_t i = 0; i < payload; i++)
        p.push_back((u8)(0xD5 ^ i));
    return p;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string readFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Returns standard output only; the exit status is dropped, and a failed popen gives an empty
// string.
inline std::string run(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

inline constexpr u32 kBoard = 0x0A0A0AFD; // 10.10.10.253
inline constexpr u32 kPeer = 0x0A0A0A02;  // 10.10.10.2
inline constexpr u32 kNat = 0x0A0A0A03;   // 10.10.10.3: a peer seen from another address
inline constexpr u32 kDsp = 0x10000002;   // the DSP's media endpoint on the simulated board
inline const u8 kBoardMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
inline const u8 kPeerMac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

// A simulated board with its relay device open, in this test's own namespaces.
class RelayBoardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // This test's own namespace (cmake/isolate.sh): the board, the relay's DSP side, the
        // DSP, two peers. Never outside it.
        const char* iso = getenv("VEXA_ISOLATED");
        // Must precede the ip commands, which would otherwise change the loopback interface of the
        // host itself.
        ASSERT_TRUE(iso && std::strcmp(iso, "1") == 0) << "run through cmake/isolate.sh";
        // Adding an address that already exists fails and breaks the chain, so this can succeed
        // only once in a network namespace.
        ASSERT_EQ(0, system("ip addr add 10.10.10.253/32 dev lo && ip addr add 10.10.10.2/32 dev lo"
                            " && ip addr add 10.10.10.3/32 dev lo && ip addr add 16.0.0.1/32 dev lo"
                            " && ip addr add 16.0.0.2/32 dev lo && ip link set lo multicast on"
                            " && ip route add 224.0.0.0/4 dev lo src 10.10.10.253"));
    }

    void SetUp() override
    {
        board_ = new SimTestBoard();
        ASSERT_TRUE(board_->up());
        GW_SetBoardSize(4);
        // Held in network byte order, unlike the k constants.
        g_dwLocalIpAddr = htonl(kBoard);
        std::memcpy(g_oMacAddress, kBoardMac, 6);
        g_ucDSCP = 46;
        g_fdIpFilter = brd_open("/dev/devNetc", O_RDWR | O_NONBLOCK);
        ASSERT_GE(g_fdIpFilter, 0);
    }

    void TearDown() override
    {
        for (int& s : socks_)
            close(s);
        socks_.clear();
        brd_close(g_fdIpFilter);
        g_fdIpFilter = -1;
        delete board_;
        board_ = nullptr;
    }

    int own(int s)
    {
        socks_.push_back(s);
        return s;
    }

    std::string ctl(const std::string& c) { return board_->ctl(c); }

    // The k-th last request record as the relay saw it: "code=N len=L HEX".
    std::string req(int k) { return ctl("relay req " + std::to_string(k)); }

    long stat(const std::string& name)
    {
        std::string s = ctl("relay stat");
        size_t at = s.find(" " + name + "=");
        // The leading space and the "=" keep a name from matching the tail of a longer one. In "
        // rx=12" the number starts at + 2 + 2, past the space, the name and the "="; a missing
        // counter gives -1.
        return at == std::string::npos ? -1 : std::stol(s.substr(at + name.size() + 2));
    }

    // Waits until the relay has taken n datagrams in all (a bound, not a timing check).
    void awaitRx(long n)
    {
        // At most 400 sleeps of 5 ms, about 2 s plus the time of the queries.
        for (int i = 0; i < 400 && stat("rx") < n; i++)
            usleep(5000);
        ASSERT_GE(stat("rx"), n);
    }

    std::string text(const char* name)
    {
        // The sync has to come before the read, so that the file shows the relay's current state.
        EXPECT_EQ("ok written", ctl("relay sync"));
        return readFile(board_->root() + "/proc/driver/" + name);
    }

    SimTestBoard* board_ = nullptr;
    std::vector<int> socks_;
};

} // namespace relay_test
