// LAPD layer 2 against a scripted network side on a fake line device: the frame parser and
// router, establishment, information transfer, error recovery and TEI management.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "isdn/test/isdn_upcalls_fake.h"
#include "isdn/isdn_services.h"
#include "isdn/isdn_timers.h"
#include "isdn/layer2.h"
#include "isdn/layer2_fsm.h"
#include "isdn/test/isdn_fake_line.h"
#include "isdn/test/isdn_fake_line.inc"
#include "isdn/test/layer2_start.h"
#include "isdn/test/test_bytes.h"
#include "platform/li_print.h"
#include "platform/test/printed_text.h"
#include "platform/trace_flags.h"

namespace {

class Layer2 : public ::testing::Test {
protected:
    void SetUp() override
    {
        Layer2CleanStart(0, 0);
        pass();
    }

    void pass() { L2_Pass(); }

    // n stack ticks, each followed by the timer task's scan and one layer 2 pass.
    void ticks(int n)
    {
        for (int i = 0; i < n; ++i) {
            TIME_TICK_10ms = TIME_TICK_10ms + 1;
            COM_CheckTimerAndMoveToTOutQ(&L2_TmrBlk);
            pass();
        }
    }

    void rx(const Bytes& frame, u8 status = 0xFE)
    {
        FakeRxFrame(0, frame, status);
        pass();
    }

    std::vector<std::string> tx()
    {
        std::vector<std::string> out;
        for (const Bytes& f : FakeTakeTxFrames(0))
            out.push_back(Hex(f));
        return out;
    }

    // Primitive codes (and message bytes) that reached layer 3.
    std::vector<std::string> toL3()
    {
        std::vector<std::string> out;
        MAILBOX mb;
        while (COM_CheckQ(&L2TOL3Q)) {
            if (COM_DeleteQ(&L2TOL3Q, &mb))
                out.push_back(std::to_string(mb.code) + ":" + Hex(Bytes(mb.msg, mb.msg + mb.length)));
        }
        return out;
    }

    std::vector<u8> mdlErrors()
    {
        std::vector<u8> out;
        // The management entity consumed them in the pass; the test watches the link state.
        return out;
    }

    void l3Request(u8 code, u8 tei, const Bytes& msg = {})
    {
        MAILBOX mb{};
        mb.code = code;
        mb.line = 0;
        mb.tei = tei;
        mb.length = (u16)msg.size();
        for (size_t i = 0; i < msg.size(); ++i)
            mb.msg[i] = msg[i];
        COM_AddQ(&L3TOL2Q[0], &mb, mb.length);
        pass();
    }

    // Brings line 0 to state 6 by a network SABME.
    void establishByPeer()
    {
        rx({0x02, 0x01, 0x7F});
        ASSERT_EQ(tx(), std::vector<std::string>{"020173"});
        ASSERT_EQ(l2cb[0].state, L2_MULTIPLE_FRAME_ESTABLISHED);
        toL3();
    }
};

TEST_F(Layer2, ParserEvents)
{
    struct Row {
        const char* name;
        Bytes frame;
        u8 event;
    } rows[] = {
        {"I command", {0x02, 0x01, 0x04, 0x07, 0x08}, L2E_I},
        {"I with C/R 0", {0x00, 0x01, 0x04, 0x07}, L2E_UNDEFINED_CONTROL},
        {"RR", {0x00, 0x01, 0x01, 0x03}, L2E_RR},
        {"RNR", {0x02, 0x01, 0x05, 0x00}, L2E_RNR},
        {"REJ", {0x00, 0x01, 0x09, 0x00}, L2E_REJ},
        {"RR of 5 bytes", {0x00, 0x01, 0x01, 0x00, 0x00}, L2E_WRONG_SIZE},
        {"RR of 3 bytes", {0x00, 0x01, 0x01}, L2E_WRONG_SIZE},
        {"undefined S", {0x00, 0x01, 0x0D, 0x00}, L2E_UNDEFINED_CONTROL},
        {"SABME", {0x02, 0x01, 0x7F}, L2E_SABME},
        {"SABME C/R 0", {0x00, 0x01, 0x7F}, L2E_UNDEFINED_CONTROL},
        {"SABME of 4 bytes", {0x02, 0x01, 0x7F, 0x00}, L2E_WRONG_SIZE},
        {"DM", {0x00, 0x01, 0x1F}, L2E_DM},
        {"DM C/R 1", {0x02, 0x01, 0x0F}, L2E_UNDEFINED_CONTROL},
        {"UI of any length", {0x02, 0x01, 0x03, 1, 2, 3, 4, 5}, L2E_UI},
        {"DISC", {0x02, 0x01, 0x53}, L2E_DISC},
        {"UA", {0x00, 0x01, 0x73}, L2E_UA},
        {"UA C/R 1", {0x02, 0x01, 0x73}, L2E_UNDEFINED_CONTROL},
        {"FRMR any length", {0x00, 0x01, 0x97, 1, 2, 3, 4, 5}, L2E_FRMR},
        {"XID", {0x02, 0x01, 0xAF, 1}, L2E_XID},
        {"unknown U", {0x02, 0x01, 0x8F}, L2E_UNDEFINED_CONTROL},
    };
    for (const Row& r : rows) {
        MAILBOX mb{};
        mb.length = (u16)r.frame.size();
        for (size_t i = 0; i < r.frame.size(); ++i)
            mb.msg[i] = r.frame[i];
        L2_FRAME_INFO info{};
        L2_GetFrameInformation(0, &mb, &info);
        EXPECT_EQ(info.event, r.event) << r.name << ": " << L2_EventNames[info.event];
    }
}

TEST_F(Layer2, FixedTeiStartLeavesTheLinkInTeiAssigned)
{
    EXPECT_EQ(l2cb[0].state, L2_TEI_ASSIGNED);
    EXPECT_EQ(l2cb[0].tei, 0);
    EXPECT_TRUE(tx().empty());
}

TEST_F(Layer2, PeerEstablishmentAndInformationTransfer)
{
    establishByPeer();
    EXPECT_EQ(COM_IsTimerRunning(&L2_TmrBlk, 0, 0, T203), 1);
    EXPECT_EQ(l2cb[0].vs + l2cb[0].va + l2cb[0].vr, 0);

    rx({0x02, 0x01, 0x00, 0x00, 0x08, 0x01, 0x81, 0x05}); // I N(S)=0 P=0
    EXPECT_EQ(toL3(), std::vector<std::string>{"1:08018105"});
    // The delayed acknowledgement goes out at the pass's last step.
    EXPECT_EQ(tx(), std::vector<std::string>{"02010102"});
    pass();
    EXPECT_TRUE(tx().empty());

    l3Request(DL_DATA_REQUEST, 255, {0x08, 0x01, 0x01, 0x01});
    pass();
    EXPECT_EQ(tx(), std::vector<std::string>{"0001000208010101"});
    EXPECT_EQ(COM_IsTimerRunning(&L2_TmrBlk, 0, 0, T200), 1);
    l3Request(DL_DATA_REQUEST, 0, {0x08, 0x01, 0x01, 0x02});
    pass();
    EXPECT_TRUE(tx().empty());    // window of one frame
    rx({0x00, 0x01, 0x01, 0x02}); // RR response N(R)=1
    pass();
    EXPECT_EQ(tx(), std::vector<std::string>{"0001020208010102"});
}

TEST_F(Layer2, OutOfSequenceIFrameGivesOneReject)
{
    establishByPeer();
    rx({0x02, 0x01, 0x02, 0x00, 0x08}); // N(S)=1 while V(R)=0
    EXPECT_EQ(tx(), std::vector<std::string>{"02010900"});
    rx({0x02, 0x01, 0x04, 0x00, 0x08}); // again, P=0: nothing
    EXPECT_TRUE(tx().empty());
    rx({0x02, 0x01, 0x04, 0x01, 0x08}); // P=1: RR with F=1
    EXPECT_EQ(tx(), std::vector<std::string>{"02010101"});
    EXPECT_TRUE(toL3().empty());
}

TEST_F(Layer2, RejectPutsTheFrameBackAndSendsItAgain)
{
    establishByPeer();
    l3Request(DL_DATA_REQUEST, 0, {0x08, 0x01, 0x01, 0x05});
    pass();
    EXPECT_EQ(tx(), std::vector<std::string>{"0001000008010105"});
    rx({0x00, 0x01, 0x09, 0x00}); // REJ N(R)=0
    pass();
    EXPECT_EQ(tx(), std::vector<std::string>{"0001000008010105"});
    EXPECT_EQ(l2cb[0].vs, 1);
}

TEST_F(Layer2, LostAcknowledgementIsRecoveredByT200)
{
    establishByPeer();
    l3Request(DL_DATA_REQUEST, 0, {0x08, 0x01, 0x01, 0x05});
    pass();
    tx();
    ticks(66);
    EXPECT_EQ(tx(), std::vector<std::string>{"00010101"}); // enquiry, RR command P=1
    EXPECT_EQ(l2cb[0].state, L2_TIMER_RECOVERY);
    rx({0x00, 0x01, 0x01, 0x01}); // RR response F=1 N(R)=0: the frame was lost
    pass();
    EXPECT_EQ(tx(), std::vector<std::string>{"0001000008010105"});
    EXPECT_EQ(l2cb[0].state, L2_MULTIPLE_FRAME_ESTABLISHED);
    rx({0x00, 0x01, 0x01, 0x02});
    EXPECT_EQ(l2cb[0].va, 1);
}

TEST_F(Layer2, SilentPeerSabmeFourTimesThenRelease)
{
    l3Request(DL_ESTABLISH_REQUEST, 255);
    EXPECT_EQ(tx(), std::vector<std::string>{"00017f"});
    EXPECT_EQ(l2cb[0].state, L2_AWAITING_ESTABLISHMENT);
    for (int i = 0; i < 3; ++i) {
        ticks(66);
        EXPECT_EQ(tx(), std::vector<std::string>{"00017f"}) << "retry " << i + 1;
    }
    ticks(66);
    EXPECT_TRUE(tx().empty());
    EXPECT_EQ(l2cb[0].state, L2_TEI_ASSIGNED);
    EXPECT_EQ(toL3(), std::vector<std::string>{"4:"});
}

TEST_F(Layer2, OwnEstablishmentIsConfirmed)
{
    l3Request(DL_ESTABLISH_REQUEST, 255);
    tx();
    rx({0x00, 0x01, 0x73}); // UA F=1
    EXPECT_EQ(l2cb[0].state, L2_MULTIPLE_FRAME_ESTABLISHED);
    EXPECT_EQ(toL3(), std::vector<std::string>{"3:"});
    EXPECT_EQ(COM_IsTimerRunning(&L2_TmrBlk, 0, 0, T200), 0);
}

TEST_F(Layer2, FrameErrorsInState6ReEstablish)
{
    struct Row {
        const char* name;
        Bytes frame;
    } rows[] = {
        {"RR of a wrong length", {0x00, 0x01, 0x01, 0x00, 0x00}},
        {"undefined control field", {0x02, 0x01, 0x8F}},
        {"RR with N(R) outside the window", {0x00, 0x01, 0x01, 0x08}},
    };
    for (const Row& r : rows) {
        SetUp();
        establishByPeer();
        rx(r.frame);
        EXPECT_EQ(tx(), std::vector<std::string>{"00017f"}) << r.name;
        EXPECT_EQ(l2cb[0].state, L2_AWAITING_ESTABLISHMENT) << r.name;
    }
}

TEST_F(Layer2, DroppedFrames)
{
    establishByPeer();
    struct Row {
        const char* name;
        Bytes frame;
        u8 status;
    } rows[] = {
        {"two bytes", {0x02, 0x01}, 0xFE},
        {"I frame of three bytes", {0x02, 0x01, 0x00}, 0xFE},
        {"unknown TEI", {0x02, 0x05, 0x7F}, 0xFE},
        {"SAPI 16", {0x42, 0x01, 0x7F}, 0xFE},
        {"DISC to TEI 127", {0x02, 0xFF, 0x53}, 0xFE},
        {"UI of 3 bytes to TEI 127", {0x02, 0xFF, 0x03}, 0xFE},
        {"short TEI management frame", {0xFE, 0xFF, 0x03, 0x0F, 0x00, 0x00, 0x04}, 0xFE},
    };
    for (const Row& r : rows) {
        rx(r.frame, r.status);
        EXPECT_TRUE(tx().empty()) << r.name;
        EXPECT_TRUE(toL3().empty()) << r.name;
        EXPECT_EQ(l2cb[0].state, L2_MULTIPLE_FRAME_ESTABLISHED) << r.name;
    }
}

// Frames whose check failed on the line never leave the driver; layer 2 reads the frame
// bytes, not the driver's mark.
TEST_F(Layer2, TheDriversMarkIsNotLookedAt)
{
    establishByPeer();
    rx({0x02, 0x01, 0x7F}, 0x01); // SABME in state 6
    EXPECT_EQ(tx(), std::vector<std::string>{"020173"});
    EXPECT_EQ(l2cb[0].state, L2_MULTIPLE_FRAME_ESTABLISHED);
}

TEST_F(Layer2, ReceiveRingIndicesOfThisSide)
{
    T_L1_PEB_rx_head[1] = 3;
    T_L1_PEB_rx_tail[1] = 3;
    EXPECT_EQ(L2_CheckPEBRxQueue(1), 0);
    T_L1_PEB_rx_head[1] = 4;
    EXPECT_EQ(L2_CheckPEBRxQueue(1), 1);
    EXPECT_EQ(L2_CheckPEBRxQueue(4), 0);
    T_L1_PEB_rx_head[1] = T_L1_PEB_rx_tail[1] = 0;
}

TEST_F(Layer2, OverlongFrameIsAnN201Error)
{
    establishByPeer();
    Bytes big(265, 0);
    big[0] = 0x42; // whatever the address says
    big[1] = 0x09;
    rx(big, 0x01);
    EXPECT_EQ(tx(), std::vector<std::string>{"00017f"});
    EXPECT_EQ(l2cb[0].state, L2_AWAITING_ESTABLISHMENT);
}

TEST_F(Layer2, BroadcastUiReachesLayer3)
{
    rx({0x02, 0xFF, 0x03, 0x08, 0x01, 0x01, 0x05});
    EXPECT_EQ(toL3(), std::vector<std::string>{"0:08010105"});
}

TEST_F(Layer2, FramesBuiltWhileLayer1IsDownOnlyTheLastGoesOut)
{
    L1_ActFlag = 0;
    l3Request(DL_ESTABLISH_REQUEST, 255);
    ticks(66);
    ticks(66);
    int requests = 0;
    u8 rec[4];
    while (BRI_CheckCmd(&L2TOL1Q[0])) {
        BRI_Get4ByteFromHDLCQueue(&L2TOL1Q[0], rec);
        requests += rec[1] == PH_AR;
    }
    EXPECT_EQ(requests, 3);
    EXPECT_TRUE(tx().empty());
    g_fakeLines[0].primitives.push_back(PH_AI);
    pass();
    EXPECT_EQ(tx(), std::vector<std::string>{"00017f"});
}

TEST_F(Layer2, LongFrameHeaderByte)
{
    establishByPeer();
    for (u16 len : {251, 252}) { // I frames of 255 and 256 bytes
        SetUp();
        establishByPeer();
        l3Request(DL_DATA_REQUEST, 0, Bytes(len, 0x5A));
        pass();
        bool seen = false;
        for (const FakeWrite& w : g_fakeWrites)
            if (w.command == 0xA1) {
                EXPECT_EQ(w.bytes[0], len + 4 >= 256 ? 1 : 0) << len;
                EXPECT_EQ(w.bytes[1], (u8)((len + 4) & 0xFF)) << len;
                seen = true;
            }
        EXPECT_TRUE(seen);
    }
}

TEST_F(Layer2, UnknownPrimitivesFromLayer3)
{
    l3Request(11, 255);
    l3Request(30, 255);
    EXPECT_TRUE(tx().empty());
    EXPECT_EQ(l2cb[0].state, L2_TEI_ASSIGNED);
}

class Layer2Auto : public Layer2 {
protected:
    void SetUp() override
    {
        Layer2::SetUp();
        g_oL2TeiMode[0] = 1;
        L2_Initialize();
        FakeReset();
    }

    // Ri of the identity request in a transmitted TEI frame.
    static u16 ri(const std::string& frame) { return (u16)std::stoul(frame.substr(8, 4), nullptr, 16); }
};

TEST_F(Layer2Auto, SilentNetworkThreeIdentityRequestsThenStateZero)
{
    l3Request(DL_ESTABLISH_REQUEST, 255);
    pass();
    auto first = tx();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].substr(0, 8), "fcff030f");
    EXPECT_EQ(first[0].substr(12), "01ff");
    EXPECT_EQ(l2cb[0].state, L2_ESTABLISH_AWAITING_TEI);
    u16 r1 = ri(first[0]);
    ticks(133);
    auto second = tx();
    ASSERT_EQ(second.size(), 1u);
    ticks(133);
    auto third = tx();
    ASSERT_EQ(third.size(), 1u);
    EXPECT_NE(ri(second[0]), r1);
    EXPECT_NE(ri(third[0]), ri(second[0]));
    toL3();
    ticks(133);
    pass();
    EXPECT_TRUE(tx().empty());
    EXPECT_EQ(l2cb[0].state, L2_TEI_UNASSIGNED);
    EXPECT_EQ(toL3(), std::vector<std::string>{"4:"});
}

TEST_F(Layer2Auto, AssignedTeiBringsTheLinkUpAndChecksAndRemovalWork)
{
    l3Request(DL_ESTABLISH_REQUEST, 255);
    pass();
    auto req = tx();
    ASSERT_EQ(req.size(), 1u);
    u16 r = ri(req[0]);
    Bytes wrongRi = {0xFE, 0xFF, 0x03, 0x0F, (u8)((r + 1) >> 8), (u8)(r + 1), 0x02, 0x81};
    rx(wrongRi);
    EXPECT_EQ(l2cb[0].tei, L2_NO_TEI);
    Bytes badAi = {0xFE, 0xFF, 0x03, 0x0F, (u8)(r >> 8), (u8)r, 0x02, 0x7F};
    rx(badAi); // TEI 63 is not an automatic TEI
    EXPECT_EQ(l2cb[0].tei, L2_NO_TEI);
    Bytes assigned = {0xFE, 0xFF, 0x03, 0x0F, (u8)(r >> 8), (u8)r, 0x02, 0x81}; // TEI 64
    rx(assigned);
    pass();
    EXPECT_EQ(l2cb[0].tei, 64);
    EXPECT_EQ(tx(), std::vector<std::string>{"00817f"}); // SABME with TEI 64
    rx({0x00, 0x81, 0x73});
    EXPECT_EQ(l2cb[0].state, L2_MULTIPLE_FRAME_ESTABLISHED);

    // An identity assigned whose Ri matches is taken in any state, also with no request
    // pending (the block's Ri is 0 then).
    Bytes assignedAgain = {0xFE, 0xFF, 0x03, 0x0F, 0x00, 0x00, 0x02, 0x83};
    ASSERT_EQ(l2cb[0].ri, 0);
    rx(assignedAgain);
    pass();
    EXPECT_EQ(l2cb[0].tei, 65);
    EXPECT_EQ(l2cb[0].state, L2_MULTIPLE_FRAME_ESTABLISHED);

    rx({0xFE, 0xFF, 0x03, 0x0F, 0x00, 0x00, 0x04, 0xFF}); // check request, all TEIs
    auto resp = tx();
    ASSERT_EQ(resp.size(), 1u);
    EXPECT_EQ(resp[0].substr(0, 8), "fcff030f");
    EXPECT_EQ(resp[0].substr(12), "0583");

    toL3();
    rx({0xFE, 0xFF, 0x03, 0x0F, 0x00, 0x00, 0x06, 0x81}); // remove TEI 64: not ours any more
    EXPECT_EQ(l2cb[0].state, L2_MULTIPLE_FRAME_ESTABLISHED);
    rx({0xFE, 0xFF, 0x03, 0x0F, 0x00, 0x00, 0x06, 0x83}); // remove TEI 65
    pass();
    EXPECT_EQ(l2cb[0].state, L2_TEI_UNASSIGNED);
    EXPECT_EQ(l2cb[0].tei, L2_NO_TEI);
    EXPECT_EQ(toL3(), std::vector<std::string>{"4:"});
}

// A network that restarts removes every TEI (Ai 127) as its line comes up, while layer 3 may
// be handing down a message on the link it still believes up. The removal takes effect in
// the pass that receives it: nothing goes out on the removed TEI, and the next link (new
// identity, new establishment) numbers its frames afresh.
TEST_F(Layer2Auto, IdentityRemoveTakesEffectAtOnce)
{
    const Bytes setup = {0x08, 0x01, 0x04, 0x05};
    auto bringUp = [&](u8 aiOctet) {
        l3Request(DL_ESTABLISH_REQUEST, 255);
        pass();
        auto req = tx();
        ASSERT_EQ(req.size(), 1u);
        u16 r = ri(req[0]);
        rx({0xFE, 0xFF, 0x03, 0x0F, (u8)(r >> 8), (u8)r, 0x02, aiOctet});
        pass();
        ASSERT_EQ(tx().size(), 1u); // SABME
        rx({0x00, aiOctet, 0x73});  // UA
        ASSERT_EQ(l2cb[0].state, L2_MULTIPLE_FRAME_ESTABLISHED);
        toL3();
    };
    bringUp(0x81);                                        // TEI 64
    rx({0x02, 0x81, 0x00, 0x00, 0x08, 0x01, 0x84, 0x01}); // an I frame of the network
    l3Request(DL_DATA_REQUEST, 64, setup);
    pass();
    ASSERT_EQ(tx().size(), 2u);   // the acknowledgement and an I frame: V(S) = V(R) = 1
    rx({0x00, 0x81, 0x01, 0x02}); // RR acknowledging it
    tx();
    toL3();

    FakeRxFrame(0, {0xFE, 0xFF, 0x03, 0x0F, 0x00, 0x00, 0x06, 0xFF});
    MAILBOX mb{};
    mb.code = DL_DATA_REQUEST;
    mb.tei = 64;
    mb.length = (u16)setup.size();
    for (size_t i = 0; i < setup.size(); ++i)
        mb.msg[i] = setup[i];
    COM_AddQ(&L3TOL2Q[0], &mb, mb.length);
    pass();
    EXPECT_EQ(l2cb[0].state, L2_TEI_UNASSIGNED);
    EXPECT_EQ(l2cb[0].tei, L2_NO_TEI);
    EXPECT_EQ(l2cb[0].vs + l2cb[0].vr + l2cb[0].va, 0);
    EXPECT_TRUE(tx().empty()) << "nothing on the removed TEI";
    pass();
    EXPECT_TRUE(tx().empty());
    EXPECT_EQ(toL3(), std::vector<std::string>{"4:"});

    bringUp(0x83); // TEI 65
    l3Request(DL_DATA_REQUEST, 65, setup);
    pass();
    EXPECT_EQ(tx(), std::vector<std::string>{"0083000008010405"});
}

TEST_F(Layer2, SignalRingHoldsAtMost1023)
{
    int taken = 0;
    for (int i = 0; i < 1024; ++i)
        taken += L2_IFrameQueuedUp(0, 0);
    EXPECT_EQ(taken, 1023);
    u8 line, tei;
    while (L2_CheckIQueue())
        L2_GetIQSignal(&line, &tei);
}

TEST_F(Layer2, SignalForARemovedTeiSendsNothing)
{
    establishByPeer();
    l3Request(DL_DATA_REQUEST, 0, {0x08, 0x01, 0x01, 0x05});
    pass();
    tx();
    L2_IFrameQueuedUp(0, 77);
    pass();
    EXPECT_TRUE(tx().empty());
}

// Arbitrary bytes from the line, in every state the link reaches, never break layer 2: the
// sanitizer build checks every read and write, the state stays a valid one.
TEST_F(Layer2Auto, ArbitraryFramesFromTheLine)
{
    u32 seed = 12345;
    auto next = [&seed]() { return seed = seed * 1103515245u + 12345u; };
    const u8 addresses[][2] = {{0x02, 0x81}, {0x00, 0x81}, {0xFE, 0xFF}, {0xFC, 0xFF}, {0x02, 0xFF}, {0x42, 0x01}};
    for (int i = 0; i < 4000; ++i) {
        if (i % 500 == 0) {
            l2cb[0].tei = 64; // give the random frames a link to hit
            L2_NextState(&l2cb[0], (u8)(next() >> 8) % L2_STATE_COUNT);
        }
        size_t len = (next() >> 16) % 300;
        Bytes f(len);
        for (u8& b : f)
            b = (u8)(next() >> 16);
        if (len >= 2 && (i & 1)) {
            const u8* a = addresses[(next() >> 16) % 6];
            f[0] = a[0];
            f[1] = a[1];
        }
        FakeRxFrame(0, f, (next() >> 20) % 8 == 0 ? 0x01 : 0xFE);
        pass();
        if (i % 7 == 0)
            ticks(10);
        ASSERT_LT(l2cb[0].state, L2_STATE_COUNT) << "frame " << i;
        tx();
        toL3();
    }
}

TEST_F(Layer2, ConsoleStateTexts)
{
    MAX_LINE_NUM = 2;
    l2cb[1].state = 9;
    char text[256] = "";
    LAYER2_GetState(text);
    EXPECT_STREQ(text, "Port 1 : TEI Assigned<BR>Port 2 : Invalid State<BR>");
}

// With the layer 2 trace on, a cell of the state table that does nothing prints only the
// dispatch trace; the reserved entries, which no cell selects, print their own line.
TEST_F(Layer2, NothingHappensLeavesNoReservedTrace)
{
    establishByPeer();
    LI_PrnInitialize(0);
    ASSERT_EQ(0, LI_OpenPrint(0, 2, 16384, 1));
    auto drain = [] { return TakePrinted(0); };
    drain();
    tr_l2_Flag = 1;
    struct Row {
        const char* name;
        u8 action;
        bool reserved;
    } rows[] = {
        {"entry 0", 0, false},
        {"entry 4", 4, true},
        {"entry 114", 114, true},
    };
    for (const Row& r : rows) {
        L2_PTPDLPMessageFuncTable[r.action](0, &l2cb[0], nullptr, nullptr);
        EXPECT_EQ(drain().find("Reserved") != std::string::npos, r.reserved) << r.name;
    }
    rx({0x02, 0x01, 0xAF}); // XID: nothing happens in state 6
    std::string text = drain();
    tr_l2_Flag = 0;
    LI_ClosePrint(0);
    EXPECT_NE(text.find("chn=0 [6,10-0]\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Reserved"), std::string::npos) << text;
    EXPECT_EQ(l2cb[0].state, L2_MULTIPLE_FRAME_ESTABLISHED);
}

} // namespace
