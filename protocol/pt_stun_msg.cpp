// Address-discovery messages byte by byte: the Binding Request, Response and Error Response
// and their TLVs, and the bounded TLV search that both the discovery module and the receive
// path use on received payloads.
#include <arpa/inet.h>
#include <string.h>

#include "protocol/pt_msg_record.h"
#include "protocol/pt_pkt_tx.h"
#include "protocol/pt_prot.h"
#include "protocol/pt_stun.h"

namespace {

// Values handed in network order are copied as their bytes lie in memory.
void PutRaw16(u8* p, u16 netValue) { memcpy(p, &netValue, 2); }
// The copy also works at unaligned places: in an address TLV the address starts at offset 6, which
// is no multiple of four.
void PutRaw32(u8* p, u32 netValue) { memcpy(p, &netValue, 4); }

// Writes the two address TLVs that open the three message kinds, 20 bytes in all, so with the two
// header bytes the first message-specific TLV starts at offset 22. The caller provides the room;
// nothing here knows the size of the buffer.
u16 OwnAndDest(u8* out, u32 ownIp, u16 ownPort, u32 dstIp, u16 dstPort)
{
    u16 n = ptPktCmnSetSTUNAddrTLV(out, PT_STUN_TLV_OWN_ADDR, PT_STUN_FAMILY_IPV4, ownPort, ownIp);
    n = (u16)(n + ptPktCmnSetSTUNAddrTLV(out + n, PT_STUN_TLV_DEST_ADDR, PT_STUN_FAMILY_IPV4, dstPort, dstIp));
    return n;
}

// Shared reader of the two 4-byte TLVs. The type byte is handed back but not checked, so telling a
// change request from an error code is up to the caller. The value stays in wire order, and on -1
// no output is written.
i32 GetU16Tlv(const u8* tlv, i32 avail, u8* type, u8* length, u8 value[2])
{
    if (tlv == nullptr || avail < (i32)PT_STUN_U16_TLV_LEN || tlv[1] != 2)
        return -1;
    if (type)
        *type = tlv[0];
    if (length)
        *length = tlv[1];
    if (value)
        memcpy(value, tlv + 2, 2);
    return 0;
}

} // namespace

// Matches one whole state value: the states are single bits, and a combination such as 16 | 32
// gives "?".
const char* ptSTUNStateName(u32 state)
{
    switch (state) {
    case PT_STUN_ST_DISABLED:
        return "disabled";
    case PT_STUN_ST_IDLE:
        return "idle";
    case PT_STUN_ST_NOTUSED:
        return "not used";
    case PT_STUN_ST_INPROG:
        return "in progress";
    case PT_STUN_ST_SUCCESS:
        return "success";
    case PT_STUN_ST_FAILURE:
        return "failure";
    case PT_STUN_ST_STEPFAIL:
        return "step failed";
    default:
        return "?";
    }
}

const char* ptSTUNMsgTypeName(u8 type)
{
    static const char* const names[] = {"?", "Binding Request", "Binding Response", "Binding Error Response"};
    // The bound comes from the table itself: type 3 is the last name, type 4 and above give "?",
    // as does 0.
    return type < sizeof names / sizeof names[0] ? names[type] : "?";
}

// Port and address must already be in network order. A refusal returns 0, so a caller that adds up
// lengths leaves the TLV out without noticing.
u16 ptPktCmnSetSTUNAddrTLV(u8* out, u8 type, u8 family, u16 port, u32 addr)
{
    if (out == nullptr || family != PT_STUN_FAMILY_IPV4)
        return 0;
    out[0] = type;
    out[1] = 8;
    out[2] = 0;
    out[3] = family;
    PutRaw16(out + 4, port);
    PutRaw32(out + 6, addr);
    return PT_STUN_ADDR_TLV_LEN;
}

u16 ptPktCmnSetSTUNChangeReqTLV(u8* out, u16 flags)
{
    if (out == nullptr)
        return 0;
    u8 b[2];
    memcpy(b, &flags, 2);
    // Reading the bytes high first gives the flag's value on a machine of either byte order: wire
    // bytes 00 02 become 2, PT_STUN_CHANGE_PORT. Zero is refused too, so an empty change request
    // is never written.
    u16 host = (u16)((b[0] << 8) | b[1]);
    if (host != PT_STUN_CHANGE_IP && host != PT_STUN_CHANGE_PORT && host != (PT_STUN_CHANGE_IP | PT_STUN_CHANGE_PORT))
        return 0;
    out[0] = PT_STUN_TLV_CHANGE_REQ;
    out[1] = 2;
    PutRaw16(out + 2, flags);
    return PT_STUN_U16_TLV_LEN;
}

u16 ptPktCmnSetSTUNErrCodeTLV(u8* out, u16 errorBits)
{
    if (out == nullptr)
        return 0;
    out[0] = PT_STUN_TLV_ERROR_CODE;
    out[1] = 2;
    PutRaw16(out + 2, errorBits);
    return PT_STUN_U16_TLV_LEN;
}

// The length is 22 bytes with neither option, 32 with a response address, 26 with change flags and
// 36 with both; out must have room for that.
u16 ptPktCmnMakeSTUNBindReqMsg(u8* out, u32 dstIp, u16 dstPort, u32 respIp, u16 respPort, u16 changeFlags)
{
    if (out == nullptr)
        return 0;
    out[0] = PT_SUBCTL_KIND_STUN;
    out[1] = PT_STUN_BIND_REQ;
    u16 n = (u16)(2 + OwnAndDest(out + 2, htonl(g_ulPtLocalIPAddr), ptPktTxGetSigPort(), dstIp, dstPort));
    if (respIp != 0)
        n = (u16)(n +
                  ptPktCmnSetSTUNAddrTLV(out + n, PT_STUN_TLV_RESPONSE_ADDR, PT_STUN_FAMILY_IPV4, respPort, respIp));
    if (changeFlags != 0) {
        // By now out is partly written, so after a 0 its content must not be sent.
        u16 t = ptPktCmnSetSTUNChangeReqTLV(out + n, changeFlags);
        if (t == 0)
            return 0; // a flag outside the two: no message
        n = (u16)(n + t);
    }
    return n;
}

// Refused without a mapped address, the one thing the answer exists to carry. The changed address
// is written even when it is zero, whereas a zero reply-to address drops its TLV: 42 bytes without
// it, 52 with it.
u16 ptPktCmnMakeSTUNBindRepMsg(u8* out, u32 dstIp, u16 dstPort, u32 mappedIp, u16 mappedPort, u32 changedIp,
                               u16 changedPort, u32 replyToIp, u16 replyToPort)
{
    if (out == nullptr || mappedIp == 0)
        return 0;
    out[0] = PT_SUBCTL_KIND_STUN;
    out[1] = PT_STUN_BIND_REP;
    u16 n = (u16)(2 + OwnAndDest(out + 2, htonl(g_ulPtLocalIPAddr), ptPktTxGetSigPort(), dstIp, dstPort));
    n = (u16)(n + ptPktCmnSetSTUNAddrTLV(out + n, PT_STUN_TLV_MAPPED_ADDR, PT_STUN_FAMILY_IPV4, mappedPort, mappedIp));
    n = (u16)(n +
              ptPktCmnSetSTUNAddrTLV(out + n, PT_STUN_TLV_CHANGED_ADDR, PT_STUN_FAMILY_IPV4, changedPort, changedIp));
    if (replyToIp != 0)
        n = (u16)(n + ptPktCmnSetSTUNAddrTLV(out + n, PT_STUN_TLV_REPLY_TO_ADDR, PT_STUN_FAMILY_IPV4, replyToPort,
                                             replyToIp));
    return n;
}

// The length is always 26 bytes: header 2, own and destination addresses 20, error code 4. The
// error bits are not checked against the known ones.
u16 ptPktCmnMakeSTUNBindErrRepMsg(u8* out, u32 dstIp, u16 dstPort, u16 errorBits)
{
    if (out == nullptr)
        return 0;
    out[0] = PT_SUBCTL_KIND_STUN;
    out[1] = PT_STUN_BIND_ERR_REP;
    u16 n = (u16)(2 + OwnAndDest(out + 2, htonl(g_ulPtLocalIPAddr), ptPktTxGetSigPort(), dstIp, dstPort));
    return (u16)(n + ptPktCmnSetSTUNErrCodeTLV(out + n, errorBits));
}

// Returns the byte offset of the first TLV of that type, not its ordinal. In a list of own,
// destination and mapped address TLVs the walk goes 0, 10, 20, and the mapped address is found at
// 20. Only the type byte is known to lie inside the list, so the readers still need the remaining
// length.
i32 ptPktCmnGetSTUNTLVTypeIndex(const u8* tlvs, i32 length, u8 type)
{
    if (tlvs == nullptr || length < 0)
        return -1;
    i32 off = 0;
    while (off < length) {
        if (tlvs[off] == type)
            return off;
        // With one byte left there is no length byte to read, and with two no further TLV can
        // follow.
        if (length - off <= 2)
            return -1;
        // Each step moves on by at least 2, so a zero length cannot stall the walk; a length
        // pointing past the end just finishes the loop.
        off += tlvs[off + 1] + 2;
    }
    return -1;
}

i32 ptPktCmnGetSTUNAddrTLV(const u8* tlv, i32 avail, u8* type, u8* length, u8* family, u8 port[2], u8 addr[4])
{
    // A TLV that runs past the received bytes, or does not have the address layout, is not
    // taken: its bytes beyond the list would belong to nobody.
    if (tlv == nullptr || avail < (i32)PT_STUN_ADDR_TLV_LEN || tlv[1] != 8 || tlv[3] != PT_STUN_FAMILY_IPV4)
        return -1;
    if (type)
        *type = tlv[0];
    if (length)
        *length = tlv[1];
    if (family)
        *family = tlv[3];
    if (port)
        memcpy(port, tlv + 4, 2);
    if (addr)
        memcpy(addr, tlv + 6, 4);
    return 0;
}

// Takes the whole list and an offset, as the type search returns it; the search's -1 is refused
// here, so its result can be passed on unchecked. The TLV's type is not compared, and addrNet is
// left alone on failure.
i32 ptPktCmnGetSTUNAddrTLV(const u8* list, i32 length, i32 offset, u32* addrNet)
{
    if (list == nullptr || offset < 0 || offset >= length)
        return -1;
    u8 a[4];
    // The remaining length, not the whole one, bounds the TLV: at offset 20 of a 28-byte list only
    // 8 bytes are left, and the address TLV is refused.
    if (ptPktCmnGetSTUNAddrTLV(list + offset, length - offset, nullptr, nullptr, nullptr, nullptr, a) != 0)
        return -1;
    if (addrNet)
        memcpy(addrNet, a, 4);
    return 0;
}

i32 ptPktCmnGetSTUNChangeReqTLV(const u8* tlv, i32 avail, u8* type, u8* length, u8 flags[2])
{
    return GetU16Tlv(tlv, avail, type, length, flags);
}

i32 ptPktCmnGetSTUNErrCodeTLV(const u8* tlv, i32 avail, u8* type, u8* length, u8 code[2])
{
    return GetU16Tlv(tlv, avail, type, length, code);
}

u16 ptPktCmnMakeAddrInfo(u8* out, u32 ip, u16 port)
{
    if (out == nullptr)
        return 0;
    out[0] = PT_ADDR_IE_IP;
    out[1] = 4;
    memcpy(out + 2, &ip, 4); // AddrInfo values are in the machine's own order
    out[6] = PT_ADDR_IE_PORT;
    out[7] = 2;
    memcpy(out + 8, &port, 2);
    return 10;
}
