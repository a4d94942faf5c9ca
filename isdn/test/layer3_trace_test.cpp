// Console output of layer 3: the message dumps of the layer 3 trace (off by default), the
// state display and the SETUP collision report, read back from print channel 0.
#include "isdn/test/l3_harness.h"
#include "platform/li_print.h"
#include "platform/test/printed_text.h"

namespace {

// Opens print channel 0 for each test and reads back what layer 3 prints there.
class Trace : public L3Test {
protected:
    void SetUp() override
    {
        L3Test::SetUp();
        LI_PrnInitialize(0);
        ASSERT_EQ(0, LI_OpenPrint(0, 2, 65536, 1));
        // Reads away anything printed while opening, so that the first comparison starts from
        // empty output.
        Printed();
    }

    void TearDown() override
    {
        LI_ClosePrint(0);
        // The flag is global and would switch on the dumps in later tests.
        tr_l3_Flag = 0;
        L3Test::TearDown();
    }

    // Everything printed on channel 0 since the last call.
    static std::string Printed() { return TakePrinted(0); }
};

TEST_F(Trace, DumpsOnlyWhileTheFlagIsOn)
{
    MAILBOX mb;
    memset(&mb, 0, sizeof mb);
    const u8 setup[] = {0x08, 0x01, 0x05, 0x05, 0x04, 0x03, 0x80, 0x90, 0xA2};
    memcpy(mb.msg, setup, sizeof setup);
    mb.length = sizeof setup;

    // Of the first three arguments only the 2 appears in the dump, as the id. The length printed
    // is mb.length, the 9 bytes copied above.
    L3_ConsoleOutInputMessage(2, 5, 0, &mb);
    EXPECT_EQ("", Printed()) << "off by default";

    tr_l3_Flag = 1;
    L3_ConsoleOutInputMessage(2, 5, 0, &mb);
    EXPECT_EQ("L3> [id=2 ,len = 9]  0801050504038090a2\r\n", Printed());
    L3_ConsoleOutOutputMessage(2, 5, 0, &mb);
    EXPECT_EQ("L3< [id=2 ,len = 9]  0801050504038090a2\r\n", Printed());
}

TEST_F(Trace, ReceivedAndSentMessagesOfACall)
{
    LinkUp(0, 64);
    Sent(0);
    // Switched on after the link is up, so that the dump holds just the two messages of the call:
    // the SETUP with 4 header bytes and 8 of elements, len = 12, and the ALERTING with the header
    // alone, len = 4.
    tr_l3_Flag = 1;
    Receive(0, 64, Msg(0x05, MT_SETUP, {0x04, 0x03, 0x80, 0x90, 0xA2, 0x18, 0x01, 0x89}));
    Command(0, MT_ALERTING);
    EXPECT_EQ("L3> [id=0 ,len = 12]  0801050504038090a2180189\r\n"
              "L3< [id=0 ,len = 4]  08018501\r\n",
              Printed());
}

TEST_F(Trace, StateDisplay)
{
    // Limits the display to four channels. They are numbered from 1, so port 2 appears as Channel
    // 3.
    MAX_BCH_NUM = 4;
    Place(2, 10, L3_FLOW_INCOMING, 7, 64);
    mnt_DisplayLayer3State();
    EXPECT_EQ("Channel 1 : U0\r\nChannel 2 : U0\r\nChannel 3 : U10\r\nChannel 4 : U0\r\n", Printed());
}

TEST_F(Trace, SetupCollisionIsReportedWhateverTheFlag)
{
    LinkUp(0, 64);
    Place(1, 6, L3_FLOW_INCOMING, 7, 64);
    // A SETUP from the main board for a port still in U6. The flag is off here, yet the report is
    // printed. Its list shows port 1 still as S6, so it is taken before the port is cleared.
    Command(1, MT_SETUP);
    EXPECT_EQ("L3:1 notU0(S6)->MakeLineToIdle\r\nL3:#0-S0# #1-S6# #2-S0# #3-S0# #4-S0# #5-S0# #6-S0# "
              "#7-S0# \r\nL3:1 DSCtoRCOMP&RACK\r\n",
              Printed());
}

} // namespace
