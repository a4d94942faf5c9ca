/*
 * Gives the time in seconds and whole microseconds, from the monotonic clock unless another source
 * has been set.
 */
#include "protocol/pt_clock.h"

#include <time.h>

namespace {
void (*g_pfnClockSource)(PtTime*) = nullptr;
}

void ptClockNow(PtTime* t)
{
    if (g_pfnClockSource != nullptr) {
        g_pfnClockSource(t);
        return;
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    t->sec = (i32)ts.tv_sec;
    t->usec = (i32)(ts.tv_nsec / 1000);
}

void ptClockSetSource(void (*source)(PtTime*)) { g_pfnClockSource = source; }
