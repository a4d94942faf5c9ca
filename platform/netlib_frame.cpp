// Raw UDP sender: sends a datagram of an ordinary bound UDP socket straight to a known MAC
// address, with Ethernet, IPv4 and UDP headers built here, so that no kernel address
// resolution stands between the protocol and its peer. Also the header builders, the
// byte-order and checksum helpers that the ARP and echo senders share, and the kernel's
// default TTL and IGMP version settings.
#include "platform/netlib.h"
#include "platform/pthread_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// sendtomac drives the work: it checks its arguments, reads the socket's options and bound
// address, then has xxx_initXSend create or complete this table. A frame is built from the inside
// out: the payload goes in behind reserved headroom, and the UDP, IPv4 and Ethernet headers are
// put in front of it in that order, each relying on the frame length as it stands at that step.
// The table's lock covers the device records, including the running IP identification, so it is
// held from device lookup until the frame is sent.
XSendTable* g_tblXSend = nullptr;

namespace {

// Guards the creation of the send table, so two first callers make one table.
pthread_mutex_t s_initGuard = PTHREAD_MUTEX_INITIALIZER;

// The kernel settings by their sysctl names. The binary sysctl call is gone from current
// kernels; the same settings live under /proc/sys of the caller's network namespace.
struct SysctlName {
    int name[3];
    const char* path;
};
// Rows are matched on all three integers, so a setting can be written only if it has a row here.
const SysctlName kSysctlNames[] = {
    {{3, 5, 37}, "/proc/sys/net/ipv4/ip_default_ttl"},
    {{3, 5, 17}, "/proc/sys/net/ipv4/conf/all/force_igmp_version"},
};

// Writes a 4-byte integer setting; 0, or -1 with errno.
int sysctlWrite(const int name[3], u32 value)
{
    const char* path = nullptr;
    for (const SysctlName& n : kSysctlNames)
        if (memcmp(n.name, name, sizeof n.name) == 0)
            path = n.path;
    if (!path) {
        // ENOTDIR is what sysctl(2) reports for an unknown name.
        errno = ENOTDIR;
        return -1;
    }
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[16];
    int n = snprintf(text, sizeof text, "%d\n", (int)value);
    ssize_t w = write(fd, text, (size_t)n);
    // close() may change errno, so the write's error is kept first. A short write sets no errno at
    // all, hence EIO below.
    int saved = errno;
    close(fd);
    if (w != n) {
        errno = w < 0 ? saved : EIO;
        return -1;
    }
    return 0;
}

} // namespace

// An address the kernel refuses to give leaves its field as it was, which is zero for a record
// fresh from calloc. The IP address is stored in network byte order.
void xxx_readDevAddrs(i32 sock, const char* ifName, XDevRec* dev)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifName);
    if (ioctl(sock, SIOCGIFHWADDR, &ifr) == 0)
        memcpy(dev->mac, ifr.ifr_hwaddr.sa_data, 6);
    // Clearing the request removes the first answer and the name with it, so the name must be
    // filled in again before the second ioctl.
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifName);
    ifr.ifr_addr.sa_family = AF_INET;
    if (ioctl(sock, SIOCGIFADDR, &ifr) == 0) {
        struct sockaddr_in sin;
        memcpy(&sin, &ifr.ifr_addr, sizeof sin);
        dev->ipAddr = sin.sin_addr.s_addr;
    }
}

namespace {

// Reads what an interface request gives into a new record (fields left 0 when refused).
XSendDevice* makeSendDevice(int sock, const char* name)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    // Without an index there is no such interface. No record is made, and the null slot makes
    // xxx_initXSend try again later.
    if (ioctl(sock, SIOCGIFINDEX, &ifr) < 0)
        return nullptr;
    int index = ifr.ifr_ifindex;

    XSendDevice* d = static_cast<XSendDevice*>(calloc(1, sizeof(XSendDevice)));
    XSendOpts* o = static_cast<XSendOpts*>(calloc(1, sizeof(XSendOpts)));
    // Either allocation may have failed alone; free() accepts the null one.
    if (!d || !o) {
        free(d);
        free(o);
        return nullptr;
    }
    d->dev.ifIndex = index;
    d->dev.ident = 1;
    xxx_readDevAddrs(sock, name, &d->dev);
    // The options entry is keyed by the raw socket's descriptor, which is how sendtomac finds it.
    // Its values are fallbacks for a TOS or TTL that the sending socket reports as 0.
    o->fd = sock;
    o->tos = 0;
    o->ttl = 128;
    xxx_enqueueOpts(&d->opts, o);
    return d;
}

// A null result has two meanings, told apart by validSel: an unknown selector, or a known
// interface with no record yet. The caller must hold the table's lock.
XSendDevice* selectDevice(XSendTable* t, i32 ifSel, bool* validSel)
{
    *validSel = true;
    switch (ifSel) {
    case XSEND_IF_ETH0:
        return t->eth0;
    case XSEND_IF_WAN0:
        return t->wan0;
    case XSEND_IF_ETH1:
        return t->eth1;
    default:
        *validSel = false;
        return nullptr;
    }
}

// One's-complement sum of big-endian 16-bit words, an odd last byte paired with zero.
u32 sumBytes(u32 sum, const u8* p, u32 n)
{
    // Carries pile up in the upper 16 bits, which has room for 65537 words of 0xFFFF. Sums can be
    // chained over several buffers only if all but the last have an even length, or the byte
    // pairing shifts.
    for (u32 i = 0; i + 1 < n; i += 2)
        sum += (u32)((p[i] << 8) | p[i + 1]);
    if (n & 1)
        sum += (u32)(p[n - 1] << 8);
    return sum;
}

u16 foldComplement(u32 sum)
{
    // One pass may produce a new carry: 0x2FFFF folds to 0x10001, then to 0x0002, and the result
    // is 0xFFFD.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (u16)~sum;
}

// Moves the frame's first byte back by n; false when that would leave the buffer.
bool prepend(XFrame* frame, u32 n)
{
    // The distance from storage to first is the headroom still unused. The length grows with each
    // header, so it always covers everything from first onwards.
    if (!frame || !frame->first || (u32)(frame->first - frame->storage) < n)
        return false;
    frame->first -= n;
    frame->length += n;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------

const char* xxx_ifName(i32 ifSel)
{
    // The selectors here must stay in step with selectDevice, and the names with those
    // xxx_initXSend looks up.
    switch (ifSel) {
    case XSEND_IF_ETH0:
        return "eth0";
    case XSEND_IF_WAN0:
        return "wan0";
    case XSEND_IF_ETH1:
        return "eth1";
    default:
        return nullptr;
    }
}

void* xxx_memset(void* dst, int byte, u32 n) { return memset(dst, byte, n); }

void* xxx_memcpy(void* dst, const void* src, u32 n)
{
    u8* d = static_cast<u8*>(dst);
    const u8* s = static_cast<const u8*>(src);
    for (u32 i = 0; i < n; i++)
        d[i] = s[i];
    return dst;
}

// The terminator is copied too, so dst needs room for the string's length plus one.
char* xxx_strcpy(char* dst, const char* src)
{
    char* d = dst;
    while ((*d++ = *src++) != '\0') {
    }
    return dst;
}

// Writing byte by byte gives network order on any host and works at unaligned offsets: 0x0A000001
// becomes 0A 00 00 01.
void xxx_put32(u8* buf, u32 offset, u32 value)
{
    buf[offset] = (u8)(value >> 24);
    buf[offset + 1] = (u8)(value >> 16);
    buf[offset + 2] = (u8)(value >> 8);
    buf[offset + 3] = (u8)value;
}

u32 xxx_get32(const u8* buf, u32 offset)
{
    return ((u32)buf[offset] << 24) | ((u32)buf[offset + 1] << 16) | ((u32)buf[offset + 2] << 8) | buf[offset + 3];
}

// Only the low 16 bits of value are stored.
void xxx_put16(u8* buf, u32 offset, u32 value)
{
    buf[offset] = (u8)(value >> 8);
    buf[offset + 1] = (u8)value;
}

u16 xxx_get16(const u8* buf, u32 offset) { return (u16)((buf[offset] << 8) | buf[offset + 1]); }

u32 xxx_longSwap(u32 v) { return ntohl(v); }

u16 xxx_intSwap(u16 v) { return ntohs(v); }

// The count is in 16-bit words, so a 20-byte header is 10. The checksum field must be zero while a
// new checksum is computed.
u16 xxx_checkIp(const u8* header, u32 words) { return foldComplement(sumBytes(0, header, words * 2)); }

// The pseudo-header's 12 bytes are an even count, so the frame's own bytes start on a fresh word.
u16 xxx_tcpCheck(const u8 pseudo[12], const XFrame* frame)
{
    u32 sum = sumBytes(0, pseudo, 12);
    sum = sumBytes(sum, frame->first, frame->length);
    return foldComplement(sum);
}

// Both addresses are in host order, as xxx_put32 does the conversion. Call it once the transport
// header is in front of the payload and before the IP header is, because the length and the sum
// are taken from the frame as it stands.
u16 xxx_checksum(const XFrame* frame, u32 src, u32 dest, u8 protocol)
{
    u8 pseudo[12];
    xxx_put32(pseudo, 0, src);
    xxx_put32(pseudo, 4, dest);
    pseudo[8] = 0;
    pseudo[9] = protocol;
    xxx_put16(pseudo, 10, frame->length);
    return xxx_tcpCheck(pseudo, frame);
}

// ICMP's checksum covers the message alone, with no pseudo-header.
u16 xxx_checksumBuff(const XFrame* frame) { return foldComplement(sumBytes(0, frame->first, frame->length)); }

i32 xxx_initFrame(XFrame* frame, u8* buf, u32 size, const void* payload, u32 length)
{
    // The size is tested against the headers first; otherwise the unsigned subtraction would wrap
    // and let an oversized payload through.
    if (!frame || !buf || size < XFRAME_HDRS || length > size - XFRAME_HDRS || (length > 0 && !payload))
        return -1;
    frame->ethHdrLen = XFRAME_ETH_HLEN;
    frame->ipHdrLen = XFRAME_IP_HLEN;
    frame->transHdrLen = XFRAME_TRANS_HLEN;
    frame->storage = buf;
    frame->capacity = size;
    // The headroom in front of the payload lets the headers be added without moving it.
    frame->first = buf + XFRAME_HDRS;
    frame->length = length;
    if (length > 0)
        memcpy(frame->first, payload, length);
    return 0;
}

i32 xxx_setupUDP(XDevRec* dev, XFrame* frame, const struct sockaddr_in* dest, const struct sockaddr_in* src,
                 i32 noCheck)
{
    (void)dev;
    if (!dest || !src || !prepend(frame, frame->transHdrLen))
        return -1;
    u8* h = frame->first;
    xxx_put16(h, 0, ntohs(src->sin_port));
    xxx_put16(h, 2, ntohs(dest->sin_port));
    // The length now counts the UDP header and payload only, so this must run before xxx_setupIP.
    xxx_put16(h, 4, frame->length);
    // The field has to be zero while the sum is taken, and it stays zero when noCheck is set.
    xxx_put16(h, 6, 0);
    if (!noCheck) {
        u16 c = xxx_checksum(frame, ntohl(src->sin_addr.s_addr), ntohl(dest->sin_addr.s_addr), IPPROTO_UDP);
        xxx_put16(h, 6, c == 0 ? 0xFFFF : c); // 0 on the wire means "no checksum"
    }
    return 0;
}

// Takes both addresses in host order and uses up one identification number of the device per call.
i32 xxx_setupIP(XDevRec* dev, XFrame* frame, u32 dest, u32 src, u8 ttl, u8 protocol, u8 tos)
{
    if (!dev || !prepend(frame, frame->ipHdrLen))
        return -1;
    u8* h = frame->first;
    // Version 4 and a header of five 32-bit words, that is 20 bytes without options.
    h[0] = 0x45;
    h[1] = tos;
    xxx_put16(h, 2, frame->length);
    xxx_put16(h, 4, dev->ident);
    dev->ident = (u16)(dev->ident + 1);
    // No flags and offset 0: a whole datagram that routers may still fragment.
    xxx_put16(h, 6, 0);
    h[8] = ttl;
    h[9] = protocol;
    xxx_put16(h, 10, 0);
    xxx_put32(h, 12, src);
    xxx_put32(h, 16, dest);
    // Comes last because it covers every other header field; halving the byte length gives the
    // word count.
    xxx_put16(h, 10, xxx_checkIp(h, frame->ipHdrLen / 2));
    return 0;
}

// The outermost header, so it goes on last; added earlier, its bytes would be counted in the IP
// total length.
i32 xxx_setupETH(XDevRec* dev, XFrame* frame, const u8 dest[6], u16 etherType)
{
    if (!dev || !dest || !prepend(frame, frame->ethHdrLen))
        return -1;
    u8* h = frame->first;
    memcpy(h, dest, 6);
    memcpy(h + 6, dev->mac, 6);
    xxx_put16(h, 12, etherType);
    return 0;
}

// Walks the links rather than the entries, so an empty list needs no special case. The entry's old
// next pointer is overwritten, so it must not be in another list.
XSendOpts* xxx_enqueueOpts(XSendOpts** head, XSendOpts* entry)
{
    entry->next = nullptr;
    XSendOpts** p = head;
    while (*p)
        p = &(*p)->next;
    *p = entry;
    return entry;
}

XSendOpts* xxx_searchOptsByFd(XSendOpts* first, i32 fd)
{
    for (XSendOpts* o = first; o; o = o->next)
        if (o->fd == fd)
            return o;
    return nullptr;
}

// Unlinks without freeing. The entry is returned whether or not it was found in the list.
XSendOpts* xxx_dequeueOpts(XSendOpts** head, XSendOpts* entry)
{
    for (XSendOpts** p = head; *p; p = &(*p)->next) {
        if (*p == entry) {
            *p = entry->next;
            entry->next = nullptr;
            break;
        }
    }
    return entry;
}

// May be called before every use: whatever already exists is kept, and only a missing socket or
// device is tried again. Success does not mean that any interface was found, so callers must check
// the device for null.
i32 xxx_initXSend()
{
    XSendTable* t;
    {
        PthreadLockGuard g(&s_initGuard);
        if (!g_tblXSend) {
            t = static_cast<XSendTable*>(calloc(1, sizeof(XSendTable)));
            if (!t)
                return -12;
            pthread_mutexattr_t a;
            if (pthread_mutexattr_init(&a) != 0) {
                free(t);
                return -12;
            }
            pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
            int rc = pthread_mutex_init(&t->lock, &a);
            pthread_mutexattr_destroy(&a);
            if (rc != 0) {
                free(t);
                return -1;
            }
            // Zero from calloc would be a valid descriptor, so -1 marks the socket as not yet
            // open.
            t->rawSocket = -1;
            // Published only once its lock works, since other threads take that lock as soon as
            // they see the table.
            g_tblXSend = t;
        }
        t = g_tblXSend;
    }

    PthreadLockGuard g(&t->lock);
    if (t->rawSocket == -1) {
        int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(0x0800));
        if (s < 0)
            return -88;
        t->rawSocket = s;
    }
    // Interfaces that do not exist yet are looked for again at the next call.
    if (!t->eth0)
        t->eth0 = makeSendDevice(t->rawSocket, "eth0");
    if (!t->wan0)
        t->wan0 = makeSendDevice(t->rawSocket, "wan0");
    if (!t->eth1)
        t->eth1 = makeSendDevice(t->rawSocket, "eth1");
    return 0;
}

// Answers from the device record. Either output may be null, and the IP address is handed out in
// host order.
i32 getlocaladdress(i32 ifSel, u8 mac[6], u32* ip)
{
    if (xxx_initXSend() != 0)
        return -1;
    XSendTable* t = g_tblXSend;
    PthreadLockGuard g(&t->lock);
    bool valid;
    XSendDevice* d = selectDevice(t, ifSel, &valid);
    if (!valid)
        return -2;
    if (!d)
        return -3; // the interface did not exist when the table was last filled
    if (mac)
        memcpy(mac, d->dev.mac, 6);
    if (ip)
        *ip = ntohl(d->dev.ipAddr);
    return 0;
}

// Returns the byte count or a negative code. On the raw path the count includes the three headers;
// for the interface's own address it is what the ordinary sendto reports.
i32 sendtomac(i32 sock, i32 ifSel, const void* payload, u32 length, i32 flags, const struct sockaddr_in* dest,
              u32 destLen, const u8 mac[6])
{
    // The frame buffer is fixed; a longer payload would not fit behind the headers.
    if (length > XSEND_MAX_PAYLOAD || (length > 0 && !payload) || !dest || destLen < sizeof(struct sockaddr_in) || !mac)
        return XSEND_ERR_ARG;

    int type = 0, noCheck = 0, tos = 0, ttl = 0;
    socklen_t len = sizeof type;
    if (getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len) < 0 || type != SOCK_DGRAM)
        return -1;
    len = sizeof noCheck;
    // The socket's own checksum choice is carried over to the header built here.
    if (getsockopt(sock, SOL_SOCKET, SO_NO_CHECK, &noCheck, &len) < 0)
        return -2;
    len = sizeof tos;
    if (getsockopt(sock, IPPROTO_IP, IP_TOS, &tos, &len) < 0)
        return -3;
    len = sizeof ttl;
    if (getsockopt(sock, IPPROTO_IP, IP_TTL, &ttl, &len) < 0)
        return -4;
    // The bound port becomes the UDP source port.
    struct sockaddr_in bound;
    memset(&bound, 0, sizeof bound);
    len = sizeof bound;
    if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&bound), &len) < 0)
        return -5;

    if (xxx_initXSend() != 0)
        return -6;
    XSendTable* t = g_tblXSend;
    PthreadLockGuard g(&t->lock);

    bool valid;
    XSendDevice* d = selectDevice(t, ifSel, &valid);
    if (!valid)
        return -7;
    if (!d)
        return -8;

    // The kernel delivers to its own address; a frame on the wire would never come back.
    if (dest->sin_addr.s_addr == d->dev.ipAddr)
        return (i32)sendto(sock, payload, length, flags, reinterpret_cast<const struct sockaddr*>(dest), destLen);

    // A socket bound to the wildcard has no usable source address, so the interface's is taken.
    // This precedes the UDP header, whose checksum includes it.
    struct sockaddr_in src = bound;
    if (src.sin_addr.s_addr == htonl(INADDR_ANY))
        src.sin_addr.s_addr = d->dev.ipAddr;

    XSendOpts* o = xxx_searchOptsByFd(d->opts, t->rawSocket);
    if (tos == 0 && o)
        tos = o->tos;
    if (ttl == 0 && o)
        ttl = o->ttl;

    u8 buf[XSEND_FRAME_SIZE];
    XFrame frame;
    if (xxx_initFrame(&frame, buf, sizeof buf, payload, length) != 0)
        return XSEND_ERR_ARG;
    if (xxx_setupUDP(&d->dev, &frame, dest, &src, noCheck) != 0 ||
        xxx_setupIP(&d->dev, &frame, ntohl(dest->sin_addr.s_addr), ntohl(src.sin_addr.s_addr), (u8)ttl, IPPROTO_UDP,
                    (u8)tos) != 0 ||
        xxx_setupETH(&d->dev, &frame, mac, 0x0800) != 0)
        return XSEND_ERR_ARG;

    // The interface index picks the way out; the destination MAC is already in the frame.
    struct sockaddr_ll ll;
    memset(&ll, 0, sizeof ll);
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(0x0800);
    ll.sll_ifindex = d->dev.ifIndex;
    ssize_t n = sendto(t->rawSocket, frame.first, frame.length, flags, reinterpret_cast<const struct sockaddr*>(&ll),
                       sizeof ll);
    if (n <= 0)
        return -9;
    return (i32)n;
}

// Only the low byte of ttl is written, so 300 becomes 44. This changes the system default, not one
// socket.
i32 setipoptions(u32 tos, u32 ttl)
{
    (void)tos; // the type of service is set per socket by the protocol, not here
    static const int name[3] = {3, 5, 37};
    return sysctlWrite(name, ttl & 0xFF) == 0 ? 0 : -2;
}

i32 setigmpversion(u32 unused, u32 version)
{
    (void)unused;
    static const int name[3] = {3, 5, 17};
    if (sysctlWrite(name, version) != 0) {
        printf("sysctl - igmp_version err=%d\n", errno);
        return -2;
    }
    return 0;
}
