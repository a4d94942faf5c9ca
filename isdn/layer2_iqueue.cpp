// Layer 2 I-frame queue, I-frame signal ring and retransmission buffer (window k = 1).
// Only the layer 2 thread touches them.
#include <cstdlib>
#include <cstring>

#include "isdn/layer2.h"
#include "isdn/isdn_timers.h"
#include "platform/mt_print.h"

namespace {

// Holds I-frame requests until the link may send, and keeps a copy of a sent frame so that it can
// be repeated. Sending needs both a request in cb->iqueue and a line/TEI signal in the ring:
// L2_IQueueUpService uses up one signal per call, sends at most one frame and copies it into the
// node at cb->retb. L2_BackTrackAlongIQueue moves that copy back to the head of the queue. Both
// work in the shared T_L2_MAILBOX, so its contents do not outlast the next such call.
constexpr u16 kSignals = 1024;

struct {
    u16 front;
    u16 rear;
    u8 line[kSignals];
    u8 tei[kSignals];
} L2_IQUEUE;

} // namespace

void L2_InitIQUE(L2_CB* cb) { COM_InitQ(&cb->iqueue); }

u8 L2_PutInIQueue(L2_CB* cb, const MAILBOX* request) { return COM_AddQ(&cb->iqueue, request, request->length); }

u8 L2_DiscardIQueue(L2_CB* cb)
{
    // Read before the discard, since afterwards the queue would have nothing left to report.
    u8 had = COM_CheckQ(&cb->iqueue);
    COM_DiscardQ(&cb->iqueue);
    return had;
}

void L2_ReInitIQUE(L2_CB* cb) { COM_DiscardQ(&cb->iqueue); }

u8 L2_InitRETB(L2_CB* cb)
{
    if (cb->retb) { // a second start keeps the node it already has
        L2_ReInitRETB(cb);
        return 1;
    }
    L2_RETB_NODE* node = static_cast<L2_RETB_NODE*>(std::malloc(sizeof(L2_RETB_NODE)));
    if (!node) {
        L2_Printf("Malloc Failed - L2_InitRETB");
        return 0;
    }
    // The node links to itself, so stepping to next or previous leads back to it: a ring of one,
    // enough for one unacknowledged frame.
    node->next = node;
    node->previous = node;
    node->length = 0;
    node->data = nullptr;
    cb->retb = node;
    return 1;
}

u8 L2_ReInitRETB(L2_CB* cb)
{
    if (!cb->retb)
        return 1;
    std::free(cb->retb->data);
    cb->retb->data = nullptr;
    cb->retb->length = 0;
    return 1;
}

u8 L2_SaveToRetransmitBuffer(L2_CB* cb, const MAILBOX* request)
{
    L2_RETB_NODE* node = cb->retb;
    if (!node)
        return 0;
    std::free(node->data);
    node->data = nullptr;
    node->length = 0;
    // malloc(0) may return null, which would be taken for a failure, so an empty message asks for
    // one byte.
    u8* copy = static_cast<u8*>(std::malloc(request->length ? request->length : 1));
    if (!copy) {
        L2_Printf("Malloc Failed - L2_SaveToRetransmitBuffer\r\n");
        return 0;
    }
    std::memcpy(copy, request->msg, request->length);
    node->data = copy;
    node->length = request->length;
    cb->retb = node->next;
    return 1;
}

u8 L2_BackTrackAlongIQueue(u8 line, L2_CB* cb)
{
    if (!cb->retb)
        return 0;
    cb->retb = cb->retb->previous;
    L2_RETB_NODE* node = cb->retb;
    if (!node->data)
        return 0;
    MAILBOX* mb = &T_L2_MAILBOX;
    mb->code = DL_DATA_REQUEST;
    mb->line = line;
    mb->carried = 0;
    mb->sapi = 0;
    mb->tei = cb->tei;
    mb->length = node->length;
    std::memcpy(mb->msg, node->data, node->length);
    if (!COM_AddQToFront(&cb->iqueue, mb)) {
        L2_Printf("I Queue Add failed(file:%d, line:%d)\r\n", 2, __LINE__);
        return 0;
    }
    // Freed only once the queue has taken the frame; when the add fails, the node still holds it.
    std::free(node->data);
    node->data = nullptr;
    node->length = 0;
    return 1;
}

u8 L2_InitIQUpSiqQueue()
{
    L2_IQUEUE.front = 0;
    L2_IQUEUE.rear = 0;
    return 0;
}

u8 L2_IFrameQueuedUp(u8 line, u8 tei)
{
    // Equal indices mean an empty ring, so one slot always stays unused: 1023 signals fit and the
    // next one is refused with 0.
    u16 next = (u16)((L2_IQUEUE.rear + 1) % kSignals);
    if (next == L2_IQUEUE.front)
        return 0;
    L2_IQUEUE.line[L2_IQUEUE.rear] = line;
    L2_IQUEUE.tei[L2_IQUEUE.rear] = tei;
    L2_IQUEUE.rear = next;
    return 1;
}

u8 L2_CheckIQueue() { return L2_IQUEUE.front != L2_IQUEUE.rear ? 1 : 0; }

u8 L2_GetIQSignal(u8* line, u8* tei)
{
    if (L2_IQUEUE.front == L2_IQUEUE.rear) {
        mt_printf("\aIQ-Sig Queue Empty...\r\n");
        return 0;
    }
    *line = L2_IQUEUE.line[L2_IQUEUE.front];
    *tei = L2_IQUEUE.tei[L2_IQUEUE.front];
    L2_IQUEUE.front = (u16)((L2_IQUEUE.front + 1) % kSignals);
    return 1;
}

// Besides the state and the peer's readiness, at most one frame may be outstanding. With va = 5,
// sending is allowed at vs = 5 and refused at vs = 6; with va = 127 the sum wraps to 0, so vs = 0
// is refused.
u8 L2_CheckAvailableToSendIFrame(L2_CB* cb)
{
    return cb->state == L2_MULTIPLE_FRAME_ESTABLISHED && !L2_PeerReceiverBusy(cb) && cb->vs != ((cb->va + 1) & 0x7F)
               ? 1
               : 0;
}

u8 L2_IQueueUpService()
{
    u8 line, tei;
    if (!L2_GetIQSignal(&line, &tei))
        return 0;
    L2_CB* cb = L2_GetMyCB(line, tei, 0);
    if (!cb) {
        L2_Printf("Unknown port id = %d, tei = %d\r\n", line, tei);
        return 0;
    }
    // The signal is already used up here while the frame stays in iqueue, so it takes a later
    // signal to send it.
    if (!L2_CheckAvailableToSendIFrame(cb))
        return 1;
    MAILBOX* mb = &T_L2_MAILBOX;
    if (!COM_DeleteQ(&cb->iqueue, mb)) {
        L2_Printf("\aHave nothine in queue!!!\r\n");
        return 0;
    }
    L2_TxICommand(line, cb, 0, mb);
    L2_SaveToRetransmitBuffer(cb, mb);
    cb->vs = (u8)((cb->vs + 1) & 0x7F);
    L2_ClearAcknowledgePending(cb);
    // A T200 that is already running is left alone; otherwise T203 is deleted and T200 takes over
    // to supervise the frame just sent.
    if (!COM_IsTimerRunning(&L2_TmrBlk, line, cb->tei, T200)) {
        COM_DeleteTimer(&L2_TmrBlk, line, cb->tei, T203);
        L2_StartTimer(line, cb->tei, T200, 0);
    }
    return 1;
}
