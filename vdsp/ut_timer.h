// The DSP library's one-second timers and their thread, and the utility layer's start and
// stop. Expiries count whole seconds of the monotonic clock since the queue started (the
// board's time of day is stepped by the main board's clock orders).
#ifndef VEXA_VDSP_UT_TIMER_H
#define VEXA_VDSP_UT_TIMER_H

#include <cstdint>

#include "platform/types.h"
#include "vdsp/ut_util.h"

typedef void (*UtTimerFn)(uintptr_t arg);

// Owned by its creator; the timer thread never frees one.
typedef struct {
    u32 expiry;
    UtTimerFn fn;
    uintptr_t arg;
} UtTimer;

extern UtLinkList* pstTimerQueue_g;
extern UtMutex pstTimerMutex_g;
extern u32 ulBaseTime_g;

i32 UT_Init();
i32 UT_Close();
i32 UT_OSWInit();
i32 UT_OSWClose();
i32 UT_TimerInit();
void UT_TimerShutDown();
UtTimer* UT_CreateTimer();
void UT_StartTimer(UtTimer* timer, u32 seconds, UtTimerFn fn, uintptr_t arg);
void UT_StopTimer(UtTimer* timer);
void UT_DeleteTimer(UtTimer* timer);
void* UT_TimerThread(void*);

#endif
