// The request engine: per-channel queues, the handler dispatcher, sending with the sequence
// index and the response timer, completion and the launch of the next request.
#include "vdsp/vcore.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <time.h>

#include "vdsp/ut_log.h"

VdspStat vdsp_stat;
VdspEventCallback pfnEventCallback_g = nullptr;

#define VCORE_TRACE(...) UT_LOG(UT_MOD_ENGINE, 1, __VA_ARGS__)
#define VCORE_PROGRESS(...) UT_LOG(UT_MOD_ENGINE, 2, __VA_ARGS__)
// How long a blocking request looks for its answer before it sleeps (a DSP answers in tens
// of microseconds; the wake of a sleeping caller costs as much again).
#define VCORE_ANSWER_SPIN_US 200

namespace {

enum Counter { kReceived, kErrors, kCompleted, kSent, kQueued };

void count(Counter c, int delta)
{
    if (vdsp_stat.guard)
        UT_SemWait(vdsp_stat.guard, UT_WAIT_FOREVER);
    u32* f[] = {&vdsp_stat.api_frames_received, &vdsp_stat.api_error_frames_received, &vdsp_stat.vdsp_frames_completed,
                &vdsp_stat.api_frames_sent, &vdsp_stat.vdsp_frames_queued};
    *f[c] += (u32)delta;
    if (vdsp_stat.guard)
        UT_SemPost(vdsp_stat.guard);
}

u16 get16(const u8* p) { return (u16)(p[0] | p[1] << 8); }

void freeMsg(GtlMsg* m)
{
    if (!m)
        return;
    free(m->fifo);
    free(m);
}

} // namespace

void VCORE_CountFrame(u32 errorFrame) { count(errorFrame ? kErrors : kReceived, 1); }

i32 VCORE_Init()
{
    pfnEventCallback_g = nullptr;
    if (!vdsp_stat.guard) {
        std::memset(&vdsp_stat, 0, sizeof vdsp_stat);
        vdsp_stat.guard = UT_SemInit(1);
    }
    return 0;
}

void VCORE_Close()
{
    pfnEventCallback_g = nullptr;
    if (vdsp_stat.guard)
        UT_SemDestroy(vdsp_stat.guard);
    std::memset(&vdsp_stat, 0, sizeof vdsp_stat);
}

void VCORE_LockHandler(VdspChannel* ch)
{
    pthread_t self = pthread_self();
    if (__atomic_load_n(&ch->handlerOwner, __ATOMIC_ACQUIRE) == self && ch->handlerDepth > 0) {
        ch->handlerDepth++;
        return;
    }
    UT_SemWait(ch->handlerGuard, UT_WAIT_FOREVER);
    __atomic_store_n(&ch->handlerOwner, self, __ATOMIC_RELEASE);
    ch->handlerDepth = 1;
}

namespace {
// Guards the look-up of a channel by number together with its pin, against its close.
std::mutex g_lifeLock;
void closeNow(VdspChannel* ch);
void release(VdspChannel* ch);
} // namespace

void VCORE_UnlockHandler(VdspChannel* ch)
{
    if (--ch->handlerDepth > 0)
        return;
    if (ch->closePending && !ch->closed) {
        // The close runs before the guard is let go: a timer that pinned the channel and
        // waits for the guard meanwhile finds it closed, never half torn down.
        ch->handlerDepth = 1;
        closeNow(ch);
        release(ch);
        return;
    }
    __atomic_store_n(&ch->handlerOwner, (pthread_t)0, __ATOMIC_RELEASE);
    UT_SemPost(ch->handlerGuard);
}

VdspChannel* VCORE_PinChannel(u32 deviceId, u16 mspChannel)
{
    std::lock_guard<std::mutex> g(g_lifeLock);
    VdspChannel* ch = DMGR_GetChannel(deviceId, mspChannel);
    if (!ch || ch->closed || !ch->handlerGuard)
        return nullptr;
    ch->pins++;
    if (ch->device)
        ch->device->pins++;
    return ch;
}

void VCORE_WaitUnpinned(const VdspDevice* dev)
{
    if (!dev)
        return;
    // A delivery or a timer in flight takes a few steps at most; a stuck callback would
    // otherwise hold the close for good.
    for (int i = 0; i < 2000; i++) {
        {
            std::lock_guard<std::mutex> g(g_lifeLock);
            if (dev->pins == 0)
                return;
        }
        timespec t{0, 1000 * 1000};
        nanosleep(&t, nullptr);
    }
    UT_ErrorLog(UT_MOD_ENGINE, "VCORE_WaitUnpinned: channels still in use at the close\n");
}

namespace {
// The guards go, and a connection's record with them.
void finalClose(VdspChannel* ch)
{
    SSem* guards[] = {&ch->queueGuard, &ch->seqGuard, &ch->recPlayGuard, &ch->handlerGuard};
    for (SSem* g : guards) {
        if (*g)
            UT_SemDestroy(*g);
        *g = nullptr;
    }
    if (ch->mspChannel != DMGR_SUPERVISOR)
        free(ch);
}
} // namespace

void VCORE_UnpinChannel(VdspChannel* ch)
{
    bool last;
    {
        std::lock_guard<std::mutex> g(g_lifeLock);
        if (ch->device)
            ch->device->pins--;
        last = --ch->pins == 0 && ch->closed == 2;
    }
    if (last)
        finalClose(ch);
}

VcoreRequest* VCORE_FrontRequest(VdspChannel* ch)
{
    UT_SemWait(ch->queueGuard, UT_WAIT_FOREVER);
    VcoreRequest* r =
        ch->reqQueue && ch->reqQueue->head ? reinterpret_cast<VcoreRequest*>(ch->reqQueue->head) : nullptr;
    UT_SemPost(ch->queueGuard);
    return r;
}

i32 VCORE_ProcessRequest(VdspChannel* ch, VcoreRequest* req)
{
    if (!ch) {
        UT_ErrorLog(UT_MOD_ENGINE, "Exiting VCORE_ProcessRequest:..Channel structure pointer is NULL\n");
        return VDSP_ERR_INVALID;
    }
    VCORE_TRACE("VCORE_ProcessRequest: Handler %s Conn %u Chnl %u ReqId %u\n",
                req && req->handler ? req->handler->name : "-", ch->uiConId, ch->mspChannel, req ? req->requestId : 0);
    UT_SemWait(ch->queueGuard, UT_WAIT_FOREVER);
    if (req && !(req->handler && req->handler->destroysChannel) && ch->state == DMGR_CHNL_DESTROYING) {
        UT_SemPost(ch->queueGuard);
        return VDSP_ERR_DESTROYING;
    }
    if (!ch->reqQueue)
        ch->reqQueue = UT_CreateList();
    bool wasEmpty = UT_IsListEmpty(ch->reqQueue) != 0;
    VcoreRequest* start = nullptr;
    bool blocking = false, byCaller = false;
    if (!req) {
        VcoreRequest* front = wasEmpty ? nullptr : reinterpret_cast<VcoreRequest*>(ch->reqQueue->head);
        if (wasEmpty || !front || front->launched) {
            UT_SemPost(ch->queueGuard);
            UT_LOG(UT_MOD_ENGINE, 4,
                   wasEmpty ? "VCORE_ProcessRequest:Req list is empty and No req. provided\n"
                            : "VCORE_ProcessRequest:Req is already being processed\n");
            return VDSP_ERR_INVALID;
        }
        front->launched = 1;
        start = front;
    } else {
        blocking = !req->callback && req->state == 0;
        // Made before the request is visible: a completion on another thread may post it.
        if (blocking && !req->completion)
            req->completion = UT_SemInit(0);
        UT_AddToTail(ch->reqQueue, req);
        if (req->state == 0)
            count(kQueued, 1);
        if (wasEmpty) {
            req->launched = 1;
            if (req->state == 0)
                req->launchedByCaller = 1;
            byCaller = req->launchedByCaller != 0;
            start = req;
        }
    }
    UT_SemPost(ch->queueGuard);

    // The channel may be closed by the request it runs: only these are used after the launch.
    u32 conId = ch->uiConId;
    u16 mspChannel = ch->mspChannel;
    i32 rc = 0;
    if (start) {
        VCORE_TRACE("Launching ReqId = %u State=%u\n", start->requestId, start->state);
        // The handler guard keeps the launch and an early answer from running side by side.
        VCORE_LockHandler(ch);
        rc = VCORE_RunHandler(ch, nullptr);
        VCORE_UnlockHandler(ch);
    }
    if (!req)
        return rc;
    if (blocking) {
        // A failed start has completed the request already (its semaphore is posted).
        if (rc == 0 || rc == VDSP_DONE_AT_ONCE) {
            VCORE_PROGRESS("Blocking for req. on Conn: %d, Chnl %d\n", (int)conId, (int)mspChannel);
            // The DSP answers within tens of microseconds: looked for before sleeping.
            UT_SemWaitSoon(req->completion, VCORE_ANSWER_SPIN_US);
            VCORE_PROGRESS("Request Completed on Chnl (Req Id = %d)\n", (int)req->requestId);
            rc = 0;
        }
        UT_SemDestroy(req->completion);
        req->completion = nullptr;
        return rc;
    }
    if (rc == 0)
        return VDSP_PENDING;
    if (rc == VDSP_DONE_AT_ONCE && byCaller)
        return 0;
    return rc;
}

i32 VCORE_RunHandler(VdspChannel* ch, GtlMsg* msg)
{
    UT_SemWait(ch->queueGuard, UT_WAIT_FOREVER);
    VcoreRequest* req =
        ch->reqQueue && ch->reqQueue->head ? reinterpret_cast<VcoreRequest*>(ch->reqQueue->head) : nullptr;
    if (!req) {
        UT_SemPost(ch->queueGuard);
        UT_ErrorLog(UT_MOD_ENGINE, "VCORE_RunHandler: Request list is empty on Chnl %u\n", ch->mspChannel);
        return VDSP_ERR_NO_REQUEST;
    }
    req->state++;
    UT_SemPost(ch->queueGuard);

    const VcoreHandler* h = req->handler;
    u32 before = ch->completions;
    i32 rc;
    if (!h || req->state > h->count) {
        UT_ErrorLog(UT_MOD_ENGINE, "VCORE_RunHandler: %s has no state %u\n", h ? h->name : "request", req->state);
        rc = VDSP_ERR_UNEXPECTED;
    } else {
        VCORE_TRACE("%s / %s\n", h->name, h->rows[req->state - 1].name);
        rc = h->rows[req->state - 1].fn(ch, req, msg);
    }
    // A state that failed without completing (a refused write, above all) ends its request
    // now rather than leaving it to a time-out that no command is waiting for.
    if (rc != 0 && rc != VDSP_DONE_AT_ONCE && ch->completions == before) {
        req->status = rc;
        VCORE_DoReqCompletion(ch, req, 1);
    }
    return rc;
}

void VCORE_DoReqCompletion(VdspChannel* ch, VcoreRequest* req, u32 launchNext)
{
    UT_SemWait(ch->queueGuard, UT_WAIT_FOREVER);
    UT_RemoveNode(ch->reqQueue, req);
    UT_SemPost(ch->queueGuard);
    freeMsg(req->batch);
    req->batch = nullptr;
    ch->completions++;
    count(kCompleted, 1);
    count(kQueued, -1);
    if (req->callback) {
        // A request its caller started that ends in its first state: the caller has the
        // result as the return value already.
        if (!(req->launchedByCaller && req->state == 1))
            req->callback(req->id, req->ucCmdLevel, req->status, req->resultData, req->resultLength, req->requestId);
        free(req->resultData);
        if (!req->opIsValue)
            free(req->opData);
        free(req);
    } else {
        UT_SemPost(req->completion); // the blocked caller owns the request from here
    }
    if (launchNext && !UT_IsListEmpty(ch->reqQueue))
        VCORE_ProcessRequest(ch, nullptr);
}

i32 VCORE_MoveRequest(VdspChannel* from, VdspChannel* to, VcoreRequest* req)
{
    if (!from || !to || !req)
        return VDSP_ERR_INVALID;
    UT_SemWait(from->queueGuard, UT_WAIT_FOREVER);
    UT_RemoveNode(from->reqQueue, req);
    UT_SemPost(from->queueGuard);
    req->fromChannel = from;
    i32 rc = VCORE_ProcessRequest(to, req);
    if (!UT_IsListEmpty(from->reqQueue))
        VCORE_ProcessRequest(from, nullptr);
    if (rc == VDSP_ERR_DESTROYING || rc == VDSP_ERR_INVALID)
        return rc; // in no queue: the old channel's dispatcher completes it
    return 0;      // queued there, running, or (a failed start) completed there
}

namespace {

u32 nowSeconds() { return UT_MonotonicSeconds() - ulBaseTime_g; }

} // namespace

i32 VCORE_SendMSPReq(VdspChannel* ch, GtlMsg* msg)
{
    // With the host-order header the closing word's 4 bytes are added back below: a pass-through
    // command of 8 bytes without parameters arrives here as 4.
    if (!ch || !msg || !msg->fifo || msg->fifoSize + ((msg->flags & GTL_MSG_HOST_ORDER) ? 4u : 0u) < 6)
        return VDSP_ERR_INVALID;
    UT_SemWait(ch->seqGuard, UT_WAIT_FOREVER);
    if (msg->flags & GTL_MSG_HOST_ORDER) {
        msg->fifo[1] = ch->seqIndex;
        // The closing zero word of the fifo goes out with the message.
        msg->length = (u16)(msg->length + 4);
        msg->fifoSize = msg->length;
    } else {
        msg->fifo[0] = ch->seqIndex;
    }
    ch->awaitFcode = ch->acceptAnyFcode ? VCORE_AWAIT_ANY_FCODE : get16(msg->fifo + 4);
    ch->acceptAnyFcode = 0;
    ch->awaitIndex = ch->seqIndex;
    ch->awaiting = 1;
    ch->awaitDeadline = nowSeconds() + stVDSPConfig_g.responseTime;
    UT_SemPost(ch->seqGuard);

    // The timer names the channel by device and MSP channel, not by its record, so that a
    // fire that races with the channel's close finds nothing rather than freed memory.
    UT_StartTimer(ch->respTimer, stVDSPConfig_g.responseTime, VCORE_RespTimeoutHdlr,
                  (uintptr_t)ch->device->deviceId << 16 | ch->mspChannel);
    VCORE_DumpGTLMsg(msg, 1);
    i32 rc = GTL_Write(ch->device->deviceId, msg);
    count(kSent, 1);
    if (rc != 0) {
        // Nothing went out, so nothing will answer: the wait ends here.
        UT_StopTimer(ch->respTimer);
        UT_SemWait(ch->seqGuard, UT_WAIT_FOREVER);
        ch->awaiting = 0;
        UT_SemPost(ch->seqGuard);
    }
    return rc;
}

void VCORE_AwaitMessage(VdspChannel* ch, u8 index, u16 fcode)
{
    UT_SemWait(ch->seqGuard, UT_WAIT_FOREVER);
    ch->awaitFcode = fcode;
    ch->awaitIndex = index;
    ch->awaiting = 1;
    ch->awaitDeadline = nowSeconds() + stVDSPConfig_g.responseTime;
    UT_SemPost(ch->seqGuard);
    UT_StartTimer(ch->respTimer, stVDSPConfig_g.responseTime, VCORE_RespTimeoutHdlr,
                  (uintptr_t)ch->device->deviceId << 16 | ch->mspChannel);
}

void VCORE_EndAwait(VdspChannel* ch)
{
    UT_SemWait(ch->seqGuard, UT_WAIT_FOREVER);
    bool was = ch->awaiting != 0;
    ch->awaiting = 0;
    UT_SemPost(ch->seqGuard);
    if (was)
        UT_StopTimer(ch->respTimer);
}

i32 VCORE_SendIndToMsp(VdspChannel* ch, GtlMsg* msg)
{
    if (!ch || !msg)
        return VDSP_ERR_INVALID;
    VCORE_DumpGTLMsg(msg, 1);
    i32 rc = GTL_Write(ch->device->deviceId, msg);
    count(kSent, 1);
    return rc;
}

void VCORE_RespTimeoutHdlr(uintptr_t arg)
{
    // Pinned and under its handler guard, the channel cannot be freed by a destruction that
    // completes on the receive thread meanwhile; one closed before is found closed.
    VdspChannel* ch = VCORE_PinChannel((u32)(arg >> 16), (u16)(arg & 0xFFFF));
    if (!ch)
        return;
    VCORE_LockHandler(ch);
    bool due = false;
    if (!ch->closed) {
        UT_SemWait(ch->seqGuard, UT_WAIT_FOREVER);
        // The timer thread takes a due timer off the queue before it calls us, so an answer
        // (or a new command's restart of the timer) may have come in between: such a fire is
        // stale and ends nothing.
        due = ch->awaiting && (i32)(ch->awaitDeadline - nowSeconds()) <= 0;
        if (due) {
            ch->awaiting = 0;
            ch->seqIndex = (u8)(ch->seqIndex + 1);
            if (ch->seqIndex == 0)
                ch->seqIndex = 1;
        }
        UT_SemPost(ch->seqGuard);
    }
    if (due) {
        UT_StopTimer(ch->respTimer);
        UT_ErrorLog(UT_MOD_ENGINE, "TIMEOUT: Request on Conn %d Chnl %d\n", (int)ch->uiConId, (int)ch->mspChannel);
        GtlMsg marker{GTL_MSG_TIMEOUT, 0xFFFF, ch->mspChannel, 0xFFFF, 0, nullptr};
        VCORE_ProcessResponse(ch->device->deviceId, &marker);
    }
    VCORE_UnlockHandler(ch);
    VCORE_UnpinChannel(ch);
}

u32 VCORE_IsTimeoutMessage(const GtlMsg* msg) { return msg && msg->flags == GTL_MSG_TIMEOUT && !msg->fifo ? 1 : 0; }

void VCORE_RecPlayTerminator(VdspChannel* ch)
{
    if (!ch)
        return;
    if (!VCORE_FrontRequest(ch)) {
        UT_ErrorLog(UT_MOD_ENGINE, "VCORE_StartRecording: Request list empty\n");
        return;
    }
    VCORE_TRACE("VCORE_RecPlayTerminator: Request on Conn %d Chnl %d\n", (int)ch->uiConId, (int)ch->mspChannel);
    UT_SemWait(ch->seqGuard, UT_WAIT_FOREVER);
    ch->awaiting = 0;
    ch->seqIndex = (u8)(ch->seqIndex + 1);
    if (ch->seqIndex == 0)
        ch->seqIndex = 1;
    UT_SemPost(ch->seqGuard);
    UT_StopTimer(ch->respTimer);
    GtlMsg marker{GTL_MSG_TERMINATOR, 0xFFFF, ch->mspChannel, GTL_MSG_TERMINATOR, 0, nullptr};
    VCORE_ProcessResponse(ch->device->deviceId, &marker);
}

u32 VCORE_IsRecPlayTerminatorMsg(const GtlMsg* msg)
{
    return msg && msg->flags == GTL_MSG_TERMINATOR && msg->spare == GTL_MSG_TERMINATOR && !msg->fifo ? 1 : 0;
}

GtlMsg* VCORE_GetNextMsg(GtlMsg* c)
{
    if (!c || !c->fifo || c->fifoSize < 1)
        return nullptr;
    u32 len = c->fifo[0];
    u32 rest = c->fifoSize;
    if (len % 4)
        rest = rest >= 2 ? rest - 2 : 0;
    if (len == 0 || rest < len)
        return nullptr;
    rest -= len;
    if (rest < 5 || rest >= c->length)
        return nullptr;
    c->fifo += c->fifoSize - rest;
    c->fifoSize = rest;
    return c;
}

i32 VCORE_CheckStatus(const GtlMsg* msg, u16 mspChannel, u8 cls, u8 type, u16 fcode)
{
    if (!msg)
        return -1;
    if (VCORE_IsTimeoutMessage(msg))
        return VDSP_ERR_TIMEOUT;
    if (VCORE_IsRecPlayTerminatorMsg(msg))
        return VCORE_TERMINATOR_STATUS;
    u8 gotCls = 0, gotType = 0;
    u16 gotF = 0;
    bool haveFifo = msg->fifo && msg->fifoSize >= 6;
    if (haveFifo) {
        bool host = msg->flags & GTL_MSG_HOST_ORDER;
        gotCls = host ? msg->fifo[3] : msg->fifo[2];
        gotType = host ? msg->fifo[2] : msg->fifo[3];
        gotF = get16(msg->fifo + 4);
    }
    if (msg->channel == mspChannel && haveFifo && gotCls == cls && gotType == type && gotF == fcode) {
        if ((cls == MSP_CLASS_CHANNEL || cls == MSP_CLASS_DEVICE) && type == MSP_TYPE_CONFIG_RESP) {
            if (msg->fifoSize < 10)
                return VDSP_ERR_UNEXPECTED; // no status word in what arrived
            u16 st = get16(msg->fifo + 8);
            if (st == 0)
                return 0;
            UT_ErrorLog(UT_MOD_ENGINE, "FAILURE Returned by MSP -> 0x%X\n", (unsigned)-(i32)st);
            return -(i32)st;
        }
        return 0;
    }
    UT_ErrorLog(UT_MOD_ENGINE, "Unexpected MSP Resposne ExpCh:%u ActCh %u Msg %x Fifo = 0x%x\n", mspChannel,
                msg->channel, msg->flags, haveFifo ? 1u : 0u);
    if (haveFifo)
        UT_ErrorLog(UT_MOD_ENGINE, " Got Class : %x Type : %x, FCode %x\t Expected Class : %x Type : %x, FCode %x\n",
                    gotCls, gotType, gotF, cls, type, fcode);
    return VDSP_ERR_UNEXPECTED;
}

i32 VCORE_CheckStatusMulti(VdspChannel* ch, const GtlMsg* sent, const GtlMsg* resp)
{
    if (!ch || !sent || !resp)
        return -1;
    if (VCORE_IsTimeoutMessage(resp))
        return VDSP_ERR_TIMEOUT;
    GtlMsg s = *sent, r = *resp;
    GtlMsg* sc = &s;
    GtlMsg* rc = &r;
    i32 status = 0;
    while (sc && rc) {
        if (!sc->fifo || sc->fifoSize < 6 || !rc->fifo || rc->fifoSize < 6)
            break;
        u8 cls = sc->fifo[3], type = sc->fifo[2];
        u16 f = get16(sc->fifo + 4);
        if (cls == MSP_CLASS_DEVICE || cls == MSP_CLASS_CHANNEL)
            status =
                VCORE_CheckStatus(rc, resp->channel, cls, type != 0 ? MSP_TYPE_QUERY_RESP : MSP_TYPE_CONFIG_RESP, f);
        else if (cls == 5 || cls == 1)
            status = VCORE_CheckStatus(rc, resp->channel, cls, type, f);
        if (status != 0 || ch->mspChannel == DMGR_SUPERVISOR)
            break;
        sc = VCORE_GetNextMsg(sc);
        rc = VCORE_GetNextMsg(rc);
    }
    return status;
}

VdspChannel* VCORE_InitChannel(VdspDevice* dev, u16 mspChannel, const VdspChannel* tmpl)
{
    if (!dev || (!tmpl && mspChannel != DMGR_SUPERVISOR))
        return nullptr;
    VdspChannel* ch;
    if (mspChannel == DMGR_SUPERVISOR) {
        ch = &dev->supervisor;
    } else {
        ch = DMGR_AddChnl(dev, mspChannel, tmpl->uiConId);
        if (!ch)
            return nullptr;
    }
    if (tmpl) {
        ch->uiConId = tmpl->uiConId;
        ch->eventCb = tmpl->eventCb;
        ch->params = tmpl->params;
        ch->channelType = tmpl->channelType;
        ch->timeSlot = tmpl->timeSlot;
    }
    ch->mspChannel = mspChannel;
    ch->device = dev;
    ch->state = DMGR_CHNL_NORMAL;
    ch->ipHeaderSet = 0;
    ch->reqQueue = UT_CreateList();
    ch->respTimer = UT_CreateTimer();
    ch->queueGuard = UT_SemInit(1);
    ch->seqIndex = 1;
    ch->seqGuard = UT_SemInit(1);
    ch->confRole = DMGR_CONF_NONE;
    ch->stopRecCount = ch->stopPlayCount = ch->startRecCount = ch->startPlayCount = 0;
    ch->recPlayGuard = UT_SemInit(1);
    ch->awaiting = 0;
    ch->handlerOwner = 0;
    ch->handlerDepth = 0;
    ch->closePending = 0;
    ch->closed = 0;
    // The channel is in the device's table already: a late answer or a stale timer of an
    // earlier channel with its number may look it up now. It can be pinned once it has its
    // handler guard, so the guard comes last, when everything else is made (a guard taken
    // earlier would have its owner and depth overwritten above, and never be let go).
    SSem guard = UT_SemInit(1);
    {
        std::lock_guard<std::mutex> g(g_lifeLock);
        ch->handlerGuard = guard;
    }
    return ch;
}

void VCORE_CloseChnl(VdspChannel* ch)
{
    if (!ch || !ch->handlerGuard || ch->closed)
        return;
    // Closed by its own handler (a destruction's completion): the record stays until that
    // handler has returned and let go of the guard. Else it waits for a running handler.
    VCORE_LockHandler(ch);
    ch->closePending = 1;
    VCORE_UnlockHandler(ch);
}

namespace {

// Runs under the channel's handler guard, which release() lets go of.
void closeNow(VdspChannel* ch)
{
    {
        // From here no timer finds the channel.
        std::lock_guard<std::mutex> g(g_lifeLock);
        ch->closed = 1;
        if (ch->mspChannel != DMGR_SUPERVISOR && ch->device)
            DMGR_DetachChnl(ch->device, ch->mspChannel);
    }
    ch->closePending = 0;
    UT_DeleteTimer(ch->respTimer);
    ch->respTimer = nullptr;
    // Requests still queued end as refused: their callers are woken or called back, none
    // waits for ever on a channel that is gone. (The closing request has completed first.)
    for (;;) {
        UT_SemWait(ch->queueGuard, UT_WAIT_FOREVER);
        VcoreRequest* r =
            ch->reqQueue && ch->reqQueue->head ? reinterpret_cast<VcoreRequest*>(ch->reqQueue->head) : nullptr;
        UT_SemPost(ch->queueGuard);
        if (!r)
            break;
        r->status = VDSP_ERR_DESTROYING;
        r->launchedByCaller = 0;
        VCORE_DoReqCompletion(ch, r, 0);
    }
    UT_SemWait(ch->queueGuard, UT_WAIT_FOREVER);
    UtList* q = ch->reqQueue;
    ch->reqQueue = nullptr;
    UT_SemPost(ch->queueGuard);
    if (q)
        UT_DelLinkedList(q);
    ch->conference = nullptr;
    free(ch->params);
    ch->params = nullptr;
}

// Lets go of a closed channel's handler guard; the guards and the record go now, or with the
// last pin of a timer that waits for the guard.
void release(VdspChannel* ch)
{
    bool now;
    {
        std::lock_guard<std::mutex> g(g_lifeLock);
        now = ch->pins == 0;
        if (!now)
            ch->closed = 2;
    }
    ch->handlerDepth = 0;
    __atomic_store_n(&ch->handlerOwner, (pthread_t)0, __ATOMIC_RELEASE);
    if (now) {
        finalClose(ch);
        return;
    }
    UT_SemPost(ch->handlerGuard);
}

} // namespace

i32 VCORE_RegisterEventCallback(u32 id, u8 level, VdspEventCallback cb)
{
    if (level == VCORE_LEVEL_CONNECTION) {
        VdspChannel* ch = DMGR_GetConnection(id);
        if (!ch)
            return VDSP_ERR_NO_CONNECTION;
        ch->eventCb = cb;
    } else if (level == VCORE_LEVEL_DEVICE) {
        VdspDevice* dev = DMGR_GetDevice(id);
        if (!dev)
            return VDSP_ERR_NO_DEVICE;
        dev->eventCb = cb;
        dev->supervisor.eventCb = cb;
    } else if (level == VCORE_LEVEL_CONFERENCE) {
        pfnEventCallback_g = cb;
    }
    return 0;
}

namespace {

constexpr u16 kSrtpKeyCommand = 0x8201;

// True for a parameter byte of a command that carries the SRTP master key and salt: the
// dump shows those commands' headers only.
bool secretAt(const GtlMsg* m, u32 byte)
{
    if (!(m->flags & GTL_MSG_HOST_ORDER))
        return false;
    u32 at = 0;
    while (at + 6 <= m->fifoSize) {
        u32 len = m->fifo[at];
        if (len < 6)
            return false;
        u32 end = at + len;
        if (byte >= at && byte < end)
            return get16(m->fifo + at + 4) == kSrtpKeyCommand && byte >= at + 8;
        at += (len + 3) & ~3u;
    }
    return false;
}

} // namespace

void VCORE_DumpGTLMsg(const GtlMsg* msg, u32 sent)
{
    if (!msg || aucSeverity_g[UT_MOD_ENGINE] > 3)
        return;
    if (msg->fifo && msg->fifoSize >= 6 && get16(msg->fifo + 4) == 0x9331)
        return;
    UT_VxLog(UT_MOD_ENGINE, 3, "%s", sent ? "TX :" : "RX :");
    UT_VxLog(UT_MOD_ENGINE, 3, "0x%04x,0x%04x,0x%04x\n", msg->flags, msg->length, msg->channel);
    UT_VxLog(UT_MOD_ENGINE, 3, "Fifo(%d) ", (int)msg->fifoSize);
    u32 words = msg->fifo ? msg->fifoSize / 2 : 0;
    if (words > 100)
        words = 100;
    for (u32 i = 0; i < words; i++) {
        if (secretAt(msg, 2 * i))
            UT_VxLog(UT_MOD_ENGINE, 3, "0x---- ");
        else
            UT_VxLog(UT_MOD_ENGINE, 3, "0x%04x ", get16(msg->fifo + 2 * i));
    }
    UT_VxLog(UT_MOD_ENGINE, 3, "\n");
}
