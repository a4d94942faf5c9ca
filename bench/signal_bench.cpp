// Signalling latency on the simulated board: gwapp under simboard, the libpri network side
// (tools/ntpeer) on line 1 and a main-board peer on the LAN (this program, in the board's peer
// namespace). Measured per call on the monotonic clock:
//   network -> main board: the NT peer is told to send SETUP .. event 0xA5 arrives here;
//   main board -> network: command 0xA5 leaves here .. the NT peer reports the SETUP (RING).
// Median and 99th percentile are printed beside the expected floor of each path: half of
// each polling period the path crosses (the mean wait for the next pass) plus the line time
// of the SETUP frame at 16 kbit/s (its bytes, FCS and flag): layer 2 and layer 3 threads
// (10 ms each) towards the main board; the main loop's tick and the layer 2 thread (10 ms
// each) towards the network. The transmit thread waits for its queue and the receive thread
// for its socket, so neither adds a period. Each measured message starts after a random
// pause of up to 10 ms, so that it meets the polling threads at any phase (a fixed rhythm
// would lock onto them).
//
//   signal_bench [calls]        (default 200; needs root for the namespaces)
#include "bench/bench_args.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "protocol/pt_pkt_format.h"

namespace {

typedef std::vector<unsigned char> Bytes;

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

std::string g_root;
pid_t g_sim = -1;
pid_t g_nt = -1;

pid_t spawn(const std::vector<std::string>& argv, int in, int out)
{
    pid_t p = fork();
    if (p == 0) {
        if (in >= 0)
            dup2(in, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        std::vector<char*> a;
        for (const std::string& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    return p;
}

void cleanup()
{
    if (g_nt > 0) {
        kill(g_nt, SIGTERM);
        waitpid(g_nt, nullptr, 0);
    }
    if (g_sim > 0) {
        kill(g_sim, SIGTERM);
        waitpid(g_sim, nullptr, 0);
    }
    if (!g_root.empty())
        nftw(
            g_root.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
}

struct Line {
    double at;
    std::string text;
};

std::mutex g_lock;
std::condition_variable g_cv;
std::vector<Line> g_ntLines;

int g_call = -1;

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "signal_bench: call %d: %s\n", g_call, what);
    if (!g_root.empty()) {
        std::ifstream f(g_root + "/sim/gwapp.out");
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        fprintf(stderr, "--- gwapp output (end) ---\n%s\n",
                all.substr(all.size() > 3000 ? all.size() - 3000 : 0).c_str());
    }
    {
        std::lock_guard<std::mutex> g(g_lock);
        size_t from = g_ntLines.size() > 15 ? g_ntLines.size() - 15 : 0;
        fprintf(stderr, "--- network side (end) ---\n");
        for (size_t i = from; i < g_ntLines.size(); i++)
            fprintf(stderr, "%s\n", g_ntLines[i].text.c_str());
    }
    cleanup();
    exit(1);
}

// ---- the NT peer's output lines, stamped on arrival ------------------------------------------

void readNt(int fd)
{
    std::string part;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return;
        double at = now();
        part.append(buf, (size_t)n);
        size_t nl;
        while ((nl = part.find('\n')) != std::string::npos) {
            std::lock_guard<std::mutex> g(g_lock);
            g_ntLines.push_back({at, part.substr(0, nl)});
            part.erase(0, nl + 1);
            g_cv.notify_all();
        }
    }
}

// The first NT line from index `from` that contains word; its index, or -1 after timeout.
long waitNt(const char* word, size_t from, double timeout, Line* out = nullptr)
{
    std::unique_lock<std::mutex> g(g_lock);
    double end = now() + timeout;
    for (;;) {
        for (size_t i = from; i < g_ntLines.size(); i++)
            if (g_ntLines[i].text.find(word) != std::string::npos) {
                if (out)
                    *out = g_ntLines[i];
                return (long)i;
            }
        if (now() > end)
            return -1;
        g_cv.wait_for(g, std::chrono::milliseconds(20));
    }
}

size_t ntMark()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_ntLines.size();
}

int g_ntIn = -1;
void ntSend(const std::string& cmd)
{
    std::string l = cmd + "\n";
    if (write(g_ntIn, l.data(), l.size()) < 0)
        fail("ntpeer input");
}

// ---- the main-board peer ------------------------------------------------------------------------

const char* kMainBoard = "10.10.10.2";
const char* kBoard = "10.10.10.253";

int g_sock = -1;
sockaddr_in g_boardAddr;
u16 g_seq = 0;

struct Event {
    double at;
    Bytes msg; // the IPKTS message
};
std::deque<Event> g_events;

u32 addrValue(const char* dotted)
{
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr; // network order, as the protocol's MAC takes it
}

void sendPacket(u8 msgType, u8 flags, u16 seq, u16 ackSeq, const Bytes& payload, const sockaddr_in& to)
{
    Bytes pkt(PKT_HEADER_LEN + payload.size());
    PktHeader h = {PKT_VERSION, PKT_SNDR_TYPE_MAIN_BOARD, msgType, flags, (u16)payload.size(), seq, ackSeq, 0, 0};
    ptPktWriteHeader(pkt.data(), &h);
    std::copy(payload.begin(), payload.end(), pkt.begin() + PKT_HEADER_LEN);
    ptPktPutBe16(pkt.data() + 10, ptPktCmnBuildChecksum(pkt.data()));
    u32 av = ptPktClassOf(msgType) == PKT_CLASS_CONTROL ? htonl(PKT_MAC_ADDR_ACK) : addrValue(kMainBoard);
    ptPktPutBe16(pkt.data() + 12, ptPktCmnBuildMAC(pkt.data(), av, !(flags & PKT_FLAG_SHORTMAC)));
    sendto(g_sock, pkt.data(), pkt.size(), 0, (const sockaddr*)&to, sizeof to);
}

void sendCommand(const Bytes& ipkts) { sendPacket(0x21, PKT_FLAG_ACKREQ, ++g_seq, PKT_NO_ACK_SEQ, ipkts, g_boardAddr); }

std::atomic<bool> g_stop{false};

void receive()
{
    unsigned char buf[2048];
    while (!g_stop) {
        sockaddr_in from;
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(g_sock, buf, sizeof buf, 0, (sockaddr*)&from, &fl);
        if (n < (ssize_t)PKT_HEADER_LEN)
            continue;
        double at = now();
        PktHeader h;
        ptPktReadHeader(buf, &h);
        if ((size_t)h.payloadLen + PKT_HEADER_LEN != (size_t)n)
            continue;
        if (h.flags & PKT_FLAG_ACKREQ)
            sendPacket(0x12, PKT_FLAG_ACK | (h.flags & PKT_FLAG_SHORTMAC), ++g_seq, h.MsgSeqNo, Bytes(), from);
        if (h.MsgType == 0x22 && h.payloadLen >= 9) {
            std::lock_guard<std::mutex> g(g_lock);
            g_events.push_back({at, Bytes(buf + PKT_HEADER_LEN, buf + n)});
            g_cv.notify_all();
        }
    }
}

// The next event of that code (others before it are dropped); false after timeout.
bool waitEvent(u8 code, double timeout, Event* out)
{
    std::unique_lock<std::mutex> g(g_lock);
    double end = now() + timeout;
    for (;;) {
        while (!g_events.empty()) {
            Event e = g_events.front();
            g_events.pop_front();
            if (e.msg[6] == code) {
                *out = e;
                return true;
            }
        }
        if (now() > end)
            return false;
        g_cv.wait_for(g, std::chrono::milliseconds(20));
    }
}

void dropEvents()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_events.clear();
}

Bytes ipkts(u32 callId, u8 code, const Bytes& area)
{
    const u8 head[9] = {(u8)(callId >> 24),     (u8)(callId >> 16), (u8)(callId >> 8), (u8)callId, 0, 1, code,
                        (u8)(area.size() >> 8), (u8)area.size()};
    Bytes m(sizeof head + area.size());
    std::copy(head, head + sizeof head, m.begin());
    std::copy(area.begin(), area.end(), m.begin() + sizeof head);
    return m;
}

const u32 kCallId0 = 0x51000000;

double percentile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(q * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void report(const char* name, const std::vector<double>& ms, const std::vector<double>& floors)
{
    double med = percentile(ms, 0.5), fl = percentile(floors, 0.5);
    printf("%-30s calls=%zu median=%.2f ms p99=%.2f ms expected floor=%.2f ms median/floor=%.2f\n", name, ms.size(),
           med, percentile(ms, 0.99), fl, fl > 0 ? med / fl : 0.0);
}

std::mt19937 g_rng(19);
// A random pause of 0 to 10 ms, so that the next message meets the loops at a random phase.
void randomPhase() { usleep(std::uniform_int_distribution<int>(0, 10000)(g_rng)); }

// Line time of a D frame of n bytes at 16 kbit/s, with its two FCS bytes and a flag.
double lineTimeMs(size_t n) { return (double)(n + 3) * 8.0 / 16.0; }

// Length of the first SETUP in an I frame of the NT lines from `from` ("D tx": to the board,
// "D rx": from it); 0 when none is seen.
size_t setupFrameLen(size_t from, const char* dir)
{
    std::lock_guard<std::mutex> g(g_lock);
    std::string key = std::string("D ") + dir + " ";
    for (size_t i = from; i < g_ntLines.size(); i++) {
        const std::string& t = g_ntLines[i].text;
        size_t at = t.find(key);
        if (at == std::string::npos)
            continue;
        std::string hex = t.substr(at + key.size());
        Bytes f;
        for (size_t k = 0; k + 1 < hex.size(); k += 2)
            f.push_back((u8)strtoul(hex.substr(k, 2).c_str(), nullptr, 16));
        if (f.size() < 7 || (f[2] & 1) || f[4] != 0x08)
            continue;
        size_t mt = 6 + (f[5] & 0x0F);
        if (mt < f.size() && f[mt] == 0x05)
            return f.size();
    }
    return 0;
}

// Clears a call that the board placed: the network proceeds, the board disconnects, the
// network releases and the board completes the release.
void clearCall(const std::string& cid, size_t mark)
{
    Event e;
    ntSend("proceed " + cid + " 1");
    if (!waitEvent(0xA1, 5, &e))
        fail("no CALL PROCEEDING");
    sendCommand(ipkts(kCallId0, 0xAE, {0x45, 0x08, 0x02, 0x80, 0x90}));
    if (waitNt("PRI HANGUP_REQ", mark, 5) < 0)
        fail("DISCONNECT did not reach the network");
    ntSend("hangup " + cid);
    if (!waitEvent(0xAF, 5, &e))
        fail("no RELEASE");
    sendCommand(ipkts(kCallId0, 0xB0, {0x5A}));
    // the network side frees the call before the next one
    if (waitNt(("PRI HANGUP_ACK id=" + cid + " ").c_str(), mark, 5) < 0)
        fail("the network side did not end the call");
}

} // namespace

int main(int argc, char** argv)
{
    int calls =
        (int)BenchArgs(argc, argv,
                       "usage: signal_bench [CALLS]\n"
                       "  CALLS calls (default 200) through gwapp on the simulated board, beside the line and\n"
                       "  polling floor. Needs root; VEXA_BUILD names the build folder (default: this program's).\n",
                       200);
    std::string build;
    if (getenv("VEXA_BUILD")) {
        build = getenv("VEXA_BUILD");
    } else {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            fail("no build directory");
        self[n] = '\0';
        build = self;
        build = build.substr(0, build.rfind('/'));
        build = build.substr(0, build.rfind('/'));
    }
    signal(SIGPIPE, SIG_IGN);

    char tmpl[] = "/tmp/vexa-sigbench-XXXXXX";
    if (!mkdtemp(tmpl))
        fail("mkdtemp");
    g_root = tmpl;
    mkdir((g_root + "/sim").c_str(), 0755);
    int simOut = open((g_root + "/sim/simboard.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    g_sim = spawn({build + "/sim/simboard", "--root", g_root, "--board-code", "12", "--lines", "2", "--wd-first", "0",
                   "--wd-timeout", "0", "--gwapp-out", g_root + "/sim/gwapp.out"},
                  -1, simOut);
    close(simOut);

    std::string peerNs;
    for (double end = now() + 15; now() < end && peerNs.empty(); usleep(20000)) {
        std::ifstream env(g_root + "/sim/env");
        std::string l;
        while (std::getline(env, l))
            if (l.rfind("VEXA_PEER_NETNS=", 0) == 0) {
                peerNs = l.substr(16);
                peerNs.erase(std::remove(peerNs.begin(), peerNs.end(), '\''), peerNs.end());
            }
    }
    if (peerNs.empty())
        fail("simboard did not come up");

    int ns = open(("/run/netns/" + peerNs).c_str(), O_RDONLY);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0)
        fail("cannot enter the peer namespace");
    close(ns);
    g_sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me;
    memset(&me, 0, sizeof me);
    me.sin_family = AF_INET;
    me.sin_port = htons(5588);
    inet_pton(AF_INET, kMainBoard, &me.sin_addr);
    int one = 1;
    setsockopt(g_sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(g_sock, (sockaddr*)&me, sizeof me) != 0)
        fail("cannot bind the main board's address");
    timeval tv = {0, 50000};
    setsockopt(g_sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    memset(&g_boardAddr, 0, sizeof g_boardAddr);
    g_boardAddr.sin_family = AF_INET;
    g_boardAddr.sin_port = htons(5588);
    inet_pton(AF_INET, kBoard, &g_boardAddr.sin_addr);
    std::thread rx(receive);

    // registration and call-ID set
    Event e;
    if (!waitEvent(0x1F, 30, &e))
        fail("no registration");
    Bytes set = {0x03, 20};
    for (u8 p = 0; p < 4; p++) {
        u32 id = kCallId0 + p;
        Bytes entry = {(u8)(p + 1), (u8)(id >> 24), (u8)(id >> 16), (u8)(id >> 8), (u8)id};
        set.insert(set.end(), entry.begin(), entry.end());
    }
    Bytes ravn = {0x24, 4, 10, 10, 10, 2};
    set.insert(set.end(), ravn.begin(), ravn.end());
    sendCommand(ipkts(0xFEFEFEFE, 0x1F, set));
    if (!waitEvent(0x00, 10, &e))
        fail("no status after the call-ID set");

    // fixed TEI on line 1 (the network side is point to point), then the network side
    sendCommand(ipkts(kCallId0, 0x46, {0x3D, 1, 0}));
    usleep(200000);
    int toNt[2], fromNt[2];
    if (pipe(toNt) != 0 || pipe(fromNt) != 0)
        fail("pipe");
    g_nt = spawn({build + "/tools/ntpeer/ntpeer", "--sock", g_root + "/sim/line1.sock", "--ptp", "--activate"}, toNt[0],
                 fromNt[1]);
    close(toNt[0]);
    close(fromNt[1]);
    g_ntIn = toNt[1];
    std::thread ntReader(readNt, fromNt[0]);
    if (waitNt("PRI DCHAN_UP", 0, 20) < 0)
        fail("line 1 did not come up");
    usleep(500000);

    std::vector<double> in, out, inFloor, outFloor;
    for (int i = 0; i < calls; i++) {
        g_call = i;
        // network -> main board
        dropEvents();
        randomPhase();
        size_t mark = ntMark();
        double t0 = now();
        ntSend("call 2001 3001 1");
        if (!waitEvent(0xA5, 5, &e))
            fail("SETUP did not reach the main board");
        in.push_back((e.at - t0) * 1000);
        Line l;
        if (waitNt("CALL id=", mark, 5, &l) < 0)
            fail("no call id from ntpeer");
        inFloor.push_back(5.0 + 5.0 + lineTimeMs(setupFrameLen(mark, "tx")));
        std::string cid = l.text.substr(l.text.find("id=") + 3);
        cid = cid.substr(0, cid.find(' '));
        sendCommand(ipkts(kCallId0, 0xB0, {0x5A, 0x08, 0x02, 0x80, 0x90}));
        if (waitNt(("PRI HANGUP id=" + cid + " ").c_str(), mark, 5) < 0)
            fail("the network side did not end the call");

        // main board -> network
        dropEvents();
        randomPhase();
        mark = ntMark();
        t0 = now();
        sendCommand(ipkts(kCallId0, 0xA5, {0x05, 0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x01, 0x89}));
        if (waitNt("PRI RING", mark, 5, &l) < 0)
            fail("SETUP did not reach the network");
        out.push_back((l.at - t0) * 1000);
        outFloor.push_back(5.0 + 5.0 + lineTimeMs(setupFrameLen(mark, "rx")));
        cid = l.text.substr(l.text.find("id=") + 3);
        cid = cid.substr(0, cid.find(' '));
        clearCall(cid, mark);
        usleep(20000);
    }

    report("network -> main board (0xA5)", in, inFloor);
    report("main board -> network (SETUP)", out, outFloor);
    fflush(stdout);

    g_stop = true;
    ntSend("quit");
    rx.join();
    close(g_ntIn);
    cleanup();
    g_nt = g_sim = -1;
    ntReader.join();
    return 0;
}
