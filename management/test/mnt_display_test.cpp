// The console's displays "dp", "line" and "eth": their texts, the line status bits, and the
// DSP interface counters as the simulated board's DSP model counts them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/gw_dsp_chan.h"
#include "gateway/gw_passthru.h"
#include "isdn/isdn_services.h"
#include "management/mnt_display.h"
#include "management/test/console_line.h"
#include "sim/sim_test_board.h"
#include "vdsp/vdsp_api.h"

using mnttest::ConsoleLine;

namespace {

// Hands a display routine its argument text and length and returns what it printed on a console
// channel. The tests of "dp" and "line" need nothing more than that console. The counter test also
// brings up the simulated board and opens the DSP device, then compares the counters of successive
// queries, so each message sent in between changes the expected numbers. The line status word is a
// global, and its test puts the old value back.
std::string show(i32 (*fn)(u8, const char*), const std::string& text, ConsoleLine& con)
{
    fn((u8)text.size(), text.c_str());
    return con.output();
}

TEST(DisplayCommands, TextsOfDpAndLine)
{
    ConsoleLine con(0);
    ASSERT_TRUE(con.ok());
    const std::string dpUsage =
        "\r\nDisplay Options\n\rusage : dp l1    - Display layer1 states\n\r"
        "usage : dp l2    - Display layer2 states\n\rusage : dp l3    - Display layer3 states\n\r";
    const std::string bad = " Bad Input\r\n\a\a\t Bad Input!\r\n";
    // Only the beginning is compared for "dp", since the states that follow the heading depend on
    // the layers themselves.
    struct Case {
        std::string text, begins;
    } cases[] = {
        {"", dpUsage},
        {"l1", dpUsage}, // a word counts only with a blank behind it
        {"l1 ", "Display layer1 states\n\rPort 1 : "},
        {"l2 x ", "Display layer2 states\n\rPort 1 : "},
        {"l3 ", "Display layer3 states\n\rChannel 1 : U"},
        {"l4 ", bad},
        {"L1 ", bad},
        {"l1xxxxxxxxxxxxxxxxxxxxx ", bad}, // a long word keeps 15 characters
    };
    for (const Case& c : cases) {
        std::string out = show(mnt_ProcessDisplayCmd, c.text, con);
        EXPECT_EQ(0u, out.find(c.begins)) << "dp '" << c.text << "':\n" << out;
    }

    EXPECT_EQ("\r\nDisplay Options\n\rusage : line status    - Display line states\n\r",
              show(mnt_ProcessLineCmd, "", con));
    EXPECT_EQ(" Bad Input\r\n", show(mnt_ProcessLineCmd, "stat ", con));
    // Kept in a local and written back after the check, because the status word is shared with the
    // rest of the process.
    u16 kept = G_led_status;
    G_led_status = 0x15; // LOS, MF and CRC error set
    EXPECT_EQ("    Line Status Display(15)\r\n================================\r\n"
              " LOS(Loss of Signal)          : OFF\r\n AIS(Alarm Indication Signal) : ON\r\n"
              " MF(Multi Frame Error)        : OFF\r\n RAI(Remote Alarm Indication) : ON\r\n"
              " CRC error                    : OFF\r\n IN USE                       : ON\r\n",
              show(mnt_ProcessLineCmd, "status x ", con));
    G_led_status = kept;
}

// Returns the number printed in front of a counter's name, or ~0u when the name is not in the
// output.
unsigned counter(const std::string& out, const char* name)
{
    // The separator in front and the line end behind belong to the pattern, so one name cannot
    // match inside a longer one.
    size_t p = out.find(std::string(" : ") + name + "\n\r");
    // The number fills the 10 characters before the separator. With fewer characters there, p - 10
    // would wrap to a huge position.
    if (p == std::string::npos || p < 10)
        return ~0u;
    return (unsigned)std::stoul(out.substr(p - 10, 10));
}

TEST(DisplayCommands, EthShowsTheDspInterfaceCounters)
{
    ConsoleLine con(0);
    ASSERT_TRUE(con.ok());
    // Uses an existing eth1 or creates it as one end of a pair with dsp0. This comes before the
    // board starts and needs the right to add interfaces.
    ASSERT_EQ(0, system("ip link show eth1 >/dev/null 2>&1 || ip link add eth1 type veth peer name dsp0"));
    SimTestBoard board;
    ASSERT_TRUE(board.up());
    // Initializing, opening the device and setting up the pass-through channel come in this order
    // before the first query.
    ASSERT_EQ(0, VDSP_Init());
    ASSERT_EQ(0, VDSP_OpenDevice(g_uiDevID, nullptr));
    vdsp_initPassThruChannel();

    va_StatisticsNIF(0);
    std::string first = con.output();
    ASSERT_EQ(0u, first.find("--- ethernet statistics ---\n\r")) << first;
    unsigned emitted = counter(first, "Emitted Frames"), received = counter(first, "Received Frames");
    // Checked before it is used in sums: ~0u + 1 wraps to 0 and would give a misleading expected
    // value.
    ASSERT_NE(~0u, emitted);
    EXPECT_GT(received, 0u) << "the device opening and the interface selection were received";
    EXPECT_EQ(0u, counter(first, "Unknown Packet Type"));
    EXPECT_EQ(0u, counter(first, "Emitted VLAN frames"));

    // Each query is one message each way, counted before its own answer goes out.
    va_StatisticsNIF(0);
    std::string second = con.output();
    EXPECT_EQ(emitted + 1, counter(second, "Emitted Frames")) << second;
    EXPECT_EQ(received + 1, counter(second, "Received Frames")) << second;

    // Another interface of the DSP carries nothing on this board.
    u32 reply[MNT_NIF_REPLY_WORDS];
    ASSERT_EQ(0, vdsp_statNIF(1, reply));
    EXPECT_EQ(2u, reply[0]) << "index 1 is interface 2";
    for (unsigned i = 1; i <= 8; i++)
        EXPECT_EQ(0u, reply[i]) << i;
    ASSERT_EQ(0, vdsp_statNIF(0, reply));
    EXPECT_EQ(1u, reply[0]);
    // Since the first display came a second one and two direct queries, which makes 3. Going to
    // interface index 1 and back adds one selection each, so the sum is 5.
    EXPECT_EQ(received + 5, reply[2]) << "two selections and three queries more";

    // With the DSP silenced the query gets no answer, and the display must say so instead of
    // printing counters.
    ASSERT_EQ("ok", board.ctl("dsp mute 1"));
    va_StatisticsNIF(0);
    EXPECT_NE(std::string::npos, con.output().find("invalid statistics!\n\r"));
    VDSP_Close();
}

} // namespace
