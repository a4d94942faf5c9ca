// The transmit thread's wait for its queue, on a hand-stepped protocol clock: a record queued
// while it waits leaves at once (no time passes on the clock), and with nothing queued the
// wait ends when its bound of 2 ms has passed on the clock, not before. Also: the queue layer
// reports a queue removed under its id from the failing send or receive itself.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "protocol/pt_clock.h"
#include "protocol/pt_pkt_tx.h"
#include "protocol/pt_sysv_queue.h"

namespace {

std::mutex g_clockLock;
PtTime g_clock = {1000, 0};

void SteppedClock(PtTime* t)
{
    std::lock_guard<std::mutex> g(g_clockLock);
    *t = g_clock;
}

void Step(i32 us)
{
    std::lock_guard<std::mutex> g(g_clockLock);
    g_clock.usec += us;
    g_clock.sec += g_clock.usec / 1000000;
    g_clock.usec %= 1000000;
}

PtTime ClockNow()
{
    std::lock_guard<std::mutex> g(g_clockLock);
    return g_clock;
}

i64 Us(const PtTime& a, const PtTime& b) { return (i64)(b.sec - a.sec) * 1000000 + (b.usec - a.usec); }

// Waits (real time, as a guard against a hang only) until cond holds.
template <typename F>
bool Eventually(F cond)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

class QueueWait : public ::testing::Test {
protected:
    void SetUp() override
    {
        qid = vexamq::mq_open("/msg/prottx", 0, 0, nullptr);
        ASSERT_GE(qid, 0);
        u8 buf[64];
        while (vexamq::mq_receive(qid, buf, sizeof buf, nullptr) > 0) {
        }
        ptClockSetSource(SteppedClock);
    }
    void TearDown() override { ptClockSetSource(nullptr); }

    // The transmit thread's wait, on a thread of its own.
    void StartWait()
    {
        done = false;
        result = 0;
        waiter = std::thread([this] {
            u8 buf[64];
            result = vexamq::mq_receive_wait(qid, buf, sizeof buf, nullptr, PT_PKT_TX_WAIT_US);
            err = errno;
            left = ClockNow();
            done = true;
        });
    }

    i32 qid = -1;
    std::thread waiter;
    std::atomic<bool> done{false};
    std::atomic<i32> result{0};
    std::atomic<int> err{0};
    PtTime left = {0, 0};
};

TEST_F(QueueWait, TheBoundIsTwoMilliseconds) { EXPECT_EQ(2000u, PT_PKT_TX_WAIT_US); }

TEST_F(QueueWait, ARecordQueuedDuringTheWaitLeavesAtOnce)
{
    PtTime queued = ClockNow();
    StartWait();
    ASSERT_TRUE(Eventually([this] { return vexamq::mq_waiters(qid) == 1; })) << "the wait began";
    const u8 rec[4] = {1, 2, 3, 4};
    ASSERT_EQ(0, vexamq::mq_send(qid, rec, sizeof rec, 16));
    ASSERT_TRUE(Eventually([this] { return done.load(); }));
    waiter.join();
    EXPECT_EQ(4, result.load());
    EXPECT_LE(Us(queued, left), (i64)PT_PKT_TX_WAIT_US) << "left within 2 ms";
    EXPECT_EQ(0, Us(queued, left)) << "no time had to pass at all";
}

TEST_F(QueueWait, ARecordAlreadyQueuedIsTakenWithoutWaiting)
{
    const u8 rec[2] = {7, 7};
    ASSERT_EQ(0, vexamq::mq_send(qid, rec, sizeof rec, 16));
    StartWait();
    ASSERT_TRUE(Eventually([this] { return done.load(); }));
    waiter.join();
    EXPECT_EQ(2, result.load());
}

TEST_F(QueueWait, AnEmptyQueueEndsTheWaitAfterTwoMilliseconds)
{
    StartWait();
    ASSERT_TRUE(Eventually([this] { return vexamq::mq_waiters(qid) == 1; }));
    Step(1999);
    // Several real-time slices of the wait pass; the clock says 1.999 ms: still waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load()) << "the wait does not end before its bound";
    Step(1);
    ASSERT_TRUE(Eventually([this] { return done.load(); })) << "the wait ends at its bound";
    waiter.join();
    EXPECT_EQ(-1, result.load());
    EXPECT_EQ(ENOMSG, err.load());
}

TEST_F(QueueWait, AQueueRemovedUnderItsIdIsReportedByTheSendAndTheReceive)
{
    i32 q = vexamq::mq_open("/msg/appsub2", 0, 0, nullptr);
    ASSERT_GE(q, 0);
    ASSERT_EQ(0, msgctl(q, IPC_RMID, nullptr));
    char e0s[64], e0r[64];
    snprintf(e0s, sizeof e0s, "Error0 : mq_send(%d)\n", q);
    snprintf(e0r, sizeof e0r, "Error0 : mq_receive(%d)\n", q);
    const u8 rec[4] = {1, 2, 3, 4};
    u8 buf[16];
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, vexamq::mq_send(q, rec, sizeof rec, 16));
    EXPECT_EQ(e0s, testing::internal::GetCapturedStdout());
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, vexamq::mq_receive(q, buf, sizeof buf, nullptr));
    EXPECT_EQ(e0r, testing::internal::GetCapturedStdout());
    // An empty queue that exists is no error: no line.
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, vexamq::mq_receive(qid, buf, sizeof buf, nullptr));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_GE(vexamq::mq_open("/msg/appsub2", 0, 0, nullptr), 0) << "made again";
}

} // namespace

// Records an earlier run left in a queue are read, though nothing was sent since the open;
// then the empty queue reads as empty until something is sent.
TEST(QueueCount, RecordsLeftByAnEarlierRunAreReadThenTheEmptyQueueIsSkipped)
{
    i32 raw = msgget((key_t)(vexamq::MQ_KEY_BASE + 1), IPC_CREAT | 0600); // "/msg/appsub1"
    ASSERT_GE(raw, 0);
    struct {
        long mtype;
        u8 text[4];
    } m = {16, {9, 8, 7, 6}};
    ASSERT_EQ(0, msgsnd(raw, &m, 4, IPC_NOWAIT));
    ASSERT_EQ(0, msgsnd(raw, &m, 3, IPC_NOWAIT));
    i32 q = vexamq::mq_open("/msg/appsub1", 0, 0, nullptr);
    ASSERT_EQ(raw, q) << "the same private queue is taken over";
    u8 buf[16];
    EXPECT_EQ(4, vexamq::mq_receive(q, buf, sizeof buf, nullptr));
    EXPECT_EQ(3, vexamq::mq_receive(q, buf, sizeof buf, nullptr));
    EXPECT_EQ(-1, vexamq::mq_receive(q, buf, sizeof buf, nullptr));
    EXPECT_EQ(ENOMSG, errno);
    // The next send of this process makes the queue worth asking again.
    const u8 rec[1] = {5};
    ASSERT_EQ(0, vexamq::mq_send(q, rec, sizeof rec, 16));
    EXPECT_EQ(1, vexamq::mq_receive(q, buf, sizeof buf, nullptr));
}

// A record that another process sends through the queue layer never passes through this
// process's count: the empty queue is still asked now and then, and the record is read.
TEST(QueueCount, ARecordSentByAnotherProcessIsRead)
{
    i32 q = vexamq::mq_open("/msg/appsub2", 0, 0, nullptr);
    ASSERT_GE(q, 0);
    u8 buf[16];
    while (vexamq::mq_receive(q, buf, sizeof buf, nullptr) >= 0) {
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const u8 rec[3] = {7, 7, 7};
        _exit(vexamq::mq_send(q, rec, sizeof rec, 16) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    i32 n = -1;
    while (n < 0 && std::chrono::steady_clock::now() < deadline) {
        n = vexamq::mq_receive(q, buf, sizeof buf, nullptr);
        if (n < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(3, n);
    EXPECT_EQ(7, buf[0]);
}
