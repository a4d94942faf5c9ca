// The one-second timers on their thread: order, same-second passes, stopping, restarting
// from a timer function, and the utility layer's start and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

#include "vdsp/ut_log.h"
#include "vdsp/ut_timer.h"

namespace {

std::mutex g_lock;
std::condition_variable g_cv;
std::vector<uintptr_t> g_fired;
std::vector<pthread_t> g_threads;
UtTimer* g_again = nullptr;
int g_againLeft = 0;

void fired(uintptr_t arg)
{
    std::lock_guard<std::mutex> l(g_lock);
    g_fired.push_back(arg);
    g_threads.push_back(pthread_self());
    g_cv.notify_all();
}

// Starts itself again for one second, as long as it has rounds left.
void again(uintptr_t arg)
{
    fired(arg);
    if (--g_againLeft > 0)
        UT_StartTimer(g_again, 1, again, arg);
}

bool waitFor(size_t n, int seconds)
{
    std::unique_lock<std::mutex> l(g_lock);
    return g_cv.wait_for(l, std::chrono::seconds(seconds), [n] { return g_fired.size() >= n; });
}

} // namespace

TEST(UtTimer, TimersFireInExpiryOrderOnTheTimerThreadAndStopPreventsThem)
{
    ASSERT_EQ(0, UT_Init());
    UtTimer* t2 = UT_CreateTimer();
    UtTimer* t1 = UT_CreateTimer();
    UtTimer* t1b = UT_CreateTimer();
    UtTimer* stopped = UT_CreateTimer();
    g_again = UT_CreateTimer();
    ASSERT_TRUE(t2 && t1 && t1b && stopped && g_again);
    g_againLeft = 2;
    UT_StartTimer(t2, 2, fired, 2);
    UT_StartTimer(t1, 1, fired, 1);
    UT_StartTimer(t1b, 1, fired, 11);
    UT_StartTimer(stopped, 1, fired, 99);
    UT_StartTimer(g_again, 1, again, 50);
    UT_StopTimer(stopped);
    UT_StopTimer(nullptr);
    ASSERT_TRUE(waitFor(5, 6));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard<std::mutex> l(g_lock);
        // 1, 11 and the first round of 50 (all due in the same second) before 2; the second
        // round of 50 a second after its first.
        ASSERT_EQ(5u, g_fired.size());
        std::vector<uintptr_t> firstSecond(g_fired.begin(), g_fired.begin() + 3);
        std::sort(firstSecond.begin(), firstSecond.end());
        EXPECT_EQ((std::vector<uintptr_t>{1, 11, 50}), firstSecond);
        EXPECT_NE(g_fired.end(), std::find(g_fired.begin() + 3, g_fired.end(), 2u));
        EXPECT_EQ(g_fired.end(), std::find(g_fired.begin(), g_fired.end(), 99u));
        for (pthread_t th : g_threads)
            EXPECT_FALSE(pthread_equal(th, pthread_self()));
    }
    UT_StopTimer(t1); // after it fired: nothing
    UT_DeleteTimer(t1);
    UT_DeleteTimer(t2);
    UT_DeleteTimer(t1b);
    UT_DeleteTimer(stopped);
    UT_DeleteTimer(g_again);

    // Pending timers at the close go with the queue, records and all (the sanitizer build
    // sees no leak), once each also when a record was started twice and so queued twice.
    UtTimer* pending = UT_CreateTimer();
    UtTimer* twice = UT_CreateTimer();
    UT_StartTimer(pending, 30, fired, 7);
    UT_StartTimer(twice, 40, fired, 8);
    UT_StartTimer(twice, 20, fired, 8);
    EXPECT_EQ(3u, pstTimerQueue_g->count);
    EXPECT_EQ(0, UT_Close());
    EXPECT_EQ(nullptr, pstTimerQueue_g);
}

TEST(UtTimer, NullRecordsAreRefused)
{
    testing::internal::CaptureStdout();
    UT_StartTimer(nullptr, 1, fired, 0);
    fflush(stdout);
    EXPECT_EQ("Timer Data passed is NULL", testing::internal::GetCapturedStdout());
    UT_DeleteTimer(nullptr);
}
