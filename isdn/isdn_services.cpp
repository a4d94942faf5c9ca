// Mail queues, fixed rings, the event/message-type lookup and the line status word.
#include "isdn/isdn_services.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Leaf locks: held for one operation only, never while another lock is taken.
std::mutex& mailLock()
{
    // One lock serves all mail queues, so operations on different queues also wait for each other.
    static std::mutex lock;
    return lock;
}

std::mutex& ringLock()
{
    static std::mutex lock;
    return lock;
}

// Callers run this before taking mailLock, so the allocation and the copy do not lengthen the
// locked part. The node's length comes from count, not from mailbox->length, because a caller may
// pass its own length or skip leading bytes.
COM_QNODE* newNode(const MAILBOX* mailbox, const u8* bytes, u16 count)
{
    // The node's message area is allocated with it; at least one byte so msg[0] exists.
    COM_QNODE* node = static_cast<COM_QNODE*>(std::malloc(offsetof(COM_QNODE, msg) + (count ? count : 1)));
    if (!node)
        return nullptr;
    node->next = nullptr;
    node->code = mailbox->code;
    node->line = mailbox->line;
    node->carried = mailbox->carried;
    node->spare = 0;
    node->length = count;
    node->sapi = mailbox->sapi;
    node->tei = mailbox->tei;
    if (count)
        std::memcpy(node->msg, bytes, count);
    return node;
}

// The caller holds mailLock and passes a node whose next is null, as newNode leaves it; otherwise
// the list would not end at the new tail.
void appendNode(COM_QUEUE* queue, COM_QNODE* node)
{
    if (!queue->head)
        queue->head = node;
    else
        queue->tail->next = node;
    queue->tail = node;
}

} // namespace

COM_QUEUE L2TOL3Q;
COM_QUEUE L3TOL2Q[ISDN_MAX_LINES];
COM_QUEUE MPTOCCVARQ;
COM_QUEUE CCTOMPVARQ;

u8 COM_InitQ(COM_QUEUE* queue)
{
    std::lock_guard<std::mutex> guard(mailLock());
    // Only the links are reset. Nodes still queued are not freed here; COM_DiscardQ does that.
    queue->head = nullptr;
    queue->tail = nullptr;
    queue->spare = 0;
    return 1;
}

u8 COM_AddQ(COM_QUEUE* queue, const MAILBOX* mailbox, u16 length)
{
    return COM_AddQWithStartPos(queue, mailbox, length, 0);
}

u8 COM_AddQWithStartPos(COM_QUEUE* queue, const MAILBOX* mailbox, u16 length, u16 skip)
{
    // Never read past the mailbox's message area, and never let length - skip wrap.
    if (length > MAILBOX_MSG_MAX || skip > length)
        return 0;
    // With length 10 and skip 4 the node carries msg[4] to msg[9] and has length 6. When skip
    // equals length, an empty node is still queued.
    COM_QNODE* node = newNode(mailbox, mailbox->msg + skip, (u16)(length - skip));
    if (!node)
        return 0;
    std::lock_guard<std::mutex> guard(mailLock());
    appendNode(queue, node);
    return 1;
}

u8 COM_AddQToFront(COM_QUEUE* queue, const MAILBOX* mailbox)
{
    if (mailbox->length > MAILBOX_MSG_MAX)
        return 0;
    COM_QNODE* node = newNode(mailbox, mailbox->msg, mailbox->length);
    if (!node)
        return 0;
    std::lock_guard<std::mutex> guard(mailLock());
    node->next = queue->head;
    // In an empty queue the new node is also the last one. Without this the next append would find
    // a head but write through a null tail.
    if (!queue->head)
        queue->tail = node;
    queue->head = node;
    return 1;
}

u8 COM_DeleteQ(COM_QUEUE* queue, MAILBOX* mailbox)
{
    // The node is unlinked under the lock but copied and freed after it is released; once
    // unlinked, no other queue operation can reach it.
    COM_QNODE* node;
    {
        std::lock_guard<std::mutex> guard(mailLock());
        node = queue->head;
        if (!node)
            return 0;
        queue->head = node->next;
        if (!queue->head)
            queue->tail = nullptr;
    }
    u8 result = 0;
    // The add functions accept up to 268 bytes, this side delivers at most 260. A node of 261 to
    // 268 bytes is therefore dropped with result 0, so 0 alone does not prove that the queue is
    // empty.
    if (node->length <= COM_QUEUE_MSG_MAX) {
        mailbox->code = node->code;
        mailbox->line = node->line;
        mailbox->carried = node->carried;
        mailbox->length = node->length;
        mailbox->sapi = node->sapi;
        mailbox->tei = node->tei;
        if (node->length)
            std::memcpy(mailbox->msg, node->msg, node->length);
        result = 1;
    }
    std::free(node);
    return result;
}

u8 COM_CheckQ(COM_QUEUE* queue)
{
    std::lock_guard<std::mutex> guard(mailLock());
    return queue->head ? 1 : 0;
}

u8 COM_DiscardQ(COM_QUEUE* queue)
{
    // The whole chain is detached in one locked step and freed afterwards, so other threads see an
    // empty queue at once and may already add new nodes during the freeing.
    COM_QNODE* node;
    {
        std::lock_guard<std::mutex> guard(mailLock());
        node = queue->head;
        queue->head = nullptr;
        queue->tail = nullptr;
    }
    while (node) {
        // The link must be read before the node that holds it is freed.
        COM_QNODE* next = node->next;
        std::free(node);
        node = next;
    }
    return 0;
}

// ---- fixed rings ------------------------------------------------------------------------

DEV_FIXED_Q L2TOL1Q[ISDN_MAX_LINES];
DEV_FIXED_Q L1TOL2Q[ISDN_MAX_LINES];
DEV_FIXED_Q MDLTOL2Q[ISDN_MAX_LINES];
DEV_FIXED_Q MDLPRIMQ[ISDN_MAX_LINES];
DEV_FIXED_Q L2TOITSELFQ[ISDN_MAX_LINES];

u8 BRI_FixLenEnqueue(DEV_FIXED_Q* ring, u8 data1, u8 data2, u8 data3, u8 data4)
{
    std::lock_guard<std::mutex> guard(ringLock());
    return DEV_BRI_FixLenEnqueue(ring, data1, data2, data3, data4);
}

u8 BRI_CheckCmd(DEV_FIXED_Q* ring)
{
    std::lock_guard<std::mutex> guard(ringLock());
    return DEV_BRI_CheckCmd(ring);
}

// The check and this call take the lock separately. The record seen by BRI_CheckCmd is still there
// only because each ring has a single reader.
void BRI_Get4ByteFromHDLCQueue(DEV_FIXED_Q* ring, u8* out)
{
    std::lock_guard<std::mutex> guard(ringLock());
    DEV_BRI_Get4ByteFromHDLCQueue(ring, out);
}

u8 BRI_PossibleFixedEnqueue(DEV_FIXED_Q* ring, u16 count)
{
    std::lock_guard<std::mutex> guard(ringLock());
    return DEV_BRI_PossibleFixedEnqueue(ring, count);
}

void VEXB_InitFixedQueue(DEV_FIXED_Q* ring, const char* name)
{
    std::lock_guard<std::mutex> guard(ringLock());
    ring->front = 0;
    ring->rear = 0;
    std::memset(ring->data, 0, sizeof ring->data);
    std::memset(ring->qname, 0, sizeof ring->qname);
    // Copying one byte less than the field holds keeps the last zero of the memset, so a longer
    // name is cut but still terminated.
    std::strncpy(reinterpret_cast<char*>(ring->qname), name, sizeof ring->qname - 1);
}

// ---- lookups and small utilities --------------------------------------------------------

const CMDEVT_TO_MSGTYPE CMDEVT_TO_MSGTYPE_TBL[27] = {
    {0xA0, 0x01}, {0xA1, 0x02}, {0xA2, 0x07}, {0xA3, 0x0F}, {0xA4, 0x03}, {0xA5, 0x05}, {0xA6, 0x0D},
    {0xA7, 0x26}, {0xA8, 0x2E}, {0xA9, 0x22}, {0xAA, 0x25}, {0xAB, 0x2D}, {0xAC, 0x21}, {0xAD, 0x20},
    {0xAE, 0x45}, {0xAF, 0x4D}, {0xB0, 0x5A}, {0xB1, 0x46}, {0xB2, 0x4E}, {0xB3, 0x60}, {0xB4, 0x79},
    {0xB5, 0x62}, {0xB6, 0x7B}, {0xB7, 0x6E}, {0xB8, 0x7D}, {0xB9, 0x75}, {0x00, 0x00},
};

// Scans up to the {0, 0} entry, which must stay last because the loop has no other bound. Message
// type 0x05 gives event 0xA5; an unlisted type gives 0.
u8 COM_FindMsgTypeToEvt(u8 msgType)
{
    for (const CMDEVT_TO_MSGTYPE* p = CMDEVT_TO_MSGTYPE_TBL; p->event || p->msgType; ++p)
        if (p->msgType == msgType)
            return p->event;
    return 0;
}

u8 COM_FindCmdToMsgType(u8 code)
{
    for (const CMDEVT_TO_MSGTYPE* p = CMDEVT_TO_MSGTYPE_TBL; p->event || p->msgType; ++p)
        if (p->event == code)
            return p->msgType;
    return 0;
}

volatile u16 G_led_status = 0x00FF;

void COM_TurnOnLineLED(u8 line, u16 mask)
{
    __atomic_and_fetch(&G_led_status, (u16) ~(u16)(mask << line), __ATOMIC_RELAXED);
}

void COM_TurnOffLineLED(u8 line, u16 mask) { __atomic_or_fetch(&G_led_status, (u16)(mask << line), __ATOMIC_RELAXED); }

void COM_FlushLED() {}

void COM_TurnOffAllLED() { G_led_status = 0x00FF; }

u8 COM_CheckValidLineNumber(u8 line) { return line < 2 ? 1 : 0; }

u16 COM_GetMsgLength(const MAILBOX* mailbox) { return mailbox->length; }

// Chains all entries into the free list: capacity 3 gives 0, 1, 2, then 0xFF. Even capacity 255
// uses only indices 0 to 254, so 0xFF never names an entry. None of the COM_PrimQ functions takes
// a lock; callers sharing a queue between threads must serialise them.
void COM_InitPrimitiveQueue(COM_PRIMQ* queue, u8 capacity)
{
    queue->head = 0xFF;
    queue->tail = 0xFF;
    queue->capacity = capacity;
    queue->freeHead = capacity ? 0 : 0xFF;
    for (u16 i = 0; i < capacity; ++i)
        queue->entries[i].next = (i + 1 < capacity) ? (u8)(i + 1) : 0xFF;
}

u8 COM_PrimQEnqueue(COM_PRIMQ* queue, const u8* data)
{
    u8 i = queue->freeHead;
    if (i == 0xFF)
        return 0;
    // The free list has to move on before next is overwritten below, since the same field links
    // both lists.
    queue->freeHead = queue->entries[i].next;
    std::memcpy(queue->entries[i].data, data, 4);
    queue->entries[i].next = 0xFF;
    if (queue->head == 0xFF)
        queue->head = i;
    else
        queue->entries[queue->tail].next = i;
    queue->tail = i;
    return 1;
}

u8 COM_PrimQDequeue(COM_PRIMQ* queue, u8* data)
{
    u8 i = queue->head;
    if (i == 0xFF)
        return 0;
    queue->head = queue->entries[i].next;
    // Once the last entry is taken, both ends say none, as after initialisation.
    if (queue->head == 0xFF)
        queue->tail = 0xFF;
    std::memcpy(data, queue->entries[i].data, 4);
    // The entry goes to the front of the free list and is the next one to be reused. Its data must
    // be copied out before that.
    queue->entries[i].next = queue->freeHead;
    queue->freeHead = i;
    return 1;
}

u8 COM_PrimQEmpty(const COM_PRIMQ* queue) { return queue->head == 0xFF ? 1 : 0; }
