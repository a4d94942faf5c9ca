// The service pass: messages dropped during a download, digits and fax tones handed over by
// the DSP callbacks, concealment switched off around a digit burst, the deferred release.
#include "ipkts_test_board.h"

using namespace ipktest;

namespace {

class Service : public Board {
protected:
    void SetUp() override
    {
        Board::SetUp();
        // configured: no registration traffic in these passes
        g_bSetCallID = 1;
        g_bSetCadence = 1;
        appTx_ = appTx_ >= 0 ? appTx_ : ptMsgQOpen(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_TX, 0);
        if (g_atAppMainMsgQIDs[PT_MSGQ_OBJ_APP_MAIN] < 0)
            g_atAppMainMsgQIDs[PT_MSGQ_OBJ_APP_MAIN] = ptMsgQOpen(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_RX_NOWAIT, 0);
        ASSERT_GE(appTx_, 0);
        ASSERT_GE(g_atAppMainMsgQIDs[PT_MSGQ_OBJ_APP_MAIN], 0);
        for (u8 p = 0; p < GW_MAX_PORTS; p++) {
            g_bDigitDetected[p] = 0;
            g_bReceiveFaxTone[p] = 0;
            g_oReceiveFaxToneData[p] = 0xFF;
            g_wDisablePLC[p] = 0;
            g_wPacket_PLC_Fifo8[p] = 1;
            g_bNonAdaptJitterSet[p] = 0;
            g_oDestroyLineValue[p] = 0;
            g_dwCallID[p] = 0x100 + p;
        }
    }
    // A poll of the main board for port 0 queued as the receive side does.
    void queuePoll()
    {
        Bytes rec = record(ipkts(callIdBytes(0x100), 0, 0x1D, {}));
        ASSERT_EQ(0, ptMsgQSend(appTx_, rec.data()) < 0 ? -1 : 0);
    }
    static std::vector<Sent> eventsOf(u8 code)
    {
        std::vector<Sent> out;
        for (const Sent& s : All())
            if (s.evt() == code)
                out.push_back(s);
        return out;
    }
    static i32 appTx_;
};
i32 Service::appTx_ = -1;

TEST_F(Service, MessageArrivingDuringADownloadIsDiscardedNotKept)
{
    g_bDownloading = 1;
    queuePoll();
    ServiceMsgVexa();
    g_bDownloading = 0;
    for (int i = 0; i < 3; i++)
        ServiceMsgVexa();
    EXPECT_EQ(0u, eventsOf(0x1D).size());

    queuePoll();
    ServiceMsgVexa();
    EXPECT_EQ(1u, eventsOf(0x1D).size());
}

TEST_F(Service, DigitIsForwardedAndConcealmentStaysOffFor200TicksAfterTheBurst)
{
    auto digit = [](u8 port, u8 code) {
        g_oDigitDetectedData[port] = code;
        g_bDigitDetected[port] = 1; // data before flag, as the callback does
    };
    digit(1, 5);
    ServiceMsgVexa();
    std::vector<Sent> sent = eventsOf(0xBB);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(0x101u, sent[0].callId());
    EXPECT_EQ(Bytes({5}), sent[0].area());
    EXPECT_EQ(0, g_bDigitDetected[1]);
    EXPECT_EQ(0, g_wPacket_PLC_Fifo8[1]);
    EXPECT_EQ(200, g_wDisablePLC[1]);

    for (int i = 0; i < 100; i++)
        ServiceMsgVexa();
    digit(1, 6);
    ServiceMsgVexa();
    EXPECT_EQ(1u, eventsOf(0xBB).size());
    EXPECT_EQ(200, g_wDisablePLC[1]);
    for (int i = 0; i < 199; i++)
        ServiceMsgVexa();
    EXPECT_EQ(0, g_wPacket_PLC_Fifo8[1]) << "still within 200 ticks of the last digit";
    ServiceMsgVexa();
    EXPECT_EQ(1, g_wPacket_PLC_Fifo8[1]);
    EXPECT_EQ(0, g_wDisablePLC[1]);
}

TEST_F(Service, FaxTonesAreForwardedWhenT38IsAllowedAndOnlyV21OrAnswerToneSwitchToFax)
{
    struct Row {
        u8 t38;
        u8 tone;
        size_t forwarded;
        u8 faxHandling;
    };
    const Row rows[] = {
        {1, 16, 1, 1},
        {1, 4, 1, 1},
        {1, 5, 1, 0},
        {0, 16, 0, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "t38 " << int(r.t38) << " tone " << int(r.tone));
        g_T38Enable = r.t38;
        g_bNonAdaptJitterSet[2] = 0;
        g_oReceiveFaxToneData[2] = r.tone;
        g_bReceiveFaxTone[2] = 1;
        ServiceMsgVexa();
        std::vector<Sent> sent = eventsOf(0x4A);
        ASSERT_EQ(r.forwarded, sent.size());
        if (r.forwarded) {
            EXPECT_EQ(0x102u, sent[0].callId());
            EXPECT_EQ(Bytes({r.tone}), sent[0].area());
        }
        EXPECT_EQ(r.faxHandling, g_bNonAdaptJitterSet[2]);
        EXPECT_EQ(0, g_bReceiveFaxTone[2]);
        EXPECT_EQ(0xFF, g_oReceiveFaxToneData[2]);
    }
}

TEST_F(Service, FaxToneIsForwardedDuringADownloadButDigitsWait)
{
    g_bDownloading = 1;
    g_T38Enable = 1;
    g_oReceiveFaxToneData[0] = 16;
    g_bReceiveFaxTone[0] = 1;
    g_oDigitDetectedData[0] = 3;
    g_bDigitDetected[0] = 1;
    ServiceMsgVexa();
    std::vector<Sent> sent = All();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(0x4A, sent[0].evt());
    EXPECT_EQ(1, g_bDigitDetected[0]);
    g_bDownloading = 0;
    ServiceMsgVexa();
    EXPECT_EQ(1u, eventsOf(0xBB).size());
}

TEST_F(Service, ReleasedPortIsClearedOnTheNextPassAndAnOrderedBlockTakesEffect)
{
    g_oBlkChannel[3] = 1; // block ordered while the port was busy
    Gateway_Destroy_Channel(3);
    Gateway_Destroy_Channel(4);
    EXPECT_EQ(1, g_oDestroyLineValue[3]);
    ServiceMsgVexa();
    EXPECT_EQ(0, g_oDestroyLineValue[3]);
    EXPECT_EQ(0, g_oDestroyLineValue[4]);
    EXPECT_EQ(2, g_oBlkChannel[3]);
    EXPECT_EQ(0, g_oBlkChannel[4]);
}

// The tone guard a DSP callback starts counts up once per pass and ends after 30.
TEST_F(Service, ToneGuardCountsUpAndEndsAfterThirty)
{
    struct Row {
        u8 before, after;
    } rows[] = {{0, 0}, {1, 2}, {29, 30}, {30, 0}, {200, 0}};
    for (const Row& r : rows) {
        g_bOnToneGen[2] = r.before;
        ServiceMsgVexa();
        EXPECT_EQ(r.after, g_bOnToneGen[2].load()) << "from " << int(r.before);
    }
    g_bOnToneGen[2] = 0;
}

TEST_F(Service, WatchdogLineIsPulsedOnEveryThirdTickOnlyWhilePulsingIsOn)
{
    // without a GPIO device the pulse only counts its toggles
    int before = (int)g_iTmpVal;
    for (int i = 0; i < 9; i++) {
        TimeCountInterval++;
        ServiceMsgVexa();
    }
    EXPECT_EQ(3, (int)g_iTmpVal - before);
    g_bWatchdog = 0;
    for (int i = 0; i < 9; i++) {
        TimeCountInterval++;
        ServiceMsgVexa();
    }
    EXPECT_EQ(3, (int)g_iTmpVal - before);
}

} // namespace
