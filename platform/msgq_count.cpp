#include "platform/msgq_count.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The futex call with the C library's own timespec: a 32-bit board whose C library keeps a
// 64-bit time_t needs the time64 form of the call.
long futexCall(u32* word, int op, u32 val, const struct timespec* rel)
{
#if defined(SYS_futex_time64)
    if (sizeof(time_t) > sizeof(long))
        return syscall(SYS_futex_time64, word, op, val, rel, nullptr, 0);
#endif
#if defined(SYS_futex)
    return syscall(SYS_futex, word, op, val, rel, nullptr, 0);
#else
    return syscall(SYS_futex_time64, word, op, val, rel, nullptr, 0);
#endif
}

// The ask's bound is 100 ms: the clock's tick (a few ms) is fine enough, and its coarse form
// is read without the time counter, which an idle pass of every loop would otherwise pay for.
u32 monoMs()
{
    struct timespec ts;
#if defined(CLOCK_MONOTONIC_COARSE)
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0)
#endif
        clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u32>(ts.tv_sec) * 1000u + static_cast<u32>(ts.tv_nsec / 1000000L);
}

} // namespace

u32 g_dwMsgQOthersAskMs = 100;

void MsgQueueCount::start(int qid, bool openToOthers)
{
    i32 n = 0;
    struct msqid_ds ds;
    if (qid >= 0 && msgctl(qid, IPC_STAT, &ds) == 0)
        n = static_cast<i32>(ds.msg_qnum); // what an earlier run left in it
    __atomic_store_n(&queued_, n, __ATOMIC_SEQ_CST);
    u32 now = monoMs();
    __atomic_store_n(&readAt_, now, __ATOMIC_RELAXED);
    __atomic_store_n(&stride_, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&skips_, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&askAt_, now + g_dwMsgQOthersAskMs, __ATOMIC_SEQ_CST);
    __atomic_store_n(&alwaysAsk_, static_cast<u8>(openToOthers ? 1 : 0), __ATOMIC_SEQ_CST);
}

namespace {

// Never below zero: a record taken while the count stood at zero was another process's, and a
// count below zero would hide this process's next record until the next ask.
void takeOne(i32* queued)
{
    i32 n = __atomic_load_n(queued, __ATOMIC_SEQ_CST);
    while (n > 0 && !__atomic_compare_exchange_n(queued, &n, n - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
}

} // namespace

void MsgQueueCount::sending() { __atomic_add_fetch(&queued_, 1, __ATOMIC_SEQ_CST); }

void MsgQueueCount::sent()
{
    __atomic_add_fetch(&posts_, 1u, __ATOMIC_SEQ_CST);
    // A sleeper counts itself in before it compares posts: it is either seen here or sees
    // the new posts itself (and the kernel compares the word again before it sleeps).
    if (__atomic_load_n(&sleepers_, __ATOMIC_SEQ_CST) != 0)
        futexCall(&posts_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

void MsgQueueCount::unsent() { takeOne(&queued_); }

// Every record of this process was counted before it could be taken, so the count is at zero
// here only when the record was another process's.
void MsgQueueCount::taken() { takeOne(&queued_); }

void MsgQueueCount::broken() { __atomic_store_n(&alwaysAsk_, static_cast<u8>(1), __ATOMIC_SEQ_CST); }

u32 MsgQueueCount::skipsFor(u32 looks, u32 spanMs, u32 everyMs)
{
    u32 aim = everyMs / 4u ? everyMs / 4u : 1u;
    // A span the coarse clock did not see pass: the reader is faster than its tick.
    u64 n = spanMs ? static_cast<u64>(looks) * aim / spanMs : static_cast<u64>(looks) * 2u;
    if (n > MSGQ_MAX_LOOKS)
        n = MSGQ_MAX_LOOKS;
    return n > 1 ? static_cast<u32>(n) - 1u : 0u;
}

bool MsgQueueCount::mayHold() const
{
    if (__atomic_load_n(&alwaysAsk_, __ATOMIC_SEQ_CST) != 0 || __atomic_load_n(&queued_, __ATOMIC_SEQ_CST) > 0)
        return true;
    u32 every = __atomic_load_n(&g_dwMsgQOthersAskMs, __ATOMIC_RELAXED);
    if (every == 0)
        return false;
    // The clock's data is rewritten on every tick, so a look after a sleep mostly finds it
    // gone from the cache: the looks between two reads only count down. Two readers at once
    // may skip a look more or less, never more than a stride.
    u32 left = __atomic_load_n(&skips_, __ATOMIC_RELAXED);
    if (left != 0) {
        __atomic_store_n(&skips_, left - 1u, __ATOMIC_RELAXED);
        return false;
    }
    // In user space: an idle pass still makes no system call. One caller per bound wins the
    // ask.
    u32 now = monoMs();
    u32 looks = __atomic_load_n(&stride_, __ATOMIC_RELAXED) + 1u;
    u32 skips = skipsFor(looks, now - __atomic_load_n(&readAt_, __ATOMIC_RELAXED), every);
    __atomic_store_n(&readAt_, now, __ATOMIC_RELAXED);
    __atomic_store_n(&stride_, skips, __ATOMIC_RELAXED);
    __atomic_store_n(&skips_, skips, __ATOMIC_RELAXED);
    u32 due = __atomic_load_n(&askAt_, __ATOMIC_SEQ_CST);
    if (static_cast<i32>(now - due) < 0)
        return false;
    return __atomic_compare_exchange_n(&askAt_, &due, now + every, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

i32 MsgQueueCount::waiting() const { return __atomic_load_n(&queued_, __ATOMIC_SEQ_CST); }

u32 MsgQueueCount::posts() const { return __atomic_load_n(&posts_, __ATOMIC_SEQ_CST); }

bool MsgQueueCount::waitPost(u32 seen, u32 waitUs)
{
    __atomic_add_fetch(&sleepers_, 1u, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&posts_, __ATOMIC_SEQ_CST) == seen && waitUs > 0) {
        // A relative bound: the futex measures it on the monotonic clock.
        struct timespec rel;
        rel.tv_sec = static_cast<time_t>(waitUs / 1000000u);
        rel.tv_nsec = static_cast<long>(waitUs % 1000000u) * 1000L;
        futexCall(&posts_, FUTEX_WAIT_PRIVATE, seen, &rel);
    }
    __atomic_sub_fetch(&sleepers_, 1u, __ATOMIC_SEQ_CST);
    return __atomic_load_n(&posts_, __ATOMIC_SEQ_CST) != seen;
}

u32 MsgQueueCount::sleepers() const { return __atomic_load_n(&sleepers_, __ATOMIC_SEQ_CST); }
