// State of the gateway application that other threads read or write. The board's shared
// facts (platform/board_state.h) and the port flags the ISDN stack reads (isdn/isdn_ports.h)
// live in those lower layers; the gateway fills them at start-up.
#ifndef VEXA_GATEWAY_GW_GLOBALS_H
#define VEXA_GATEWAY_GW_GLOBALS_H

#include <atomic>

#include "gateway/gw_port.h"
#include "isdn/isdn_ports.h"
#include "platform/board_state.h"
#include "platform/types.h"

#endif
