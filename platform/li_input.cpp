// Input channels.
#include "platform/li_input.h"

#include <cerrno>
#include <pthread.h>
#include <semaphore.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "platform/comm.h"
#include "platform/li_chan.h"

LI_INP_CHANNEL g_InpDrv[LI_CHANNEL_COUNT];

namespace {

LiTableLock smInp;

bool li_open(const LI_INP_CHANNEL& p) { return p.line.load() != LI_INP_CLOSED; }

// One character per message. Each operation has its own message buffer, so the pump's
// sends and the console's receives never share one.
struct InpMsg {
    long mtype;
    u8 c;
};

} // namespace

int li_GetMutexInit(void) { return smInp.init(); }

void li_GetMutexLock(void) { smInp.lock(); }

void li_GetMutexUnlock(void) { smInp.unlock(); }

i32 LI_InpInitialize(void)
{
    for (auto& p : g_InpDrv) {
        p.line = LI_INP_CLOSED;
        p.backup = LI_INP_CLOSED;
        p.enable = 0;
        p.read = 0;
        p.block = 0;
        p.lock = 0;
        p.queueId = -1;
    }
    return li_GetMutexInit();
}

i32 li_CheckInpId(i32 ch, i32 line)
{
    for (i32 i = 0; i < LI_CHANNEL_COUNT; i++) {
        const LI_INP_CHANNEL& p = g_InpDrv[i];
        if (i != ch && li_open(p) && p.line == line && p.enable == 1)
            return 1;
    }
    return 0;
}

i32 LI_OpenInput(i32 ch, i32 line, i32 queueSize, u8 block)
{
    if (!li_ValidChannel(ch) || queueSize <= 0)
        return -1;
    i32 r = -1;
    li_GetMutexLock();
    LI_INP_CHANNEL& p = g_InpDrv[ch];
    if (!li_open(p) && !li_CheckInpId(ch, line)) {
        p.queueId = li_MakeQueue(queueSize); // a queue that could not be made just delivers nothing
        p.queued.start(p.queueId);           // from what an earlier run left in it
        p.queueSize = queueSize;
        p.msgType = seed_genMsgType();
        p.block = block;
        p.backup = LI_INP_CLOSED;
        p.enable = 1;
        p.read = 1;
        p.lock = 0;
        p.line = line;
        r = 0;
    }
    li_GetMutexUnlock();
    return r;
}

void LI_CloseInput(i32 ch)
{
    if (!li_ValidChannel(ch))
        return;
    li_GetMutexLock();
    LI_INP_CHANNEL& p = g_InpDrv[ch];
    if (li_open(p)) {
        p.line = LI_INP_CLOSED;
        p.backup = LI_INP_CLOSED;
        p.enable = 0;
        p.read = 0;
        p.block = 0;
        p.lock = 0;
        if (p.queueId >= 0)
            msgctl(p.queueId, IPC_RMID, nullptr);
        p.queueId = -1;
        p.queued.start(-1);
    }
    li_GetMutexUnlock();
}

i32 LI_GetIputLine(i32 ch)
{
    if (!li_ValidChannel(ch))
        return LI_INP_CLOSED;
    return g_InpDrv[ch].line;
}

i32 LI_ChangeIputLine(i32 ch, i32 line)
{
    if (!li_ValidChannel(ch))
        return -2;
    i32 r = -2;
    li_GetMutexLock();
    LI_INP_CHANNEL& p = g_InpDrv[ch];
    if (li_open(p)) {
        if (li_CheckInpId(ch, line)) {
            r = -1;
        } else {
            r = p.line;
            p.backup = r;
            p.line = line;
        }
    }
    li_GetMutexUnlock();
    return r;
}

void LI_ChangeInputState(i32 ch, u8 read, u8 enable, u8 block, i32 op)
{
    if (!li_ValidChannel(ch) || (op != 0 && op != 1))
        return;
    li_GetMutexLock();
    LI_INP_CHANNEL& p = g_InpDrv[ch];
    if (li_open(p)) {
        li_ChangeFlag(p.read, read, op);
        li_ChangeFlag(p.enable, enable, op);
        li_ChangeFlag(p.block, block, op);
    }
    li_GetMutexUnlock();
}

i32 LI_LockInputLine(i32 ch)
{
    if (!li_ValidChannel(ch))
        return -1;
    i32 r = -1;
    li_GetMutexLock();
    LI_INP_CHANNEL& p = g_InpDrv[ch];
    if (li_open(p)) {
        bool taken = false;
        for (i32 i = 0; i < LI_CHANNEL_COUNT; i++) {
            const LI_INP_CHANNEL& o = g_InpDrv[i];
            if (i != ch && li_open(o) && o.line == p.line && o.lock)
                taken = true;
        }
        if (!taken) {
            p.lock = 1;
            r = 0;
        }
    }
    li_GetMutexUnlock();
    return r;
}

i32 LI_UnlockInputLine(i32 ch)
{
    if (!li_ValidChannel(ch))
        return -1;
    i32 r = -1;
    li_GetMutexLock();
    LI_INP_CHANNEL& p = g_InpDrv[ch];
    if (li_open(p)) {
        p.lock = 0;
        r = 0;
    }
    li_GetMutexUnlock();
    return r;
}

i32 LI_GetInputMode(i32 ch)
{
    if (!li_ValidChannel(ch) || !li_open(g_InpDrv[ch]))
        return -1;
    return g_InpDrv[ch].lock;
}

i32 LI_PutCharInput(i32 ch)
{
    if (!li_ValidChannel(ch))
        return -2;
    LI_INP_CHANNEL& p = g_InpDrv[ch];
    if (!li_open(p))
        return -2;
    // The pump that feeds this queue also drains the print queues, which the reader of this
    // one may be waiting on: it never waits here. With the block flag a key stays on its line
    // (in the socket or the serial port's buffer) while the queue is full, and is taken once
    // the reader made room; nothing is lost.
    if (p.block && p.enable && p.queueId >= 0 && p.queued.waiting() >= p.queueSize)
        return 0;
    InpMsg m;
    if (COMM_Get_Char(p.line, &m.c) != 1)
        return 0;
    if (!p.enable || p.queueId < 0)
        return 0; // taken while disabled: discarded
    m.mtype = p.msgType;
    int rc;
    p.queued.sending();
    do {
        rc = msgsnd(p.queueId, &m, 1, IPC_NOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        p.queued.unsent();
        p.dropped++; // the queue was fuller than counted (or is gone)
        return 0;
    }
    p.queued.sent();
    return 1;
}

void LI_PutCharAll(void)
{
    for (i32 ch = 0; ch < LI_CHANNEL_COUNT; ch++) {
        if (li_open(g_InpDrv[ch]))
            LI_PutCharInput(ch);
    }
}

i32 LI_GetCharInput(i32 ch, u8* c)
{
    if (!li_ValidChannel(ch) || !c)
        return -1;
    LI_INP_CHANNEL& p = g_InpDrv[ch];
    if (!li_open(p))
        return -2;
    if (!p.read || p.queueId < 0)
        return -1;
    if (!p.queued.mayHold()) {
        p.emptyReads.fetch_add(1, std::memory_order_relaxed);
        return -1;
    }
    InpMsg m;
    ssize_t n = msgrcv(p.queueId, &m, 1, p.msgType, IPC_NOWAIT | MSG_NOERROR);
    if (n < 0) {
        p.emptyReads.fetch_add(1, std::memory_order_relaxed);
        return -1;
    }
    p.queued.taken();
    if (n != 1)
        return -1;
    *c = m.c;
    return 0;
}

void LI_ResetInput(i32 ch)
{
    if (!li_ValidChannel(ch))
        return;
    LI_INP_CHANNEL& p = g_InpDrv[ch];
    if (!li_open(p) || p.queueId < 0)
        return;
    InpMsg m;
    while (msgrcv(p.queueId, &m, 1, p.msgType, IPC_NOWAIT | MSG_NOERROR) >= 0)
        p.queued.taken();
}
