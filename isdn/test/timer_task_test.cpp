// The timer task: the stack tick and expiry scans, the line LEDs and their blinking, and the
// service switch event before and after the line attributes command, on devices served by a
// fake board.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <memory>

#include "isdn/test/isdn_upcalls_fake.h"
#include "isdn/isdn_timers.h"
#include "isdn/layer2.h"
#include "isdn/layer3.h"
#include "isdn/test/gw_events.h"
#include "isdn/test/l3_fake_board.h"
#include "isdn/timer_task.h"
#include "platform/board_state.h"
#include "platform/board_dev.h"

namespace {

// Runs the timer task's passes by hand against a fake board. The task works on globals, so the
// set-up puts back each one that the tests read or change, except the download flag, which its
// test resets itself.
class TimerTask : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must exist before the two opens below, since it is what serves the device files.
        board_.reset(new FakeBoard);
        devled = brd_open("/dev/devled", O_RDWR | O_NONBLOCK);
        devgpio = brd_open("/dev/devgpio", O_RDWR | O_NONBLOCK);
        ASSERT_GE(devled, 0);
        ASSERT_GE(devgpio, 0);
        MAX_LINE_NUM = 2;
        MAX_PORT_NUM = 2;
        MAX_BCH_NUM = 4;
        COM_InitTimers(&L1_TmrBlk, L1_Timer, L1_TIMER_COUNT);
        COM_InitTimers(&L2_TmrBlk, L2_Timer, L2_TIMER_COUNT);
        COM_InitTimers(&L3_TmrBlk, L3_Timer, L3_TIMER_COUNT);
        TIME_TICK_10ms = 0;
        TIME_TICK_50ms = 0;
        memset(l3cb, 0, sizeof l3cb);
        L1_ActFlag = 0;
        g_oLedControl = 0;
        g_oLedControlCnt = 0;
        G_link_est_start = 0;
        // Neither 0 nor 1, so the first real reading of the switch differs from it and is reported
        // as a change.
        Service_Switch_Value = 0xFF;
        GW_EventClear();
    }

    void TearDown() override
    {
        // Closed while the fake board still exists, then set to -1 so that no stale descriptor is
        // left in the globals.
        brd_close(devled);
        brd_close(devgpio);
        devled = devgpio = -1;
        board_.reset();
    }

    // LED bytes written since the last call.
    std::vector<int> Leds()
    {
        std::vector<int> out;
        // A write that is not exactly one byte long becomes -1, which no expected LED byte equals,
        // so it fails the comparison instead of being hidden.
        for (const std::vector<u8>& w : board_->TakeWrites("/dev/devled"))
            out.push_back(w.size() == 1 ? w[0] : -1);
        return out;
    }

    std::vector<GW_EVENT_RECORD> Events() { return TakeEvents(); }

    std::unique_ptr<FakeBoard> board_;
};

TEST_F(TimerTask, TickAndExpiryScanOfEveryPool)
{
    // One timer in each of the three pools. Each is later fetched from its own pool's time-out
    // list, so a pool left out of the scan would show.
    COM_AssignTimer(&L1_TmrBlk, 0, 255, T_DR, 0);
    COM_AssignTimer(&L2_TmrBlk, 0, 64, T200, 0);
    COM_AssignTimer(&L3_TmrBlk, 2, 255, T303, 0);
    COM_TIMER e;
    for (unsigned i = 0; i < 266; ++i)
        TIME_TaskPass();
    EXPECT_EQ(266u, TIME_TICK_10ms);
    // One 50 ms tick for every five passes: 266 / 5 = 53, and the one pass left over does not
    // count yet.
    EXPECT_EQ(53u, TIME_TICK_50ms);
    ASSERT_EQ(1, COM_GetTimerBlock(&L1_TmrBlk, &e));
    EXPECT_EQ(T_DR, e.id);
    ASSERT_EQ(1, COM_GetTimerBlock(&L2_TmrBlk, &e));
    EXPECT_EQ(T200, e.id);
    ASSERT_EQ(1, COM_GetTimerBlock(&L3_TmrBlk, &e));
    EXPECT_EQ(T303, e.id);
    EXPECT_EQ(2, e.key1);
}

TEST_F(TimerTask, NothingMovesWhileADownloadRuns)
{
    // Started once for both rows, so their order matters: ten steps during the download must leave
    // it untouched, and the ten steps after it then exceed its 6 ticks.
    COM_AssignTimer(&L3_TmrBlk, 2, 255, T2XX, 0);
    struct Row {
        const char* name;
        u8 downloading;
        u32 tick;     // after 10 steps
        bool expired; // the 6-tick timer reached its time-out list
        size_t ledWrites;
    } rows[] = {
        {"download running", 1, 0, false, 0},
        {"download over", 0, 10, true, 10},
    };
    for (const Row& r : rows) {
        g_bDownloading = r.downloading;
        // TIME_TaskStep is the call that heeds the download flag. While the flag is set, ticks,
        // expiry scan and LED writes all stand still.
        for (int i = 0; i < 10; ++i)
            TIME_TaskStep();
        EXPECT_EQ(r.tick, TIME_TICK_10ms) << r.name;
        COM_TIMER e;
        EXPECT_EQ(r.expired ? 1 : 0, COM_GetTimerBlock(&L3_TmrBlk, &e)) << r.name;
        EXPECT_EQ(r.ledWrites, Leds().size()) << r.name;
    }
    g_bDownloading = 0;
}

TEST_F(TimerTask, LineLedBytes)
{
    struct Case {
        const char* name;
        u8 lines;
        u8 actFlag;
        std::vector<std::pair<u8, u8>> busy; // port, state
        int led;
    };
    const std::vector<Case> cases = {
        {"two lines idle and down", 2, 0x00, {}, 0x05},
        {"line 0 up, port 1 active; line 1 down and idle", 2, 0x01, {{1, 10}}, 0x06},
        {"both up, line 1 in a call", 2, 0x03, {{2, 4}}, 0x0B},
        {"four lines, all up and idle", 4, 0x0F, {}, 0xFF},
        {"four lines, line 3 busy", 4, 0x0F, {{7, 10}}, 0xBF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MAX_LINE_NUM = c.lines;
        MAX_BCH_NUM = static_cast<u8>(c.lines * 2);
        memset(l3cb, 0, sizeof l3cb);
        for (const auto& b : c.busy)
            l3cb[b.first].state = b.second;
        L1_ActFlag = c.actFlag;
        Leds();
        TIME_TaskPass();
        // Comparing the whole list also proves that one pass writes exactly one byte.
        EXPECT_EQ(std::vector<int>{c.led}, Leds());
    }
}

TEST_F(TimerTask, BlinkingWhileOrdered)
{
    g_oLedControl = 1;
    std::vector<int> written;
    for (int pass = 0; pass < 202; ++pass) {
        TIME_TaskPass();
        std::vector<int> w = Leds();
        ASSERT_LE(w.size(), 1u) << "pass " << pass;
        // -2 stands for a pass without a write, distinct from the -1 that Leds() gives for a write
        // of the wrong length.
        written.push_back(w.empty() ? -2 : w[0]);
    }
    for (int pass = 0; pass < 202; ++pass) {
        // The pattern repeats every 101 passes: 50 that write 0xFF, 50 that write 0x00 and one
        // that writes nothing. Pass 100 is therefore silent, pass 101 starts again with 0xFF, and
        // pass 151 (151 % 101 = 50) is the first dark one of the second round.
        int period = pass % 101;
        int want = period < 50 ? 0xFF : period < 100 ? 0x00 : -2;
        EXPECT_EQ(want, written[pass]) << "pass " << pass;
    }
    g_oLedControl = 0;
    TIME_TaskPass();
    EXPECT_EQ(1u, Leds().size()) << "line pattern again";
}

TEST_F(TimerTask, ServiceSwitchOnlyAfterLineAttributes)
{
    // The switch bit is set throughout these passes, so the lack of events comes from
    // G_link_est_start still being 0.
    board_->SetGpioInput(1u << 23);
    for (int i = 0; i < 50; ++i)
        TIME_TaskPass();
    EXPECT_TRUE(Events().empty()) << "not before command 70";

    G_link_est_start = 1;
    board_->SetGpioInput(0);
    // Five passes are enough for the input to be read at least once.
    for (int i = 0; i < 5; ++i)
        TIME_TaskPass();
    std::vector<GW_EVENT_RECORD> ev = Events();
    ASSERT_EQ(1u, ev.size()) << "the first reading is always reported";
    // The event goes out with port 1 and code 7, and its single data byte is the switch position,
    // 0 or 1.
    EXPECT_EQ(1, ev[0].port);
    EXPECT_EQ(7, ev[0].event);
    ASSERT_EQ(1, ev[0].length);
    EXPECT_EQ(0, ev[0].data[0]);

    for (int i = 0; i < 20; ++i)
        TIME_TaskPass();
    EXPECT_TRUE(Events().empty()) << "no change, no event";

    // 0x00800000 is bit 23, the switch; 0x0004 is an extra bit that must not affect the value
    // reported.
    board_->SetGpioInput(0x00800000 | 0x0004); // other input bits do not count
    for (int i = 0; i < 5; ++i)
        TIME_TaskPass();
    ev = Events();
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(1, ev[0].data[0]);
}

TEST(ServiceSwitch, BitOfTheInputWord)
{
    // The four bytes are the input word with its lowest byte first, so bit 23 is the top bit of
    // byte 2, 0x80.
    const u8 set[4] = {0x00, 0x00, 0x80, 0x00};
    // The exact complement: every bit set but the switch's, which must still read as 0.
    const u8 others[4] = {0xFF, 0xFF, 0x7F, 0xFF};
    EXPECT_EQ(1, TIME_ServiceSwitchFromInput(set));
    EXPECT_EQ(0, TIME_ServiceSwitchFromInput(others));
}

} // namespace
