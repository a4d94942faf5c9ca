// The thread, mutex and semaphore wrappers: what they start and forward, and the error
// results where the bare calls would crash on a missing record.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include "gateway/gw_tc_thread.h"

namespace {

// Hands its argument back, so a join result equal to the argument shows that both the argument and
// the return value got through.
void* echo(void* arg) { return arg; }
// Ends one past its argument, so the joined value can't be mistaken for echo's; the argument must
// therefore point into an array, as marker does.
void* exitWith(void* arg) { tc_pthread_exit(static_cast<char*>(arg) + 1); }
void* post(void* arg)
{
    sem_post(static_cast<sem_t*>(arg));
    return nullptr;
}

// Waits for the semaphore with a bound on the monotonic clock.
bool waitPosted(sem_t* s)
{
    // sem_clockwait takes an absolute deadline, so the ten seconds are added to the current time
    // of the same clock it is told to use.
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += 10;
    return sem_clockwait(s, CLOCK_MONOTONIC, &end) == 0;
}

TEST(TcThread, MissingRecordsAreErrorsNotCrashes)
{
    pthread_t tid;
    EXPECT_EQ(EINVAL, initPthrAttr(nullptr));
    // The null attributes are not the error here, since a later test starts a thread with them;
    // the missing thread id is, and below it the missing body.
    EXPECT_EQ(EINVAL, tc_pthread_create(nullptr, nullptr, echo, nullptr));
    EXPECT_EQ(EINVAL, tc_pthread_create(&tid, nullptr, nullptr, nullptr));
    EXPECT_EQ(EINVAL, tc_pthread_mutex_init(nullptr, nullptr));
    EXPECT_EQ(EINVAL, tc_pthread_mutex_lock(nullptr));
    EXPECT_EQ(EINVAL, tc_pthread_mutex_unlock(nullptr));
    // The semaphore calls return -1 and put the reason in errno, so it is cleared before each one
    // to keep an earlier EINVAL from satisfying the check.
    errno = 0;
    EXPECT_EQ(-1, tc_sem_init(nullptr, 0, 1));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(-1, tc_sem_destroy(nullptr));
    EXPECT_EQ(EINVAL, errno);
    sem_t s;
    errno = 0;
    // The cast comes before the addition so that the sum is unsigned: where the maximum is
    // 2147483647, this asks for 2147483648 instead of overflowing an int.
    EXPECT_EQ(-1, tc_sem_init(&s, 0, (u32)SEM_VALUE_MAX + 1u));
    EXPECT_EQ(EINVAL, errno);
}

TEST(TcThread, StartedThreadsRunTheirBodyAndAreJoinedOrDetached)
{
    char marker[2] = {0, 0};
    pthread_attr_t attr;
    ASSERT_EQ(0, initPthrAttr(&attr));
    int state = -1;
    ASSERT_EQ(0, pthread_attr_getdetachstate(&attr, &state));
    EXPECT_EQ(PTHREAD_CREATE_JOINABLE, state);

    struct Row {
        const char* name;
        const pthread_attr_t* attr;
        void* (*body)(void*);
        void* expected;
    } rows[] = {
        {"given attributes, returned", &attr, echo, marker},
        {"default attributes, returned", nullptr, echo, marker},
        {"ended with tc_pthread_exit", &attr, exitWith, marker + 1},
    };
    for (const Row& r : rows) {
        pthread_t tid;
        ASSERT_EQ(0, tc_pthread_create(&tid, r.attr, r.body, marker)) << r.name;
        void* result = nullptr;
        ASSERT_EQ(0, pthread_join(tid, &result)) << r.name;
        EXPECT_EQ(r.expected, result) << r.name;
    }

    sem_t done;
    ASSERT_EQ(0, tc_sem_init(&done, 0, 0));
    pthread_t tid;
    ASSERT_EQ(0, tc_pthread_create(&tid, &attr, post, &done));
    // A detached thread can't be joined, so the semaphore is the only sign that its body ran.
    EXPECT_EQ(0, tc_pthread_detach(tid));
    EXPECT_TRUE(waitPosted(&done));
    // started detached: it posts and cleans up after itself
    ASSERT_EQ(0, pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED));
    ASSERT_EQ(0, tc_pthread_create(&tid, &attr, post, &done));
    EXPECT_TRUE(waitPosted(&done));
    pthread_attr_destroy(&attr);
    EXPECT_EQ(0, tc_sem_destroy(&done));
}

TEST(TcThread, MutexAndSemaphoreResultsAreTheLibrarys)
{
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    // The recursive type also tracks its owner, which makes the surplus unlock below a defined
    // EPERM; on a default mutex it would be undefined behaviour.
    pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_t rec;
    ASSERT_EQ(0, tc_pthread_mutex_init(&rec, &ma));
    EXPECT_EQ(0, tc_pthread_mutex_lock(&rec));
    EXPECT_EQ(0, tc_pthread_mutex_lock(&rec)) << "recursive: the owner locks again";
    EXPECT_EQ(0, tc_pthread_mutex_unlock(&rec));
    EXPECT_EQ(0, tc_pthread_mutex_unlock(&rec));
    EXPECT_EQ(EPERM, tc_pthread_mutex_unlock(&rec)) << "no longer held";
    pthread_mutex_destroy(&rec);
    pthread_mutexattr_destroy(&ma);

    sem_t s;
    // A starting count of 2 lets two trywaits through and fails the third, which shows that the
    // value was forwarded.
    ASSERT_EQ(0, tc_sem_init(&s, 0, 2));
    EXPECT_EQ(0, sem_trywait(&s));
    EXPECT_EQ(0, sem_trywait(&s));
    EXPECT_EQ(-1, sem_trywait(&s));
    EXPECT_EQ(0, tc_sem_destroy(&s));
}

} // namespace
