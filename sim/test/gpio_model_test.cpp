// The GPIO block on the bus: register lanes, read-only registers, the line chips' reset
// line, the line interrupts and the watchdog's countdown.
#include <time.h>

#include <vector>

#include <gtest/gtest.h>

#include "sim/sim_bus.h"
#include "sim/sim_gpio.h"
#include "sim/sim_gpio_model.h"

namespace {

void sleepMs(int ms)
{
    // tv_nsec must stay below one second's worth, so whole seconds are split off: 300 ms becomes 0
    // s and 300000000 ns.
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

std::vector<int> g_hookCalls;
void onReset(void*, int held) { g_hookCalls.push_back(held); }

class GpioModel : public ::testing::Test {
protected:
    // The block is attached once and shared by all tests here, so a test must itself undo whatever
    // SetUp does not set again, such as inputs and the reset hook.
    static void SetUpTestSuite() { ASSERT_EQ(0, sim_gpio_attach()); }
    void SetUp() override
    {
        sim_gpio_set_board_code(11);
        sim_wd_set_timeouts(0, 0);
        sim_gpio_power_up();
    }
};

TEST_F(GpioModel, RegisterLanesAndReadOnlyRegisters)
{
    const uint32_t G = SIM_GPIO_BASE;
    // Lanes are little-endian: the byte at offset 4 reads 0x44 and the one at offset 7 reads 0x11.
    sim_bus_write(G + SIM_GPIO_DIR, 0x11223344, 4);
    struct Row {
        const char* name;
        uint32_t addr;
        int width;
        uint32_t want;
    } rows[] = {
        {"word", G + 4, 4, 0x11223344},
        {"byte 0", G + 4, 1, 0x44},
        {"byte 3", G + 7, 1, 0x11},
        {"half 2", G + 6, 2, 0x1122},
        {"id", G + SIM_GPIO_ID, 2, 0x0B00},
        {"unattached", 0x10080000, 4, 0xFFFFFFFF},
        {"unattached byte", 0x10080000, 1, 0xFF},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.want, sim_bus_read(r.addr, r.width)) << r.name;
    // A narrow write replaces its own lane only, so 0x33 becomes 0xAB and the other three bytes
    // stay.
    sim_bus_write(G + 5, 0xAB, 1);
    EXPECT_EQ(0x1122AB44u, sim_bus_read(G + 4, 4));
    sim_bus_write(G + SIM_GPIO_ID, 0, 2);
    sim_bus_write(G + SIM_GPIO_IN, 0, 4);
    EXPECT_EQ(0x0B00u, sim_bus_read(G + SIM_GPIO_ID, 2));
    EXPECT_EQ(0x3Cu, sim_bus_read(G + SIM_GPIO_IN, 4) & 0x3Cu);
    EXPECT_EQ(-1, sim_bus_attach(G + 0x100, 0x10, nullptr, nullptr));
}

TEST_F(GpioModel, LineInterruptsAreActiveLowAndInputsComeFromOptions)
{
    sim_gpio_set_inputs(1u << 18, 1u << 18);
    sim_gpio_set_line_irq(1, 1);
    EXPECT_EQ((1u << 18) | 0x34u, sim_gpio_input_word());
    sim_gpio_set_line_irq(1, 0);
    sim_gpio_set_line_irq(7, 1); // no such line
    EXPECT_EQ((1u << 18) | 0x3Cu, sim_gpio_input_word());
    sim_gpio_set_inputs(1u << 18, 0);
}

TEST_F(GpioModel, ResetHookFollowsOutputBit7)
{
    g_hookCalls.clear();
    sim_gpio_set_reset_hook(onReset, nullptr);
    const uint32_t out = SIM_GPIO_BASE + SIM_GPIO_OUT;
    // SetUp's power-up left bit 7 low, so this write is already a change and reports 0.
    sim_bus_write(out, 0x80, 4); // released
    sim_bus_write(out, 0xC0, 4); // bit 6 only: no call
    sim_bus_write(out, 0x40, 4); // held
    sim_bus_write(out, 0xC0, 4); // released
    sim_gpio_power_up();         // power-up holds the chips in reset
    EXPECT_EQ((std::vector<int>{0, 1, 0, 1}), g_hookCalls);
    // SetUp does not remove the hook, so later power-ups would still reach it.
    sim_gpio_set_reset_hook(nullptr, nullptr);
}

TEST_F(GpioModel, WatchdogCountsDownFromTheLastToggleAndRestsWhenOff)
{
    const uint32_t out = SIM_GPIO_BASE + SIM_GPIO_OUT;
    sim_wd_set_timeouts(150, 150);
    sim_gpio_power_up();
    EXPECT_EQ(0, sim_wd_expired());
    // Eight rounds last at least 320 ms, over twice the 150 ms timeout, so surviving them shows
    // that toggles of bit 6 restart the countdown.
    for (int i = 0; i < 8; i++) { // pulses every 40 ms keep it from firing
        sim_bus_write(out, (i & 1) ? 0x40 : 0, 4);
        sleepMs(40);
        EXPECT_EQ(0, sim_wd_expired()) << "pulse " << i;
    }
    sim_bus_write(out, 0x800, 4); // off
    sleepMs(300);
    EXPECT_EQ(0, sim_wd_expired());
    // The 300 ms spent with bit 11 set must not count, or the watchdog would have expired already
    // at this write.
    sim_bus_write(out, 0, 4); // on: a fresh countdown
    EXPECT_EQ(0, sim_wd_expired());
    sleepMs(300);
    EXPECT_EQ(1, sim_wd_expired());
    EXPECT_EQ(0, sim_wd_expired()); // fires once per power-up
    sim_gpio_power_up();
    EXPECT_EQ(0, sim_wd_expired());
}

} // namespace
