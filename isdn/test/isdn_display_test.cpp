// Console state displays of layers 1 and 2 ("dp l1", "dp l2"), read back from print channel 0.
#include <gtest/gtest.h>

#include <string>

#include "isdn/test/isdn_upcalls_fake.h"
#include "isdn/layer1.h"
#include "isdn/layer2.h"
#include "platform/li_print.h"
#include "platform/test/printed_text.h"

namespace {

// Sets the state variables of four lines by hand, runs a display function and compares the whole
// text read back from print channel 0. The channel is opened and drained before each test and
// closed after it, so only the display's own output is compared.
std::string drain() { return TakePrinted(0); }

class Displays : public ::testing::Test {
protected:
    void SetUp() override
    {
        LI_PrnInitialize(0);
        ASSERT_EQ(0, LI_OpenPrint(0, 2, 16384, 1));
        drain();
    }
    void TearDown() override { LI_ClosePrint(0); }
};

TEST_F(Displays, Layer1StatesOfEveryLine)
{
    MAX_LINE_NUM = 4;
    T_L1_LINE_state[0] = L1_F7;
    T_L1_LINE_state[1] = L1_G1; // network-side states print nothing after the port
    T_L1_LINE_state[2] = L1_F3;
    T_L1_LINE_state[3] = L1_F8;
    mnt_DisplayLayer1State();
    EXPECT_EQ(drain(), "Port 1 : F7 - Activated\r\nPort 2 : Port 3 : F3 - Deactivated\r\n"
                       "Port 4 : F8 - Lost framing\r\n");
    // The line count is global and the fixture does not set it, so the test puts it back to 2
    // itself.
    MAX_LINE_NUM = 2;
}

TEST_F(Displays, Layer2StatesOfEveryLine)
{
    MAX_LINE_NUM = 4;
    // 8 has no text of its own and shows the display's fallback.
    const u8 states[4] = {L2_MULTIPLE_FRAME_ESTABLISHED, L2_TEI_UNASSIGNED, L2_TIMER_RECOVERY, 8};
    for (int i = 0; i < 4; ++i)
        l2cb[i].state = states[i];
    mnt_DisplayLayer2State();
    EXPECT_EQ(drain(), "Port 1 : Multiple Frame Established\r\nPort 2 : TEI Unassigned\r\n"
                       "Port 3 : Timer Recovery\r\nPort 4 : Invalid State\r\n");
    MAX_LINE_NUM = 2;
}

} // namespace
