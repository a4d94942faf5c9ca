// The records waiting in a System V message queue as this process's senders and receivers
// count them. Loops that look at a queue every few milliseconds ask the count first and skip
// the kernel call when the queue is empty; a receiver may also sleep until a sender of this
// process posts (or a bound passes).
//
// The count starts from the queue's own message count when the queue is taken (records an
// earlier run left are still read). Records another process puts in never pass through this
// count: a queue the count finds empty is still asked once every g_dwMsgQOthersAskMs, so
// that such a record is read within about that bound. The clock for it is read about four
// times a bound at the pace the reader kept since its last read (a look in between costs
// one count), so a reader that slows down all at once is asked at most MSGQ_MAX_LOOKS of its
// new passes late, once. A queue that other processes write as a matter of course
// (openToOthers) is always asked.
#ifndef VEXA_PLATFORM_MSGQ_COUNT_H
#define VEXA_PLATFORM_MSGQ_COUNT_H

#include "platform/types.h"

// How often a queue the count finds empty is asked all the same (ms of the monotonic clock,
// 100); 0 never.
extern u32 g_dwMsgQOthersAskMs;

// The most looks at a queue between two reads of the clock.
#define MSGQ_MAX_LOOKS 16u

class MsgQueueCount {
public:
    // Takes the queue qid (-1: none, nothing is ever waiting) and starts from its count.
    void start(int qid, bool openToOthers = false);
    // Before a send of one record: a record is counted before it can be in the queue, so a
    // receiver that takes it at once still finds it counted.
    void sending();
    // After that send succeeded: a post (wakes the receivers sleeping in waitPost).
    void sent();
    // After that send failed: the record counted by sending() is taken back.
    void unsent();
    // After a successful receive of one record.
    void taken();
    // A send or receive found the queue gone under its id: from now on it is always asked,
    // so the failing call keeps reporting it.
    void broken();
    // False when this process's count finds the queue empty and no ask for other processes'
    // records is due: no need to ask the kernel.
    bool mayHold() const;
    // Records counted as waiting (for tests).
    i32 waiting() const;
    // The looks to skip before the clock is next read, when `looks` looks took spanMs ms of
    // the clock: about a quarter of the bound everyMs at that pace, 0 to MSGQ_MAX_LOOKS - 1.
    static u32 skipsFor(u32 looks, u32 spanMs, u32 everyMs);

    // Posts so far (successful sends, sent()); a receiver notes them before it looks.
    u32 posts() const;
    // Sleeps until posts() differs from seen or waitUs microseconds of the monotonic clock
    // have passed, one system call. True when something was posted.
    bool waitPost(u32 seen, u32 waitUs);
    // Receivers now sleeping in waitPost (for tests).
    u32 sleepers() const;

private:
    i32 queued_ = 0;
    u32 posts_ = 0; // the futex word the sleepers wait on
    u32 sleepers_ = 0;
    u8 alwaysAsk_ = 0;
    mutable u32 askAt_ = 0;  // when an empty queue is next asked, ms of the monotonic clock
    mutable u32 readAt_ = 0; // when the clock was last read for it
    mutable u32 stride_ = 0; // looks skipped after that read
    mutable u32 skips_ = 0;  // of those, still to skip
};

#endif
