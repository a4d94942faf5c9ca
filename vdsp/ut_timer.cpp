// The timer queue: a keyed node list ascending by expiry under one mutex, and the thread
// that wakes every second and fires what is due, outside the mutex so that a timer
// function may start or stop timers.
#include "vdsp/ut_timer.h"

#include <cstdio>
#include <cstdlib>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "vdsp/ut_log.h"

UtLinkList* pstTimerQueue_g = nullptr;
UtMutex pstTimerMutex_g = nullptr;
u32 ulBaseTime_g = 0;

namespace {

UtThread g_timerThread = nullptr;
// The thread's one-second sleep, cut short by the shutdown (rather than cancelling the
// thread at an arbitrary point of a timer function).
std::mutex g_sleepLock;
std::condition_variable g_sleepCv;
bool g_stop = false;

u32 nowSeconds() { return UT_MonotonicSeconds() - ulBaseTime_g; }

} // namespace

void* UT_TimerThread(void*)
{
    for (;;) {
        fflush(stdout);
        {
            std::lock_guard<std::mutex> g(g_sleepLock);
            if (g_stop)
                break;
        }
        UT_MutexLock(pstTimerMutex_g);
        u32 r = UT_compare_first_entry(pstTimerQueue_g, nowSeconds());
        if (r == 255 || r == 2) {
            UT_MutexUnLock(pstTimerMutex_g);
            std::unique_lock<std::mutex> lk(g_sleepLock);
            g_sleepCv.wait_for(lk, std::chrono::seconds(1), [] { return g_stop; });
            continue;
        }
        // The function and its argument are taken while the queue is locked: once it is
        // unlocked the owner may delete the timer record.
        UtTimer* t = reinterpret_cast<UtTimer*>(UT_delete_node_beg(pstTimerQueue_g));
        UtTimerFn fn = t ? t->fn : nullptr;
        uintptr_t arg = t ? t->arg : 0;
        UT_MutexUnLock(pstTimerMutex_g);
        if (fn)
            fn(arg);
    }
    return nullptr;
}

i32 UT_TimerInit()
{
    pstTimerQueue_g = UT_create_linklist();
    if (!pstTimerQueue_g) {
        UT_ErrorLog(UT_MOD_UTIL, "Unable to initialize linklist for timer");
        return -1;
    }
    pstTimerMutex_g = UT_MutexInit();
    if (!pstTimerMutex_g) {
        UT_free_linklist(pstTimerQueue_g);
        pstTimerQueue_g = nullptr;
        return -1;
    }
    ulBaseTime_g = UT_MonotonicSeconds();
    {
        std::lock_guard<std::mutex> g(g_sleepLock);
        g_stop = false;
    }
    g_timerThread = UT_ThreadCreate(UT_TimerThread, nullptr);
    if (!g_timerThread) {
        UT_MutexDestroy(pstTimerMutex_g);
        free(pstTimerMutex_g);
        pstTimerMutex_g = nullptr;
        UT_free_linklist(pstTimerQueue_g);
        pstTimerQueue_g = nullptr;
        return -1;
    }
    return 0;
}

void UT_TimerShutDown()
{
    if (!pstTimerMutex_g)
        return;
    // What is still pending goes with the queue, the records too: nobody will fire or stop
    // them any more. A record started again while queued sits in the queue twice and is
    // freed once.
    UT_MutexLock(pstTimerMutex_g);
    while (pstTimerQueue_g && pstTimerQueue_g->first) {
        UtTimer* t = reinterpret_cast<UtTimer*>(UT_delete_node_beg(pstTimerQueue_g));
        if (!t)
            continue;
        while (pstTimerQueue_g->first && UT_delete_node(pstTimerQueue_g, reinterpret_cast<uintptr_t>(t)) != 0) {
        }
        free(t);
    }
    UT_MutexUnLock(pstTimerMutex_g);
    {
        std::lock_guard<std::mutex> g(g_sleepLock);
        g_stop = true;
    }
    g_sleepCv.notify_all();
    if (g_timerThread) {
        UT_ThreadJoin(g_timerThread);
        free(g_timerThread);
        g_timerThread = nullptr;
    }
    UT_MutexDestroy(pstTimerMutex_g);
    free(pstTimerMutex_g);
    pstTimerMutex_g = nullptr;
    UT_free_linklist(pstTimerQueue_g);
    pstTimerQueue_g = nullptr;
}

UtTimer* UT_CreateTimer()
{
    UtTimer* t = static_cast<UtTimer*>(calloc(1, sizeof(UtTimer)));
    if (!t)
        UT_ErrorLog(UT_MOD_UTIL, "Timer_create:No Memory Avilable");
    return t;
}

void UT_StartTimer(UtTimer* timer, u32 seconds, UtTimerFn fn, uintptr_t arg)
{
    if (!timer) {
        UT_ErrorLog(UT_MOD_UTIL, "Timer Data passed is NULL");
        return;
    }
    if (UT_MutexLock(pstTimerMutex_g) != 0)
        return;
    timer->expiry = nowSeconds() + seconds;
    timer->fn = fn;
    timer->arg = arg;
    if (UT_add_node_sorted_timer(pstTimerQueue_g, reinterpret_cast<uintptr_t>(timer), timer->expiry) != 0)
        UT_ErrorLog(UT_MOD_UTIL, "UT_StartTimer: Error While starting Timer\n");
    UT_MutexUnLock(pstTimerMutex_g);
}

void UT_StopTimer(UtTimer* timer)
{
    UT_LOG(UT_MOD_UTIL, 1, "UT_StopTimer: ENTRY\n");
    if (timer && UT_MutexLock(pstTimerMutex_g) == 0) {
        if (pstTimerQueue_g && pstTimerQueue_g->first)
            UT_delete_node(pstTimerQueue_g, reinterpret_cast<uintptr_t>(timer));
        UT_MutexUnLock(pstTimerMutex_g);
    }
    UT_LOG(UT_MOD_UTIL, 1, "UT_StopTimer: EXIT\n");
}

void UT_DeleteTimer(UtTimer* timer)
{
    if (!timer)
        return;
    if (UT_MutexLock(pstTimerMutex_g) == 0) {
        if (pstTimerQueue_g && pstTimerQueue_g->first)
            UT_delete_node(pstTimerQueue_g, reinterpret_cast<uintptr_t>(timer));
        UT_MutexUnLock(pstTimerMutex_g);
    }
    free(timer);
}

i32 UT_OSWInit()
{
    UT_TimerInit();
    return UT_InitLog();
}

i32 UT_OSWClose()
{
    UT_TimerShutDown();
    return UT_CloseLog();
}

i32 UT_Init() { return UT_OSWInit() < 0 ? -1 : 0; }

i32 UT_Close() { return UT_OSWClose(); }
