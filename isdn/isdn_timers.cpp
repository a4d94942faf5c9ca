// Timer pools of the ISDN stack.
//
// Expiry: a timer expires once the tick has reached or passed its expiry in 16-bit
// wrap-around arithmetic, so a tick the timer task missed never freezes a pool. Durations
// are at most 8000 ticks, far below half the 16-bit range, so the signed distance
// (i16)(expiry - now) orders running timers correctly across the wrap.
#include "isdn/isdn_timers.h"

#include <mutex>

// The order must match COM_TIMER_ID, as must that of tvalue. Five bytes hold four characters and
// the terminating zero.
const char TCONST_NAME[TIMER_COUNT][5] = {
    "T302", "T303", "T304", "T305", "T306", "T308", "T309", "T310", "T312", "T313", "T316", "T318",
    "T319", "T322", "T200", "T201", "T202", "T203", "T1",   "T2",   "T3",   "T_DR", "T2XX",
};

// Durations in stack ticks, indexed by timer id: T200 is entry 14 and runs 66 ticks. A new value
// must stay below 32768, or the signed distance would show a fresh timer as overdue.
const u16 tvalue[TIMER_COUNT] = {
    1000, 266, 1000, 2000, 200, 266, 6000, 2666, 400, 266, 8000, 266, 266, 266, 66, 66, 133, 666, 666, 666, 466, 46, 6,
};

COM_TIMER L1_Timer[L1_TIMER_COUNT];
COM_TIMER L2_Timer[L2_TIMER_COUNT];
COM_TIMER L3_Timer[L3_TIMER_COUNT];
COM_TIMER_POOL L1_TmrBlk;
COM_TIMER_POOL L2_TmrBlk;
COM_TIMER_POOL L3_TmrBlk;

volatile u32 TIME_TICK_10ms;
volatile u32 TIME_TICK_50ms;

namespace {

// Leaf lock of all three pools: one operation at a time, never held across another lock.
std::mutex& timerLock()
{
    static std::mutex lock;
    return lock;
}

u16 nowTick() { return (u16)(TIME_TICK_10ms & 0xFFFF); }

// Ticks until the entry expires; negative once it is overdue.
i32 remaining(const COM_TIMER& e, u16 now) { return (i16)(u16)(e.expiry - now); }

// The caller holds timerLock. The entry returned is in no list until the caller links it into one.
u8 takeIdle(COM_TIMER_POOL* pool)
{
    u8 i = pool->idle;
    if (i == COM_TIMER_NONE)
        return COM_TIMER_NONE;
    pool->idle = pool->entries[i].next;
    pool->entries[i].next = COM_TIMER_NONE;
    return i;
}

// The caller holds timerLock. No search is made for a running timer with the same keys and id, so
// a second start adds a second entry, and one delete then stops only the first of them.
u8 assignLocked(COM_TIMER_POOL* pool, u8 key1, u8 key2, u8 id, u8 extra)
{
    // Checked before an entry is taken, so a bad id cannot cost the pool an entry.
    if (id >= TIMER_COUNT)
        return 0;
    u8 i = takeIdle(pool);
    if (i == COM_TIMER_NONE)
        return 0;
    COM_TIMER* t = pool->entries;
    u16 now = nowTick();
    t[i].key1 = key1;
    t[i].key2 = key2;
    t[i].id = id;
    t[i].extra = extra;
    // The sum may wrap: at tick 65500 a duration of 66 gives expiry 30, and remaining still yields
    // 66.
    t[i].expiry = (u16)(now + tvalue[id]);
    i32 target = tvalue[id];

    // A new timer goes ahead of running timers that expire at the same tick.
    u8 prev = COM_TIMER_NONE;
    u8 cur = pool->running;
    // With 50 and 266 ticks left on the running timers, a new one of 66 goes between them. Overdue
    // entries not yet scanned have a negative distance and stay in front.
    while (cur != COM_TIMER_NONE && target > remaining(t[cur], now)) {
        prev = cur;
        cur = t[cur].next;
    }
    t[i].next = cur;
    if (prev == COM_TIMER_NONE)
        pool->running = i;
    else
        t[prev].next = i;
    return 1;
}

// The caller holds timerLock. Only the link of the stopped entry changes; its keys, id and extra
// stay readable, which COM_RestartTimer relies on.
COM_TIMER* deleteLocked(COM_TIMER_POOL* pool, u8 key1, u8 key2, u8 id)
{
    COM_TIMER* t = pool->entries;
    u8 prev = COM_TIMER_NONE;
    for (u8 cur = pool->running; cur != COM_TIMER_NONE; prev = cur, cur = t[cur].next) {
        if (t[cur].key1 != key1 || t[cur].key2 != key2 || t[cur].id != id)
            continue;
        if (prev == COM_TIMER_NONE)
            pool->running = t[cur].next;
        else
            t[prev].next = t[cur].next;
        t[cur].next = pool->idle;
        pool->idle = cur;
        return &t[cur];
    }
    return nullptr;
}

} // namespace

void COM_InitTimers(COM_TIMER_POOL* pool, COM_TIMER* entries, u8 count)
{
    std::lock_guard<std::mutex> guard(timerLock());
    if (count > COM_TIMER_NONE)
        count = COM_TIMER_NONE; // byte links: index 16 means none
    // Reinitialising a pool drops its running and expired timers without notice, because every
    // entry returns to the idle list.
    pool->entries = entries;
    for (u8 i = 0; i < count; ++i) {
        entries[i] = COM_TIMER{};
        entries[i].key1 = 127;
        entries[i].next = (u8)(i + 1 < count ? i + 1 : COM_TIMER_NONE);
    }
    pool->idle = count ? 0 : COM_TIMER_NONE;
    pool->running = COM_TIMER_NONE;
    pool->toutHead = COM_TIMER_NONE;
    pool->toutTail = COM_TIMER_NONE;
}

u8 COM_GetIdleTimer(COM_TIMER_POOL* pool)
{
    std::lock_guard<std::mutex> guard(timerLock());
    return takeIdle(pool);
}

u8 COM_AssignTimer(COM_TIMER_POOL* pool, u8 key1, u8 key2, u8 id, u8 extra)
{
    std::lock_guard<std::mutex> guard(timerLock());
    return assignLocked(pool, key1, key2, id, extra);
}

COM_TIMER* COM_DeleteTimer(COM_TIMER_POOL* pool, u8 key1, u8 key2, u8 id)
{
    std::lock_guard<std::mutex> guard(timerLock());
    return deleteLocked(pool, key1, key2, id);
}

void COM_DeleteAllTimer(COM_TIMER_POOL* pool, u8 key1, u8 key2)
{
    std::lock_guard<std::mutex> guard(timerLock());
    COM_TIMER* t = pool->entries;
    u8 prev = COM_TIMER_NONE;
    u8 cur = pool->running;
    while (cur != COM_TIMER_NONE) {
        // Saved first, because moving the entry to the idle list overwrites its link.
        u8 next = t[cur].next;
        if (t[cur].key1 == key1 && t[cur].key2 == key2) {
            if (prev == COM_TIMER_NONE)
                pool->running = next;
            else
                t[prev].next = next;
            t[cur].next = pool->idle;
            pool->idle = cur;
        } else {
            // prev advances only over entries that stay, so the next removal links past all those
            // already taken out.
            prev = cur;
        }
        cur = next;
    }
}

u8 COM_RestartTimer(COM_TIMER_POOL* pool, u8 key1, u8 key2, u8 id)
{
    std::lock_guard<std::mutex> guard(timerLock());
    // Stop and start happen under one lock, so no other operation sees the timer missing. The
    // freed entry heads the idle list and is taken again at once, so extra must be read before it
    // is overwritten. If no such timer runs, one is started with extra 0.
    COM_TIMER* old = deleteLocked(pool, key1, key2, id);
    u8 extra = old ? old->extra : 0;
    return assignLocked(pool, key1, key2, id, extra);
}

// A timer that has expired but still waits in the time-out list counts as not running.
u8 COM_IsTimerRunning(COM_TIMER_POOL* pool, u8 key1, u8 key2, u8 id)
{
    std::lock_guard<std::mutex> guard(timerLock());
    const COM_TIMER* t = pool->entries;
    for (u8 cur = pool->running; cur != COM_TIMER_NONE; cur = t[cur].next)
        if (t[cur].key1 == key1 && t[cur].key2 == key2 && t[cur].id == id)
            return 1;
    return 0;
}

u8 COM_CheckTimerAndMoveToTOutQ(COM_TIMER_POOL* pool)
{
    std::lock_guard<std::mutex> guard(timerLock());
    COM_TIMER* t = pool->entries;
    u16 now = nowTick();
    u8 moved = 0;
    // The running list is sorted, so the scan can stop at the first timer with ticks left.
    // Appending at the tail keeps the time-out list in order of expiry, even when one scan catches
    // up on several ticks.
    while (pool->running != COM_TIMER_NONE && remaining(t[pool->running], now) <= 0) {
        u8 i = pool->running;
        pool->running = t[i].next;
        t[i].next = COM_TIMER_NONE;
        if (pool->toutHead == COM_TIMER_NONE)
            pool->toutHead = i;
        else
            t[pool->toutTail].next = i;
        pool->toutTail = i;
        moved = 1;
    }
    return moved;
}

// The entry stays at the head of the time-out list. The owner must follow with
// COM_MoveToTimerPoolFromTOutQ, or the next call returns the same timer again.
u8 COM_GetTimerBlock(COM_TIMER_POOL* pool, COM_TIMER* out)
{
    std::lock_guard<std::mutex> guard(timerLock());
    if (pool->toutHead == COM_TIMER_NONE)
        return 0;
    *out = pool->entries[pool->toutHead];
    return 1;
}

void COM_MoveToTimerPoolFromTOutQ(COM_TIMER_POOL* pool)
{
    std::lock_guard<std::mutex> guard(timerLock());
    u8 i = pool->toutHead;
    if (i == COM_TIMER_NONE)
        return;
    COM_TIMER* t = pool->entries;
    // Read before the link is reused for the idle list. An empty time-out list makes the whole
    // call do nothing.
    pool->toutHead = t[i].next;
    if (pool->toutHead == COM_TIMER_NONE)
        pool->toutTail = COM_TIMER_NONE;
    t[i].next = pool->idle;
    pool->idle = i;
}
