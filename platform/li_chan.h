// What the print and the input channel tables have in common: a channel number's range, the
// table semaphore, and the message queue a channel opens.
#ifndef VEXA_PLATFORM_LI_CHAN_H
#define VEXA_PLATFORM_LI_CHAN_H

#include <atomic>
#include <mutex>
#include <semaphore.h>

#include "platform/li_print.h"
#include "platform/types.h"

inline bool li_ValidChannel(i32 ch) { return ch >= 0 && ch < LI_CHANNEL_COUNT; }

// A channel state change: op 0 sets the flag where v is set, op 1 keeps it only where v is.
inline void li_ChangeFlag(std::atomic<u8>& flag, u8 v, i32 op)
{
    flag = static_cast<u8>(op == 0 ? flag | v : flag & v);
}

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

// The largest record li_QueueSend and li_QueueReceive carry.
#define LI_QUEUE_RECORD_MAX 256

// Queues one record of n bytes (1..LI_QUEUE_RECORD_MAX) of message type type; with wait it
// waits for room, else a full queue refuses it. 0 queued, -1 not.
int li_QueueSend(int qid, long type, const void* data, u32 n, bool wait);
// Takes one record of message type type without waiting, cut to size bytes: its length, 0
// when none waits (or the queue is not there).
int li_QueueReceive(int qid, long type, void* out, u32 size);

#endif
