// Raw UDP sender and header builders: checksums and built frames against reference bytes
// (made independently with a packet library), then real frames over a veth pair, checked by
// the peer kernel's own UDP stack (which drops bad checksums) and by raw capture.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/netlib.h"
#include "platform/test/netlib_testnet.h"

namespace {

using Bytes = std::vector<u8>;

// An address as it lies in the frame (network byte order).
u32 rawAddr(const Bytes& f, size_t at)
{
    // A plain u32 read would be misaligned: the source address sits at offset 26 of a frame, so
    // the four bytes are copied out.
    u32 v;
    memcpy(&v, f.data() + at, 4);
    return v;
}

std::string hex(const Bytes& b)
{
    std::string s;
    char t[4];
    for (u8 x : b) {
        snprintf(t, sizeof t, "%02X ", x);
        s += t;
    }
    return s;
}

// ---------------------------------------------------------------------------------------
// Checksums

TEST(NetlibChecksum, InternetChecksumVectors)
{
    struct Row {
        const char* name;
        Bytes data;
        u16 ip;   // xxx_checkIp over data.size()/2 words (even rows only)
        u16 buff; // xxx_checksumBuff over all bytes
    };
    // The sum of the 16-bit words has its carry added back and is then inverted. Third row: 0xFFFF
    // + 0xFFFF + 0x0002 = 0x20000, the carry 2 added to the low half 0 gives 2, inverted 0xFFFD.
    // Last row: the missing low byte counts as zero, so 0x0102 + 0x0300 = 0x0402, inverted 0xFBFD.
    const Row rows[] = {
        // A textbook IPv4 header with its checksum field zeroed: b861.
        {"ipv4 header",
         {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
          0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7},
         0xB861,
         0xB861},
        {"all zero", {0x00, 0x00, 0x00, 0x00}, 0xFFFF, 0xFFFF},
        {"carry folds twice", {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02}, 0xFFFD, 0xFFFD},
        {"odd byte padded", {0x01, 0x02, 0x03}, 0, 0xFBFD},
    };
    for (const Row& r : rows) {
        XFrame f;
        Bytes buf = r.data;
        f.first = buf.data();
        f.storage = buf.data();
        f.length = (u32)buf.size();
        f.capacity = (u32)buf.size();
        if (buf.size() % 2 == 0) {
            EXPECT_EQ(r.ip, xxx_checkIp(buf.data(), (u32)buf.size() / 2)) << r.name;
        }
        EXPECT_EQ(r.buff, xxx_checksumBuff(&f)) << r.name;
    }
}

TEST(NetlibChecksum, BigEndianHelpers)
{
    // Writing at the odd offsets 1 and 5 shows that the helpers need no alignment, and the zeros
    // at both ends would expose a write outside the field.
    u8 b[8] = {0};
    xxx_put32(b, 1, 0x0A0B0C0D);
    xxx_put16(b, 5, 0x12345678); // only the low 16 bits
    const u8 want[8] = {0, 0x0A, 0x0B, 0x0C, 0x0D, 0x56, 0x78, 0};
    EXPECT_EQ(0, memcmp(b, want, 8));
    EXPECT_EQ(0x0A0B0C0Du, xxx_get32(b, 1));
    EXPECT_EQ(0x5678u, xxx_get16(b, 5));
    EXPECT_EQ(htonl(0x01020304), xxx_longSwap(0x01020304));
    EXPECT_EQ(htons(0x0102), xxx_intSwap(0x0102));
}

// ---------------------------------------------------------------------------------------
// Builders

struct BuildRow {
    const char* name;
    Bytes payload;
    u16 ident;
    u8 tos, ttl;
    i32 noCheck;
    Bytes want; // the whole frame
};

// Builds one frame from the inside out. Each header goes in front of what is already there and
// moves f.first back, so UDP, IP and Ethernet have to be added in this order; the IP step also
// uses up one identification from dev.
Bytes buildUdp(const BuildRow& r, XDevRec* dev)
{
    u8 buf[XSEND_FRAME_SIZE];
    XFrame f;
    EXPECT_EQ(0, xxx_initFrame(&f, buf, sizeof buf, r.payload.data(), (u32)r.payload.size()));
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    src.sin_addr.s_addr = inet_addr("10.10.10.253");
    src.sin_port = htons(5588);
    dst.sin_addr.s_addr = inet_addr("10.10.10.2");
    dst.sin_port = htons(6254);
    const u8 peer[6] = {2, 0, 0, 0, 0, 2};
    dev->ident = r.ident;
    EXPECT_EQ(0, xxx_setupUDP(dev, &f, &dst, &src, r.noCheck));
    // Here the addresses go in as host-order numbers, destination before source, whereas
    // xxx_setupUDP takes the two sockaddr_in in network order. 17 is the UDP protocol number.
    EXPECT_EQ(0, xxx_setupIP(dev, &f, ntohl(dst.sin_addr.s_addr), ntohl(src.sin_addr.s_addr), r.ttl, 17, r.tos));
    EXPECT_EQ(0, xxx_setupETH(dev, &f, peer, 0x0800));
    // The room kept before the payload is used up exactly: 8 bytes of UDP, 20 of IP and 14 of
    // Ethernet header, 42 in all.
    EXPECT_EQ(buf, f.first);
    return Bytes(f.first, f.first + f.length);
}

TEST(NetlibBuilders, UdpFramesMatchReference)
{
    // The payload of the last two rows makes pseudo-header, UDP header and data sum to 0xFFFF:
    // 0x5782 without the data, then + 0x1234 + 0x5678 + 0x3FD1. Inverted that is 0, which in UDP
    // means no checksum, so 0xFFFF must be sent instead; a nonzero noCheck leaves the 0.
    const BuildRow rows[] = {
        {"odd payload", {'h', 'e', 'l', 'l', 'o'}, 7, 0xB8, 64, 0, {0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00,
                                                                    0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x45, 0xB8,
                                                                    0x00, 0x21, 0x00, 0x07, 0x00, 0x00, 0x40, 0x11,
                                                                    0x50, 0xFB, 0x0A, 0x0A, 0x0A, 0xFD, 0x0A, 0x0A,
                                                                    0x0A, 0x02, 0x15, 0xD4, 0x18, 0x6E, 0x00, 0x0D,
                                                                    0x64, 0xAD, 0x68, 0x65, 0x6C, 0x6C, 0x6F}},
        {"checksum computing to 0 goes out as FFFF",
         {0x12, 0x34, 0x56, 0x78, 0x3F, 0xD1},
         1,
         0,
         128,
         0,
         {0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x45, 0x00,
          0x00, 0x22, 0x00, 0x01, 0x00, 0x00, 0x80, 0x11, 0x11, 0xB8, 0x0A, 0x0A, 0x0A, 0xFD, 0x0A, 0x0A,
          0x0A, 0x02, 0x15, 0xD4, 0x18, 0x6E, 0x00, 0x0E, 0xFF, 0xFF, 0x12, 0x34, 0x56, 0x78, 0x3F, 0xD1}},
        {"no-check socket leaves the field 0",
         {0x12, 0x34, 0x56, 0x78, 0x3F, 0xD1},
         1,
         0,
         128,
         1,
         {0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x45, 0x00,
          0x00, 0x22, 0x00, 0x01, 0x00, 0x00, 0x80, 0x11, 0x11, 0xB8, 0x0A, 0x0A, 0x0A, 0xFD, 0x0A, 0x0A,
          0x0A, 0x02, 0x15, 0xD4, 0x18, 0x6E, 0x00, 0x0E, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0x3F, 0xD1}},
    };
    for (const BuildRow& r : rows) {
        XDevRec dev{};
        const u8 own[6] = {2, 0, 0, 0, 0, 1};
        memcpy(dev.mac, own, 6);
        Bytes got = buildUdp(r, &dev);
        EXPECT_EQ(hex(r.want), hex(got)) << r.name;
        // The row's number goes into the frame and dev keeps the following one; the cast makes the
        // expectation wrap at 16 bits as the field does.
        EXPECT_EQ((u16)(r.ident + 1), dev.ident) << r.name;
    }
}

TEST(NetlibBuilders, IdentificationWrapsToZero)
{
    XDevRec dev{};
    u8 buf[64];
    XFrame f;
    u16 seen[3];
    dev.ident = 65534;
    for (u16& s : seen) {
        ASSERT_EQ(0, xxx_initFrame(&f, buf, sizeof buf, nullptr, 0));
        ASSERT_EQ(0, xxx_setupIP(&dev, &f, 1, 2, 64, 17, 0));
        // f.first now points at the IP header itself, with no Ethernet header before it, so the
        // identification is at offset 4 instead of 18.
        s = xxx_get16(f.first, 4);
    }
    EXPECT_EQ(65534, seen[0]);
    EXPECT_EQ(65535, seen[1]);
    EXPECT_EQ(0, seen[2]);
}

TEST(NetlibBuilders, RefusesWhatDoesNotFit)
{
    u8 buf[XSEND_FRAME_SIZE];
    static u8 big[XSEND_FRAME_SIZE];
    XFrame f;
    EXPECT_EQ(-1, xxx_initFrame(&f, buf, sizeof buf, big, XSEND_MAX_PAYLOAD + 1));
    EXPECT_EQ(0, xxx_initFrame(&f, buf, sizeof buf, big, XSEND_MAX_PAYLOAD));
    // A header that would start before the buffer is not written.
    XDevRec dev{};
    // Only 10 bytes are left in front, while an Ethernet header takes 14; the refusal must also
    // leave f.first where it was.
    f.first = buf + 10;
    EXPECT_EQ(-1, xxx_setupETH(&dev, &f, dev.mac, 0x0800));
    EXPECT_EQ(buf + 10, f.first);

    sockaddr_in d{};
    d.sin_family = AF_INET;
    const u8 mac[6] = {2, 0, 0, 0, 0, 2};
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(XSEND_ERR_ARG, sendtomac(s, 0, big, XSEND_MAX_PAYLOAD + 1, 0, &d, sizeof d, mac));
    EXPECT_EQ(XSEND_ERR_ARG, sendtomac(s, 0, big, 10, 0, nullptr, sizeof d, mac));
    EXPECT_EQ(XSEND_ERR_ARG, sendtomac(s, 0, big, 10, 0, &d, sizeof d, nullptr));
    close(s);
}

TEST(NetlibBuilders, OptionsListKeepsOrder)
{
    XSendOpts a{}, b{}, c{};
    a.fd = 3;
    b.fd = 4;
    c.fd = 3;
    XSendOpts* head = nullptr;
    // The list links the caller's own structs rather than copies, since the search returns their
    // addresses, so they must outlive it. New entries go to the tail: of a and c, both with fd 3,
    // the search finds a until a is taken out, and then c.
    xxx_enqueueOpts(&head, &a);
    xxx_enqueueOpts(&head, &b);
    xxx_enqueueOpts(&head, &c);
    EXPECT_EQ(&a, xxx_searchOptsByFd(head, 3));
    EXPECT_EQ(&b, xxx_searchOptsByFd(head, 4));
    EXPECT_EQ(nullptr, xxx_searchOptsByFd(head, 5));
    xxx_dequeueOpts(&head, &a);
    EXPECT_EQ(&c, xxx_searchOptsByFd(head, 3));
    EXPECT_EQ(&b, head);
}

// ---------------------------------------------------------------------------------------
// Real frames between two namespaces

class SendToMac : public netlib_test::PeerNetTest {
protected:
    // A UDP socket of the board side bound to addr:port.
    static int boardUdp(const char* addr, u16 port)
    {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr(addr);
        a.sin_port = htons(port);
        EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
        return s;
    }
    // A UDP socket of the peer bound to its address and port.
    static int peerUdp(u16 port)
    {
        // A socket stays in the namespace it was created in, so the bind below, though made from
        // the board's side, takes the peer's address.
        int s = net_->peerSocket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr(netlib_test::PeerNet::kPeerIp);
        a.sin_port = htons(port);
        EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
        return s;
    }
    // A raw capture of IPv4 frames arriving at the peer's p0.
    static int peerCapture()
    {
        // With SOCK_RAW each frame comes with its Ethernet header, so offsets count from the
        // destination MAC. Frames are queued only from here on, so the capture has to be opened
        // before the send.
        int s = net_->peerSocket(AF_PACKET, SOCK_RAW, htons(0x0800));
        return s;
    }
    static sockaddr_in peerAddr(u16 port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr(netlib_test::PeerNet::kPeerIp);
        a.sin_port = htons(port);
        return a;
    }
    // The next frame for the peer's MAC with UDP to port, or empty after 2 s.
    static Bytes nextUdpFrame(int cap, u16 port)
    {
        for (int i = 0; i < 200; i++) {
            pollfd p{cap, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            u8 b[2048];
            ssize_t n = recv(cap, b, sizeof b, 0);
            // 42 bytes are the three headers without IP options. Byte 23 (14 + 9) is the IP
            // protocol, 17 for UDP, and bytes 36 and 37 (14 + 20 + 2) hold the destination port.
            // The length test comes first so that no byte beyond the frame is looked at.
            if (n >= 42 && memcmp(b, kPeerMac, 6) == 0 && b[23] == 17 && xxx_get16(b, 36) == port)
                return Bytes(b, b + n);
        }
        return {};
    }
    static std::string recvText(int s)
    {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0)
            return "";
        char b[2048];
        ssize_t n = recv(s, b, sizeof b, 0);
        return n > 0 ? std::string(b, (size_t)n) : "";
    }

    // Has to equal the address PeerNet::up gives to p0, or the peer's kernel would take the frames
    // as meant for another host and deliver no datagram.
    static constexpr u8 kPeerMac[6] = {0x02, 0x00, 0x0a, 0x0a, 0x0a, 0x02};
};
constexpr u8 SendToMac::kPeerMac[6];

// Runs first: the table is new, so the interface's identification starts at 1.
TEST_F(SendToMac, FirstFramesCountOneTwoThreeAndPassThePeersChecks)
{
    int cap = peerCapture();
    int rx = peerUdp(7001);
    int tx = boardUdp("0.0.0.0", 7000);
    sockaddr_in dst = peerAddr(7001);
    const char* texts[] = {"one", "second", "third!"};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(texts[i]);
        u32 len = (u32)strlen(texts[i]);
        // The result counts the whole frame, not the payload: "one" gives 3 + 42 = 45, with no
        // padding added.
        EXPECT_EQ((i32)(len + 42), sendtomac(tx, 0, texts[i], len, 0, &dst, sizeof dst, kPeerMac));
        Bytes f = nextUdpFrame(cap, 7001);
        ASSERT_FALSE(f.empty());
        // The count belongs to the interface and runs on from test to test, so a test that sends a
        // frame earlier than this one would shift these numbers.
        EXPECT_EQ(i + 1, xxx_get16(f.data(), 18)) << "identification";
        // Bound to the any-address: the source is the interface's address.
        EXPECT_EQ(inet_addr(netlib_test::PeerNet::kBoardIp), rawAddr(f, 26));
        EXPECT_EQ(7000, xxx_get16(f.data(), 34));
        // The peer's kernel delivers only a datagram whose IP and UDP checksums hold.
        EXPECT_EQ(texts[i], recvText(rx));
    }
    close(cap);
    close(rx);
    close(tx);
}

// tshark on the peer side: valid IP and UDP checksums, identification counting on.
TEST_F(SendToMac, PeerSideDecoderFindsTheFramesValid)
{
    // Must be running before the first send; it ends by itself after three frames, which decode
    // waits for.
    netlib_test::PeerCapture cap(*net_, "udp port 7011", 3);
    if (!cap.available())
        GTEST_SKIP() << "no tshark";
    ASSERT_TRUE(cap.started());
    int tx = boardUdp("0.0.0.0", 7010);
    sockaddr_in dst = peerAddr(7011);
    const char* texts[] = {"a", "bb", "ccc"}; // odd and even lengths
    for (const char* t : texts)
        EXPECT_EQ((i32)strlen(t) + 42, sendtomac(tx, 0, t, (u32)strlen(t), 0, &dst, sizeof dst, kPeerMac));
    close(tx);
    std::vector<std::string> lines =
        cap.decode("udp", "-o ip.check_checksum:TRUE -o udp.check_checksum:TRUE",
                   "-e ip.id -e ip.checksum.status -e udp.checksum.status -e udp.length -e _ws.expert.severity");
    ASSERT_EQ(3u, lines.size());
    // Status 1 is a verified good checksum; no expert remarks.
    unsigned first = std::stoul(lines[0].substr(0, lines[0].find(',')), nullptr, 16);
    for (unsigned i = 0; i < 3; i++) {
        char want[32];
        // The fields are identification, IP status, UDP status, UDP length and an empty severity,
        // hence the trailing comma. The UDP length is 8 plus the payload, 9 + i: with first = 4,
        // frame 1 gives 0x0005,1,1,10 and a comma.
        snprintf(want, sizeof want, "0x%04x,1,1,%u,", first + i, 9 + i);
        EXPECT_EQ(want, lines[i]) << "frame " << i;
    }
}

TEST_F(SendToMac, SpecificBoundAddressIsTheSource)
{
    ASSERT_EQ(0, netlib_test::sh("ip addr add 10.10.10.250/24 dev eth0"));
    int cap = peerCapture();
    int tx = boardUdp("10.10.10.250", 7002);
    sockaddr_in dst = peerAddr(7003);
    EXPECT_EQ(46, sendtomac(tx, 0, "abcd", 4, 0, &dst, sizeof dst, kPeerMac));
    Bytes f = nextUdpFrame(cap, 7003);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(inet_addr("10.10.10.250"), rawAddr(f, 26));
    close(cap);
    close(tx);
    netlib_test::sh("ip addr del 10.10.10.250/24 dev eth0");
}

TEST_F(SendToMac, DefaultTtlFromSetipoptionsAndSocketTos)
{
    EXPECT_EQ(0, setipoptions(0xB8, 0x180)); // only the low byte counts: 128
    std::ifstream in("/proc/sys/net/ipv4/ip_default_ttl");
    int ttl = 0;
    in >> ttl;
    EXPECT_EQ(128, ttl);
    EXPECT_EQ(-2, setipoptions(0, 0x100)); // TTL 0 is refused by the kernel

    int cap = peerCapture();
    int tx = boardUdp("0.0.0.0", 7004);
    // Differs from the 0xB8 passed to setipoptions above, so byte 15 shows that the frame takes
    // its TOS from the socket, while the TTL at byte 22 comes from the system default.
    int tos = 0x28;
    ASSERT_EQ(0, setsockopt(tx, IPPROTO_IP, IP_TOS, &tos, sizeof tos));
    sockaddr_in dst = peerAddr(7005);
    EXPECT_EQ(43, sendtomac(tx, 0, "x", 1, 0, &dst, sizeof dst, kPeerMac));
    Bytes f = nextUdpFrame(cap, 7005);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(128, f[22]);
    EXPECT_EQ(0x28, f[15]);
    // Puts the default TTL back to 64, since it belongs to the namespace and would outlast the
    // test.
    EXPECT_EQ(0, setipoptions(0, 64));
    close(cap);
    close(tx);
}

TEST_F(SendToMac, IgmpVersionSetting)
{
    for (u32 v : {2u, 3u, 0u}) {
        EXPECT_EQ(0, setigmpversion(0xFFFF, v)) << v;
        std::ifstream in("/proc/sys/net/ipv4/conf/all/force_igmp_version");
        u32 got = 99;
        in >> got;
        EXPECT_EQ(v, got);
    }
}

TEST_F(SendToMac, OwnAddressGoesThroughTheCallersSocket)
{
    int rx = boardUdp(netlib_test::PeerNet::kBoardIp, 7007);
    int tx = boardUdp("0.0.0.0", 7006);
    int cap = peerCapture();
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = inet_addr(netlib_test::PeerNet::kBoardIp);
    dst.sin_port = htons(7007);
    // 5 is the payload alone; a built frame would have given 47. The destination is the board
    // itself, so the datagram goes out through tx as an ordinary send and the peer's MAC plays no
    // part.
    EXPECT_EQ(5, sendtomac(tx, 0, "local", 5, 0, &dst, sizeof dst, kPeerMac));
    EXPECT_EQ("local", recvText(rx));
    close(rx);
    close(tx);
    close(cap);
}

TEST_F(SendToMac, RefusalsSendNothing)
{
    sockaddr_in dst = peerAddr(7009);
    int stream = socket(AF_INET, SOCK_STREAM, 0);
    int udp = boardUdp("0.0.0.0", 7008);
    struct Row {
        const char* name;
        int sock;
        i32 sel;
        i32 want;
    };
    // The results tell the refusals apart: -1 for a socket that is not UDP, -7 for an unknown
    // selector, -8 for a valid selector whose interface is absent.
    const Row rows[] = {
        {"stream socket", stream, 0, -1},
        {"not a socket", -1, 0, -1},
        {"selector 3", udp, 3, -7},
        {"no wan0 here", udp, 1, -8},
    };
    int cap = peerCapture();
    for (const Row& r : rows)
        EXPECT_EQ(r.want, sendtomac(r.sock, r.sel, "z", 1, 0, &dst, sizeof dst, kPeerMac)) << r.name;
    // One wait after all four calls covers them together. No other test here sends to port 7009,
    // so a late frame cannot be mistaken for one of these.
    EXPECT_TRUE(nextUdpFrame(cap, 7009).empty());
    close(cap);
    close(stream);
    close(udp);
}

TEST_F(SendToMac, LocalAddressOfTheInterface)
{
    u8 mac[6];
    u32 ip = 0;
    EXPECT_EQ(0, getlocaladdress(0, mac, &ip));
    EXPECT_EQ(0x0A0A0AFDu, ip);
    const u8 want[6] = {0x02, 0x00, 0x0a, 0x0a, 0x0a, 0xfd};
    EXPECT_EQ(0, memcmp(want, mac, 6));
    // Selector 5 does not exist (-2), whereas 2 is valid and fails only because its interface is
    // absent (-3).
    EXPECT_EQ(-2, getlocaladdress(5, mac, &ip));
    EXPECT_EQ(-3, getlocaladdress(2, mac, &ip)); // no eth1 in this namespace
}

} // namespace
