// The media relay and crypto driver "/dev/devNetc" of the simulated board.
#include "sim/relay/sim_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <srtp2/srtp.h>

#include "sim/relay/relay_cipher.h"
#include "sim/sim_batch.h"
#include "sim/sim_board.h"
#include "sim/sim_ctl.h"
#include "sim/sim_kdev.h"

namespace {

// Request codes.
enum : unsigned {
    RQ_INIT = 0,
    RQ_BIND = 1,
    RQ_MC_ADD = 3,
    RQ_MC_DEL = 4,
    RQ_ADD = 5,
    RQ_DEL = 6,
    RQ_GET = 7,
    RQ_SET = 8,
    RQ_FREE_ALL = 12,
    RQ_TEXT = 17,
    RQ_SSRC = 21,
    RQ_CRYPT = 100,
    RQ_IPSEC = 101,
    RQ_CRYPT_FREE = 103,
    RQ_SRTP = 201,
    RQ_SRTP_RELEASE = 211,
};

constexpr size_t kCryptRec = 4412;
// The crypt record holds the input at byte 8 and the output at byte 2056, so each area has exactly
// this many bytes before the next field begins.
constexpr size_t kCryptData = 2048;
constexpr size_t kIpsecRec = 160;
constexpr size_t kSrtpRec = 124;
constexpr size_t kMaxSockets = 256;
constexpr size_t kMaxEntries = 512;
constexpr size_t kMaxSas = 128;
constexpr size_t kMaxSrtp = 128;
constexpr size_t kKeepReqs = 64;
constexpr size_t kTextRoom = 12288;
// Keys of the wait set besides the sockets' (serial << 32 | socket number).
constexpr uint32_t kKeyWake = 1, kKeyDump = 2, kKeyReads = 3, kFirstSerial = 16;

// Request records are little-endian and are read byte by byte, so a field may lie at any offset.
// Packet contents are big-endian and are decoded separately, as in ssrcPasses.
uint32_t le32(const uint8_t* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
void putLe32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

struct Sock {
    int num = -1;          // gwapp's socket number, the name in every request
    void* owner = nullptr; // the open file that bound it
    int fd = -1;           // the relay's own descriptor of it
    uint32_t serial = 0;   // tells a socket from a later one under the same number
    uint32_t flags = 0;    // 0x20 RTP, 0x30 RTCP (bind); multicast: 0 receive, 12 transmit
    uint32_t addr = 0;     // bound address (host order)
    uint16_t port = 0;
    uint8_t mac[6] = {0};
    bool mc = false;
    uint32_t group = 0;
    std::vector<uint16_t> txPorts; // multicast transmit: the streams' network-side ports
    uint32_t mode = 0, ssrc = 0;
    int tos = -1; // type of service last set on it
    unsigned long rx = 0, tx = 0, drop = 0, dropSsrc = 0;
};

// One forwarding rule. A datagram taken on socket recv leaves through the socket bound to
// srcAddr:srcPort and goes to dstAddr:dstPort. Kind 1 leads to the network through toNetwork, kind
// 2 to the DSP through fromNetwork. The source socket is looked up for each datagram, so a rule
// may outlive it and then finds no way out.
struct Entry {
    int recv = -1;
    uint32_t rtcp = 0, kind = 0;
    uint32_t srcAddr = 0, dstAddr = 0;
    uint16_t srcPort = 0, dstPort = 0;
    uint8_t srcMac[6] = {0}, dstMac[6] = {0};
    uint8_t tos = 0;
    unsigned long packets = 0;
};

// One ESP association. Bit 1 of op marks transmit and bit 4 makes it match whatever the address.
// reqIpsec admits only two alg values with key lengths 8 and 24, which is why cipher() needs one
// comparison and key has 24 bytes. seq is the last number sent, so the first packet carries 1.
struct Sa {
    uint32_t op = 0, addr = 0, spi = 0, alg = 0;
    uint16_t port = 0;
    uint8_t key[24] = {0};
    uint32_t keyLen = 0;
    uint32_t seq = 0;
    unsigned long packets = 0, errors = 0;
    int cipher() const { return alg == 0x10002 ? RELAY_3DES : RELAY_DES; }
};

using SrtpSession = std::shared_ptr<std::remove_pointer<srtp_t>::type>;

// One context: AES_CM_128_HMAC_SHA1_80 on the stream's RTP (port) and its RTCP (port + 1),
// both protected (SRTP and SRTCP) with the same master key and salt.
struct Srtp {
    // Bit 4 of flags marks transmit, and bit 2 ties the context to the one ssrc. The libsrtp
    // session holds the rollover and replay state, so replacing a context starts that state anew;
    // the shared pointer frees the old session with its last holder.
    uint32_t flags = 0, addr = 0, ssrc = 0;
    uint16_t port = 0;
    SrtpSession session;
    unsigned long packets = 0, errors = 0;
};

// The one pending snapshot request. dumpRequest fills it and capture disarms it after the first
// datagram that matches, so each request yields at most one frame.
struct Dump {
    bool armed = false;
    uint32_t ip = 0;
    uint16_t port = 0;
    bool src = false, tx = false, crypto = false;
};

// The relay's whole state. Requests from callers, the DSP's datagrams and the forwarding thread
// all work on it, and lock guards the tables, counters and dump. running and readHook are atomic
// because they are also read without the lock. The lock is not recursive: what is called with it
// held, toDsp included, must not enter a function that takes it.
struct Relay {
    std::mutex lock;
    bool inited = false;
    uint32_t relayAddr = 0, boardAddr = 0;
    uint16_t dspFirst = 0, dspLast = 0, netFirst = 0, netLast = 0;
    std::map<int, Sock> socks;
    std::vector<Entry> entries;
    std::vector<Sa> sas;
    std::vector<Srtp> srtp;
    Dump dump;
    unsigned long rx = 0, tx = 0, drop = 0, dropSsrc = 0, mcGen = 0, crypts = 0, dropSrtp = 0;
    std::deque<std::pair<unsigned, std::vector<uint8_t>>> reqs;
    bool dirty = true;
    int wake = -1;
    int ep = -1; // the forwarding thread's wait set: kept, sockets join and leave it
    uint32_t nextSerial = kFirstSerial;
    std::atomic<bool> readHook{false}; // texts are made as they are opened
    sim_relay_dsp_delivery toDsp = nullptr;
    std::thread thread;
    std::atomic<bool> running{false};
} g;

void wakeThread()
{
    // The eventfd adds up writes, so several wakes before the thread runs cost it a single pass.
    // The wake carries no data; the thread looks at running and dirty itself.
    if (g.wake >= 0) {
        uint64_t one = 1;
        ssize_t n = write(g.wake, &one, sizeof one);
        (void)n;
    }
}

// Where the texts are made as they are opened, a change has nothing to write.
void changed()
{
    // Called with the lock held after a table or setting changed. The flag is set before the wake
    // so that the thread, once it gets the lock, finds something to write.
    g.dirty = true;
    if (!g.readHook.load())
        wakeThread();
}

std::string dotted(uint32_t a)
{
    char b[20];
    std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return b;
}

// Addresses and ports are kept in host order throughout the relay; this is where they turn into
// network order for bind and sendto.
sockaddr_in sin(uint32_t addr, uint16_t port)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    a.sin_port = htons(port);
    return a;
}

Sock* findSock(int num)
{
    auto it = g.socks.find(num);
    return it == g.socks.end() ? nullptr : &it->second;
}

// Finds a unicast socket by its exact address and port. Multicast sockets are passed over, as
// their address is the group and they cannot be the source of an entry.
Sock* findBound(uint32_t addr, uint16_t port)
{
    for (auto& kv : g.socks)
        if (!kv.second.mc && kv.second.addr == addr && kv.second.port == port)
            return &kv.second;
    return nullptr;
}

// A socket just taken joins the forwarding thread's wait set.
void watchSock(Sock& s)
{
    // A socket number can be used again after a close, so the serial goes into the event key and
    // serveSock compares it. Serials begin at 16, and after a wrap they are put back there: with a
    // serial of 0 in the upper half, socket number 1 would have the same key as kKeyWake.
    s.serial = g.nextSerial++;
    if (g.nextSerial < kFirstSerial)
        g.nextSerial = kFirstSerial;
    epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.u64 = (uint64_t)s.serial << 32 | (uint32_t)s.num;
    epoll_ctl(g.ep, EPOLL_CTL_ADD, s.fd, &ev);
}

void dropSock(int num)
{
    auto it = g.socks.find(num);
    if (it == g.socks.end())
        return;
    // Entries that receive on this socket go with it, or a later socket under the same number
    // would inherit them. Entries that only send through it stay and are skipped while no socket
    // is bound to their source.
    g.entries.erase(std::remove_if(g.entries.begin(), g.entries.end(), [&](const Entry& e) { return e.recv == num; }),
                    g.entries.end());
    if (it->second.fd >= 0) {
        // Removed from the wait set before the close: epoll keeps a registration as long as
        // another descriptor refers to the same open socket, and events would go on arriving for
        // it.
        epoll_ctl(g.ep, EPOLL_CTL_DEL, it->second.fd, nullptr);
        close(it->second.fd);
    }
    g.socks.erase(it);
}

// ---- texts ----------------------------------------------------------------------------

std::string textPorts()
{
    std::string s = " port: kind sock address:port           mode     ssrc            rx         tx"
                    "       drop  drop_ssrc entries\n\r";
    char line[512];
    std::vector<const Sock*> order;
    for (auto& kv : g.socks)
        order.push_back(&kv.second);
    // The map runs by socket number; the listing runs by port, with the number deciding between
    // sockets on the same port, so the order is stable and an unchanged relay gives an unchanged
    // text.
    std::sort(order.begin(), order.end(),
              [](const Sock* a, const Sock* b) { return a->port != b->port ? a->port < b->port : a->num < b->num; });
    for (const Sock* k : order) {
        // The kind is derived, not stored: a unicast socket on the relay's address is a DSP side,
        // one on another address a network side, and flags 0x30 adds the c for RTCP.
        const char* kind = k->mc                    ? (k->flags == 12 ? "mctx" : "mcrx")
                           : k->addr == g.relayAddr ? (k->flags == 0x30 ? "dspc" : "dsp")
                                                    : (k->flags == 0x30 ? "netc" : "net");
        std::string where = dotted(k->mc ? k->group : k->addr) + ":" + std::to_string(k->port);
        std::snprintf(line, sizeof line, "%5u: %-4s %4d %-21s %08x %08x %10lu %10lu %10lu %10lu", k->port, kind, k->num,
                      where.c_str(), k->mode, k->ssrc, k->rx, k->tx, k->drop, k->dropSsrc);
        s += line;
        for (const Entry& e : g.entries) {
            if (e.recv != k->num)
                continue;
            std::snprintf(line, sizeof line, " [%s %s->%s tos=%02x pkts=%lu]", e.kind == 2 ? "to-dsp" : "to-net",
                          (dotted(e.srcAddr) + ":" + std::to_string(e.srcPort)).c_str(),
                          (dotted(e.dstAddr) + ":" + std::to_string(e.dstPort)).c_str(), e.tos, e.packets);
            s += line;
        }
        s += "\n\r";
    }
    return s;
}

std::string textStat()
{
    char b[256];
    std::snprintf(b, sizeof b, "TOTAL PACKETS: %lu %lu %lu %lu %lu\n\r", g.rx, g.tx, g.drop, g.dropSsrc, g.mcGen);
    std::string s = " relay: RX TX DROP DROP_SSRC MC_GEN\n\r";
    s += b;
    std::snprintf(b, sizeof b, "sockets: %zu entries: %zu\n\r", g.socks.size(), g.entries.size());
    return s + b;
}

std::string textCrypt()
{
    std::string s = " [IPSEC SA] dir address:port          spi      algorithm  packets  errors\n\r";
    char line[256];
    for (const Sa& a : g.sas) {
        // An association with bit 4 matches any address, so a star stands where the address would
        // be misleading.
        std::string where = ((a.op & 4) ? std::string("*") : dotted(a.addr)) + ":" + std::to_string(a.port);
        std::snprintf(line, sizeof line, "            %s  %-21s %08x %-10s %8lu %7lu\n\r", (a.op & 1) ? "tx" : "rx",
                      where.c_str(), a.spi, a.alg == 0x10002 ? "3des-cbc" : "des-cbc", a.packets, a.errors);
        s += line;
    }
    std::snprintf(line, sizeof line, " [CRYPT] requests: %lu\n\r", g.crypts);
    return s + line;
}

std::string textSrtp()
{
    std::string s;
    char line[256];
    for (int tx = 0; tx < 2; tx++) {
        const char* dir = tx ? "TX" : "RX";
        int index = 0;
        for (const Srtp& c : g.srtp) {
            if (((c.flags & 4) != 0) != (tx != 0))
                continue;
            // Each context prints two lines, RTP and then RTCP on the next port, and the index
            // counts lines, not contexts: the second receive context has indexes 2 and 3. The
            // index starts again at 0 for transmit.
            for (int rtcp = 0; rtcp < 2; rtcp++) {
                std::snprintf(line, sizeof line, " [%s INFO(index=%d)] %s address=%s port=%u ssrc=%s%08x\n\r", dir,
                              index++, rtcp ? "rtcp" : "rtp", dotted(c.addr).c_str(), c.port + rtcp,
                              (c.flags & 2) ? "" : "any/", c.ssrc);
                s += line;
            }
        }
        s += std::string(" [") + dir + " INFO(end)]\n\r";
    }
    for (const Srtp& c : g.srtp) {
        std::snprintf(line, sizeof line, " [%s COUNT] address=%s port=%u packets=%lu auth_fail=%lu\n\r",
                      (c.flags & 4) ? "TX" : "RX", dotted(c.addr).c_str(), c.port, c.packets, c.errors);
        s += line;
    }
    return s;
}

std::string root() { return sim_board_root() ? sim_board_root() : ""; }

void writeFile(const std::string& name, const std::string& text)
{
    std::string r = root();
    if (r.empty())
        return;
    // The text is written under another name and renamed over the target. For relay_dump this has
    // a second effect: the loop watches for that name being closed after writing, and here only
    // the .new file is, so the relay does not take its own snapshot for a request.
    std::string path = r + "/proc/driver/" + name, tmp = path + ".new";
    FILE* f = std::fopen(tmp.c_str(), "we");
    if (!f)
        return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
}

// The four texts, made as a reader opens one: a read hook (fanotify's open permission: the
// opener waits until the text is written) where the board may set one; else each is
// rewritten whole when its content changed (at most every 20 ms, see loop).
const char* const kTextNames[] = {"relay_ports", "relay_stat", "relay_crypt", "relay_srtp"};
constexpr int kTexts = 4;

// State of the four text files, indexed like kTextNames and makeText. The entries of id are
// compared with an opener's file, so they hold only while the files are written in place and not
// replaced.
struct Texts {
    int reads = -1;                    // the read hook's notification group
    int fd[kTexts] = {-1, -1, -1, -1}; // each text's file, written in place under the hook
    struct stat id[kTexts];            // which file an opener opened
    std::string shown[kTexts];         // what each file holds
    bool written[kTexts] = {false, false, false, false};
} g_texts;

std::string makeText(int which)
{
    switch (which) {
    case 0:
        return textPorts();
    case 1:
        return textStat();
    case 2:
        return textCrypt();
    default:
        return textSrtp();
    }
}

// Writes from offset 0 and cuts the file to the new length last, so no tail of a longer earlier
// text remains. A short write is continued where it stopped; false leaves the file partly written.
bool writeInPlace(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = pwrite(fd, text.data() + done, text.size() - done, (off_t)done);
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return ftruncate(fd, (off_t)text.size()) == 0;
}

// With the lock held: the text as the relay stands now, written only when it changed. Under
// the hook only an opener waits, so the file is written in place; else it is replaced whole,
// so that a reader never sees half of it.
void refreshText(int which)
{
    Texts& t = g_texts;
    std::string text = makeText(which);
    // The written flag is needed besides the comparison, since at the start shown is empty without
    // the file being known to hold that.
    if (t.written[which] && text == t.shown[which])
        return;
    if (g.readHook.load()) {
        // The file is written through the descriptor opened beforehand. Opening it here would
        // raise a permission event that this same thread has to answer, and it would wait for
        // itself. After a failure shown stays as it was, so the next refresh tries again.
        if (!writeInPlace(t.fd[which], text))
            return;
    } else {
        writeFile(kTextNames[which], text);
    }
    t.shown[which] = std::move(text);
    t.written[which] = true;
}

void refreshTexts()
{
    // Each text is compared on its own, so a datagram that moves the counters does not rewrite the
    // texts without them.
    for (int i = 0; i < kTexts; i++)
        refreshText(i);
    g.dirty = false;
}

void addKey(int fd, uint32_t key)
{
    epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.u64 = key;
    epoll_ctl(g.ep, EPOLL_CTL_ADD, fd, &ev);
}

// Creates the texts and sets the read hook on them where the board allows it (fanotify's
// permission events need CAP_SYS_ADMIN).
void openTexts()
{
    Texts& t = g_texts;
    std::string r = root();
    if (r.empty())
        return;
    bool ok = true;
    for (int i = 0; i < kTexts; i++) {
        t.written[i] = false;
        std::string path = r + "/proc/driver/" + kTextNames[i];
        // The files are created and opened before any mark is set, as a marked file would hold up
        // this open too. The device and inode numbers are kept to recognise the file later.
        t.fd[i] = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ok = ok && t.fd[i] >= 0 && fstat(t.fd[i], &t.id[i]) == 0;
    }
    // The group is non-blocking so that serveReads can drain it until nothing is left. When one of
    // the files could not be opened, no hook is tried and the texts are rewritten on change.
    t.reads = ok ? fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC) : -1;
    for (int i = 0; t.reads >= 0 && i < kTexts; i++) {
        std::string path = r + "/proc/driver/" + kTextNames[i];
        // The hook covers all four texts or none. Closing the group also drops the marks already
        // set, and the negative descriptor ends the loop.
        if (fanotify_mark(t.reads, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0) {
            close(t.reads);
            t.reads = -1;
        }
    }
    std::lock_guard<std::mutex> lk(g.lock);
    // The mode is set before the first refresh, since refreshText chooses its way of writing by
    // it. An opener that arrives before the group joins the wait set waits until the loop runs.
    g.readHook.store(t.reads >= 0);
    refreshTexts();
    if (t.reads >= 0)
        addKey(t.reads, kKeyReads);
}

void closeTexts()
{
    Texts& t = g_texts;
    // The lock keeps a refresh in another thread from writing to a descriptor while it is being
    // closed. With the hook flag cleared, later refreshes replace the files by name.
    std::lock_guard<std::mutex> lk(g.lock);
    if (t.reads >= 0) {
        // Closing the group lets every opener still waiting through.
        epoll_ctl(g.ep, EPOLL_CTL_DEL, t.reads, nullptr);
        close(t.reads);
        t.reads = -1;
    }
    g.readHook.store(false);
    for (int& fd : t.fd)
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
}

// Openers of the texts: each gets its text as the relay stands now, then is let through.
void serveReads()
{
    Texts& t = g_texts;
    alignas(fanotify_event_metadata) char buf[4096];
    for (;;) {
        ssize_t n = read(t.reads, buf, sizeof buf);
        if (n <= 0)
            return;
        for (const fanotify_event_metadata* m = (const fanotify_event_metadata*)buf; FAN_EVENT_OK(m, n);
             m = FAN_EVENT_NEXT(m, n)) {
            // An event without a descriptor, such as a queue overflow, has no opener to answer.
            if (m->fd < 0)
                continue;
            struct stat st;
            // The opened file is recognised by device and inode, and only its own text is made.
            // The lock is released before the answer is written.
            if (m->vers == FANOTIFY_METADATA_VERSION && (m->mask & FAN_OPEN_PERM) && fstat(m->fd, &st) == 0) {
                std::lock_guard<std::mutex> lk(g.lock);
                for (int i = 0; i < kTexts; i++)
                    if (st.st_ino == t.id[i].st_ino && st.st_dev == t.id[i].st_dev)
                        refreshText(i);
            }
            // The answer is given even when the file was not recognised or the text could not be
            // made, because the opener stays blocked until it comes. The event's descriptor
            // belongs to the relay and must be closed for each event.
            fanotify_response allow;
            allow.fd = m->fd;
            allow.response = FAN_ALLOW;
            ssize_t w = write(t.reads, &allow, sizeof allow);
            (void)w;
            close(m->fd);
        }
    }
}

// ---- the snapshot ---------------------------------------------------------------------

// phase: 0 before the crypto engine, 1 after, 2 a datagram without crypto (both at once).
void capture(bool tx, int phase, uint32_t sip, uint16_t sport, uint32_t dip, uint16_t dport, uint8_t tos,
             const uint8_t* data, size_t len)
{
    // A request with crypto set wants the datagram as it stands before the engine, phase 0;
    // without it the one after, phase 1. Phase 2 has no such difference and suits both. The
    // disarmed case is tested first, as this runs for each datagram on its way.
    Dump& d = g.dump;
    if (!d.armed || d.tx != tx || (phase != 2 && (phase == 0) != d.crypto))
        return;
    if (d.src ? (sip != d.ip || sport != d.port) : (dip != d.ip || dport != d.port))
        return;
    // The payload is cut so that IP and UDP header and data stay within 1500 bytes: at most 1472
    // bytes are shown. The lengths in both headers are those of the shortened frame.
    len = std::min<size_t>(len, 1500 - 28);
    std::vector<uint8_t> f(14 + 28 + len, 0);
    static const uint8_t kDsp[6] = {0, 0, 0, 0, 0, 2}, kRelay[6] = {0, 0, 0, 0, 0, 1};
    std::memcpy(&f[0], tx ? kDsp : kRelay, 6);
    std::memcpy(&f[6], tx ? kRelay : kDsp, 6);
    f[12] = 0x08;
    uint8_t* ip = &f[14];
    size_t tot = 28 + len;
    ip[0] = 0x45;
    ip[1] = tos;
    ip[2] = (uint8_t)(tot >> 8);
    ip[3] = (uint8_t)tot;
    ip[8] = 64;
    ip[9] = 17;
    for (int i = 0; i < 4; i++) {
        ip[12 + i] = (uint8_t)(sip >> (24 - 8 * i));
        ip[16 + i] = (uint8_t)(dip >> (24 - 8 * i));
    }
    // The IP header checksum: the ten 16-bit words are added while the checksum field is still
    // zero, carries are folded back in until none is left, and the complement is stored. A sum of
    // 0x1A2B3 folds to 0xA2B4 and is stored as 0x5D4B.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += (uint32_t)(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = (uint8_t)(~sum >> 8);
    ip[11] = (uint8_t)~sum;
    uint8_t* u = ip + 20;
    u[0] = (uint8_t)(sport >> 8);
    u[1] = (uint8_t)sport;
    u[2] = (uint8_t)(dport >> 8);
    u[3] = (uint8_t)dport;
    u[4] = (uint8_t)((8 + len) >> 8);
    u[5] = (uint8_t)(8 + len);
    if (len)
        std::memcpy(u + 8, data, len);
    timeval now;
    gettimeofday(&now, nullptr);
    char head[256];
    std::snprintf(head, sizeof head,
                  "snapshot ip=%x port=%u %s dir=%s offset: 14 time: %lldl %ld crypto=%s packet:", d.ip, d.port,
                  d.src ? "src" : "dest", tx ? "tx" : "rx", (long long)now.tv_sec, (long)now.tv_usec,
                  d.crypto ? "before" : "after");
    std::string text = head;
    static const char kHex[] = "0123456789abcdef";
    for (uint8_t b : f) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    // The frame's hexadecimal text runs to the end of the file.
    writeFile("relay_dump", text);
    // One frame for each request; a further snapshot needs a new request line.
    d.armed = false;
}

// The request line written into relay_dump: "ip=%x port=%d src|dest dir=rx|tx crypto|no", or
// "stop".
void dumpRequest()
{
    std::string path = root() + "/proc/driver/relay_dump";
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f)
        return;
    char buf[256] = {0};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // Also reached for a line that is no request: only "stop" disarms, while a line that does not
    // parse leaves an earlier request pending.
    if (std::strncmp(buf, "stop", 4) == 0) {
        g.dump.armed = false;
        return;
    }
    unsigned ip = 0;
    int port = -1;
    char which[8] = {0}, dir[4] = {0}, crypt[8] = {0};
    // All five fields must be present, and the widths keep the words inside their arrays. Only
    // "src", "tx" and "crypto" are recognised; another word in their place selects the opposite
    // choice.
    if (std::sscanf(buf, "ip=%x port=%d %7s dir=%3s %7s", &ip, &port, which, dir, crypt) != 5 || port < 0 ||
        port > 65535)
        return;
    g.dump.ip = ip;
    g.dump.port = (uint16_t)port;
    g.dump.src = std::strcmp(which, "src") == 0;
    g.dump.tx = std::strcmp(dir, "tx") == 0;
    g.dump.crypto = std::strcmp(crypt, "crypto") == 0;
    g.dump.armed = true;
}

// ---- forwarding -------------------------------------------------------------------------

Sa* findSa(bool tx, uint32_t addr, uint16_t port)
{
    // The first match in table order wins, so an association for any address that was added
    // earlier goes before a later one for the exact address.
    for (Sa& a : g.sas)
        if (((a.op & 1) != 0) == tx && a.port == port && ((a.op & 4) || a.addr == addr))
            return &a;
    return nullptr;
}

// The context of a packet: transmit by destination, receive by the board's own address and
// port; the RTCP socket of a stream is the context's port + 1.
Srtp* findSrtp(bool tx, uint32_t addr, uint16_t port, bool rtcp)
{
    // The sum is made in 32 bits: the RTCP port of a context on port 65535 is 65536, which matches
    // nothing, instead of wrapping to 0.
    for (Srtp& c : g.srtp)
        if (((c.flags & 4) != 0) == tx && c.addr == addr && (uint32_t)c.port + (rtcp ? 1 : 0) == port)
            return &c;
    return nullptr;
}

// Protects (or unprotects) in place; buf has room for the trailer. False when libsrtp
// refuses, which the context counts.
bool srtpApply(Srtp& c, bool protect, bool rtcp, uint8_t* buf, size_t& n)
{
    // libsrtp takes the length in and gives the new one back: longer by the trailer when
    // protecting, shorter when unprotecting. The caller's n changes only on success.
    int len = (int)n;
    srtp_t sess = c.session.get();
    srtp_err_status_t st = protect ? (rtcp ? srtp_protect_rtcp(sess, buf, &len) : srtp_protect(sess, buf, &len))
                                   : (rtcp ? srtp_unprotect_rtcp(sess, buf, &len) : srtp_unprotect(sess, buf, &len));
    if (st != srtp_err_status_ok) {
        c.errors++;
        return false;
    }
    c.packets++;
    n = (size_t)len;
    return true;
}

bool srtpProtect(Srtp& c, bool rtcp, uint8_t* buf, size_t& n) { return srtpApply(c, true, rtcp, buf, n); }
bool srtpUnprotect(Srtp& c, bool rtcp, uint8_t* buf, size_t& n) { return srtpApply(c, false, rtcp, buf, n); }

void sendFrom(Sock& from, uint32_t dip, uint16_t dport, uint8_t tos, const uint8_t* d, size_t n)
{
    // The type of service is a socket option, while entries sharing a socket may differ in it.
    // Remembering the last value saves a system call for each datagram as long as it stays the
    // same; the initial -1 equals no value, so the first send sets it.
    if (from.tos != tos) {
        int v = tos;
        setsockopt(from.fd, IPPROTO_IP, IP_TOS, &v, sizeof v);
        from.tos = tos;
    }
    // A datagram for the DSP is first offered to the registered delivery function. A positive
    // result means taken, a negative one counts as a drop, and 0 leaves it to the socket below.
    // The function runs with the relay's lock held.
    if (dip == SIM_RELAY_DSP_IP && g.toDsp) {
        int took = g.toDsp(dport, d, n);
        if (took > 0) {
            from.tx++;
            g.tx++;
            return;
        }
        if (took < 0) {
            from.drop++;
            g.drop++;
            return;
        }
    }
    sockaddr_in to = sin(dip, dport);
    if (sendto(from.fd, d, n, MSG_DONTWAIT | MSG_NOSIGNAL, (sockaddr*)&to, sizeof to) == (ssize_t)n) {
        from.tx++;
        g.tx++;
    } else {
        from.drop++;
        g.drop++;
    }
}

bool ssrcPasses(const Sock& s, const uint8_t* d, size_t n)
{
    // The filter works only while mode bit 2 is set by RQ_SET; ssrc comes separately by RQ_SSRC. A
    // datagram too short to hold the field fails, so an RTP packet needs 12 bytes and an RTCP
    // packet 8.
    if (!(s.mode & 2))
        return true;
    size_t off = s.flags == 0x30 ? 4 : 8; // RTCP: the sender's SSRC; RTP: the header's
    if (n < off + 4)
        return false;
    uint32_t v = ((uint32_t)d[off] << 24) | ((uint32_t)d[off + 1] << 16) | ((uint32_t)d[off + 2] << 8) | d[off + 3];
    return v == s.ssrc;
}

void fromNetwork(Sock& s, const sockaddr_in& from, const uint8_t* d, size_t n)
{
    // A multicast socket uses its group as the destination address, so associations and snapshots
    // for multicast are matched by the group and not by the board's address.
    uint32_t sip = ntohl(from.sin_addr.s_addr), dip = s.mc ? s.group : s.addr;
    uint16_t sport = ntohs(from.sin_port);
    std::vector<uint8_t> plain;
    Sa* sa = findSa(false, dip, s.port);
    // With an association in place only ESP passes: a datagram that does not unwrap is counted and
    // dropped, not forwarded as it came. From here on d points into plain, which must live until
    // the end of the function.
    if (sa) {
        capture(false, 0, sip, sport, dip, s.port, 0, d, n);
        if (relay_esp_unwrap(sa->cipher(), sa->key, sa->keyLen, sa->spi, d, n, plain, nullptr) != 0) {
            sa->errors++;
            s.drop++;
            g.drop++;
            return;
        }
        sa->packets++;
        d = plain.data();
        n = plain.size();
        capture(false, 1, sip, sport, dip, s.port, 0, d, n);
    } else {
        capture(false, 2, sip, sport, dip, s.port, 0, d, n);
    }
    // SRTP after ESP: what fails authentication or replay is dropped and counted.
    uint8_t clear[2048];
    // libsrtp works in place, so the datagram is copied first, and the size is checked before the
    // copy. Multicast sockets skip this step. The SSRC filter has to come afterwards, when both
    // layers are off and the header is where it is expected.
    if (!s.mc) {
        Srtp* c = findSrtp(false, s.addr, s.port, s.flags == 0x30);
        if (c) {
            if (n > sizeof clear) {
                s.drop++;
                g.drop++;
                return;
            }
            std::memcpy(clear, d, n);
            if (!srtpUnprotect(*c, s.flags == 0x30, clear, n)) {
                s.drop++;
                g.drop++;
                g.dropSrtp++;
                return;
            }
            d = clear;
        }
    }
    // Any source is taken towards the DSP: a peer behind address translation sends from
    // another address or port than the one it was given; only the SSRC filter chooses.
    if (!ssrcPasses(s, d, n)) {
        s.dropSsrc++;
        g.dropSsrc++;
        return;
    }
    // Copies handed to sendFrom, whatever became of them there. With none the datagram counts as
    // dropped. For multicast, mcGen counts the copies beyond the first: three receivers add 2.
    unsigned sent = 0;
    for (Entry& e : g.entries) {
        if (e.recv != s.num || e.kind != 2)
            continue;
        // The datagram leaves through the DSP-facing socket named by the entry's source, so the
        // DSP sees it come from that port. While that socket is not bound the entry is passed
        // over.
        Sock* out = findBound(e.srcAddr, e.srcPort);
        if (!out)
            continue;
        e.packets++;
        capture(true, 2, e.srcAddr, e.srcPort, e.dstAddr, e.dstPort, e.tos, d, n);
        sendFrom(*out, SIM_RELAY_DSP_IP, e.dstPort, e.tos, d, n);
        sent++;
    }
    if (!sent) {
        s.drop++;
        g.drop++;
    } else if (s.mc && sent > 1) {
        g.mcGen += sent - 1;
    }
}

// Sends one datagram from the DSP out by one entry: SRTP first, ESP around it, the reverse of the
// order in fromNetwork. Both are looked up by the destination, since that is what a transmit
// context and association are stored under.
void toNetwork(Entry& e, const uint8_t* d, size_t n)
{
    Sock* out = findBound(e.srcAddr, e.srcPort);
    if (!out) {
        g.drop++;
        return;
    }
    e.packets++;
    uint8_t prot[2048 + SRTP_MAX_TRAILER_LEN];
    if (Srtp* c = findSrtp(true, e.dstAddr, e.dstPort, out->flags == 0x30)) {
        size_t len = n;
        // The DSP's datagram may go out by several entries, so each protects its own copy and
        // leaves d as it was for the next. The size test comes first and keeps an overlong
        // datagram from being copied.
        if (n > 2048 || (std::memcpy(prot, d, n), !srtpProtect(*c, out->flags == 0x30, prot, len))) {
            g.drop++;
            g.dropSrtp++;
            return;
        }
        d = prot;
        n = len;
    }
    Sa* sa = findSa(true, e.dstAddr, e.dstPort);
    if (!sa) {
        capture(true, 2, e.srcAddr, e.srcPort, e.dstAddr, e.dstPort, e.tos, d, n);
        sendFrom(*out, e.dstAddr, e.dstPort, e.tos, d, n);
        return;
    }
    // Phase 0 is before ESP but after SRTP, so a snapshot asked for before crypto still shows the
    // SRTP form of a protected stream.
    capture(true, 0, e.srcAddr, e.srcPort, e.dstAddr, e.dstPort, e.tos, d, n);
    std::vector<uint8_t> esp;
    // The number is raised before use and is spent even when wrapping fails. The inner UDP header
    // carries the entry's ports, as the outer one does.
    if (!relay_esp_wrap(sa->cipher(), sa->key, sa->keyLen, sa->spi, ++sa->seq, e.srcPort, e.dstPort, d, n, esp)) {
        sa->errors++;
        g.drop++;
        return;
    }
    sa->packets++;
    capture(true, 1, e.srcAddr, e.srcPort, e.dstAddr, e.dstPort, e.tos, esp.data(), esp.size());
    sendFrom(*out, e.dstAddr, e.dstPort, e.tos, esp.data(), esp.size());
}

void fromDsp(Sock& s, const uint8_t* d, size_t n)
{
    unsigned sent = 0;
    // DSP and network ports run in parallel, so a stream has the same distance from the start of
    // its range on both sides. With ranges from 5000 and 6000, DSP port 5004 belongs to network
    // port 6004.
    uint16_t netPort = (uint16_t)(g.netFirst + (s.port - g.dspFirst));
    for (Entry& e : g.entries) {
        if (e.kind != 1)
            continue;
        bool mine = e.recv == s.num;
        if (!mine) {
            // A transmit multicast relay takes the stream's DSP side as its own.
            Sock* m = findSock(e.recv);
            // The entry's receiving socket is then the multicast one and not the DSP's; it counts
            // when the stream's network port is among those added for transmit.
            mine = m && m->mc && std::find(m->txPorts.begin(), m->txPorts.end(), netPort) != m->txPorts.end();
        }
        if (!mine)
            continue;
        toNetwork(e, d, n);
        sent++;
    }
    // Only a datagram that no entry wanted is counted here; failures further on are counted where
    // they occur.
    if (!sent) {
        s.drop++;
        g.drop++;
    }
}

// What the relay does with a datagram received on a socket (lock held).
void received(Sock& s, const sockaddr_in& from, const uint8_t* d, size_t n)
{
    s.rx++;
    g.rx++;
    g.dirty = true;
    // The direction follows from the socket's own address, not from the sender: what arrives on
    // the relay's address is from the DSP.
    if (!s.mc && s.addr == g.relayAddr)
        fromDsp(s, d, n);
    else
        fromNetwork(s, from, d, n);
}

// Takes what one socket holds, a batch per system call, under the lock (a request may close
// the socket meanwhile).
void serveSock(int num, uint32_t serial)
{
    constexpr unsigned kBatch = 16;
    uint8_t bufs[kBatch][2048];
    sockaddr_in froms[kBatch];
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    // At most 64 datagrams at a time, so that one busy socket does not keep the thread from the
    // others. What remains is reported again, as the sockets are watched by level.
    for (int round = 0; round < 4; round++) {
        std::lock_guard<std::mutex> lk(g.lock);
        // Looked up anew in each round, because the lock was free in between and the socket may
        // have been closed or its number given to another. The serial tells these cases apart.
        Sock* s = findSock(num);
        if (!s || s->serial != serial)
            return;
        sim_batch_prepare(msgs, iov, bufs, froms);
        int got = recvmmsg(s->fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0)
            return;
        for (int i = 0; i < got; i++) {
            // A datagram longer than its 2048-byte buffer has lost its end, so it is counted as
            // received and dropped without being forwarded.
            if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
                s->rx++;
                g.rx++;
                g.dirty = true;
                s->drop++;
                g.drop++;
                continue;
            }
            received(*s, froms[i], bufs[i], msgs[i].msg_len);
        }
        // A batch that was not filled means the socket was empty, which saves one more call just
        // to learn that.
        if ((unsigned)got < kBatch)
            return;
    }
}

void loop()
{
    openTexts();
    // Requests for a snapshot come as writes to relay_dump. The directory is watched, not the
    // file, because writeFile replaces the file by a rename and a watch on it would stay with the
    // old one.
    int ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    std::string dir = root() + "/proc/driver";
    if (ino >= 0 && !root().empty()) {
        inotify_add_watch(ino, dir.c_str(), IN_CLOSE_WRITE);
        addKey(ino, kKeyDump);
    }
    epoll_event evs[64];
    // Set one second back so that the first change is written at once.
    auto lastText = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    while (g.running.load()) {
        // Without the read hook, texts that changed are rewritten at most every 20 ms: the
        // counters move with every datagram.
        int timeout = -1;
        if (!g.readHook.load()) {
            std::lock_guard<std::mutex> lk(g.lock);
            if (g.dirty) {
                // The time since the last write is cut to whole milliseconds, so the wait is never
                // too short: after 5.7 ms it counts as 5, the timeout is 15 and the texts are due
                // on waking. A clean relay waits without limit for an event.
                auto since = std::chrono::steady_clock::now() - lastText;
                auto left =
                    std::chrono::milliseconds(20) - std::chrono::duration_cast<std::chrono::milliseconds>(since);
                timeout = left.count() > 0 ? (int)left.count() : 0;
            }
        }
        int n = epoll_wait(g.ep, evs, 64, timeout);
        for (int k = 0; k < n; k++) {
            uint64_t key = evs[k].data.u64;
            // The counter is read to clear it, or the wait would return at once again and again.
            // The pass through the loop is what the waker wanted.
            if (key == kKeyWake) {
                uint64_t v;
                ssize_t r = read(g.wake, &v, sizeof v);
                (void)r;
            } else if (key == kKeyReads) {
                serveReads();
            } else if (key == kKeyDump) {
                alignas(inotify_event) char ev[4096];
                ssize_t r = read(ino, ev, sizeof ev);
                bool dump = false;
                // Events vary in length: each header tells how long the name after it is, and the
                // offset moves by both. Several writes found in one read lead to one look at the
                // file, which then holds the latest line.
                for (ssize_t off = 0; r > 0 && off + (ssize_t)sizeof(inotify_event) <= r;) {
                    const inotify_event* e = (const inotify_event*)(ev + off);
                    if (e->len && std::strcmp(e->name, "relay_dump") == 0)
                        dump = true;
                    off += (ssize_t)(sizeof(inotify_event) + e->len);
                }
                if (dump) {
                    std::lock_guard<std::mutex> lk(g.lock);
                    dumpRequest();
                }
            } else {
                // The key is taken apart as watchSock built it, with the serial above and the
                // socket number below.
                serveSock((int)(uint32_t)key, (uint32_t)(key >> 32));
            }
        }
        if (!g.readHook.load()) {
            auto now = std::chrono::steady_clock::now();
            std::lock_guard<std::mutex> lk(g.lock);
            // The time is tested again, since a datagram may have ended the wait early. Under
            // steady traffic this makes many datagrams share one rewrite.
            if (g.dirty && now - lastText >= std::chrono::milliseconds(20)) {
                refreshTexts();
                lastText = now;
            }
        }
    }
    if (ino >= 0) {
        epoll_ctl(g.ep, EPOLL_CTL_DEL, ino, nullptr);
        close(ino);
    }
    closeTexts();
}

// ---- requests -----------------------------------------------------------------------------

// Copies a record of exactly len bytes from the caller; false when it is not all there.
bool fetch(unsigned long arg, uint8_t* rec, size_t len) { return sim_user_copy_from(rec, (const void*)arg, len) == 0; }

bool socketNumberOk(int32_t num) { return num >= 0 && num < 65536; }

// An item equal to one kept (by `same`) replaces it; else it is added while the table has
// room. The relay's texts change either way.
template <class T, class Same>
long keepItem(std::vector<T>& table, T item, size_t max, Same same)
{
    // A replacement takes the place of the old item, keeps its position and starts with new
    // counters. A full table still accepts replacements and gives -ENOSPC only for a new item. The
    // caller holds the lock.
    auto it = std::find_if(table.begin(), table.end(), same);
    if (it != table.end()) {
        *it = std::move(item);
    } else {
        if (table.size() >= max)
            return -ENOSPC;
        table.push_back(std::move(item));
    }
    changed();
    return 0;
}

long reqInit(const uint8_t* r)
{
    // Bytes 12 to 15 hold the DSP's port range and bytes 24 to 27 the network's, both with the
    // last port included. The comparisons are made in int, so ports near 65535 do not wrap. Ports
    // 5000 to 5127 are 128 and fit; up to 5128 is refused.
    uint16_t df = le16(r + 12), dl = le16(r + 14), nf = le16(r + 24), nl = le16(r + 26);
    // At most 32 channels of four ports on each side, counted the same on both.
    if (le32(r) != 2 || dl + 1 < df || nl + 1 < nf || dl + 1 - df > 128 || dl - df != nl - nf)
        return -EINVAL;
    g.inited = true;
    g.relayAddr = le32(r + 8);
    g.boardAddr = le32(r + 20);
    g.dspFirst = df;
    g.dspLast = dl;
    g.netFirst = nf;
    g.netLast = nl;
    changed();
    return 0;
}

long reqBind(void* file, const uint8_t* r)
{
    int32_t num = (int32_t)le32(r);
    uint32_t flags = le32(r + 4), addr = le32(r + 8);
    uint16_t port = le16(r + 12);
    if (!g.inited)
        return -ENODEV;
    if (!socketNumberOk(num))
        return -EBADF;
    if (sim_kdev_passed_fd() < 0)
        return -ENOTSOCK;
    if ((flags != 0x20 && flags != 0x30) || r[16] != 6)
        return -EINVAL;
    // The address decides the side, and the port must lie in the range RQ_INIT gave for it.
    // fromDsp relies on this when it derives the network port from the DSP port.
    bool dsp = addr == g.relayAddr && port >= g.dspFirst && port <= g.dspLast;
    bool net = addr == g.boardAddr && port >= g.netFirst && port <= g.netLast;
    if (!dsp && !net)
        return -EADDRNOTAVAIL;
    // Neither the number nor the address and port may be in use: findBound returns the first match
    // only, so a second socket there would not be found.
    if (findSock(num) || findBound(addr, port))
        return -EADDRINUSE;
    if (g.socks.size() >= kMaxSockets)
        return -ENOSPC;
    int fd = sim_kdev_passed_fd();
    int type = 0, domain = 0;
    socklen_t l = sizeof type;
    // The passed descriptor must be an IPv4 datagram socket before it is bound. l is set again
    // because getsockopt writes the returned size into it.
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &l) != 0 || type != SOCK_DGRAM ||
        (l = sizeof domain, getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &l)) != 0 || domain != AF_INET)
        return -ENOTSOCK;
    sockaddr_in a = sin(addr, port);
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0)
        return -errno;
    Sock s;
    s.num = num;
    s.owner = file;
    // The descriptor is taken over only once bind has succeeded; from then on dropSock closes it.
    // The refusals above leave it where it was.
    s.fd = sim_kdev_take_passed_fd();
    s.flags = flags;
    s.addr = addr;
    s.port = port;
    std::memcpy(s.mac, r + 17, 6);
    // Watched only after it is in the map, since watchSock writes the serial into the kept copy,
    // the one serveSock compares.
    watchSock(g.socks[num] = std::move(s));
    changed();
    return 0;
}

long reqMcAdd(void* file, const uint8_t* r, size_t have)
{
    int32_t num = (int32_t)le32(r);
    uint32_t flags = le32(r + 4), group = le32(r + 8);
    uint16_t port = le16(r + 12);
    if (!g.inited)
        return -ENODEV;
    if (!socketNumberOk(num))
        return -EBADF;
    if ((flags != 0 && flags != 12) || r[16] != 6 || (group >> 28) != 0xE || port == 0)
        return -EINVAL;
    // A transmit request needs the second address block as well, so its presence is checked before
    // fields from it are used. Its port must be a network-side one, as fromDsp compares it with
    // the port it derives.
    if (flags == 12 && (have < 39 || r[32] != 6))
        return -EINVAL;
    uint16_t txPort = flags == 12 ? le16(r + 28) : 0;
    if (flags == 12 && (le32(r + 24) != g.boardAddr || txPort < g.netFirst || txPort > g.netLast))
        return -EADDRNOTAVAIL;
    Sock* s = findSock(num);
    if (s) {
        // A relay shared by another port: the same group and port only.
        if (!s->mc || s->group != group || s->port != port)
            return -EADDRINUSE;
    } else {
        if (g.socks.size() >= kMaxSockets)
            return -ENOSPC;
        int fd = sim_kdev_passed_fd();
        int type = 0;
        socklen_t l = sizeof type;
        if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &l) != 0 || type != SOCK_DGRAM)
            return -ENOTSOCK;
        int on = 1;
        // Must be set before bind; it lets several sockets share the same group and port.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a = sin(group, port);
        if (bind(fd, (sockaddr*)&a, sizeof a) != 0)
            return -errno;
        ip_mreq m;
        m.imr_multiaddr.s_addr = htonl(group);
        m.imr_interface.s_addr = htonl(g.boardAddr);
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
            return -errno;
        Sock ns;
        ns.num = num;
        ns.owner = file;
        ns.fd = sim_kdev_take_passed_fd();
        ns.flags = flags;
        ns.mc = true;
        ns.group = group;
        ns.port = port;
        std::memcpy(ns.mac, r + 17, 6);
        // The map holds its own copy, so the pointer is fetched again for watchSock and the
        // transmit step below, which work on new and existing sockets alike.
        g.socks[num] = std::move(ns);
        s = findSock(num);
        watchSock(*s);
    }
    if (flags == 12) {
        // Repeating the request with other ports gathers streams on one multicast socket; the same
        // port twice is kept once. A socket first added for receive becomes a transmit one here.
        s->flags = 12;
        if (std::find(s->txPorts.begin(), s->txPorts.end(), txPort) == s->txPorts.end())
            s->txPorts.push_back(txPort);
        // What the board sends to the group leaves by the board's own interface.
        Sock* net = findBound(g.boardAddr, txPort);
        in_addr ifa;
        ifa.s_addr = htonl(g.boardAddr);
        if (net)
            setsockopt(net->fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
    }
    changed();
    return 0;
}

long reqMcDel(const uint8_t* r, size_t have)
{
    int32_t num = (int32_t)le32(r);
    uint32_t flags = le32(r + 4);
    if (!socketNumberOk(num))
        return -EBADF;
    if (flags != 0 && flags != 12)
        return -EINVAL;
    if (flags == 12 && have < 23)
        return -EINVAL;
    Sock* s = findSock(num);
    // Only a multicast socket can be removed this way; a unicast one goes with its opener. The
    // whole socket goes, together with its entries and the stream ports gathered on it.
    if (!s || !s->mc)
        return -EBADF;
    dropSock(num);
    changed();
    return 0;
}

long reqAdd(const uint8_t* r)
{
    Entry e;
    e.recv = (int32_t)le32(r);
    e.rtcp = le32(r + 4);
    e.srcAddr = le32(r + 8);
    e.srcPort = le16(r + 12);
    std::memcpy(e.srcMac, r + 17, 6);
    e.dstAddr = le32(r + 24);
    e.dstPort = le16(r + 28);
    std::memcpy(e.dstMac, r + 33, 6);
    e.tos = r[40];
    e.kind = le32(r + 44);
    if (!socketNumberOk(e.recv))
        return -EBADF;
    Sock* s = findSock(e.recv);
    if (!s)
        return -EBADF;
    if (e.rtcp > 1 || (e.kind != 1 && e.kind != 2) || r[16] != 6 || r[32] != 6 || e.dstAddr == 0 || e.dstPort == 0)
        return -EINVAL;
    // The source must be a bound unicast socket now, as it is the one that sends. The receiving
    // socket named by recv may be either kind.
    if (!findBound(e.srcAddr, e.srcPort))
        return -EADDRNOTAVAIL;
    // The receiving socket and the destination identify an entry. Adding it again with another
    // source or type of service replaces it, so a destination does not get the same datagram
    // twice.
    return keepItem(g.entries, e, kMaxEntries, [&](const Entry& o) {
        return o.recv == e.recv && o.dstAddr == e.dstAddr && o.dstPort == e.dstPort;
    });
}

long reqDel(const uint8_t* r)
{
    int32_t num = (int32_t)le32(r);
    uint32_t addr = le32(r + 4);
    uint16_t port = le16(r + 8);
    if (!socketNumberOk(num) || !findSock(num))
        return -EBADF;
    // The size before shows whether something was removed; with no match the caller gets -ENOENT.
    size_t before = g.entries.size();
    g.entries.erase(
        std::remove_if(g.entries.begin(), g.entries.end(),
                       [&](const Entry& e) { return e.recv == num && e.dstAddr == addr && e.dstPort == port; }),
        g.entries.end());
    changed();
    return g.entries.size() == before ? -ENOENT : 0;
}

long reqCrypt(unsigned long arg, const uint8_t* r)
{
    uint32_t op = le32(r), alg = le32(r + 4), len = le32(r + 4104), keyLen = le32(r + 4172), ivLen = le32(r + 4208);
    int cipher = 0;
    // Bit 2 is set aside to choose the cipher and is required below. A key length that does not
    // fit leaves cipher at 0, which is refused before the block size is used as a divisor.
    switch (alg & ~2u) {
    case 0x8000:
        cipher = keyLen == 8 ? RELAY_DES : 0;
        break;
    case 0x10000:
        cipher = keyLen == 24 ? RELAY_3DES : 0;
        break;
    case 0x100000:
        cipher = keyLen == 16 || keyLen == 24 || keyLen == 32 ? RELAY_AES : 0;
        break;
    default:
        break;
    }
    if ((op != 17 && op != 18) || !(alg & 2) || !cipher || ivLen != 8 || len == 0 || len > kCryptData ||
        len % relay_cipher_block(cipher))
        return -EINVAL;
    uint8_t out[kCryptData];
    // Operation 17 encrypts and 18 decrypts. The IV is 8 bytes for each cipher, so for AES
    // relay_cbc fills its second half with zeros. The result reaches the caller only when the
    // whole run succeeded.
    int rc = relay_cbc(cipher, op == 17, r + 4108, keyLen, r + 4176, 8, r + 8, out, len);
    if (rc != 0)
        return rc;
    g.crypts++;
    changed();
    if (sim_user_copy_to((uint8_t*)arg + 2056, out, len))
        return -EFAULT;
    return 0;
}

long reqIpsec(const uint8_t* r)
{
    Sa a;
    a.op = le32(r);
    a.addr = le32(r + 4);
    a.port = le16(r + 8);
    a.spi = le32(r + 12);
    a.alg = le32(r + 16);
    a.keyLen = le32(r + 84);
    if (a.op > 7 || a.port == 0)
        return -EINVAL;
    bool tx = (a.op & 1) != 0;
    // Algorithm 0 asks for removal. Here the SPI must match too, so a late removal of an old
    // association does not hit the one that has replaced it.
    if (a.alg == 0) {
        for (auto it = g.sas.begin(); it != g.sas.end(); ++it)
            if (((it->op & 1) != 0) == tx && it->addr == a.addr && it->port == a.port && it->spi == a.spi) {
                g.sas.erase(it);
                changed();
                return 0;
            }
        return -ENOENT;
    }
    // Each algorithm has one key length, checked before the copy into the 24-byte key.
    if (a.spi == 0 || !((a.alg == 0x8002 && a.keyLen == 8) || (a.alg == 0x10002 && a.keyLen == 24)))
        return -EINVAL;
    std::memcpy(a.key, r + 20, a.keyLen);
    // The SPI is not part of the comparison: a new key for the same direction, address and port
    // takes the old one's place, and its sequence starts again from 0.
    return keepItem(g.sas, a, kMaxSas,
                    [&](const Sa& o) { return ((o.op & 1) != 0) == tx && o.addr == a.addr && o.port == a.port; });
}

long reqSrtp(const uint8_t* r)
{
    Srtp c;
    c.flags = le32(r);
    c.addr = le32(r + 4);
    c.port = le16(r + 8);
    // Without bit 2 the SSRC in the record is not used, and 0 is kept.
    c.ssrc = (c.flags & 2) ? le32(r + 108) : 0;
    bool add = le32(r + 12) != 0;
    if (c.flags & ~6u)
        return -EINVAL;
    if (add) {
        // Only the suite the board uses: 16-byte key, 14-byte salt.
        if (le32(r + 12) != 0x5038200Bu)
            return -EINVAL;
        // libsrtp takes the master key and salt as one run of 30 bytes, while the record has them
        // apart, at bytes 43 and 75.
        uint8_t keySalt[30];
        std::memcpy(keySalt, r + 43, 16);
        std::memcpy(keySalt + 16, r + 75, 14);
        // An all-zero key and salt protects nothing: refused rather than sent in the clear
        // under the name of SRTP.
        if (std::all_of(keySalt, keySalt + 30, [](uint8_t b) { return b == 0; })) {
            std::fprintf(stderr, "relay: SRTP context with an all-zero key refused\n");
            return -EINVAL;
        }
        srtp_policy_t pol;
        std::memset(&pol, 0, sizeof pol);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&pol.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&pol.rtcp);
        // With a specific SSRC the session accepts that one only. The wildcard depends on
        // direction: outbound sessions protect and inbound ones unprotect, and libsrtp makes a
        // stream for each SSRC as it appears.
        if (c.flags & 2) {
            pol.ssrc.type = ssrc_specific;
            pol.ssrc.value = c.ssrc;
        } else {
            pol.ssrc.type = (c.flags & 4) ? ssrc_any_outbound : ssrc_any_inbound;
        }
        // The policy only points at keySalt, so the buffer must stay intact until srtp_create has
        // returned; it is cleared right after, on failure too.
        pol.key = keySalt;
        pol.window_size = 128;
        srtp_t session = nullptr;
        srtp_err_status_t st = srtp_create(&session, &pol);
        std::memset(keySalt, 0, sizeof keySalt);
        if (st != srtp_err_status_ok)
            return -EINVAL;
        // From here the shared pointer owns the session, so it is also freed when the table turns
        // out to be full.
        c.session = SrtpSession(session, srtp_dealloc);
    }
    // Direction, address and port identify a context, for replacing and for removing. The SSRC is
    // left out, so a stream that changes its SSRC takes over its old context.
    auto same = [&](const Srtp& o) { return (o.flags & 4) == (c.flags & 4) && o.addr == c.addr && o.port == c.port; };
    if (add)
        return keepItem(g.srtp, c, kMaxSrtp, same);
    auto it = std::find_if(g.srtp.begin(), g.srtp.end(), same);
    if (it == g.srtp.end())
        return -ENOENT;
    g.srtp.erase(it);
    changed();
    return 0;
}

long reqText(unsigned long arg, const uint8_t* r)
{
    uint32_t which = le32(r), room = le32(r + 4);
    std::string t;
    switch (which) {
    case 0:
        t = textPorts();
        break;
    case 1:
        t = textStat();
        break;
    case 2:
        t = textCrypt();
        break;
    case 3:
        t = textSrtp();
        break;
    default:
        return -EINVAL;
    }
    // The text is cut to the smallest of its own length, the caller's room and the fixed limit,
    // and no terminating zero is added. The caller learns the length from byte 4, which is written
    // after the text.
    size_t n = std::min<size_t>({t.size(), room, kTextRoom});
    uint8_t len[4];
    putLe32(len, (uint32_t)n);
    if ((n && sim_user_copy_to((uint8_t*)arg + 8, t.data(), n)) || sim_user_copy_to((uint8_t*)arg + 4, len, 4))
        return -EFAULT;
    return 0;
}

// Record lengths: what each request reads at least.
size_t recordLength(unsigned cmd)
{
    // 0 stands for an unknown code, and relayIoctl answers it with -ENOTTY before reading anything
    // from the caller.
    switch (cmd) {
    case RQ_INIT:
        return 28;
    case RQ_BIND:
        return 23;
    case RQ_MC_ADD:
        return 23;
    case RQ_MC_DEL:
        return 8;
    case RQ_ADD:
        return 48;
    case RQ_DEL:
        return 13;
    case RQ_GET:
        return 24;
    case RQ_SET:
        return 8;
    case RQ_FREE_ALL:
        return 6;
    case RQ_TEXT:
        return 8;
    case RQ_SSRC:
        return 8;
    case RQ_CRYPT:
        return kCryptRec;
    case RQ_IPSEC:
        return kIpsecRec;
    case RQ_CRYPT_FREE:
        return 8;
    case RQ_SRTP:
        return kSrtpRec;
    case RQ_SRTP_RELEASE:
        return 16;
    default:
        return 0;
    }
}

long relayIoctl(void* file, unsigned int cmd, unsigned long arg)
{
    size_t need = recordLength(cmd);
    if (!need)
        return -ENOTTY;
    sim_ureq* u = sim_ureq_get();
    size_t have = u ? u->valid : 0;
    // The multicast requests of transmit are longer; take what the caller has of them.
    size_t want = (cmd == RQ_MC_ADD || cmd == RQ_MC_DEL) ? std::min<size_t>(std::max(have, need), 40) : need;
    // At least 40 zeroed bytes, so a handler that looks at the optional part of a short record
    // reads zeros.
    std::vector<uint8_t> rec(std::max<size_t>(want, 40), 0);
    // The record is copied before the lock is taken, so the forwarding thread does not wait for
    // the caller's memory.
    if (have < need || !fetch(arg, rec.data(), want))
        return -EFAULT;
    std::lock_guard<std::mutex> lk(g.lock);
    // Kept before the request is carried out, so refused ones are listed too. Beyond 64 the oldest
    // goes.
    g.reqs.emplace_back(cmd, std::vector<uint8_t>(rec.begin(), rec.begin() + (long)want));
    if (g.reqs.size() > kKeepReqs)
        g.reqs.pop_front();
    switch (cmd) {
    case RQ_INIT:
        return reqInit(rec.data());
    case RQ_BIND:
        return reqBind(file, rec.data());
    case RQ_MC_ADD:
        return reqMcAdd(file, rec.data(), want);
    case RQ_MC_DEL:
        return reqMcDel(rec.data(), want);
    case RQ_ADD:
        return reqAdd(rec.data());
    case RQ_DEL:
        return reqDel(rec.data());
    // The mode goes back into the caller's own record, at byte 20.
    case RQ_GET: {
        int32_t num = (int32_t)le32(rec.data());
        Sock* s = socketNumberOk(num) ? findSock(num) : nullptr;
        if (!s)
            return -EBADF;
        uint8_t m[4];
        putLe32(m, s->mode);
        return sim_user_copy_to((uint8_t*)arg + 20, m, 4) ? -EFAULT : 0;
    }
    case RQ_SET:
    case RQ_SSRC: {
        int32_t num = (int32_t)le32(rec.data());
        Sock* s = socketNumberOk(num) ? findSock(num) : nullptr;
        if (!s)
            return -EBADF;
        // Mode and SSRC are set by separate requests, and each leaves the other value alone.
        if (cmd == RQ_SET)
            s->mode = le32(rec.data() + 4);
        else
            s->ssrc = le32(rec.data() + 4);
        changed();
        return 0;
    }
    case RQ_FREE_ALL:
        // Only the forwarding entries go; sockets, associations and SRTP contexts stay.
        g.entries.clear();
        changed();
        return 0;
    case RQ_TEXT:
        return reqText(arg, rec.data());
    case RQ_CRYPT:
        return reqCrypt(arg, rec.data());
    case RQ_IPSEC:
        return reqIpsec(rec.data());
    case RQ_CRYPT_FREE: {
        uint32_t dir = le32(rec.data());
        if (dir > 1)
            return -EINVAL;
        // The direction is 0 for receive or 1 for transmit, and all associations of that direction
        // go at once.
        g.sas.erase(std::remove_if(g.sas.begin(), g.sas.end(), [&](const Sa& a) { return (a.op & 1) == dir; }),
                    g.sas.end());
        changed();
        return 0;
    }
    case RQ_SRTP:
        return reqSrtp(rec.data());
    case RQ_SRTP_RELEASE: {
        uint32_t which = le32(rec.data());
        // Here the direction is given as the flag bit itself: 0 for receive, 4 for transmit.
        if (which != 0 && which != 4)
            return -EINVAL;
        g.srtp.erase(
            std::remove_if(g.srtp.begin(), g.srtp.end(), [&](const Srtp& c) { return (c.flags & 4) == which; }),
            g.srtp.end());
        changed();
        return 0;
    }
    default:
        return -ENOTTY;
    }
}

int relayOpen(void*) { return 0; }

// The opener's sockets go with it (a reset or gwapp's end).
int relayRelease(void* file)
{
    std::lock_guard<std::mutex> lk(g.lock);
    // The numbers are collected first because dropSock erases from the map, which would invalidate
    // the iterator of the running loop.
    std::vector<int> mine;
    for (auto& kv : g.socks)
        if (kv.second.owner == file)
            mine.push_back(kv.first);
    for (int n : mine)
        dropSock(n);
    // With the last socket gone the relay returns to its state before RQ_INIT, so keys and
    // contexts do not pass to the next user, who must initialise again. While another opener still
    // has sockets, all of this stays.
    if (g.socks.empty()) {
        g.entries.clear();
        g.sas.clear();
        g.srtp.clear();
        g.dump.armed = false;
        g.inited = false;
    }
    changed();
    return 0;
}

long relayRead(void*, char*, size_t) { return -EINVAL; }
long relayWrite(void*, const char*, size_t) { return -EINVAL; }

const sim_kdev_ops kOps = {relayOpen, relayRelease, relayRead, relayWrite, relayIoctl};

std::string hex(const std::vector<uint8_t>& v)
{
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s += k[b >> 4];
        s += k[b & 15];
    }
    return s;
}

// "relay reqs": the count and codes of the requests kept (the last 64); "relay req K": the
// K-th last (1 = the newest) as "code=N len=L HEX"; "relay clear"; "relay stat"; "relay sync";
// "relay texts".
int ctlRelay(int argc, char** argv, char* reply, size_t size)
{
    // Runs in the caller's thread, so the lock is held for the whole command; the sync command
    // writes the files from here and not from the forwarding thread.
    std::lock_guard<std::mutex> lk(g.lock);
    std::string sub = argc > 1 ? argv[1] : "help";
    if (sub == "reqs") {
        std::string s = "count=" + std::to_string(g.reqs.size()) + " codes=";
        for (size_t i = 0; i < g.reqs.size(); i++)
            s += (i ? "," : "") + std::to_string(g.reqs[i].first);
        std::snprintf(reply, size, "%s", s.c_str());
        return 0;
    }
    if (sub == "req" && argc > 2) {
        long k = std::strtol(argv[2], nullptr, 10);
        // K counts back from the newest: with 5 kept, 1 is index 4 and 5 is index 0. Zero and
        // numbers beyond the count are refused before the index is formed.
        if (k < 1 || (size_t)k > g.reqs.size()) {
            std::snprintf(reply, size, "no such request");
            return 1;
        }
        const auto& r = g.reqs[g.reqs.size() - (size_t)k];
        std::snprintf(reply, size, "code=%u len=%zu %s", r.first, r.second.size(), hex(r.second).c_str());
        return 0;
    }
    if (sub == "clear") {
        // Clears the list of kept requests only; counters and tables are not touched.
        g.reqs.clear();
        std::snprintf(reply, size, "cleared");
        return 0;
    }
    if (sub == "stat") {
        std::snprintf(reply, size,
                      "rx=%lu tx=%lu drop=%lu drop_ssrc=%lu mc_gen=%lu sockets=%zu "
                      "entries=%zu sas=%zu srtp=%zu drop_srtp=%lu",
                      g.rx, g.tx, g.drop, g.dropSsrc, g.mcGen, g.socks.size(), g.entries.size(), g.sas.size(),
                      g.srtp.size(), g.dropSrtp);
        return 0;
    }
    if (sub == "sync") {
        // The texts as they stand now (tests read them right after).
        refreshTexts();
        std::snprintf(reply, size, "written");
        return 0;
    }
    if (sub == "texts") {
        // How the texts are made: as a reader opens one, or rewritten when one changed.
        std::snprintf(reply, size, "%s", g.readHook.load() ? "on open" : "on change");
        return 0;
    }
    std::snprintf(reply, size, "relay reqs | req K | clear | stat | sync | texts");
    return sub == "help" ? 0 : 1;
}

} // namespace

extern "C" {

// The direct way in for the DSP's datagrams, without a socket in between. 1 means the relay took
// it, even if it is then dropped for want of an entry; 0 means no socket of the relay is bound
// there.
int sim_relay_from_dsp(uint32_t addr, uint16_t port, const uint8_t* data, size_t len)
{
    std::lock_guard<std::mutex> lk(g.lock);
    if (!g.inited || addr != g.relayAddr)
        return 0;
    Sock* s = findBound(addr, port);
    if (!s || s->mc)
        return 0;
    // The forwarding thread rewrites changed texts on its own wakes, and this datagram did
    // not wake it.
    bool wasDirty = g.dirty;
    // The sender's address stays empty, as fromDsp does not use it. dirty is read before this call
    // because received sets it: if it was set already, the thread has been woken or is waiting
    // with a timeout, and no second wake is needed.
    received(*s, sockaddr_in{}, data, len);
    if (!wasDirty && !g.readHook.load())
        wakeThread();
    return 1;
}

void sim_relay_set_dsp_delivery(sim_relay_dsp_delivery fn)
{
    // The lock keeps the function from being exchanged while a datagram is on its way to it. Null
    // is allowed and sends all DSP datagrams through the sockets.
    std::lock_guard<std::mutex> lk(g.lock);
    g.toDsp = fn;
}

int sim_relay_init(void)
{
    sim_ctl_register("relay", ctlRelay);
    static std::once_flag srtpOnce;
    // libsrtp must be initialised before reqSrtp creates a session, and once is enough for the
    // process.
    std::call_once(srtpOnce, [] { srtp_init(); });
    if (g.wake < 0)
        g.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The eventfd and the wait set are made once and kept over a stop, so the relay can be started
    // again. Both must exist before the thread starts and before a bind adds a socket.
    if (g.ep < 0) {
        g.ep = epoll_create1(EPOLL_CLOEXEC);
        addKey(g.wake, kKeyWake);
    }
    // The exchange starts one thread however often this is called.
    if (!g.running.exchange(true))
        g.thread = std::thread(loop);
    // The device is registered last, when the wait set its requests rely on exists.
    return sim_kdev_register(SIM_MAJOR_RELAY, "devNetc", &kOps, nullptr);
}

void sim_relay_stop(void)
{
    // The flag is cleared before the wake, so the thread finds it on its next pass. The join must
    // happen without the lock, because the thread takes it on its way out in closeTexts.
    if (g.running.exchange(false)) {
        wakeThread();
        if (g.thread.joinable())
            g.thread.join();
    }
    // Sockets are closed only after the thread has ended. As in relayRelease, their numbers are
    // gathered before the map is changed.
    std::lock_guard<std::mutex> lk(g.lock);
    std::vector<int> all;
    for (auto& kv : g.socks)
        all.push_back(kv.first);
    for (int n : all)
        dropSock(n);
}

} // extern "C"
