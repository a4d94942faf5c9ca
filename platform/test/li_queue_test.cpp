// The queue maker's send and receive: records by message type, cut to the receiver's room,
// bounded in size, and a full queue refused at once when the sender does not wait. Each case
// uses a fresh queue of this program's own IPC namespace.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstring>
#include <string>

#include "platform/li_chan.h"

namespace {

// Every case gets a queue bounded at 64 bytes, and the full-queue case counts on that number. A
// System V queue outlives its process, so TearDown has to remove it.
class LiQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        qid = li_MakeQueue(64);
        ASSERT_GE(qid, 0);
    }
    void TearDown() override { msgctl(qid, IPC_RMID, nullptr); }
    // The string is built from the returned length, because the records carry no terminator. Zero
    // and negative results both become an empty string. The room must not exceed
    // LI_QUEUE_RECORD_MAX, the size of the buffer.
    std::string take(long type, u32 room)
    {
        char out[LI_QUEUE_RECORD_MAX];
        int n = li_QueueReceive(qid, type, out, room);
        return n > 0 ? std::string(out, (size_t)n) : std::string();
    }
    int qid = -1;
};

TEST_F(LiQueue, RecordsByTypeInOrder)
{
    ASSERT_EQ(0, li_QueueSend(qid, 1, "one", 3, false));
    ASSERT_EQ(0, li_QueueSend(qid, 2, "two", 3, false));
    ASSERT_EQ(0, li_QueueSend(qid, 1, "three", 5, false));
    EXPECT_EQ("one", take(1, 16));
    EXPECT_EQ("three", take(1, 16));
    EXPECT_EQ("", take(1, 16)) << "nothing of type 1 is left";
    EXPECT_EQ("two", take(2, 16));
}

TEST_F(LiQueue, BoundsOfSendAndReceive)
{
    // One byte above the limit, so the oversized length passed below still lies inside the array.
    char big[LI_QUEUE_RECORD_MAX + 1];
    memset(big, 'b', sizeof big);
    EXPECT_EQ(-1, li_QueueSend(qid, 1, big, 0, false));
    EXPECT_EQ(-1, li_QueueSend(qid, 1, big, LI_QUEUE_RECORD_MAX + 1, false));
    EXPECT_EQ(-1, li_QueueSend(qid, 1, nullptr, 3, false));
    EXPECT_EQ(-1, li_QueueSend(-1, 1, "x", 1, false));

    ASSERT_EQ(0, li_QueueSend(qid, 1, "abcdef", 6, false));
    EXPECT_EQ("abc", take(1, 3)) << "a record longer than the room is cut";
    EXPECT_EQ("", take(1, 3)) << "and its rest is not left behind";
    // A second record is needed because the cut one is gone. Zero room must leave it queued, which
    // the full-size take then proves.
    ASSERT_EQ(0, li_QueueSend(qid, 1, "kept", 4, false));
    EXPECT_EQ("", take(1, 0)) << "no room takes nothing";
    EXPECT_EQ("kept", take(1, 16));
    char out[4];
    EXPECT_EQ(0, li_QueueReceive(-1, 1, out, sizeof out));
    EXPECT_EQ(0, li_QueueReceive(qid, 1, nullptr, 4));
}

TEST_F(LiQueue, AFullQueueRefusesASenderThatDoesNotWait)
{
    char rec[32];
    memset(rec, 'r', sizeof rec);
    ASSERT_EQ(0, li_QueueSend(qid, 1, rec, 32, false));
    ASSERT_EQ(0, li_QueueSend(qid, 1, rec, 32, false));
    EXPECT_EQ(-1, li_QueueSend(qid, 1, rec, 1, false)) << "64 bytes of room are taken";
    EXPECT_EQ(32u, take(1, 64).size());
    // The take freed 32 of the 64 bytes, so one byte fits and the waiting send returns instead of
    // blocking.
    EXPECT_EQ(0, li_QueueSend(qid, 1, rec, 1, true)) << "room again";
}

} // namespace
