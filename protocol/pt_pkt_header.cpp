// Header, checksum and MAC of the packets this board sends.
#include "protocol/pt_pkt_header.h"

#include <arpa/inet.h>
#include <string.h>

#include "protocol/pt_msg_record.h"
#include "protocol/pt_pkt_format.h"
#include "protocol/pt_prot.h"
#include "protocol/pt_stun.h"

namespace {

// Advanced only under the transmit path's send lock.
u16 g_usPktTxMsgSeqNo = 0;

} // namespace

// Steps first and then returns, so the first number after a reset is 1, and 0 appears only after
// the wrap from 0xFFFE.
u16 ptPktTxGetNextSeqNoInc()
{
    // 0xFFFF marks "no packet" in the acknowledged-sequence field and a free ring slot.
    g_usPktTxMsgSeqNo = (g_usPktTxMsgSeqNo >= 0xFFFE) ? 0 : (u16)(g_usPktTxMsgSeqNo + 1);
    return g_usPktTxMsgSeqNo;
}

u16 ptPktTxGetCurMsgSeqNo() { return g_usPktTxMsgSeqNo; }
void ptPktTxResetSeqNo() { g_usPktTxMsgSeqNo = 0; }

u8 ptPktTxGetHeaderSndrType(const u8* record, u8 flags)
{
    (void)flags;
    if (record == nullptr)
        return 0;
    u8 sender = record[0];
    return (sender == 0 || sender == 4 || sender == 5 || sender == 6) ? PKT_SNDR_TYPE_BOARD : 0;
}

// The high nibble of a packet type is its class and the low nibble its kind: code 0 gives 0x11, a
// control command, and code 3 gives 0x14, a control reply. Other senders get 0, which
// ptPktTxSetPktHeader refuses.
u8 ptPktTxGetHdrMsgTypeGenCtl(u8 code, u32 sub, u8 sender)
{
    (void)sub;
    if (code <= GenRep && (sender == 4 || sender == 5))
        return (u8)(0x11 + code);
    return 0;
}

u8 ptPktTxGetHdrMsgTypeGenCmd(u32 sub, u8 sender)
{
    (void)sender;
    // 0x01 has a kind but class 0. The fallbacks of the event, request and reply functions are
    // built the same way, and ptPktTxSetPktHeader turns such a type down.
    return (sub == 10 || sub == 12) ? 0x31 : 0x01;
}

u8 ptPktTxGetHdrMsgTypeGenEvt(u32 sub, u8 sender)
{
    (void)sender;
    // These are the acknowledgement submessages whose length ptPktTxAdjustAckNakMsgLen corrects;
    // they travel as control events.
    if (sub >= 14 && sub <= 17)
        return 0x12;
    if (sub == 19 || sub == 21)
        return 0x32;
    return 0x02;
}

u8 ptPktTxGetHdrMsgTypeGenReq(u32 sub, u8 sender)
{
    // The sender matters as much as the submessage: 23 from sender 0 gives 0x53, but from sender 5
    // it falls through to the refused 0x03.
    if ((sub == 23 || sub == 24) && sender == 0)
        return 0x53;
    if ((sub == 25 || sub == 26) && (sender == 0 || sender == 5))
        return 0x53;
    if (sub == 27 || sub == 29)
        return 0x33;
    return 0x03;
}

u8 ptPktTxGetHdrMsgTypeGenRep(u32 sub, u8 sender)
{
    if ((sub == 31 || sub == 32) && sender == 5)
        return 0x54;
    if ((sub == 33 || sub == 34) && (sender == 0 || sender == 5))
        return 0x54;
    if (sub == 35 || sub == 37)
        return 0x34;
    return 0x04;
}

u8 ptPktTxGetHeaderMsgType(const u8* record)
{
    if (record == nullptr)
        return 0;
    u8 sender = record[0], code = record[1];
    u32 sub = 0;
    ptMsgQReadParamSubMsg(record, &sub);
    // For the general codes, these two submessages select the control class in place of the
    // per-submessage tables; the MPPP codes are valid with these two only.
    bool toAddress = sub == PT_SUBMSG_UC_SEND || sub == PT_SUBMSG_MC_SEND;
    switch (code) {
    case MPPPCmd:
        return 0; // this board sends no MPPP commands
    case MPPPEvt:
        return toAddress ? 0x22 : 0;
    case MPPPReq:
        return toAddress ? 0x23 : 0;
    case MPPPRep:
        return toAddress ? 0x24 : 0;
    case GenCmd:
        return toAddress ? ptPktTxGetHdrMsgTypeGenCtl(code, sub, sender) : ptPktTxGetHdrMsgTypeGenCmd(sub, sender);
    case GenEvt:
        return toAddress ? ptPktTxGetHdrMsgTypeGenCtl(code, sub, sender) : ptPktTxGetHdrMsgTypeGenEvt(sub, sender);
    case GenReq:
        return toAddress ? ptPktTxGetHdrMsgTypeGenCtl(code, sub, sender) : ptPktTxGetHdrMsgTypeGenReq(sub, sender);
    case GenRep:
        return toAddress ? ptPktTxGetHdrMsgTypeGenCtl(code, sub, sender) : ptPktTxGetHdrMsgTypeGenRep(sub, sender);
    default:
        return 0;
    }
}

// An acknowledgement record holds two bytes as its second parameter that do not count as payload,
// so the length becomes 0 and the result 1. Otherwise the caller's length stays as it was.
i32 ptPktTxAdjustAckNakMsgLen(const u8* record, u16* payloadLen)
{
    if (record == nullptr)
        return 0;
    u32 sub = 0;
    u16 len1 = 0, len2 = 0;
    if (ptMsgQGetParamType3(record, &sub, nullptr, &len1, nullptr, &len2) != 0)
        return 0;
    if (sub >= 14 && sub <= 17 && len2 == 2) {
        if (payloadLen)
            *payloadLen = 0;
        return 1;
    }
    return 0;
}

i32 ptPktTxSetPktHeader(u8* header, const u8* record, u8 flags, u16 ackSeq)
{
    if (header == nullptr || record == nullptr)
        return -1;
    u16 len1 = 0, len2 = 0;
    if (ptMsgQGetParamType3(record, nullptr, nullptr, &len1, nullptr, &len2) != 0)
        return -1;
    u16 payloadLen = len2;
    ptPktTxAdjustAckNakMsgLen(record, &payloadLen);
    PktHeader h;
    h.version = PKT_VERSION;
    h.SndrType = ptPktTxGetHeaderSndrType(record, flags);
    h.MsgType = ptPktTxGetHeaderMsgType(record);
    h.flags = flags;
    h.payloadLen = payloadLen;
    h.MsgSeqNo = ptPktTxGetNextSeqNoInc(); // a refused header has used its number
    h.ackSeqNo = ackSeq;
    // Checksum and MAC start at zero and are filled in later by their own functions, once the
    // payload is in place.
    h.Checksum = 0;
    h.MAC = 0;
    // Both nibbles must be nonzero: 0x03 fails on its class, and the header buffer is then left
    // unwritten.
    if (ptPktClassOf(h.MsgType) == 0 || ptPktKindOf(h.MsgType) == 0)
        return -1;
    ptPktWriteHeader(header, &h);
    return 0;
}

i32 ptPktTxSetChecksum(u8* packet)
{
    if (packet == nullptr)
        return -1;
    ptPktPutBe16(packet + 10, ptPktCmnBuildChecksum(packet));
    return 0;
}

// Run this after ptPktTxSetChecksum: the MAC covers the checksum field and also draws its key word
// K from it. The address mixed in must be the one the receiver will use, hence the choices below.
i32 ptPktTxSetMAC(u8* packet, u32 sendOptions)
{
    if (packet == nullptr)
        return -1;
    PktHeader h;
    ptPktReadHeader(packet, &h);
    u32 addr = g_ulPtLocalIPAddr; // host order
    if (ptPktCmnCheckSTUNEnabled()) {
        u32 mapped = 0;
        u16 mappedPort = 0;
        // Known since a success, and still while a new procedure runs: the main board keeps
        // seeing the board under it until a failure clears it.
        ptPktCmnGetSTUNCurMappedAddr(&mapped, &mappedPort);
        bool haveMapped = mapped != 0;
        if (h.flags & PKT_FLAG_SUBCTL) {
            // A sub-control payload starting with 1 keeps the local address even when a mapped one
            // is known.
            bool discovery = h.payloadLen > 0 && packet[PKT_HEADER_LEN] == 1;
            if (!discovery && haveMapped)
                addr = mapped;
        } else if (sendOptions & PT_SENDOPT_STUN_OTHER) {
            // This option takes precedence over the mapped address.
            addr = g_ulPtSTUNMsgTLVDstIPAddr;
        } else if (haveMapped) {
            addr = mapped;
        }
    }
    u8 cls = ptPktClassOf(h.MsgType);
    // The class rules come last and override whatever address was chosen above. A control
    // acknowledgement gets the fixed value only when it also carries the short MAC flag.
    if (cls == PKT_CLASS_PPPP)
        addr = PKT_MAC_ADDR_PPPP;
    else if (cls == PKT_CLASS_MPMP)
        addr = PKT_MAC_ADDR_MPMP;
    else if (cls == PKT_CLASS_CONTROL && (h.flags & (PKT_FLAG_ACK | PKT_FLAG_NAK)) && (h.flags & PKT_FLAG_SHORTMAC))
        addr = PKT_MAC_ADDR_ACK;
    bool full = (h.flags & PKT_FLAG_SHORTMAC) == 0;
    // The address was handled in host order up to here, while ptPktCmnBuildMAC expects network
    // order.
    ptPktPutBe16(packet + 12, ptPktCmnBuildMAC(packet, htonl(addr), full));
    return 0;
}
