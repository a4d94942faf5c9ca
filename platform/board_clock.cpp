/*
 * Reads add one mutex-guarded microsecond offset to the host's clock; setting the time replaces
 * only that offset, so later reads advance with the host.
 */
#include "platform/board_clock.h"

#include <cstdint>
#include <mutex>

namespace {

std::mutex s_lock; // a 64-bit store is not one step on the 32-bit board
int64_t s_offsetUs = 0;

int64_t hostNowUs()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

} // namespace

void brd_gettimeofday(struct timeval* tv)
{
    if (!tv)
        return;
    int64_t off;
    {
        std::lock_guard<std::mutex> g(s_lock);
        off = s_offsetUs;
    }
    int64_t us = hostNowUs() + off;
    int64_t s = us / 1000000, r = us % 1000000;
    // Division truncates toward zero, so times before the epoch borrow a second: -1 us gives s=0,
    // r=-1, then s=-1, r=999999.
    if (r < 0) {
        r += 1000000;
        s--;
    }
    tv->tv_sec = (time_t)s;
    tv->tv_usec = (suseconds_t)r;
}

time_t brd_time()
{
    struct timeval tv;
    brd_gettimeofday(&tv);
    return tv.tv_sec;
}

void brd_settime(time_t when)
{
    // Widened before multiplying, because the product would overflow a 32-bit time_t.
    int64_t off = (int64_t)when * 1000000 - hostNowUs();
    std::lock_guard<std::mutex> g(s_lock);
    s_offsetUs = off;
}
