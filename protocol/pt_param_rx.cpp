// The board's side of parameter messages: requests addressed to it are answered at once on
// the receive thread, replies addressed to it go to the application, and the answers leave
// through the transmit path (reliably to one address, unacknowledged to the group).
#include <arpa/inet.h>
#include <string.h>

#include "protocol/pt_msg_record.h"
#include "protocol/pt_msgq.h"
#include "protocol/pt_param_msg.h"
#include "protocol/pt_pkt_format.h"
#include "protocol/pt_pkt_rx.h"
#include "protocol/pt_pkt_tx.h"
#include "protocol/pt_prot.h"
#include "protocol/pt_stun.h"

namespace {

// pt_pkt_header.cpp chooses the packet type from a record's sender as well as its submessage, so
// swapping these two values can change the type or get the header refused.
constexpr u8 kSenderApp = 0;
constexpr u8 kSenderRx = PT_MSGQ_OBJ_PROT_RX;
const u8 kNoMac[6] = {0, 0, 0, 0, 0, 0};

// Header TLVs that each use needs (bits by type - 49).
constexpr u8 kNeedDest = (1u << 1) | (1u << 2) | (1u << 3);
// Bit n stands for TLV type 49 + n: the destination mask 0x0E covers types 50 to 52, and this one,
// 0x71, covers types 49 and 53 to 55.
constexpr u8 kNeedSessionAndSource = (1u << 0) | (1u << 4) | (1u << 5) | (1u << 6);

// A received parameter message, bounded by the bytes actually received.
struct PtParamMsg {
    // Both pointers lead into the receive slot and own nothing, so the struct is usable only while
    // the slot still holds this packet.
    const u8* msg;
    u16 len;
    PtParamHeader h;
    const u8* rest; // what follows the header: option and value TLVs
    u16 restLen;
    bool multicast;
};

// Splits a packet into parsed header and remaining TLVs. The two bytes stepped over are the
// message kind and type; the parser returns how many bytes the header took, and whatever is left
// becomes rest.
bool ReadParam(const PtRxBuffer* slot, PtParamMsg* rx)
{
    i32 avail = ptPktRxSubCtlPayloadLen(slot);
    if (avail < 0)
        return false;
    rx->msg = slot->data + PKT_HEADER_LEN;
    rx->len = (u16)avail;
    rx->multicast = (slot->data[3] & PKT_FLAG_MC) != 0;
    i32 n = ptPktCmnParseParamHeader(rx->msg + 2, (u16)(avail - 2), &rx->h);
    if (n < 0)
        return false;
    rx->rest = rx->msg + 2 + n;
    rx->restLen = (u16)(avail - 2 - n);
    return true;
}

// Exact mode wants address, MAC and device type all equal to this board's. Lenient mode treats a
// zero in any of them as a wildcard, but the three TLVs must be present in both modes.
bool CheckDest(const PtParamHeader& h, bool exact)
{
    if ((h.present & kNeedDest) != kNeedDest)
        return false;
    const u32 me = g_ulPtLocalIPAddr;
    if (exact)
        return h.dstIp == me && memcmp(h.dstMac, g_aucParamLocalMacAddr, 6) == 0 &&
               h.dstDevType == PT_PARAM_MY_DEV_TYPE;
    if (h.dstIp != 0 && h.dstIp != me)
        return false;
    if (memcmp(h.dstMac, kNoMac, 6) != 0 && memcmp(h.dstMac, g_aucParamLocalMacAddr, 6) != 0)
        return false;
    u16 t = h.dstDevType;
    if (t == 0 || t == PT_PARAM_MY_DEV_TYPE)
        return true;
    // The low byte is the application type; in the high byte, bits 2 to 4 are the configuration
    // mask and bits 0 and 1 the number mask. For 0x0600 the application is 0 (any), the
    // configuration mask 1 and the number mask 2, so the board matches if it has both of those
    // bits.
    u8 app = (u8)t, cpu = (u8)(t >> 8);
    u8 conf = (u8)((cpu >> 2) & 7), num = (u8)(cpu & 3);
    return (app == 0 || app == PT_PARAM_MY_APP_TYPE) && (conf == 0 || (conf & PT_PARAM_MY_CPU_CONF)) &&
           (num == 0 || (num & PT_PARAM_MY_CPU_NUM));
}

bool WantsUnicastReply(const PtParamMsg& rx)
{
    // An absent, empty or zero option means the reply goes to the group; v starts at 0 so that an
    // empty one reads as unset.
    u8 len = 0, v = 0;
    if (ptPktCmnFindAndGetParamTLV(rx.rest, rx.restLen, PT_PARAM_TLV_REPLY_MODE, &len, &v, 1) < 0)
        return false;
    return len >= 1 && v != 0;
}

// The peer is recognised by session number and source address together; MAC and device type are
// not compared. Check that the session and source TLVs are present before relying on the result.
bool IsSessionPeer(const PtParamMsg& rx)
{
    return rx.h.session == g_usParamSessionID && rx.h.srcIp == g_ulParamDstIPAddr;
}

// Forgets the peer along with the number. ReplyToPeer reads these globals, so a closing handler
// has to send its reply first.
void CloseSession()
{
    g_usParamSessionID = 0;
    ptPktCmnSetParamDstHdrValue(0, nullptr, 0);
}

// Every reply names this board as its source and is 45 bytes long.
i32 SendReply(const PtParamMsg& rx, u8 type, u16 session, u16 dstType, const u8* dstMac, u32 dstIp, bool accepted)
{
    u8 buf[PT_PARAM_GENERAL_MSG_LEN];
    u16 n = ptPktCmnMakeParamGeneralMsg(buf, 0, type, session, dstType, dstMac, dstIp, accepted ? 1 : 0);
    // Only the datagram's destination changes here. The message body names its addressee in either
    // case, which is how a reader of the group copy can tell whom it is for.
    if (WantsUnicastReply(rx))
        return ptPktTxSendParamFormatedMsg(buf, n, rx.h.srcIp, PT_SIG_PORT, 0);
    return ptPktTxSendParamFormatedMsg(buf, n, PT_MC_GROUP_ADDR, PT_MC_PORT, 0);
}

// Addresses the reply from the request itself, for cases where the sender need not be the session
// peer.
i32 ReplyToRequester(const PtParamMsg& rx, u8 type, u16 session, bool accepted)
{
    return SendReply(rx, type, session, rx.h.srcDevType, rx.h.srcMac, rx.h.srcIp, accepted);
}

// Takes session number and addressee from the stored session, so it is correct only while a
// session is open.
i32 ReplyToPeer(const PtParamMsg& rx, u8 type, bool accepted)
{
    return SendReply(rx, type, g_usParamSessionID, g_usParamDstDevType, g_aucParamDstMACAddr, g_ulParamDstIPAddr,
                     accepted);
}

// Reads the message for a request handler: exact or lenient destination, and the session and
// source TLVs every handler reads. A request without them is not answered.
bool ReadRequest(PtRxBuffer* slot, PtParamMsg* rx, bool exact)
{
    return ReadParam(slot, rx) && CheckDest(rx->h, exact) &&
           (rx->h.present & kNeedSessionAndSource) == kNeedSessionAndSource;
}

// Passes the message on from its kind byte, without the packet header. It fails if the application
// has not opened its queue, and the submessage tells the application whether the packet came by
// unicast or by group.
i32 Forward(PtRxBuffer* slot, u8 code, u32 subUc, u32 subMc)
{
    PtParamMsg rx;
    if (!ReadParam(slot, &rx) || !CheckDest(rx.h, true))
        return -1;
    if (!ptMsgQCheckRcvMsgQOpened(PT_MSGQ_OBJ_APP_MAIN))
        return -1;
    return ptPktRxSendToApp(code, rx.multicast ? subMc : subUc, rx.msg, rx.len) == 0 ? 0 : -1;
}

} // namespace

bool ptPktRxProcessSubCtlParamCheckHdrMyDevID(PtRxBuffer* slot, bool exact)
{
    PtParamMsg rx;
    return ReadParam(slot, &rx) && CheckDest(rx.h, exact);
}

i32 ptPktRxProcessSubCtlParamPresenceReq(PtRxBuffer* slot)
{
    PtParamMsg rx;
    if (!ReadRequest(slot, &rx, false))
        return -1;
    // Without a session, only a request carrying session 0 is accepted. While session 7 runs, only
    // number 7 from the peer's address is; others still get an answer, with the accepted flag at
    // 0.
    bool accepted = rx.h.session == g_usParamSessionID && (g_usParamSessionID == 0 || rx.h.srcIp == g_ulParamDstIPAddr);
    return ReplyToRequester(rx, PT_PARAM_PRESENCE_REP, 0, accepted);
}

i32 ptPktRxProcessSubCtlParamSessionStartReq(PtRxBuffer* slot)
{
    PtParamMsg rx;
    if (!ReadRequest(slot, &rx, true))
        return -1;
    // A repeated start from the peer with the same number is accepted again, so a lost reply does
    // no harm. With session 7 open, a start for session 8 is refused even from that peer.
    if (g_usParamSessionID == 0 || IsSessionPeer(rx)) {
        // Number and peer must be stored before the reply, because ReplyToPeer builds it from
        // them.
        g_usParamSessionID = rx.h.session;
        ptPktCmnSetParamDstHdrValue(rx.h.srcDevType, rx.h.srcMac, rx.h.srcIp);
        return ReplyToPeer(rx, PT_PARAM_SESSION_START_REP, true);
    }
    return ReplyToRequester(rx, PT_PARAM_SESSION_START_REP, rx.h.session, false);
}

i32 ptPktRxProcessSubCtlParamSessionEndReq(PtRxBuffer* slot)
{
    PtParamMsg rx;
    if (!ReadRequest(slot, &rx, true))
        return -1;
    if (IsSessionPeer(rx)) {
        // The reply goes out while the peer is still known; the session then closes even if
        // sending failed, and the caller gets the send result.
        i32 rc = ReplyToPeer(rx, PT_PARAM_SESSION_END_REP, true);
        CloseSession();
        return rc;
    }
    return ReplyToRequester(rx, PT_PARAM_SESSION_END_REP, rx.h.session, false);
}

i32 ptPktRxProcessSubCtlParamValueSetReq(PtRxBuffer* slot)
{
    PtParamMsg rx;
    if (!ReadParam(slot, &rx) || !CheckDest(rx.h, true))
        return -1;
    // In notify mode the application receives the request, and no session is needed for that.
    if (g_blParamTAReqNotifyMode)
        return ptPktRxProcessSubCtlParamNotifyReq(slot);
    if ((rx.h.present & kNeedSessionAndSource) != kNeedSessionAndSource || !IsSessionPeer(rx))
        return -1;
    // No value can be applied: the set is refused, and the session ends with it.
    ptPktCmnWriteParamFromMsgData(rx.rest, rx.restLen);
    // Same order as in the session end: reply first, then close.
    i32 rc = ReplyToPeer(rx, PT_PARAM_VALUE_SET_REP, false);
    CloseSession();
    return rc;
}

i32 ptPktRxProcessSubCtlParamValueGetReq(PtRxBuffer* slot)
{
    PtParamMsg rx;
    if (!ReadParam(slot, &rx) || !CheckDest(rx.h, true))
        return -1;
    if (g_blParamTAReqNotifyMode)
        return ptPktRxProcessSubCtlParamNotifyReq(slot);
    // Values are given to the session peer only, as they are taken only from it.
    if ((rx.h.present & kNeedSessionAndSource) != kNeedSessionAndSource || !IsSessionPeer(rx))
        return -1;
    return ReplyToPeer(rx, PT_PARAM_VALUE_GET_REP, true);
}

i32 ptPktRxProcessSubCtlParamRestartReq(PtRxBuffer* slot)
{
    // The destination is checked inside Forward, so this handler does not read the message itself.
    if (g_blParamTAReqNotifyMode)
        return ptPktRxProcessSubCtlParamNotifyReq(slot);
    return -1; // a restart is not acted on
}

i32 ptPktRxProcessSubCtlParamNotifyReq(PtRxBuffer* slot)
{
    return Forward(slot, GenReq, PT_PARAM_SUBMSG_REQ_RECV_UC, PT_PARAM_SUBMSG_REQ_RECV_MC);
}

i32 ptPktRxProcessSubCtlParamNotifyRep(PtRxBuffer* slot)
{
    return Forward(slot, GenRep, PT_PARAM_SUBMSG_REP_RECV_UC, PT_PARAM_SUBMSG_REP_RECV_MC);
}

i32 ptPktRxProcessSubCtlParamMsg(PtRxBuffer* slot)
{
    // The type is the second byte after the 14-byte header, index 15, so at least 16 bytes must
    // have arrived before it is read.
    if (slot == nullptr || slot->length < (i32)PKT_HEADER_LEN + 2)
        return -1;
    u8 type = slot->data[PKT_HEADER_LEN + 1];
    switch (type) {
    case PT_PARAM_PRESENCE_REQ:
        return ptPktRxProcessSubCtlParamPresenceReq(slot);
    case PT_PARAM_SESSION_START_REQ:
        return ptPktRxProcessSubCtlParamSessionStartReq(slot);
    case PT_PARAM_SESSION_END_REQ:
        return ptPktRxProcessSubCtlParamSessionEndReq(slot);
    case PT_PARAM_VALUE_SET_REQ:
        return ptPktRxProcessSubCtlParamValueSetReq(slot);
    case PT_PARAM_VALUE_GET_REQ:
        return ptPktRxProcessSubCtlParamValueGetReq(slot);
    case PT_PARAM_RESTART_REQ:
        return ptPktRxProcessSubCtlParamRestartReq(slot);
    default:
        // Replies reach the application whether or not notify mode is on; other unknown types are
        // dropped.
        return ptParamMsgIsReply(type) ? ptPktRxProcessSubCtlParamNotifyRep(slot) : -1;
    }
}

i32 ptPktTxSendParamFormatedMsg(const u8* msg, u16 length, u32 ip, u16 port, u8 fromApp)
{
    if (msg == nullptr || length < 2 || msg[0] != PT_SUBCTL_KIND_PARAM)
        return -1;
    bool multicast = (ip >> 28) == 0xE;
    u32 sub;
    if (ptParamMsgIsRequest(msg[1]))
        sub = multicast ? PT_PARAM_SUBMSG_REQ_MC : PT_PARAM_SUBMSG_REQ_UC;
    else if (ptParamMsgIsReply(msg[1]))
        sub = multicast ? PT_PARAM_SUBMSG_REP_MC : PT_PARAM_SUBMSG_REP_UC;
    else
        return -1;
    if (!multicast && ip == 0)
        return -1; // a requester that named no address gets nothing back
    u8 code = ptParamMsgIsRequest(msg[1]) ? GenReq : GenRep;
    u8 addr[10];
    u16 addrLen = ptPktCmnMakeAddrInfo(addr, ip, port);
    u32 paramLen = (u32)addrLen + length + 12;
    u8 rec[PT_MSGQ_MAX_RECORD];
    // The size must be checked before anything is written, since the message length comes from the
    // caller and rec is a fixed stack buffer.
    if (PT_MSGQ_HEADER_LEN + paramLen > sizeof rec)
        return -1;
    if (ptMsgQWriteHeaderAll(rec, fromApp ? kSenderApp : kSenderRx, code, (u16)paramLen) != 0)
        return -1;
    // The two writers report in opposite ways: the header writer returns 0 on success, this one
    // returns 0 on failure.
    if (ptMsgQWriteParamType3(rec, sub, addr, addrLen, msg, length) == 0)
        return -1;
    // The group copy carries PKT_FLAG_MC, as the receivers tell group messages by it.
    u8 flags = (u8)(PKT_FLAG_SUBCTL | (multicast ? PKT_FLAG_MC : PKT_FLAG_ACKREQ));
    return ptPktTxMakeAndSendPkt(rec, flags, 0) == 0 ? 0 : -1;
}
