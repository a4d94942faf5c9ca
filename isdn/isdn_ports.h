// Per-port facts that the gateway application sets from the main board's commands and the
// ISDN stack reads: blocked ports, the port carrying PPP, the start of the links and the
// LED order. Single bytes written in one store and read without a lock.
#ifndef VEXA_ISDN_ISDN_PORTS_H
#define VEXA_ISDN_ISDN_PORTS_H

#include "platform/board_state.h"

extern u8 g_oBlkChannel[GW_MAX_PORTS]; // 0 free, 1 block ordered while busy, 2 blocked
extern u8 g_PPPch;                     // the port carrying PPP
extern volatile u8 G_link_est_start;   // set by the first line-attributes command
extern volatile u8 g_oLedControl;      // LED flash order of the main board

#endif
