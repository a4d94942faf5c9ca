// Timer pools, mail queues, fixed rings and the event lookup of the ISDN stack.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "isdn/isdn_services.h"
#include "isdn/isdn_timers.h"

namespace {

// Advances the stack tick by one and scans the pool, as the timer task does.
void tick(COM_TIMER_POOL* pool)
{
    // The tick moves before the scan, so the n-th call after a start scans at start + n, and a
    // timer of n ticks is due in exactly that call.
    TIME_TICK_10ms = TIME_TICK_10ms + 1;
    COM_CheckTimerAndMoveToTOutQ(pool);
}

// Drains the time-out list the way every layer does; returns the drained entries.
std::vector<COM_TIMER> drain(COM_TIMER_POOL* pool)
{
    // Expired entries stay on the time-out list until they are handed back, so each one is copied
    // to t first and then returned to the pool. The vector keeps the order of the list, which the
    // order checks below rely on.
    std::vector<COM_TIMER> out;
    COM_TIMER t;
    while (COM_GetTimerBlock(pool, &t)) {
        COM_MoveToTimerPoolFromTOutQ(pool);
        out.push_back(t);
    }
    return out;
}

class TimerPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fixed start tick makes expiries predictable: T303, 266 ticks long, started now expires
        // at 1266. Both pools are rebuilt because they are globals that would carry entries from
        // one test to the next.
        TIME_TICK_10ms = 1000;
        COM_InitTimers(&L3_TmrBlk, L3_Timer, L3_TIMER_COUNT);
        COM_InitTimers(&L1_TmrBlk, L1_Timer, L1_TIMER_COUNT);
    }
};

TEST_F(TimerPool, SameTickSameDurationLastStartedComesFirst)
{
    ASSERT_EQ(COM_AssignTimer(&L3_TmrBlk, 1, 255, T303, 0), 1);
    ASSERT_EQ(COM_AssignTimer(&L3_TmrBlk, 2, 255, T303, 0), 1);
    // T303 lasts 266 ticks. After 265 scans nothing may have expired, and the next scan must hand
    // over both timers at once, key 2 ahead of key 1.
    for (int i = 0; i < 265; ++i)
        tick(&L3_TmrBlk);
    EXPECT_TRUE(drain(&L3_TmrBlk).empty());
    tick(&L3_TmrBlk);
    auto out = drain(&L3_TmrBlk);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].key1, 2);
    EXPECT_EQ(out[1].key1, 1);
}

// Expiry is kept in 16 bits, so a larger tick count wraps. The long timer starts at 65470 and ends
// at 65470 + 466 - 65536 = 400, a smaller number than the 65516 of the timer that ends before it.
// Ordering by plain comparison would put them the wrong way round.
TEST_F(TimerPool, WrapOfTheSixteenBitTick)
{
    TIME_TICK_10ms = 65536 * 3 + 65530 - 60;                  // long-running timer started earlier
    ASSERT_EQ(COM_AssignTimer(&L1_TmrBlk, 0, 255, T3, 0), 1); // 466 ticks: after the wrap
    TIME_TICK_10ms = 65536 * 3 + 65470;
    ASSERT_EQ(COM_AssignTimer(&L1_TmrBlk, 1, 255, T_DR, 0), 1); // 46: expires at 65516
    TIME_TICK_10ms = 65536 * 3 + 65530;
    ASSERT_EQ(COM_AssignTimer(&L1_TmrBlk, 2, 255, T200, 0), 1); // 66: expires at 60
    // Entries are handed out in array order from a fresh pool, so the third start occupies index
    // 2. Its expiry is 65530 + 66 - 65536 = 60.
    EXPECT_EQ(L1_Timer[2].expiry, 60);
    // The T_DR timer is still running at 65530? No: it expired at 65516 and was not scanned.
    std::vector<u8> order;
    // 600 ticks take the low 16 bits from 65530 to 594, past the long timer's expiry at 400.
    for (int i = 0; i < 600; ++i) {
        tick(&L1_TmrBlk);
        for (const COM_TIMER& t : drain(&L1_TmrBlk))
            order.push_back(t.key1);
    }
    // A timer whose tick was never scanned still expires (tick passed it), then the
    // 66-tick timer 6 ticks before the wrap, then the long one.
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], 1);
    EXPECT_EQ(order[1], 2);
    EXPECT_EQ(order[2], 0);
}

// Expiry means "reached or passed", not "equal". The timers end at 1200 and 1266 and the only scan
// comes at 1201, so key 5 is late and must still come out, while key 6 must stay.
TEST_F(TimerPool, MissedTickDoesNotFreezeThePool)
{
    ASSERT_EQ(COM_AssignTimer(&L3_TmrBlk, 5, 255, T306, 0), 1); // 200 ticks
    ASSERT_EQ(COM_AssignTimer(&L3_TmrBlk, 6, 255, T303, 0), 1); // 266 ticks
    TIME_TICK_10ms = TIME_TICK_10ms + 201;                      // the scan at the expiry tick never ran
    EXPECT_EQ(COM_CheckTimerAndMoveToTOutQ(&L3_TmrBlk), 1);
    auto out = drain(&L3_TmrBlk);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].key1, 5);
    // From 1201, 65 more ticks reach 1266, the original expiry of key 6: the late scan has not
    // shifted it.
    for (int i = 0; i < 65; ++i)
        tick(&L3_TmrBlk);
    EXPECT_EQ(drain(&L3_TmrBlk).size(), 1u);
}

TEST_F(TimerPool, SeventeenthTimerIsRefused)
{
    // The layer 3 pool has 16 entries. A start on a full pool returns 0 and takes no entry from a
    // running timer, so callers have to check the result.
    for (u8 i = 0; i < 16; ++i)
        ASSERT_EQ(COM_AssignTimer(&L3_TmrBlk, i, 255, T303, 0), 1) << "timer " << int(i);
    EXPECT_EQ(COM_AssignTimer(&L3_TmrBlk, 16, 255, T303, 0), 0);
    EXPECT_EQ(COM_GetIdleTimer(&L3_TmrBlk), COM_TIMER_NONE);
}

TEST_F(TimerPool, StoppingAnExpiredTimerFindsNothingButItIsStillHandedOver)
{
    ASSERT_EQ(COM_AssignTimer(&L1_TmrBlk, 0, 255, T2XX, 7), 1);
    // T2XX lasts 6 ticks, so the last of these scans moves it to the time-out list, where neither
    // the stop nor the running check looks. A layer that stops a timer can therefore still receive
    // its time-out afterwards.
    for (int i = 0; i < 6; ++i)
        tick(&L1_TmrBlk);
    EXPECT_EQ(COM_DeleteTimer(&L1_TmrBlk, 0, 255, T2XX), nullptr);
    EXPECT_EQ(COM_IsTimerRunning(&L1_TmrBlk, 0, 255, T2XX), 0);
    auto out = drain(&L1_TmrBlk);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].extra, 7);
}

TEST_F(TimerPool, RestartKeepsTheExtraByteOrStartsWithZero)
{
    // Restarting a timer that is not running simply starts it, with an extra byte of 0.
    ASSERT_EQ(COM_RestartTimer(&L3_TmrBlk, 3, 255, T308), 1);
    // The stop returns a pointer to the entry itself, whose fields can still be read here because
    // nothing has started a timer since.
    COM_TIMER* t = COM_DeleteTimer(&L3_TmrBlk, 3, 255, T308);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->extra, 0);
    ASSERT_EQ(COM_AssignTimer(&L3_TmrBlk, 3, 255, T308, 9), 1);
    tick(&L3_TmrBlk);
    ASSERT_EQ(COM_RestartTimer(&L3_TmrBlk, 3, 255, T308), 1);
    t = COM_DeleteTimer(&L3_TmrBlk, 3, 255, T308);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->extra, 9);
    // The full duration counts from the restart: assigned at 1000 and restarted at 1001, the timer
    // ends at 1267, not 1266.
    EXPECT_EQ(t->expiry, (u16)(TIME_TICK_10ms + 266));
}

TEST_F(TimerPool, DeleteAllStopsOnlyTheKeysGiven)
{
    COM_AssignTimer(&L3_TmrBlk, 1, 255, T303, 0);
    COM_AssignTimer(&L3_TmrBlk, 1, 255, T310, 0);
    COM_AssignTimer(&L3_TmrBlk, 2, 255, T303, 0);
    // All timers with both keys equal are stopped, whatever their id. Key 2 keeps its T303, which
    // leaves 15 of the 16 entries free.
    COM_DeleteAllTimer(&L3_TmrBlk, 1, 255);
    EXPECT_EQ(COM_IsTimerRunning(&L3_TmrBlk, 1, 255, T303), 0);
    EXPECT_EQ(COM_IsTimerRunning(&L3_TmrBlk, 1, 255, T310), 0);
    EXPECT_EQ(COM_IsTimerRunning(&L3_TmrBlk, 2, 255, T303), 1);
    // Every entry is back: 15 more can start.
    for (u8 i = 0; i < 15; ++i)
        EXPECT_EQ(COM_AssignTimer(&L3_TmrBlk, 9, i, T303, 0), 1);
}

TEST(TimerTable, DurationsAndNames)
{
    struct Row {
        u8 id;
        const char* name;
        u16 ticks;
    } rows[] = {
        {T302, "T302", 1000}, {T303, "T303", 266}, {T309, "T309", 6000}, {T316, "T316", 8000},
        {T200, "T200", 66},   {T202, "T202", 133}, {T203, "T203", 666},  {T1, "T1", 666},
        {T3, "T3", 466},      {T_DR, "T_DR", 46},  {T2XX, "T2XX", 6},
    };
    for (const Row& r : rows) {
        // Names and durations are two separate tables indexed by the same timer id, so an entry
        // added to one needs its partner at the same position in the other.
        EXPECT_STREQ(TCONST_NAME[r.id], r.name) << "id " << int(r.id);
        EXPECT_EQ(tvalue[r.id], r.ticks) << r.name;
    }
}

// The header fields get distinct values so that a swapped or forgotten copy shows up. The whole
// message array is filled, whatever length says, so tests can queue long messages without reading
// unset bytes.
MAILBOX mailbox(u8 code, u16 length, u8 fill)
{
    MAILBOX mb{};
    mb.code = code;
    mb.line = 2;
    mb.carried = 0x33;
    mb.spare = 0x44;
    mb.sapi = 0;
    mb.tei = 64;
    mb.length = length;
    std::memset(mb.msg, fill, sizeof mb.msg);
    return mb;
}

TEST(MailQueue, CopiesHeaderAndMessageButNotTheSpareByte)
{
    COM_QUEUE q;
    COM_InitQ(&q);
    MAILBOX in = mailbox(15, 10, 0xAB);
    ASSERT_EQ(COM_AddQ(&q, &in, 10), 1);
    MAILBOX out{};
    // A mark different from the sender's 0x44 tells "left alone" from "copied": the take-out must
    // leave the receiver's spare byte as it was.
    out.spare = 0x99;
    ASSERT_EQ(COM_DeleteQ(&q, &out), 1);
    EXPECT_EQ(out.code, 15);
    EXPECT_EQ(out.line, 2);
    EXPECT_EQ(out.carried, 0x33);
    EXPECT_EQ(out.spare, 0x99);
    EXPECT_EQ(out.tei, 64);
    EXPECT_EQ(out.length, 10);
    EXPECT_EQ(out.msg[9], 0xAB);
    EXPECT_EQ(COM_CheckQ(&q), 0);
    EXPECT_EQ(COM_DeleteQ(&q, &out), 0);
}

TEST(MailQueue, StartPositionFrontAndLimits)
{
    COM_QUEUE q;
    COM_InitQ(&q);
    MAILBOX frame = mailbox(1, 8, 0);
    for (u8 i = 0; i < 8; ++i)
        frame.msg[i] = i;
    // The length counts the skipped bytes too: 8 bytes from position 4 queue the four bytes 4 to
    // 7, and the receiver sees length 4.
    ASSERT_EQ(COM_AddQWithStartPos(&q, &frame, 8, 4), 1);
    MAILBOX first = mailbox(15, 3, 0x77);
    // Added second but taken out first, ahead of the frame already waiting.
    ASSERT_EQ(COM_AddQToFront(&q, &first), 1);
    EXPECT_EQ(COM_AddQWithStartPos(&q, &frame, 3, 4), 0);    // skip past the end
    EXPECT_EQ(COM_AddQ(&q, &frame, MAILBOX_MSG_MAX + 1), 0); // more than a mailbox
    MAILBOX out{};
    ASSERT_EQ(COM_DeleteQ(&q, &out), 1);
    EXPECT_EQ(out.msg[0], 0x77);
    ASSERT_EQ(COM_DeleteQ(&q, &out), 1);
    ASSERT_EQ(out.length, 4);
    EXPECT_EQ(out.msg[0], 4);
    EXPECT_EQ(out.msg[3], 7);
    EXPECT_EQ(COM_CheckQ(&q), 0);
}

// The limit of 260 bytes applies at take-out, not when adding. A 0 from COM_DeleteQ thus means
// either an empty queue or a dropped node, and a loop that must empty the queue has to test
// COM_CheckQ instead.
TEST(MailQueue, OverlongNodeIsDroppedOnTakeOut)
{
    COM_QUEUE q;
    COM_InitQ(&q);
    MAILBOX big = mailbox(15, 261, 1);
    MAILBOX ok = mailbox(15, 260, 2);
    ASSERT_EQ(COM_AddQ(&q, &big, 261), 1);
    ASSERT_EQ(COM_AddQ(&q, &ok, 260), 1);
    MAILBOX out{};
    EXPECT_EQ(COM_DeleteQ(&q, &out), 0);
    ASSERT_EQ(COM_DeleteQ(&q, &out), 1);
    EXPECT_EQ(out.length, 260);
    EXPECT_EQ(COM_DiscardQ(&q), 0);
    EXPECT_EQ(COM_DiscardQ(&q), 0); // empty stays empty
    EXPECT_EQ(COM_CheckQ(&q), 0);
}

TEST(FixedRing, NameRecordsAndFull)
{
    DEV_FIXED_Q ring;
    // Filling the ring with a non-zero pattern first proves that the initialisation clears the
    // data area as well as setting the name.
    std::memset(&ring, 0x5A, sizeof ring);
    VEXB_InitFixedQueue(&ring, "MDL TO PRIM 4 QUEUE");
    EXPECT_STREQ(reinterpret_cast<char*>(ring.qname), "MDL TO PRIM 4 QUEUE");
    EXPECT_EQ(ring.data[100], 0);
    EXPECT_EQ(BRI_CheckCmd(&ring), 0);
    int stored = 0;
    // The first byte numbers the records, so the later check of rec[0] against 0 shows that the
    // oldest record leaves first.
    while (BRI_FixLenEnqueue(&ring, (u8)stored, 1, 2, 3))
        ++stored;
    EXPECT_EQ(stored, 63); // 64 records of four bytes minus the one that tells full from empty
    u8 rec[4];
    ASSERT_EQ(BRI_CheckCmd(&ring), 1);
    BRI_Get4ByteFromHDLCQueue(&ring, rec);
    EXPECT_EQ(rec[0], 0);
    EXPECT_EQ(rec[3], 3);
    // Taking one record out makes room for exactly this one.
    EXPECT_EQ(BRI_FixLenEnqueue(&ring, 9, 9, 9, 9), 1);
}

TEST(EventLookup, MessageTypesAndCodes)
{
    struct Row {
        u8 type;
        u8 event;
    } rows[] = {
        {0x5A, 0xB0}, {0x01, 0xA0}, {0x05, 0xA5}, {0x75, 0xB9}, {0x45, 0xAE}, {0x00, 0x00}, {0x99, 0x00},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(COM_FindMsgTypeToEvt(r.type), r.event) << "type " << int(r.type);
        // Event 0 stands for an unknown message type, so those rows have no way back and only the
        // known ones are looked up in reverse.
        if (r.event) {
            EXPECT_EQ(COM_FindCmdToMsgType(r.event), r.type) << "code " << int(r.event);
        }
    }
}

TEST(LineStatus, MasksShiftByTheLine)
{
    COM_TurnOffAllLED();
    EXPECT_EQ(G_led_status, 0x00FF);
    COM_TurnOnLineLED(1, 3);
    EXPECT_EQ(G_led_status, 0x00F9);
    COM_TurnOffLineLED(1, 2);
    EXPECT_EQ(G_led_status, 0x00FD);
}

TEST(PrimitiveQueue, FifoAndFreeList)
{
    // The queue lives in memory the caller provides: a 4-byte header followed by the entries. The
    // alignment is needed because the byte array is accessed as a COM_PRIMQ.
    alignas(4) u8 storage[4 + 3 * sizeof(COM_PRIMQ_ENTRY)];
    COM_PRIMQ* q = reinterpret_cast<COM_PRIMQ*>(storage);
    COM_InitPrimitiveQueue(q, 3);
    EXPECT_EQ(COM_PrimQEmpty(q), 1);
    const u8 a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
    EXPECT_EQ(COM_PrimQEnqueue(q, a), 1);
    EXPECT_EQ(COM_PrimQEnqueue(q, b), 1);
    EXPECT_EQ(COM_PrimQEnqueue(q, a), 1);
    // All three entries are in use, so the fourth is refused. The dequeue below returns one to the
    // free list, and the same call then succeeds.
    EXPECT_EQ(COM_PrimQEnqueue(q, b), 0);
    u8 out[4];
    ASSERT_EQ(COM_PrimQDequeue(q, out), 1);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(COM_PrimQEnqueue(q, b), 1);
    ASSERT_EQ(COM_PrimQDequeue(q, out), 1);
    EXPECT_EQ(out[0], 5);
}

} // namespace
