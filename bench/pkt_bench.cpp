// Reliable delivery of the packet protocol against a peer that acknowledges at once, beside
// plain UDP between the same two network namespaces. Prints:
//   reliable packets per second to one destination (stop-and-wait), and the median and 99th
//   percentile time from queueing a record on "/msg/prottx" to its arrival at the peer;
//   the same figures for plain UDP (send, wait for the peer's reply, next), one way and
//   request to answer, and the ratio of the reliable median to the UDP request-and-answer
//   median. Latency samples are queued after random gaps (0.3 to 5 ms), since a fixed gap
//   would lock onto a polling period.
// Needs root (it makes two network namespaces joined by a veth pair and removes them again)
// and runs in a private IPC namespace of its own.
#include "bench/bench_args.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gateway/gw_globals.h"
#include "gateway/ravn_addr.h"
#include "platform/board_root.h"
#include "platform/config.h"
#include "protocol/pt_msg_record.h"
#include "protocol/pt_msgq.h"
#include "protocol/pt_pkt_format.h"
#include "protocol/pt_prot.h"

namespace {

// Indexes 0 to 1999 belong to the throughput part and 2000 to 2299 to the latency samples;
// g_arrival has one slot for each.
constexpr int kPackets = 2000;
constexpr int kLatencySamples = 300;
constexpr u16 kUdpPort = 5600;
// Set by MakeNet; the peer threads and RemoveNet depend on them.
std::string g_boardNs, g_peerNs;

double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Output is thrown away, so the exit status is all a caller learns.
bool Sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Moves only the calling thread, which lets a peer thread live in one namespace while main stays
// in the other. Threads and sockets made afterwards belong to the new namespace, and the
// descriptor is not needed once setns returns.
bool EnterNs(const std::string& name)
{
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    int rc = setns(fd, CLONE_NEWNET);
    close(fd);
    return rc == 0;
}

bool MakeNet()
{
    // The process id keeps two runs apart. The interface names stay within the kernel's limit of
    // 15 characters: three letters and up to seven digits.
    std::string tag = std::to_string(getpid());
    g_boardNs = "ptbenchb" + tag;
    g_peerNs = "ptbenchp" + tag;
    std::string vb = "vbb" + tag, vp = "vbp" + tag;
    std::string b = "ip netns exec " + g_boardNs + " ", p = "ip netns exec " + g_peerNs + " ";
    // Stops at the first command that fails, leaving the rest to RemoveNet. The links become eth0
    // only after they have moved, so they cannot clash with an eth0 of the host. The routes come
    // last because the kernel refuses a route over a link that is down.
    return Sh("ip netns add " + g_boardNs) && Sh("ip netns add " + g_peerNs) &&
           Sh("ip link add " + vb + " type veth peer name " + vp) && Sh("ip link set " + vb + " netns " + g_boardNs) &&
           Sh("ip link set " + vp + " netns " + g_peerNs) && Sh(b + "ip link set " + vb + " name eth0") &&
           Sh(p + "ip link set " + vp + " name eth0") && Sh(b + "ip addr add 10.10.10.253/24 dev eth0") &&
           Sh(p + "ip addr add 10.10.10.2/24 dev eth0") && Sh(b + "ip link set eth0 up") &&
           Sh(p + "ip link set eth0 up") && Sh(b + "ip link set lo up") && Sh(p + "ip link set lo up") &&
           Sh(b + "ip route add 224.0.0.0/4 dev eth0") && Sh(p + "ip route add 224.0.0.0/4 dev eth0");
}

// Errors are ignored, so it also works on a half-made network. The veth pair disappears with the
// namespaces.
void RemoveNet()
{
    Sh("ip netns del " + g_boardNs);
    Sh("ip netns del " + g_peerNs);
}

// Call it after EnterNs(g_peerNs): the address exists only there, and bind fails elsewhere.
int PeerSocket(u16 port)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "10.10.10.2", &sa.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return -1;
    // Receives give up after 200 ms, so that a peer loop gets to look at g_peerStop when nothing
    // arrives.
    struct timeval tv = {0, 200000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

// Arrival times by the index carried in the payload's first four bytes.
std::vector<double> g_arrival(kPackets + kLatencySamples, 0);
// Counts different indexes, not packets, and only in the protocol part; UdpPeer leaves it alone.
std::atomic<int> g_arrived{0};
std::atomic<bool> g_peerStop{false};
// Raised once the peer's socket is set up, so main does not send to a port that nobody has bound
// yet.
std::atomic<bool> g_peerReady{false};
// Kept from the protocol part for the ratio printed at the very end; stays 0 if that part gave no
// samples.
double g_reliableMedian = 0;

// The main board: acknowledges every reliable packet at once.
void ProtocolPeer()
{
    if (!EnterNs(g_peerNs))
        return;
    int s = PeerSocket(PT_SIG_PORT);
    g_peerReady = true;
    u8 buf[2048];
    u16 seq = 0;
    while (!g_peerStop) {
        sockaddr_in src{};
        socklen_t sl = sizeof src;
        ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &sl);
        // Also catches the -1 of a timed-out receive. The cast matters: compared as unsigned, -1
        // would be a huge length and pass.
        if (n < (ssize_t)PKT_HEADER_LEN)
            continue;
        // Taken before the acknowledgement is built, so that work is not part of the latency.
        double at = Now();
        if (buf[2] != 0x22)
            continue;
        u8 ack[PKT_HEADER_LEN];
        PktHeader h{};
        h.version = PKT_VERSION;
        h.SndrType = PKT_SNDR_TYPE_MAIN_BOARD;
        h.MsgType = 0x12;
        h.flags = PKT_FLAG_ACK;
        h.MsgSeqNo = ++seq;
        // The acknowledgement names the packet by the big-endian number in its bytes 6 and 7; 0x01
        // 0x2C there means 300.
        h.ackSeqNo = ptPktGetBe16(buf + 6);
        ptPktWriteHeader(ack, &h);
        // Keep this order: the checksum is built from the finished header, and the MAC from the
        // buffer with the checksum already in it.
        ptPktPutBe16(ack + 10, ptPktCmnBuildChecksum(ack));
        in_addr me{};
        inet_pton(AF_INET, "10.10.10.2", &me);
        ptPktPutBe16(ack + 12, ptPktCmnBuildMAC(ack, me.s_addr, true));
        sendto(s, ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&src), sl);
        if (n >= (ssize_t)PKT_HEADER_LEN + 4) {
            u32 idx;
            memcpy(&idx, buf + PKT_HEADER_LEN, 4);
            // A repeated packet is acknowledged again, but only its first arrival is timed and
            // counted.
            if (idx < g_arrival.size() && g_arrival[idx] == 0) {
                // The time must be stored before the counter goes up, because main reads this slot
                // as soon as it sees the count rise.
                g_arrival[idx] = at;
                ++g_arrived;
            }
        }
    }
    close(s);
}

// Plain UDP: answers every datagram at once.
void UdpPeer()
{
    if (!EnterNs(g_peerNs))
        return;
    int s = PeerSocket(kUdpPort);
    g_peerReady = true;
    u8 buf[2048];
    while (!g_peerStop) {
        sockaddr_in src{};
        socklen_t sl = sizeof src;
        ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &sl);
        if (n < 4)
            continue;
        double at = Now();
        u32 idx;
        memcpy(&idx, buf, 4);
        // Stored before the reply is sent, as main reads it after the reply has come back.
        if (idx < g_arrival.size())
            g_arrival[idx] = at;
        sendto(s, buf, 4, 0, reinterpret_cast<sockaddr*>(&src), sl);
    }
    close(s);
}

// v must not be empty, which the callers check. 300 samples give v[150] as median and v[297] as
// p99.
void Percentiles(std::vector<double> v, double* median, double* p99)
{
    std::sort(v.begin(), v.end());
    *median = v[v.size() / 2];
    *p99 = v[std::min(v.size() - 1, (size_t)(v.size() * 0.99))];
}

// Returns false if the record was not queued, so the caller can try again. The index goes first in
// the payload, where ProtocolPeer looks for it right behind the packet header.
bool QueueEvent(i32 tx, u32 idx)
{
    // Two elements of type, length and value: 2 + 4 bytes for the address and 2 + 2 for the port,
    // 10 in all. Both values are copied in host byte order, without htonl or htons.
    u8 addr[10] = {PT_ADDR_IE_IP, 4, 0, 0, 0, 0, PT_ADDR_IE_PORT, 2, 0, 0};
    u32 dst = 0x0A0A0A02;
    u16 port = PT_SIG_PORT;
    memcpy(addr + 2, &dst, 4);
    memcpy(addr + 8, &port, 2);
    u8 payload[32] = {0};
    memcpy(payload, &idx, 4);
    payload[5] = 2; // as the application's IPKTS messages
    return ptMsgQSendType3Msg(tx, 0, MPPPEvt, PT_SUBMSG_UC_SEND, addr, 10, payload, sizeof payload) == 0;
}

// A random pause between latency samples.
std::mt19937 g_rng(19);
void RandomGap() { usleep(std::uniform_int_distribution<int>(300, 5000)(g_rng)); }

// The 50 us poll does not blur the latencies, since the peer takes the arrival times. The count is
// read once more at the end, so an arrival right at the deadline still counts.
bool WaitArrived(int n, double timeout)
{
    double end = Now() + timeout;
    while (g_arrived < n && Now() < end)
        usleep(50);
    return g_arrived >= n;
}

} // namespace

int main(int argc, char** argv)
{
    BenchArgs(argc, argv,
              "usage: pkt_bench\n"
              "  Reliable delivery of the packet protocol beside plain UDP between two network\n"
              "  namespaces: packets per second, median and 99th percentile latencies, their ratio.\n"
              "  Needs root.\n",
              0);
    if (unshare(CLONE_NEWIPC) != 0) {
        perror("unshare (needs root)");
        return 1;
    }
    // This limit belongs to the IPC namespace, so the host keeps its own. A queue takes the limit
    // when it is created, so this has to precede the start of the protocol. If the file cannot be
    // opened, the run goes on with the default.
    FILE* f = fopen("/proc/sys/kernel/msgmnb", "w");
    if (f) {
        fputs("1048576", f);
        fclose(f);
    }
    if (!MakeNet()) {
        fprintf(stderr, "cannot make the namespaces (needs root and iproute2)\n");
        RemoveNet();
        return 1;
    }
    char root[] = "/tmp/pkt_bench_XXXXXX";
    if (mkdtemp(root) == nullptr)
        return 1;
    brd_set_root(root);
    ConfigParamInit();
    int rc = 0;
    // Done before the protocol starts, so that its sockets and any threads it makes belong to the
    // board's side.
    if (!EnterNs(g_boardNs)) {
        RemoveNet();
        return 1;
    }

    // Reliable delivery through the protocol.
    std::thread peer(ProtocolPeer);
    while (!g_peerReady)
        usleep(1000);
    in_addr me{};
    inet_pton(AF_INET, "10.10.10.253", &me);
    g_dwLocalIpAddr = me.s_addr;
    if (ptKTSProtInitialize(0) != 0) {
        fprintf(stderr, "protocol start failed\n");
        rc = 1;
    } else {
        ptKTSProtSetRAVNAddr(0x0A0A0A02, 0xFFFFFF00);
        i32 tx = ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_TX, 0);
        double t0 = Now();
        for (u32 i = 0; i < (u32)kPackets; ++i)
            while (!QueueEvent(tx, i))
                usleep(100); // the queue holds 60 records
        bool all = WaitArrived(kPackets, 30);
        double t1 = Now();
        std::vector<double> lat;
        for (u32 i = 0; i < (u32)kLatencySamples; ++i) {
            u32 idx = kPackets + i;
            // Read before the record is queued; read afterwards, it could already include a fast
            // arrival, and the wait would then run into its timeout.
            int before = g_arrived;
            double q = Now();
            QueueEvent(tx, idx);
            // A missing sample ends the series, because its late arrival would be taken for that
            // of the next one.
            if (!WaitArrived(before + 1, 2))
                break;
            // The two times come from different threads, but the monotonic clock is one for the
            // whole system, so they can be subtracted.
            lat.push_back(g_arrival[idx] - q);
            RandomGap();
        }
        double med = 0, p99 = 0;
        if (!lat.empty())
            Percentiles(lat, &med, &p99);
        g_reliableMedian = med;
        printf("protocol reliable: %d packets in %.3f s: %.0f packets/s%s\n", kPackets, t1 - t0,
               (all ? kPackets : g_arrived.load()) / (t1 - t0), all ? "" : " (not all arrived)");
        printf("protocol reliable: queue to arrival median %.1f us, p99 %.1f us (%zu samples)\n", med * 1e6, p99 * 1e6,
               lat.size());
        ptKTSProtTerminate();
    }
    // The peer sees this within one receive timeout. It has to be joined before the flags are
    // reset below, or it could miss the stop.
    g_peerStop = true;
    peer.join();

    // Plain UDP between the same namespaces: send, wait for the reply, next.
    g_peerStop = false;
    // Without this reset the wait below would end at once on the first peer's flag.
    g_peerReady = false;
    std::fill(g_arrival.begin(), g_arrival.end(), 0);
    std::thread udp(UdpPeer);
    while (!g_peerReady)
        usleep(1000);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(kUdpPort);
    inet_pton(AF_INET, "10.10.10.2", &dst.sin_addr);
    // After a second without a reply the loop ends; the figures then rest on the samples taken so
    // far.
    struct timeval tv = {1, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    u8 buf[64] = {0};
    std::vector<double> lat, rtt;
    double t0 = Now();
    for (u32 i = 0; i < (u32)(kPackets + kLatencySamples); ++i) {
        memcpy(buf, &i, 4);
        double q = Now();
        sendto(s, buf, 46, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
        u8 reply[16];
        if (recv(s, reply, sizeof reply, 0) < 0)
            break;
        double back = Now();
        // The first 2000 exchanges run without pauses and give the rate, printed at index 1999.
        // Those from 2000 on are the latency samples, with a gap after each.
        if (i == (u32)kPackets - 1)
            printf("plain UDP: %d packets in %.3f s: %.0f packets/s\n", kPackets, Now() - t0, kPackets / (Now() - t0));
        if (i >= (u32)kPackets) {
            // The one-way time and the round trip are both measured from the same q, so they
            // describe the same datagram.
            lat.push_back(g_arrival[i] - q);
            rtt.push_back(back - q);
            RandomGap();
        }
    }
    double med = 0, p99 = 0, rmed = 0, rp99 = 0;
    if (!lat.empty())
        Percentiles(lat, &med, &p99);
    if (!rtt.empty())
        Percentiles(rtt, &rmed, &rp99);
    printf("plain UDP: send to arrival median %.1f us, p99 %.1f us (%zu samples)\n", med * 1e6, p99 * 1e6, lat.size());
    printf("plain UDP: request to answer median %.1f us, p99 %.1f us\n", rmed * 1e6, rp99 * 1e6);
    // The median stays 0 without samples, and then there is nothing to divide by.
    if (rmed > 0)
        printf("ratio: reliable queue-to-arrival median / UDP request-and-answer median = %.1f\n",
               g_reliableMedian / rmed);
    close(s);
    g_peerStop = true;
    // Joined first, so that no peer thread is still inside a namespace when it is deleted.
    udp.join();
    RemoveNet();
    rmdir((std::string(root) + "/home").c_str());
    std::string rm = std::string("rm -rf ") + root;
    Sh(rm);
    return rc;
}
