// Calls of the ISDN stack up into the application above it. The stack declares them here;
// the application implements them (gateway/gw_upcalls.cpp), and the stack's tests link a
// fake of them (isdn/test/isdn_upcalls_fixture.cpp).
#ifndef VEXA_ISDN_ISDN_UPCALLS_H
#define VEXA_ISDN_ISDN_UPCALLS_H

#include "platform/types.h"

// An event for the port to the main board: length data bytes as its element area. Nothing
// is sent for a blocked port (g_oBlkChannel[port] == 2) or a port outside the tables.
// Callable from any thread.
void VEXB_SendEventToRAVP(u8 port, u8 event, u16 length, const u8* data);

// Marks the port's voice connection for release on the main loop's next pass. Returns the
// port.
u8 Gateway_Destroy_Channel(u8 port);

#endif
