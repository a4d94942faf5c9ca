// The board kernel's Ethernet driver's private requests: default gateway, VLAN tags, time
// difference, the thread-name and revision registry and the DSP memory areas.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/eth_registry.h"
#include "sim/sim_ctl.h"
#include "sim/sim_devices.h"
#include "sim/sim_kdev.h"

namespace {

constexpr size_t kMaxEntries = 256;
constexpr size_t kMaxText = 255;

struct Entry {
    uint32_t pid;
    uint32_t tid;
    std::string name;
};

// lock covers the other fields, since requests and control commands can come from different
// threads.
struct Eth {
    std::mutex lock;
    std::vector<Entry> registry;
    std::string revision;
    bool hasTag[2] = {false, false}; // eth0, wan0
    uint32_t tag[2] = {0, 0};
    bool hasDiff = false;
    int32_t diff = 0;
    uint32_t (*gateway)(void) = nullptr;
};

Eth& eth()
{
    static Eth e;
    return e;
}

// Numbers in the caller's buffer and the VLAN word are little-endian, while the length fields, the
// gateway address and the time difference are big-endian; the two kinds of helper must not be
// swapped.
uint32_t get32le(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }
void put32le(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// The interface named in the request: 0 eth0, 1 wan0, -1 another or not terminated.
int ifIndex(const uint8_t* ifr)
{
    // Checked first so that strcmp cannot run past the name field.
    if (!memchr(ifr, 0, ETH_IFNAMSIZ))
        return -1;
    if (std::strcmp((const char*)ifr, "eth0") == 0)
        return 0;
    if (std::strcmp((const char*)ifr, "wan0") == 0)
        return 1;
    return -1;
}

// The caller must hold e.lock. The command is the first byte of the request and the buffer length
// lies at offset 5. Answers are written over the same memory, which the server sends back.
long registry(Eth& e, uint8_t* ifr, size_t ifrLen, uint8_t* buf, size_t bufCap)
{
    if (ifrLen < ETH_REQ_DATA + sizeof(ETH_REGISTRY_REQ))
        return -EINVAL;
    uint8_t* req = ifr + ETH_REQ_DATA;
    uint8_t cmd = req[0];
    uint32_t len = eth_get_be32(req + 5);
    if (len > bufCap)
        return -EFAULT; // the driver's copy from the caller would fault
    switch (cmd) {
    case ETH_REG_SET_NAME: {
        // The buffer is pid, tid and the name: a length of 13 carries a five-character name.
        // Testing for 8 first keeps len - 8 from wrapping around.
        if (len < 8 || len - 8 > kMaxText)
            return -EINVAL;
        Entry n{get32le(buf), get32le(buf + 4), std::string((const char*)buf + 8, len - 8)};
        n.name = n.name.substr(0, std::strlen(n.name.c_str())); // up to an embedded NUL
        // A known pid and tid pair is renamed in place, so it stays listed once and can be renamed
        // even when the registry is full.
        for (Entry& x : e.registry) {
            if (x.pid == n.pid && x.tid == n.tid) {
                x.name = n.name;
                return 0;
            }
        }
        if (e.registry.size() >= kMaxEntries)
            return -ENOSPC;
        e.registry.push_back(n);
        return 0;
    }
    case ETH_REG_DELETE: {
        if (len < 8)
            return -EINVAL;
        uint32_t pid = get32le(buf), tid = get32le(buf + 4);
        for (size_t i = 0; i < e.registry.size(); i++) {
            // A pid of 0 matches any process, so the first entry with that tid goes; otherwise
            // both numbers must match.
            if (e.registry[i].tid == tid && (pid == 0 || e.registry[i].pid == pid)) {
                e.registry.erase(e.registry.begin() + (long)i);
                return 0;
            }
        }
        return -ENOENT;
    }
    case ETH_REG_GET: {
        if (len < 8)
            return -EINVAL;
        size_t room = len - 8;
        if (room > ETH_REG_NAME_ROOM)
            room = ETH_REG_NAME_ROOM;
        int32_t want = (int32_t)get32le(buf);
        const Entry* hit = nullptr;
        if (want < 0) {
            // Negative numbers list entries by position: -1 is index 0, -2 is index 1. Widening to
            // 64 bits keeps the negation from overflowing for the smallest 32-bit value. Positions
            // shift when an earlier entry is deleted.
            size_t n = (size_t)(-(int64_t)want - 1);
            if (n < e.registry.size())
                hit = &e.registry[n];
        } else {
            // Zero and above look up a pid; with several threads of one process, the one
            // registered first is returned.
            for (const Entry& x : e.registry) {
                if (x.pid == (uint32_t)want) {
                    hit = &x;
                    break;
                }
            }
        }
        if (!hit)
            return -ENOENT;
        size_t n = hit->name.size() < room ? hit->name.size() : room;
        // Returned so that a lookup by position also tells which process the entry belongs to.
        put32le(buf, hit->pid);
        std::memcpy(buf + 8, hit->name.data(), n);
        // The terminator is written if there is space and is not counted. With room 16 and a
        // five-character name, the NUL lands at offset 13 and the length returned is 13; a name
        // that fills the room has no terminator, so the length decides.
        if (n < room)
            buf[8 + n] = 0;
        eth_put_be32(req + 5, (uint32_t)(n + 8));
        return 0;
    }
    case ETH_REG_SET_REVISION:
        if (len > kMaxText)
            return -EINVAL;
        e.revision.assign((const char*)buf, len);
        e.revision = e.revision.substr(0, std::strlen(e.revision.c_str()));
        return 0;
    default:
        return -EINVAL;
    }
}

long mspmem(uint8_t* ifr, size_t ifrLen, uint8_t* buf, size_t bufCap)
{
    if (ifrLen < ETH_REQ_DATA + sizeof(ETH_MSPMEM_REQ))
        return -EINVAL;
    uint8_t* req = ifr + ETH_REQ_DATA;
    uint32_t len = eth_get_be32(req + 5);
    // The answer is two 32-bit words, base and length, so the buffer must hold 8 bytes whatever
    // area is asked for.
    if (len < 8 || len > bufCap)
        return -EINVAL;
    if (req[0] == ETH_MSP_NOT_USED) {
        put32le(buf, SIM_PHYS_MSP_BASE);
        put32le(buf + 4, SIM_PHYS_MSP_LEN);
    } else if (req[0] == ETH_MSP_SMI) {
        put32le(buf, SIM_PHYS_SMI_BASE);
        put32le(buf + 4, SIM_PHYS_SMI_LEN);
    } else
        return -EINVAL;
    eth_put_be32(req + 5, 8);
    return 0;
}

uint32_t bootenvGateway(void)
{
    uint32_t ip, gw, mask;
    sim_bootenv_netinfo(&ip, &gw, &mask);
    return gw;
}

int ctlVlan(int, char**, char* reply, size_t size)
{
    Eth& e = eth();
    std::lock_guard<std::mutex> g(e.lock);
    char a[16] = "none", b[16] = "none";
    if (e.hasTag[0])
        std::snprintf(a, sizeof a, "0x%04x", e.tag[0]);
    if (e.hasTag[1])
        std::snprintf(b, sizeof b, "0x%04x", e.tag[1]);
    std::snprintf(reply, size, "eth0=%s wan0=%s", a, b);
    return 0;
}

int ctlTimediff(int, char**, char* reply, size_t size)
{
    Eth& e = eth();
    std::lock_guard<std::mutex> g(e.lock);
    if (e.hasDiff)
        std::snprintf(reply, size, "%d", e.diff);
    else
        std::snprintf(reply, size, "none");
    return 0;
}

// "registry": "n=N pid:tid:name ..." (names shown as registered; spaces kept out by '_').
int ctlRegistry(int, char**, char* reply, size_t size)
{
    Eth& e = eth();
    std::lock_guard<std::mutex> g(e.lock);
    std::string s = "n=" + std::to_string(e.registry.size());
    for (const Entry& x : e.registry) {
        // Works on a copy, so the registered name keeps its spaces. A line break left in would end
        // the one-line reply early.
        std::string name = x.name;
        for (char& c : name)
            if (c == ' ' || c == '\n' || c == '\r')
                c = '_';
        s += " " + std::to_string(x.pid) + ":" + std::to_string(x.tid) + ":" + name;
    }
    std::snprintf(reply, size, "%s", s.c_str());
    return 0;
}

int ctlRevision(int, char**, char* reply, size_t size)
{
    Eth& e = eth();
    std::lock_guard<std::mutex> g(e.lock);
    std::snprintf(reply, size, "%s", e.revision.c_str());
    return 0;
}

} // namespace

extern "C" {

int sim_eth_init(void)
{
    sim_ctl_register("vlan", ctlVlan);
    sim_ctl_register("timediff", ctlTimediff);
    sim_ctl_register("registry", ctlRegistry);
    sim_ctl_register("revision", ctlRevision);
    return 0;
}

void sim_eth_power_up(void)
{
    // Clears what requests have set. The gateway source stays, as it is set through
    // sim_eth_set_gateway_source and not by a request.
    Eth& e = eth();
    std::lock_guard<std::mutex> g(e.lock);
    e.registry.clear();
    e.revision.clear();
    e.hasTag[0] = e.hasTag[1] = false;
    e.tag[0] = e.tag[1] = 0;
    e.hasDiff = false;
    e.diff = 0;
}

void sim_eth_set_gateway_source(uint32_t (*fn)(void))
{
    Eth& e = eth();
    std::lock_guard<std::mutex> g(e.lock);
    e.gateway = fn;
}

long sim_eth_request(unsigned int request, size_t ifrLen)
{
    sim_ureq* r = sim_ureq_get();
    // ifrLen is checked against valid before the subtraction below, which would otherwise wrap.
    // With 100 valid bytes and ifrLen 40, the buffer starts at offset 40 and holds 60.
    if (!r || ifrLen < ETH_IFNAMSIZ || ifrLen > r->valid)
        return -EFAULT;
    uint8_t* ifr = r->buf;
    uint8_t* buf = r->buf + ifrLen;
    size_t bufCap = r->valid - ifrLen;
    int ifx = ifIndex(ifr);
    Eth& e = eth();
    switch (request) {
    case ETH_GET_GATEWAY: {
        if (ifx != 0)
            return -ENODEV;
        if (ifrLen < ETH_REQ_DATA + 8)
            return -EINVAL;
        uint32_t (*fn)(void);
        {
            std::lock_guard<std::mutex> g(e.lock);
            // The pointer is copied under the lock and called after its release, so a source may
            // take its time or call into this driver without a deadlock.
            fn = e.gateway ? e.gateway : bootenvGateway;
        }
        uint32_t gw = fn();
        uint8_t* sa = ifr + ETH_REQ_DATA;
        // Laid out as an IPv4 socket address: family in the first two bytes, port left 0, address
        // in bytes 4 to 7 with the highest byte first.
        std::memset(sa, 0, 8);
        sa[0] = 2; // AF_INET in the board's order
        eth_put_be32(sa + 4, gw);
        return 0;
    }
    case ETH_SET_VLANTAG:
    case ETH_RESET_VLANTAG: {
        if (ifx < 0)
            return -ENODEV;
        if (ifrLen < ETH_REQ_DATA + 4)
            return -EINVAL;
        uint32_t word = get32le(ifr + ETH_REQ_DATA);
        // 0x6064 passes; 0x7064 has bit 12 set and is refused, as is 0x16064 for its upper half. A
        // reset is checked the same way, although its word is not kept.
        if (word & 0x1000u || word > 0xFFFFu)
            return -EINVAL; // bit 12 and the upper half are not part of a tag
        std::lock_guard<std::mutex> g(e.lock);
        e.hasTag[ifx] = request == ETH_SET_VLANTAG;
        e.tag[ifx] = request == ETH_SET_VLANTAG ? word : 0;
        return 0;
    }
    case ETH_SET_TIMEDIFF: {
        if (ifx != 0)
            return -ENODEV;
        if (ifrLen < ETH_REQ_DATA + 4)
            return -EINVAL;
        std::lock_guard<std::mutex> g(e.lock);
        e.hasDiff = true;
        // Taken as signed, so 0xFFFFF1F0 is stored as -3600.
        e.diff = (int32_t)eth_get_be32(ifr + ETH_REQ_DATA);
        return 0;
    }
    case ETH_REGISTRY: {
        if (ifx != 0)
            return -ENODEV;
        std::lock_guard<std::mutex> g(e.lock);
        return registry(e, ifr, ifrLen, buf, bufCap);
    }
    case ETH_MSPMEM:
        if (ifx != 0)
            return -ENODEV;
        // Needs no lock: the answer comes from constants and touches nothing in Eth.
        return mspmem(ifr, ifrLen, buf, bufCap);
    default:
        return -EOPNOTSUPP;
    }
}

} // extern "C"
