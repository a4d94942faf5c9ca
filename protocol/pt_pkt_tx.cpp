// Transmit side: the transmit thread drains "/msg/prottx"; acknowledgements and other
// packets of the receive thread are made directly. The send lock serialises both, so the
// static buffer and the sequence counter need no lock of their own.
#include "protocol/pt_pkt_tx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/pt_upcalls.h"
#include "platform/netlib.h"
#include "protocol/pt_msg_record.h"
#include "protocol/pt_msgq.h"
#include "protocol/pt_pkt_header.h"
#include "protocol/pt_pkt_rx.h"
#include "protocol/pt_prot.h"
#include "protocol/pt_stun.h"
#include "protocol/pt_thread.h"
#include "protocol/pt_timer.h"

i32 g_siPktTxSocket = -1;
i32 g_siPktTxMCSocket = -1;
std::atomic<bool> g_blPktTxThreadActive{false};

namespace {

constexpr u32 kStaticBufBytes = 1080;
alignas(16) u8 g_aulPktTxSmNoAkRRBuf[kStaticBufBytes];
i32 g_siPktTxMsgQIDs[PT_MSGQ_OBJ_COUNT] = {-1, -1, -1, -1, -1, -1, -1};
pthread_t g_tPktTxThreadID;
u8 g_aulPktTxMsgQRcvBuffer[PT_MSGQ_MAX_RECORD];
pthread_mutex_t g_tPktTxSema = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_blPktTxStop{false};

bool IsStaticBuf(const PtTxBufHead* b) { return reinterpret_cast<const u8*>(b) == g_aulPktTxSmNoAkRRBuf; }

void ptPktTxInitMsgQueues()
{
    for (auto& h : g_siPktTxMsgQIDs)
        h = -1;
    g_siPktTxMsgQIDs[PT_MSGQ_OBJ_PROT_TX] = ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_RX, 1);
    const u32 tx[] = {PT_MSGQ_OBJ_PROT_RX, PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_OBJ_APP_SUB1};
    for (u32 o : tx)
        g_siPktTxMsgQIDs[o] = ptMsgQOpen(o, PT_MSGQ_MODE_TX, 0);
}

void ptPktTxTermMsgQueues()
{
    for (auto& h : g_siPktTxMsgQIDs) {
        if (h != -1)
            ptMsgQClose(h);
        h = -1;
    }
}

i32 ptPktTxInitSndSocket()
{
    g_siPktTxSocket = g_siPktRxSocket;
    g_siPktTxMCSocket = g_siPktRxMCSocket;
    return g_siPktTxSocket < 0 ? -1 : 0;
}

void ptPktTxTermSndSocket()
{
    // Under the send lock: the receive thread sends its acknowledgements on these handles.
    ptPktTxLockSend();
    if (g_blPktRxThreadActive) {
        // The receive thread still waits on the shared socket; closing it under the thread
        // would hand it a dead (or reused) descriptor. The receive side's stop closes it once
        // its thread has ended.
        g_siPktTxSocket = -1;
    } else {
        if (g_siPktTxSocket >= 0 && g_siPktRxSocket >= 0)
            close(g_siPktTxSocket);
        g_siPktTxSocket = -1;
        g_siPktRxSocket = -1;
    }
    g_siPktTxMCSocket = -1; // the receive side closes the multicast socket
    ptPktTxUnlockSend();
}

void ptPktTxInitPPrcVar() { g_uiSTUNClientTmrID = PT_TMR_INVALID_ID; }

// The send lock is a static mutex that lives as long as the program: a late acknowledgement
// or timer on the receive thread may still take it after the transmit side has stopped.
void ptPktTxTermPPrcVar() {}

// Flags of the records the application hands over.
i32 ptPktTxProcessAppGenCmdEvt(const u8* rec, u32 sub)
{
    if (sub == 10 || sub == 12 || sub == 19 || sub == 21)
        return ptPktTxMakeAndSendPkt(rec, PKT_FLAG_ACKREQ, 0);
    return 0;
}

i32 ptPktTxProcessMyGenCmd(const u8* rec, u32 sub)
{
    u32 w1 = 0, w2 = 0;
    ptMsgQReadParamType2(rec, nullptr, &w1, &w2);
    if (sub == 0 && w1 == PT_STOP_MARK_1 && w2 == PT_STOP_MARK_2)
        g_blPktTxThreadActive = false;
    return 0;
}

i32 ptPktTxProcessRxGenEvt(const u8* rec, u32 sub)
{
    if (sub == 14 || sub == 16)
        return ptPktTxMakeAndSendPkt(rec, PKT_FLAG_ACK, 0);
    if (sub == 15 || sub == 17)
        return ptPktTxMakeAndSendPkt(rec, PKT_FLAG_NAK, 0);
    return 0;
}

i32 ptPktTxProcessAppGenReqRep(const u8* rec, u32 sub, u8 sender)
{
    u8 flags;
    switch (sub) {
    case 23:
        flags = PKT_FLAG_ECHOREQ;
        break;
    case 24:
    case 25:
    case 33:
        flags = PKT_FLAG_ACKREQ | PKT_FLAG_SUBCTL;
        break;
    case 26:
    case 34:
        flags = PKT_FLAG_MC | PKT_FLAG_SUBCTL;
        break;
    case 27:
    case 29:
    case 35:
    case 37:
        return ptPktTxMakeAndSendPkt(rec, 0, 0);
    default:
        return 0;
    }
    if (sender != 0)
        return 0;
    return ptPktTxMakeAndSendPkt(rec, flags, 0);
}

i32 ptPktTxProcessRxGenRep(const u8* rec, u32 sub)
{
    if (sub == 31)
        return ptPktTxMakeAndSendPkt(rec, PKT_FLAG_ECHOREP, 0);
    if (sub == 33)
        return ptPktTxMakeAndSendPkt(rec, PKT_FLAG_ACKREQ | PKT_FLAG_SUBCTL, 0);
    if (sub == 34)
        return ptPktTxMakeAndSendPkt(rec, PKT_FLAG_MC | PKT_FLAG_SUBCTL, 0);
    return 0;
}

i32 ptPktTxProcessRcvMsgGenCmd(const u8* rec, u8 sender, u32 sub)
{
    if (sender <= 3)
        return ptPktTxProcessAppGenCmdEvt(rec, sub);
    if (sender == 4)
        return ptPktTxProcessMyGenCmd(rec, sub);
    return 0;
}

i32 ptPktTxProcessRcvMsgGenEvt(const u8* rec, u8 sender, u32 sub)
{
    if (sender <= 3)
        return ptPktTxProcessAppGenCmdEvt(rec, sub);
    if (sender == 5)
        return ptPktTxProcessRxGenEvt(rec, sub);
    return 0;
}

i32 ptPktTxProcessRcvMsgGenReq(const u8* rec, u8 sender, u32 sub)
{
    if (sender <= 3)
        return ptPktTxProcessAppGenReqRep(rec, sub, sender);
    return 0;
}

i32 ptPktTxProcessRcvMsgGenRep(const u8* rec, u8 sender, u32 sub)
{
    if (sender <= 3)
        return ptPktTxProcessAppGenReqRep(rec, sub, sender);
    if (sender == 5)
        return ptPktTxProcessRxGenRep(rec, sub);
    return 0;
}

// The board sends no MPPP commands.
i32 ptPktTxProcessMainMPPPCmd(const u8*, u32) { return 0; }

i32 ptPktTxProcessAppMPPPEvt(const u8* rec, u32 sub)
{
    if (sub == PT_SUBMSG_UC_SEND)
        return ptPktTxMakeAndSendPkt(rec, PKT_FLAG_ACKREQ, 0);
    if (sub == PT_SUBMSG_MC_SEND)
        return ptPktTxMakeAndSendPkt(rec, PKT_FLAG_MC, 0);
    return 0;
}

i32 ptPktTxProcessAppMPPPReqRep(const u8* rec, u32 sub)
{
    if (sub == PT_SUBMSG_UC_SEND)
        return ptPktTxMakeAndSendPkt(rec, 0, 0);
    if (sub == PT_SUBMSG_MC_SEND)
        return ptPktTxMakeAndSendPkt(rec, PKT_FLAG_MC, 0);
    return 0;
}

i32 ptPktTxProcessRcvMsgMPPPCmd(const u8* rec, u8 sender, u32 sub)
{
    return sender == 0 ? ptPktTxProcessMainMPPPCmd(rec, sub) : 0;
}

i32 ptPktTxProcessRcvMsgMPPPEvt(const u8* rec, u8 sender, u32 sub)
{
    return sender <= 3 ? ptPktTxProcessAppMPPPEvt(rec, sub) : 0;
}

i32 ptPktTxProcessRcvMsgMPPPReq(const u8* rec, u8 sender, u32 sub)
{
    return sender <= 3 ? ptPktTxProcessAppMPPPReqRep(rec, sub) : 0;
}

i32 ptPktTxProcessRcvMsgMPPPRep(const u8* rec, u8 sender, u32 sub)
{
    return sender <= 3 ? ptPktTxProcessAppMPPPReqRep(rec, sub) : 0;
}

void* ptPktTxThread(void*)
{
    g_blPktTxThreadActive = true;
    ptThreadSetName("ptPktTxThread");
    while (g_blPktTxThreadActive && !g_blPktTxStop)
        ptPktTxMsgQProcess();
    g_blPktTxThreadActive = false;
    return nullptr;
}

// The direct-to-MAC send of one packet: Ethernet, IPv4 and UDP headers built by the raw frame
// sender, the protocol socket's own address and port as source.
i32 SendDirect(PtTxBufHead* b, const sockaddr_in* dst)
{
    return sendtomac(b->desc.socket, 0, ptPktTxBufPacket(b), b->desc.pktLen, 0, dst, sizeof *dst, b->desc.dstMac);
}

} // namespace

void ptPktTxLockSend() { pthread_mutex_lock(&g_tPktTxSema); }
void ptPktTxUnlockSend() { pthread_mutex_unlock(&g_tPktTxSema); }

i32 ptPktTxSetIPToSValue(u8 tos)
{
    int v = tos;
    if (g_siPktTxSocket >= 0)
        setsockopt(g_siPktTxSocket, IPPROTO_IP, IP_TOS, &v, sizeof v);
    if (g_siPktTxMCSocket >= 0)
        setsockopt(g_siPktTxMCSocket, IPPROTO_IP, IP_TOS, &v, sizeof v);
    return 0;
}

i32 ptPktTxSetIPToSValueAll(u32 value) { return ptPktTxSetIPToSValue((u8)value); }

u16 ptPktTxGetSigPort()
{
    if (g_siPktTxSocket < 0)
        return 0xFFFF;
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    if (getsockname(g_siPktTxSocket, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return 0xFFFF;
    return sa.sin_port;
}

i32 ptPktTxInitialize(void* arg)
{
    g_blPktTxThreadActive = false;
    g_blPktTxStop = false;
    if (ptPktTxInitSndSocket() != 0)
        return -1;
    ptPktTxInitMsgQueues();
    ptPktTxInitPPrcVar();
    ptPktTxInitRBuf();
    if (ptThreadCreate(&g_tPktTxThreadID, ptPktTxThread, arg) != 0)
        return -1;
    for (int i = 0; i < 10 && !g_blPktTxThreadActive; ++i)
        ptTmrMSleep(1);
    return 0;
}

i32 ptPktTxTerminate()
{
    ptPktTxSendTermThread();
    int i = 0;
    do {
        ptTmrMSleep(5);
    } while (g_blPktTxThreadActive && ++i < 10);
    // A thread that missed its stop record (a full queue) must still be gone before its
    // queue handles and socket are.
    g_blPktTxStop = true;
    pthread_join(g_tPktTxThreadID, nullptr);
    ptPktTxTermMsgQueues();
    ptPktTxTermSndSocket();
    ptPktTxTermPPrcVar();
    ptPktTxTermRBuf();
    return 0;
}

i32 ptPktTxSendTermThread()
{
    return ptMsgQSendType2Msg(g_siPktTxMsgQIDs[PT_MSGQ_OBJ_PROT_TX], PT_MSGQ_OBJ_PROT_TX, GenCmd, 0, PT_STOP_MARK_1,
                              PT_STOP_MARK_2);
}

i32 ptPktTxMsgQProcess()
{
    // Waits for the queue at most 2 ms, so a record queued leaves at once and the thread
    // still looks at its queue (and its stop flag) at least every 2 ms.
    i32 n = ptMsgQReceiveWait(g_siPktTxMsgQIDs[PT_MSGQ_OBJ_PROT_TX], g_aulPktTxMsgQRcvBuffer,
                              sizeof g_aulPktTxMsgQRcvBuffer, PT_PKT_TX_WAIT_US);
    if (n <= 0) {
        if (errno != ENOMSG)
            ptTmrMSleep(2); // a queue that cannot be read: keep the pause
        return 0;
    }
    return ptPktTxProcessRcvMsg(g_aulPktTxMsgQRcvBuffer, n);
}

i32 ptPktTxProcessRcvMsg(const u8* rec, i32 length)
{
    if (rec == nullptr || length < (i32)PT_MSGQ_HEADER_LEN)
        return -1;
    u16 paramLen = 0;
    ptMsgQReadHeaderParamLen(rec, &paramLen);
    if ((i32)PT_MSGQ_HEADER_LEN + paramLen > length)
        return -1; // a record cut short
    u8 sender = rec[0], code = rec[1];
    u32 sub = 0;
    if (paramLen >= 4)
        ptMsgQReadParamSubMsg(rec, &sub);
    switch (code) {
    case GenCmd:
        ptPktTxProcessRcvMsgGenCmd(rec, sender, sub);
        break;
    case GenEvt:
        ptPktTxProcessRcvMsgGenEvt(rec, sender, sub);
        break;
    case GenReq:
        ptPktTxProcessRcvMsgGenReq(rec, sender, sub);
        break;
    case GenRep:
        ptPktTxProcessRcvMsgGenRep(rec, sender, sub);
        break;
    case MPPPCmd:
        ptPktTxProcessRcvMsgMPPPCmd(rec, sender, sub);
        break;
    case MPPPEvt:
        ptPktTxProcessRcvMsgMPPPEvt(rec, sender, sub);
        break;
    case MPPPReq:
        ptPktTxProcessRcvMsgMPPPReq(rec, sender, sub);
        break;
    case MPPPRep:
        ptPktTxProcessRcvMsgMPPPRep(rec, sender, sub);
        break;
    default:
        return -1;
    }
    return 0;
}

i32 ptPktTxGetIEFieldIndex(const u8* list, i32 length, u8 type)
{
    if (list == nullptr || length < 0)
        return -1;
    i32 off = 0;
    while (off < length) {
        if (list[off] == type)
            return off;
        if (length - off < 3)
            return -1;
        off += 2 + list[off + 1];
    }
    return -1;
}

const u8* ptPktTxGetIEFieldPtr(const u8* list, i32 length, u8 type)
{
    i32 i = ptPktTxGetIEFieldIndex(list, length, type);
    return i < 0 ? nullptr : list + i;
}

i32 ptPktTxSetDestAddr(PtTxSendDesc* d, const u8* rec, u8 flags, u32 sendOptions)
{
    (void)sendOptions;
    u8* b1 = nullptr;
    u16 l1 = 0;
    if (d == nullptr || ptMsgQGetParamType3(rec, nullptr, &b1, &l1, nullptr, nullptr) != 0)
        return -1;
    // An element's value is taken only when its length byte fits and the value lies inside
    // the block.
    auto value = [&](u8 type, u8 len) -> const u8* {
        i32 i = ptPktTxGetIEFieldIndex(b1, l1, type);
        if (i < 0 || i + 1 >= (i32)l1 || b1[i + 1] != len || i + 2 + len > (i32)l1)
            return nullptr;
        return b1 + i + 2;
    };
    const u8* ip = value(PT_ADDR_IE_IP, 4);
    if (ip == nullptr)
        return -1;
    memcpy(&d->dstIp, ip, 4);
    const u8* port = value(PT_ADDR_IE_PORT, 2);
    if (port != nullptr)
        memcpy(&d->dstPort, port, 2);
    else
        d->dstPort = (flags & PKT_FLAG_MC) ? PT_MC_PORT : PT_SIG_PORT;
    d->sendFlags = 0;
    const u8* mac = value(PT_ADDR_IE_MAC, 6);
    if (mac != nullptr) {
        memcpy(d->dstMac, mac, 6);
        d->sendFlags |= PT_TX_SEND_FLAG_MAC;
    } else if (GetRavn_MacSearch(&d->dstIp, d->dstMac) == 1) {
        d->sendFlags |= PT_TX_SEND_FLAG_MAC;
    }
    if (flags & PKT_FLAG_MC)
        d->sendFlags |= PT_TX_SEND_FLAG_MC;
    return 0;
}

i32 ptPktTxSendPkt(PtTxBufHead* b)
{
    if (b == nullptr)
        return -1;
    sockaddr_in dst;
    memset(&dst, 0, sizeof dst);
    dst.sin_family = AF_INET;
    dst.sin_port = htons(b->desc.dstPort);
    dst.sin_addr.s_addr = htonl(b->desc.dstIp);
    if ((b->desc.sendFlags & PT_TX_SEND_FLAG_MAC) && !(b->desc.sendFlags & PT_TX_SEND_FLAG_MC))
        return SendDirect(b, &dst);
    return (i32)sendto(b->desc.socket, ptPktTxBufPacket(b), b->desc.pktLen, 0, reinterpret_cast<sockaddr*>(&dst),
                       sizeof dst);
}

PtTxBufHead* ptPktTxPreparePktBuf(u16 payloadLen, bool reliable)
{
    if (reliable)
        return ptPktTxRBufReserveSpace(payloadLen);
    u32 need = (u32)payloadLen + PT_TXBUF_OVERHEAD;
    PtTxBufHead* b;
    if (need <= kStaticBufBytes - 5)
        b = reinterpret_cast<PtTxBufHead*>(g_aulPktTxSmNoAkRRBuf);
    else
        b = static_cast<PtTxBufHead*>(malloc(need));
    if (b != nullptr)
        memset(b, 0, sizeof *b);
    return b;
}

i32 ptPktTxCancelPktBuf(PtTxBufHead* b, bool reliable)
{
    if (b == nullptr)
        return -1;
    if (reliable)
        return ptPktTxRBufCancelReservedSpace(b);
    if (!IsStaticBuf(b))
        free(b);
    return 0;
}

i32 ptPktTxFinalizePktBuf(PtTxBufHead* b, bool reliable)
{
    if (b == nullptr)
        return -1;
    if (reliable)
        return ptPktTxRBufRegisterWithReservedSpace(b);
    if (!IsStaticBuf(b))
        free(b);
    return 0;
}

i32 ptPktTxMakeAndSendPkt(const u8* rec, u8 flags, u32 sendOptions)
{
    if (rec == nullptr)
        return -1;
    u32 sub = 0;
    u8* payload = nullptr;
    u16 payloadLen = 0;
    if (ptMsgQGetParamType3(rec, &sub, nullptr, nullptr, &payload, &payloadLen) != 0)
        return -1;
    u16 ackSeq = PKT_NO_ACK_SEQ;
    if (ptPktTxAdjustAckNakMsgLen(rec, nullptr)) {
        memcpy(&ackSeq, payload, 2);
        payloadLen = 0;
    }
    if (payloadLen > PKT_MAX_PAYLOAD + 2)
        return -1; // the record bounds it; never past a buffer
    bool reliable = (flags & PKT_FLAG_ACKREQ) != 0;

    ptPktTxLockSend();
    i32 result = -1;
    PtTxBufHead* b = ptPktTxPreparePktBuf(payloadLen, reliable);
    if (b != nullptr) {
        u8* pkt = ptPktTxBufPacket(b);
        b->desc.pktLen = (u16)(payloadLen + PKT_HEADER_LEN);
        b->desc.sendFlags = 0;
        u8 type = ptPktTxGetHeaderMsgType(rec);
        u8 cls = ptPktClassOf(type);
        // Short MAC: every PPPP packet, and our IPKTS messages (payload byte 5 = 2) once the
        // main board speaks version 18 or later.
        if ((cls == PKT_CLASS_MPPP && payloadLen > 5 && payload[5] == 2 && g_ucRAVNProtVersion >= 18) ||
            cls == PKT_CLASS_PPPP)
            flags |= PKT_FLAG_SHORTMAC;
        b->desc.socket = (sendOptions & PT_SENDOPT_MC_SOCKET) ? g_siPktTxMCSocket : g_siPktTxSocket;
        if (ptPktTxSetDestAddr(&b->desc, rec, flags, sendOptions) != 0 ||
            ptPktTxSetPktHeader(pkt, rec, flags, ackSeq) != 0) {
            ptPktTxCancelPktBuf(b, reliable);
        } else {
            if (payloadLen)
                memcpy(pkt + PKT_HEADER_LEN, payload, payloadLen);
            ptPktTxSetChecksum(pkt);
            ptPktTxSetMAC(pkt, sendOptions);
            bool timerFailed = false;
            ptPktTxRegTmrAndSendPkt(b, reliable, &timerFailed);
            // A reliable packet whose timer could not be had went out once; nothing would
            // ever release its node, so it is given back at once.
            if (timerFailed)
                ptPktTxCancelPktBuf(b, reliable);
            else
                ptPktTxFinalizePktBuf(b, reliable);
            result = 0;
        }
    }
    ptPktTxUnlockSend();
    return result;
}

namespace {
// A 7-byte marker datagram to ip:port (host order).
i32 SendDummyPkt(i32 sock, u32 ip, u16 port, const char* marker)
{
    sockaddr_in dst;
    memset(&dst, 0, sizeof dst);
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(ip);
    return (i32)sendto(sock, marker, 7, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
}
} // namespace

i32 ptPktTxSendDummyMultiCastPkt(i32 sock) { return SendDummyPkt(sock, PT_MC_GROUP_ADDR, PT_MC_PORT, "init_mc"); }

i32 ptPktTxSendDummyLoopBackPkt(i32 sock) { return SendDummyPkt(sock, INADDR_LOOPBACK, PT_SIG_PORT, "init_lb"); }
