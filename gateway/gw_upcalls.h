// The gateway application's side of the lower layers' upcalls: declared in
// isdn/isdn_upcalls.h and protocol/pt_upcalls.h, implemented in gw_upcalls.cpp.
//
// An event of the ISDN stack goes to the main board as an IPKTS event message
// (GW_SendPortEvent) once the main board's address is known.
#ifndef VEXA_GATEWAY_GW_UPCALLS_H
#define VEXA_GATEWAY_GW_UPCALLS_H

#include "isdn/isdn_upcalls.h"
#include "protocol/pt_upcalls.h"

#endif
