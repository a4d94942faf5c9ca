// Millisecond timers of the packet protocol: one list sorted by expiry, expiring only on the
// receive thread. Retransmission timers (user value 0xCAFE0000 | sequence number, user data
// the retransmission node) keep stop-and-wait order per destination address.
#ifndef VEXA_PROTOCOL_PT_TIMER_H
#define VEXA_PROTOCOL_PT_TIMER_H

#include <stdint.h>

#include "platform/types.h"
#include "protocol/pt_clock.h"

constexpr u32 PT_TMR_INVALID_ID = 0xFFFFFF00; // failure result of a registration
constexpr u32 PT_TMR_OVERLOAD_DROP = (u32)-15;
constexpr u32 PT_TMR_OVERLOAD_LAST_RESEND = (u32)-14;
constexpr u32 PT_TMR_OVERLOAD_LAST_TRY = (u32)-13;
constexpr u32 PT_TMR_RETX_TAG = 0xCAFE0000;
constexpr u32 PT_TMR_STC_POOL_SIZE = 60;

enum PtTmrInsertMode : u8 {
    PT_TMR_INSERT_PLAIN = 0,
    PT_TMR_INSERT_RELIABLE_FIRST = 1,
    PT_TMR_INSERT_RELIABLE_RESEND = 2,
};

// Insert results.
enum PtTmrInsertResult : u32 {
    PT_TMR_INS_FAILED = 0,
    PT_TMR_INS_PLAIN = 1,
    PT_TMR_INS_HELD = 2,  // a packet to the same destination waits: do not send now
    PT_TMR_INS_FIRST = 3, // nothing waits for that destination: send now
    PT_TMR_INS_MOVED = 4,
    PT_TMR_INS_ALONE = 5,
};

typedef i32 (*PtTmrCallback)(u32 timerId, u32 userValue, uintptr_t userData);

struct PtTmrNode {
    u32 id;
    PtTime regTime;
    PtTime expTime;
    u32 userValue;
    uintptr_t userData;
    i32 queue;
    PtTmrCallback callback;
    PtTmrNode* next;
};

i32 ptTmrInitialize();
i32 ptTmrTerminate();
u32 ptTmrRegister(u32 ms, u32 userValue, uintptr_t userData, i32 queueObject, PtTmrCallback cb, u8 insertMode,
                  u32* insertResult);
u32 ptTmrRegisterDrct(u32 ms, u32 userValue, uintptr_t userData, i32 queueObject, PtTmrCallback cb, u8 insertMode,
                      u32* insertResult);
i32 ptTmrKill(u32 timerId);
i32 ptTmrKillDrct(u32 timerId);
// srcAddrNet: the acknowledging source's address, network order.
i32 ptTmrKillReTx(u16 seq, u32 srcAddrNet, u32 releaseFollowers, uintptr_t* userDataOut);
i32 ptTmrKillReTxDrct(u16 seq, u32 srcAddrNet);
// A negative acknowledgement is matched on sequence number and source, as an acknowledgement.
i32 ptTmrPrioReTx(u16 seq, u32 srcAddrNet);
i32 ptTmrPrioReTxDrct(u16 seq, u32 srcAddrNet);
// Kills every retransmission timer whose node lies in [lo, hi): used when a store is wiped.
i32 ptTmrKillReTxInRange(uintptr_t lo, uintptr_t hi);
i32 ptTmrKillAllDrct();
void ptTmrAppTimerProcess();
i32 ptTmrSetSPOpInfo(u32 type, u32 threshold);
i32 ptTmrMSleep(u32 ms);

// Inspection for tests and traces: calls fn for each node in list order, under the lock.
void ptTmrForEach(void (*fn)(const PtTmrNode* node, void* ctx), void* ctx);
u32 ptTmrStcFreeCount();

#endif
