/*
 * Slots record descriptors, and the next wait rebuilds the epoll set if a record changed. The set
 * is owned here and closed on rebuild or destruction. Ready slots come back as bits.
 */
#include "platform/watch_set.h"

#include <sys/epoll.h>
#include <unistd.h>

WatchSet::~WatchSet()
{
    if (ep_ >= 0)
        close(ep_);
}

void WatchSet::watch(int slot, int fd, u32 stamp)
{
    if (slot < 0 || slot >= kSlots || (fd_[slot] == fd && stamp_[slot] == stamp))
        return;
    fd_[slot] = fd;
    stamp_[slot] = stamp;
    dirty_ = true;
}

int WatchSet::wait(int ms)
{
    if (dirty_) {
        dirty_ = false;
        if (ep_ >= 0)
            close(ep_);
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < kSlots && ep_ >= 0; i++) {
            if (fd_[i] < 0)
                continue;
            struct epoll_event e = {};
            e.events = EPOLLIN;
            // Slot 2 carries 4, so events can simply be ORed together.
            e.data.u32 = 1u << i;
            if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd_[i], &e) != 0) {
                close(ep_);
                // Ends the loop; later waits return -1 until a slot changes.
                ep_ = -1;
            }
        }
    }
    if (ep_ < 0)
        return -1;
    struct epoll_event ev[kSlots];
    int n = epoll_wait(ep_, ev, kSlots, ms);
    int bits = 0;
    for (int i = 0; i < n; i++)
        bits |= static_cast<int>(ev[i].data.u32);
    return bits;
}
