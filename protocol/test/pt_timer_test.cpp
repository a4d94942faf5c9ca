// Protocol timers on a clock the test steps by hand.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/pt_clock.h"
#include "protocol/pt_msgq.h"
#include "protocol/pt_pkt_reliable.h"
#include "protocol/pt_timer.h"

namespace {

// Drives the timer list with a hand-stepped clock: a test registers timers, moves g_now with
// Advance, runs ptTmrAppTimerProcess and looks at which callbacks ran. Callbacks leave their mark
// in g_fired, and List copies the pending timers in list order. Plain timers are ordered by
// expiry, while retransmission timers also depend on their destination, since a later packet waits
// behind an earlier one to the same place. The fixture resets clock, list and g_fired for each
// test because all of them are global.
PtTime g_now = {10, 700000};
void FakeClock(PtTime* t) { *t = g_now; }
void Advance(u32 ms)
{
    g_now.usec += (i32)(ms % 1000) * 1000;
    // The carry goes into the seconds before the microseconds are wrapped: 1500 ms from 10.700000
    // gives 1200000 microseconds, so 10 + 1 + 1 = 12 seconds and 200000 left.
    g_now.sec += (i32)(ms / 1000) + g_now.usec / 1000000;
    g_now.usec %= 1000000;
}

std::vector<std::string> g_fired;
// Notes only the user value, which is enough to tell which timer ran and in what order.
i32 Record(u32, u32 value, uintptr_t)
{
    g_fired.push_back(std::to_string(value));
    return 0;
}

// A copy of the values, so tests can compare them after a node has left the list.
struct Listed {
    u32 id, value;
    PtTime exp;
};
std::vector<Listed> List()
{
    std::vector<Listed> out;
    // The lambda captures nothing, so it can be passed as a plain function pointer; the vector
    // travels through ctx.
    ptTmrForEach(
        [](const PtTmrNode* n, void* ctx) {
            static_cast<std::vector<Listed>*>(ctx)->push_back({n->id, n->userValue, n->expTime});
        },
        &out);
    return out;
}

// A retransmission node as the timers see it: only its destination and retry count matter.
struct Packet {
    PtTxBufHead head{};
    // Kept in host order, while the ack and NAK calls take the source address in network order,
    // hence their htonl.
    explicit Packet(u32 dst) { head.desc.dstIp = dst; }
    // The timer's data value is the address of the head, through which the timer code finds the
    // destination and sets the retry count.
    uintptr_t data() { return (uintptr_t)&head; }
};

constexpr u32 kDestA = 0x0A0A0A02;
constexpr u32 kDestB = 0x0A0A0A03;

// Gives each test an empty list, a full node pool and the time 10.7 s.
class TimerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set first, so that everything started below already sees the fake time.
        ptClockSetSource(FakeClock);
        ptMsgQInitialize();
        ptTmrInitialize();
        ptTmrKillAllDrct();
        g_fired.clear();
        g_now = {10, 700000};
    }
    void TearDown() override
    {
        ptTmrKillAllDrct();
        // Hands the time back to the real clock, so later tests do not run on the stepped one.
        ptClockSetSource(nullptr);
    }
    // Registers a retransmission timer: the sequence number goes into the tagged user value, by
    // which acks and NAKs find it. Mode 1 is used for a first sending, mode 2 for a resend.
    u32 ReTx(Packet& p, u16 seq, u32 ms, u8 mode, u32* result)
    {
        return ptTmrRegister(ms, PT_TMR_RETX_TAG | seq, p.data(), -1, Record, mode, result);
    }
};

TEST_F(TimerTest, ExpiryTimeCarriesIntoTheNextSecond)
{
    ASSERT_NE(PT_TMR_INVALID_ID, ptTmrRegister(1500, 1, 0, -1, Record, 0, nullptr));
    std::vector<Listed> l = List();
    ASSERT_EQ(1u, l.size());
    // 10.7 s plus 1.5 s is 12.2 s.
    EXPECT_EQ(12, l[0].exp.sec);
    EXPECT_EQ(200000, l[0].exp.usec);
    Advance(1499);
    ptTmrAppTimerProcess();
    EXPECT_TRUE(g_fired.empty());
    // At 1499 ms nothing ran; one more millisecond reaches the expiry exactly, and that counts as
    // expired.
    Advance(1);
    ptTmrAppTimerProcess();
    EXPECT_EQ(std::vector<std::string>{"1"}, g_fired);
}

TEST_F(TimerTest, EqualExpiriesRunInRegistrationOrder)
{
    for (u32 v : {1u, 2u, 3u})
        ptTmrRegister(100, v, 0, -1, Record, 0, nullptr);
    // Registered last but due at 50 ms, so it runs ahead of the three at 100 ms, all in one pass.
    ptTmrRegister(50, 9, 0, -1, Record, 0, nullptr);
    Advance(100);
    ptTmrAppTimerProcess();
    EXPECT_EQ((std::vector<std::string>{"9", "1", "2", "3"}), g_fired);
}

TEST_F(TimerTest, RefusalsAndIds)
{
    u32 a = ptTmrRegister(10, 1, 0, -1, Record, 0, nullptr);
    // With queue -1 and no callback there would be nobody to tell of the expiry.
    EXPECT_EQ(PT_TMR_INVALID_ID, ptTmrRegister(10, 1, 0, -1, nullptr, 0, nullptr)) << "neither queue nor callback";
    u32 result = 99;
    EXPECT_EQ(PT_TMR_INVALID_ID, ptTmrRegister(10, 1, 0, -1, Record, 3, &result)) << "insert mode 3";
    // The result is overwritten even on refusal; 99 would show it untouched.
    EXPECT_EQ(0u, result);
    u32 b = ptTmrRegister(10, 1, 0, -1, Record, 0, nullptr);
    EXPECT_EQ(a + 2, b) << "the refused insert used an id, the refused registration did not";
    EXPECT_EQ(0, ptTmrKill(a));
    // Once removed, an id is unknown, so a second kill fails like one never given out.
    EXPECT_EQ(-1, ptTmrKill(a));
    EXPECT_EQ(-1, ptTmrKill(12345678));
}

TEST_F(TimerTest, ExpiryRecordGoesToTheQueue)
{
    i32 rx = ptMsgQOpen(PT_MSGQ_OBJ_PROT_RX, PT_MSGQ_MODE_RX_NOWAIT, 1);
    // A delay of 0 is due at once, so the next pass runs it without moving the clock.
    u32 id = ptTmrRegister(0, 0xABCD, 0x1234, PT_MSGQ_OBJ_PROT_RX, nullptr, 0, nullptr);
    ASSERT_NE(PT_TMR_INVALID_ID, id);
    ptTmrAppTimerProcess();
    u8 buf[1024];
    // Four leading bytes and three 32-bit words: timer id, user value and data value.
    ASSERT_EQ(16, ptMsgQReceive(rx, buf, sizeof buf));
    EXPECT_EQ(6, buf[0]);
    EXPECT_EQ(1, buf[1]);
    u32 w[3];
    memcpy(w, buf + 4, 12);
    EXPECT_EQ(id, w[0]);
    EXPECT_EQ(0xABCDu, w[1]);
    EXPECT_EQ(0x1234u, w[2]);
}

TEST_F(TimerTest, PoolThenHeapAndBack)
{
    EXPECT_EQ(60u, ptTmrStcFreeCount());
    std::vector<u32> ids;
    // One more than the pool's 60 nodes, so the last registration has to take its node from the
    // heap.
    for (int i = 0; i < 61; ++i)
        ids.push_back(ptTmrRegister(1000, (u32)i, 0, -1, Record, 0, nullptr));
    EXPECT_EQ(0u, ptTmrStcFreeCount());
    EXPECT_EQ(0, ptTmrKill(ids[60])); // the heap node is freed (ASan would see a leak otherwise)
    EXPECT_EQ(0, ptTmrKill(ids[0]));
    // Two timers were killed but only one node came back to the pool, since the heap node does not
    // belong to it.
    EXPECT_EQ(1u, ptTmrStcFreeCount());
    ptTmrKillAllDrct();
    EXPECT_EQ(60u, ptTmrStcFreeCount());
}

TEST_F(TimerTest, SecondReliablePacketWaitsBehindTheFirst)
{
    Packet p1(kDestA), p2(kDestA), p3(kDestB);
    ptTmrRegister(100, 77, 0, -1, Record, 0, nullptr);
    u32 r1, r2, r3;
    // Due at 10.7 + 0.3 = 11.0 s. The next packet, registered 40 ms later, would be due at 11.04 s
    // but takes over 11.0 s because it is held behind this one.
    ReTx(p1, 1, 300, 1, &r1);
    Advance(40);
    ReTx(p2, 2, 300, 1, &r2);
    ReTx(p3, 3, 300, 1, &r3);
    EXPECT_EQ(PT_TMR_INS_FIRST, r1);
    EXPECT_EQ(PT_TMR_INS_HELD, r2);
    EXPECT_EQ(PT_TMR_INS_FIRST, r3) << "another destination does not wait";
    // A held packet is marked by a retry count of 1.
    EXPECT_EQ(1, p2.head.node.retries);
    std::vector<Listed> l = List();
    ASSERT_EQ(4u, l.size());
    EXPECT_EQ(PT_TMR_RETX_TAG | 1, l[1].value);
    EXPECT_EQ(PT_TMR_RETX_TAG | 2, l[2].value);
    EXPECT_EQ(l[1].exp.sec, l[2].exp.sec);
    EXPECT_EQ(l[1].exp.usec, l[2].exp.usec);
    // The packet to the other destination keeps its own expiry of 11.04 s and so comes last.
    EXPECT_EQ(PT_TMR_RETX_TAG | 3, l[3].value);
}

TEST_F(TimerTest, AckOfTheHeadReleasesTheNextOfItsDestination)
{
    Packet p1(kDestA), p2(kDestA);
    ReTx(p1, 1, 300, 1, nullptr);
    ReTx(p2, 2, 300, 1, nullptr);
    uintptr_t data = 0;
    // The sequence number alone is not enough; the source must also be the packet's destination.
    // On failure data stays 0.
    EXPECT_EQ(-1, ptTmrKillReTx(1, htonl(kDestB), 1, &data)) << "an ack from another source settles nothing";
    EXPECT_EQ(0u, data);
    EXPECT_EQ(0, ptTmrKillReTx(1, htonl(kDestA), 1, &data));
    EXPECT_EQ(p1.data(), data);
    // The clock has not moved, so the second packet runs only because the ack made it due
    // immediately instead of at its 300 ms.
    ptTmrAppTimerProcess();
    EXPECT_EQ(std::vector<std::string>{std::to_string(PT_TMR_RETX_TAG | 2)}, g_fired);
}

TEST_F(TimerTest, AckDeeperInTheListBringsFollowersToTheFront)
{
    Packet p1(kDestA), p2(kDestA), p3(kDestA);
    ptTmrRegister(10, 5, 0, -1, Record, 0, nullptr);
    ReTx(p1, 1, 300, 1, nullptr);
    ReTx(p2, 2, 300, 1, nullptr);
    ReTx(p3, 3, 300, 1, nullptr);
    // The acknowledged timer stands behind the plain one at 10.71 s. Its two followers are set to
    // the current time, 10.7 s, and moved ahead of the plain timer, which keeps the list sorted
    // and their own order unchanged.
    ASSERT_EQ(0, ptTmrKillReTx(1, htonl(kDestA), 1, nullptr));
    std::vector<Listed> l = List();
    ASSERT_EQ(3u, l.size());
    EXPECT_EQ(PT_TMR_RETX_TAG | 2, l[0].value);
    EXPECT_EQ(PT_TMR_RETX_TAG | 3, l[1].value);
    EXPECT_EQ(5u, l[2].value);
    EXPECT_EQ(g_now.sec, l[0].exp.sec);
    EXPECT_EQ(g_now.usec, l[0].exp.usec);
}

TEST_F(TimerTest, ResendTakesTheWaitingFollowersBehindIt)
{
    Packet p1(kDestA), p2(kDestA), copy(kDestA);
    ReTx(p1, 1, 300, 1, nullptr);
    ReTx(p2, 2, 300, 1, nullptr);
    Advance(300);
    // As the retransmission callback would: p1's timer has run, its copy is registered again.
    ASSERT_EQ(0, ptTmrKillReTx(1, htonl(kDestA), 0, nullptr));
    u32 result;
    // The copy is due at 11.0 + 0.17 = 11.17 s, and p2 moves from 11.0 s to the same time behind
    // it. Left at 11.0 s, p2 would overtake the packet it has to follow.
    ReTx(copy, 1, 170, 2, &result);
    EXPECT_EQ(PT_TMR_INS_MOVED, result);
    std::vector<Listed> l = List();
    ASSERT_EQ(2u, l.size());
    EXPECT_EQ(PT_TMR_RETX_TAG | 1, l[0].value);
    EXPECT_EQ(PT_TMR_RETX_TAG | 2, l[1].value);
    EXPECT_EQ(l[0].exp.usec, l[1].exp.usec);
    Packet lone(kDestB);
    ReTx(lone, 9, 170, 2, &result);
    // Nothing else waits for this destination, so there is nothing to move.
    EXPECT_EQ(PT_TMR_INS_ALONE, result);
}

TEST_F(TimerTest, NakMovesTheTimerToTheFront)
{
    Packet p1(kDestA);
    ptTmrRegister(50, 5, 0, -1, Record, 0, nullptr);
    ReTx(p1, 4, 300, 1, nullptr);
    EXPECT_EQ(-1, ptTmrPrioReTx(4, htonl(kDestB))) << "a NAK from another source changes nothing";
    // Right source, wrong sequence number: both have to match.
    EXPECT_EQ(-1, ptTmrPrioReTx(5, htonl(kDestA)));
    ASSERT_EQ(0, ptTmrPrioReTx(4, htonl(kDestA)));
    std::vector<Listed> l = List();
    EXPECT_EQ(PT_TMR_RETX_TAG | 4, l[0].value);
    // Time stands still, so only the moved timer is due; the plain one still has 50 ms to go.
    ptTmrAppTimerProcess();
    EXPECT_EQ(std::vector<std::string>{std::to_string(PT_TMR_RETX_TAG | 4)}, g_fired);
}

TEST_F(TimerTest, NakTakesAnEarlierSuccessorsExpiry)
{
    Packet p1(kDestA);
    ptTmrRegister(10, 5, 0, -1, Record, 0, nullptr);
    ReTx(p1, 4, 300, 1, nullptr);
    Advance(50); // the plain timer is overdue, not yet run
    // The current time is 10.75 s but the overdue timer is listed at 10.71 s. The moved timer
    // takes 10.71 s, because 10.75 s at the front would put the list out of order.
    ASSERT_EQ(0, ptTmrPrioReTx(4, htonl(kDestA)));
    std::vector<Listed> l = List();
    ASSERT_EQ(2u, l.size());
    EXPECT_EQ(l[1].exp.sec, l[0].exp.sec);
    EXPECT_EQ(l[1].exp.usec, l[0].exp.usec);
}

u32 g_innerId = 0;
i32 RegistersZero(u32, u32 value, uintptr_t)
{
    g_fired.push_back(std::to_string(value));
    if (value == 1) {
        // The inner timer expires at 10.711 s, already reached when the callback returns; a pass
        // that kept checking the new time would run it straight away.
        Advance(1); // time moves on while the callback runs
        g_innerId = ptTmrRegister(0, 2, 0, -1, Record, 0, nullptr);
    }
    return 0;
}

TEST_F(TimerTest, TimerRegisteredInACallbackRunsAtTheNextPass)
{
    ptTmrRegister(10, 1, 0, -1, RegistersZero, 0, nullptr);
    Advance(10);
    ptTmrAppTimerProcess();
    EXPECT_EQ(std::vector<std::string>{"1"}, g_fired);
    // The clock is not moved in between; the second pass alone is enough to run the inner timer.
    ptTmrAppTimerProcess();
    EXPECT_EQ((std::vector<std::string>{"1", "2"}), g_fired);
}

u32 g_selfId = 0;
i32 KillsItself(u32 id, u32, uintptr_t)
{
    g_selfId = id;
    // A kill that returns -1 shows the timer had left the list before its callback was called.
    g_fired.push_back(ptTmrKill(id) == -1 ? "gone" : "still listed");
    return 0;
}

TEST_F(TimerTest, ExpiredTimerIsUnlinkedBeforeItsCallback)
{
    ptTmrRegister(0, 1, 0, -1, KillsItself, 0, nullptr);
    ptTmrAppTimerProcess();
    EXPECT_EQ(std::vector<std::string>{"gone"}, g_fired);
    EXPECT_TRUE(List().empty());
}

TEST_F(TimerTest, OverloadPolicyIsOffAfterStart)
{
    // Five packets to one destination, registered with no ack in between, so they pile up behind
    // the first.
    Packet p[5] = {Packet(kDestA), Packet(kDestA), Packet(kDestA), Packet(kDestA), Packet(kDestA)};
    for (u16 i = 0; i < 5; ++i)
        ReTx(p[i], i, 300, 1, nullptr);
    for (const Listed& l : List())
        EXPECT_LT(l.id, PT_TMR_INVALID_ID);
}

TEST(TimerClock, RunsOnTheMonotonicClock)
{
    // A null source selects the real clock; this test uses no fixture, so it does that itself.
    ptClockSetSource(nullptr);
    struct timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    PtTime t;
    ptClockNow(&t);
    // The two clocks are read one after the other, so a second may tick over between them.
    EXPECT_LE(std::abs((long)t.sec - (long)mono.tv_sec), 1L);
    struct timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    // On Linux the monotonic clock counts roughly from boot and the wall clock from 1970, so their
    // seconds lie far apart.
    EXPECT_GT(std::abs((long)wall.tv_sec - (long)t.sec), 3600L) << "a time-of-day clock would be near the wall clock";
}

} // namespace
