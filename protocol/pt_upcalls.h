// Calls of the packet protocol up into the application above it. The protocol declares them
// here; the application implements them (gateway/gw_upcalls.cpp), and the protocol's tests
// link a fake of them (protocol/test/pt_upcalls_fixture.cpp).
#ifndef VEXA_PROTOCOL_PT_UPCALLS_H
#define VEXA_PROTOCOL_PT_UPCALLS_H

#include "platform/types.h"

// 1 with the main board's MAC in mac when direct sending is on, *ipHostOrder is the main
// board's configured address and its MAC is known; else 0 with mac untouched. Reads the
// settings without a lock.
i32 GetRavn_MacSearch(const u32* ipHostOrder, u8 mac[6]);

#endif
