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

// The main board's address, every copy under one rule: the text (as given, at most 15
// characters), the network-order word (0 when the text is no dotted address), the store key
// "RAVPIPADDRESS" (written when the text is not empty; the store skips an equal value) and,
// when the word changed, the protocol's copy in host order with the current mask. True when
// the word changed. Start-up sets it from the stored text, the board attributes and the
// call-ID set from a command's element (GW_SetRavnIpAddr).
bool GW_SetRavnIpText(const char* text);
bool GW_SetRavnIpAddr(u32 netOrder);

#endif
