// The DSP library's calls into the application, implemented above it (gateway/). They run
// on the library's receive thread (or its timer thread for time-outs) and must not block:
// a blocked hook stops all DSP reception.
#ifndef VEXA_VDSP_VDSP_UPCALLS_H
#define VEXA_VDSP_VDSP_UPCALLS_H

#include "platform/types.h"
#include "vdsp/gtl.h"

// Sees every message of the response path before the library does, the time-out marker
// (a message without a fifo) included, which it ignores. Nonzero: the message's first
// command was the answer to the application's own command (same channel, index and
// function code) and was taken; the library then leaves the message alone, so that one
// answer never ends two waits.
u32 vp_gtlReadCB(u32 deviceId, const GtlMsg* msg);

// The DSP's Ethernet link event: 1 up, 0 down. The result is not used.
i32 Check_Link_Staus(u8 linkState);

#endif
