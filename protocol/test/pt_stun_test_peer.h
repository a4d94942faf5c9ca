// A board and its peers on loopback for the sub-control tests (the test runs in its own
// network namespace): the board's two sockets at 127.0.0.1 ports 5588 and 6254 handed to the
// transmit path, peers at 127.0.0.2 and 127.0.0.3 port 5588 (and 127.0.0.2 port 6254), a
// member of the group, and a clock stepped by hand. Received packets go through the board's
// whole receive path; what the board sends is read back at the peers.
#ifndef VEXA_PROTOCOL_TEST_PT_STUN_TEST_PEER_H
#define VEXA_PROTOCOL_TEST_PT_STUN_TEST_PEER_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "protocol/pt_clock.h"
#include "protocol/pt_msg_record.h"
#include "protocol/pt_msgq.h"
#include "protocol/pt_param_msg.h"
#include "protocol/pt_pkt_format.h"
#include "protocol/pt_pkt_header.h"
#include "protocol/pt_pkt_reliable.h"
#include "protocol/pt_pkt_rx.h"
#include "protocol/pt_pkt_tx.h"
#include "protocol/pt_prot.h"
#include "protocol/pt_stun.h"
#include "protocol/pt_timer.h"

namespace stunpeer {

using Bytes = std::vector<u8>;

constexpr u32 kBoard = 0x7F000001; // 127.0.0.1
constexpr u32 kPeer = 0x7F000002;  // 127.0.0.2
constexpr u32 kOther = 0x7F000003; // 127.0.0.3
const u8 kBoardMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0xFD};

inline PtTime& Now()
{
    static PtTime now = {1000, 0};
    return now;
}
inline void FakeClock(PtTime* t) { *t = Now(); }
inline void Advance(u32 ms)
{
    PtTime& n = Now();
    n.usec += (i32)(ms % 1000) * 1000;
    n.sec += (i32)(ms / 1000) + n.usec / 1000000;
    n.usec %= 1000000;
}

inline int Bound(u32 ip, u16 port)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(ip);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(s);
        return -1;
    }
    return s;
}

struct Datagram {
    Bytes data;
    u32 srcIp = 0;
    u16 srcPort = 0;
    PktHeader h{};
    Bytes payload() const
    {
        return data.size() >= PKT_HEADER_LEN ? Bytes(data.begin() + PKT_HEADER_LEN, data.end()) : Bytes();
    }
};

// Everything waiting on the socket now (the board sends synchronously, so nothing is late).
inline std::vector<Datagram> Drain(int s, int waitMs = 50)
{
    std::vector<Datagram> out;
    for (;;) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0)
            break;
        Datagram d;
        d.data.resize(2048);
        sockaddr_in src{};
        socklen_t sl = sizeof src;
        ssize_t n = recvfrom(s, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&src), &sl);
        if (n < 0)
            break;
        d.data.resize((size_t)n);
        d.srcIp = ntohl(src.sin_addr.s_addr);
        d.srcPort = ntohs(src.sin_port);
        if (n >= PKT_HEADER_LEN)
            ptPktReadHeader(d.data.data(), &d.h);
        out.push_back(d);
        waitMs = 20;
    }
    return out;
}

// Only the packets that are not acknowledgements.
inline std::vector<Datagram> Messages(int s)
{
    std::vector<Datagram> out;
    for (auto& d : Drain(s))
        if (!(d.h.flags & (PKT_FLAG_ACK | PKT_FLAG_NAK)))
            out.push_back(d);
    return out;
}

inline Bytes Hex(const std::string& text)
{
    Bytes b;
    std::string digits;
    for (char c : text)
        if (isxdigit((unsigned char)c))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        b.push_back((u8)strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
    return b;
}

inline std::string ToHex(const Bytes& b)
{
    std::string s;
    char two[3];
    for (u8 v : b) {
        snprintf(two, sizeof two, "%02x", v);
        s += two;
    }
    return s;
}

// A packet as a peer sends it: checksum and MAC keyed by the address value given.
inline Bytes Packet(u8 msgType, u8 flags, u16 seq, const Bytes& payload, u32 macAddrHost, u16 ackSeq = 0xFFFF,
                    u8 sndrType = PKT_SNDR_TYPE_BOARD)
{
    Bytes p(PKT_HEADER_LEN + payload.size());
    PktHeader h{PKT_VERSION, sndrType, msgType, flags, (u16)payload.size(), seq, ackSeq, 0, 0};
    ptPktWriteHeader(p.data(), &h);
    if (!payload.empty())
        memcpy(p.data() + PKT_HEADER_LEN, payload.data(), payload.size());
    ptPktPutBe16(p.data() + 10, ptPktCmnBuildChecksum(p.data()));
    ptPktPutBe16(p.data() + 12, ptPktCmnBuildMAC(p.data(), htonl(macAddrHost), (flags & PKT_FLAG_SHORTMAC) == 0));
    return p;
}

// Address TLV bytes.
inline Bytes AddrTlv(u8 type, u32 ip, u16 port)
{
    return {type, 8, 0, 1, (u8)(port >> 8), (u8)port, (u8)(ip >> 24), (u8)(ip >> 16), (u8)(ip >> 8), (u8)ip};
}
inline Bytes U16Tlv(u8 type, u16 v) { return {type, 2, (u8)(v >> 8), (u8)v}; }
inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class LoopBoard : public ::testing::Test {
protected:
    int board = -1, boardMc = -1, peer = -1, peerMc = -1, other = -1, group = -1;
    u16 peerSeq = 100;

    void SetUp() override
    {
        ptClockSetSource(FakeClock);
        ptMsgQInitialize();
        ptTmrInitialize();
        ptTmrKillAllDrct();
        ptPktTxInitRBuf();
        ptPktRxInitDChk();
        ptPktTxResetSeqNo();
        board = Bound(kBoard, PT_SIG_PORT);
        boardMc = Bound(INADDR_ANY, PT_MC_PORT);
        peer = Bound(kPeer, PT_SIG_PORT);
        peerMc = Bound(kPeer, PT_MC_PORT);
        other = Bound(kOther, PT_SIG_PORT);
        ASSERT_GE(board, 0);
        ASSERT_GE(boardMc, 0);
        ASSERT_GE(peer, 0);
        ASSERT_GE(other, 0);
        // Group packets leave by loopback, where the listener below is a member.
        in_addr lo{htonl(kBoard)};
        setsockopt(board, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
        group = Bound(INADDR_ANY, PT_MC_PORT);
        ip_mreq m{};
        m.imr_multiaddr.s_addr = htonl(PT_MC_GROUP_ADDR);
        m.imr_interface.s_addr = htonl(kBoard);
        setsockopt(group, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
        g_siPktTxSocket = board;
        g_siPktTxMCSocket = boardMc;
        g_siPktRxMCSocket = boardMc;
        g_ulPtLocalIPAddr = kBoard;
        memcpy(g_aucPtLocalMacAddr, kBoardMac, 6);
        g_blPtSTUNEnabled = true;
        ptPktCmnInitSTUNVars();
        ptPktCmnInitParamVars();
    }

    void TearDown() override
    {
        ptTmrKillAllDrct();
        ptPktTxTermRBuf();
        g_siPktTxSocket = -1;
        g_siPktTxMCSocket = -1;
        g_siPktRxMCSocket = -1;
        for (int* s : {&board, &boardMc, &peer, &peerMc, &other, &group})
            if (*s >= 0)
                close(*s);
        ptClockSetSource(nullptr);
    }

    // The board's receive path takes a datagram from srcIp:srcPort.
    i32 Deliver(const Bytes& pkt, u32 srcIp, u16 srcPort = PT_SIG_PORT, bool onMcSocket = false)
    {
        PtRxBuffer slot{};
        slot.descriptor = onMcSocket ? boardMc : board;
        slot.source.sin_family = AF_INET;
        slot.source.sin_addr.s_addr = htonl(srcIp);
        slot.source.sin_port = htons(srcPort);
        slot.sourceLen = sizeof slot.source;
        memcpy(slot.data, pkt.data(), pkt.size() < sizeof slot.data ? pkt.size() : sizeof slot.data);
        slot.length = (i32)pkt.size();
        return ptPktRxHandleForTest(&slot);
    }

    // A discovery or parameter message from a peer: General Req/Rep, reliable, sub-control.
    // Discovery messages are keyed by their own-address TLV, parameter messages by the source.
    i32 DeliverSubCtl(bool reply, const Bytes& payload, u32 srcIp, u16 srcPort = PT_SIG_PORT, u8 extraFlags = 0)
    {
        u32 key = srcIp;
        if (payload.size() > 2 && payload[0] == 1) {
            i32 i = ptPktCmnGetSTUNTLVTypeIndex(payload.data() + 2, (i32)payload.size() - 2, 1);
            u32 net = 0;
            if (i >= 0 && ptPktCmnGetSTUNAddrTLV(payload.data() + 2, (i32)payload.size() - 2, i, &net) == 0)
                key = ntohl(net);
        }
        return Deliver(
            Packet(reply ? 0x54 : 0x53, (u8)(PKT_FLAG_ACKREQ | PKT_FLAG_SUBCTL | extraFlags), ++peerSeq, payload, key),
            srcIp, srcPort);
    }

    // The peer acknowledges the board's packet of sequence seq.
    void Ack(u16 seq, u32 fromIp = kPeer) { Deliver(Packet(0x12, PKT_FLAG_ACK, ++peerSeq, {}, fromIp, seq), fromIp); }

    // Runs the board's timers as the receive thread does after each wait.
    void Run(u32 ms)
    {
        Advance(ms);
        ptTmrAppTimerProcess();
    }
};

} // namespace stunpeer

#endif
