// What the receive thread does with one datagram: multicast ownership, validity (length,
// checksum, MAC), acknowledgement, duplicate check and dispatch by class. Nothing here prints;
// every refusal is silent.
#include <arpa/inet.h>
#include <string.h>

#include "protocol/pt_msg_record.h"
#include "protocol/pt_msgq.h"
#include "protocol/pt_pkt_format.h"
#include "protocol/pt_pkt_header.h"
#include "protocol/pt_pkt_rx.h"
#include "protocol/pt_pkt_tx.h"
#include "protocol/pt_prot.h"
#include "protocol/pt_stun.h"
#include "protocol/pt_timer.h"

// Takes one received datagram from raw bytes to a result. ptPktRxProcessPkt does the ownership and
// validity checks while the header is still in network order, then converts it in place, answers
// the sender and routes by the class and kind in MsgType. The handlers share an Rx view into the
// slot, and content leaves as a queue record to the application or the transmit thread.
// g_ucRAVNProtVersion keeps the version of the last accepted unicast main-board command; the
// transmit side uses the short MAC for some messages once it reaches 18.
u8 g_ucRAVNProtVersion = 0;

namespace {

constexpr u8 IPKTS_CODE_BUNDLE = 28;
constexpr u8 IPKTS_CODE_REGISTRATION = 31; // also the main board's call-ID set
// Within the payload, the code is at byte 6, a big-endian content length at bytes 7 and 8, and the
// content starts at byte 9.
constexpr u32 IPKTS_HEADER_LEN = 9;
constexpr u32 kPartsPerPause = 4;

// A view that owns nothing: payload points into the slot, so it is good only until the slot is
// released or refilled. Handlers bound their reads by avail, which comes from the datagram's size
// and not from the header.
struct Rx {
    PtRxBuffer* slot;
    PktHeader h;
    const u8* payload;
    u32 avail; // payload bytes actually received
};

u32 SourceHost(const PtRxBuffer* s) { return ntohl(s->source.sin_addr.s_addr); }

// Bits 4 to 6 must be 2 and the low four bits 1; bit 7 is ignored, so 0x21 and 0xA1 both match.
bool IsMainBoardSndr(u8 sndrType) { return ((sndrType >> 4) & 7) == 2 && (sndrType & 0x0F) == 1; }

// Main-board messages are taken only from the main board's address once the application has
// set it; before that (from the protocol's start until the application has read the
// address), from any source. The one exception is the call-ID set, which may name a new main
// board; the application judges that one itself.
bool ptPktRxCheckMainBoardSender(const Rx& rx, bool isCommand)
{
    if (!IsMainBoardSndr(rx.h.SndrType))
        return false;
    if (g_ulPtRAVNIPAddr == 0 || SourceHost(rx.slot) == g_ulPtRAVNIPAddr)
        return true;
    return isCommand && rx.avail > 6 && rx.payload[6] == IPKTS_CODE_REGISTRATION;
}

i32 SendToApp(u8 code, u32 sub, const u8* payload, u16 len)
{
    return ptMsgQSendType3Msg(ptPktRxQueueHandle(PT_MSGQ_OBJ_APP_MAIN), PT_MSGQ_OBJ_PROT_RX, code, sub, nullptr, 0,
                              payload, len);
}

// Builds the same kind of record the transmit queue carries but hands it straight to
// ptPktTxMakeAndSendPkt, so the answer leaves on the receive thread without waiting for the
// transmit thread.
i32 ptPktRxCheckAndSendAckNak(const Rx& rx, bool valid)
{
    // The answer's own flags never include ACKREQ, so an acknowledgement does not ask for another
    // one.
    if (!(rx.h.flags & PKT_FLAG_ACKREQ))
        return 0;
    u8 addr[10];
    u16 addrLen = ptPktRxMakeAddrInfo(addr, rx.slot);
    u8 rec[64];
    u16 seq = rx.h.MsgSeqNo;
    if (ptMsgQWriteHeaderAll(rec, PT_MSGQ_OBJ_PROT_RX, GenEvt, (u16)(addrLen + 14)) != 0)
        return -1;
    // Sub-message 14 stands for ACK and 15 for NAK, as in ptPktTxProcessRxGenEvt. Unlike the
    // header writer above, this call reports failure as 0.
    if (ptMsgQWriteParamType3(rec, valid ? 14 : 15, addr, addrLen, &seq, 2) == 0)
        return -1;
    u32 options = rx.slot->descriptor == g_siPktRxMCSocket ? PT_SENDOPT_MC_SOCKET : 0;
    u8 flags = valid ? PKT_FLAG_ACK : PKT_FLAG_NAK;
    // The answer uses the same MAC form as the request.
    if (rx.h.flags & PKT_FLAG_SHORTMAC) {
        flags |= PKT_FLAG_SHORTMAC;
    } else if (ptPktCmnCheckSTUNEnabled() && rx.h.version > 17 && (rx.h.flags & PKT_FLAG_SUBCTL) && rx.avail > 2 &&
               rx.payload[0] == 1) {
        // The list starts after the kind and type bytes. Its type 2 address is the destination the
        // sender used; when that is not our local address, the option tells the MAC step of the
        // send.
        i32 idx = ptPktCmnGetSTUNTLVTypeIndex(rx.payload + 2, (i32)rx.avail - 2, 2);
        u32 dstNet = 0;
        if (idx >= 0 && ptPktCmnGetSTUNAddrTLV(rx.payload + 2, (i32)rx.avail - 2, idx, &dstNet) == 0) {
            g_ulPtSTUNMsgTLVDstIPAddr = ntohl(dstNet);
            if (g_ulPtSTUNMsgTLVDstIPAddr != g_ulPtLocalIPAddr)
                options |= PT_SENDOPT_STUN_OTHER;
        }
    }
    ptPktTxMakeAndSendPkt(rec, flags, options);
    return 0;
}

i32 ptPktRxProcessControlEvt(const Rx& rx)
{
    // Sequence numbers are kept in host order in the timers; the source in network order.
    if (rx.h.flags & PKT_FLAG_ACK)
        return ptTmrKillReTxDrct(rx.h.ackSeqNo, rx.slot->source.sin_addr.s_addr);
    if (rx.h.flags & PKT_FLAG_NAK)
        return ptTmrPrioReTxDrct(rx.h.ackSeqNo, rx.slot->source.sin_addr.s_addr);
    return -1;
}

// A bundle is split and each part queued as its own record; any other command goes on whole,
// including one too short to hold a code byte.
i32 ptPktRxProcessMPPPCmd(const Rx& rx)
{
    if (!ptPktRxCheckMainBoardSender(rx, true) || !ptMsgQCheckRcvMsgQOpened(PT_MSGQ_OBJ_APP_MAIN))
        return -1;
    u32 sub = (rx.h.flags & PKT_FLAG_MC) ? PT_SUBMSG_MC_RECV : PT_SUBMSG_UC_RECV;
    const u8* p = rx.payload;
    u32 n = rx.avail;
    if (n <= 6 || p[6] != IPKTS_CODE_BUNDLE) {
        SendToApp(MPPPCmd, sub, p, (u16)n);
        return 0;
    }
    if (n < IPKTS_HEADER_LEN)
        return -1;
    // Example: an outer length field of 30 gives end = 39. Two parts with length fields of 6 take
    // 15 bytes each, so off runs 9, 24, 39 and the loop ends.
    u32 end = IPKTS_HEADER_LEN + ptPktGetBe16(p + 7);
    if (end > PKT_MAX_PAYLOAD)
        return -1;
    u32 off = IPKTS_HEADER_LEN, sent = 0;
    while (off < end) {
        // end is only what the bundle declares, n is what arrived. A part that does not fit stops
        // the loop, but the parts already queued stay queued.
        if (off + IPKTS_HEADER_LEN > n)
            break;
        // Never less than 9, even for an empty part, so off moves forward on every pass and the
        // loop must end.
        u32 partLen = IPKTS_HEADER_LEN + ptPktGetBe16(p + off + 7);
        if (partLen > PKT_MAX_PAYLOAD || off + partLen > n)
            break;
        SendToApp(MPPPCmd, sub, p + off, (u16)partLen);
        // Sleeps after the 4th, 8th and so on. This is the receive thread, so acknowledgements and
        // protocol timers wait during the pause too.
        if (++sent % kPartsPerPause == 0)
            ptTmrMSleep(10); // the application takes one per 10 ms
        off += partLen;
    }
    return 0;
}

i32 ptPktRxProcessMPPPReqRep(const Rx& rx)
{
    u8 kind = ptPktKindOf(rx.h.MsgType);
    // Passing false leaves out the call-ID exception: once the main board's address is set,
    // requests and replies from elsewhere are refused.
    if (!ptPktRxCheckMainBoardSender(rx, false) || !ptMsgQCheckRcvMsgQOpened(PT_MSGQ_OBJ_APP_MAIN))
        return -1;
    u32 sub = (rx.h.flags & PKT_FLAG_MC) ? PT_SUBMSG_MC_RECV : PT_SUBMSG_UC_RECV;
    return SendToApp(kind == PKT_KIND_REQ ? MPPPReq : MPPPRep, sub, rx.payload, (u16)rx.avail) == 0 ? 0 : -1;
}

// Events of other boards are not for us.
i32 ptPktRxProcessMPPPEvt(const Rx&) { return -1; }

i32 ptPktRxProcessMPPPMsg(const Rx& rx)
{
    switch (ptPktKindOf(rx.h.MsgType)) {
    case PKT_KIND_CMD:
        return ptPktRxProcessMPPPCmd(rx);
    case PKT_KIND_EVT:
        return ptPktRxProcessMPPPEvt(rx);
    case PKT_KIND_REQ:
    case PKT_KIND_REP:
        return ptPktRxProcessMPPPReqRep(rx);
    default:
        return -1;
    }
}

// Packets of the other boards go to the application as General records; the main board's
// own PPPP packets are not taken.
i32 ptPktRxProcessPPPPMsg(const Rx& rx)
{
    if (IsMainBoardSndr(rx.h.SndrType))
        return -1;
    u8 code;
    u32 sub;
    switch (ptPktKindOf(rx.h.MsgType)) {
    case PKT_KIND_CMD:
        code = GenCmd;
        sub = PT_SUBMSG_PPPP_CMD;
        break;
    case PKT_KIND_EVT:
        code = GenEvt;
        sub = PT_SUBMSG_PPPP_EVT;
        break;
    case PKT_KIND_REQ:
        code = GenReq;
        sub = PT_SUBMSG_PPPP_REQ;
        break;
    case PKT_KIND_REP:
        code = GenRep;
        sub = PT_SUBMSG_PPPP_REP;
        break;
    default:
        return -1;
    }
    if (!ptMsgQCheckRcvMsgQOpened(PT_MSGQ_OBJ_APP_MAIN))
        return -1;
    return SendToApp(code, sub, rx.payload, (u16)rx.avail) == 0 ? 0 : -1;
}

// Goes through the transmit queue, unlike an ACK. The transmit side turns sub-message 31 into an
// ECHOREP packet, with the source's address as destination and the payload unchanged.
i32 ptPktRxSendEchoReply(const Rx& rx)
{
    u8 addr[10];
    u16 addrLen = ptPktRxMakeAddrInfo(addr, rx.slot);
    return ptMsgQSendType3Msg(ptPktRxQueueHandle(PT_MSGQ_OBJ_PROT_TX), PT_MSGQ_OBJ_PROT_RX, GenRep, 31, addr, addrLen,
                              rx.payload, (u16)rx.avail);
}

i32 SubCtl(const Rx& rx, bool reply)
{
    if (rx.avail < 1)
        return -1;
    if (rx.payload[0] == 1 && ptPktCmnCheckSTUNEnabled()) {
        // A reply ends the client's wait before the message is processed. Resetting the ID keeps a
        // second reply from killing the same timer again.
        if (reply && g_uiSTUNClientTmrID != PT_TMR_INVALID_ID) {
            ptTmrKillDrct(g_uiSTUNClientTmrID);
            g_uiSTUNClientTmrID = PT_TMR_INVALID_ID;
        }
        return ptPktRxProcessSubCtlSTUNMsg(rx.slot);
    }
    if (rx.payload[0] == 2)
        return ptPktRxProcessSubCtlParamMsg(rx.slot);
    return -1;
}

i32 ptPktRxProcessGeneralReq(const Rx& rx)
{
    if (rx.h.flags & PKT_FLAG_ECHOREQ)
        return ptPktRxSendEchoReply(rx);
    if (rx.h.flags & PKT_FLAG_SUBCTL)
        return SubCtl(rx, false);
    return -1;
}

i32 ptPktRxProcessGeneralRep(const Rx& rx)
{
    if (rx.h.flags & PKT_FLAG_ECHOREP) {
        if (!ptMsgQCheckRcvMsgQOpened(PT_MSGQ_OBJ_APP_MAIN))
            return -1;
        return SendToApp(GenRep, PT_SUBMSG_ECHO_REP_RECV, rx.payload, (u16)rx.avail) == 0 ? 0 : -1;
    }
    if (rx.h.flags & PKT_FLAG_SUBCTL)
        return SubCtl(rx, true);
    return -1;
}

i32 ptPktRxProcessGeneralMsg(const Rx& rx)
{
    switch (ptPktKindOf(rx.h.MsgType)) {
    case PKT_KIND_REQ:
        return ptPktRxProcessGeneralReq(rx);
    case PKT_KIND_REP:
        return ptPktRxProcessGeneralRep(rx);
    default:
        return -1;
    }
}

i32 ptPktRxProcessControlMsg(const Rx& rx)
{
    return ptPktKindOf(rx.h.MsgType) == PKT_KIND_EVT ? ptPktRxProcessControlEvt(rx) : -1;
}

// Packets of the main board to the other boards of the system, and of no known class.
i32 ptPktRxProcessMPMPMsg(const Rx&) { return -1; }
i32 ptPktRxProcessUnkownMsg(const Rx&) { return -1; }

i32 ptPktRxProcessMsg(const Rx& rx)
{
    switch (ptPktClassOf(rx.h.MsgType)) {
    case PKT_CLASS_CONTROL:
        return ptPktRxProcessControlMsg(rx);
    case PKT_CLASS_MPPP:
        return ptPktRxProcessMPPPMsg(rx);
    case PKT_CLASS_PPPP:
        return ptPktRxProcessPPPPMsg(rx);
    case PKT_CLASS_MPMP:
        return ptPktRxProcessMPMPMsg(rx);
    case PKT_CLASS_GENERAL:
        return ptPktRxProcessGeneralMsg(rx);
    default:
        return ptPktRxProcessUnkownMsg(rx);
    }
}

// The 16-bit fields of a header already turned to host order in the slot.
void ReadHostHeader(const u8* d, PktHeader* h)
{
    h->version = d[0];
    h->SndrType = d[1];
    h->MsgType = d[2];
    h->flags = d[3];
    // Plain copies, because the slot already holds host order; ptPktGetBe16 would swap the bytes
    // again on a little-endian machine.
    memcpy(&h->payloadLen, d + 4, 2);
    memcpy(&h->MsgSeqNo, d + 6, 2);
    memcpy(&h->ackSeqNo, d + 8, 2);
    memcpy(&h->Checksum, d + 10, 2);
    memcpy(&h->MAC, d + 12, 2);
}

} // namespace

// Writes host order, as ptPktTxSendPkt converts back when sending. The callers' 10 bytes hold an
// IP element of 2 + 4 bytes and a port element of 2 + 2.
u16 ptPktRxMakeAddrInfo(u8* out, const PtRxBuffer* slot)
{
    return ptPktCmnMakeAddrInfo(out, ntohl(slot->source.sin_addr.s_addr), ntohs(slot->source.sin_port));
}

bool ptPktRxCheckMCPktOwnership(const PtRxBuffer* slot)
{
    const u8* d = slot->data;
    u32 avail = slot->length > PKT_HEADER_LEN ? (u32)slot->length - PKT_HEADER_LEN : 0;
    const u8* p = d + PKT_HEADER_LEN;
    if (SourceHost(slot) == g_ulPtLocalIPAddr && d[2] == 0x22)
        return false; // our own event
    // Only the registration message is meant for a single board, so all other multicast passes
    // here.
    if (avail <= 6 || p[6] != IPKTS_CODE_REGISTRATION)
        return true;
    if (avail < IPKTS_HEADER_LEN)
        return false;
    // Validity has not been checked yet, so the declared length is cut to what arrived: with 29
    // payload bytes and a field of 50, ieLen becomes 20.
    u32 ieLen = ptPktGetBe16(p + 7);
    if (ieLen > avail - IPKTS_HEADER_LEN)
        ieLen = avail - IPKTS_HEADER_LEN;
    const u8* ies = p + IPKTS_HEADER_LEN;
    i32 i = ptPktTxGetIEFieldIndex(ies, (i32)ieLen, 1);
    // The element needs 8 bytes: type, length 6 and the MAC address. With ieLen 20 it may start at
    // 12 at the latest.
    if (i < 0 || (u32)i + 8 > ieLen || ies[i + 1] != 6)
        return false;
    return memcmp(ies + i + 2, g_aucPtLocalMacAddr, 6) == 0;
}

i32 ptPktRxSubCtlPayloadLen(const PtRxBuffer* slot)
{
    if (slot == nullptr || slot->length < (i32)PKT_HEADER_LEN + 2)
        return -1;
    // The header's length was checked against the datagram; the smaller of the two bounds
    // every read all the same. The dispatch has turned the header to host order.
    i32 avail = slot->length - (i32)PKT_HEADER_LEN;
    // Read as host order, so call this only after ptPktRxConvHdrNetToHost.
    u16 declaredHost;
    memcpy(&declaredHost, slot->data + 4, 2);
    i32 declared = declaredHost;
    if (declared < avail)
        avail = declared;
    return avail < 2 ? -1 : avail;
}

bool ptPktRxCheckPktValidity(const PtRxBuffer* slot)
{
    PktHeader h;
    ptPktReadHeader(slot->data, &h);
    // The length comes first: checksum and MAC then never read past the received bytes.
    if (slot->length < (i32)PKT_HEADER_LEN || (u32)slot->length != (u32)h.payloadLen + PKT_HEADER_LEN)
        return false;
    if (ptPktCmnBuildChecksum(slot->data) != h.Checksum)
        return false;
    // The MAC covers an address as well as the packet. By default this is the source address; some
    // classes use a fixed one instead.
    u32 addrNet = slot->source.sin_addr.s_addr;
    u8 cls = ptPktClassOf(h.MsgType);
    const u8* p = slot->data + PKT_HEADER_LEN;
    if (cls == PKT_CLASS_CONTROL && (h.flags & (PKT_FLAG_ACK | PKT_FLAG_NAK)) && (h.flags & PKT_FLAG_SHORTMAC)) {
        addrNet = htonl(PKT_MAC_ADDR_ACK);
    } else if (cls == PKT_CLASS_PPPP) {
        addrNet = htonl(PKT_MAC_ADDR_PPPP);
    } else if (cls == PKT_CLASS_MPMP) {
        addrNet = htonl(PKT_MAC_ADDR_MPMP);
    } else if (cls == PKT_CLASS_GENERAL && (h.flags & PKT_FLAG_SUBCTL) && h.payloadLen > 2 && p[0] == 1) {
        // The sender names the address it used in a type 1 element, already in network order.
        // Without a usable element the source address stands.
        i32 idx = ptPktCmnGetSTUNTLVTypeIndex(p + 2, h.payloadLen - 2, 1);
        u32 tlvAddr = 0;
        if (idx >= 0 && ptPktCmnGetSTUNAddrTLV(p + 2, h.payloadLen - 2, idx, &tlvAddr) == 0)
            addrNet = tlvAddr;
    }
    bool full = (h.flags & PKT_FLAG_SHORTMAC) == 0;
    return ptPktCmnBuildMAC(slot->data, addrNet, full) == h.MAC;
}

// Call once per datagram and only after the validity check, which reads network order; on a
// little-endian machine a second call would swap the fields back.
i32 ptPktRxConvHdrNetToHost(PtRxBuffer* slot)
{
    if (slot == nullptr || slot->length < (i32)PKT_HEADER_LEN)
        return -1;
    for (u32 off = 4; off < PKT_HEADER_LEN; off += 2) {
        u16 v = ptPktGetBe16(slot->data + off);
        memcpy(slot->data + off, &v, 2);
    }
    return 0;
}

i32 ptPktRxProcessPkt(PtRxBuffer* slot, bool* passed)
{
    if (passed)
        *passed = false;
    if (slot == nullptr || slot->length < (i32)PKT_HEADER_LEN)
        return -1;
    Rx rx;
    rx.slot = slot;
    rx.payload = slot->data + PKT_HEADER_LEN;
    rx.avail = (u32)slot->length - PKT_HEADER_LEN;
    // The flags are a single byte, so they can be read before conversion. Dropping foreign
    // multicast here also means it is never answered with a NAK.
    if ((slot->data[3] & PKT_FLAG_MC) && !ptPktRxCheckMCPktOwnership(slot))
        return -1;
    bool valid = ptPktRxCheckPktValidity(slot);
    ptPktRxConvHdrNetToHost(slot);
    ReadHostHeader(slot->data, &rx.h);
    if (!valid) {
        ptPktRxCheckAndSendAckNak(rx, false);
        return -1;
    }
    // Set before the duplicate check and dispatch, so a caller can see true together with a result
    // of -1.
    if (passed)
        *passed = true;
    // Until the application names the main board, any source counts.
    if (ptPktClassOf(rx.h.MsgType) == PKT_CLASS_MPPP && ptPktKindOf(rx.h.MsgType) == PKT_KIND_CMD &&
        !(rx.h.flags & PKT_FLAG_MC) && (g_ulPtRAVNIPAddr == 0 || SourceHost(slot) == g_ulPtRAVNIPAddr))
        g_ucRAVNProtVersion = rx.h.version;
    // Must come before the duplicate check: if our first ACK was lost, the sender repeats the
    // packet and needs another ACK, though the content must not be dispatched twice.
    ptPktRxCheckAndSendAckNak(rx, true);
    if ((rx.h.flags & PKT_FLAG_ACKREQ) &&
        ptPktRxCheckDupMsg(slot->source.sin_addr.s_addr, slot->source.sin_port, rx.h.MsgSeqNo, rx.h.Checksum))
        return -1;
    return ptPktRxProcessMsg(rx) == 0 ? 0 : -1;
}

i32 ptPktRxSendToApp(u8 code, u32 sub, const u8* payload, u16 len) { return SendToApp(code, sub, payload, len); }
// Runs the whole path, including the answer and the duplicate check. The header is converted in
// place, so a test must refill the slot before using it again.
i32 ptPktRxHandleForTest(PtRxBuffer* slot) { return ptPktRxProcessPkt(slot); }
