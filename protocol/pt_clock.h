// The protocol's clock: intervals run on the monotonic clock, so that setting the time of day
// (the board takes it from the main board) never stalls or rushes retransmissions.
#ifndef VEXA_PROTOCOL_PT_CLOCK_H
#define VEXA_PROTOCOL_PT_CLOCK_H

#include "platform/types.h"

struct PtTime {
    i32 sec;
    i32 usec;
};

void ptClockNow(PtTime* t);
// Tests replace the source to step time by hand; nullptr restores the monotonic clock.
void ptClockSetSource(void (*source)(PtTime*));

#endif
