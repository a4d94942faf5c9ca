// Address discovery: the client procedure with its step and overall states and timers, the
// server that answers other boards' Binding Requests, and the senders of the three messages.
// The application's thread starts procedures and polls; answers, the server, the timer and
// the retransmission's give-up run on the receive thread.
#include "protocol/pt_stun.h"

#include <arpa/inet.h>
#include <string.h>

#include <mutex>

#include "protocol/pt_msg_record.h"
#include "protocol/pt_msgq.h"
#include "protocol/pt_pkt_format.h"
#include "protocol/pt_pkt_header.h"
#include "protocol/pt_pkt_rx.h"
#include "protocol/pt_pkt_tx.h"
#include "protocol/pt_prot.h"
#include "protocol/pt_timer.h"

u32 g_auiPtSTUNTestState[6] = {PT_STUN_ST_DISABLED, PT_STUN_ST_DISABLED, PT_STUN_ST_DISABLED,
                               PT_STUN_ST_DISABLED, PT_STUN_ST_DISABLED, PT_STUN_ST_DISABLED};
u8 g_ucPtSTUNCurTestStep = PT_STUN_STEP_NONE;
u8 g_ucSTUNProcType = 0;
u32 g_ulPtMappedSigIPAddr = 0;
u16 g_usPtMappedSigPort = 0;
u32 g_ulPt2ndSTUNServerIPAddr = 0;
u16 g_usPt2ndSTUNServerPort = 0;
u32 g_ulPtSTUNReqTLVSrcIPAddr = 0;
u16 g_usPtSTUNReqTLVSrcPort = 0;
u32 g_ulPtSTUNReqSocketIPAddr = 0;
u16 g_usPtSTUNReqSocketPort = 0;
u32 g_ulPtSTUNRepTLVSrcIPAddr = 0;
u16 g_usPtSTUNRepTLVSrcPort = 0;
u32 g_ulPtSTUNRepSocketIPAddr = 0;
u16 g_usPtSTUNRepSocketPort = 0;
u32 g_ulPtSTUNMsgTLVDstIPAddr = 0;
u16 g_usPtSTUNMsgTLVDstPort = 0;
u8 g_blSTUNReportByMsgQEnabled = 0;
u32 g_uiSTUNClientTmrID = PT_TMR_INVALID_ID;

namespace {

// Guards every discovery variable above. Recursive: the getters are also used inside.
std::recursive_mutex g_tSTUNSema;
using Guard = std::lock_guard<std::recursive_mutex>;

// The server the current procedure asked: answers from any other address are not its answers.
u32 g_ulPtSTUNServerIPAddr = 0;
// When the current step's timer runs out, and its user value: the receive path kills the
// timer on every discovery answer, also on one that decides nothing, which must not leave
// the procedure waiting for ever.
PtTime g_tSTUNDeadline = {0, 0};
u32 g_uiSTUNTimerUser = 0;
// Where the current step's request went.
u32 g_ulPtSTUNStepDstIPAddr = 0;

constexpr u32 kStateOpenForStart = PT_STUN_ST_IDLE | PT_STUN_ST_SUCCESS | PT_STUN_ST_FAILURE;
constexpr u8 kRecordFlags = PKT_FLAG_ACKREQ | PKT_FLAG_SUBCTL;
// Sender ids of the records: requests go out as the application's, answers as the receive
// side's.
constexpr u8 kSenderApp = 0;
constexpr u8 kSenderRx = PT_MSGQ_OBJ_PROT_RX;

// Step states at the start of each procedure type.
const u32 kStepsAtStart[3][PT_STUN_STEP_COUNT] = {
    {PT_STUN_ST_IDLE, PT_STUN_ST_NOTUSED, PT_STUN_ST_NOTUSED, PT_STUN_ST_NOTUSED, PT_STUN_ST_NOTUSED},
    {PT_STUN_ST_IDLE, PT_STUN_ST_NOTUSED, PT_STUN_ST_NOTUSED, PT_STUN_ST_NOTUSED, PT_STUN_ST_IDLE},
    {PT_STUN_ST_IDLE, PT_STUN_ST_IDLE, PT_STUN_ST_IDLE, PT_STUN_ST_IDLE, PT_STUN_ST_IDLE},
};

// A received discovery message: its TLV area and the datagram's source (host order).
struct PtSTUNMessage {
    const u8* tlvs;
    i32 tlvLen;
    u32 srcIp;
    u16 srcPort;
};

bool ReadRx(const PtRxBuffer* slot, PtSTUNMessage* rx)
{
    i32 avail = ptPktRxSubCtlPayloadLen(slot);
    if (avail < 0)
        return false;
    rx->tlvs = slot->data + PKT_HEADER_LEN + 2;
    rx->tlvLen = avail - 2;
    rx->srcIp = ntohl(slot->source.sin_addr.s_addr);
    rx->srcPort = ntohs(slot->source.sin_port);
    return true;
}

// The first address TLV of the type, host order; false when absent or malformed.
bool FindAddr(const PtSTUNMessage& rx, u8 type, u32* ip, u16* port)
{
    i32 i = ptPktCmnGetSTUNTLVTypeIndex(rx.tlvs, rx.tlvLen, type);
    u8 p[2], a[4];
    if (i < 0 || ptPktCmnGetSTUNAddrTLV(rx.tlvs + i, rx.tlvLen - i, nullptr, nullptr, nullptr, p, a) != 0)
        return false;
    *port = (u16)((p[0] << 8) | p[1]);
    *ip = ((u32)a[0] << 24) | ((u32)a[1] << 16) | ((u32)a[2] << 8) | a[3];
    return true;
}

// The first 4-byte TLV of the type: 1 found (value in host order), 0 absent, -1 malformed.
i32 FindU16(const PtSTUNMessage& rx, u8 type, u16* value)
{
    i32 i = ptPktCmnGetSTUNTLVTypeIndex(rx.tlvs, rx.tlvLen, type);
    if (i < 0)
        return 0;
    u8 v[2];
    if (ptPktCmnGetSTUNErrCodeTLV(rx.tlvs + i, rx.tlvLen - i, nullptr, nullptr, v) != 0)
        return -1;
    *value = (u16)((v[0] << 8) | v[1]);
    return 1;
}

void StoreDest(const PtSTUNMessage& rx)
{
    if (!FindAddr(rx, PT_STUN_TLV_DEST_ADDR, &g_ulPtSTUNMsgTLVDstIPAddr, &g_usPtSTUNMsgTLVDstPort)) {
        g_ulPtSTUNMsgTLVDstIPAddr = 0;
        g_usPtSTUNMsgTLVDstPort = 0;
    }
}

// Own-address TLV and datagram source of an answer; false when the TLV is missing.
bool StoreAnswerPeer(const PtSTUNMessage& rx)
{
    if (FindAddr(rx, PT_STUN_TLV_OWN_ADDR, &g_ulPtSTUNRepTLVSrcIPAddr, &g_usPtSTUNRepTLVSrcPort)) {
        g_ulPtSTUNRepSocketIPAddr = rx.srcIp;
        g_usPtSTUNRepSocketPort = rx.srcPort;
        return true;
    }
    g_ulPtSTUNRepTLVSrcIPAddr = 0;
    g_usPtSTUNRepTLVSrcPort = 0;
    g_ulPtSTUNRepSocketIPAddr = 0;
    g_usPtSTUNRepSocketPort = 0;
    return false;
}

bool InProgress()
{
    return g_ucPtSTUNCurTestStep < PT_STUN_STEP_COUNT &&
           g_auiPtSTUNTestState[g_ucPtSTUNCurTestStep] == PT_STUN_ST_INPROG &&
           g_auiPtSTUNTestState[PT_STUN_OVERALL] == PT_STUN_ST_INPROG;
}

// The step failed and so has the procedure; the result check after the answer ends it.
void MarkStepFailed(u8 step)
{
    g_auiPtSTUNTestState[step] = PT_STUN_ST_STEPFAIL;
    g_auiPtSTUNTestState[PT_STUN_OVERALL] = PT_STUN_ST_FAILURE;
}

// The current step ends with stepState; the procedure with overall. Failure forgets the
// mapped address.
void EndProcedure(u32 stepState, u32 overall)
{
    g_auiPtSTUNTestState[g_ucPtSTUNCurTestStep] = stepState;
    g_ucPtSTUNCurTestStep = PT_STUN_STEP_NONE;
    g_auiPtSTUNTestState[PT_STUN_OVERALL] = overall;
    if (overall == PT_STUN_ST_FAILURE) {
        g_ulPtMappedSigIPAddr = 0;
        g_usPtMappedSigPort = 0;
    }
}

u32 RegisterClientTimer(u32 ms, u32 user)
{
    u32 id = ptTmrRegisterDrct(ms, user, 0, -1, ptPktTxSTUNTmrCB, PT_TMR_INSERT_PLAIN, nullptr);
    g_uiSTUNClientTmrID = id;
    return id;
}

// After an answer that left the procedure running: its step keeps the time it had left.
void RearmClientTimer()
{
    if (!InProgress() || g_uiSTUNClientTmrID != PT_TMR_INVALID_ID)
        return;
    PtTime now;
    ptClockNow(&now);
    i64 left = ((i64)g_tSTUNDeadline.sec - now.sec) * 1000 + ((i64)g_tSTUNDeadline.usec - now.usec) / 1000;
    RegisterClientTimer(left > 0 ? (u32)left : 1, g_uiSTUNTimerUser);
}

void KillClientTimer()
{
    if (g_uiSTUNClientTmrID != PT_TMR_INVALID_ID)
        ptTmrKillDrct(g_uiSTUNClientTmrID);
    g_uiSTUNClientTmrID = PT_TMR_INVALID_ID;
}

// Reports of the receive side go through its handle of "/msg/appmain"; the no-answer
// reports as well, since the transmit side's handle is private to it and the same queue.
void Report(u8 sender, u32 sub)
{
    ptPktCmnReportSTUNClientResultByMsgQ(ptPktRxQueueHandle(PT_MSGQ_OBJ_APP_MAIN), sender, sub, g_ulPtMappedSigIPAddr,
                                         g_usPtMappedSigPort);
}

// One discovery record straight to the transmit path.
i32 SendRecord(u8 sender, u8 code, u32 sub, u32 dstIp, u16 dstPort, const u8* msg, u16 len, u8 otherSocket)
{
    u8 addr[10];
    u16 addrLen = ptPktCmnMakeAddrInfo(addr, dstIp, dstPort);
    u8 rec[PT_MSGQ_MAX_RECORD];
    u32 paramLen = (u32)addrLen + len + 12;
    if (PT_MSGQ_HEADER_LEN + paramLen > sizeof rec)
        return -1;
    if (ptMsgQWriteHeaderAll(rec, sender, code, (u16)paramLen) != 0)
        return -1;
    if (ptMsgQWriteParamType3(rec, sub, addr, addrLen, msg, len) == 0)
        return -1;
    return ptPktTxMakeAndSendPkt(rec, kRecordFlags, otherSocket ? PT_SENDOPT_MC_SOCKET : 0) == 0 ? 0 : -1;
}

} // namespace

// ---- state for the application and the rest of the protocol ---------------------------------

void ptPktCmnInitSTUNVars()
{
    Guard g(g_tSTUNSema);
    g_ulPtMappedSigIPAddr = 0;
    g_usPtMappedSigPort = 0;
    g_ulPt2ndSTUNServerIPAddr = 0;
    g_usPt2ndSTUNServerPort = 0;
    g_ulPtSTUNReqTLVSrcIPAddr = 0;
    g_usPtSTUNReqTLVSrcPort = 0;
    g_ulPtSTUNReqSocketIPAddr = 0;
    g_usPtSTUNReqSocketPort = 0;
    g_ulPtSTUNRepTLVSrcIPAddr = 0;
    g_usPtSTUNRepTLVSrcPort = 0;
    g_ulPtSTUNRepSocketIPAddr = 0;
    g_usPtSTUNRepSocketPort = 0;
    g_ulPtSTUNMsgTLVDstIPAddr = 0;
    g_usPtSTUNMsgTLVDstPort = 0;
    g_ulPtSTUNServerIPAddr = 0;
    g_ulPtSTUNStepDstIPAddr = 0;
    g_ucSTUNProcType = 0;
    g_ucPtSTUNCurTestStep = PT_STUN_STEP_NONE;
    g_blSTUNReportByMsgQEnabled = 0;
    for (u8 i = 0; i < PT_STUN_STEP_COUNT; ++i)
        g_auiPtSTUNTestState[i] = PT_STUN_ST_DISABLED;
    g_auiPtSTUNTestState[PT_STUN_OVERALL] = g_blPtSTUNEnabled ? PT_STUN_ST_IDLE : PT_STUN_ST_DISABLED;
    g_uiSTUNClientTmrID = PT_TMR_INVALID_ID;
}

u8 ptPktCmnCheckSTUNEnabled() { return g_blPtSTUNEnabled ? 1 : 0; }

void ptPktCmnEnableSTUN(u8 on)
{
    Guard g(g_tSTUNSema);
    bool want = on != 0;
    if (want == g_blPtSTUNEnabled)
        return;
    g_auiPtSTUNTestState[PT_STUN_OVERALL] = want ? PT_STUN_ST_IDLE : PT_STUN_ST_DISABLED;
    g_blPtSTUNEnabled = want;
}

void ptPktCmnEnableSTUNReportByMsgQ(u8 on)
{
    Guard g(g_tSTUNSema);
    g_blSTUNReportByMsgQEnabled = on;
}

void ptPktCmnForceSTUNMappedAddr(u32 ip, u16 port)
{
    Guard g(g_tSTUNSema);
    g_ulPtMappedSigIPAddr = ip;
    g_usPtMappedSigPort = port;
}

void ptPktCmnSet2ndSTUNServerInfo(u32 ip, u16 port)
{
    Guard g(g_tSTUNSema);
    g_ulPt2ndSTUNServerIPAddr = ip;
    g_usPt2ndSTUNServerPort = port;
}

u32 ptPktCmnGetSTUNProcState()
{
    Guard g(g_tSTUNSema);
    return g_blPtSTUNEnabled ? g_auiPtSTUNTestState[PT_STUN_OVERALL] : (u32)PT_STUN_ST_DISABLED;
}

u8 ptPktCmnGetSTUNProcType()
{
    Guard g(g_tSTUNSema);
    return g_ucSTUNProcType;
}

u32 ptPktCmnGetSTUNStepState(i32 index)
{
    Guard g(g_tSTUNSema);
    if (index < 0 || index > PT_STUN_OVERALL)
        return PT_STUN_ST_DISABLED;
    return g_auiPtSTUNTestState[index];
}

namespace {
bool Decided()
{
    u32 s = g_auiPtSTUNTestState[PT_STUN_OVERALL];
    return g_blPtSTUNEnabled && (s == PT_STUN_ST_SUCCESS || s == PT_STUN_ST_FAILURE);
}
} // namespace

i32 ptPktCmnGetSTUNCurMappedAddr(u32* ip, u16* port)
{
    Guard g(g_tSTUNSema);
    if (ip)
        *ip = g_ulPtMappedSigIPAddr;
    if (port)
        *port = g_usPtMappedSigPort;
    return Decided() ? 0 : -1;
}

namespace {
// Copies one peer's recorded addresses (as its TLV gave them and as its datagram came from)
// into the outputs the caller asked for; the caller holds the discovery lock.
i32 CopyPeerAddr(u32 tlvIpV, u16 tlvPortV, u32 sourceIpV, u16 sourcePortV, u32* tlvIp, u16* tlvPort, u32* sourceIp,
                 u16* sourcePort)
{
    if (tlvIp)
        *tlvIp = tlvIpV;
    if (tlvPort)
        *tlvPort = tlvPortV;
    if (sourceIp)
        *sourceIp = sourceIpV;
    if (sourcePort)
        *sourcePort = sourcePortV;
    return Decided() ? 0 : -1;
}
} // namespace

i32 ptPktCmnGetSTUNReqPeerAddr(u32* tlvIp, u16* tlvPort, u32* sourceIp, u16* sourcePort)
{
    Guard g(g_tSTUNSema);
    return CopyPeerAddr(g_ulPtSTUNReqTLVSrcIPAddr, g_usPtSTUNReqTLVSrcPort, g_ulPtSTUNReqSocketIPAddr,
                        g_usPtSTUNReqSocketPort, tlvIp, tlvPort, sourceIp, sourcePort);
}

i32 ptPktCmnGetSTUNRepPeerAddr(u32* tlvIp, u16* tlvPort, u32* sourceIp, u16* sourcePort)
{
    Guard g(g_tSTUNSema);
    return CopyPeerAddr(g_ulPtSTUNRepTLVSrcIPAddr, g_usPtSTUNRepTLVSrcPort, g_ulPtSTUNRepSocketIPAddr,
                        g_usPtSTUNRepSocketPort, tlvIp, tlvPort, sourceIp, sourcePort);
}

u8 ptPktCmnCheckSTUNRepPeerNATEnv()
{
    Guard g(g_tSTUNSema);
    return g_ulPtSTUNRepTLVSrcIPAddr != g_ulPtSTUNRepSocketIPAddr ? 1 : 0;
}

i32 ptPktCmnCheckSTUNReqPeerNATEnv()
{
    Guard g(g_tSTUNSema);
    return g_ulPtSTUNReqTLVSrcIPAddr != g_ulPtSTUNReqSocketIPAddr ? 1 : 0;
}

i32 ptPktCmnReportSTUNClientResultByMsgQ(i32 handle, u8 sender, u32 subMsg, u32 ip, u16 port)
{
    if (!g_blSTUNReportByMsgQEnabled)
        return -1;
    if (ptMsgQCheckRcvMsgQOpened(PT_MSGQ_OBJ_APP_MAIN)) {
        PtSTUNClientResult result;
        u16 n = ptPktCmnMakeAddrInfo(result.mappedAddr, ip, port);
        ptMsgQSendType3Msg(handle, sender, GenRep, subMsg, nullptr, 0, result.mappedAddr, n);
    }
    return 0;
}

// ---- senders ---------------------------------------------------------------------------------

i32 ptPktTxMakeAndSendSTUNBindReqMsg(u32 dstIp, u16 dstPort, u32 respIp, u16 respPort, u16 changeFlags, u8 otherSocket)
{
    if (changeFlags & ~(PT_STUN_CHANGE_IP | PT_STUN_CHANGE_PORT))
        return -1;
    if ((changeFlags & PT_STUN_CHANGE_IP) && respIp != 0)
        return -1;
    u8 msg[40];
    u16 n = ptPktCmnMakeSTUNBindReqMsg(msg, htonl(dstIp), htons(dstPort), htonl(respIp), htons(respPort),
                                       htons(changeFlags));
    if (n == 0)
        return -1;
    // The board's own procedure gets its timer before the request leaves, so that an answer
    // arriving at once finds the timer to kill.
    u32 timer = PT_TMR_INVALID_ID;
    if (respIp == 0) {
        Guard g(g_tSTUNSema);
        KillClientTimer();
        u32 ms = (changeFlags & PT_STUN_CHANGE_IP) ? PT_STUN_TIMEOUT_CHANGE_IP_MS : PT_STUN_TIMEOUT_MS;
        g_uiSTUNTimerUser = ((u32)g_ucSTUNProcType << 16) | g_ucPtSTUNCurTestStep;
        ptClockNow(&g_tSTUNDeadline);
        g_tSTUNDeadline.usec += (i32)(ms % 1000) * 1000;
        g_tSTUNDeadline.sec += (i32)(ms / 1000) + g_tSTUNDeadline.usec / 1000000;
        g_tSTUNDeadline.usec %= 1000000;
        timer = RegisterClientTimer(ms, g_uiSTUNTimerUser);
        g_ulPtSTUNStepDstIPAddr = dstIp;
    }
    if (SendRecord(kSenderApp, GenReq, PT_STUN_SUBMSG_REQ, dstIp, dstPort, msg, n, otherSocket) != 0) {
        if (timer != PT_TMR_INVALID_ID) {
            Guard g(g_tSTUNSema);
            if (g_uiSTUNClientTmrID == timer)
                KillClientTimer();
        }
        return -1;
    }
    return 0;
}

i32 ptPktTxMakeAndSendSTUNBindRepMsg(u32 dstIp, u16 dstPort, u32 mappedIp, u16 mappedPort, u32 changedIp,
                                     u16 changedPort, u32 replyToIp, u16 replyToPort, u8 otherSocket, u8 noEffect)
{
    (void)noEffect;
    u8 msg[60];
    u16 n = ptPktCmnMakeSTUNBindRepMsg(msg, htonl(dstIp), htons(dstPort), htonl(mappedIp), htons(mappedPort),
                                       htonl(changedIp), htons(changedPort), htonl(replyToIp), htons(replyToPort));
    if (n == 0)
        return -1;
    return SendRecord(kSenderRx, GenRep, PT_STUN_SUBMSG_REP, dstIp, dstPort, msg, n, otherSocket);
}

i32 ptPktTxMakeAndSendSTUNBindErrRepMsg(u32 dstIp, u16 dstPort, u16 errorBits, u8 otherSocket, u8 noEffect)
{
    (void)noEffect;
    u8 msg[32];
    u16 n = ptPktCmnMakeSTUNBindErrRepMsg(msg, htonl(dstIp), htons(dstPort), htons(errorBits));
    if (n == 0)
        return -1;
    return SendRecord(kSenderRx, GenRep, PT_STUN_SUBMSG_REP, dstIp, dstPort, msg, n, otherSocket);
}

// ---- client ----------------------------------------------------------------------------------

i32 ptPktCmnStartSTUNProc(u8 type, u32 serverIp, u16 serverPort)
{
    {
        Guard g(g_tSTUNSema);
        if (!g_blPtSTUNEnabled || type > PT_STUN_PROC_ALL_STEPS ||
            !(g_auiPtSTUNTestState[PT_STUN_OVERALL] & kStateOpenForStart))
            return -1;
        for (u8 i = 0; i < PT_STUN_STEP_COUNT; ++i)
            g_auiPtSTUNTestState[i] = kStepsAtStart[type][i];
        g_ucSTUNProcType = type;
        g_ucPtSTUNCurTestStep = 0;
        g_auiPtSTUNTestState[0] = PT_STUN_ST_INPROG;
        g_auiPtSTUNTestState[PT_STUN_OVERALL] = PT_STUN_ST_INPROG;
        g_ulPtSTUNServerIPAddr = serverIp;
    }
    // Sent without the lock: the send path reads the discovery state under its own lock.
    if (ptPktTxMakeAndSendSTUNBindReqMsg(serverIp, serverPort, 0, 0, 0, 0) != 0) {
        Guard g(g_tSTUNSema);
        if (g_ucPtSTUNCurTestStep == 0 && g_auiPtSTUNTestState[PT_STUN_OVERALL] == PT_STUN_ST_INPROG) {
            g_auiPtSTUNTestState[0] = PT_STUN_ST_STEPFAIL;
            g_ucPtSTUNCurTestStep = PT_STUN_STEP_NONE;
            g_auiPtSTUNTestState[PT_STUN_OVERALL] = PT_STUN_ST_FAILURE;
        }
        return -1;
    }
    return 0;
}

i32 ptPktRxProcessSubCtlSTUNBindRep(PtRxBuffer* slot)
{
    PtSTUNMessage rx;
    if (!ReadRx(slot, &rx))
        return -1;
    bool portCheck = false;
    u32 checkIp = 0;
    u16 checkPort = 0;
    i32 rc = 0;
    {
        Guard g(g_tSTUNSema);
        // Only the server this board asked answers its procedure.
        if (rx.srcIp != g_ulPtSTUNServerIPAddr) {
            RearmClientTimer();
            return -1;
        }
        bool fail = !StoreAnswerPeer(rx);
        StoreDest(rx);
        u32 mappedIp = 0;
        u16 mappedPort = 0;
        u32 ip;
        u16 port;
        if (!FindAddr(rx, PT_STUN_TLV_MAPPED_ADDR, &mappedIp, &mappedPort))
            fail = true;
        if (!FindAddr(rx, PT_STUN_TLV_CHANGED_ADDR, &ip, &port))
            fail = true;
        if (fail) {
            MarkStepFailed(g_ucPtSTUNCurTestStep);
        }
        if (InProgress()) {
            u8 step = g_ucPtSTUNCurTestStep;
            switch (g_ucSTUNProcType) {
            case PT_STUN_PROC_BASIC:
            case PT_STUN_PROC_ALL_STEPS: // its later steps are never sent: step 0 decides
                if (step == 0) {
                    g_ulPtMappedSigIPAddr = mappedIp;
                    g_usPtMappedSigPort = mappedPort;
                    EndProcedure(PT_STUN_ST_SUCCESS, PT_STUN_ST_SUCCESS);
                    Report(PT_MSGQ_OBJ_PROT_RX, PT_STUN_SUBMSG_RESULT);
                } else {
                    MarkStepFailed(step);
                }
                break;
            case PT_STUN_PROC_PORT_CHECK:
                if (step == 0) {
                    g_ulPtMappedSigIPAddr = mappedIp;
                    g_usPtMappedSigPort = mappedPort;
                    g_auiPtSTUNTestState[0] = PT_STUN_ST_SUCCESS;
                    g_ucPtSTUNCurTestStep = PT_STUN_PORT_CHECK_STEP;
                    g_auiPtSTUNTestState[PT_STUN_PORT_CHECK_STEP] = PT_STUN_ST_INPROG;
                    portCheck = true;
                    checkIp = rx.srcIp;
                    checkPort = rx.srcPort;
                } else if (step == PT_STUN_PORT_CHECK_STEP) {
                    EndProcedure(PT_STUN_ST_SUCCESS, PT_STUN_ST_SUCCESS);
                    Report(PT_MSGQ_OBJ_PROT_RX, PT_STUN_SUBMSG_RESULT);
                } else {
                    MarkStepFailed(step);
                }
                break;
            default:
                break;
            }
        }
        if (g_auiPtSTUNTestState[g_ucPtSTUNCurTestStep] == PT_STUN_ST_STEPFAIL ||
            g_auiPtSTUNTestState[PT_STUN_OVERALL] == PT_STUN_ST_FAILURE) {
            EndProcedure(PT_STUN_ST_STEPFAIL, PT_STUN_ST_FAILURE);
            Report(PT_MSGQ_OBJ_PROT_RX, PT_STUN_SUBMSG_RESULT);
            rc = -1;
        }
        if (!portCheck)
            RearmClientTimer();
    }
    // The step-4 request goes to where the step-0 answer came from; a failure to send it is
    // settled by its timer.
    if (portCheck)
        ptPktTxMakeAndSendSTUNBindReqMsg(checkIp, checkPort, 0, 0, PT_STUN_CHANGE_PORT, 0);
    return rc;
}

i32 ptPktRxProcessSubCtlSTUNBindErrRep(PtRxBuffer* slot)
{
    PtSTUNMessage rx;
    if (!ReadRx(slot, &rx))
        return -1;
    Guard g(g_tSTUNSema);
    u16 bits = 0;
    if (rx.srcIp != g_ulPtSTUNServerIPAddr) {
        RearmClientTimer();
        return -1;
    }
    if (!StoreAnswerPeer(rx)) {
        RearmClientTimer();
        return -1;
    }
    StoreDest(rx);
    if (FindU16(rx, PT_STUN_TLV_ERROR_CODE, &bits) != 1) {
        RearmClientTimer();
        return -1;
    }
    EndProcedure(PT_STUN_ST_STEPFAIL, PT_STUN_ST_FAILURE);
    Report(PT_MSGQ_OBJ_PROT_RX, PT_STUN_SUBMSG_RESULT);
    return 0;
}

i32 ptPktTxSTUNTmrCB(u32 timerId, u32 userValue, uintptr_t userData)
{
    (void)userData;
    Guard g(g_tSTUNSema);
    if (g_uiSTUNClientTmrID == timerId)
        g_uiSTUNClientTmrID = PT_TMR_INVALID_ID;
    u8 type = (u8)(userValue >> 16), step = (u8)userValue;
    if (type != g_ucSTUNProcType || step != g_ucPtSTUNCurTestStep)
        return -1;
    if (!InProgress())
        return 0;
    if (step == 0) {
        EndProcedure(PT_STUN_ST_FAILURE, PT_STUN_ST_FAILURE);
        Report(PT_MSGQ_OBJ_PROT_TX, PT_STUN_SUBMSG_REP);
    } else if (type == PT_STUN_PROC_PORT_CHECK && step == PT_STUN_PORT_CHECK_STEP) {
        // No answer from the other port: the mapped address of step 0 stands.
        EndProcedure(PT_STUN_ST_FAILURE, PT_STUN_ST_SUCCESS);
        Report(PT_MSGQ_OBJ_PROT_TX, PT_STUN_SUBMSG_REP);
    }
    return 0;
}

void ptPktTxSTUNBindingLost(const u8* msg, u16 length)
{
    Guard g(g_tSTUNSema);
    if (msg != nullptr && length >= 2) {
        PtSTUNMessage rx = {msg + 2, (i32)length - 2, 0, 0};
        u32 ip;
        u16 port;
        if (ptPktCmnGetSTUNTLVTypeIndex(rx.tlvs, rx.tlvLen, PT_STUN_TLV_RESPONSE_ADDR) >= 0)
            return;
        if (FindAddr(rx, PT_STUN_TLV_DEST_ADDR, &ip, &port) && ip != g_ulPtSTUNStepDstIPAddr)
            return;
    }
    KillClientTimer();
    if (!InProgress())
        return;
    if (g_ucPtSTUNCurTestStep == 0) {
        EndProcedure(PT_STUN_ST_FAILURE, PT_STUN_ST_FAILURE);
        Report(PT_MSGQ_OBJ_PROT_TX, PT_STUN_SUBMSG_REP);
    } else if (g_ucSTUNProcType == PT_STUN_PROC_PORT_CHECK && g_ucPtSTUNCurTestStep == PT_STUN_PORT_CHECK_STEP) {
        EndProcedure(PT_STUN_ST_STEPFAIL, PT_STUN_ST_SUCCESS);
        Report(PT_MSGQ_OBJ_PROT_TX, PT_STUN_SUBMSG_REP);
    }
}

// ---- server ----------------------------------------------------------------------------------

i32 ptPktRxProcessSubCtlSTUNBindReq(PtRxBuffer* slot)
{
    PtSTUNMessage rx;
    if (!ReadRx(slot, &rx))
        return 0;
    u16 errors = 0;
    u32 respIp = 0, secondIp;
    u16 respPort = 0, secondPort, flags = 0;
    {
        Guard g(g_tSTUNSema);
        if (FindAddr(rx, PT_STUN_TLV_OWN_ADDR, &g_ulPtSTUNReqTLVSrcIPAddr, &g_usPtSTUNReqTLVSrcPort)) {
            g_ulPtSTUNReqSocketIPAddr = rx.srcIp;
            g_usPtSTUNReqSocketPort = rx.srcPort;
        } else {
            g_ulPtSTUNReqTLVSrcIPAddr = 0;
            g_usPtSTUNReqTLVSrcPort = 0;
            g_ulPtSTUNReqSocketIPAddr = 0;
            g_usPtSTUNReqSocketPort = 0;
            errors |= PT_STUN_ERR_NO_OWN_ADDR;
        }
        StoreDest(rx);
        secondIp = g_ulPt2ndSTUNServerIPAddr;
        secondPort = g_usPt2ndSTUNServerPort;
    }
    if (ptPktCmnGetSTUNTLVTypeIndex(rx.tlvs, rx.tlvLen, PT_STUN_TLV_RESPONSE_ADDR) >= 0) {
        // A response address that cannot be read is refused like one that may not be used.
        if (!FindAddr(rx, PT_STUN_TLV_RESPONSE_ADDR, &respIp, &respPort))
            errors |= PT_STUN_ERR_BAD_REQUEST;
        else if (respIp != 0 && (respIp == g_ulPtLocalIPAddr || rx.srcIp == g_ulPtLocalIPAddr))
            errors |= PT_STUN_ERR_BAD_REQUEST;
    }
    i32 change = FindU16(rx, PT_STUN_TLV_CHANGE_REQ, &flags);
    if (change < 0 || (change == 1 && (flags & ~(PT_STUN_CHANGE_IP | PT_STUN_CHANGE_PORT)))) {
        errors |= PT_STUN_ERR_BAD_REQUEST;
        flags = 0;
    } else if ((flags & PT_STUN_CHANGE_IP) && secondIp == 0) {
        errors |= PT_STUN_ERR_NO_2ND_SERVER;
    }
    if (errors != 0) {
        ptPktTxMakeAndSendSTUNBindErrRepMsg(rx.srcIp, rx.srcPort, errors, 0, 0);
        return 0;
    }
    u8 fromMcSocket = (flags == PT_STUN_CHANGE_PORT) ? 1 : 0;
    if (respIp == 0) {
        if (flags & PT_STUN_CHANGE_IP) // the second server answers the requester directly
            ptPktTxMakeAndSendSTUNBindReqMsg(secondIp, secondPort, rx.srcIp, rx.srcPort,
                                             (u16)(flags & ~PT_STUN_CHANGE_IP), 0);
        else
            ptPktTxMakeAndSendSTUNBindRepMsg(rx.srcIp, rx.srcPort, rx.srcIp, rx.srcPort, secondIp, PT_MC_PORT, 0, 0,
                                             fromMcSocket, 0);
    } else {
        if (flags & PT_STUN_CHANGE_IP)
            ptPktTxMakeAndSendSTUNBindErrRepMsg(rx.srcIp, rx.srcPort, PT_STUN_ERR_BAD_REQUEST, 0, 0);
        else
            ptPktTxMakeAndSendSTUNBindRepMsg(respIp, respPort, rx.srcIp, rx.srcPort, secondIp, PT_MC_PORT, respIp,
                                             respPort, fromMcSocket, 0);
    }
    return 0;
}

i32 ptPktRxProcessSubCtlSTUNMsg(PtRxBuffer* slot)
{
    i32 rc = -1;
    if (slot != nullptr && slot->length >= (i32)PKT_HEADER_LEN + 2) {
        switch (slot->data[PKT_HEADER_LEN + 1]) {
        case PT_STUN_BIND_REQ:
            rc = ptPktRxProcessSubCtlSTUNBindReq(slot);
            break;
        case PT_STUN_BIND_REP:
            rc = ptPktRxProcessSubCtlSTUNBindRep(slot);
            break;
        case PT_STUN_BIND_ERR_REP:
            rc = ptPktRxProcessSubCtlSTUNBindErrRep(slot);
            break;
        default:
            break;
        }
    }
    // The receive path stopped the client's timer on any discovery reply packet, whatever
    // it carried (a cut-short message, a request, a step-4 request that could not be sent):
    // a procedure still running gets its timer back, or it could never end.
    Guard g(g_tSTUNSema);
    RearmClientTimer();
    return rc;
}
