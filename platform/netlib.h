// The network utility library: raw Ethernet frames built by hand (UDP to a known MAC, ARP
// requests, ICMP echo), the header builders and checksum helpers they share, a few kernel
// network settings, routes, interface settings and VLAN tags.
//
// Interfaces are named by a selector: 0 eth0, 1 wan0, 2 eth1 (each operation says which it
// accepts). Results are 0 (or a byte count) for success and a small negative number naming
// the failure point. Numeric IPv4 addresses are in host byte order unless a comment says
// network byte order; addresses inside socket-address records are in network byte order.
#ifndef VEXA_PLATFORM_NETLIB_H
#define VEXA_PLATFORM_NETLIB_H

#include <netinet/in.h>
#include <pthread.h>
#include <stddef.h>

#include "platform/types.h"

struct rtentry;

// ---------------------------------------------------------------------------------------
// Raw UDP sender and header builders

#define XSEND_IF_ETH0 0
#define XSEND_IF_WAN0 1
#define XSEND_IF_ETH1 2

#define XFRAME_ETH_HLEN 14
#define XFRAME_IP_HLEN 20
#define XFRAME_TRANS_HLEN 8
#define XFRAME_HDRS (XFRAME_ETH_HLEN + XFRAME_IP_HLEN + XFRAME_TRANS_HLEN) // 42
#define XSEND_FRAME_SIZE 1520                                              // sendtomac's frame buffer
#define XSEND_MAX_PAYLOAD (XSEND_FRAME_SIZE - XFRAME_HDRS)                 // 1478

// sendtomac's extra refusal: payload longer than XSEND_MAX_PAYLOAD, or a missing
// payload, destination or MAC. Checked before anything else; nothing is sent.
#define XSEND_ERR_ARG (-10)

// What every header builder needs of an interface. Records passed to the builders begin
// with exactly these fields (an interface's send record, the echo request's scratch record).
struct XDevRec {
    i32 ifIndex; // SIOCGIFINDEX
    u32 ipAddr;  // network byte order; 0 when unknown
    u16 ident;   // IPv4 identification of the next frame (wraps 65535 -> 0)
    u8 mac[6];   // all zero when unknown
};

struct XSendOpts {
    XSendOpts* next;
    i32 fd;
    u8 tos;
    u8 ttl;
};

struct XSendDevice {
    XDevRec dev;     // first: the builders take &device->dev
    XSendOpts* opts; // insertion order; one entry {raw socket, ToS 0, TTL 128}
};

struct XSendTable {
    pthread_mutex_t lock; // recursive; held while one frame is built and sent
    i32 rawSocket;        // AF_PACKET/SOCK_RAW/0x0800; -1 until opened
    XSendDevice* eth0;
    XSendDevice* wan0;
    XSendDevice* eth1;
};

extern XSendTable* g_tblXSend; // made by xxx_initXSend, never freed

// A frame built back to front in a caller's buffer: the payload is placed at offset 42 of
// storage and each builder prepends its header before `first`.
struct XFrame {
    u32 length;      // bytes from first to the end of the frame
    u32 ethHdrLen;   // 14
    u32 ipHdrLen;    // 20
    u32 transHdrLen; // 8 (UDP or ICMP echo)
    u8* first;       // current first byte
    u8* storage;     // the frame buffer
    u32 capacity;    // bytes of storage
};

// Sets up frame over buf (size bytes) with the payload copied to offset 42.
// 0, or -1 when the payload does not fit or an argument is missing.
i32 xxx_initFrame(XFrame* frame, u8* buf, u32 size, const void* payload, u32 length);

i32 sendtomac(i32 sock, i32 ifSel, const void* payload, u32 length, i32 flags, const struct sockaddr_in* dest,
              u32 destLen, const u8 mac[6]);
i32 setipoptions(u32 tos, u32 ttl);
i32 setigmpversion(u32 unused, u32 version);
i32 getlocaladdress(i32 ifSel, u8 mac[6], u32* ip);
i32 xxx_initXSend();

// Builders: 0, or -1 when the header does not fit before `first` (nothing written).
// The interface's MAC and IPv4 address into dev, each left as it is when the request is
// refused.
void xxx_readDevAddrs(i32 sock, const char* ifName, XDevRec* dev);
i32 xxx_setupUDP(XDevRec* dev, XFrame* frame, const struct sockaddr_in* dest, const struct sockaddr_in* src,
                 i32 noCheck);
i32 xxx_setupIP(XDevRec* dev, XFrame* frame, u32 dest, u32 src, u8 ttl, u8 protocol, u8 tos);
i32 xxx_setupETH(XDevRec* dev, XFrame* frame, const u8 dest[6], u16 etherType);

XSendOpts* xxx_enqueueOpts(XSendOpts** head, XSendOpts* entry);
XSendOpts* xxx_searchOptsByFd(XSendOpts* first, i32 fd);
XSendOpts* xxx_dequeueOpts(XSendOpts** head, XSendOpts* entry);

// Byte, byte-order and checksum helpers.
void* xxx_memset(void* dst, int byte, u32 n);
void* xxx_memcpy(void* dst, const void* src, u32 n);
char* xxx_strcpy(char* dst, const char* src); // unbounded: only for texts of known length
void xxx_put32(u8* buf, u32 offset, u32 value);
u32 xxx_get32(const u8* buf, u32 offset);
void xxx_put16(u8* buf, u32 offset, u32 value);
u16 xxx_get16(const u8* buf, u32 offset);
u32 xxx_longSwap(u32 v);
u16 xxx_intSwap(u16 v);
u16 xxx_checkIp(const u8* header, u32 words);
u16 xxx_checksum(const XFrame* frame, u32 src, u32 dest, u8 protocol);
u16 xxx_tcpCheck(const u8 pseudo[12], const XFrame* frame);
u16 xxx_checksumBuff(const XFrame* frame);

// ---------------------------------------------------------------------------------------
// Address resolution and echo

#define XARP_SEND 1        // send the request only
#define XARP_WAIT 2        // send and wait for the answer
#define XARP_WAIT_STRICT 4 // wait; the answer's sender MAC must equal its Ethernet source

#define XARP_BUF_SIZE 4096
#define XARP_RECV_MAX 256 // bytes of a received frame that are looked at
#define XICMP_FRAME_SIZE 1540
#define XICMP_ECHO_ID 0xF55A
#define XICMP_FRAME_LEN 74

struct XArpDevice {
    i32 fd; // AF_PACKET/SOCK_RAW bound to the interface, non-blocking
    XDevRec dev;
};
typedef XArpDevice XIcmpDevice;

struct XArpTable {
    pthread_mutex_t lock; // recursive; held for a whole resolution
    u8* buffer;           // XARP_BUF_SIZE bytes
    XArpDevice* eth0;
    XArpDevice* wan0;
};

extern XArpTable* g_tblArpSend;
extern pthread_mutex_t* g_pmtxIcmpEcho;
extern u16 g_seqIcmpReq;

i32 gethwaddress(i32 ifSel, const struct sockaddr_in* addr, u8 mac[6], u32 flags, i32 timeoutMs);
i32 ping(i32 ifSel, const struct sockaddr_in* addr, i32 timeoutMs, i32 strict);
i32 getarpentry(i32 ifSel, u32 addr, u8 mac[6]);

i32 xarp_initXArp();
XArpDevice* xarp_allocDevice(const char* ifName);
void xarp_freeDevice(XArpDevice* d);
i32 xarp_sendArp(XArpDevice* d, u32 addrNet, u8* buffer);
i32 xarp_recvArp(XArpDevice* d, u32 addrNet, u8 mac[6], u32 flags, u32 timeoutMs, u8* buffer);
i32 xicmp_initXIcmp();
XIcmpDevice* xicmp_allocDevice(const char* ifName);
void xicmp_freeDevice(XIcmpDevice* d);
i32 xicmp_sendEchoRequest(XIcmpDevice* d, XDevRec* rec, u32 addrNet, const u8 mac[6], XFrame* frame);
i32 xicmp_recvEchoReply(XIcmpDevice* d, XDevRec* rec, u32 addrNet, const u8 mac[6], XFrame* frame, u32 timeoutMs);
i32 xxx_setupICMPEchoRequest(XDevRec* dev, XFrame* frame);

// ---------------------------------------------------------------------------------------
// Routes, interface settings and VLAN tags

#define XVLAN_SET_REQ 0x89F1
#define XVLAN_RESET_REQ 0x89F2

i32 route(i32 ifSel, u32 net, u32 mask);
i32 routedelete(i32 ifSel, u32 net, u32 mask);
i32 routeprint(int (*print)(const char* format, ...));
i32 get_route(i32 index, struct rtentry* out);
i32 add_route(i32 sock, const char* device, u32 dest, u32 gateway, u32 mask);
i32 del_route(i32 sock, struct rtentry* rt);
i32 setvlantag(i32 ifSel, i32 prio, i32 vid);
i32 resetvlantag(i32 ifSel);
i32 ifconfig(i32 ifSel, u32 ip, u32 mask, u32 gateway, const u8 mac[6]);
u32 getbcastaddress(u32 ip, u32 mask);
void set_sockaddr(struct sockaddr_in* sa, u32 address, u16 port);
i32 enableemac();

// The VLAN tag word of 0x89F1: bits 0-11 the identifier, 13-15 the priority.
u32 xvlan_tagWord(i32 prio, i32 vid);

// Name of an interface selector ("eth0", "wan0", "eth1"), or none.
const char* xxx_ifName(i32 ifSel);

#endif
