// Retransmission buffers and the retransmission callback. A reliable packet waits in a node
// of the static ring (nodes placed at the fill end, the drain following released nodes), or
// in a heap node when the ring has no room. Lock order: send lock, then the buffers' lock;
// the timer lock is taken inside the send lock, never inside the buffers' lock except to
// kill the timers of a store that is wiped (the timer module never takes the buffers' lock).
#include "protocol/pt_pkt_reliable.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "protocol/pt_pkt_tx.h"
#include "protocol/pt_stun.h"
#include "protocol/pt_timer.h"

namespace {

// Aligned so that a node can start at offset 0; ptPktTxBufSize rounds each size up to
// PT_TXBUF_ALIGN, which keeps the nodes behind it aligned too.
alignas(16) u8 g_aulTxStcRBuf[PT_TX_RING_BYTES];

// Two orders live side by side: head and tail link the registered nodes in order of registration,
// while drain and fill follow the order of placement. Equal drain and fill mean an empty ring, so
// fill must never catch up with drain from behind.
struct TxStcRBufInfo {
    PtTxBufHead* head;
    PtTxBufHead* tail;
    u8* start;
    u8* drain;
    u8* fill;
    u8* end; // start + 20479
};

// Holds registered heap nodes only; a heap buffer that is just reserved is known to nobody but its
// holder.
struct TxDynRBufInfo {
    PtTxBufHead* head;
    PtTxBufHead* tail;
};

TxStcRBufInfo g_strTxStcRBufInfo;
TxDynRBufInfo g_strTxDynRBufInfo;
pthread_mutex_t g_tRBufSema = PTHREAD_MUTEX_INITIALIZER;

// The mutex is not recursive: code that holds it may call the helpers of the unnamed namespaces,
// but not the ptPktTxRBuf functions or IsRegistered, which lock it themselves.
struct Lock {
    Lock() { pthread_mutex_lock(&g_tRBufSema); }
    ~Lock() { pthread_mutex_unlock(&g_tRBufSema); }
};

constexpr u32 kGapMark = 16; // zero bytes that mark the unused tail of a wrapped ring

u16 PacketSeq(PtTxBufHead* b) { return ptPktGetBe16(ptPktTxBufPacket(b) + 6); }
u16 PacketPayloadLen(PtTxBufHead* b) { return ptPktGetBe16(ptPktTxBufPacket(b) + 4); }

// Decides whether a buffer is ring space or has to go to free(), so ptPktTxInitRBuf must have set
// start and end before the first buffer is handed back.
bool InRing(const void* p)
{
    const u8* b = static_cast<const u8*>(p);
    return b >= g_strTxStcRBufInfo.start && b <= g_strTxStcRBufInfo.end;
}

// Tells a node that has been through timer registration from wiped or merely reserved memory,
// whose timeout is 0. The waits in use run from 150 to 230 ms, inside the accepted 150 to 300.
bool Plausible(const PtTxRNode& n)
{
    return n.size >= PT_TXBUF_MIN_SIZE && n.size <= PT_TXBUF_MAX_SIZE && n.timeout >= PT_RETX_FIRST_TIMEOUT &&
           n.timeout <= PT_RETX_MAX_TIMEOUT;
}

void ptPktTxStcResetRBufInfoVar()
{
    g_strTxStcRBufInfo.head = nullptr;
    g_strTxStcRBufInfo.tail = nullptr;
    g_strTxStcRBufInfo.start = g_aulTxStcRBuf;
    g_strTxStcRBufInfo.drain = g_aulTxStcRBuf;
    g_strTxStcRBufInfo.fill = g_aulTxStcRBuf;
    g_strTxStcRBufInfo.end = g_aulTxStcRBuf + PT_TX_RING_BYTES - 1;
}

void ptPktTxStcClearNodes() { memset(g_aulTxStcRBuf, 0, sizeof g_aulTxStcRBuf); }

// A broken ring is wiped; the timers of its nodes go with it, so none of them can reach a
// node that is no longer there (or has been reused).
void WipeRing()
{
    ptTmrKillReTxInRange((uintptr_t)g_aulTxStcRBuf, (uintptr_t)(g_aulTxStcRBuf + PT_TX_RING_BYTES));
    ptPktTxStcClearNodes();
    ptPktTxStcResetRBufInfoVar();
}

void ptPktTxDynResetRBufInfoVar()
{
    g_strTxDynRBufInfo.head = nullptr;
    g_strTxDynRBufInfo.tail = nullptr;
}

void ptPktTxDynClearNodes()
{
    PtTxBufHead* n = g_strTxDynRBufInfo.head;
    while (n != nullptr) {
        // The link is read before free() takes the node away.
        PtTxBufHead* next = reinterpret_cast<PtTxBufHead*>(n->node.next);
        // Retransmission timers carry the node's address as their value; no other node can start
        // inside this one-byte range.
        ptTmrKillReTxInRange((uintptr_t)n, (uintptr_t)n + 1);
        free(n);
        n = next;
    }
    ptPktTxDynResetRBufInfoVar();
}

bool ptPktTxStcCheckRangeClean(const u8* p, u32 n)
{
    for (u32 i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// Takes s bytes at the fill end, or returns null when neither end has room. The comparisons are
// strict so that fill stops short of both end and drain. With fill at 20000 and s = 480, end -
// fill is 479, so the node goes to offset 0 if drain lies beyond 480, and fill becomes 480.
u8* ptPktTxStcGetAndAdvFillPtr(u32 s)
{
    TxStcRBufInfo& r = g_strTxStcRBufInfo;
    if (r.drain <= r.fill) {
        if ((u32)(r.end - r.fill) > s) {
            u8* node = r.fill;
            r.fill += s;
            return node;
        }
        if ((u32)(r.drain - r.start) > s) {
            u32 gap = (u32)(r.end - r.fill);
            // Old bytes here could pass for a released node; zeros let the drain recognise the gap
            // and jump to the start. No node begins with 16 zero bytes, since its size is not 0.
            memset(r.fill, 0, gap < kGapMark ? gap : kGapMark);
            bool empty = r.drain == r.fill;
            // In an empty ring the drain has no node here to step over, so it moves to the start
            // along with the new node.
            if (empty)
                r.drain = r.start;
            r.fill = r.start + s;
            return r.start;
        }
        if (r.drain == r.fill) { // empty near the end, and the ring too small behind: start over
            r.drain = r.fill = r.start;
            if ((u32)(r.end - r.fill) > s) {
                r.fill += s;
                return r.start;
            }
        }
        return nullptr;
    }
    // Wrapped: the free space is the stretch between fill and drain.
    if ((u32)(r.drain - r.fill) > s) {
        u8* node = r.fill;
        r.fill += s;
        return node;
    }
    return nullptr;
}

// Moves the drain over released nodes and stops at the first live one, or just after given. If A,
// B and C lie in a row and B is released first, nothing moves; releasing A then frees A alone, and
// B's space comes back with the next release.
void ptPktTxStcCheckAndAdvDrainPtr(const PtTxBufHead* given)
{
    TxStcRBufInfo& r = g_strTxStcRBufInfo;
    while (r.drain != r.fill) {
        PtTxBufHead* n = reinterpret_cast<PtTxBufHead*>(r.drain);
        if (n->node.seq != 0xFFFF)
            break;
        u32 size = n->node.size;
        // Stepping by a damaged size would land the drain in the middle of some node.
        if (size < PT_TXBUF_MIN_SIZE || size > PT_TXBUF_MAX_SIZE)
            break;
        if (r.drain < r.fill) {
            if ((u32)(r.fill - r.drain) < size)
                break;
            r.drain += size;
        } else {
            if ((u32)(r.end - r.drain) <= size)
                break;
            r.drain += size;
            u32 rest = (u32)(r.end - r.drain);
            // Past the last node before the wrap there may be a gap. Less than the smallest node
            // cannot hold one, and up to the largest size the zero mark decides. With more left
            // than that, the next node would have fitted, so there is no gap.
            if (rest < PT_TXBUF_MIN_SIZE ||
                (rest < PT_TXBUF_MAX_SIZE + 1 && ptPktTxStcCheckRangeClean(r.drain, rest < kGapMark ? rest : kGapMark)))
                r.drain = r.start;
        }
        if (n == given)
            break;
    }
}

void AppendTail(PtTxBufHead*& head, PtTxBufHead*& tail, PtTxBufHead* b)
{
    // node is the first member of PtTxBufHead, which is what lets the links be cast back to whole
    // buffers.
    b->node.prev = tail != nullptr ? &tail->node : nullptr;
    b->node.next = nullptr;
    if (tail != nullptr)
        tail->node.next = &b->node;
    else
        head = b;
    tail = b;
}

// Unlinks b from its list; false when the links contradict the list record.
bool Unlink(PtTxBufHead*& head, PtTxBufHead*& tail, PtTxBufHead* b)
{
    PtTxBufHead* prev = reinterpret_cast<PtTxBufHead*>(b->node.prev);
    PtTxBufHead* next = reinterpret_cast<PtTxBufHead*>(b->node.next);
    // A node without a predecessor must be the head, and one without a successor the tail. Both
    // tests come before any write, so a failed unlink leaves the list as it was.
    if ((prev == nullptr) != (head == b))
        return false;
    if ((next == nullptr) != (tail == b))
        return false;
    if (prev != nullptr)
        prev->node.next = b->node.next;
    else
        head = next;
    if (next != nullptr)
        next->node.prev = b->node.prev;
    else
        tail = prev;
    b->node.prev = b->node.next = nullptr;
    return true;
}

// Clears the head only; the packet area keeps whatever bytes were there. The stored size is what
// the drain later steps by.
PtTxBufHead* InitNode(void* mem, u32 size)
{
    PtTxBufHead* b = static_cast<PtTxBufHead*>(mem);
    memset(b, 0, sizeof *b);
    b->node.seq = 0xFFFF;
    b->node.size = (u16)size;
    return b;
}

PtTxBufHead* ptPktTxStcReserveSpace(u16 payloadLen)
{
    u32 s = ptPktTxBufSize(payloadLen);
    // Keeps the size within PT_TXBUF_MAX_SIZE; the drain would stop for good at a larger node.
    if (payloadLen > PT_TXBUF_MAX_PAYLOAD)
        return nullptr;
    u8* mem = ptPktTxStcGetAndAdvFillPtr(s);
    return mem != nullptr ? InitNode(mem, s) : nullptr;
}

PtTxBufHead* ptPktTxDynReserveSpace(u16 payloadLen)
{
    u32 s = ptPktTxBufSize(payloadLen);
    if (payloadLen > PT_TXBUF_MAX_PAYLOAD)
        return nullptr;
    void* mem = malloc(s);
    return mem != nullptr ? InitNode(mem, s) : nullptr;
}

// Compares b without reading it, so b may point to memory already freed.
bool ListHas(PtTxBufHead* head, const PtTxBufHead* b)
{
    for (PtTxBufHead* n = head; n != nullptr; n = reinterpret_cast<PtTxBufHead*>(n->node.next))
        if (n == b)
            return true;
    return false;
}

} // namespace

// Takes no lock, in keeping with the lock order, so the caller must know that the node still
// exists.
u32 ptPktTxRBufNodeDestIP(uintptr_t node)
{
    return node != 0 ? reinterpret_cast<const PtTxBufHead*>(node)->desc.dstIp : 0;
}

// Makes up for one of the retries that ptPktTxReTxTmrCB takes off with each new copy.
void ptPktTxRBufNodeAddRetry(uintptr_t node)
{
    if (node != 0)
        reinterpret_cast<PtTxBufHead*>(node)->node.retries++;
}

// The heap list is forgotten, not freed, so it must be empty by now, as ptPktTxTermRBuf leaves it.
i32 ptPktTxInitRBuf()
{
    Lock lock;
    ptPktTxStcClearNodes();
    ptPktTxStcResetRBufInfoVar();
    ptPktTxDynResetRBufInfoVar();
    return 0;
}

// Ring timers may still be pending: their callback finds the list empty in IsRegistered and leaves
// the node alone. Heap nodes are freed, so their timers are killed with them.
i32 ptPktTxTermRBuf()
{
    Lock lock;
    ptPktTxStcResetRBufInfoVar();
    ptPktTxDynClearNodes();
    return 0;
}

// The caller owns the result until it registers or cancels it. Null means the payload is over 1024
// bytes, or neither ring nor heap had room.
PtTxBufHead* ptPktTxRBufReserveSpace(u16 payloadLen)
{
    Lock lock;
    PtTxBufHead* b = ptPktTxStcReserveSpace(payloadLen);
    return b != nullptr ? b : ptPktTxDynReserveSpace(payloadLen);
}

namespace {

// The ring and heap halves of the store's operations; each runs under the buffers' lock.

void ptPktTxStcCancelReservedSpace(PtTxBufHead* b)
{
    // Neighbours are not relinked, so this is only for a buffer that was never registered.
    b->node.prev = b->node.next = nullptr;
    b->node.seq = 0xFFFF;
    ptPktTxStcCheckAndAdvDrainPtr(b);
}

void ptPktTxDynCancelReservedSpace(PtTxBufHead* b) { free(b); }

i32 ptPktTxStcRegisterWithReservedSpace(PtTxBufHead* b)
{
    TxStcRBufInfo& r = g_strTxStcRBufInfo;
    // A head without a tail is a broken record. The wipe takes b with it, as b lies in the ring,
    // so after -1 the caller must not use it.
    if (r.head != nullptr && r.tail == nullptr) {
        WipeRing();
        return -1;
    }
    AppendTail(r.head, r.tail, b);
    return 0;
}

i32 ptPktTxDynRegisterWithReservedSpace(PtTxBufHead* b)
{
    TxDynRBufInfo& d = g_strTxDynRBufInfo;
    // Unlike in the ring, b survives this: it is not on the list yet, and becomes its only node.
    if (d.head != nullptr && d.tail == nullptr)
        ptPktTxDynClearNodes();
    AppendTail(d.head, d.tail, b);
    return 0;
}

// Fills a new node of s bytes at mem with a copy of b's packet (bytes long) and its number.
PtTxBufHead* CopyNode(u8* mem, PtTxBufHead* b, u32 bytes, u32 s)
{
    // Retries and timeout come along from b until the caller sets new ones; AppendTail replaces
    // the links.
    memcpy(mem, b, bytes);
    PtTxBufHead* copy = reinterpret_cast<PtTxBufHead*>(mem);
    copy->node.size = (u16)s;
    copy->node.seq = PacketSeq(copy);
    return copy;
}

// The copy in the ring; null with *noRoom set when the ring has no place for it, null alone
// when the ring's record was broken (the ring is wiped and no copy is made at all).
PtTxBufHead* ptPktTxStcInsertNode(PtTxBufHead* b, u32 bytes, u32 s, bool* noRoom)
{
    *noRoom = false;
    u8* mem = ptPktTxStcGetAndAdvFillPtr(s);
    if (mem == nullptr) {
        *noRoom = true;
        return nullptr;
    }
    TxStcRBufInfo& r = g_strTxStcRBufInfo;
    if (r.head != nullptr && r.tail == nullptr) {
        WipeRing();
        return nullptr;
    }
    PtTxBufHead* copy = CopyNode(mem, b, bytes, s);
    AppendTail(r.head, r.tail, copy);
    return copy;
}

PtTxBufHead* ptPktTxDynInsertNode(PtTxBufHead* b, u32 bytes, u32 s)
{
    u8* mem = static_cast<u8*>(malloc(s));
    if (mem == nullptr)
        return nullptr;
    PtTxBufHead* copy = CopyNode(mem, b, bytes, s);
    TxDynRBufInfo& d = g_strTxDynRBufInfo;
    if (d.head != nullptr && d.tail == nullptr)
        ptPktTxDynClearNodes();
    AppendTail(d.head, d.tail, copy);
    return copy;
}

void ptPktTxStcRemoveNode(PtTxBufHead* b)
{
    // A node already released, or only reserved, is not on the list; a second release does
    // nothing.
    if (b->node.seq == 0xFFFF)
        return;
    TxStcRBufInfo& r = g_strTxStcRBufInfo;
    if (!Unlink(r.head, r.tail, b)) {
        // After a wipe b reads as zeros: it fails to unlink, and its size 0 is not plausible, so
        // the ring is not wiped again under nodes placed since.
        if (Plausible(b->node))
            WipeRing();
        return;
    }
    b->node.seq = 0xFFFF;
    ptPktTxStcCheckAndAdvDrainPtr(b);
}

void ptPktTxDynRemoveNode(PtTxBufHead* b)
{
    TxDynRBufInfo& d = g_strTxDynRBufInfo;
    if (!ListHas(d.head, b))
        return; // not registered (or freed with its store)
    if (!Unlink(d.head, d.tail, b)) {
        // b is on this list, so it is freed here with the others and must not be freed again.
        ptPktTxDynClearNodes();
        return;
    }
    free(b);
}

} // namespace

i32 ptPktTxRBufCancelReservedSpace(PtTxBufHead* b)
{
    if (b == nullptr)
        return -1;
    Lock lock;
    if (InRing(b))
        ptPktTxStcCancelReservedSpace(b);
    else
        ptPktTxDynCancelReservedSpace(b);
    return 0;
}

i32 ptPktTxRBufRegisterWithReservedSpace(PtTxBufHead* b)
{
    if (b == nullptr)
        return -1;
    Lock lock;
    // The number comes from the packet itself, so its header must be written before registration.
    // From here on the drain stops at this node.
    b->node.seq = PacketSeq(b);
    return InRing(b) ? ptPktTxStcRegisterWithReservedSpace(b) : ptPktTxDynRegisterWithReservedSpace(b);
}

PtTxBufHead* ptPktTxRBufInsertNode(PtTxBufHead* b)
{
    if (b == nullptr)
        return nullptr;
    Lock lock;
    u16 payload = PacketPayloadLen(b);
    if (payload > PT_TXBUF_MAX_PAYLOAD)
        return nullptr;
    u32 s = ptPktTxBufSize(payload);
    u32 bytes = sizeof(PtTxBufHead) + PKT_HEADER_LEN + payload;
    bool noRoom = false;
    PtTxBufHead* copy = ptPktTxStcInsertNode(b, bytes, s, &noRoom);
    // The heap is tried only for lack of room. After a wipe b itself may be zeroed, and there
    // would be nothing left to copy.
    if (copy == nullptr && noRoom)
        copy = ptPktTxDynInsertNode(b, bytes, s);
    return copy;
}

// Returns 1 for any buffer but null, even when there was nothing to remove.
i32 ptPktTxRBufRemoveNode(PtTxBufHead* b)
{
    if (b == nullptr)
        return 0;
    Lock lock;
    if (InRing(b))
        ptPktTxStcRemoveNode(b);
    else
        ptPktTxDynRemoveNode(b);
    return 1;
}

// For callers outside the send lock; code already inside it, such as ptPktTxReTxTmrCB, calls
// ptPktTxRBufRemoveNode directly.
i32 ptPktTxRBufRemoveNodeByUITxRBuf(PtTxBufHead* b)
{
    ptPktTxLockSend();
    i32 rc = ptPktTxRBufRemoveNode(b);
    ptPktTxUnlockSend();
    return rc;
}

namespace {

// Whether b is still a registered node holding that packet: a timer that ran after its store
// was wiped, or after its node was released by another path, must not touch the memory.
bool IsRegistered(const PtTxBufHead* b, u16 seq)
{
    Lock lock;
    if (!ListHas(g_strTxStcRBufInfo.head, b) && !ListHas(g_strTxDynRBufInfo.head, b))
        return false;
    // The address alone is not enough: if the node of packet 7 was released and its place now
    // holds packet 9, the old timer must not act on it.
    return b->node.seq == seq;
}

} // namespace

// Starts the resend cycle. Unanswered, a packet goes out five times: at once, after 300 ms, then
// after waits of 170, 190 and 210 ms; a last wait of 230 ms ends with no retries left, 1100 ms
// after the start.
i32 ptPktTxRegTmrAndSendPkt(PtTxBufHead* b, bool reliable, bool* timerFailed)
{
    if (timerFailed)
        *timerFailed = false;
    if (b == nullptr)
        return -1;
    if (!reliable) {
        ptPktTxSendPkt(b);
        return 0;
    }
    b->node.retries = PT_RETX_RETRIES;
    b->node.timeout = PT_RETX_FIRST_TIMEOUT;
    u32 result = 0;
    // Registered before sending, because the result says whether the packet may go now or is held
    // back.
    u32 id = ptTmrRegister(PT_RETX_FIRST_TIMEOUT + 150u, PT_TMR_RETX_TAG | PacketSeq(b), (uintptr_t)b, -1,
                           ptPktTxReTxTmrCB, PT_TMR_INSERT_RELIABLE_FIRST, &result);
    if (id == PT_TMR_INVALID_ID) {
        // The packet still goes out once, but no callback will ever resend or release it; the flag
        // lets the caller deal with that.
        if (timerFailed)
            *timerFailed = true;
        ptPktTxSendPkt(b);
    } else if (result != PT_TMR_INS_HELD) {
        ptPktTxSendPkt(b);
    }
    return 0;
}

// Resends by copying: the packet goes out, a copy with one retry less is placed and timed, and the
// old node is released, so a long-waiting packet does not hold back the drain. timerId may instead
// be an overload code: DROP releases without sending, LAST_RESEND sends without a copy, and
// LAST_TRY leaves the copy no retries.
i32 ptPktTxReTxTmrCB(u32 timerId, u32 userValue, uintptr_t nodeValue)
{
    PtTxBufHead* b = reinterpret_cast<PtTxBufHead*>(nodeValue);
    if (b == nullptr)
        return -1;
    ptPktTxLockSend();
    // The low 16 bits of userValue carry the packet number. The send lock is held to the end, so a
    // release through ptPktTxRBufRemoveNodeByUITxRBuf waits for this callback.
    if (!IsRegistered(b, (u16)userValue)) {
        ptPktTxUnlockSend();
        return 0;
    }
    if (b->node.retries != 0) {
        if (timerId == PT_TMR_OVERLOAD_DROP) {
            b->node.retries = 0;
        } else {
            ptPktTxSendPkt(b);
            if (timerId == PT_TMR_OVERLOAD_LAST_RESEND) {
                b->node.retries = 0;
            } else {
                PtTxBufHead* copy = ptPktTxRBufInsertNode(b);
                // Without a copy the packet has had its last send, as the old node is released
                // below.
                if (copy != nullptr) {
                    copy->node.retries = timerId == PT_TMR_OVERLOAD_LAST_TRY ? 0 : (u16)(b->node.retries - 1);
                    copy->node.timeout = (u16)(b->node.timeout + PT_RETX_STEP);
                    u32 id = ptTmrRegister(copy->node.timeout, userValue, (uintptr_t)copy, -1, ptPktTxReTxTmrCB,
                                           PT_TMR_INSERT_RELIABLE_RESEND, nullptr);
                    // Without a timer nothing would ever release the copy.
                    if (id == PT_TMR_INVALID_ID)
                        ptPktTxRBufRemoveNode(copy);
                }
            }
        }
    } else {
        if (!Plausible(b->node)) {
            ptPktTxUnlockSend();
            return 0;
        }
        const u8* pkt = ptPktTxBufPacket(b);
        u16 payload = ptPktGetBe16(pkt + 4);
        // Retries are used up. The length is tested before the first two payload bytes are read,
        // and the report must come before the node is released, because it is passed a pointer
        // into it.
        if ((pkt[3] & PKT_FLAG_SUBCTL) && payload >= 2 && pkt[PKT_HEADER_LEN] == 1 && pkt[PKT_HEADER_LEN + 1] == 1 &&
            ptPktCmnCheckSTUNEnabled())
            ptPktTxSTUNBindingLost(pkt + PKT_HEADER_LEN, payload);
    }
    ptPktTxRBufRemoveNode(b);
    ptPktTxUnlockSend();
    return 0;
}

// A fill offset below the drain offset means the ring has wrapped. The counts cover registered
// nodes only; a reserved one shows just in the offsets.
void ptPktTxRBufGetStats(PtTxRBufStats* s)
{
    Lock lock;
    s->drain = (u32)(g_strTxStcRBufInfo.drain - g_strTxStcRBufInfo.start);
    s->fill = (u32)(g_strTxStcRBufInfo.fill - g_strTxStcRBufInfo.start);
    s->ringNodes = 0;
    s->heapNodes = 0;
    for (PtTxBufHead* n = g_strTxStcRBufInfo.head; n; n = reinterpret_cast<PtTxBufHead*>(n->node.next))
        ++s->ringNodes;
    for (PtTxBufHead* n = g_strTxDynRBufInfo.head; n; n = reinterpret_cast<PtTxBufHead*>(n->node.next))
        ++s->heapNodes;
}

const u8* ptPktTxRBufRingBase() { return g_aulTxStcRBuf; }
