// Protocol timers: one list sorted by expiry, a static pool of 60 nodes before the heap.
// Lock order: the transmit path's send lock may be held when the timer lock is taken, never
// the other way; the timer lock is released around every callback.
#include "protocol/pt_timer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "protocol/pt_msg_record.h"
#include "protocol/pt_msgq.h"
#include "protocol/pt_pkt_reliable.h"

namespace {

// Runs callbacks and posts queue messages when their delay has passed. ptTmrRegister takes a node
// from the pool or heap, stamps its expiry and links it into one list that ptTmrAppTimerProcess
// empties from the front, so the head is the next timer due. Retransmission timers to one
// destination are kept together with a shared expiry, so that packets leave in order; the kill and
// prioritise functions find them by sequence number and address. List, free list, id counter and
// overload settings are shared under g_tTmrSema. ptTmrInitialize has to run before timers can be
// registered.
PtTmrNode g_astrTmrStcPool[PT_TMR_STC_POOL_SIZE];
PtTmrNode* g_pstrTmrStcFreeList = nullptr;
PtTmrNode* g_pstrTmrRegHead = nullptr;
// Last id handed out. ptTmrInitialize does not reset it, so numbering goes on after a terminate
// and a new start.
u32 g_uiTmrTmrID = 0;
// Overload action, 0 for off, otherwise the index of the mark ApplyOverload writes; the next field
// is the same-destination count that must be exceeded first.
u32 g_uiTmrSPOpType = 0;
u32 g_uiTmrSPOpParam = 0;
bool g_blTmrInited = false;
pthread_mutex_t g_tTmrSema = PTHREAD_MUTEX_INITIALIZER;
// Send handles by queue object. -1 means no queue, and it is spelled out because an entry left at
// 0 would be taken for a handle.
i32 g_siTmrMsgQIDs[PT_MSGQ_OBJ_COUNT] = {-1, -1, -1, -1, -1, -1, -1};

// Holds the timer lock for a scope. The mutex is not recursive, so code inside such a scope must
// use the helpers above and not the public functions that lock again.
struct Lock {
    Lock() { pthread_mutex_lock(&g_tTmrSema); }
    ~Lock() { pthread_mutex_unlock(&g_tTmrSema); }
};

// The address alone tells a pool node from a heap node, so no ownership flag is kept and
// ptTmrFreeTmrNode can take either kind.
bool IsStatic(const PtTmrNode* n) { return n >= g_astrTmrStcPool && n < g_astrTmrStcPool + PT_TMR_STC_POOL_SIZE; }

// Opens send handles for four objects; the other entries stay -1, and a timer registered for one
// of those needs a callback to be accepted.
void ptTmrInitMsgQueues()
{
    for (auto& h : g_siTmrMsgQIDs)
        h = -1;
    const u32 objects[] = {PT_MSGQ_OBJ_PROT_RX, PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_OBJ_APP_SUB1};
    for (u32 o : objects)
        g_siTmrMsgQIDs[o] = ptMsgQOpen(o, PT_MSGQ_MODE_TX, 0);
}

void ptTmrInitStcPool()
{
    g_pstrTmrStcFreeList = nullptr;
    // Pushing from the last index down to 0 leaves node 0 at the head of the free list. The
    // decrement sits in the test because i is unsigned and could not go below 0.
    for (u32 i = PT_TMR_STC_POOL_SIZE; i-- > 0;) {
        memset(&g_astrTmrStcPool[i], 0, sizeof g_astrTmrStcPool[i]);
        g_astrTmrStcPool[i].next = g_pstrTmrStcFreeList;
        g_pstrTmrStcFreeList = &g_astrTmrStcPool[i];
    }
}

// Ids run from 1 up to 0xFFFFFEFF and then restart at 0. The values from PT_TMR_INVALID_ID upwards
// are kept out, as they stand for failure and for the overload marks.
u32 ptTmrGetNextTmrID()
{
    ++g_uiTmrTmrID;
    if (g_uiTmrTmrID >= PT_TMR_INVALID_ID)
        g_uiTmrTmrID = 0;
    return g_uiTmrTmrID;
}

PtTmrNode* ptTmrGetNewStcTmrNode()
{
    PtTmrNode* n = g_pstrTmrStcFreeList;
    if (n != nullptr) {
        // The link has to be read before the memset below clears it.
        g_pstrTmrStcFreeList = n->next;
        memset(n, 0, sizeof *n);
    }
    return n;
}

PtTmrNode* ptTmrGetNewDynTmrNode() { return static_cast<PtTmrNode*>(calloc(1, sizeof(PtTmrNode))); }

// The heap serves only when all 60 pool nodes are in use; both sources return zeroed nodes, and
// nullptr means that the heap failed too.
PtTmrNode* ptTmrGetNewTmrNode()
{
    PtTmrNode* n = ptTmrGetNewStcTmrNode();
    return n != nullptr ? n : ptTmrGetNewDynTmrNode();
}

void ptTmrFreeStcTmrNode(PtTmrNode* n)
{
    memset(n, 0, sizeof *n);
    n->next = g_pstrTmrStcFreeList;
    g_pstrTmrStcFreeList = n;
}

void ptTmrFreeDynTmrNode(PtTmrNode* n) { free(n); }

void ptTmrFreeTmrNode(PtTmrNode* n)
{
    if (n == nullptr)
        return;
    if (IsStatic(n))
        ptTmrFreeStcTmrNode(n);
    else
        ptTmrFreeDynTmrNode(n);
}

// Equality counts as not later, so a plain timer goes behind those with the same expiry and equal
// timers fire in the order they were registered.
bool NotLater(const PtTime& a, const PtTime& b)
{ // a <= b
    return a.sec < b.sec || (a.sec == b.sec && a.usec <= b.usec);
}

// Tests the tag in the upper half of userValue and rules out 0 and -1 as userData. DestOf passes
// userData on as a transmission node, so this test has to come first, as in SameDest.
bool IsReTx(const PtTmrNode* n)
{
    return (n->userValue & 0xFFFF0000u) == PT_TMR_RETX_TAG && n->userData != 0 && n->userData != (uintptr_t)-1;
}

u32 DestOf(const PtTmrNode* n) { return ptPktTxRBufNodeDestIP(n->userData); }

bool SameDest(const PtTmrNode* n, bool newIsReTx, u32 dest) { return newIsReTx && IsReTx(n) && DestOf(n) == dest; }

bool IsValidId(u32 id) { return id < PT_TMR_INVALID_ID; }

void ptTmrCopyRegAndExpTime(PtTmrNode* dst, const PtTmrNode* src)
{
    dst->regTime = src->regTime;
    dst->expTime = src->expTime;
}

// Links node in after prev (or at the head for prev == nullptr).
void LinkAfter(PtTmrNode* prev, PtTmrNode* node)
{
    if (prev == nullptr) {
        node->next = g_pstrTmrRegHead;
        g_pstrTmrRegHead = node;
    } else {
        node->next = prev->next;
        prev->next = node;
    }
}

// Overload policy: marks a candidate once the same-destination count passes the threshold.
void ApplyOverload(PtTmrNode* candidate, u32 counted)
{
    // The count must exceed the threshold: with a threshold of 3, the fourth packet to a
    // destination causes the mark. Type 0 turns the policy off.
    if (g_uiTmrSPOpType == 0 || candidate == nullptr || counted <= g_uiTmrSPOpParam)
        return;
    static const u32 marks[4] = {0, PT_TMR_OVERLOAD_DROP, PT_TMR_OVERLOAD_LAST_RESEND, PT_TMR_OVERLOAD_LAST_TRY};
    // The mark replaces the timer id and reaches the callback as its timerId. All three marks are
    // at or above PT_TMR_INVALID_ID, so IsValidId also tells whether a node is already marked.
    // ptTmrKill no longer finds the node by its former id.
    candidate->id = marks[g_uiTmrSPOpType];
}

// Links the node by one of three rules, each of which keeps the list sorted by expiry. The caller
// holds the lock. An unknown mode returns PT_TMR_INS_FAILED with the node unlinked, so the caller
// still owns it.
u32 ptTmrInsertNodeByNodePtr(PtTmrNode* node, u8 mode)
{
    bool reTx = IsReTx(node);
    u32 dest = reTx ? DestOf(node) : 0;
    if (mode == PT_TMR_INSERT_PLAIN) {
        PtTmrNode* prev = nullptr;
        for (PtTmrNode* n = g_pstrTmrRegHead; n != nullptr && NotLater(n->expTime, node->expTime); n = n->next)
            prev = n;
        LinkAfter(prev, node);
        return PT_TMR_INS_PLAIN;
    }
    // First transmission: the node queues behind the last timer to its destination that is due no
    // later than itself. If there is none, it takes its sorted place and the packet may go out
    // now.
    if (mode == PT_TMR_INSERT_RELIABLE_FIRST) {
        PtTmrNode* prev = nullptr;
        PtTmrNode* lastSame = nullptr;
        PtTmrNode* candidate = nullptr;
        u32 counted = 0, invalidBefore = 0;
        for (PtTmrNode* n = g_pstrTmrRegHead; n != nullptr && NotLater(n->expTime, node->expTime); n = n->next) {
            if (SameDest(n, reTx, dest)) {
                lastSame = n;
                ++counted;
                // The candidate is the earliest same-destination timer not yet marked; marked ones
                // ahead of it are tallied so that they do not count again.
                if (candidate == nullptr) {
                    if (IsValidId(n->id))
                        candidate = n;
                    else
                        ++invalidBefore;
                }
            }
            prev = n;
        }
        if (lastSame == nullptr) {
            LinkAfter(prev, node);
            return PT_TMR_INS_FIRST;
        }
        LinkAfter(lastSame, node);
        // Taking over the times of the timer in front keeps the list sorted. With X due at 100 and
        // Y at 150, a new X due at 200 is linked between them and becomes due at 100.
        ptTmrCopyRegAndExpTime(node, lastSame);
        ptPktTxRBufNodeAddRetry(node->userData);
        // The 1 is the new node itself. With three timers waiting, the first already marked, the
        // count is 3 + 1 - 1 = 3 and the second is the candidate.
        ApplyOverload(candidate, counted + 1 - invalidBefore);
        return PT_TMR_INS_HELD;
    }
    // Retransmission: the node gathers the earlier timers to its destination behind itself and
    // gives them its own times, so they wait for it again. From Y 120, X 150, X 150, Z 400, a
    // resent X at 250 gives Y 120, three X at 250, Z 400, with a count of 3.
    if (mode == PT_TMR_INSERT_RELIABLE_RESEND) {
        PtTmrNode* prev = nullptr;
        PtTmrNode* chainTail = node;
        u32 counted = 1;
        PtTmrNode* n = g_pstrTmrRegHead;
        node->next = nullptr;
        bool moved = false;
        while (n != nullptr && NotLater(n->expTime, node->expTime)) {
            PtTmrNode* next = n->next;
            if (SameDest(n, reTx, dest)) {
                if (prev == nullptr)
                    g_pstrTmrRegHead = next;
                else
                    prev->next = next;
                // Without the new times the moved timers would keep their earlier expiry behind a
                // later one and break the sort order.
                ptTmrCopyRegAndExpTime(n, node);
                n->next = nullptr;
                chainTail->next = n;
                chainTail = n;
                moved = true;
                ++counted;
            } else {
                prev = n;
            }
            n = next;
        }
        // Insert node..chainTail after prev.
        PtTmrNode* rest = (prev == nullptr) ? g_pstrTmrRegHead : prev->next;
        if (prev == nullptr)
            g_pstrTmrRegHead = node;
        else
            prev->next = node;
        chainTail->next = rest;
        // Here the resent packet itself is the candidate, being the first in its chain; one that
        // already carries a mark keeps it.
        ApplyOverload(IsValidId(node->id) ? node : nullptr, counted);
        return moved ? PT_TMR_INS_MOVED : PT_TMR_INS_ALONE;
    }
    return PT_TMR_INS_FAILED;
}

// Unlinks the node with that id; frees it when asked.
i32 ptTmrDeleteNodeByTmrID(u32 id, bool freeIt)
{
    PtTmrNode* prev = nullptr;
    for (PtTmrNode* n = g_pstrTmrRegHead; n != nullptr; prev = n, n = n->next) {
        if (n->id != id)
            continue;
        if (prev == nullptr)
            g_pstrTmrRegHead = n->next;
        else
            prev->next = n->next;
        if (freeIt)
            ptTmrFreeTmrNode(n);
        return 0;
    }
    return -1;
}

// The retransmission timer of the packet with this sequence number to dest (host order), and
// the node before it (nullptr at the head); nullptr when there is none.
PtTmrNode* FindReTx(u16 seq, u32 dest, PtTmrNode** prevOut)
{
    u32 value = PT_TMR_RETX_TAG | seq;
    PtTmrNode* prev = nullptr;
    PtTmrNode* n = g_pstrTmrRegHead;
    for (; n != nullptr; prev = n, n = n->next)
        if (n->userValue == value && IsReTx(n) && DestOf(n) == dest)
            break;
    *prevOut = prev;
    return n;
}

// Removes the timer of an acknowledged packet and, if asked, makes the next packets to that
// destination due now. userDataOut receives the transmission node, which is not released here, or
// 0 when no timer matches.
i32 ptTmrDeleteNodeByMsgSeqNo(u16 seq, u32 srcAddrNet, u32 releaseFollowers, uintptr_t* userDataOut, bool freeIt)
{
    // DestOf yields host order, so the address is converted once before any comparison.
    u32 src = ntohl(srcAddrNet);
    PtTmrNode* prev = nullptr;
    PtTmrNode* n = FindReTx(seq, src, &prev);
    if (n == nullptr) {
        if (userDataOut)
            *userDataOut = 0;
        return -1;
    }
    if (userDataOut)
        *userDataOut = n->userData;
    PtTmrNode* after = n->next;
    if (prev == nullptr)
        g_pstrTmrRegHead = after;
    else
        prev->next = after;
    if (releaseFollowers) {
        PtTime now;
        ptClockNow(&now);
        // The removed timer was the head, so a follower is already in front and needs just its
        // expiry changed.
        if (prev == nullptr) {
            if (after != nullptr && SameDest(after, true, src))
                after->expTime = now;
        } else {
            // The unbroken run of followers to the same destination goes to the front.
            PtTmrNode* first = nullptr;
            PtTmrNode* last = nullptr;
            PtTmrNode* f = after;
            while (f != nullptr && SameDest(f, true, src)) {
                f->expTime = now;
                if (first == nullptr)
                    first = f;
                last = f;
                f = f->next;
            }
            if (first != nullptr) {
                // Closes the gap first: the timer before the run now leads to the one after it,
                // and then the whole run is hooked in front of the old head.
                prev->next = f;
                last->next = g_pstrTmrRegHead;
                g_pstrTmrRegHead = first;
            }
        }
    }
    if (freeIt)
        ptTmrFreeTmrNode(n);
    return 0;
}

// Makes one packet due at once after a negative acknowledgement; other timers to that destination
// stay where they are.
i32 ptTmrPutNodeFrontByMsgSeqNo(u16 seq, u32 srcAddrNet)
{
    PtTmrNode* prev = nullptr;
    PtTmrNode* n = FindReTx(seq, ntohl(srcAddrNet), &prev);
    if (n == nullptr)
        return -1;
    if (prev != nullptr) {
        prev->next = n->next;
        n->next = g_pstrTmrRegHead;
        g_pstrTmrRegHead = n;
    }
    PtTime now;
    ptClockNow(&now);
    n->expTime = now;
    // If the next timer is already overdue, its earlier expiry is taken over. With now at 50.0 and
    // the next due at 49.9, the node gets 49.9 and the list stays sorted.
    if (n->next != nullptr && !NotLater(now, n->next->expTime))
        n->expTime = n->next->expTime;
    return 0;
}

// Entered and left with the lock held. It works on a copy because the node has already been freed.
// The lock is open during the callback, so the callback can register or kill timers, and so can
// other threads; list pointers read before this call are stale afterwards.
void ptTmrProcessTmrEvt(const PtTmrNode* copy)
{
    if (copy->queue != -1)
        ptMsgQSendType2Msg(copy->queue, PT_MSGQ_OBJ_PROT_TMR, GenEvt, copy->id, copy->userValue, (u32)copy->userData);
    if (copy->callback != nullptr) {
        pthread_mutex_unlock(&g_tTmrSema);
        copy->callback(copy->id, copy->userValue, copy->userData);
        pthread_mutex_lock(&g_tTmrSema);
    }
}

void DeleteAll()
{
    while (g_pstrTmrRegHead != nullptr) {
        PtTmrNode* n = g_pstrTmrRegHead;
        g_pstrTmrRegHead = n->next;
        ptTmrFreeTmrNode(n);
    }
}

} // namespace

i32 ptTmrInitialize()
{
    // A repeated call succeeds without touching running timers; going on would drop the list and
    // rebuild a pool still in use.
    if (g_blTmrInited)
        return 0;
    Lock lock;
    g_pstrTmrRegHead = nullptr;
    ptTmrInitMsgQueues();
    ptTmrInitStcPool();
    g_uiTmrSPOpType = 0;
    g_uiTmrSPOpParam = 0;
    g_blTmrInited = true;
    return 0;
}

i32 ptTmrTerminate()
{
    if (!g_blTmrInited)
        return 0;
    Lock lock;
    g_blTmrInited = false;
    DeleteAll();
    return 0;
}

// Returns the timer's id, or PT_TMR_INVALID_ID when the module is not started, no node is free or
// the mode is unknown. A timer with neither queue nor callback is refused, since its expiry would
// have no effect.
u32 ptTmrRegister(u32 ms, u32 userValue, uintptr_t userData, i32 queueObject, PtTmrCallback cb, u8 insertMode,
                  u32* insertResult)
{
    i32 queue = (queueObject >= 0 && queueObject < (i32)PT_MSGQ_OBJ_COUNT) ? g_siTmrMsgQIDs[queueObject] : -1;
    if (insertResult)
        *insertResult = PT_TMR_INS_FAILED;
    if (!g_blTmrInited || (queue == -1 && cb == nullptr))
        return PT_TMR_INVALID_ID;
    Lock lock;
    PtTmrNode* node = ptTmrGetNewTmrNode();
    if (node == nullptr)
        return PT_TMR_INVALID_ID;
    node->userValue = userValue;
    node->userData = userData;
    node->queue = queue;
    node->callback = cb;
    ptClockNow(&node->regTime);
    node->expTime.sec = node->regTime.sec + (i32)(ms / 1000);
    node->expTime.usec = node->regTime.usec + (i32)(ms % 1000) * 1000;
    // One carry is enough, as both parts are below a million. 2500 ms from 10 s 700000 us gives 12
    // s 1200000 us, stored as 13 s 200000 us.
    if (node->expTime.usec > 999999) {
        node->expTime.sec += 1;
        node->expTime.usec -= 1000000;
    }
    node->id = ptTmrGetNextTmrID();
    // Saved before the insertion, which may overwrite node->id with an overload mark.
    u32 id = node->id;
    u32 result = ptTmrInsertNodeByNodePtr(node, insertMode);
    if (insertResult)
        *insertResult = result;
    if (result == PT_TMR_INS_FAILED) {
        ptTmrFreeTmrNode(node);
        return PT_TMR_INVALID_ID;
    }
    return id;
}

u32 ptTmrRegisterDrct(u32 ms, u32 userValue, uintptr_t userData, i32 queueObject, PtTmrCallback cb, u8 insertMode,
                      u32* insertResult)
{
    return ptTmrRegister(ms, userValue, userData, queueObject, cb, insertMode, insertResult);
}

i32 ptTmrKill(u32 timerId)
{
    if (!g_blTmrInited)
        return -1;
    Lock lock;
    return ptTmrDeleteNodeByTmrID(timerId, true);
}

i32 ptTmrKillDrct(u32 timerId) { return ptTmrKill(timerId); }

i32 ptTmrKillReTx(u16 seq, u32 srcAddrNet, u32 releaseFollowers, uintptr_t* userDataOut)
{
    if (userDataOut)
        *userDataOut = 0;
    if (!g_blTmrInited)
        return -1;
    Lock lock;
    return ptTmrDeleteNodeByMsgSeqNo(seq, srcAddrNet, releaseFollowers, userDataOut, true);
}

// Handles an acknowledgement in full: the timer goes, the followers are released, and then the
// transmission node is removed. That last step comes after ptTmrKillReTx has given up the timer
// lock, in keeping with the lock order.
i32 ptTmrKillReTxDrct(u16 seq, u32 srcAddrNet)
{
    uintptr_t node = 0;
    i32 rc = ptTmrKillReTx(seq, srcAddrNet, 1, &node);
    if (rc == 0 && node != 0)
        ptPktTxRBufRemoveNodeByUITxRBuf(reinterpret_cast<PtTxBufHead*>(node));
    return rc;
}

i32 ptTmrPrioReTx(u16 seq, u32 srcAddrNet)
{
    if (!g_blTmrInited)
        return -1;
    Lock lock;
    return ptTmrPutNodeFrontByMsgSeqNo(seq, srcAddrNet);
}

i32 ptTmrPrioReTxDrct(u16 seq, u32 srcAddrNet) { return ptTmrPrioReTx(seq, srcAddrNet); }

// Returns the number killed, or -1 when not started. hi itself is outside the range. The nodes are
// compared by address and not read, and just the timers are freed.
i32 ptTmrKillReTxInRange(uintptr_t lo, uintptr_t hi)
{
    if (!g_blTmrInited)
        return -1;
    Lock lock;
    PtTmrNode* prev = nullptr;
    PtTmrNode* n = g_pstrTmrRegHead;
    i32 killed = 0;
    while (n != nullptr) {
        PtTmrNode* next = n->next;
        if (IsReTx(n) && n->userData >= lo && n->userData < hi) {
            if (prev == nullptr)
                g_pstrTmrRegHead = next;
            else
                prev->next = next;
            ptTmrFreeTmrNode(n);
            ++killed;
        } else {
            prev = n;
        }
        n = next;
    }
    return killed;
}

i32 ptTmrKillAllDrct()
{
    if (!g_blTmrInited)
        return -1;
    Lock lock;
    DeleteAll();
    return 0;
}

void ptTmrAppTimerProcess()
{
    if (!g_blTmrInited)
        return;
    Lock lock;
    if (g_pstrTmrRegHead == nullptr)
        return;
    // Read once for the whole pass, so time spent in callbacks does not make further timers due in
    // it.
    PtTime now;
    ptClockNow(&now);
    while (g_pstrTmrRegHead != nullptr && NotLater(g_pstrTmrRegHead->expTime, now)) {
        // The node leaves the list before its callback runs: whatever the callback does to
        // timers, nothing reaches this node again.
        PtTmrNode* head = g_pstrTmrRegHead;
        PtTmrNode copy = *head;
        g_pstrTmrRegHead = head->next;
        ptTmrFreeTmrNode(head);
        ptTmrProcessTmrEvt(&copy);
        // The lock was open during the callback, so the module may have been terminated meanwhile.
        if (!g_blTmrInited)
            break;
    }
}

i32 ptTmrSetSPOpInfo(u32 type, u32 threshold)
{
    // The type indexes the four marks in ApplyOverload. ptTmrInitialize resets both settings, so
    // they have to be set after it.
    if (type > 3)
        return -1;
    Lock lock;
    g_uiTmrSPOpType = type;
    g_uiTmrSPOpParam = threshold;
    return 0;
}

i32 ptTmrMSleep(u32 ms)
{
    struct timespec ts;
    ts.tv_sec = (time_t)(ms / 1000);
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    // nanosleep writes the remaining time back into ts, so a sleep broken by a signal goes on for
    // the rest and does not start over.
    while (nanosleep(&ts, &ts) != 0) {
        if (errno != EINTR)
            return -1;
    }
    return 0;
}

// fn runs with the lock held, so it must not call timer functions that take the lock, and it must
// not keep the node pointer after it returns.
void ptTmrForEach(void (*fn)(const PtTmrNode* node, void* ctx), void* ctx)
{
    Lock lock;
    for (PtTmrNode* n = g_pstrTmrRegHead; n != nullptr; n = n->next)
        fn(n, ctx);
}

u32 ptTmrStcFreeCount()
{
    Lock lock;
    u32 count = 0;
    for (PtTmrNode* n = g_pstrTmrStcFreeList; n != nullptr; n = n->next)
        ++count;
    return count;
}
