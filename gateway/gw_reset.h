// The recorded restart: the reason goes into the five-entry reset history ("RESET_CNT",
// "RESET_01".."RESET_05"), the store is committed and the thread waits for the hardware
// watchdog to reset the board.
#ifndef VEXA_GATEWAY_GW_RESET_H
#define VEXA_GATEWAY_GW_RESET_H

#include "platform/types.h"

// Records and restarts. Returns only when the restart wait has been replaced (tests).
void reset_gw(const char* reason);

#endif
