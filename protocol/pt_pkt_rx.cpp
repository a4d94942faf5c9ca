// Receive side start, stop and thread; the protocol's start and stop as a whole.
#include "protocol/pt_pkt_rx.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/board_state.h"
#include "platform/watch_set.h"
#include "protocol/pt_msg_record.h"
#include "protocol/pt_msgq.h"
#include "protocol/pt_pkt_header.h"
#include "protocol/pt_pkt_tx.h"
#include "protocol/pt_prot.h"
#include "protocol/pt_stun.h"
#include "protocol/pt_thread.h"
#include "protocol/pt_timer.h"

bool g_blKTSProtInited = false;
bool g_blPtSTUNEnabled = false;
u32 g_ulPtLocalIPAddr = 0;
u8 g_aucPtLocalMacAddr[6];
u32 g_ulPtRAVNIPAddr = 0;
u32 g_ulPtRAVNNetMask = 0xFFFFFF00;
u32 g_ulPtSystemIPAddr = 0;
u32 g_ulPtSystemNetMask = 0xFFFFFF00;

i32 g_siPktRxSocket = -1;
i32 g_siPktRxMCSocket = -1;
std::atomic<bool> g_blPktRxThreadActive{false};

namespace {

i32 g_siPktRxMsgQIDs[PT_MSGQ_OBJ_COUNT] = {-1, -1, -1, -1, -1, -1, -1};
pthread_t g_tPktRxThreadID;
u8 g_aulPktRxMsgQRcvBuffer[PT_MSGQ_MAX_RECORD];
u32 uiSelectCnt = 0;
PtRxBuffer g_astrRxBuffer[PT_RX_BUF_COUNT];
struct timeval g_tSelectWait;
std::atomic<bool> g_blPktRxStop{false};
std::atomic<u32> g_uiPktRxSocketsOpened{0}; // every socket this side opened

bool SetNonBlocking(int fd)
{
    int fl = fcntl(fd, F_GETFL, 0);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

void CloseInto(i32* fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// A UDP socket whose port may be bound again at once after a restart; false (and -1) when
// none could be had.
bool OpenReusableUdp(i32* fd)
{
    *fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (*fd < 0) {
        *fd = -1;
        return false;
    }
    g_uiPktRxSocketsOpened.fetch_add(1);
    int one = 1;
    setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return true;
}

// The receive thread's wait on both sockets, kept between waits (only that thread waits);
// a socket opened again, perhaps under the same number, counts as another.
WatchSet g_rxWait;

// Binds to ip:port (host order).
bool BindTo(i32 fd, u32 ip, u16 port)
{
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(ip);
    return bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

void Membership(int option)
{
    if (g_siPktRxMCSocket < 0)
        return;
    ip_mreq mreq;
    mreq.imr_multiaddr.s_addr = htonl(PT_MC_GROUP_ADDR);
    mreq.imr_interface.s_addr = htonl(g_ulPtLocalIPAddr);
    setsockopt(g_siPktRxMCSocket, IPPROTO_IP, option, &mreq, sizeof mreq);
}

} // namespace

void ptPktRxInitMsgQueues()
{
    for (auto& h : g_siPktRxMsgQIDs)
        h = -1;
    g_siPktRxMsgQIDs[PT_MSGQ_OBJ_PROT_RX] = ptMsgQOpen(PT_MSGQ_OBJ_PROT_RX, PT_MSGQ_MODE_RX_NOWAIT, 1);
    const u32 tx[] = {PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_OBJ_APP_SUB1};
    for (u32 o : tx)
        g_siPktRxMsgQIDs[o] = ptMsgQOpen(o, PT_MSGQ_MODE_TX, 0);
}

void ptPktRxTermMsgQueues()
{
    for (auto& h : g_siPktRxMsgQIDs) {
        if (h != -1)
            ptMsgQClose(h);
        h = -1;
    }
}

// Invalid datagrams are dropped on the way at the cost of their checks, so valid ones queued
// behind a flood are still read in this pass; the bound keeps the queue and the timers
// getting their turn.
bool ptPktRxReadUntilValid(i32 fd)
{
    for (u32 i = 0; i <= PT_RX_DROPS_PER_PASS; ++i) {
        bool valid = false;
        if (ptPktRxRcvOne(fd, &valid) <= 0)
            return false;
        if (valid)
            return true;
    }
    return false;
}

namespace {

// The socket buffer holds a burst: a flood must not push out the main board's packets
// before the thread gets to them. Forced where the process may (the board runs as root),
// else as large as the system allows.
void SetReceiveBuffer(i32 fd)
{
    int size = (int)PT_RX_SOCKET_BUFFER;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void* ptPktRxThread(void*)
{
    g_blPktRxThreadActive = true;
    ptThreadSetName("ptPktRxThread");
    while (!g_blPktRxStop) {
        ptPktRxSelectProcess();
        ptPktRxMsgQProcess();
        if (g_blPktRxStop)
            break;
        ptTmrAppTimerProcess();
    }
    g_blPktRxThreadActive = false;
    return nullptr;
}

} // namespace

i32 ptPktRxQueueHandle(u32 object) { return object < PT_MSGQ_OBJ_COUNT ? g_siPktRxMsgQIDs[object] : -1; }

i32 ptSetInitArgFlags(u32 flags)
{
    g_blPtSTUNEnabled = (flags & 1) != 0;
    return 0;
}

void ptKTSProtSetRAVNAddr(u32 ip, u32 mask)
{
    g_ulPtRAVNIPAddr = ip;
    g_ulPtRAVNNetMask = mask;
}

void ptKTSProtSetSystemAddr(u32 ip, u32 mask)
{
    g_ulPtSystemIPAddr = ip;
    g_ulPtSystemNetMask = mask;
}

i32 ptKTSProtGetLastError() { return errno; }

i32 ptKTSProtInitialize(u32 flags)
{
    if (g_blKTSProtInited)
        return 0;
    ptSetInitArgFlags(flags);
    g_ulPtRAVNIPAddr = 0;
    g_ulPtRAVNNetMask = 0xFFFFFF00;
    g_ulPtSystemIPAddr = 0;
    g_ulPtSystemNetMask = 0xFFFFFF00;
    // The address and MAC are copied once: the protocol does not follow later changes.
    g_ulPtLocalIPAddr = ntohl(g_dwLocalIpAddr);
    memcpy(g_aucPtLocalMacAddr, g_oMacAddress, 6);
    ptMsgQInitialize();
    ptTmrInitialize();
    ptPktCmnInitialize();
    if (ptPktRxInitialize(flags) != 0) {
        ptPktCmnTerminate();
        ptTmrTerminate();
        ptMsgQTerminate();
        return -1;
    }
    if (ptPktTxInitialize(nullptr) != 0) {
        ptPktRxTerminate();
        ptPktCmnTerminate();
        ptTmrTerminate();
        ptMsgQTerminate();
        return -1;
    }
    g_blKTSProtInited = true;
    return 0;
}

i32 ptKTSProtTerminate()
{
    if (!g_blKTSProtInited)
        return 0;
    g_blKTSProtInited = false;
    ptPktTxTerminate();
    ptPktRxTerminate();
    ptPktCmnTerminate();
    ptTmrTerminate();
    ptMsgQTerminate();
    return 0;
}

i32 ptPktRxInitialize(u32 flags)
{
    (void)flags;
    g_blPktRxThreadActive = false;
    g_blPktRxStop = false;
    if (ptPktRxInitRcvSocket(PT_SIG_PORT) != 0)
        return -1;
    if (ptPktRxInitRcvMCSocket() != 0) {
        CloseInto(&g_siPktRxSocket);
        return -1;
    }
    ptPktRxInitMsgQueues();
    ptPktRxInitRcvBuffer();
    ptPktRxInitDChk();
    uiSelectCnt = 0;
    if (ptThreadCreate(&g_tPktRxThreadID, ptPktRxThread, nullptr) != 0) {
        CloseInto(&g_siPktRxSocket);
        ptPktRxTermRcvMCSocket();
        return -1;
    }
    for (int i = 0; i < 10 && !g_blPktRxThreadActive; ++i)
        ptTmrMSleep(1);
    return 0;
}

i32 ptPktRxTerminate()
{
    ptPktRxSendTermThread();
    int i = 0;
    do {
        ptTmrMSleep(5);
    } while (g_blPktRxThreadActive && ++i < 10);
    // A thread that missed its stop record (its queue could not be opened) still ends: the
    // flag is looked at every pass, and it must be gone before its sockets are.
    g_blPktRxStop = true;
    pthread_join(g_tPktRxThreadID, nullptr);
    ptPktRxTermRcvSocket();
    ptPktRxTermRcvMCSocket();
    ptPktRxTermMsgQueues();
    ptPktRxTermDChk();
    return 0;
}

i32 ptPktRxInitRcvSocket(u16 port)
{
    g_tSelectWait.tv_sec = 0;
    g_tSelectWait.tv_usec = 30000;
    if (!OpenReusableUdp(&g_siPktRxSocket))
        return -1;
    if (!BindTo(g_siPktRxSocket, g_ulPtLocalIPAddr, port) && !BindTo(g_siPktRxSocket, INADDR_ANY, port)) {
        CloseInto(&g_siPktRxSocket);
        return -1;
    }
    if (!SetNonBlocking(g_siPktRxSocket)) {
        CloseInto(&g_siPktRxSocket);
        return -1;
    }
    SetReceiveBuffer(g_siPktRxSocket);
    return 0;
}

void ptPktRxTermRcvSocket()
{
    if (g_siPktRxSocket >= 0 && g_siPktTxSocket >= 0) {
        close(g_siPktRxSocket);
        g_siPktRxSocket = -1;
        g_siPktTxSocket = -1;
    } else if (g_siPktRxSocket >= 0 && g_siPktTxSocket < 0) {
        // The transmit side never took it over (its start failed), or it stopped first and
        // left the socket to this side, whose thread was still waiting on it.
        CloseInto(&g_siPktRxSocket);
    }
}

i32 ptPktRxInitRcvMCSocket()
{
    if (!OpenReusableUdp(&g_siPktRxMCSocket))
        return -1;
    if (!BindTo(g_siPktRxMCSocket, INADDR_ANY, PT_MC_PORT) || !SetNonBlocking(g_siPktRxMCSocket)) {
        CloseInto(&g_siPktRxMCSocket);
        return -1;
    }
    ip_mreq mreq;
    mreq.imr_multiaddr.s_addr = htonl(PT_MC_GROUP_ADDR);
    mreq.imr_interface.s_addr = htonl(g_ulPtLocalIPAddr);
    if (setsockopt(g_siPktRxMCSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        CloseInto(&g_siPktRxMCSocket);
        return -1;
    }
    u8 loop = 0;
    setsockopt(g_siPktRxMCSocket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    SetReceiveBuffer(g_siPktRxMCSocket);
    return 0;
}

void ptPktRxTermRcvMCSocket()
{
    if (g_siPktRxMCSocket < 0)
        return;
    Membership(IP_DROP_MEMBERSHIP);
    CloseInto(&g_siPktRxMCSocket);
}

void ptPktRxMCSocketAddMembership() { Membership(IP_ADD_MEMBERSHIP); }
void ptPktRxMCSocketDropMembership() { Membership(IP_DROP_MEMBERSHIP); }

u16 ptPktRxGetSigPort()
{
    if (g_siPktRxSocket < 0)
        return 0xFFFF;
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    if (getsockname(g_siPktRxSocket, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return 0xFFFF;
    return sa.sin_port;
}

i32 ptPktRxSendTermThread()
{
    return ptMsgQSendType2Msg(g_siPktRxMsgQIDs[PT_MSGQ_OBJ_PROT_RX], PT_MSGQ_OBJ_PROT_RX, GenCmd, 0, PT_STOP_MARK_1,
                              PT_STOP_MARK_2);
}

i32 ptPktRxMsgQProcess()
{
    i32 n =
        ptMsgQReceive(g_siPktRxMsgQIDs[PT_MSGQ_OBJ_PROT_RX], g_aulPktRxMsgQRcvBuffer, sizeof g_aulPktRxMsgQRcvBuffer);
    if (n <= 0)
        return 0;
    return ptPktRxProcessRcvMsg(g_aulPktRxMsgQRcvBuffer, n);
}

i32 ptPktRxProcessRcvMsg(const u8* rec, i32 length)
{
    if (rec == nullptr || length < (i32)PT_MSGQ_HEADER_LEN)
        return -1;
    u8 code = 0, sender = 0;
    ptMsgQReadHeaderMessage(rec, &code);
    ptMsgQReadHeaderSenderID(rec, &sender);
    if (code == GenCmd) {
        if (sender != PT_MSGQ_OBJ_PROT_RX || length < 16)
            return -1;
        u32 sub = 1, w1 = 0, w2 = 0;
        ptMsgQReadParamSubMsg(rec, &sub);
        if (sub != 0)
            return -1;
        ptMsgQReadParamType2(rec, nullptr, &w1, &w2);
        if (w1 == PT_STOP_MARK_1 && w2 == PT_STOP_MARK_2)
            g_blPktRxStop = true;
        return 0;
    }
    return -1;
}

void ptPktRxSelectProcess()
{
    g_tSelectWait.tv_sec = 0;
    g_tSelectWait.tv_usec = 30000;
    bool uniReady = false, mcReady = false;
    u32 opened = g_uiPktRxSocketsOpened.load();
    g_rxWait.watch(0, g_siPktRxSocket, opened);
    g_rxWait.watch(1, g_siPktRxMCSocket, opened);
    int rc = g_rxWait.wait(static_cast<int>(g_tSelectWait.tv_sec * 1000L + (g_tSelectWait.tv_usec + 999) / 1000));
    if (rc >= 0) {
        uniReady = (rc & 1) != 0;
        mcReady = (rc & 2) != 0;
    } else {
        fd_set set;
        FD_ZERO(&set);
        int maxfd = -1;
        if (g_siPktRxSocket >= 0) {
            FD_SET(g_siPktRxSocket, &set);
            maxfd = g_siPktRxSocket;
        }
        if (g_siPktRxMCSocket >= 0) {
            FD_SET(g_siPktRxMCSocket, &set);
            if (g_siPktRxMCSocket > maxfd)
                maxfd = g_siPktRxMCSocket;
        }
        rc = select(maxfd + 1, &set, nullptr, nullptr, &g_tSelectWait);
        uniReady = rc > 0 && g_siPktRxSocket >= 0 && FD_ISSET(g_siPktRxSocket, &set);
        mcReady = rc > 0 && g_siPktRxMCSocket >= 0 && FD_ISSET(g_siPktRxMCSocket, &set);
    }
    if (uniReady || mcReady) {
        // Only datagrams that passed validation count for the pacing: a flood of invalid
        // ones must not buy the valid traffic behind it 10 ms pauses.
        if (uniReady && g_siPktRxSocket >= 0 && ptPktRxReadUntilValid(g_siPktRxSocket))
            ++uiSelectCnt;
        if (mcReady && g_siPktRxMCSocket >= 0 && ptPktRxReadUntilValid(g_siPktRxMCSocket))
            ++uiSelectCnt;
        if (uiSelectCnt > 5) {
            uiSelectCnt = 0;
            ptTmrMSleep(10);
        }
    } else if (uiSelectCnt != 0) {
        --uiSelectCnt;
    }
}

void ptPktRxInitRcvBuffer()
{
    for (auto& s : g_astrRxBuffer) {
        s.descriptor = -1;
        s.length = -1;
    }
}

i32 ptPktRxGetFreeBufIndex()
{
    for (i32 i = 0; i < (i32)PT_RX_BUF_COUNT; ++i)
        if (g_astrRxBuffer[i].length == -1)
            return i;
    return -1;
}

PtRxBuffer* ptPktRxGetFreeBufPtr()
{
    i32 i = ptPktRxGetFreeBufIndex();
    return i < 0 ? nullptr : &g_astrRxBuffer[i];
}

i32 ptPktRxReleaseBufPtr(PtRxBuffer* slot)
{
    if (slot == nullptr)
        return -1;
    slot->length = -1;
    slot->descriptor = -1;
    return 0;
}

i32 ptPktRxReleaseBufIndex(i32 index)
{
    if (index < 0 || index >= (i32)PT_RX_BUF_COUNT)
        return -1;
    return ptPktRxReleaseBufPtr(&g_astrRxBuffer[index]);
}

i32 ptPktRxRcvOne(i32 fd, bool* valid)
{
    *valid = false;
    PtRxBuffer* slot = ptPktRxGetFreeBufPtr();
    if (slot == nullptr)
        return -1;
    slot->sourceLen = sizeof slot->source;
    ssize_t n =
        recvfrom(fd, slot->data, sizeof slot->data, 0, reinterpret_cast<sockaddr*>(&slot->source), &slot->sourceLen);
    slot->length = n < 0 ? -1 : (i32)n;
    if (n > 13 && n < 1021) {
        slot->descriptor = fd;
        ptPktRxProcessPkt(slot, valid);
    }
    ptPktRxReleaseBufPtr(slot);
    return n < 0 ? 0 : 1;
}

i32 ptPktRxRcvProcess(i32 fd)
{
    bool valid;
    return ptPktRxRcvOne(fd, &valid) < 0 ? -1 : 0;
}

i32 ptPktCmnInitialize()
{
    ptPktCmnLoadMACKey();
    g_ucRAVNProtVersion = 0;
    ptPktCmnInitSTUNVars();
    ptPktCmnInitParamVars();
    ptPktTxResetSeqNo();
    return 0;
}

i32 ptPktCmnTerminate() { return 0; }
