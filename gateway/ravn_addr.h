// The main control board's address as the application keeps it, and the lookup through which
// the packet protocol sends straight to the main board's MAC address.
#ifndef VEXA_GATEWAY_RAVN_ADDR_H
#define VEXA_GATEWAY_RAVN_ADDR_H

#include "platform/types.h"

extern char g_szRAVPIpAddr[20];  // dotted text (at most 15 characters)
extern u32 g_dwRAVPIpAddr;       // network order
extern char g_szRAVPMacAddr[20]; // 12 lower-case hexadecimal digits, or empty
extern u8 g_oRAVPMacAddr[6];

// 1 with the main board's MAC in mac when direct sending is on, *ipHostOrder is the main
// board's configured address and its MAC is known; else 0 with mac untouched. Reads the
// settings without a lock.
i32 GetRavn_MacSearch(const u32* ipHostOrder, u8 mac[6]);

#endif
