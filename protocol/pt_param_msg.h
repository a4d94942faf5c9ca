// Parameter messages: another device of the system addresses this board by device type, MAC
// and IPv4 address, finds it (presence), opens and closes one parameter session with it and
// asks it to set or get values or to restart. Values are carried by no one in this system:
// a value set is refused and ends the session, a value get is answered without values, a
// restart is not acted on.
//
// Message (payload of a General packet with PKT_FLAG_SUBCTL; multi-byte values big-endian):
//   0   1   2: parameter message
//   1   1   message type (a reply's low nibble is its request's low nibble times four)
//   2   40  header: TLVs 49..55 in this order
//   42  ..  option TLV 17 (request) or 33 (reply), then any value TLVs 65..69
// Every TLV is type, length, value.
#ifndef VEXA_PROTOCOL_PT_PARAM_MSG_H
#define VEXA_PROTOCOL_PT_PARAM_MSG_H

#include "platform/types.h"

struct PtRxBuffer;

constexpr u8 PT_SUBCTL_KIND_PARAM = 2;

enum PtParamMsgType : u8 {
    PT_PARAM_PRESENCE_REQ = 0x11,
    PT_PARAM_PRESENCE_REP = 0x14,
    PT_PARAM_SESSION_START_REQ = 0x21,
    PT_PARAM_SESSION_START_REP = 0x24,
    PT_PARAM_SESSION_END_REQ = 0x22,
    PT_PARAM_SESSION_END_REP = 0x28,
    PT_PARAM_VALUE_SET_REQ = 0x41,
    PT_PARAM_VALUE_SET_REP = 0x44,
    PT_PARAM_VALUE_GET_REQ = 0x42,
    PT_PARAM_VALUE_GET_REP = 0x48,
    PT_PARAM_RESTART_REQ = 0x82,
    PT_PARAM_RESTART_REP = 0x88,
};

enum PtParamTlvType : u8 {
    PT_PARAM_TLV_SESSION_ID = 49,
    PT_PARAM_TLV_DST_DEV_TYPE = 50,
    PT_PARAM_TLV_DST_MAC = 51,
    PT_PARAM_TLV_DST_IP = 52,
    PT_PARAM_TLV_SRC_DEV_TYPE = 53,
    PT_PARAM_TLV_SRC_MAC = 54,
    PT_PARAM_TLV_SRC_IP = 55,
    PT_PARAM_TLV_REPLY_MODE = 17, // request: nonzero asks for a unicast reply
    PT_PARAM_TLV_RESULT = 33,     // reply: 0 accepted, 1 refused
    PT_PARAM_TLV_VALUE_FIRST = 65,
    PT_PARAM_TLV_VALUE_LAST = 69,
};

constexpr u16 PT_PARAM_HEADER_LEN = 40;
constexpr u16 PT_PARAM_GENERAL_MSG_LEN = 45; // kind, type, header, option TLV
constexpr u16 PT_PARAM_MY_DEV_TYPE = 0x0525;
constexpr u8 PT_PARAM_MY_CPU_TYPE = 5;
constexpr u8 PT_PARAM_MY_CPU_CONF = 1;
constexpr u8 PT_PARAM_MY_CPU_NUM = 1;
constexpr u8 PT_PARAM_MY_APP_TYPE = 37;
constexpr u16 PT_PARAM_SEQ_MAX = 65520;

// Record codes of parameter messages.
constexpr u32 PT_PARAM_SUBMSG_REQ_UC = 25, PT_PARAM_SUBMSG_REQ_MC = 26; // sent
constexpr u32 PT_PARAM_SUBMSG_REP_UC = 33, PT_PARAM_SUBMSG_REP_MC = 34;
constexpr u32 PT_PARAM_SUBMSG_REQ_RECV_UC = 20, PT_PARAM_SUBMSG_REQ_RECV_MC = 21; // to the application
constexpr u32 PT_PARAM_SUBMSG_REP_RECV_UC = 28, PT_PARAM_SUBMSG_REP_RECV_MC = 29;

const char* ptParamMsgTypeName(u8 type);
bool ptParamMsgIsRequest(u8 type);
bool ptParamMsgIsReply(u8 type);

// The header as read from a message, values in host order. present has bit (type - 49) set
// for each header TLV found with its proper width.
struct PtParamHeader {
    u16 session;
    u16 dstDevType;
    u8 dstMac[6];
    u32 dstIp;
    u16 srcDevType;
    u8 srcMac[6];
    u32 srcIp;
    u8 present;
};
constexpr u8 PT_PARAM_HDR_ALL = 0x7F;

// Session state (receive thread only).
extern u16 g_usParamSessionID;
extern u16 g_usParamDstDevType;
extern u8 g_aucParamDstMACAddr[6];
extern u32 g_ulParamDstIPAddr; // host order
extern u16 g_usParamSessionSeqNum;
extern bool g_blParamTAReqNotifyMode;
extern u8 g_aucParamLocalMacAddr[6];

// Builders.
u16 ptPktCmnMakeParamGeneralMsg(u8* buf, u8 request, u8 type, u16 session, u16 dstDevType, const u8* dstMac, u32 dstIp,
                                u8 flag);
u16 ptPktCmnMakeParamPresenceMsg(u8* buf, u8 flag, u8 request);
u16 ptPktCmnMakeParamSessionStartMsg(u8* buf, u8 flag, u8 request);
u16 ptPktCmnMakeParamSessionEndMsg(u8* buf, u8 flag, u8 request);
u16 ptPktCmnMakeParamRestartMsg(u8* buf, u8 flag, u8 request);
u16 ptPktCmnMakeParamCommonValueSetMsg(u8* buf, u8 flag, u8 request);
u16 ptPktCmnMakeParamCommonValueGetMsg(u8* buf, u8 flag, u8 request);
// 16- and 32-bit values already in network byte order; 40.
u16 ptPktCmnSetParamHeader(u8* buf, u16 session, u16 dstDevType, const u8* dstMac, u32 dstIp, u16 srcDevType,
                           const u8* srcMac, u32 srcIp);
// Reads header TLVs from buf while the next type is one of 49..55 (at most seven), never
// past length bytes; outputs may be null. Returns the bytes read, or -1 when a header TLV
// runs past the end or has a width other than its field's.
i32 ptPktCmnGetParamHeader(const u8* buf, u16 length, u16* session, u16* dstDevType, u8* dstMac, u32* dstIp,
                           u16* srcDevType, u8* srcMac, u32* srcIp, bool toHost);
i32 ptPktCmnParseParamHeader(const u8* buf, u16 length, PtParamHeader* out);
u16 ptPktCmnSetParamTLV(u8* buf, u8 type, u8 length, const void* value);
// Reads one TLV of avail bytes at most; length + 2, or 0 when it does not fit. At most
// valueSize value bytes are copied.
u16 ptPktCmnGetParamTLV(const u8* buf, u16 avail, u8* type, u8* length, void* value, u8 valueSize);
// Offset of the first TLV of the type whose bytes all lie in the list, or -1; its length and
// (at most valueSize bytes of) its value are copied when asked.
i32 ptPktCmnFindAndGetParamTLV(const u8* buf, u16 length, u8 type, u8* valueLength, void* value, u8 valueSize);

u16 ptPktCmnGetParamMyDevType();
u8 ptPktCmnGetParamMyCPUType();
u8 ptPktCmnGetParamMyCPUConf();
u8 ptPktCmnGetParamMyCPUNum();
u8 ptPktCmnGetParamMyAppType();
void ptPktCmnSetParamSessionID(u16 id);
u16 ptPktCmnGetParamSessionID();
u16 ptPktCmnGetParamNextSessionSeqNum();
u16 ptPktCmnGetParamCurSessionSeqNum();
u16 ptPktCmnInstallParamNewSessionID();
void ptPktCmnSetParamDstHdrValue(u16 devType, const u8* mac, u32 ip);
void ptPktCmnGetParamDstHdrValue(u16* devType, u8* mac, u32* ip);
void ptPktCmnSetParamDstDevType(u16 devType);
u16 ptPktCmnGetParamDstDevType();
void ptPktCmnSetParamDstIPAddr(u32 ip);
u32 ptPktCmnGetParamDstIPAddr();
void ptPktCmnSetParamDstMACAddr(const u8* mac);
const u8* ptPktCmnGetParamDstMACAddrPtr();
void ptPktCmnSetParamTAReqNotifyMode(bool on);
bool ptPktCmnGetParamTAReqNotifyMode();
i32 ptPktCmnWriteParamFromMsgData(const u8* tlvs, u16 length);
u16 ptPktCmnReadParamIntoMsgBuf(const u8* tlvs, u16 length, u8* out);
u8 ptPktCmnGetByteValueFromByteHexString(const char* two);
void ptPktCmnInitParamVars();

// Receive handlers: 0 or the send's result, -1 when the message is ignored.
i32 ptPktRxProcessSubCtlParamMsg(PtRxBuffer* slot);
i32 ptPktRxProcessSubCtlParamPresenceReq(PtRxBuffer* slot);
i32 ptPktRxProcessSubCtlParamSessionStartReq(PtRxBuffer* slot);
i32 ptPktRxProcessSubCtlParamSessionEndReq(PtRxBuffer* slot);
i32 ptPktRxProcessSubCtlParamValueSetReq(PtRxBuffer* slot);
i32 ptPktRxProcessSubCtlParamValueGetReq(PtRxBuffer* slot);
i32 ptPktRxProcessSubCtlParamRestartReq(PtRxBuffer* slot);
i32 ptPktRxProcessSubCtlParamNotifyReq(PtRxBuffer* slot);
i32 ptPktRxProcessSubCtlParamNotifyRep(PtRxBuffer* slot);
bool ptPktRxProcessSubCtlParamCheckHdrMyDevID(PtRxBuffer* slot, bool exact);

// Sends a parameter message (ip host order): reliably to one address, to the group without
// acknowledgement; 0 or -1.
i32 ptPktTxSendParamFormatedMsg(const u8* msg, u16 length, u32 ip, u16 port, u8 fromApp);

#endif
