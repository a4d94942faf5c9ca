// The waiting-record count of a message queue: where it starts, when a receiver may skip the
// queue, and the wait for a post. Each case uses a fresh private queue of this program's own
// IPC namespace.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/msgq_count.h"

namespace {

struct Msg {
    long mtype;
    char text[4];
};

class MsgQueueCountTest : public ::testing::Test {
protected:
    // The cases of this process's own count run without the ask for other processes'
    // records, which would make an empty queue worth asking at a moment of the clock's choice;
    // the cases of other processes set it themselves.
    void SetUp() override
    {
        savedAskMs = g_dwMsgQOthersAskMs;
        g_dwMsgQOthersAskMs = 0;
        qid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(qid, 0);
    }
    void TearDown() override
    {
        msgctl(qid, IPC_RMID, nullptr);
        g_dwMsgQOthersAskMs = savedAskMs;
    }
    void Put() const
    {
        Msg m = {1, {'x', 0, 0, 0}};
        ASSERT_EQ(0, msgsnd(qid, &m, 1, IPC_NOWAIT));
    }
    // One record sent as this process's senders send: counted before the send, taken back when
    // the send fails. True when sent.
    bool SendCounted(MsgQueueCount& n) const
    {
        Msg m = {1, {'x', 0, 0, 0}};
        n.sending();
        if (msgsnd(qid, &m, 1, IPC_NOWAIT) != 0) {
            n.unsent();
            return false;
        }
        n.sent();
        return true;
    }
    // Another process puts n records in (it does not share this process's count) and ends.
    void PutFromAnotherProcess(int n) const
    {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Msg m = {1, {'o', 0, 0, 0}};
            for (int i = 0; i < n; i++)
                while (msgsnd(qid, &m, 1, IPC_NOWAIT) != 0)
                    usleep(100);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // A reader that skips the queue whenever the count tells it to, until it has taken want
    // records or a generous bound has passed: the records it took.
    int ReadAsTheLoopsDo(MsgQueueCount& n, int want) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int got = 0;
        while (got < want && std::chrono::steady_clock::now() < deadline) {
            Msg m;
            if (n.mayHold() && msgrcv(qid, &m, sizeof m.text, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) {
                n.taken();
                got++;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return got;
    }
    int qid = -1;
    u32 savedAskMs = 0;
};

} // namespace

TEST_F(MsgQueueCountTest, StartsFromWhatTheQueueHolds)
{
    struct Case {
        int left;
        bool mayHold;
    } cases[] = {{0, false}, {1, true}, {3, true}};
    for (const Case& c : cases) {
        Msg m;
        while (msgrcv(qid, &m, sizeof m.text, 0, IPC_NOWAIT) >= 0) {
        }
        for (int i = 0; i < c.left; i++)
            Put();
        MsgQueueCount n;
        n.start(qid);
        EXPECT_EQ(c.left, n.waiting()) << c.left << " records left";
        EXPECT_EQ(c.mayHold, n.mayHold()) << c.left << " records left";
    }
}

TEST_F(MsgQueueCountTest, SendsAndReceivesOfThisProcessKeepTheCount)
{
    MsgQueueCount n;
    n.start(qid);
    EXPECT_FALSE(n.mayHold());
    ASSERT_TRUE(SendCounted(n));
    ASSERT_TRUE(SendCounted(n));
    EXPECT_TRUE(n.mayHold());
    Msg m;
    ASSERT_GE(msgrcv(qid, &m, sizeof m.text, 0, IPC_NOWAIT), 0);
    n.taken();
    EXPECT_TRUE(n.mayHold());
    ASSERT_GE(msgrcv(qid, &m, sizeof m.text, 0, IPC_NOWAIT), 0);
    n.taken();
    EXPECT_FALSE(n.mayHold()) << "empty again: the receiver skips the queue";
    EXPECT_EQ(0, n.waiting());
}

// The steps of one send and one receive in every order they can meet in: the record counted
// before it is in the queue, taken before its sender reported it sent, or refused. However
// they meet, the count ends at what the queue holds.
TEST_F(MsgQueueCountTest, ASendAndATakeMeetingInAnyOrderLeaveTheRightCount)
{
    struct Case {
        const char* order; // s: sending, q: into the queue, t: taken, p: sent, u: unsent
        int left;
    } cases[] = {
        {"sqpt", 0}, // sent and reported before the take
        {"sqtp", 0}, // taken before its sender reported it sent
        {"sqp", 1},  // still waiting
        {"su", 0},   // the send refused
        {"sq", 1},   // in the queue, its sender not back yet: already counted
    };
    for (const Case& c : cases) {
        MsgQueueCount n;
        n.start(qid);
        for (const char* step = c.order; *step; step++) {
            Msg m = {1, {'x', 0, 0, 0}};
            switch (*step) {
            case 's':
                n.sending();
                break;
            case 'q':
                ASSERT_EQ(0, msgsnd(qid, &m, 1, IPC_NOWAIT));
                break;
            case 't':
                ASSERT_GE(msgrcv(qid, &m, sizeof m.text, 0, IPC_NOWAIT), 0);
                n.taken();
                break;
            case 'p':
                n.sent();
                break;
            case 'u':
                n.unsent();
                break;
            }
        }
        EXPECT_EQ(c.left, n.waiting()) << c.order;
        EXPECT_EQ(c.left > 0, n.mayHold()) << c.order;
        Msg m;
        while (msgrcv(qid, &m, sizeof m.text, 0, IPC_NOWAIT) >= 0) {
        }
    }
}

// A record put in by someone who does not count it is found at once only on a queue open to
// others (always asked) or one found broken; elsewhere the periodic ask finds it (below).
TEST_F(MsgQueueCountTest, QueuesOthersWriteAreAlwaysAsked)
{
    struct Case {
        bool openToOthers;
        bool broken;
        bool asked;
    } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}};
    for (const Case& c : cases) {
        MsgQueueCount n;
        n.start(qid, c.openToOthers);
        if (c.broken)
            n.broken();
        Put();
        EXPECT_EQ(c.asked, n.mayHold()) << c.openToOthers << c.broken;
        Msg m;
        ASSERT_GE(msgrcv(qid, &m, sizeof m.text, 0, IPC_NOWAIT), 0);
    }
}

// Taking another process's record leaves the count at zero, not below: the next record
// of this process is seen at once, not at the next ask.
TEST_F(MsgQueueCountTest, AnotherProcesssRecordTakenDoesNotHideOurNext)
{
    MsgQueueCount n;
    n.start(qid);
    Put();
    Msg m;
    ASSERT_GE(msgrcv(qid, &m, sizeof m.text, 0, IPC_NOWAIT), 0);
    n.taken();
    EXPECT_EQ(0, n.waiting());
    ASSERT_TRUE(SendCounted(n));
    EXPECT_TRUE(n.mayHold()) << "our own record, counted: " << n.waiting();
    ASSERT_GE(msgrcv(qid, &m, sizeof m.text, 0, IPC_NOWAIT), 0);
}

TEST_F(MsgQueueCountTest, NoQueueHoldsNothing)
{
    MsgQueueCount n;
    n.start(-1);
    EXPECT_FALSE(n.mayHold());
    EXPECT_EQ(0, n.waiting());
}

TEST_F(MsgQueueCountTest, APostEndsTheWaitAndNoPostLetsTheBoundPass)
{
    MsgQueueCount n;
    n.start(qid);
    u32 seen = n.posts();
    EXPECT_FALSE(n.waitPost(seen, 1000)) << "nothing posted: the bound passes";
    EXPECT_TRUE(n.waitPost(seen - 1, 60000000)) << "posted before the wait: no sleep at all";
    std::atomic<bool> woke{false};
    std::thread t([&] {
        woke = n.waitPost(seen, 60000000); // a minute: only the post can end it in time
    });
    while (n.sleepers() == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    n.sent();
    t.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(0u, n.sleepers());
}

// Senders, a receiver that skips the queue whenever the count says it is empty, and a reset
// that empties the queue, all at once (as the console pump, the command loop and a table
// command's flush use an input channel): whatever order their steps interleave in, once the
// senders stop the receiver finds every record left, and no record is counted twice.
TEST_F(MsgQueueCountTest, InterleavedCallersNeverHideARecord)
{
    MsgQueueCount n;
    n.start(qid);
    const int kSenders = 3, kEach = 4000;
    std::atomic<int> sending{kSenders}, received{0}, drained{0};
    std::atomic<bool> stop{false};
    auto take = [&](std::atomic<int>& into) {
        Msg m;
        if (msgrcv(qid, &m, sizeof m.text, 0, IPC_NOWAIT | MSG_NOERROR) < 0)
            return false;
        n.taken();
        into++;
        return true;
    };
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; s++)
        senders.emplace_back([&] {
            for (int i = 0; i < kEach; i++) {
                while (!SendCounted(n))
                    std::this_thread::yield(); // full: the receiver makes room
            }
            sending--;
        });
    std::thread receiver([&] {
        while (!stop) {
            if (!n.mayHold() || !take(received))
                std::this_thread::yield();
        }
    });
    std::thread reset([&] {
        while (sending > 0) {
            while (take(drained)) {
            }
            std::this_thread::yield();
        }
    });
    for (auto& t : senders)
        t.join();
    reset.join();
    // Everything sent is now either taken or still queued; the receiver must find the rest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    struct msqid_ds ds;
    while (received + drained < kSenders * kEach && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    stop = true;
    receiver.join();
    ASSERT_EQ(0, msgctl(qid, IPC_STAT, &ds));
    EXPECT_EQ(0u, (unsigned)ds.msg_qnum) << "records left behind a count that says empty: " << n.waiting();
    EXPECT_EQ(kSenders * kEach, received + drained);
    EXPECT_EQ(0, n.waiting());
    EXPECT_FALSE(n.mayHold());
}

// A record another process put in is read though this process's count never saw it, and a
// record of this process sent afterwards is read too (the foreign one left the count behind).
TEST_F(MsgQueueCountTest, RecordsOfAnotherProcessAreRead)
{
    g_dwMsgQOthersAskMs = 5;
    MsgQueueCount n;
    n.start(qid);
    PutFromAnotherProcess(2);
    EXPECT_EQ(2, ReadAsTheLoopsDo(n, 2));
    ASSERT_TRUE(SendCounted(n));
    EXPECT_EQ(1, ReadAsTheLoopsDo(n, 1)) << "a record of this process after foreign ones";
    struct msqid_ds ds;
    ASSERT_EQ(0, msgctl(qid, IPC_STAT, &ds));
    EXPECT_EQ(0u, (unsigned)ds.msg_qnum);
}

// Senders of this process and of other processes at once, beside a receiver that skips the
// queue whenever the count says so: every record is read.
TEST_F(MsgQueueCountTest, SendersOfOtherProcessesAmongOursLeaveNoRecordUnseen)
{
    g_dwMsgQOthersAskMs = 5;
    MsgQueueCount n;
    n.start(qid);
    const int kOurs = 2000, kProcesses = 3, kEach = 300;
    std::atomic<int> got{0};
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
        Msg m;
        while (!stop) {
            if (n.mayHold() && msgrcv(qid, &m, sizeof m.text, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) {
                n.taken();
                got++;
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::thread ours([&] {
        for (int i = 0; i < kOurs; i++) {
            while (!SendCounted(n))
                std::this_thread::yield();
        }
    });
    for (int p = 0; p < kProcesses; p++)
        PutFromAnotherProcess(kEach);
    ours.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got < kOurs + kProcesses * kEach && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    receiver.join();
    EXPECT_EQ(kOurs + kProcesses * kEach, got.load());
    struct msqid_ds ds;
    ASSERT_EQ(0, msgctl(qid, IPC_STAT, &ds));
    EXPECT_EQ(0u, (unsigned)ds.msg_qnum);
}

// How many looks the count skips before it reads the clock again, from the pace of the looks
// since its last read: about four reads to a bound, never more than the most looks.
TEST(MsgQueueCountStride, FollowsTheReadersPace)
{
    struct Case {
        u32 looks, spanMs, everyMs, skips;
        const char* what;
    } cases[] = {
        {1, 5, 100, 4, "a 5 ms loop's first read: a read every 25 ms"},
        {5, 25, 100, 4, "the same loop, steady"},
        {1, 10, 100, 1, "a 10 ms loop"},
        {1, 1000, 100, 0, "a loop slower than the bound reads on every look"},
        {16, 5000, 100, 0, "a fast reader that slowed down: the next look reads"},
        {4, 0, 100, 7, "looks faster than the clock's tick: twice as many"},
        {16, 0, 100, MSGQ_MAX_LOOKS - 1, "never more than the most looks"},
        {16, 1, 0xFFFFFFFFu, MSGQ_MAX_LOOKS - 1, "a long bound does not overflow"},
        {1, 1, 3, 0, "a bound of a few ms: a read on every look"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.skips, MsgQueueCount::skipsFor(c.looks, c.spanMs, c.everyMs)) << c.what;
}

// A reader that looked as fast as it could and then pauses past the bound is asked within
// the most looks: the learned stride does not carry the ask further.
TEST_F(MsgQueueCountTest, AReaderThatSlowsDownIsAskedWithinTheMostLooks)
{
    g_dwMsgQOthersAskMs = 20;
    MsgQueueCount n;
    n.start(qid);
    const auto fast = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
    while (std::chrono::steady_clock::now() < fast)
        (void)n.mayHold();
    PutFromAnotherProcess(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * 20 + 5)); // the bound passes
    u32 skipped = 0;
    while (!n.mayHold() && skipped < 1000)
        skipped++;
    EXPECT_LT(skipped, MSGQ_MAX_LOOKS);
    Msg m;
    EXPECT_EQ(1, msgrcv(qid, &m, sizeof m.text, 0, IPC_NOWAIT | MSG_NOERROR)) << "the other process's record";
}
