// State of the gateway application that other threads read or write. The board's shared
// facts (platform/board_state.h) and the port flags the ISDN stack reads (isdn/isdn_ports.h)
// live in those lower layers; the gateway fills them at start-up.
#ifndef VEXA_GATEWAY_GW_GLOBALS_H
#define VEXA_GATEWAY_GW_GLOBALS_H

#include <atomic>

#include "isdn/isdn_ports.h"
#include "platform/board_state.h"
#include "platform/types.h"

extern std::atomic<u8> g_oDestroyLineValue[GW_MAX_PORTS]; // 1: release the port's voice channel (set by layer 3)

#endif
