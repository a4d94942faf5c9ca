// The fixed-length record rings shared by the driver and the ISDN stack.
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "isacmod/dev_rings.h"

namespace {

// The 0xAB fill makes sure the tests rely on what DEV_BRI_InitQueueCmd sets and not on memory that
// happens to be zero.
DEV_FIXED_Q freshRing()
{
    DEV_FIXED_Q q;
    std::memset(&q, 0xAB, sizeof q);
    DEV_BRI_InitQueueCmd(&q);
    return q;
}

TEST(DevRings, NewRingIsEmpty)
{
    DEV_FIXED_Q q = freshRing();
    EXPECT_EQ(0, DEV_BRI_CheckCmd(&q));
    EXPECT_EQ(1, DEV_BRI_PossibleFixedEnqueue(&q, 4));
}

// The ring has 256 data bytes, room for 64 records of four, but one place stays free: a full ring
// would otherwise have front equal to rear and look empty.
TEST(DevRings, HoldsSixtyThreeRecordsThenRefuses)
{
    DEV_FIXED_Q q = freshRing();
    for (int i = 0; i < 63; i++)
        ASSERT_EQ(1, DEV_BRI_FixLenEnqueue(&q, (u8)i, 1, 2, 3)) << "record " << i;
    DEV_FIXED_Q before = q;
    EXPECT_EQ(0, DEV_BRI_FixLenEnqueue(&q, 0xEE, 0xEE, 0xEE, 0xEE));
    EXPECT_EQ(0, std::memcmp(&before, &q, sizeof q)); // a refused put changes nothing
    u8 rec[4];
    DEV_BRI_Get4ByteFromHDLCQueue(&q, rec);
    EXPECT_EQ(0, rec[0]);
    EXPECT_EQ(1, DEV_BRI_FixLenEnqueue(&q, 63, 1, 2, 3));
    // Record 63 went into the place freed by record 0, so this loop also checks the order across
    // the wrap.
    for (int i = 1; i <= 63; i++) {
        ASSERT_EQ(1, DEV_BRI_CheckCmd(&q)) << i;
        DEV_BRI_Get4ByteFromHDLCQueue(&q, rec);
        EXPECT_EQ(i, rec[0]);
        EXPECT_EQ(3, rec[3]);
    }
    EXPECT_EQ(0, DEV_BRI_CheckCmd(&q));
}

TEST(DevRings, PutAtTheEndWraps)
{
    DEV_FIXED_Q q = freshRing();
    q.front = q.rear = 252;
    ASSERT_EQ(1, DEV_BRI_FixLenEnqueue(&q, 1, 2, 3, 4));
    EXPECT_EQ(0, q.front);
    EXPECT_EQ(1, q.data[252]);
    EXPECT_EQ(4, q.data[255]);
    u8 rec[4];
    ASSERT_EQ(1, DEV_BRI_CheckCmd(&q));
    DEV_BRI_Get4ByteFromHDLCQueue(&q, rec);
    EXPECT_EQ(0, q.rear);
    EXPECT_EQ(0, std::memcmp(rec, "\x01\x02\x03\x04", 4));
    EXPECT_EQ(0, DEV_BRI_CheckCmd(&q)); // one record in, one out
}

// A put fits unless the advanced front would land on rear. With front 252 and rear 0, 252 + 4
// wraps to 0 and is refused; with front 8 and rear 16 it reaches 12 and fits.
TEST(DevRings, PossibleEnqueueTable)
{
    struct Row {
        u16 front, rear, size;
        u8 fits;
    } rows[] = {
        {0, 0, 4, 1},   {4, 0, 4, 1},   {248, 0, 4, 1}, {252, 0, 4, 0},   {0, 4, 4, 0},    {8, 16, 4, 1},
        {12, 16, 4, 0}, {252, 8, 4, 1}, {252, 4, 4, 1}, {248, 252, 4, 0}, {100, 96, 4, 1}, {96, 100, 4, 0},
    };
    for (const Row& r : rows) {
        DEV_FIXED_Q q = freshRing();
        q.front = r.front;
        q.rear = r.rear;
        EXPECT_EQ(r.fits, DEV_BRI_PossibleFixedEnqueue(&q, r.size)) << "front " << r.front << " rear " << r.rear;
    }
}

TEST(DevRings, InitDropsRecordsAndKeepsTheName)
{
    DEV_FIXED_Q q = freshRing();
    // Eight bytes include the terminating zero, which EXPECT_STREQ needs after the 0xAB fill.
    std::memcpy(q.qname, "L1TOL2Q", 8);
    DEV_BRI_FixLenEnqueue(&q, 1, 2, 3, 4);
    DEV_BRI_InitQueueCmd(&q);
    EXPECT_EQ(0, DEV_BRI_CheckCmd(&q));
    EXPECT_STREQ("L1TOL2Q", (const char*)q.qname);
}

// Driver and stack both use these structures, so a changed size or offset must show up here.
TEST(DevRings, SlotLayouts)
{
    EXPECT_EQ(266u, sizeof(DEV_PEB_buf{}.buf));
    EXPECT_EQ(1536u, sizeof(DEV_BCH_buf{}.buf));
    EXPECT_EQ(0u, offsetof(DEV_PEB_buf, status));
    EXPECT_EQ(2u, offsetof(DEV_PEB_buf, length));
    EXPECT_EQ(4u, offsetof(DEV_PEB_buf, addr));
    EXPECT_EQ(6u, offsetof(DEV_PEB_buf, buf));
}

} // namespace
