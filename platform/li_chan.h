// What the print and the input channel tables have in common: a channel number's range, the
// table semaphore, and the message queue a channel opens.
#ifndef VEXA_PLATFORM_LI_CHAN_H
#define VEXA_PLATFORM_LI_CHAN_H

#include <mutex>
#include <semaphore.h>

#include "platform/li_print.h"
#include "platform/types.h"

inline bool li_ValidChannel(i32 ch) { return ch >= 0 && ch < LI_CHANNEL_COUNT; }

// The semaphore that guards a channel table. It is made on first use, also when a table
// operation comes before the initialisation (it then must not wait on a semaphore that was
// never made).
class LiTableLock {
public:
    // 0 when the semaphore is there, -1 when it could not be made.
    int init();
    void lock();
    void unlock();

private:
    std::once_flag once_;
    sem_t sem_;
    bool ready_ = false;
};

// A new owner-only queue with a fresh key and queueSize bytes of room; its id, or -1 when
// it could not be made.
int li_MakeQueue(i32 queueSize);

#endif
