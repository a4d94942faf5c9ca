// Print channels and the console side's queue key allocator.
#include "platform/li_print.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <semaphore.h>
#include <ctime>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "platform/comm.h"
#include "platform/li_chan.h"

// Carries text from many writers to the console lines through one System V message queue per
// channel. Writers send with IPC_NOWAIT under the channel's own lock; LI_PrintAll takes the
// messages back without that lock and passes them to COMM_Put_String for the line the channel is
// on at that moment. Opening, closing, line switches and flag changes run under the table lock
// smPrn. Where both locks are needed, smPrn is taken first, and that order must be kept.
// LI_PrnInitialize has to run before a channel is opened, because it sets up smPrn.
LI_PRN_CHANNEL g_PrnDrv[LI_CHANNEL_COUNT];
u32 g_dwPrnBlockWaitMs = 2000;

namespace {

// Messages written per channel and pass, so one busy channel cannot starve the others.
const int kDrainPerPass = 7;

pthread_mutex_t mtxSeed = PTHREAD_MUTEX_INITIALIZER;
u32 g_seedMsgId = 1;
// Starts at 1 because msgsnd refuses a type below 1 and msgrcv reads type 0 as "any message".
long g_seedMsgType = 1;

LiTableLock smPrn;

// One atomic load, so it may be called without a lock. The answer can be stale by then, which is
// why writers test again once they hold the channel lock.
bool li_open(const LI_PRN_CHANNEL& p) { return p.line.load() != LI_LINE_CLOSED; }

// Size of a message of n text bytes as the queue calls count it.
size_t li_msg_alloc(size_t textBytes) { return offsetof(LI_MSG, mtext) + textBytes; }

} // namespace

key_t seed_genMsgKey(void)
{
    pthread_mutex_lock(&mtxSeed);
    u32 n = g_seedMsgId++;
    pthread_mutex_unlock(&mtxSeed);
    // Only the low 16 bits of the counter are used, so keys repeat: call 65537 (0x10001) yields
    // 0x33550001, the same as call 1.
    return static_cast<key_t>(LI_KEY_BASE | (n & 0xFFFFu));
}

long seed_genMsgType(void)
{
    pthread_mutex_lock(&mtxSeed);
    long t = g_seedMsgType++;
    pthread_mutex_unlock(&mtxSeed);
    return t;
}

int li_PrintMutexInit(void) { return smPrn.init(); }

void li_PrintMutexLock(void) { smPrn.lock(); }

void li_PrintMutexUnlock(void) { smPrn.unlock(); }

// Overwrites buffer pointers and queue ids without releasing them, so it belongs at start-up,
// before any channel is open.
i32 LI_PrnInitialize(int)
{
    for (auto& p : g_PrnDrv) {
        p.line = LI_LINE_CLOSED;
        p.backup = LI_LINE_CLOSED;
        p.accept = 0;
        p.drain = 0;
        p.block = 0;
        p.msg = nullptr;
        p.queueId = -1;
    }
    return li_PrintMutexInit();
}

i32 LI_OpenPrint(i32 ch, i32 line, i32 queueSize, u8 block)
{
    if (!li_ValidChannel(ch) || queueSize <= 0)
        return -1;
    i32 r = -1;
    li_PrintMutexLock();
    LI_PRN_CHANNEL& p = g_PrnDrv[ch];
    // A channel that is already open keeps its settings, and the caller gets -1.
    if (!li_open(p)) {
        pthread_mutex_lock(&p.lock);
        // LI_PutStringPrn never copies more than queueSize bytes here. With 8-byte longs, a
        // queueSize of 1024 allocates 8 + 1024 = 1032 bytes.
        LI_MSG* msg = static_cast<LI_MSG*>(calloc(1, li_msg_alloc(static_cast<size_t>(queueSize))));
        if (msg) {
            // A queue that could not be made leaves the channel open but dropping its text.
            p.queueId = li_MakeQueue(queueSize);
            p.queued.start(p.queueId); // from what an earlier run left in it
            p.queueSize = queueSize;
            p.msg = msg;
            p.msgType = seed_genMsgType();
            msg->mtype = p.msgType;
            p.block = block;
            p.backup = LI_LINE_CLOSED;
            p.accept = 1;
            p.drain = 1;
            // Stored last: li_open looks at the line alone, so a reader without the lock that sees
            // the channel open also sees the queue id, type and flags set above.
            p.line = line;
            r = 0;
        }
        pthread_mutex_unlock(&p.lock);
    }
    li_PrintMutexUnlock();
    return r;
}

void LI_ClosePrint(i32 ch)
{
    if (!li_ValidChannel(ch))
        return;
    li_PrintMutexLock();
    LI_PRN_CHANNEL& p = g_PrnDrv[ch];
    // Waits for a writer in the middle of a send. One sleeping in li_SendPiece holds no lock, so
    // it finds the channel closed on its next try and returns -1.
    pthread_mutex_lock(&p.lock);
    if (li_open(p)) {
        p.line = LI_LINE_CLOSED;
        p.backup = LI_LINE_CLOSED;
        p.accept = 0;
        p.drain = 0;
        p.block = 0;
        if (p.queueId >= 0)
            msgctl(p.queueId, IPC_RMID, nullptr);
        p.queueId = -1;
        p.queued.start(-1);
        // Freed under the channel lock, since LI_PutStringPrn copies into this buffer while
        // holding it.
        free(p.msg);
        p.msg = nullptr;
    }
    pthread_mutex_unlock(&p.lock);
    li_PrintMutexUnlock();
}

i32 LI_GetPrintLine(i32 ch)
{
    if (!li_ValidChannel(ch))
        return LI_LINE_CLOSED;
    return g_PrnDrv[ch].line;
}

// Returns the line left behind, or -1. Only one step is remembered: going from 0 to 3 and then to
// 5 leaves 3 as the backup, so recovery returns to 3, not 0.
i32 LI_ChangePrintLine(i32 ch, i32 line)
{
    if (!li_ValidChannel(ch))
        return -1;
    i32 old = -1;
    li_PrintMutexLock();
    LI_PRN_CHANNEL& p = g_PrnDrv[ch];
    if (li_open(p)) {
        old = p.line;
        p.backup = old;
        p.line = line;
    }
    li_PrintMutexUnlock();
    return old;
}

void LI_ChangeAllPrintLine(i32 line)
{
    if (line < 0 || line > 9)
        return;
    li_PrintMutexLock();
    for (auto& p : g_PrnDrv) {
        if (li_open(p)) {
            p.backup = p.line.load();
            p.line = line;
        }
    }
    li_PrintMutexUnlock();
}

i32 LI_RecoverBackupPrintLine(void)
{
    li_PrintMutexLock();
    for (auto& p : g_PrnDrv) {
        // Without the backup test, a channel that was never switched would take LI_LINE_CLOSED as
        // its line and count as closed.
        if (li_open(p) && p.backup != LI_LINE_CLOSED) {
            p.line = p.backup.load();
            p.backup = LI_LINE_CLOSED;
        }
    }
    li_PrintMutexUnlock();
    return 0;
}

void LI_ChangePrintState(i32 ch, u8 drain, u8 accept, u8 block, i32 op)
{
    if (!li_ValidChannel(ch) || (op != 0 && op != 1))
        return;
    li_PrintMutexLock();
    LI_PRN_CHANNEL& p = g_PrnDrv[ch];
    // The flags of a closed channel are left alone; opening sets all three afresh.
    if (li_open(p)) {
        li_ChangeFlag(p.drain, drain, op);
        li_ChangeFlag(p.accept, accept, op);
        li_ChangeFlag(p.block, block, op);
    }
    li_PrintMutexUnlock();
}

// Matches the line a channel is on now, not the one it was opened with. Accept is untouched, so a
// channel with its drain off goes on queueing until the queue is full. An except outside the
// channel range, such as -1, spares no channel.
static void li_SetDrainOnLine(i32 line, i32 except, u8 on)
{
    li_PrintMutexLock();
    for (i32 ch = 0; ch < LI_CHANNEL_COUNT; ch++) {
        LI_PRN_CHANNEL& p = g_PrnDrv[ch];
        if (ch != except && li_open(p) && p.line == line)
            p.drain = on;
    }
    li_PrintMutexUnlock();
}

void LI_DisablePrintLine(i32 line, i32 except) { li_SetDrainOnLine(line, except, 0); }

void LI_EnablePrintLine(i32 line, i32 except) { li_SetDrainOnLine(line, except, 1); }

i32 LI_PutStringPrn(i32 ch, const void* text, u32 n)
{
    if (!li_ValidChannel(ch) || !text || n == 0)
        return 0;
    LI_PRN_CHANNEL& p = g_PrnDrv[ch];
    if (!li_open(p))
        return 0;
    i32 r = 0;
    pthread_mutex_lock(&p.lock);
    // Checked again under the lock because the channel may have closed since the test above,
    // taking its buffer and queue with it.
    if (li_open(p) && p.accept && p.msg && p.queueId >= 0) {
        struct msqid_ds ds;
        if (msgctl(p.queueId, IPC_STAT, &ds) == 0) {
            // The comparison keeps the unsigned subtraction from wrapping when the queue holds as
            // much as its limit or more.
            u32 space = ds.msg_qbytes > ds.msg_cbytes ? static_cast<u32>(ds.msg_qbytes - ds.msg_cbytes) : 0;
            u32 room = static_cast<u32>(p.queueSize);
            if (room > LI_PRN_MSG_MAX)
                room = LI_PRN_MSG_MAX;
            if (space < room)
                room = space;
            bool cut = false;
            if (n > room) {
                // With msg_qbytes and queueSize at 4096 and 3000 bytes queued, room is 1096: a
                // 1500-byte text is cut to 1096 and its last three bytes become the marker. Below
                // three bytes of room the marker cannot fit and its offset would wrap, so the
                // whole text is dropped.
                if (room >= LI_CUT_MARKER_LEN) {
                    n = room;
                    cut = true;
                } else {
                    n = 0;
                }
            }
            if (n > 0) {
                memcpy(p.msg->mtext, text, n);
                if (cut)
                    memcpy(p.msg->mtext + n - LI_CUT_MARKER_LEN, LI_CUT_MARKER, LI_CUT_MARKER_LEN);
                p.msg->mtype = p.msgType;
                p.queued.sending();
                if (msgsnd(p.queueId, p.msg, n, IPC_NOWAIT) == 0) {
                    p.queued.sent();
                    r = static_cast<i32>(n);
                } else {
                    p.queued.unsent();
                }
            }
        }
    }
    pthread_mutex_unlock(&p.lock);
    return r;
}

// Sends one piece of at most LI_PRN_MSG_MAX bytes (and at most the queue's capacity). With
// the block flag set the writer waits for room, but never with the channel's lock held, so
// that the other writers of the channel (who never wait) are not held up behind it, and never
// longer than g_dwPrnBlockWaitMs without progress: a pump that has stopped cannot stop the
// writer for good. 1 sent, 0 refused, -1 channel closed.
static i32 li_SendPiece(LI_PRN_CHANNEL& p, const u8* text, u32 n)
{
    // A private copy, not p.msg: the lock is released between tries, and another writer could then
    // overwrite the shared buffer.
    struct {
        long mtype;
        u8 mtext[LI_PRN_MSG_MAX];
    } m;
    memcpy(m.mtext, text, n);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool counted = false;
    // Lowers the waiter count on whichever return is taken, but only if this call raised it.
    struct Uncount {
        LI_PRN_CHANNEL& p;
        const bool& counted;
        ~Uncount()
        {
            if (counted)
                p.waiters--;
        }
    } uncount{p, counted};
    for (;;) {
        pthread_mutex_lock(&p.lock);
        if (!li_open(p)) {
            pthread_mutex_unlock(&p.lock);
            return -1;
        }
        if (!p.accept || !p.msg || p.queueId < 0) {
            pthread_mutex_unlock(&p.lock);
            return 0;
        }
        // Read anew on each try, since a channel closed and reopened during the wait has a new
        // queue and a new type.
        m.mtype = p.msgType;
        p.queued.sending();
        int rc = msgsnd(p.queueId, &m, n, IPC_NOWAIT);
        // Saved at once, before the calls below can change errno.
        int err = errno;
        bool block = p.block;
        if (rc == 0)
            p.queued.sent();
        else
            p.queued.unsent();
        pthread_mutex_unlock(&p.lock);
        if (rc == 0)
            return 1;
        // EAGAIN means the queue is full and EINTR that a signal came in; both are worth another
        // try. Other errors, such as a removed queue, would not pass by waiting.
        if ((err != EAGAIN && err != EINTR) || !block)
            return 0;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and still adds up: from 10.9 s to 12.1 s gives 2000
        // - 800 = 1200 ms.
        long waited = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        if (waited >= static_cast<long>(g_dwPrnBlockWaitMs))
            return 0;
        if (!counted) {
            counted = true;
            p.waiters++;
        }
        struct timespec t = {0, 1000000L};
        nanosleep(&t, nullptr);
    }
}

i32 LI_PutCharPrn(i32 ch, u8 c)
{
    if (!li_ValidChannel(ch))
        return -1;
    LI_PRN_CHANNEL& p = g_PrnDrv[ch];
    if (!li_open(p))
        return -1;
    i32 r = li_SendPiece(p, &c, 1);
    // Silent when accept is off, since that refusal is intended. The notice goes straight to
    // stdout because the channel has just refused text.
    if (r == 0 && p.accept)
        fputs("------- error\n\r", stdout);
    return r;
}

i32 LI_PutPiecePrn(i32 ch, const void* text, u32 n)
{
    if (!li_ValidChannel(ch) || !text)
        return 0;
    LI_PRN_CHANNEL& p = g_PrnDrv[ch];
    if (!li_open(p))
        return 0;
    // A message larger than the queue's capacity could never be sent, however long the wait. With
    // a queueSize of 8192, 5000 bytes go out as 2044, 2044 and 912.
    u32 piece = LI_PRN_MSG_MAX;
    if (p.queueSize > 0 && static_cast<u32>(p.queueSize) < piece)
        piece = static_cast<u32>(p.queueSize);
    const u8* s = static_cast<const u8*>(text);
    u32 done = 0;
    while (done < n) {
        u32 k = n - done < piece ? n - done : piece;
        // Stops at the first piece not sent, so the result counts an unbroken start of the text.
        // The lock is free between pieces, so another writer's message may land between them.
        if (li_SendPiece(p, s + done, k) != 1)
            break;
        done += k;
    }
    return static_cast<i32>(done);
}

i32 LI_GetStringPrn(i32 ch, u8* buf)
{
    if (!li_ValidChannel(ch))
        return -1;
    LI_PRN_CHANNEL& p = g_PrnDrv[ch];
    if (!li_open(p))
        return -1;
    if (!p.drain || !buf)
        return 0;
    // Read without the channel lock. If the queue is removed meanwhile, msgrcv fails and the call
    // reports nothing queued.
    int id = p.queueId;
    if (id < 0 || !p.queued.mayHold())
        return 0;
    // The receiving side has its own buffer: the channel's buffer belongs to the writers.
    struct {
        long mtype;
        u8 mtext[LI_PRN_MSG_MAX];
    } m;
    // MSG_NOERROR shortens an oversized message; without it the call would fail and leave that
    // message at the head of the queue, blocking those behind it.
    ssize_t len = msgrcv(id, &m, sizeof m.mtext, p.msgType, IPC_NOWAIT | MSG_NOERROR);
    if (len < 0)
        return 0;
    // Counted before the length test, because an empty message has left the queue too.
    p.queued.taken();
    if (len == 0)
        return 0;
    memcpy(buf, m.mtext, static_cast<size_t>(len));
    return static_cast<i32>(len);
}

i32 LI_PrintAll(void)
{
    u8 text[LI_PRN_MSG_MAX];
    i32 wrote = 0;
    LI_PrintUdpTraceEvt();
    for (i32 ch = 0; ch < LI_CHANNEL_COUNT; ch++) {
        if (!li_open(g_PrnDrv[ch]))
            continue;
        for (int i = 0; i < kDrainPerPass; i++) {
            i32 len = LI_GetStringPrn(ch, text);
            if (len <= 0)
                break;
            // The line is read for each message, so a switch takes effect between two messages of
            // the same pass. The text has no terminating zero; its length goes with it.
            COMM_Put_String(g_PrnDrv[ch].line, text, static_cast<u32>(len));
            LI_PrintUdpTraceData(ch, text, len);
            wrote = 1;
        }
    }
    return wrote;
}

void LI_PrintUdpTraceEvt(void) {}
void LI_PrintUdpTraceData(i32, const u8*, i32) {}
i32 LI_PrintSetupUdpTrace(void) { return 0; }
i32 LI_PrintGetUdpTrace(void) { return 0; }
i32 LI_PrintInitUdpTrace(void) { return 0; }
