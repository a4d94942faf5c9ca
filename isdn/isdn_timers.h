// The ISDN stack's timer pools and the stack tick.
//
// Three fixed pools (layer 1: 8 entries, layers 2 and 3: 16 each) of entries linked by byte
// indices (16 = none). Each entry is in exactly one list: idle, running (sorted by expiry)
// or time-out (expired, in order of expiry, waiting to be drained by its layer's thread).
// The timer task advances TIME_TICK_10ms and scans every pool once per tick; the layers
// start, stop and drain their own pool. Every operation takes the pools' leaf lock.
//
// Results: 1 success, 0 failure (no idle entry, nothing found).
#ifndef VEXA_ISDN_ISDN_TIMERS_H
#define VEXA_ISDN_ISDN_TIMERS_H

#include "platform/types.h"

#define COM_TIMER_NONE 16 // "no entry" in every list link
#define L1_TIMER_COUNT 8
#define L2_TIMER_COUNT 16
#define L3_TIMER_COUNT 16
#define TIMER_COUNT 23 // entries of the timer constant table

// Timer ids: indices into tvalue / TCONST_NAME.
enum COM_TIMER_ID : u8 {
    T302 = 0,
    T303 = 1,
    T304 = 2,
    T305 = 3,
    T306 = 4,
    T308 = 5,
    T309 = 6,
    T310 = 7,
    T312 = 8,
    T313 = 9,
    T316 = 10,
    T318 = 11,
    T319 = 12,
    T322 = 13,
    T200 = 14,
    T201 = 15,
    T202 = 16,
    T203 = 17,
    T1 = 18,
    T2 = 19,
    T3 = 20,
    T_DR = 21,
    T2XX = 22,
};

typedef struct {
    u16 expiry; // tick at which the timer expires (low 16 bits of TIME_TICK_10ms)
    u8 key1;    // line (layers 1, 2) or port (layer 3); 127 when the pool is initialised
    u8 key2;    // TEI for T200/T203, 0 or 2 for T202, 255 for layers 1 and 3
    u8 next;    // next entry of the same list, COM_TIMER_NONE at the end
    u8 id;      // COM_TIMER_ID
    u8 extra;   // the owner's byte: retry count (layer 2), repeat flag (layer 3), 0 (layer 1)
    u8 spare;
} COM_TIMER;

typedef struct {
    COM_TIMER* entries;
    u8 idle;     // head of the idle list
    u8 running;  // head of the running list
    u8 toutHead; // head of the time-out list
    u8 toutTail; // tail of the time-out list
} COM_TIMER_POOL;

extern const char TCONST_NAME[TIMER_COUNT][5];
extern const u16 tvalue[TIMER_COUNT];

extern COM_TIMER L1_Timer[L1_TIMER_COUNT];
extern COM_TIMER L2_Timer[L2_TIMER_COUNT];
extern COM_TIMER L3_Timer[L3_TIMER_COUNT];
extern COM_TIMER_POOL L1_TmrBlk;
extern COM_TIMER_POOL L2_TmrBlk;
extern COM_TIMER_POOL L3_TmrBlk;

// The stack tick: +1 on every working pass of the timer task; TIME_TICK_50ms on every fifth.
extern volatile u32 TIME_TICK_10ms;
extern volatile u32 TIME_TICK_50ms;

void COM_InitTimers(COM_TIMER_POOL* pool, COM_TIMER* entries, u8 count);
u8 COM_AssignTimer(COM_TIMER_POOL* pool, u8 key1, u8 key2, u8 id, u8 extra);
// Stops the first running timer with these keys and id; returns the stopped entry (readable
// until it is reused) or nullptr. Expired timers waiting in the time-out list are not found.
COM_TIMER* COM_DeleteTimer(COM_TIMER_POOL* pool, u8 key1, u8 key2, u8 id);
void COM_DeleteAllTimer(COM_TIMER_POOL* pool, u8 key1, u8 key2);
u8 COM_RestartTimer(COM_TIMER_POOL* pool, u8 key1, u8 key2, u8 id);
u8 COM_IsTimerRunning(COM_TIMER_POOL* pool, u8 key1, u8 key2, u8 id);
// Once per tick per pool (timer task): moves every running timer whose expiry the tick has
// reached or passed to the time-out list. 1 when any moved.
u8 COM_CheckTimerAndMoveToTOutQ(COM_TIMER_POOL* pool);
// Copy of the first expired entry: 1, or 0 when none waits.
u8 COM_GetTimerBlock(COM_TIMER_POOL* pool, COM_TIMER* out);
// Returns the first expired entry to the idle list.
void COM_MoveToTimerPoolFromTOutQ(COM_TIMER_POOL* pool);
// Takes an idle entry out of the idle list: its index, or COM_TIMER_NONE.
u8 COM_GetIdleTimer(COM_TIMER_POOL* pool);

#endif
