// The recorded restart: the reason goes into the five-entry reset history ("RESET_CNT",
// "RESET_01".."RESET_05"), the store is committed and the thread waits for the hardware
// watchdog to reset the board.
#ifndef VEXA_GATEWAY_GW_RESET_H
#define VEXA_GATEWAY_GW_RESET_H

#include "platform/types.h"

// Records and restarts. Returns only when the restart wait has been replaced (tests).
void reset_gw(const char* reason);

// A restart decided without a record: stop pulsing the watchdog for good and wait for the
// hardware watchdog to reset the board. Never returns.
[[noreturn]] void GW_WaitForWatchdogReset();

// The wait of a restart the application decides (replaceable by tests, which cannot wait
// for a watchdog): by default GW_WaitForWatchdogReset.
extern void (*g_pfnGwRestartWait)();

#endif
