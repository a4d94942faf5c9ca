// PktHeader: the 14-byte big-endian header of every datagram of the system packet protocol
// (UDP 5588 unicast, 239.20.19.50:6254 multicast), its classes, kinds and flags, and the
// checksum and message authentication code that every packet carries.
#ifndef VEXA_PROTOCOL_PT_PKT_FORMAT_H
#define VEXA_PROTOCOL_PT_PKT_FORMAT_H

#include "platform/types.h"

constexpr u16 PKT_HEADER_LEN = 14;
constexpr u16 PKT_MAX_PAYLOAD = 1006;
constexpr u16 PKT_MAX_DATAGRAM = 1020;
constexpr u8 PKT_VERSION = 18;
constexpr u8 PKT_SNDR_TYPE_BOARD = 0x25;      // class 2, id 5: this board
constexpr u8 PKT_SNDR_TYPE_MAIN_BOARD = 0x21; // class 2, id 1: the main control board
constexpr u16 PKT_NO_ACK_SEQ = 0xFFFF;

enum PktClass : u8 {
    PKT_CLASS_CONTROL = 1,
    PKT_CLASS_MPPP = 2,
    PKT_CLASS_PPPP = 3,
    PKT_CLASS_MPMP = 4,
    PKT_CLASS_GENERAL = 5,
};

enum PktKind : u8 {
    PKT_KIND_CMD = 1,
    PKT_KIND_EVT = 2,
    PKT_KIND_REQ = 3,
    PKT_KIND_REP = 4,
};

enum PktFlag : u8 {
    PKT_FLAG_ACK = 0x01,
    PKT_FLAG_NAK = 0x02,
    PKT_FLAG_ACKREQ = 0x04,
    PKT_FLAG_MC = 0x08,
    PKT_FLAG_ECHOREQ = 0x10,
    PKT_FLAG_ECHOREP = 0x20,
    PKT_FLAG_SUBCTL = 0x40,
    PKT_FLAG_SHORTMAC = 0x80,
};

// Address values of the MAC for packets that are not keyed by their sender's address; the
// same on every board of the system.
constexpr u32 PKT_MAC_ADDR_PPPP = 0x50505050;
constexpr u32 PKT_MAC_ADDR_MPMP = 0x4D504D50;
constexpr u32 PKT_MAC_ADDR_ACK = 0x41434B00;

// Default of the system key (parameter "PKTMACKEY").
constexpr u32 PKT_MAC_DEFAULT_KEY = 0x4B56584D;

// The header as numbers (host order); on the wire it is always written and read byte by byte.
struct PktHeader {
    u8 version;
    u8 SndrType;
    u8 MsgType;
    u8 flags;
    u16 payloadLen;
    u16 MsgSeqNo;
    u16 ackSeqNo;
    u16 Checksum;
    u16 MAC;
};

inline u8 ptPktClassOf(u8 msgType) { return (u8)(msgType >> 4); }
inline u8 ptPktKindOf(u8 msgType) { return (u8)(msgType & 0x0F); }
inline u16 ptPktGetBe16(const u8* p) { return (u16)((p[0] << 8) | p[1]); }
inline void ptPktPutBe16(u8* p, u16 v)
{
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}

void ptPktReadHeader(const u8* wire, PktHeader* h);
void ptPktWriteHeader(u8* wire, const PktHeader* h);

// The checksum and MAC of a packet as it lies on the wire. Both read the payload length from
// the header: the caller has checked it against the bytes it holds.
u16 ptPktCmnBuildChecksum(const u8* packet);
u16 ptPktCmnBuildMAC(const u8* packet, u32 addrValueNet, bool full);

// The steps of the MAC, exposed for their own tests.
void ptPktCmnMul16(u16 x, u16 y, u16* hi, u16* lo);
u16 ptPktCmnMul1(u16 x, u16 y);
u16 ptPktCmnMul2(u16 x, u16 y);
u16 ptPktCmnMul2A(u16 x, u16 y);
void ptPktCmnByt(u16* x, u16* y, u16* pattern);
void ptPktCmnBuildJK(const u8* packet, u32 addrValueNet, u16* j, u16* k);

// The system key: read from the parameter store at the common module's start.
i32 ptPktCmnLoadMACKey();
void ptPktCmnSetMACKey(u32 key);
i32 ptPktCmnInitMACLock();
void ptPktCmnTermMACLock();

#endif
