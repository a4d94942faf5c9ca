// Start values of the ports' voice path state (gateway/gw_port.h) and the board's T.38 switch.
#ifndef VEXA_GATEWAY_GW_PORT_STATE_H
#define VEXA_GATEWAY_GW_PORT_STATE_H

#include <atomic>

#include "gateway/gw_globals.h"
#include "gateway/gw_port.h"

extern u8 g_T38Enable; // T.38 allowed by the main board

// Start values of every port below the board's port count.
void GW_ResetPortState(u8 ports);

#endif
