// The fake of the packet protocol's upcalls that the protocol's tests and its board driver
// link instead of the gateway application: the main board's address and MAC for the
// direct-send lookup are set here.
#ifndef VEXA_PROTOCOL_TEST_PT_UPCALLS_FAKE_H
#define VEXA_PROTOCOL_TEST_PT_UPCALLS_FAKE_H

#include "platform/types.h"
#include "protocol/pt_upcalls.h"

extern u8 ptFakeDirectSend; // direct sending on
extern u32 ptFakeRavnIp;    // the main board's address, host order; 0 none
extern u8 ptFakeRavnMac[6]; // its MAC; all zero while unknown

#endif
