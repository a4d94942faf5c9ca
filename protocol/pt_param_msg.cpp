// Parameter messages byte by byte (header and option TLVs, the builders of each message
// type) and the one parameter session the board keeps. Everything here runs on the receive
// thread; the session state has no lock.
#include "protocol/pt_param_msg.h"

#include <arpa/inet.h>
#include <string.h>

#include "protocol/pt_prot.h"

// Builds and reads parameter messages as TLV lists and holds the state of the one session they
// belong to. The per-type builders go through MakeOfSession to ptPktCmnMakeParamGeneralMsg, which
// takes the session id and destination from the globals below, so these must be set before a
// message is built. In the other direction ptPktCmnParseParamHeader decodes the header, and the
// TLV readers handle what follows it. Session values are kept in host order and converted only
// when written to a message. ptPktCmnInitParamVars resets the state and copies the board's MAC
// address, which must be known by then.
u16 g_usParamSessionID = 0;
u16 g_usParamDstDevType = 0;
u8 g_aucParamDstMACAddr[6] = {0};
u32 g_ulParamDstIPAddr = 0;
// Last number handed out, in the range 1 to PT_PARAM_SEQ_MAX. It is advanced before use, so the
// first id after a reset is 2.
u16 g_usParamSessionSeqNum = 1;
bool g_blParamTAReqNotifyMode = false;
// Copy of g_aucPtLocalMacAddr taken by ptPktCmnInitParamVars; a later change of the original does
// not reach built messages until that runs again.
u8 g_aucParamLocalMacAddr[6] = {0};

namespace {

const u8 kNoMac[6] = {0, 0, 0, 0, 0, 0};

// Width of each header TLV, by type - 49.
const u8 kHeaderWidth[7] = {2, 2, 6, 4, 2, 6, 4};

// The value must already be in network order, since its bytes are copied as they lie in memory.
// Returns the position of the next TLV, which lets ptPktCmnSetParamHeader chain the calls.
u8* PutTlv16(u8* p, u8 type, u16 netValue)
{
    p[0] = type;
    p[1] = 2;
    memcpy(p + 2, &netValue, 2);
    return p + 4;
}

u8* PutTlv32(u8* p, u8 type, u32 netValue)
{
    p[0] = type;
    p[1] = 4;
    memcpy(p + 2, &netValue, 4);
    return p + 6;
}

// A null address is written as six zero bytes, so the TLV keeps its width and the header its fixed
// length.
u8* PutTlvMac(u8* p, u8 type, const u8* mac)
{
    p[0] = type;
    p[1] = 6;
    memcpy(p + 2, mac ? mac : kNoMac, 6);
    return p + 8;
}

// Assembled from single bytes, so the source needs no alignment and the result is in host order on
// any machine.
u16 Be16(const u8* p) { return (u16)((p[0] << 8) | p[1]); }
u32 Be32(const u8* p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3]; }

// The request and reply types of each message.
struct ParamKind {
    u8 request;
    u8 reply;
    const char* name;
};
// The builders pick rows by position, from 0 for presence to 5 for restart, so rows must not be
// reordered. The lookups by type scan the whole table and do not depend on the order.
const ParamKind kKinds[] = {
    {PT_PARAM_PRESENCE_REQ, PT_PARAM_PRESENCE_REP, "presence"},
    {PT_PARAM_SESSION_START_REQ, PT_PARAM_SESSION_START_REP, "session start"},
    {PT_PARAM_SESSION_END_REQ, PT_PARAM_SESSION_END_REP, "session end"},
    {PT_PARAM_VALUE_SET_REQ, PT_PARAM_VALUE_SET_REP, "value set"},
    {PT_PARAM_VALUE_GET_REQ, PT_PARAM_VALUE_GET_REP, "value get"},
    {PT_PARAM_RESTART_REQ, PT_PARAM_RESTART_REP, "restart"},
};

// Reduces any nonzero request to 1, because ptPktCmnMakeParamGeneralMsg compares with exactly 1
// when it chooses the option TLV. Presence messages carry session id 0 instead of the current one.
u16 MakeOfSession(u8* buf, u8 flag, u8 request, const ParamKind& k, bool presence)
{
    return ptPktCmnMakeParamGeneralMsg(buf, request ? 1 : 0, request ? k.request : k.reply,
                                       presence ? 0 : g_usParamSessionID, g_usParamDstDevType, g_aucParamDstMACAddr,
                                       g_ulParamDstIPAddr, flag);
}

// A character that is not a hex digit counts as 0 and cannot be told from a real zero.
u8 HexNibble(char c)
{
    if (c >= '0' && c <= '9')
        return (u8)(c - '0');
    if (c >= 'a' && c <= 'f')
        return (u8)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return (u8)(c - 'A' + 10);
    return 0;
}

} // namespace

// A request and its reply share one name; an unknown type gives a question mark, never null.
const char* ptParamMsgTypeName(u8 type)
{
    for (const ParamKind& k : kKinds) {
        if (k.request == type)
            return k.name;
        if (k.reply == type)
            return k.name;
    }
    return "?";
}

// An unknown type is neither request nor reply, so false here does not imply that
// ptParamMsgIsReply is true.
bool ptParamMsgIsRequest(u8 type)
{
    for (const ParamKind& k : kKinds)
        if (k.request == type)
            return true;
    return false;
}

bool ptParamMsgIsReply(u8 type)
{
    for (const ParamKind& k : kKinds)
        if (k.reply == type)
            return true;
    return false;
}

// Three 16-bit TLVs of 4 bytes, two MAC TLVs of 8 and two 32-bit TLVs of 6 make 40 bytes, which
// buf must have room for. A null buf gives 0.
u16 ptPktCmnSetParamHeader(u8* buf, u16 session, u16 dstDevType, const u8* dstMac, u32 dstIp, u16 srcDevType,
                           const u8* srcMac, u32 srcIp)
{
    if (buf == nullptr)
        return 0;
    u8* p = buf;
    p = PutTlv16(p, PT_PARAM_TLV_SESSION_ID, session);
    p = PutTlv16(p, PT_PARAM_TLV_DST_DEV_TYPE, dstDevType);
    p = PutTlvMac(p, PT_PARAM_TLV_DST_MAC, dstMac);
    p = PutTlv32(p, PT_PARAM_TLV_DST_IP, dstIp);
    p = PutTlv16(p, PT_PARAM_TLV_SRC_DEV_TYPE, srcDevType);
    p = PutTlvMac(p, PT_PARAM_TLV_SRC_MAC, srcMac);
    p = PutTlv32(p, PT_PARAM_TLV_SRC_IP, srcIp);
    return (u16)(p - buf);
}

// Goes by the type of each TLV, not its position, so fields may come in any order or be missing; a
// missing one stays zero with its present bit clear. A repeated type overwrites the earlier value
// and uses up one of the seven rounds. After -1, out may hold the fields read before the bad TLV.
i32 ptPktCmnParseParamHeader(const u8* buf, u16 length, PtParamHeader* out)
{
    if (buf == nullptr || out == nullptr)
        return -1;
    memset(out, 0, sizeof *out);
    u16 off = 0;
    for (int n = 0; n < 7 && off < length; ++n) {
        // Any type outside the header range ends the header normally. In a built message this is
        // the option TLV at offset 40 of the header part, and 40 is returned.
        u8 type = buf[off];
        if (type < PT_PARAM_TLV_SESSION_ID || type > PT_PARAM_TLV_SRC_IP)
            break;
        u8 idx = (u8)(type - PT_PARAM_TLV_SESSION_ID);
        // A TLV of another width or one cut short makes the whole header unreadable.
        if (length - off < 2 || buf[off + 1] != kHeaderWidth[idx] || length - off < 2 + kHeaderWidth[idx])
            return -1;
        const u8* v = buf + off + 2;
        switch (type) {
        case PT_PARAM_TLV_SESSION_ID:
            out->session = Be16(v);
            break;
        case PT_PARAM_TLV_DST_DEV_TYPE:
            out->dstDevType = Be16(v);
            break;
        case PT_PARAM_TLV_DST_MAC:
            memcpy(out->dstMac, v, 6);
            break;
        case PT_PARAM_TLV_DST_IP:
            out->dstIp = Be32(v);
            break;
        case PT_PARAM_TLV_SRC_DEV_TYPE:
            out->srcDevType = Be16(v);
            break;
        case PT_PARAM_TLV_SRC_MAC:
            memcpy(out->srcMac, v, 6);
            break;
        default:
            out->srcIp = Be32(v);
            break;
        }
        out->present |= (u8)(1u << idx);
        // For a full header in the built order the offsets run 0, 4, 8, 16, 22, 26, 34, 40.
        off = (u16)(off + 2 + kHeaderWidth[idx]);
    }
    return off;
}

// Writes an output only if its TLV was present, so a caller can preset defaults and test for
// changes. On -1 no output is touched. With toHost false the numbers go back to network order, as
// ptPktCmnSetParamHeader expects them.
i32 ptPktCmnGetParamHeader(const u8* buf, u16 length, u16* session, u16* dstDevType, u8* dstMac, u32* dstIp,
                           u16* srcDevType, u8* srcMac, u32* srcIp, bool toHost)
{
    PtParamHeader h;
    i32 n = ptPktCmnParseParamHeader(buf, length, &h);
    if (n < 0)
        return -1;
    auto b = [](u8 bit, u8 present) { return (present >> bit) & 1; };
    if (session && b(0, h.present))
        *session = toHost ? h.session : htons(h.session);
    if (dstDevType && b(1, h.present))
        *dstDevType = toHost ? h.dstDevType : htons(h.dstDevType);
    if (dstMac && b(2, h.present))
        memcpy(dstMac, h.dstMac, 6);
    if (dstIp && b(3, h.present))
        *dstIp = toHost ? h.dstIp : htonl(h.dstIp);
    if (srcDevType && b(4, h.present))
        *srcDevType = toHost ? h.srcDevType : htons(h.srcDevType);
    if (srcMac && b(5, h.present))
        memcpy(srcMac, h.srcMac, 6);
    if (srcIp && b(6, h.present))
        *srcIp = toHost ? h.srcIp : htonl(h.srcIp);
    return n;
}

// A zero length is valid and gives a bare two-byte TLV, for which value may be null. The result
// can reach 257, more than the length byte itself can hold.
u16 ptPktCmnSetParamTLV(u8* buf, u8 type, u8 length, const void* value)
{
    if (buf == nullptr || (value == nullptr && length != 0))
        return 0;
    buf[0] = type;
    buf[1] = length;
    if (length)
        memcpy(buf + 2, value, length);
    return (u16)(length + 2);
}

// The reported length is the one in the TLV even when the copy is cut: a 4-byte value with
// valueSize 2 sets length to 4, copies 2 bytes and returns 6. Comparing length with valueSize
// reveals the cut.
u16 ptPktCmnGetParamTLV(const u8* buf, u16 avail, u8* type, u8* length, void* value, u8 valueSize)
{
    if (buf == nullptr || avail < 2 || (u32)buf[1] + 2 > avail)
        return 0;
    if (type)
        *type = buf[0];
    if (length)
        *length = buf[1];
    if (value)
        memcpy(value, buf + 2, buf[1] < valueSize ? buf[1] : valueSize);
    return (u16)(buf[1] + 2);
}

i32 ptPktCmnFindAndGetParamTLV(const u8* buf, u16 length, u8 type, u8* valueLength, void* value, u8 valueSize)
{
    if (buf == nullptr)
        return -1;
    // Wider than the u16 length, so that adding a TLV near the 65535 limit cannot wrap and restart
    // the scan.
    u32 off = 0;
    // Needs both type and length bytes; a single byte left at the end is ignored.
    while (off + 2 <= length) {
        u8 len = buf[off + 1];
        if (off + 2 + len > length)
            return -1; // the list ends inside this TLV
        // Only the first match counts. In a list with a 1-byte TLV 17 followed by TLV 65, a search
        // for 65 returns 3.
        if (buf[off] == type) {
            if (valueLength)
                *valueLength = len;
            if (value)
                memcpy(value, buf + off + 2, len < valueSize ? len : valueSize);
            return (i32)off;
        }
        off += 2u + len;
    }
    return -1;
}

// Writes 2 bytes of kind and type, the 40-byte header and a 3-byte option TLV, 45 in all, so buf
// must hold PT_PARAM_GENERAL_MSG_LEN. Numbers are passed in host order and converted here; the
// source fields are always this board's own.
u16 ptPktCmnMakeParamGeneralMsg(u8* buf, u8 request, u8 type, u16 session, u16 dstDevType, const u8* dstMac, u32 dstIp,
                                u8 flag)
{
    if (buf == nullptr)
        return 0;
    buf[0] = PT_SUBCTL_KIND_PARAM;
    buf[1] = type;
    u16 n = (u16)(2 + ptPktCmnSetParamHeader(buf + 2, htons(session), htons(dstDevType), dstMac, htonl(dstIp),
                                             htons(ptPktCmnGetParamMyDevType()), g_aucParamLocalMacAddr,
                                             htonl(g_ulPtLocalIPAddr)));
    // Flag 1 becomes option 0 and any other flag becomes 1. In a reply that means accepted or
    // refused; in a request, 1 asks for a unicast reply.
    u8 option = flag == 1 ? 0 : 1;
    n = (u16)(n +
              ptPktCmnSetParamTLV(buf + n, request == 1 ? PT_PARAM_TLV_REPLY_MODE : PT_PARAM_TLV_RESULT, 1, &option));
    return n;
}

// Usable before a session exists, since the id sent is 0; the destination still comes from the
// session globals.
u16 ptPktCmnMakeParamPresenceMsg(u8* buf, u8 flag, u8 request)
{
    return MakeOfSession(buf, flag, request, kKinds[0], true);
}
// Uses the session id current at the time of the call, so a new id has to be installed before the
// message is built.
u16 ptPktCmnMakeParamSessionStartMsg(u8* buf, u8 flag, u8 request)
{
    return MakeOfSession(buf, flag, request, kKinds[1], false);
}
u16 ptPktCmnMakeParamSessionEndMsg(u8* buf, u8 flag, u8 request)
{
    return MakeOfSession(buf, flag, request, kKinds[2], false);
}
// Ends after the option TLV; no value TLVs are added here or by the value get builder.
u16 ptPktCmnMakeParamCommonValueSetMsg(u8* buf, u8 flag, u8 request)
{
    return MakeOfSession(buf, flag, request, kKinds[3], false);
}
u16 ptPktCmnMakeParamCommonValueGetMsg(u8* buf, u8 flag, u8 request)
{
    return MakeOfSession(buf, flag, request, kKinds[4], false);
}
u16 ptPktCmnMakeParamRestartMsg(u8* buf, u8 flag, u8 request)
{
    return MakeOfSession(buf, flag, request, kKinds[5], false);
}

u16 ptPktCmnGetParamMyDevType() { return PT_PARAM_MY_DEV_TYPE; }
u8 ptPktCmnGetParamMyCPUType() { return PT_PARAM_MY_CPU_TYPE; }
u8 ptPktCmnGetParamMyCPUConf() { return PT_PARAM_MY_CPU_CONF; }
u8 ptPktCmnGetParamMyCPUNum() { return PT_PARAM_MY_CPU_NUM; }
u8 ptPktCmnGetParamMyAppType() { return PT_PARAM_MY_APP_TYPE; }

void ptPktCmnSetParamSessionID(u16 id) { g_usParamSessionID = id; }
u16 ptPktCmnGetParamSessionID() { return g_usParamSessionID; }

// Advances first, then returns: 65519 gives 65520, and 65520 wraps to 1. Zero is never produced,
// which keeps new ids distinct from the 0 of presence messages and of the reset state.
u16 ptPktCmnGetParamNextSessionSeqNum()
{
    g_usParamSessionSeqNum = g_usParamSessionSeqNum >= PT_PARAM_SEQ_MAX ? 1 : (u16)(g_usParamSessionSeqNum + 1);
    return g_usParamSessionSeqNum;
}

u16 ptPktCmnGetParamCurSessionSeqNum() { return g_usParamSessionSeqNum; }

// Replaces the current session id at once; messages built afterwards carry the new one.
u16 ptPktCmnInstallParamNewSessionID()
{
    g_usParamSessionID = ptPktCmnGetParamNextSessionSeqNum();
    return g_usParamSessionID;
}

// Sets the destination for messages built later. The address is in host order, and a null mac
// clears the stored one.
void ptPktCmnSetParamDstHdrValue(u16 devType, const u8* mac, u32 ip)
{
    g_usParamDstDevType = devType;
    memcpy(g_aucParamDstMACAddr, mac ? mac : kNoMac, 6);
    g_ulParamDstIPAddr = ip;
}

// Each output may be null when the caller does not need it.
void ptPktCmnGetParamDstHdrValue(u16* devType, u8* mac, u32* ip)
{
    if (devType)
        *devType = g_usParamDstDevType;
    if (mac)
        memcpy(mac, g_aucParamDstMACAddr, 6);
    if (ip)
        *ip = g_ulParamDstIPAddr;
}

void ptPktCmnSetParamDstDevType(u16 devType) { g_usParamDstDevType = devType; }
u16 ptPktCmnGetParamDstDevType() { return g_usParamDstDevType; }
void ptPktCmnSetParamDstIPAddr(u32 ip) { g_ulParamDstIPAddr = ip; }
u32 ptPktCmnGetParamDstIPAddr() { return g_ulParamDstIPAddr; }
void ptPktCmnSetParamDstMACAddr(const u8* mac) { memcpy(g_aucParamDstMACAddr, mac ? mac : kNoMac, 6); }
// Points at the live session state, not a copy, so its contents change with the next destination
// set or reset.
const u8* ptPktCmnGetParamDstMACAddrPtr() { return g_aucParamDstMACAddr; }
void ptPktCmnSetParamTAReqNotifyMode(bool on) { g_blParamTAReqNotifyMode = on; }
bool ptPktCmnGetParamTAReqNotifyMode() { return g_blParamTAReqNotifyMode; }

// A null or empty list succeeds because there is nothing in it to refuse.
i32 ptPktCmnWriteParamFromMsgData(const u8* tlvs, u16 length)
{
    // No value of this board can be set from outside: any list is refused as a whole.
    if (tlvs == nullptr || length == 0)
        return 0;
    return -1;
}

// Reports 0 bytes written and leaves out untouched, so the caller must not read values from it.
u16 ptPktCmnReadParamIntoMsgBuf(const u8* tlvs, u16 length, u8* out)
{
    (void)tlvs;
    (void)length;
    (void)out;
    return 0;
}

u8 ptPktCmnGetByteValueFromByteHexString(const char* two)
{
    if (two == nullptr)
        return 0;
    u8 hi = HexNibble(two[0]);
    // The second character is read only if the first is not the terminator, so an empty string is
    // not overrun. "A5" gives 0xA5, while "7" alone gives 0x70.
    u8 lo = two[0] != '\0' ? HexNibble(two[1]) : 0;
    return (u8)((hi << 4) | lo);
}

// Ends any session by returning id, destination and sequence to their starting values.
void ptPktCmnInitParamVars()
{
    g_usParamSessionID = 0;
    g_usParamDstDevType = 0;
    memset(g_aucParamDstMACAddr, 0, sizeof g_aucParamDstMACAddr);
    g_ulParamDstIPAddr = 0;
    g_usParamSessionSeqNum = 1;
    g_blParamTAReqNotifyMode = false;
    memcpy(g_aucParamLocalMacAddr, g_aucPtLocalMacAddr, 6);
}
