// The recorded restart: time and reason go into the five-entry reset history of the
// parameter store ("RESET_CNT", "RESET_01".."RESET_05"), then the board waits for the
// hardware watchdog.
#ifndef VEXA_GATEWAY_GW_RESET_H
#define VEXA_GATEWAY_GW_RESET_H

// Does not return on the board (the restart wait, g_pfnGwRestartWait, holds the calling
// thread until the reset); returns only when a test replaced that wait.
void reset_gw(const char* reason);

#endif
