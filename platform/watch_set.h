// A few descriptors watched for input in one epoll set that is kept between waits, so that a
// wait that finds nothing looks at none of them. Each descriptor comes with a stamp that
// changes when its number may now stand for a file opened again; a changed number or stamp
// makes the set anew on the next wait.
#ifndef VEXA_PLATFORM_WATCH_SET_H
#define VEXA_PLATFORM_WATCH_SET_H

#include "platform/types.h"

class WatchSet {
public:
    static constexpr int kSlots = 4;
    WatchSet() = default;
    ~WatchSet();
    WatchSet(const WatchSet&) = delete;
    WatchSet& operator=(const WatchSet&) = delete;

    // What slot (0 to kSlots-1) watches: fd, or nothing for -1.
    void watch(int slot, int fd, u32 stamp);
    // Waits at most ms for input: bit i set when slot i's descriptor is readable, 0 after the
    // time-out (or an interrupted wait); -1 when no set can be had (the caller waits as it
    // would without one).
    int wait(int ms);

private:
    int ep_ = -1;
    bool dirty_ = true;
    int fd_[kSlots] = {-1, -1, -1, -1};
    u32 stamp_[kSlots] = {};
};

#endif
