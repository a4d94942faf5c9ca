// Duplicate check of reliable packets: per source (address and port) the last reliable packet
// by sequence number and checksum, for 3000 ms on the monotonic clock. Receive thread only.
#include <stdlib.h>
#include <string.h>

#include "protocol/pt_clock.h"
#include "protocol/pt_pkt_rx.h"

namespace {

// Serves both as a bucket head, stored in the table itself, and as a chained entry; next links
// either a bucket's chain or the free list.
struct PtDChkNode {
    u32 srcAddr; // network order; 0 marks an empty node
    u16 srcPort; // network order
    u16 seq;
    u16 checksum;
    PtTime recorded;
    PtDChkNode* next;
};

constexpr i16 kBuckets = 2;
constexpr u32 kStcNodes = 3;
constexpr i32 kExpiryMs = 2999; // expired when more than this has passed

PtDChkNode g_astrDChkHashTab[kBuckets];
// Chained entries come from this small pool first and from the heap once it is used up.
PtDChkNode g_astrDChkStcPool[kStcNodes];
PtDChkNode* g_pstrDChkStcFreeList = nullptr;
i16 g_ssDChkExpCheckInterval = 0;
i16 g_ssDChkExpCheckIdx = 0;

// Where a node lies in memory decides how it is released, so no origin flag is stored in it.
bool IsStatic(const PtDChkNode* n) { return n >= g_astrDChkStcPool && n < g_astrDChkStcPool + kStcNodes; }
bool IsHead(const PtDChkNode* n) { return n >= g_astrDChkHashTab && n < g_astrDChkHashTab + kBuckets; }

bool ptPktRxCheckDChkNodeExpired(const PtDChkNode* n)
{
    PtTime now;
    ptClockNow(&now);
    // With the limit at 2999, an entry 2999 ms old still counts and one 3000 ms old has expired.
    i64 elapsed = (i64)(now.sec - n->recorded.sec) * 1000 + (now.usec - n->recorded.usec) / 1000;
    return elapsed > kExpiryMs;
}

void Clear(PtDChkNode* n)
{
    n->srcAddr = 0;
    n->srcPort = 0;
    n->seq = 0;
    n->checksum = 0;
    n->recorded.sec = 0;
}

// A node is available if it is empty, expired or already belongs to this source. Returning true
// also wipes it, so the caller must either refill it or unlink it.
bool ptPktRxCheckDChkNodeAvailable(PtDChkNode* n, u32 addr, u16 port, u16 seq, u16 checksum, bool* dup)
{
    bool sameSource = n->srcAddr == addr && n->srcPort == port;
    bool available = n->srcAddr == 0 || ptPktRxCheckDChkNodeExpired(n) || sameSource;
    if (!available)
        return false;
    // The comparison has to come before Clear, which erases the values it needs. An expired match
    // is not reported as a duplicate.
    if (sameSource && n->srcAddr != 0 && n->seq == seq && n->checksum == checksum && !ptPktRxCheckDChkNodeExpired(n) &&
        dup != nullptr)
        *dup = true;
    // Clear leaves next alone, so wiping a bucket head does not lose the chain behind it.
    Clear(n);
    return true;
}

PtDChkNode* ptPktRxGetNewStcDChkNode()
{
    PtDChkNode* n = g_pstrDChkStcFreeList;
    if (n != nullptr) {
        g_pstrDChkStcFreeList = n->next;
        memset(n, 0, sizeof *n);
    }
    return n;
}

PtDChkNode* ptPktRxGetNewDynDChkNode() { return static_cast<PtDChkNode*>(calloc(1, sizeof(PtDChkNode))); }

PtDChkNode* ptPktRxGetNewDChkNode()
{
    PtDChkNode* n = ptPktRxGetNewStcDChkNode();
    return n != nullptr ? n : ptPktRxGetNewDynDChkNode();
}

i32 ptPktRxFreeStcDChkNode(PtDChkNode* n)
{
    memset(n, 0, sizeof *n);
    n->next = g_pstrDChkStcFreeList;
    g_pstrDChkStcFreeList = n;
    return 0;
}

i32 ptPktRxFreeDynDChkNode(PtDChkNode* n)
{
    free(n);
    return 0;
}

// Bucket heads are only ever cleared, never released.
i32 ptPktRxFreeDChkNode(PtDChkNode* n)
{
    if (n == nullptr || IsHead(n))
        return -1;
    return IsStatic(n) ? ptPktRxFreeStcDChkNode(n) : ptPktRxFreeDynDChkNode(n);
}

// Sweeps expired entries from a bucket that current traffic may not be touching. Five calls only
// count; the sixth switches to the other bucket and sweeps it.
void ptPktRxDChkSupCleaningProc(i16 bucket)
{
    i16 before = g_ssDChkExpCheckInterval++;
    if (before < 5)
        return;
    g_ssDChkExpCheckInterval = 0;
    g_ssDChkExpCheckIdx = (i16)(g_ssDChkExpCheckIdx == 0 ? 1 : 0);
    // The bucket of the current packet is skipped because the lookup that follows walks its whole
    // chain anyway.
    if (g_ssDChkExpCheckIdx == bucket)
        return;
    PtDChkNode* prev = &g_astrDChkHashTab[g_ssDChkExpCheckIdx];
    PtDChkNode* n = prev->next;
    while (n != nullptr) {
        // The successor is saved first, as releasing n overwrites or frees its link.
        PtDChkNode* next = n->next;
        if (n->srcAddr == 0 || ptPktRxCheckDChkNodeExpired(n)) {
            prev->next = next;
            ptPktRxFreeDChkNode(n);
        } else {
            prev = n;
        }
        n = next;
    }
}

// Finds the node for the new record and walks the whole chain even when the head is usable, since
// an older record of the same source may sit further back and must be compared and removed.
PtDChkNode* ptPktRxGetFreeDChkNodeWithCheck(u32 addr, u16 port, u16 seq, u16 checksum, bool* dup)
{
    i16 b = ptPktRxGetHashIndex(addr);
    PtDChkNode* head = &g_astrDChkHashTab[b];
    PtDChkNode* node = nullptr;
    bool fresh = false;
    if (ptPktRxCheckDChkNodeAvailable(head, addr, port, seq, checksum, dup)) {
        node = head;
    } else {
        // The new node is taken before old ones are released, so a source recorded in the chain
        // briefly needs two nodes.
        node = ptPktRxGetNewDChkNode();
        fresh = node != nullptr;
    }
    PtDChkNode* prev = head;
    PtDChkNode* n = head->next;
    while (n != nullptr) {
        PtDChkNode* next = n->next;
        if (ptPktRxCheckDChkNodeAvailable(n, addr, port, seq, checksum, dup)) {
            prev->next = next;
            ptPktRxFreeDChkNode(n);
        } else {
            prev = n;
        }
        n = next;
    }
    // Linked only after the walk: an empty node already in the chain would look available and be
    // released again.
    if (fresh) {
        node->next = nullptr;
        prev->next = node;
    }
    return node;
}

} // namespace

i16 ptPktRxGetHashIndex(u32 addr)
{
    const u8* b = reinterpret_cast<const u8*>(&addr);
    return (i16)((b[0] + b[1] + b[2] + b[3]) % kBuckets);
}

void ptPktRxInitDChk()
{
    g_ssDChkExpCheckInterval = 0;
    g_ssDChkExpCheckIdx = 0;
    memset(g_astrDChkHashTab, 0, sizeof g_astrDChkHashTab);
    memset(g_astrDChkStcPool, 0, sizeof g_astrDChkStcPool);
    g_pstrDChkStcFreeList = nullptr;
    // Counting down leaves node 0 at the front of the free list.
    for (u32 i = kStcNodes; i-- > 0;) {
        g_astrDChkStcPool[i].next = g_pstrDChkStcFreeList;
        g_pstrDChkStcFreeList = &g_astrDChkStcPool[i];
    }
}

void ptPktRxTermDChk() {}

// Only the latest packet of a source is remembered: after 10 and then 11, a second 10 counts as
// new. A duplicate is recorded afresh, which restarts its 3000 ms.
bool ptPktRxCheckDupMsg(u32 addr, u16 port, u16 seq, u16 checksum)
{
    bool dup = false;
    i16 b = ptPktRxGetHashIndex(addr);
    ptPktRxDChkSupCleaningProc(b);
    PtDChkNode* node = ptPktRxGetFreeDChkNodeWithCheck(addr, port, seq, checksum, &dup);
    if (node == nullptr)
        return false;
    node->srcAddr = addr;
    node->srcPort = port;
    node->seq = seq;
    node->checksum = checksum;
    ptClockNow(&node->recorded);
    return dup;
}

u32 ptPktRxDChkCount(i16 bucket)
{
    if (bucket < 0 || bucket >= kBuckets)
        return 0;
    u32 count = g_astrDChkHashTab[bucket].srcAddr != 0 ? 1 : 0;
    // Expired entries that no walk has removed yet are counted too.
    for (PtDChkNode* n = g_astrDChkHashTab[bucket].next; n != nullptr; n = n->next)
        ++count;
    return count;
}

u32 ptPktRxDChkStcFree()
{
    u32 count = 0;
    for (PtDChkNode* n = g_pstrDChkStcFreeList; n != nullptr; n = n->next)
        ++count;
    return count;
}
