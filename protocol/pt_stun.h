// Address discovery: a board behind a NAT router learns the public address under which the
// main control board sees its signalling socket (the mapped address), in the manner of STUN
// binding requests carried as sub-control payloads of the system packet protocol. Every
// board is client (the application starts a procedure and polls its state) and server (the
// receive thread answers other boards' Binding Requests).
//
// Discovery message (payload of a General Req/Rep packet, flags ACKREQ | SUBCTL):
//   0  1  1 (sub-control kind: address discovery)
//   1  1  message type (PT_STUN_BIND_REQ / _REP / _ERR_REP)
//   2  .. TLVs: type, value length, value
// Address TLV (10 bytes): type, 8, 0, family 1, port (2, network order), IPv4 (4, network
// order). Change-request and error-code TLVs (4 bytes): type, 2, a big-endian u16.
//
// Locking: the discovery state has one lock of its own. It is never held while a packet is
// sent (the transmit path's send lock is taken inside the send, and the retransmission
// callback calls in here with the send lock held), so the order is always send lock, then
// discovery lock, then timer lock.
#ifndef VEXA_PROTOCOL_PT_STUN_H
#define VEXA_PROTOCOL_PT_STUN_H

#include <stdint.h>

#include "platform/types.h"

struct PtRxBuffer;

constexpr u8 PT_SUBCTL_KIND_STUN = 1;

enum PtSTUNMsgType : u8 {
    PT_STUN_BIND_REQ = 1,
    PT_STUN_BIND_REP = 2,
    PT_STUN_BIND_ERR_REP = 3,
};

enum PtSTUNTlvType : u8 {
    PT_STUN_TLV_OWN_ADDR = 1,
    PT_STUN_TLV_DEST_ADDR = 2,
    PT_STUN_TLV_RESPONSE_ADDR = 65,
    PT_STUN_TLV_CHANGE_REQ = 66,
    PT_STUN_TLV_MAPPED_ADDR = 129,
    PT_STUN_TLV_CHANGED_ADDR = 130,
    PT_STUN_TLV_REPLY_TO_ADDR = 131,
    PT_STUN_TLV_ERROR_CODE = 132,
};

constexpr u8 PT_STUN_ADDR_TLV_LEN = 10;
constexpr u8 PT_STUN_U16_TLV_LEN = 4;
constexpr u8 PT_STUN_FAMILY_IPV4 = 1;

// Change flags (TLV 66).
constexpr u16 PT_STUN_CHANGE_IP = 0x0001;   // answer from the second server
constexpr u16 PT_STUN_CHANGE_PORT = 0x0002; // answer from the other (multicast) socket

// Error bits (TLV 132).
constexpr u16 PT_STUN_ERR_NO_OWN_ADDR = 2;
constexpr u16 PT_STUN_ERR_BAD_REQUEST = 4;
constexpr u16 PT_STUN_ERR_NO_2ND_SERVER = 8;

// States of the steps and of the whole procedure.
enum PtSTUNState : u32 {
    PT_STUN_ST_DISABLED = 1,
    PT_STUN_ST_IDLE = 2,
    PT_STUN_ST_NOTUSED = 4,
    PT_STUN_ST_INPROG = 8,
    PT_STUN_ST_SUCCESS = 16,
    PT_STUN_ST_FAILURE = 32,
    PT_STUN_ST_STEPFAIL = 64,
};

enum PtSTUNProcType : u8 {
    PT_STUN_PROC_BASIC = 0,      // step 0: Binding Request to the server
    PT_STUN_PROC_PORT_CHECK = 1, // step 0, then step 4 with PT_STUN_CHANGE_PORT
    PT_STUN_PROC_ALL_STEPS = 2,  // step 0 only is sent
};

constexpr u8 PT_STUN_STEP_COUNT = 5; // steps 0 to 4
constexpr u8 PT_STUN_STEP_NONE = 5;  // current step when none is in progress
constexpr u8 PT_STUN_OVERALL = 5;    // index of the overall state
constexpr u8 PT_STUN_PORT_CHECK_STEP = 4;
constexpr u32 PT_STUN_TIMEOUT_MS = 4000;
constexpr u32 PT_STUN_TIMEOUT_CHANGE_IP_MS = 5000;

// Inter-task record codes of discovery messages.
constexpr u32 PT_STUN_SUBMSG_REQ = 24;    // GenReq, sender 0
constexpr u32 PT_STUN_SUBMSG_REP = 32;    // GenRep, sender 5; also the no-answer report
constexpr u32 PT_STUN_SUBMSG_RESULT = 27; // GenRep, sender 5: the report of an answer

const char* ptSTUNStateName(u32 state);
const char* ptSTUNMsgTypeName(u8 type);

// State (addresses and ports host order). g_blPtSTUNEnabled lives with the protocol's start.
extern u32 g_auiPtSTUNTestState[6];
extern u8 g_ucPtSTUNCurTestStep;
extern u8 g_ucSTUNProcType;
extern u32 g_ulPtMappedSigIPAddr;
extern u16 g_usPtMappedSigPort;
extern u32 g_ulPt2ndSTUNServerIPAddr;
extern u16 g_usPt2ndSTUNServerPort;
extern u32 g_ulPtSTUNReqTLVSrcIPAddr;
extern u16 g_usPtSTUNReqTLVSrcPort;
extern u32 g_ulPtSTUNReqSocketIPAddr;
extern u16 g_usPtSTUNReqSocketPort;
extern u32 g_ulPtSTUNRepTLVSrcIPAddr;
extern u16 g_usPtSTUNRepTLVSrcPort;
extern u32 g_ulPtSTUNRepSocketIPAddr;
extern u16 g_usPtSTUNRepSocketPort;
extern u32 g_ulPtSTUNMsgTLVDstIPAddr;
extern u16 g_usPtSTUNMsgTLVDstPort;
extern u8 g_blSTUNReportByMsgQEnabled;
extern u32 g_uiSTUNClientTmrID;

// For the application.
i32 ptPktCmnStartSTUNProc(u8 type, u32 serverIp, u16 serverPort);
u8 ptPktCmnCheckSTUNEnabled();
u32 ptPktCmnGetSTUNProcState();
i32 ptPktCmnGetSTUNCurMappedAddr(u32* ip, u16* port);
u8 ptPktCmnCheckSTUNRepPeerNATEnv();

// Further operations of the module.
void ptPktCmnEnableSTUN(u8 on);
void ptPktCmnEnableSTUNReportByMsgQ(u8 on);
void ptPktCmnForceSTUNMappedAddr(u32 ip, u16 port);
void ptPktCmnSet2ndSTUNServerInfo(u32 ip, u16 port);
i32 ptPktCmnGetSTUNReqPeerAddr(u32* tlvIp, u16* tlvPort, u32* sourceIp, u16* sourcePort);
i32 ptPktCmnGetSTUNRepPeerAddr(u32* tlvIp, u16* tlvPort, u32* sourceIp, u16* sourcePort);
i32 ptPktCmnCheckSTUNReqPeerNATEnv();
u8 ptPktCmnGetSTUNProcType();
u32 ptPktCmnGetSTUNStepState(i32 index);

// Inside the protocol.
void ptPktCmnInitSTUNVars();
i32 ptPktRxProcessSubCtlSTUNMsg(PtRxBuffer* slot);
i32 ptPktRxProcessSubCtlSTUNBindReq(PtRxBuffer* slot);
i32 ptPktRxProcessSubCtlSTUNBindRep(PtRxBuffer* slot);
i32 ptPktRxProcessSubCtlSTUNBindErrRep(PtRxBuffer* slot);
i32 ptPktTxMakeAndSendSTUNBindReqMsg(u32 dstIp, u16 dstPort, u32 respIp, u16 respPort, u16 changeFlags, u8 otherSocket);
i32 ptPktTxMakeAndSendSTUNBindRepMsg(u32 dstIp, u16 dstPort, u32 mappedIp, u16 mappedPort, u32 changedIp,
                                     u16 changedPort, u32 replyToIp, u16 replyToPort, u8 otherSocket, u8 noEffect);
i32 ptPktTxMakeAndSendSTUNBindErrRepMsg(u32 dstIp, u16 dstPort, u16 errorBits, u8 otherSocket, u8 noEffect);
i32 ptPktTxSTUNTmrCB(u32 timerId, u32 userValue, uintptr_t userData);
// The reliable delivery gave up on a Binding Request this board sent (its last wait ran
// out); msg is the request's discovery message when the caller has it. A request the server
// forwarded for another board (it carries a response address), or one to another destination
// than the current step's, does not end the procedure. Called with the transmit path's send
// lock held: sends nothing.
void ptPktTxSTUNBindingLost(const u8* msg = nullptr, u16 length = 0);

// The result of a procedure as reported to the application: block 2 of a GenRep record on
// "/msg/appmain" (block 1 empty), the AddrInfo of the mapped address (address and port 0
// after a failure). Sent only while reporting by queue is on.
struct PtSTUNClientResult {
    u8 mappedAddr[10];
};
i32 ptPktCmnReportSTUNClientResultByMsgQ(i32 handle, u8 sender, u32 subMsg, u32 ip, u16 port);

// Message building (all addresses, ports and flags in network byte order, as they go on the
// wire). Each returns the bytes written, 0 when refused.
u16 ptPktCmnMakeSTUNBindReqMsg(u8* out, u32 dstIp, u16 dstPort, u32 respIp, u16 respPort, u16 changeFlags);
u16 ptPktCmnMakeSTUNBindRepMsg(u8* out, u32 dstIp, u16 dstPort, u32 mappedIp, u16 mappedPort, u32 changedIp,
                               u16 changedPort, u32 replyToIp, u16 replyToPort);
u16 ptPktCmnMakeSTUNBindErrRepMsg(u8* out, u32 dstIp, u16 dstPort, u16 errorBits);
u16 ptPktCmnSetSTUNAddrTLV(u8* out, u8 type, u8 family, u16 port, u32 addr);
u16 ptPktCmnSetSTUNChangeReqTLV(u8* out, u16 flags);
u16 ptPktCmnSetSTUNErrCodeTLV(u8* out, u16 errorBits);

// Message reading. A TLV list is bounded by its length: a TLV is found only when its type
// byte lies inside the list, and the readers below take a TLV only when all of its bytes lie
// inside (avail = bytes from the TLV's first byte to the end of the list).
i32 ptPktCmnGetSTUNTLVTypeIndex(const u8* tlvs, i32 length, u8 type);
// Fields of an address TLV, port and address as the bytes stand; 0, or -1 for a null TLV, a
// TLV cut short, a length byte other than 8 or a family other than IPv4.
i32 ptPktCmnGetSTUNAddrTLV(const u8* tlv, i32 avail, u8* type, u8* length, u8* family, u8 port[2], u8 addr[4]);
// The IPv4 address (network order, as carried) of the address TLV at offset in a list.
i32 ptPktCmnGetSTUNAddrTLV(const u8* list, i32 length, i32 offset, u32* addrNet);
i32 ptPktCmnGetSTUNChangeReqTLV(const u8* tlv, i32 avail, u8* type, u8* length, u8 flags[2]);
i32 ptPktCmnGetSTUNErrCodeTLV(const u8* tlv, i32 avail, u8* type, u8* length, u8 code[2]);

// The parameter messages, the other sub-control kind (payload byte 0 = 2), as the receive
// path and the common module's start call them (protocol/pt_param_msg.h has the rest).
void ptPktCmnInitParamVars();
i32 ptPktRxProcessSubCtlParamMsg(PtRxBuffer* slot);

// AddrInfo {PT_ADDR_IE_IP, 4, ip} {PT_ADDR_IE_PORT, 2, port}, host order; 10, 0 for null.
u16 ptPktCmnMakeAddrInfo(u8* out, u32 ip, u16 port);

#endif
