// The board's time of day. The main board sends the date; a process on this machine must
// never set the host's clock, so the board keeps an offset to the host's clock and every
// time-of-day read of the board's software goes through here. Intervals use the monotonic
// clock and never come here.
#ifndef VEXA_PLATFORM_BOARD_CLOCK_H
#define VEXA_PLATFORM_BOARD_CLOCK_H

#include <sys/time.h>
#include <time.h>

// The board's time of day (seconds and microseconds since the epoch).
void brd_gettimeofday(struct timeval* tv);
// Its whole seconds.
time_t brd_time();
// Makes the board's time of day `when` now (microseconds 0).
void brd_settime(time_t when);

#endif
