// The GPIO device's toggle page: a watchdog pulse that changes the pulse line is counted in
// the page instead of being sent; the device server carries the counted changes out, in
// order, before its next call on the device, and the watchdog counts from the last one.
#include <time.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "devpage_fixture.h"
#include "sim/sim_board.h"
#include "sim/sim_devsrv.h"
#include "sim/sim_gpio_model.h"

namespace {

constexpr unsigned long kHigh = SIM_GPIO_REQ_WDOG_HIGH, kLow = SIM_GPIO_REQ_WDOG_LOW;
constexpr unsigned long kWdOff = 0x53, kWdOn = 0x54;

void sleepMs(int ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

double nowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

class GpioToggle : public DevicePageTest {
protected:
    GpioToggle() : DevicePageTest("gpio.page", "/dev/devgpio") {}
    void TearDown() override
    {
        DevicePageTest::TearDown();
        sim_wd_set_timeouts(0, 0);
        sim_gpio_power_up();
    }
    static u32 Line() { return (sim_gpio_reg(SIM_GPIO_OUT) >> 6) & 1u; }
    // After a power-up the first pulse goes as a call (the first timeout runs); from then on
    // the line's changes may be counted. Leaves the line high.
    void FirstPulse()
    {
        ASSERT_EQ(0, brd_ioctl_posted(fds_[0], kHigh, 0));
        ASSERT_EQ(0, brd_flush(fds_[0]));
        ASSERT_EQ(1u, Line());
        ASSERT_EQ(0u, Counted());
    }
};

} // namespace

TEST_F(GpioToggle, ChangesAreCountedWithoutACallAndCarriedOutBeforeTheNextCall)
{
    sim_wd_set_timeouts(0, 0);
    sim_gpio_power_up();
    FirstPulse();
    u32 toggles = sim_wd_toggles();
    unsigned long calls = sim_devsrv_requests();
    const unsigned long pulses[] = {kLow, kHigh, kLow, kHigh, kLow};
    for (unsigned long req : pulses)
        ASSERT_EQ(0, brd_ioctl_posted(fds_[0], req, 0));
    EXPECT_EQ(calls, sim_devsrv_requests()) << "the five changes needed no call";
    EXPECT_EQ(5u, Counted());
    EXPECT_EQ(toggles + 5, sim_wd_toggles()) << "the watchdog sees them counted";
    EXPECT_EQ(1u, Line()) << "not carried out yet";

    // A pulse that does not change the line is sent; the counted ones are carried out first.
    ASSERT_EQ(0, brd_ioctl_posted(fds_[0], kLow, 0));
    ASSERT_EQ(0, brd_flush(fds_[0]));
    EXPECT_EQ(0u, Counted());
    EXPECT_EQ(0u, Line());
    EXPECT_EQ(toggles + 5, sim_wd_toggles());

    // Counted on one descriptor, carried out before a call on the other one.
    ASSERT_EQ(0, brd_ioctl_posted(fds_[0], kHigh, 0));
    ASSERT_EQ(0, brd_ioctl_posted(fds_[0], kLow, 0));
    ASSERT_EQ(0, brd_ioctl_posted(fds_[0], kHigh, 0));
    EXPECT_EQ(3u, Counted());
    ASSERT_EQ(0, brd_ioctl(fds_[1], kWdOn, 0));
    EXPECT_EQ(0u, Counted());
    EXPECT_EQ(1u, Line());
    EXPECT_EQ(toggles + 8, sim_wd_toggles());

    // Counted changes of a board that is then reset are gone with it.
    ASSERT_EQ(0, brd_ioctl_posted(fds_[0], kLow, 0));
    EXPECT_EQ(1u, Counted());
    sim_gpio_power_up();
    EXPECT_EQ(0u, Counted());
    EXPECT_EQ(0u, sim_wd_toggles());
    ASSERT_EQ(0, brd_ioctl_posted(fds_[0], kLow, 0)); // the first timeout runs: a call
    EXPECT_EQ(0u, Counted());
    ASSERT_EQ(0, brd_flush(fds_[0]));
    EXPECT_EQ(0u, sim_wd_toggles()) << "low on a line that was low";
}

TEST_F(GpioToggle, TheWatchdogCountsDownFromTheLastCountedChange)
{
    sim_wd_set_timeouts(5000, 300);
    sim_gpio_power_up();
    FirstPulse();
    // Counted changes every 40 ms, none carried out: they keep the watchdog from firing (its
    // firing resets the board).
    unsigned resets = sim_board_resets();
    double last = 0;
    for (int i = 0; i < 15; i++) {
        ASSERT_EQ(0, brd_ioctl_posted(fds_[0], (i & 1) ? kHigh : kLow, 0));
        last = nowMs();
        sleepMs(40);
        ASSERT_EQ(resets, sim_board_resets()) << "pulse " << i;
    }
    EXPECT_EQ(15u, Counted());
    EXPECT_EQ(16u, sim_wd_toggles());
    // Then none: it fires one timeout after the last of them (within a bound), never sooner.
    while (sim_board_resets() == resets && nowMs() - last < 5000)
        sleepMs(5);
    double after = nowMs() - last;
    EXPECT_GE(after, 295.0);
    EXPECT_LT(after, 5000.0) << "it fired";
}

TEST_F(GpioToggle, WhileTheWatchdogIsOffChangesAreCountedAndItsNextCountdownIsFresh)
{
    sim_wd_set_timeouts(5000, 300);
    sim_gpio_power_up();
    FirstPulse();
    ASSERT_EQ(0, brd_ioctl(fds_[0], kWdOff, 0));
    ASSERT_EQ(0, brd_ioctl_posted(fds_[0], kLow, 0));
    ASSERT_EQ(0, brd_ioctl_posted(fds_[0], kHigh, 0));
    EXPECT_EQ(2u, Counted());
    unsigned resets = sim_board_resets();
    sleepMs(400);
    EXPECT_EQ(resets, sim_board_resets()) << "off";
    ASSERT_EQ(0, brd_ioctl(fds_[0], kWdOn, 0)); // carries them out, then a fresh countdown
    double on = nowMs();
    EXPECT_EQ(0u, Counted());
    EXPECT_EQ(3u, sim_wd_toggles());
    while (sim_board_resets() == resets && nowMs() - on < 5000)
        sleepMs(5);
    EXPECT_GE(nowMs() - on, 295.0) << "counted from the switch on, not from the changes before";
    EXPECT_LT(nowMs() - on, 5000.0) << "it fired";
}

TEST_F(GpioToggle, ChangesCarriedOutLaterCountFromTheTimeTheyWereMade)
{
    sim_wd_set_timeouts(5000, 1000);
    sim_gpio_power_up();
    FirstPulse();
    ASSERT_EQ(0, brd_ioctl_posted(fds_[0], kLow, 0));
    double made = nowMs();
    ASSERT_EQ(1u, Counted());
    sleepMs(300);
    ASSERT_EQ(0, brd_ioctl(fds_[1], kWdOn, 0)); // carries the change out
    ASSERT_EQ(0u, Counted());
    char wd[128];
    sim_wd_describe(wd, sizeof wd);
    double since = nowMs() - made;
    unsigned long long remaining = 0;
    ASSERT_EQ(1, std::sscanf(wd, "on remaining_ms=%llu", &remaining)) << wd;
    EXPECT_LE((double)remaining, 1000.0 - since + 2.0) << wd << ", " << since << " ms after the change";
}
