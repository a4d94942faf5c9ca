// Address resolution and echo by hand-built frames on raw packet sockets: the application
// learns a host's MAC (to send to it directly) and whether the host is there at all, without
// relying on the kernel's ARP cache; the console's ping sends one ICMP echo request.
//
// Lock order: the echo lock first, the ARP table's lock inside it. The ARP lock is held for a
// whole resolution, so a second caller waits for the first one's answer or time-out.
#include "platform/netlib.h"
#include "platform/pthread_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "platform/board_state.h"

XArpTable* g_tblArpSend = nullptr;
pthread_mutex_t* g_pmtxIcmpEcho = nullptr;
u16 g_seqIcmpReq = 0;

namespace {

pthread_mutex_t s_initGuard = PTHREAD_MUTEX_INITIALIZER;

const u8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The echo request's 32 data bytes: a to w, then a to i.
const u8 kEchoData[32] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p',
                          'q', 'r', 's', 't', 'u', 'v', 'w', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'};

// Milliseconds on the monotonic clock: a step of the time of day neither ends a wait early
// nor stretches it.
u64 monoMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u64)ts.tv_sec * 1000u + (u64)ts.tv_nsec / 1000000u;
}

int makeRecursive(pthread_mutex_t* m)
{
    pthread_mutexattr_t a;
    if (pthread_mutexattr_init(&a) != 0)
        return -1;
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
    return rc == 0 ? 0 : -1;
}

// A raw socket bound to one interface and one EtherType, non-blocking.
XArpDevice* allocDevice(const char* ifName, u16 etherType)
{
    if (!ifName)
        return nullptr;
    // Protocol 0 until bound: nothing is queued from other interfaces meanwhile.
    int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (s < 0)
        return nullptr;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifName);
    if (ioctl(s, SIOCGIFINDEX, &ifr) < 0) {
        close(s);
        return nullptr;
    }
    XArpDevice* d = static_cast<XArpDevice*>(calloc(1, sizeof(XArpDevice)));
    if (!d) {
        close(s);
        return nullptr;
    }
    d->fd = s;
    d->dev.ifIndex = ifr.ifr_ifindex;
    xxx_readDevAddrs(s, ifName, &d->dev);
    struct sockaddr_ll ll;
    memset(&ll, 0, sizeof ll);
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(etherType);
    ll.sll_ifindex = d->dev.ifIndex;
    int fl = fcntl(s, F_GETFL);
    if (bind(s, reinterpret_cast<struct sockaddr*>(&ll), sizeof ll) < 0 || fl < 0 ||
        fcntl(s, F_SETFL, fl | O_NONBLOCK) < 0) {
        close(s);
        free(d);
        return nullptr;
    }
    return d;
}

void freeDevice(XArpDevice* d)
{
    if (!d)
        return;
    close(d->fd);
    free(d);
}

// Reads frames from the device's socket until one is accepted or the time is up, waiting in
// poll() between bursts rather than spinning.
template <typename Accept>
i32 pollFrames(int fd, u8* buf, u32 timeoutMs, Accept accept)
{
    const u64 start = monoMs();
    for (;;) {
        for (;;) {
            ssize_t n = recv(fd, buf, XARP_RECV_MAX, 0);
            if (n <= 0)
                break;
            if (accept(buf, (u32)n))
                return 0;
        }
        u64 elapsed = monoMs() - start;
        if (elapsed >= timeoutMs)
            return -1;
        struct pollfd p = {fd, POLLIN, 0};
        int rc = poll(&p, 1, (int)(timeoutMs - elapsed));
        if (rc < 0 && errno != EINTR)
            return -1;
    }
}

// Drops frames queued since the last resolution, so that an answer proves the host is
// there now.
void drainSocket(int fd, u8* buf)
{
    while (recv(fd, buf, XARP_RECV_MAX, 0) > 0) {
    }
}

} // namespace

// ---------------------------------------------------------------------------------------

i32 xarp_initXArp()
{
    PthreadLockGuard g(&s_initGuard);
    if (g_tblArpSend)
        return 0;
    XArpTable* t = static_cast<XArpTable*>(calloc(1, sizeof(XArpTable)));
    if (!t)
        return -12;
    if (makeRecursive(&t->lock) != 0) {
        free(t);
        return -1;
    }
    t->buffer = static_cast<u8*>(calloc(1, XARP_BUF_SIZE));
    if (!t->buffer) {
        pthread_mutex_destroy(&t->lock);
        free(t);
        return -1;
    }
    g_tblArpSend = t;
    return 0;
}

XArpDevice* xarp_allocDevice(const char* ifName) { return allocDevice(ifName, 0x0806); }

void xarp_freeDevice(XArpDevice* d) { freeDevice(d); }

i32 xarp_sendArp(XArpDevice* d, u32 addrNet, u8* buffer)
{
    u8* f = buffer;
    memset(f, 0, 60);
    memcpy(f, kBroadcast, 6);
    memcpy(f + 6, d->dev.mac, 6);
    xxx_put16(f, 12, 0x0806);
    xxx_put16(f, 14, 1);
    xxx_put16(f, 16, 0x0800);
    f[18] = 6;
    f[19] = 4;
    xxx_put16(f, 20, 1);
    memcpy(f + 22, d->dev.mac, 6);
    memcpy(f + 28, &d->dev.ipAddr, 4); // both addresses are kept in network byte order
    memcpy(f + 32, kBroadcast, 6);
    memcpy(f + 38, &addrNet, 4);

    struct sockaddr_ll ll;
    memset(&ll, 0, sizeof ll);
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(0x0800);
    ll.sll_ifindex = d->dev.ifIndex;
    return (i32)sendto(d->fd, f, 60, 0, reinterpret_cast<struct sockaddr*>(&ll), sizeof ll);
}

i32 xarp_recvArp(XArpDevice* d, u32 addrNet, u8 mac[6], u32 flags, u32 timeoutMs, u8* buffer)
{
    return pollFrames(d->fd, buffer, timeoutMs, [&](const u8* f, u32 n) {
        if (n < 42)
            return false; // Ethernet header and the 28-byte ARP part
        if (xxx_get16(f, 12) != 0x0806 || xxx_get16(f, 20) != 2 || xxx_get16(f, 14) != 1 || f[18] != 6 || f[19] != 4)
            return false;
        if (memcmp(f + 28, &addrNet, 4) != 0 || memcmp(f + 38, &d->dev.ipAddr, 4) != 0)
            return false;
        // Proxy ARP answers for another host: its sender MAC differs from the frame's source.
        if ((flags & XARP_WAIT_STRICT) && memcmp(f + 22, f + 6, 6) != 0)
            return false;
        memcpy(mac, f + 22, 6);
        return true;
    });
}

i32 gethwaddress(i32 ifSel, const struct sockaddr_in* addr, u8 mac[6], u32 flags, i32 timeoutMs)
{
    if ((flags & (XARP_SEND | XARP_WAIT | XARP_WAIT_STRICT)) == 0 || !addr)
        return -1;
    const bool wait = (flags & (XARP_WAIT | XARP_WAIT_STRICT)) != 0;
    if (wait && !mac)
        return -2;
    if (xarp_initXArp() != 0)
        return -3;
    u32 timeout = timeoutMs <= 0 ? 1u : (u32)timeoutMs;

    XArpTable* t = g_tblArpSend;
    PthreadLockGuard g(&t->lock);
    XArpDevice** slot;
    if (ifSel == XSEND_IF_ETH0)
        slot = &t->eth0;
    else if (ifSel == XSEND_IF_WAN0)
        slot = &t->wan0;
    else
        return -4;
    if (!*slot)
        *slot = xarp_allocDevice(xxx_ifName(ifSel));
    XArpDevice* d = *slot;
    if (!d)
        return -5;

    if (wait && addr->sin_addr.s_addr == d->dev.ipAddr) {
        memcpy(mac, d->dev.mac, 6);
        return 0;
    }
    if (wait)
        drainSocket(d->fd, t->buffer);
    if (xarp_sendArp(d, addr->sin_addr.s_addr, t->buffer) <= 0)
        return -6;
    if (!wait)
        return 0;
    return xarp_recvArp(d, addr->sin_addr.s_addr, mac, flags, timeout, t->buffer) == 0 ? 0 : -7;
}

i32 getarpentry(i32 ifSel, u32 addr, u8 mac[6])
{
    const char* name = (ifSel == XSEND_IF_ETH0 || ifSel == XSEND_IF_WAN0) ? xxx_ifName(ifSel) : nullptr;
    if (!name)
        return -1;
    if (!mac)
        return -2;
    int s = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -3;
    struct arpreq r;
    memset(&r, 0, sizeof r);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(addr);
    memcpy(&r.arp_pa, &sin, sizeof sin);
    snprintf(r.arp_dev, sizeof r.arp_dev, "%s", name);
    int rc = ioctl(s, SIOCGARP, &r);
    close(s);
    // An incomplete entry has no hardware address yet.
    if (rc < 0 || !(r.arp_flags & ATF_COM))
        return -4;
    memcpy(mac, r.arp_ha.sa_data, 6);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Echo

i32 xicmp_initXIcmp()
{
    PthreadLockGuard g(&s_initGuard);
    if (g_pmtxIcmpEcho)
        return 0;
    pthread_mutex_t* m = static_cast<pthread_mutex_t*>(calloc(1, sizeof(pthread_mutex_t)));
    if (!m)
        return -12;
    if (makeRecursive(m) != 0) {
        free(m);
        return -1;
    }
    g_pmtxIcmpEcho = m;
    return 0;
}

XIcmpDevice* xicmp_allocDevice(const char* ifName) { return allocDevice(ifName, 0x0800); }

void xicmp_freeDevice(XIcmpDevice* d) { freeDevice(d); }

i32 xxx_setupICMPEchoRequest(XDevRec* dev, XFrame* frame)
{
    if (!dev || !frame || !frame->first || (u32)(frame->first - frame->storage) < frame->transHdrLen)
        return -1;
    frame->first -= frame->transHdrLen;
    frame->length += frame->transHdrLen;
    u8* h = frame->first;
    h[0] = 8;
    h[1] = 0;
    xxx_put16(h, 2, 0);
    xxx_put16(h, 4, XICMP_ECHO_ID);
    xxx_put16(h, 6, dev->ident);
    xxx_put16(h, 2, xxx_checksumBuff(frame));
    return 0;
}

i32 xicmp_sendEchoRequest(XIcmpDevice* d, XDevRec* rec, u32 addrNet, const u8 mac[6], XFrame* frame)
{
    const u16 seq = rec->ident;
    if (xxx_initFrame(frame, frame->storage, frame->capacity, kEchoData, sizeof kEchoData) != 0 ||
        xxx_setupICMPEchoRequest(rec, frame) != 0 ||
        xxx_setupIP(rec, frame, ntohl(addrNet), ntohl(d->dev.ipAddr), 128, IPPROTO_ICMP, (u8)(g_ucDSCP << 2)) != 0)
        return -1;
    rec->ident = seq; // the reply is matched on this echo's sequence number
    if (xxx_setupETH(rec, frame, mac, 0x0800) != 0)
        return -1;

    struct sockaddr_ll ll;
    memset(&ll, 0, sizeof ll);
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(0x0800);
    ll.sll_ifindex = d->dev.ifIndex;
    return (i32)sendto(d->fd, frame->first, frame->length, 0, reinterpret_cast<struct sockaddr*>(&ll), sizeof ll);
}

i32 xicmp_recvEchoReply(XIcmpDevice* d, XDevRec* rec, u32 addrNet, const u8 mac[6], XFrame* frame, u32 timeoutMs)
{
    if (!frame->storage || frame->capacity < XARP_RECV_MAX)
        return -1;
    const u16 seq = rec->ident;
    return pollFrames(d->fd, frame->storage, timeoutMs == 0 ? 1u : timeoutMs,
                      [&](const u8* f, u32 n) {
                          if (n < XFRAME_ETH_HLEN + XFRAME_IP_HLEN)
                              return false;
                          if (memcmp(f, d->dev.mac, 6) != 0 || memcmp(f + 6, mac, 6) != 0 || xxx_get16(f, 12) != 0x0800)
                              return false;
                          const u8* ip = f + XFRAME_ETH_HLEN;
                          const u32 ihl = (u32)(ip[0] & 0x0F) * 4;
                          // The header length comes from the frame: the echo header must lie inside what
                          // was read.
                          if ((ip[0] >> 4) != 4 || ihl < XFRAME_IP_HLEN || XFRAME_ETH_HLEN + ihl + 8 > n)
                              return false;
                          if (ip[9] != IPPROTO_ICMP || memcmp(ip + 12, &addrNet, 4) != 0)
                              return false;
                          const u8* icmp = ip + ihl;
                          return icmp[0] == 0 && xxx_get16(icmp, 4) == XICMP_ECHO_ID && xxx_get16(icmp, 6) == seq;
                      }) == 0
               ? 0
               : -1;
}

i32 ping(i32 ifSel, const struct sockaddr_in* addr, i32 timeoutMs, i32 strict)
{
    if (xicmp_initXIcmp() != 0)
        return -1;
    PthreadLockGuard g(g_pmtxIcmpEcho);
    if (ifSel != XSEND_IF_ETH0 && ifSel != XSEND_IF_WAN0)
        return -2;

    XIcmpDevice* d = xicmp_allocDevice(xxx_ifName(ifSel));
    u8* buf = static_cast<u8*>(malloc(XICMP_FRAME_SIZE));
    i32 rc;
    XDevRec rec;
    XFrame frame;
    u8 mac[6];
    if (!d || !buf) {
        rc = -3;
        goto out;
    }
    if (gethwaddress(ifSel, addr, mac, strict ? (XARP_WAIT | XARP_WAIT_STRICT) : XARP_WAIT, 100) != 0) {
        rc = -4;
        goto out;
    }
    g_seqIcmpReq = (u16)(g_seqIcmpReq + 1);
    rec = d->dev;
    rec.ident = g_seqIcmpReq;
    memset(&frame, 0, sizeof frame);
    frame.storage = buf;
    frame.capacity = XICMP_FRAME_SIZE;
    (void)xicmp_sendEchoRequest(d, &rec, addr->sin_addr.s_addr, mac, &frame);
    rc = xicmp_recvEchoReply(d, &rec, addr->sin_addr.s_addr, mac, &frame, timeoutMs <= 0 ? 1u : (u32)timeoutMs) == 0
             ? 0
             : -6;
out:
    xicmp_freeDevice(d);
    free(buf);
    return rc;
}
