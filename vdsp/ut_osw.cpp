// Thin wrappers over the operating system's semaphores, mutexes, threads and clock.
// Semaphore time limits are measured on the monotonic clock: the board's time of day is
// stepped when the main board sets the date, which must not stretch or cut a wait.
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/board_clock.h"
#include "vdsp/ut_log.h"
#include "vdsp/ut_util.h"

// The semaphore lives on the heap and is shared by the threads of this process only. Release it
// with UT_SemDestroy.
SSem UT_SemInit(u32 initial)
{
    SSem s = static_cast<SSem>(calloc(1, sizeof(*s)));
    if (!s)
        return nullptr;
    if (sem_init(&s->sem, 0, initial) != 0) {
        free(s);
        return nullptr;
    }
    return s;
}

// Returns 0 once the semaphore is taken, and -1 for a null semaphore, an expired limit or another
// failure, without telling them apart.
i32 UT_SemWait(SSem sem, u32 limitMs)
{
    if (!sem) {
        UT_ErrorLog(UT_MOD_UTIL, "UT_SemWait:SSem pointer is NULL\n");
        return -1;
    }
    int rc;
    if (limitMs == UT_WAIT_FOREVER) {
        // A signal handler can interrupt the wait with EINTR; returning then would let the caller
        // go on without holding the semaphore.
        do {
            rc = sem_wait(&sem->sem);
        } while (rc != 0 && errno == EINTR);
        return rc == 0 ? 0 : -1;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The deadline in whole milliseconds of now plus the limit, carried into seconds.
    u64 ms = (u64)(now.tv_nsec / 1000000) + limitMs % 1000;
    // The carry keeps tv_nsec below one second, as the call demands. At 10.700 s with a limit of
    // 1500 ms, ms is 700 + 500 = 1200, so the deadline is 10 + 1 + 1 = 12 s and 200000000 ns.
    timespec dl;
    dl.tv_sec = now.tv_sec + (time_t)(limitMs / 1000) + (time_t)(ms / 1000);
    dl.tv_nsec = (long)((ms % 1000) * 1000000);
    // The deadline is absolute, so a retry after a signal does not lengthen the wait.
    do {
        rc = sem_clockwait(&sem->sem, CLOCK_MONOTONIC, &dl);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

// Polls for up to spinUs before sleeping, which spares a sleep and wake-up when the post is close.
// After that it waits without limit; spinUs is no timeout. A null semaphore goes straight to
// UT_SemWait, which reports it.
i32 UT_SemWaitSoon(SSem sem, u32 spinUs)
{
    if (sem && UT_ManyCpus() && spinUs > 0) {
        // On one processor the poster cannot run while we look: sleep at once there.
        u64 start = UT_MonotonicUs();
        do {
            if (sem_trywait(&sem->sem) == 0)
                return 0;
        } while (UT_MonotonicUs() - start < spinUs);
    }
    return UT_SemWait(sem, UT_WAIT_FOREVER);
}

i32 UT_SemPost(SSem sem)
{
    if (!sem) {
        UT_ErrorLog(UT_MOD_UTIL, "UT_SemPost:SSem pointer is NULL\n");
        return -1;
    }
    return sem_post(&sem->sem) == 0 ? 0 : -1;
}

// No thread may be waiting on the semaphore or use it afterwards.
void UT_SemDestroy(SSem sem)
{
    if (!sem)
        return;
    sem_destroy(&sem->sem);
    free(sem);
}

UtMutex UT_MutexInit()
{
    UtMutex m = static_cast<UtMutex>(calloc(1, sizeof(pthread_mutex_t)));
    if (!m)
        return nullptr;
    if (pthread_mutex_init(m, nullptr) != 0) {
        free(m);
        return nullptr;
    }
    return m;
}

void UT_MutexDestroy(UtMutex m)
{
    if (m)
        pthread_mutex_destroy(m);
}

// Returns 0 with the mutex held, -1 for a null mutex, or the positive error number of the pthread
// call.
i32 UT_MutexLock(UtMutex m)
{
    if (!m)
        return -1;
    int rc = pthread_mutex_lock(m);
    if (rc != 0)
        UT_ErrorLog(UT_MOD_UTIL, "ERROR while locking Mutex\n");
    return rc;
}

i32 UT_MutexUnLock(UtMutex m)
{
    if (!m)
        return -1;
    return pthread_mutex_unlock(m);
}

// Returns a heap-allocated handle, or null when there is no memory, no function or no thread could
// be started.
UtThread UT_ThreadCreate(UtThreadFn fn, void* arg)
{
    UtThread t = static_cast<UtThread>(calloc(1, sizeof(pthread_t)));
    if (!t)
        return nullptr;
    if (!fn || pthread_create(t, nullptr, fn, arg) != 0) {
        free(t);
        return nullptr;
    }
    return t;
}

// Like the two calls below, gives -1 for a null handle and otherwise the pthread result, 0 on
// success.
i32 UT_ThreadDetach(UtThread t) { return t ? pthread_detach(*t) : -1; }
i32 UT_ThreadCancel(UtThread t) { return t ? pthread_cancel(*t) : -1; }
i32 UT_ThreadJoin(UtThread t) { return t ? pthread_join(*t, nullptr) : -1; }
void UT_ThreadTestCancel() { pthread_testcancel(); }

// This is the board's time of day, which can jump; measure intervals with the monotonic functions.
// The nanoseconds are whole microseconds times 1000, at most 999999000, which fits a u32.
i32 UT_GetTimeOfDay(UtTimeVal* out)
{
    if (!out)
        return -1;
    timeval tv;
    brd_gettimeofday(&tv);
    int rc = 0;
    out->seconds = (u32)tv.tv_sec;
    out->nanoseconds = (u32)tv.tv_usec * 1000u;
    return rc;
}

u32 UT_MonotonicSeconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (u32)now.tv_sec;
}

bool UT_ManyCpus()
{
    // Asked once, at the first call, and kept. A failed query gives -1 and so counts as one
    // processor.
    static const bool many = sysconf(_SC_NPROCESSORS_ONLN) > 1;
    return many;
}

u64 UT_MonotonicUs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying: in 32 bits, microseconds would wrap after about 71 minutes.
    return (u64)now.tv_sec * 1000000u + (u64)now.tv_nsec / 1000u;
}

void* UT_calloc(u32 count, u32 size) { return calloc(count, size); }

i32 UT_IsLittleEndian()
{
    const u16 probe = 1;
    return *reinterpret_cast<const u8*>(&probe) == 1 ? 1 : 0;
}

// Changes the word only on a big-endian processor, where 0x11223344 becomes 0x44332211; elsewhere
// it is left alone.
void UT_BtoLl(u32* word)
{
    if (!word || UT_IsLittleEndian())
        return;
    UT_LOG(UT_MOD_ENGINE, 1, "VCORE_BigToLittleEndian: Swaping \n");
    u32 v = *word;
    *word = (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
