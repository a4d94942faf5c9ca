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

#include "platform/types.h"

namespace relay_test {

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
inline std::string zeros(size_t n) { return std::string(2 * n, '0'); }

inline int udp(u32 addr, u16 port)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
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

inline std::vector<u8> rtp(u32 ssrc, u16 seq, size_t payload = 20)
{
    std::vector<u8> p = {
        0x80,    0x00, (u8)(seq >> 8), (u8)seq, 0, 0, 0, 160, (u8)(ssrc >> 24), (u8)(ssrc >> 16), (u8)(ssrc >> 8),
        (u8)ssrc};
    for (size_t i = 0; i < payload; i++)
        p.push_back((u8)(0xD5 ^ i));
    return p;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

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

} // namespace relay_test
