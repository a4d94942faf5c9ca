// Address resolution and echo against a real peer: the peer namespace's kernel answers ARP
// and echo requests; crafted answers (a proxy-style ARP reply, an echo reply with a foreign
// identifier) come from a raw socket in the peer namespace; tshark there decodes what the
// board sent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/board_state.h"
#include "platform/netlib.h"
#include "platform/test/netlib_testnet.h"

namespace {

using Bytes = std::vector<u8>;
using netlib_test::PeerNet;

const u8 kBoardMac[6] = {0x02, 0x00, 0x0a, 0x0a, 0x0a, 0xfd};
const u8 kPeerMac[6] = {0x02, 0x00, 0x0a, 0x0a, 0x0a, 0x02};
// No frame is sent from this address; it appears only inside the crafted ARP answer, so finding it
// in a result shows which field was read.
const u8 kProxiedMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x66};

// inet_addr already yields network byte order, so the value is stored without htonl. The port
// stays zero.
sockaddr_in inAddr(const char* text)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(text);
    return a;
}

// The monotonic clock keeps the measured time-outs independent of changes to the wall clock.
u64 nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u64)ts.tv_sec * 1000 + (u64)ts.tv_nsec / 1000000;
}

// A thread in the peer namespace that sees every frame arriving on p0 and may answer it.
class PeerWire {
public:
    using Handler = std::function<void(int sock, const u8* f, u32 n)>;
    // Returns only once the socket is bound or the setup has failed, so a frame sent after a good
    // start is not missed. The handler runs on the wire's thread: what it shares with the test
    // body needs a lock or an atomic.
    PeerWire(const PeerNet& net, Handler h) : h_(std::move(h))
    {
        std::string path = "/var/run/netns/" + net.name();
        t_ = std::thread([this, path] {
            int nsfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            // setns moves only the calling thread, so it is done in here; the test body stays in
            // the board's namespace.
            if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
                ready_ = -1;
                return;
            }
            close(nsfd);
            int s = socket(AF_PACKET, SOCK_RAW, htons(0x0003)); // every protocol
            sockaddr_ll ll{};
            ll.sll_family = AF_PACKET;
            ll.sll_protocol = htons(0x0003);
            // Without an interface index the socket would take frames from every interface of the
            // namespace.
            ll.sll_ifindex = (int)if_nametoindex("p0");
            if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) {
                ready_ = -1;
                return;
            }
            ready_ = 1;
            while (!stop_) {
                pollfd p{s, POLLIN, 0};
                // The 10 ms limit lets the loop notice stop_ on a quiet wire; a poll without a
                // limit could hang the destructor's join.
                if (poll(&p, 1, 10) <= 0)
                    continue;
                u8 b[2048];
                sockaddr_ll from{};
                socklen_t fl = sizeof from;
                ssize_t n = recvfrom(s, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
                // A packet socket for every protocol also sees frames leaving p0, such as the peer
                // kernel's own answers. They are dropped, so handlers see arriving frames only.
                if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING)
                    continue;
                h_(s, b, (u32)n);
            }
            close(s);
        });
        while (ready_ == 0)
            usleep(1000);
    }
    // Joining here keeps h_ alive while the thread can still call it. Whatever the handler
    // captures by reference must be declared before the PeerWire, so that it is destroyed after
    // this join.
    ~PeerWire()
    {
        stop_ = true;
        t_.join();
    }
    bool ok() const { return ready_ == 1; }

private:
    Handler h_;
    std::thread t_;
    std::atomic<int> ready_{0};
    std::atomic<bool> stop_{false};
};

// The 14-byte Ethernet header and 28 bytes of ARP make the 42-byte minimum. Offset 20 holds the
// opcode (1 asks) and offset 38 the wanted address, compared as raw bytes because both sides are
// in network order.
bool isArpRequestFor(const u8* f, u32 n, const char* target)
{
    u32 t = inet_addr(target);
    return n >= 42 && xxx_get16(f, 12) == 0x0806 && xxx_get16(f, 20) == 1 && memcmp(f + 38, &t, 4) == 0;
}

// The fixed offsets assume an IP header without options: 14 + 20 puts the ICMP type at 34. Byte 23
// is the IP protocol, 1 for ICMP.
bool isEchoRequest(const u8* f, u32 n) { return n >= 42 && xxx_get16(f, 12) == 0x0800 && f[23] == 1 && f[34] == 8; }

// An echo reply to request f, with the identifier given.
void answerEcho(int s, const u8* f, u32 n, u16 ident)
{
    Bytes r(f, f + n);
    // Both swaps, MAC and IP, read from f and not from r, whose first half is already overwritten
    // when the second is copied.
    memcpy(r.data(), f + 6, 6);
    memcpy(r.data() + 6, f, 6);
    memcpy(r.data() + 26, f + 30, 4);
    memcpy(r.data() + 30, f + 26, 4);
    // The checksum field must be zero while the sum is taken. The header's 20 bytes are counted as
    // ten 16-bit words.
    xxx_put16(r.data(), 24, 0);
    xxx_put16(r.data(), 24, xxx_checkIp(r.data() + 14, 10));
    r[34] = 0;
    xxx_put16(r.data(), 38, ident);
    // Zeroed and summed last, since the ICMP checksum covers the type and identifier changed
    // above. For a 74-byte request it spans 40 bytes.
    xxx_put16(r.data(), 36, 0);
    XFrame fr{};
    fr.first = r.data() + 34;
    fr.length = n - 34;
    xxx_put16(r.data(), 36, xxx_checksumBuff(&fr));
    send(s, r.data(), r.size(), 0);
}

class ArpEcho : public netlib_test::PeerNetTest {
protected:
    // The base set-up may skip or fail, and then the peer must not be used. Echo answers are
    // switched on before each case because two cases below switch them off.
    void SetUp() override
    {
        PeerNetTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        net_->inPeer("sysctl -w net.ipv4.icmp_echo_ignore_all=0");
    }
};

// Runs first: the first echo of the program carries sequence number 1.
TEST_F(ArpEcho, PingsCountSequenceFromOneAndCarryTheFrameLayout)
{
    std::vector<Bytes> seen;
    std::mutex m;
    PeerWire wire(*net_, [&](int, const u8* f, u32 n) {
        std::lock_guard<std::mutex> g(m);
        if (isEchoRequest(f, n))
            seen.emplace_back(f, f + n);
    });
    ASSERT_TRUE(wire.ok());
    // DSCP fills the upper six bits of the ToS byte: 46 << 2 is 0xB8, the value in the reference
    // frame.
    g_ucDSCP = 46;
    sockaddr_in peer = inAddr(PeerNet::kPeerIp);
    EXPECT_EQ(0, ping(0, &peer, 1000, 0));
    EXPECT_EQ(0, ping(0, &peer, 1000, 1));
    // The wire thread runs apart from ping, so it gets time to record the second request after
    // ping has returned.
    usleep(50000);
    // Declared after the wire, this lock is released before the wire's destructor joins; a handler
    // waiting for the mutex can then finish.
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(2u, seen.size());
    // Reference frame made independently with a packet library (sequence 1, ToS 0xB8).
    const Bytes want = {0x02, 0x00, 0x0a, 0x0a, 0x0a, 0x02, 0x02, 0x00, 0x0a, 0x0a, 0x0a, 0xfd, 0x08, 0x00, 0x45,
                        0xB8, 0x00, 0x3C, 0x00, 0x01, 0x00, 0x00, 0x80, 0x01, 0x10, 0xF6, 0x0A, 0x0A, 0x0A, 0xFD,
                        0x0A, 0x0A, 0x0A, 0x02, 0x08, 0x00, 0x58, 0x00, 0xF5, 0x5A, 0x00, 0x01, 0x61, 0x62, 0x63,
                        0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72,
                        0x73, 0x74, 0x75, 0x76, 0x77, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69};
    EXPECT_EQ(want, seen[0]);
    ASSERT_EQ(74u, seen[1].size());
    EXPECT_EQ(2, xxx_get16(seen[1].data(), 18)) << "identification of the second echo";
    EXPECT_EQ(2, xxx_get16(seen[1].data(), 40)) << "sequence of the second echo";
    g_ucDSCP = 0;
}

TEST_F(ArpEcho, ResolvesThePeerByItsKernelsAnswer)
{
    sockaddr_in peer = inAddr(PeerNet::kPeerIp);
    for (u32 flags : {2u, 4u, 6u}) {
        u8 mac[6] = {0};
        EXPECT_EQ(0, gethwaddress(0, &peer, mac, flags, 200)) << "flags " << flags;
        EXPECT_EQ(0, memcmp(kPeerMac, mac, 6)) << "flags " << flags;
    }
}

TEST_F(ArpEcho, OwnAddressAnswersAtOnceExceptForSendOnly)
{
    int requests = 0;
    std::mutex m;
    PeerWire wire(*net_, [&](int, const u8* f, u32 n) {
        std::lock_guard<std::mutex> g(m);
        if (isArpRequestFor(f, n, PeerNet::kBoardIp))
            requests++;
    });
    ASSERT_TRUE(wire.ok());
    sockaddr_in own = inAddr(PeerNet::kBoardIp);
    for (u32 flags : {2u, 4u}) {
        u8 mac[6] = {0};
        EXPECT_EQ(0, gethwaddress(0, &own, mac, flags, 100)) << "flags " << flags;
        EXPECT_EQ(0, memcmp(kBoardMac, mac, 6)) << "flags " << flags;
    }
    // Gives a wrongly sent request time to reach the counter; without the pause a count of zero
    // would prove little.
    usleep(50000);
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(0, requests);
    }
    // Flag 1 alone needs no buffer and returns 0 once the request is out, even for the board's own
    // address.
    EXPECT_EQ(0, gethwaddress(0, &own, nullptr, 1, 100));
    usleep(50000);
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(1, requests);
}

TEST_F(ArpEcho, ArgumentAndInterfaceResults)
{
    sockaddr_in peer = inAddr(PeerNet::kPeerIp);
    u8 mac[6];
    struct Row {
        const char* name;
        i32 sel;
        u32 flags;
        bool macGiven;
        i32 want;
    };
    // Each row spoils one condition, and the distinct codes tell which check refused the call.
    const Row rows[] = {
        {"no flag", 0, 0, true, -1},
        {"only unknown bits", 0, 8, true, -1},
        {"waiting without a buffer", 0, 2, false, -2},
        {"strict without a buffer", 0, 4, false, -2},
        {"selector 2", 2, 2, true, -4},
        {"no wan0 in this namespace", 1, 2, true, -5},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.want, gethwaddress(r.sel, &peer, r.macGiven ? mac : nullptr, r.flags, 10)) << r.name;
    // ping numbers its results differently: a bad selector is -2 here but -4 from gethwaddress,
    // and a missing interface is -3 instead of -5.
    EXPECT_EQ(-2, ping(2, &peer, 10, 0));
    EXPECT_EQ(-3, ping(1, &peer, 10, 0)); // no wan0: no echo device
}

TEST_F(ArpEcho, SilentAddressTimesOut)
{
    sockaddr_in nobody = inAddr("10.10.10.77");
    u8 mac[6];
    // A time-out of zero must end too, not wait forever.
    for (i32 timeout : {0, 60}) {
        u64 t0 = nowMs();
        EXPECT_EQ(-7, gethwaddress(0, &nobody, mac, 2, timeout)) << "timeout " << timeout;
        u64 took = nowMs() - t0;
        EXPECT_GE(took + 1, (u64)timeout) << "returned before its time-out";
        EXPECT_LT(took, 3000u) << "did not end";
    }
    // An address that does not resolve gives -4, apart from the -6 of a resolved peer that sends
    // no echo reply.
    EXPECT_EQ(-4, ping(0, &nobody, 100, 0));
}

TEST_F(ArpEcho, StrictFlagSkipsAnAnswerForAnotherHost)
{
    // A proxy-style answer: sent from the peer's MAC, naming another hardware address.
    PeerWire wire(*net_, [&](int s, const u8* f, u32 n) {
        if (!isArpRequestFor(f, n, "10.10.10.66"))
            return;
        u8 r[60] = {0};
        memcpy(r, f + 6, 6);
        memcpy(r + 6, kPeerMac, 6);
        xxx_put16(r, 12, 0x0806);
        memcpy(r + 14, f + 14, 6); // hardware and protocol types and lengths
        xxx_put16(r, 20, 2);
        // The sender fields pair the proxied MAC with the address asked for, while the Ethernet
        // source stays the peer's. That mismatch is what flag 4 refuses.
        memcpy(r + 22, kProxiedMac, 6);
        memcpy(r + 28, f + 38, 4);
        // Ten bytes copy the asker's MAC and IP together into the target fields.
        memcpy(r + 32, f + 22, 10);
        send(s, r, sizeof r, 0);
    });
    ASSERT_TRUE(wire.ok());
    sockaddr_in proxied = inAddr("10.10.10.66");
    u8 mac[6] = {0};
    // Flag 2 takes the MAC from the ARP body, not from the Ethernet header. With flag 4 the same
    // answer is passed over and the wait runs out with -7.
    EXPECT_EQ(0, gethwaddress(0, &proxied, mac, 2, 300));
    EXPECT_EQ(0, memcmp(kProxiedMac, mac, 6));
    EXPECT_EQ(-7, gethwaddress(0, &proxied, mac, 4, 150));
}

TEST_F(ArpEcho, EchoReplyMustCarryOurIdentifier)
{
    // With the peer's kernel silent, the crafted reply is the only one that can arrive.
    ASSERT_EQ(0, net_->inPeer("sysctl -w net.ipv4.icmp_echo_ignore_all=1"));
    std::atomic<u16> ident{0xF55B};
    PeerWire wire(*net_, [&](int s, const u8* f, u32 n) {
        if (isEchoRequest(f, n))
            answerEcho(s, f, n, ident);
    });
    ASSERT_TRUE(wire.ok());
    sockaddr_in peer = inAddr(PeerNet::kPeerIp);
    EXPECT_EQ(-6, ping(0, &peer, 200, 0)) << "a foreign identifier was taken";
    // The control run: only the identifier changes, so the earlier refusal cannot come from a
    // malformed reply.
    ident = XICMP_ECHO_ID;
    EXPECT_EQ(0, ping(0, &peer, 500, 0)) << "the crafted reply itself is sound";
}

TEST_F(ArpEcho, SilentPeerTimesOut)
{
    ASSERT_EQ(0, net_->inPeer("sysctl -w net.ipv4.icmp_echo_ignore_all=1"));
    // The sysctl silences ICMP echo but not ARP, so the address still resolves and the result is
    // -6, not -4.
    sockaddr_in peer = inAddr(PeerNet::kPeerIp);
    for (i32 timeout : {0, 80}) {
        u64 t0 = nowMs();
        EXPECT_EQ(-6, ping(0, &peer, timeout, 0)) << "timeout " << timeout;
        EXPECT_LT(nowMs() - t0, 3000u);
    }
}

TEST_F(ArpEcho, KernelCacheEntry)
{
    // Let the board's kernel resolve the peer by sending it a datagram.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in peer = inAddr(PeerNet::kPeerIp);
    peer.sin_port = htons(9);
    sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    close(s);
    u8 mac[6] = {0};
    int rc = -4;
    // The kernel resolves in the background, so the entry is polled for, up to 100 times 10 ms.
    for (int i = 0; i < 100 && rc != 0; i++) {
        usleep(10000);
        rc = getarpentry(0, 0x0A0A0A02, mac);
    }
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, memcmp(kPeerMac, mac, 6));
    EXPECT_EQ(-4, getarpentry(0, 0x0A0A0A63, mac));
    EXPECT_EQ(-1, getarpentry(2, 0x0A0A0A02, mac));
    EXPECT_EQ(-2, getarpentry(0, 0x0A0A0A02, nullptr));
}

TEST_F(ArpEcho, TwoResolversAtOnceBothGetTheAnswer)
{
    sockaddr_in peer = inAddr(PeerNet::kPeerIp);
    // Starts at 1, which is neither success nor one of the negative error codes.
    i32 rc[2] = {1, 1};
    u8 mac[2][6] = {{0}};
    std::thread a([&] { rc[0] = gethwaddress(0, &peer, mac[0], 2, 500); });
    std::thread b([&] { rc[1] = gethwaddress(0, &peer, mac[1], 2, 500); });
    a.join();
    b.join();
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(0, rc[i]) << "resolver " << i;
        EXPECT_EQ(0, memcmp(kPeerMac, mac[i], 6)) << "resolver " << i;
    }
}

// tshark on the peer side decodes the request frames as valid.
TEST_F(ArpEcho, PeerSideDecoderFindsTheFramesValid)
{
    netlib_test::PeerCapture cap(*net_, "arp or icmp", 4);
    if (!cap.available())
        GTEST_SKIP() << "no tshark";
    ASSERT_TRUE(cap.started());
    sockaddr_in peer = inAddr(PeerNet::kPeerIp);
    EXPECT_EQ(0, ping(0, &peer, 1000, 0)); // ARP request and reply, echo request and reply
    // The first -o turns on IP checksum checking, which tshark leaves off by default. The -e
    // fields become the comma-separated columns compared below, in this order.
    std::vector<std::string> lines =
        cap.decode("arp.opcode == 1 or icmp.type == 8", "-o ip.check_checksum:TRUE",
                   "-e frame.len -e arp.opcode -e ip.checksum.status -e icmp.checksum.status"
                   " -e icmp.ident -e _ws.expert.severity");
    ASSERT_GE(lines.size(), 2u);
    // The 42 bytes of ARP are padded to 60. The IP and ICMP columns are empty because the frame
    // has no such layers.
    EXPECT_EQ("60,1,,,,", lines[0]) << "the ARP request";
    // 62810 is 0xF55A, the identifier in the reference frame; the empty last column means the
    // decoder raised no expert note.
    EXPECT_EQ("74,,1,1,62810,", lines[1]) << "the echo request, both checksums good (1)";
}

} // namespace
