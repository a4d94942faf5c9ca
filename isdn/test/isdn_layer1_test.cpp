// Layer 1 user side against a fake line device: chip set-up, state mirror, activation,
// T3 and T_DR, and the state texts of the web page.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "isdn/test/isdn_upcalls_fake.h"
#include "isdn/isdn_services.h"
#include "isdn/isdn_timers.h"
#include "isdn/layer1.h"
#include "isdn/layer2.h"
#include "isdn/test/isdn_fake_line.h"
#include "isdn/test/isdn_fake_line.inc"

namespace {

// Drives layer 1 one pass at a time: a test sets the fake driver's state or queues a request from
// layer 2, calls L1_Pass, then checks the register writes, the mirrored line state and the
// indications queued for layer 2. Time stands still unless ticks() moves it, and a timer that runs
// out takes effect in the next pass. The write log and the queues are global and are emptied as
// they are read, so the order of the checks matters.
class Layer1 : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeReset();
        MAX_LINE_NUM = 2;
        MAX_PORT_NUM = 2;
        TIME_TICK_10ms = 5000;
        COM_InitTimers(&L1_TmrBlk, L1_Timer, L1_TIMER_COUNT);
        for (int l = 0; l < 4; ++l) {
            VEXB_InitFixedQueue(&L2TOL1Q[l], "L2 TO L1");
            VEXB_InitFixedQueue(&L1TOL2Q[l], "L1 TO L2");
            T3_timer_running[l] = 0;
        }
        L1_InitResources();
        L1_ActFlag = 0;
    }

    // Checks the timers after each single tick, so none is stepped over. An expiry is only moved
    // to the time-out queue here; L1_Pass must follow to act on it.
    void ticks(int n)
    {
        for (int i = 0; i < n; ++i) {
            TIME_TICK_10ms = TIME_TICK_10ms + 1;
            COM_CheckTimerAndMoveToTOutQ(&L1_TmrBlk);
        }
    }

    // Register writes (offset, value) of a line, in order, taken out of the log.
    std::vector<std::pair<u8, u8>> regWrites(u8 line)
    {
        std::vector<std::pair<u8, u8>> out;
        for (const FakeWrite& w : g_fakeWrites)
            if (w.line == line && !w.bytes.empty())
                out.emplace_back(w.command, w.bytes[0]);
        // Clears the writes of the other lines too, so only one line can be examined per log.
        g_fakeWrites.clear();
        return out;
    }

    std::vector<u8> indications(u8 line)
    {
        std::vector<u8> out;
        u8 rec[4];
        while (BRI_CheckCmd(&L1TOL2Q[line])) {
            BRI_Get4ByteFromHDLCQueue(&L1TOL2Q[line], rec);
            // The primitive code is the second byte of the four-byte record.
            out.push_back(rec[1]);
        }
        return out;
    }
};

TEST_F(Layer1, ChipSetUpScriptOfTheSecondLine)
{
    L1_InitPEB3086();
    // Compared step by step because the order counts: 0x2E is written twice, first 0x1E and then
    // 0x0E.
    const std::vector<std::pair<u8, u8>> expected = {
        {0x60, 0xFF}, {0x3A, 0x01}, {0x22, 0xCB}, {0x23, 0x10}, {0x30, 0x01}, {0x31, 0x07}, {0x32, 0x00},
        {0x39, 0xF3}, {0x3E, 0xFF}, {0x3D, 0x00}, {0x48, 0x84}, {0x49, 0x85}, {0x4C, 0x04}, {0x4D, 0x05},
        {0x50, 0xF8}, {0x51, 0x00}, {0x53, 0xA0}, {0x54, 0x00}, {0x55, 0xC4}, {0x56, 0xC4}, {0x5A, 0x04},
        {0x72, 0xC8}, {0x73, 0xD1}, {0x57, 0x18}, {0x20, 0x03}, {0x2E, 0x1E}, {0x2E, 0x0E},
    };
    auto got = regWrites(1);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(got[i].first, expected[i].first) << "step " << i + 1;
        EXPECT_EQ(got[i].second, expected[i].second) << "step " << i + 1;
    }
}

TEST_F(Layer1, ActivationRequestInF3SendsInfo1AndT3RunsOnAfterF7)
{
    g_fakeLines[0].state = L1_F3;
    // A first pass copies the driver's state into the mirror, so the request below is judged in
    // F3.
    L1_Pass();
    EXPECT_EQ(T_L1_LINE_state[0], L1_F3);
    g_fakeWrites.clear();
    ASSERT_EQ(L2_SendPrimitiveToL1(0, PH_AR), 1);
    L1_Pass();
    auto w = regWrites(0);
    // F4 reaches the driver before the activation command (see L1_ServAr).
    const std::vector<std::pair<u8, u8>> expected = {{0x21, 0x41}, {0xA2, L1_F4}, {0x2E, 0x8E}};
    EXPECT_EQ(w, expected);
    EXPECT_EQ(T_L1_LINE_state[0], L1_F4);
    EXPECT_EQ(T3_timer_running[0], 1);
    EXPECT_EQ(COM_IsTimerRunning(&L1_TmrBlk, 0, 255, T3), 1);

    g_fakeLines[0].state = L1_F7; // the driver reached F7 on INFO 4
    L1_Pass();
    EXPECT_EQ(T_L1_LINE_state[0], L1_F7);
    EXPECT_EQ(T3_timer_running[0], 1) << "T3 runs on in F7";
    EXPECT_EQ(COM_IsTimerRunning(&L1_TmrBlk, 0, 255, T3), 1);
    g_fakeWrites.clear();
    // Well past the T3 expiry, which comes at tick 466 as the next test shows.
    ticks(500);
    L1_Pass();
    EXPECT_EQ(T3_timer_running[0], 0) << "its expiry in F7 clears the flag";
    EXPECT_EQ(COM_IsTimerRunning(&L1_TmrBlk, 0, 255, T3), 0);
    EXPECT_TRUE(indications(0).empty()) << "and nothing else";
    EXPECT_TRUE(regWrites(0).empty());
    EXPECT_EQ(T_L1_LINE_state[0], L1_F7);
}

TEST_F(Layer1, T3ExpiryWithASilentNetworkDeactivates)
{
    g_fakeLines[0].state = L1_F3;
    L1_Pass();
    L2_SendPrimitiveToL1(0, PH_AR);
    L1_Pass();
    g_fakeWrites.clear();
    // One tick short of the expiry: at 10 ms per tick T3 runs out on tick 466, after 4.66 s.
    ticks(465);
    L1_Pass();
    EXPECT_TRUE(indications(0).empty());
    ticks(1);
    L1_Pass();
    auto w = regWrites(0);
    const std::vector<std::pair<u8, u8>> expected = {{0x2E, 0x0E}, {0x21, 0x41}, {0xA2, L1_F3}};
    EXPECT_EQ(w, expected);
    // The order is part of the check: the management indication comes before the one for layer 2.
    EXPECT_EQ(indications(0), (std::vector<u8>{MPH_DI, PH_DI}));
    EXPECT_EQ(T_L1_LINE_state[0], L1_F3);
    EXPECT_EQ(T3_timer_running[0], 0);
}

TEST_F(Layer1, RequestsThatAreRefused)
{
    struct Row {
        const char* name;
        u8 state;
        bool t3;
        u8 code;
        // A refused PH_AR still writes 0x41 to 0x21, but neither reports F4 with 0xA2 nor writes
        // the activation command 0x8E to 0x2E. PH_DR writes nothing.
        std::vector<std::pair<u8, u8>> writes;
    } rows[] = {
        {"AR in F3 with T3 running", L1_F3, true, PH_AR, {{0x21, 0x41}}},
        {"AR in F4", L1_F4, false, PH_AR, {{0x21, 0x41}}},
        {"AR in F6", L1_F6, false, PH_AR, {{0x21, 0x41}}},
        {"AR in F8", L1_F8, false, PH_AR, {{0x21, 0x41}}},
        {"DR is never served", L1_F7, false, PH_DR, {}},
    };
    for (Row& r : rows) {
        // Run again for each row, so no queued request, T3 flag or logged write is carried over
        // from the row before.
        SetUp();
        g_fakeLines[0].state = r.state;
        L1_Pass();
        // Only the flag is set, no timer is started; the flag alone is enough to refuse the
        // request.
        T3_timer_running[0] = r.t3 ? 1 : 0;
        g_fakeWrites.clear();
        L2_SendPrimitiveToL1(0, r.code);
        L1_Pass();
        EXPECT_EQ(regWrites(0), r.writes) << r.name;
        EXPECT_EQ(T_L1_LINE_state[0], r.state) << r.name;
    }
}

// Layer 2 took a SABME and the driver's PH-AI in the same pass: its UA asked for the
// activation, then went out on the PH-AI. Layer 1 meets that request on the active line.
TEST_F(Layer1, ActivationRequestOnTheActiveLineIsConfirmedWithoutAbortingTheFrameSent)
{
    L2_InitializeControlBlocks();
    L2_InitPEBTxBuffer(0);
    l2cb[0].tei = 0;
    g_fakeLines[0].state = L1_F7;
    L1_Pass();
    g_fakeWrites.clear();
    L2_TxUnnumberedFrame(0, &l2cb[0], 0x63, 1, 1); // UA before layer 2 saw PH-AI: kept
    // Layer 2 does not yet hold layer 1 as active, so it keeps the frame and queues a PH_AR, which
    // the later L1_Pass meets.
    EXPECT_TRUE(FakeTakeTxFrames(0).empty());
    // Must come before the saved frame is sent, since layer 2 holds frames back while layer 1
    // counts as down.
    L2_SetL1Activated(0);
    L2_TxSavedMessageToL1(0); // the driver's PH-AI
    ASSERT_EQ(FakeTakeTxFrames(0).size(), 1u);
    g_fakeWrites.clear();
    L1_Pass();                         // the PH-AR
    // In F3 the same request would write 0x41 to 0x21; here that would hit the frame just handed
    // over.
    EXPECT_TRUE(regWrites(0).empty()); // no receiver/transmitter reset under the UA
    EXPECT_EQ(indications(0), (std::vector<u8>{PH_AI}));
    EXPECT_EQ(T_L1_LINE_state[0], L1_F7);
    EXPECT_EQ(T3_timer_running[0], 0);
}

// The same request before layer 2 has seen the driver's PH-AI: the confirmation sends the
// kept frame, once.
TEST_F(Layer1, ConfirmationOnTheActiveLineSendsTheKeptFrameOnce)
{
    L2_InitializeControlBlocks();
    L2_InitPEBTxBuffer(0);
    l2cb[0].tei = 0;
    g_fakeLines[0].state = L1_F7;
    L1_Pass();
    L2_TxUnnumberedFrame(0, &l2cb[0], 0x63, 1, 1);
    g_fakeWrites.clear();
    L1_Pass();
    EXPECT_TRUE(regWrites(0).empty());
    // Layer 2 takes the PH_AI that the pass queued, marks layer 1 active and sends the kept frame.
    L2_ServL1TaskPrimitive(0);
    auto frames = FakeTakeTxFrames(0);
    ASSERT_EQ(frames.size(), 1u);
    // The mask drops the poll/final bit 0x10: a UA with the bit set is 0x73, without it 0x63.
    EXPECT_EQ(frames[0].back() & 0xEF, 0x63);
    EXPECT_NE(L2_IsL1Activated(0), 0);
    L2_TxSavedMessageToL1(0); // a later PH-AI of the driver finds nothing kept
    EXPECT_TRUE(FakeTakeTxFrames(0).empty());
}

TEST_F(Layer1, DeactivationTimerPath)
{
    g_fakeLines[1].state = L1_F7;
    L1_Pass();
    // The fake driver hands this flag over once, as the read clears it; the pass that sees it
    // starts T_DR.
    g_fakeLines[1].tdrFlag = 1;
    L1_Pass();
    EXPECT_EQ(COM_IsTimerRunning(&L1_TmrBlk, 1, 255, T_DR), 1);
    g_fakeWrites.clear();
    ticks(46);
    L1_Pass();
    bool expiryWritten = false;
    for (const FakeWrite& w : g_fakeWrites)
        expiryWritten |= (w.line == 1 && w.command == 0xA5);
    EXPECT_TRUE(expiryWritten);
}

TEST_F(Layer1, TheDriversStateWins)
{
    g_fakeLines[0].state = L1_F3;
    L1_Pass();
    // Puts the mirror in F4 while the driver moves to F6, so the next pass finds the two in
    // conflict.
    L1_StateTrProc(0, L1_F4);
    g_fakeLines[0].state = L1_F6;
    L1_Pass();
    EXPECT_EQ(T_L1_LINE_state[0], L1_F6);
}

TEST_F(Layer1, FrameThatAskedForActivationSurvivesTheSlotReset)
{
    L2_InitializeControlBlocks();
    L2_InitPEBTxBuffer(0);
    l2cb[0].tei = 0;
    g_fakeLines[0].state = L1_F3;
    L1_Pass();
    L2_TxUnnumberedFrame(0, &l2cb[0], 0x6F, 1, 0); // SABME while layer 1 is down: kept
    EXPECT_TRUE(FakeTakeTxFrames(0).empty());
    L1_Pass(); // PH-AR in F3: slots reset, INFO 1 asked for
    L2_SetL1Activated(0);
    L2_TxSavedMessageToL1(0); // PH-AI
    auto frames = FakeTakeTxFrames(0);
    ASSERT_EQ(frames.size(), 1u);
    // SAPI 0 gives the first address byte 0x00, TEI 0 with its end bit gives 0x01, and SABME 0x6F
    // with the poll bit 0x10 gives 0x7F.
    EXPECT_EQ(frames[0], (std::vector<u8>{0x00, 0x01, 0x7F}));
}

TEST_F(Layer1, BusModeRequestsToggleOnce)
{
    G_led_status = 0x00FF;
    T_L1_bus_mode = 0;
    L2_SendPrimitiveToL1(1, L1_BUSMODE_4);
    L1_Pass();
    EXPECT_EQ(T_L1_bus_mode, 0x02);
    // Set again so that a second toggle of the LED bits would show, even if the mode came out the
    // same.
    G_led_status = 0x00FF;
    L2_SendPrimitiveToL1(1, L1_BUSMODE_4);
    L1_Pass();
    EXPECT_EQ(T_L1_bus_mode, 0x02);
    EXPECT_EQ(G_led_status, 0x00FF); // the second request did nothing
    L2_SendPrimitiveToL1(1, L1_BUSMODE_3);
    L1_Pass();
    EXPECT_EQ(T_L1_bus_mode, 0x00);
}

TEST_F(Layer1, BChannelServiceEveryFifthPassAndTwiceAcrossTheWrap)
{
    // Chosen so that the four passes cross the wrap of the counter. 255 and 0 are both multiples
    // of 5, so two passes in a row serve the B channels.
    bch_cnt = 253;
    std::vector<int> served;
    for (int pass = 0; pass < 4; ++pass) { // counter values 254, 255, 0, 1
        g_fakeBFrameReads = 0;
        L1_Pass();
        served.push_back(g_fakeBFrameReads > 0);
    }
    EXPECT_EQ(served, (std::vector<int>{0, 1, 1, 0}));
}

TEST_F(Layer1, WebStateTexts)
{
    MAX_LINE_NUM = 4;
    T_L1_LINE_state[0] = L1_F7;
    T_L1_LINE_state[1] = L1_G1;
    T_L1_LINE_state[2] = L1_F3;
    T_L1_LINE_state[3] = 0x77;
    // The leading x proves that the texts are appended to what the buffer already holds.
    char text[256] = "x";
    LAYER1_GetState(text);
    // G1 and the unknown state 0x77 leave just the port label, with no state text and no line
    // break.
    EXPECT_STREQ(text, "xPort 1 : F7 - Activated<BR>Port 2 : Port 3 : F3 - Deactivated<BR>Port 4 : ");
    EXPECT_STREQ(L1_StateGet(3), "ERR");
    // L1_StateGet does name the network-side states, unlike the page text above.
    T_L1_LINE_state[1] = L1_G4;
    EXPECT_STREQ(L1_StateGet(1), "G4");
}

} // namespace
