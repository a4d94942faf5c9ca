// The main control board's address as the application keeps it. The lookup through which
// the packet protocol sends straight to the main board's MAC address (GetRavn_MacSearch) is
// the protocol's upcall, implemented in gw_upcalls.cpp.
#ifndef VEXA_GATEWAY_RAVN_ADDR_H
#define VEXA_GATEWAY_RAVN_ADDR_H

#include "platform/types.h"
#include "protocol/pt_upcalls.h"

extern char g_szRAVPIpAddr[20];  // dotted text (at most 15 characters)
extern u32 g_dwRAVPIpAddr;       // network order
extern char g_szRAVPMacAddr[20]; // 12 lower-case hexadecimal digits, or empty
extern u8 g_oRAVPMacAddr[6];

#endif
