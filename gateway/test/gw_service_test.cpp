// The service pass: messages dropped during a download, digits and fax tones handed over by
// the DSP callbacks, concealment switched off around a digit burst, the deferred release.
#include "ipkts_test_board.h"

#include "gateway/gw_startup.h"
#include "platform/board_services.h"
#include "platform/test/netlib_testnet.h"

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
            gw_port(p).g_bDigitDetected = 0;
            gw_port(p).g_bReceiveFaxTone = 0;
            gw_port(p).g_oReceiveFaxToneData = 0xFF;
            gw_port(p).g_wDisablePLC = 0;
            gw_port(p).g_wPacket_PLC_Fifo8 = 1;
            gw_port(p).g_bNonAdaptJitterSet = 0;
            gw_port(p).g_oDestroyLineValue = 0;
            gw_port(p).g_dwCallID = 0x100 + p;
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
        gw_port(port).g_oDigitDetectedData = code;
        gw_port(port).g_bDigitDetected = 1; // data before flag, as the callback does
    };
    digit(1, 5);
    ServiceMsgVexa();
    std::vector<Sent> sent = eventsOf(0xBB);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(0x101u, sent[0].callId());
    EXPECT_EQ(Bytes({5}), sent[0].area());
    EXPECT_EQ(0, gw_port(1).g_bDigitDetected);
    EXPECT_EQ(0, gw_port(1).g_wPacket_PLC_Fifo8);
    EXPECT_EQ(200, gw_port(1).g_wDisablePLC);

    for (int i = 0; i < 100; i++)
        ServiceMsgVexa();
    digit(1, 6);
    ServiceMsgVexa();
    EXPECT_EQ(1u, eventsOf(0xBB).size());
    EXPECT_EQ(200, gw_port(1).g_wDisablePLC);
    for (int i = 0; i < 199; i++)
        ServiceMsgVexa();
    EXPECT_EQ(0, gw_port(1).g_wPacket_PLC_Fifo8) << "still within 200 ticks of the last digit";
    ServiceMsgVexa();
    EXPECT_EQ(1, gw_port(1).g_wPacket_PLC_Fifo8);
    EXPECT_EQ(0, gw_port(1).g_wDisablePLC);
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
        gw_port(2).g_bNonAdaptJitterSet = 0;
        gw_port(2).g_oReceiveFaxToneData = r.tone;
        gw_port(2).g_bReceiveFaxTone = 1;
        ServiceMsgVexa();
        std::vector<Sent> sent = eventsOf(0x4A);
        ASSERT_EQ(r.forwarded, sent.size());
        if (r.forwarded) {
            EXPECT_EQ(0x102u, sent[0].callId());
            EXPECT_EQ(Bytes({r.tone}), sent[0].area());
        }
        EXPECT_EQ(r.faxHandling, gw_port(2).g_bNonAdaptJitterSet);
        EXPECT_EQ(0, gw_port(2).g_bReceiveFaxTone);
        EXPECT_EQ(0xFF, gw_port(2).g_oReceiveFaxToneData);
    }
}

TEST_F(Service, FaxToneIsForwardedDuringADownloadButDigitsWait)
{
    g_bDownloading = 1;
    g_T38Enable = 1;
    gw_port(0).g_oReceiveFaxToneData = 16;
    gw_port(0).g_bReceiveFaxTone = 1;
    gw_port(0).g_oDigitDetectedData = 3;
    gw_port(0).g_bDigitDetected = 1;
    ServiceMsgVexa();
    std::vector<Sent> sent = All();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(0x4A, sent[0].evt());
    EXPECT_EQ(1, gw_port(0).g_bDigitDetected);
    g_bDownloading = 0;
    ServiceMsgVexa();
    EXPECT_EQ(1u, eventsOf(0xBB).size());
}

TEST_F(Service, ReleasedPortIsClearedOnTheNextPassAndAnOrderedBlockTakesEffect)
{
    g_oBlkChannel[3] = 1; // block ordered while the port was busy
    Gateway_Destroy_Channel(3);
    Gateway_Destroy_Channel(4);
    EXPECT_EQ(1, gw_port(3).g_oDestroyLineValue);
    ServiceMsgVexa();
    EXPECT_EQ(0, gw_port(3).g_oDestroyLineValue);
    EXPECT_EQ(0, gw_port(4).g_oDestroyLineValue);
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
        gw_port(2).g_bOnToneGen = r.before;
        ServiceMsgVexa();
        EXPECT_EQ(r.after, gw_port(2).g_bOnToneGen.load()) << "from " << int(r.before);
    }
    gw_port(2).g_bOnToneGen = 0;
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

// Every 120,000 passes the router's MAC is asked anew (ARP, answered here by the peer
// namespace's kernel): a changed one is stored and shown as changed, all six bytes compared
// (the stored one begins with a zero byte); the hardware watchdog and its pulsing are on
// afterwards. A router that does not answer changes nothing and prints nothing; without a
// router nothing is asked.
TEST_F(Service, RouterMacIsRefreshedEveryTwentyMinutesOfPasses)
{
    netlib_test::PeerNet net;
    ASSERT_TRUE(net.up());
    const u8 peer[6] = {0x02, 0x00, 0x0a, 0x0a, 0x0a, 0x02};
    const u8 old[7] = {0x00, 0x00, 0x0a, 0x0a, 0x0a, 0x02, 0};
    memcpy(g_oRouterMacAddr, old, sizeof old);
    g_dwRouterIpAddr = ip("10.10.10.2");
    g_bRestartPending = 0;
    g_bWatchdog = 0; // left off by a web upload
    g_Timer = 0;

    testing::internal::CaptureStdout();
    for (u32 i = 0; i < GW_ROUTER_REFRESH_PASSES - 1; i++)
        ServiceMsgVexa();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string::npos, out.find("Router Mac")) << "not before 120000 passes";
    EXPECT_EQ(0, memcmp(g_oRouterMacAddr, old, 6));
    EXPECT_EQ(0, g_bWatchdog);

    testing::internal::CaptureStdout();
    ServiceMsgVexa();
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Router Mac Changed=02 00 0a 0a 0a 02 \r\n")) << out;
    EXPECT_EQ(0, memcmp(g_oRouterMacAddr, peer, 6));
    EXPECT_EQ(0u, g_Timer);
    EXPECT_EQ(1, g_bWatchdog) << "the refresh switches pulsing on again";

    struct Row {
        const char* name;
        const char* router;
        const char* line; // null: nothing printed
        u8 watchdogAfter;
    } rows[] = {
        {"the same MAC again", "10.10.10.2", "Router Mac=02 00 0a 0a 0a 02 \r\n", 1},
        {"a router that does not answer", "10.10.10.77", nullptr, 1},
        {"no router", "0.0.0.0", nullptr, 0},
    };
    for (const Row& r : rows) {
        g_dwRouterIpAddr = ip(r.router);
        g_bWatchdog = 0;
        g_Timer = GW_ROUTER_REFRESH_PASSES - 1;
        testing::internal::CaptureStdout();
        ServiceMsgVexa();
        out = testing::internal::GetCapturedStdout();
        if (r.line)
            EXPECT_NE(std::string::npos, out.find(r.line)) << r.name << ": " << out;
        else
            EXPECT_EQ(std::string::npos, out.find("Router Mac")) << r.name << ": " << out;
        EXPECT_EQ(std::string::npos, out.find("Changed")) << r.name << ": " << out;
        EXPECT_EQ(0, memcmp(g_oRouterMacAddr, peer, 6)) << r.name;
        EXPECT_EQ(0u, g_Timer) << r.name;
        EXPECT_EQ(r.watchdogAfter, g_bWatchdog) << r.name;
    }
    g_bWatchdog = 1;
    memset(g_oRouterMacAddr, 0, sizeof g_oRouterMacAddr);
}

} // namespace
