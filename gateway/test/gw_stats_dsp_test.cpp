// Statistics against the simulated board's DSP model: voice and fax reports byte for byte
// against the counters the model was told to hold, sums across samples and across a
// connection released and set up again, DSP alerts arriving as alarm reports, and a block
// ordered on a busy port taking effect when its connection is destroyed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gateway/gw_chan.h"
#include "gateway/gw_dsp_chan.h"
#include "gateway/gw_passthru.h"
#include "gateway/gw_port_state.h"
#include "gateway/gw_startup.h"
#include "gateway/gw_line_ctrl.h"
#include "gateway/gw_stats.h"
#include "gateway/gw_stats_report.h"
#include "gateway/ipkts.h"
#include "gateway/ravn_addr.h"
#include "isdn/isdn_ports.h"
#include "platform/board_state.h"
#include "platform/config.h"
#include "protocol/pt_msg_record.h"
#include "protocol/pt_msgq.h"
#include "protocol/pt_prot.h"
#include "sim/sim_test_board.h"
#include "vdsp/dmgr.h"
#include "vdsp/vdsp_api.h"

namespace {

// Requests are built as element lists and handed straight to Cmd_Stat_Req or Cmd_Line_Control, and
// the answers are read back from the protocol's transmit queue by sent(). counters() sets the
// totals the DSP model holds, and NMS_SecondStep is called by hand to let time pass. The board,
// the queues and the DSP connections last for the whole suite, while SetUp clears the request
// records, alarms, block states and queued events. A connection made by one test therefore stays
// for the following ones unless it is destroyed, which is why the tests that set counters use
// different ports.
typedef std::vector<u8> Bytes;

SimTestBoard* g_board = nullptr;
i32 g_txRead = -1;

std::string ctl(const std::string& c) { return g_board->ctl(c); }

std::string hex(const Bytes& b)
{
    std::string s;
    char t[4];
    for (u8 x : b) {
        snprintf(t, sizeof t, "%02x ", x);
        s += t;
    }
    return s;
}

// Element areas of the events of one code queued for the protocol since the last call.
std::vector<Bytes> sent(u8 evt)
{
    // Empties the queue whatever code is asked for: records of other events are dropped, so two
    // kinds of event cannot be collected by two calls in a row. The event code is byte 6 of the
    // second block, and the elements start after its first 9 bytes.
    std::vector<Bytes> v;
    u8 buf[PT_MSGQ_MAX_RECORD];
    for (;;) {
        i32 n = ptMsgQReceive(g_txRead, buf, sizeof buf);
        if (n <= 0)
            break;
        u8 *b1 = nullptr, *b2 = nullptr;
        u16 l1 = 0, l2 = 0;
        u32 sub = 0;
        if (ptMsgQGetParamType3(buf, &sub, &b1, &l1, &b2, &l2) != 0 || !b2 || l2 < 9 || b2[6] != evt)
            continue;
        v.emplace_back(b2 + 9, b2 + l2);
    }
    return v;
}

class StatsDsp : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(0, system("ip link show eth1 >/dev/null 2>&1 || ip link add eth1 type veth peer name dsp0"));
        // msgmnb is the default byte limit given to a new System V message queue, so it is raised
        // before the queues are opened. It is a kernel setting, hence only touched when the
        // environment says the run is isolated.
        if (getenv("VEXA_ISOLATED") != nullptr) {
            FILE* f = fopen("/proc/sys/kernel/msgmnb", "w");
            if (f != nullptr) {
                fputs("1048576", f);
                fclose(f);
            }
        }
        g_board = new SimTestBoard();
        ASSERT_TRUE(g_board->up());
        ConfigParamInit();
        ptMsgQInitialize();
        // The sending side goes into the application's own table, while the test keeps a
        // non-blocking reader, so sent() ends when the queue is empty.
        g_atAppMainMsgQIDs[PT_MSGQ_OBJ_PROT_TX] = ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_TX, 0);
        g_txRead = ptMsgQOpen(PT_MSGQ_OBJ_PROT_TX, PT_MSGQ_MODE_RX_NOWAIT, 1);
        ASSERT_GE(g_txRead, 0);
        ASSERT_EQ(0, VDSP_Init());
        ASSERT_EQ(0, VDSP_OpenDevice(g_uiDevID, nullptr));
        vdsp_initPassThruChannel();
        // The size counts lines of two ports each: 4 lines give the 8 ports used below.
        GW_SetBoardSize(4);
        GW_ResetPortState(8);
        snprintf(g_szRAVPIpAddr, sizeof g_szRAVPIpAddr, "10.0.0.2");
    }
    static void TearDownTestSuite()
    {
        // Connections are destroyed while the DSP library and the board still run; a negative
        // connection ID means the port has none.
        for (u8 p = 0; p < 8; p++)
            if (gw_port(p).g_uiConId >= 0)
                Vdsp_Destroy_Channel(p);
        if (VDSP_IsStarted())
            VDSP_Close();
        delete g_board;
        g_board = nullptr;
    }
    void SetUp() override
    {
        for (u8 i = 0; i < NMS_STAT_RECORDS; i++) {
            NmsStatData[i].used = 0;
            clearStatBuffer(i);
        }
        for (u8 i = 0; i < NMS_ALARMS; i++)
            clearDspAlarm(i);
        std::memset(g_oBlkChannel, 0, sizeof g_oBlkChannel);
        // The code does not matter here: the call is made to throw away events left by the
        // previous test.
        sent(0);
    }

    // The port's connection and its DSP channel number.
    static unsigned connect(u8 port)
    {
        // Reuses the port's connection if there is one. A failure is reported with EXPECT, since
        // ASSERT cannot be used in a function that returns a value, and the caller then gets
        // 0xFFFF.
        if (gw_port(port).g_uiConId < 0) {
            EXPECT_EQ(0, Vdsp_Create_Channel(port));
        }
        VdspChannel* c = DMGR_GetConnection((u32)gw_port(port).g_uiConId);
        EXPECT_NE(nullptr, c);
        return c ? c->mspChannel : 0xFFFF;
    }

    // The pairs are running totals, not increments, and a key that is not named keeps its earlier
    // value.
    static void counters(unsigned ch, const std::string& kind, const std::string& pairs)
    {
        ASSERT_EQ("ok", ctl("dsp stats " + std::to_string(ch) + " " + kind + " " + pairs));
    }
};

// Start request with period 1, which is ten seconds. Numbers go high byte first, and the target
// elements are appended as given.
Bytes start(u8 item, u32 msid, u16 count, const Bytes& target)
{
    Bytes b = {NMS_IE_MSID,
               4,
               (u8)(msid >> 24),
               (u8)(msid >> 16),
               (u8)(msid >> 8),
               (u8)msid,
               NMS_IE_STAT_IND,
               1,
               1,
               IE_STAT_ITEM,
               1,
               item,
               NMS_IE_STAT_PERIOD,
               1,
               1,
               NMS_IE_STAT_TIME,
               2,
               (u8)(count >> 8),
               (u8)count};
    for (u8 x : target)
        b.push_back(x);
    return b;
}

// The 18 bytes before the counters of an expected report. dataLen is in bytes, so 8 counters of 4
// bytes give 32.
Bytes head(u32 msid, u8 item, u16 number, u8 dataLen)
{
    return {1,
            4,
            (u8)(msid >> 24),
            (u8)(msid >> 16),
            (u8)(msid >> 8),
            (u8)msid,
            3,
            1,
            item,
            4,
            1,
            1,
            5,
            2,
            (u8)(number >> 8),
            (u8)number,
            6,
            dataLen};
}

void be32(Bytes& b, u32 v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back((u8)(v >> s));
}

void tenSeconds()
{
    for (int i = 0; i < 10; i++)
        NMS_SecondStep();
}

TEST_F(StatsDsp, VoiceReportsSumTheSelectedPortsCounters)
{
    unsigned a = connect(2), b = connect(5);
    connect(1); // a connection outside the port list adds nothing
    // The expected values follow from both ports: 1000+10=1010, 900+20=920, keys 16 and 21
    // together 5+7+1+1=14, key 26 4+1=5, key 29 11+2=13, and keys 39 to 44 together 21+1=22. Key
    // 10 is set but must not show up in the report.
    counters(a, "voice", "14=1000 19=900 16=5 21=7 24=3 25=2 26=4 29=11 39=1 40=2 41=3 42=4 43=5 44=6 10=77");
    counters(b, "voice", "14=10 19=20 16=1 21=1 24=0 25=0 26=1 29=2 39=0 40=0 41=0 42=0 43=0 44=1");
    Bytes area = start(NMS_ITEM_VOICE, 0xCAFE0001, 3, {NMS_IE_STAT_TARGET, 1, 0, NMS_IE_STAT_PORTS, 2, 2, 5});
    Cmd_Stat_Req(0, area.data(), (u16)area.size());
    auto r = sent(NMS_EVT_STAT_REPORT);
    ASSERT_EQ(1u, r.size());
    Bytes want = head(0xCAFE0001, 2, 0, 32);
    for (u32 v : {1010u, 920u, 14u, 3u, 2u, 5u, 13u, 22u})
        be32(want, v);
    EXPECT_EQ(hex(want), hex(r[0]));

    // the next report adds what the ports counted since
    counters(a, "voice", "14=1100 19=950 29=12");
    counters(b, "voice", "14=15");
    tenSeconds();
    r = sent(NMS_EVT_STAT_REPORT);
    ASSERT_EQ(1u, r.size());
    want = head(0xCAFE0001, 2, 1, 32);
    for (u32 v : {1115u, 970u, 14u, 3u, 2u, 5u, 14u, 22u})
        be32(want, v);
    EXPECT_EQ(hex(want), hex(r[0]));
    EXPECT_EQ(1, NmsStatData[0].used);
    tenSeconds();
    EXPECT_EQ(1u, sent(NMS_EVT_STAT_REPORT).size());
    EXPECT_EQ(0, NmsStatData[0].used) << "three reports given";
}

TEST_F(StatsDsp, FaxReportAndStopGiveTheT38Counters)
{
    unsigned a = connect(3);
    // Twelve of these keys are reported, in the order written, which makes 48 bytes. Keys 18 and
    // 90 are left out of the report.
    counters(a, "fax", "36=100 40=2000 44=90 48=1900 52=3 56=2 60=1 64=4 22=300 24=5 28=6 78=7 18=55 90=9");
    Bytes area = start(NMS_ITEM_FAX, 0x0F0F0F0F, 10, {NMS_IE_STAT_TARGET, 1, 0, NMS_IE_STAT_PORTS, 1, 3});
    Cmd_Stat_Req(0, area.data(), (u16)area.size());
    auto r = sent(NMS_EVT_STAT_REPORT);
    ASSERT_EQ(1u, r.size());
    Bytes want = head(0x0F0F0F0F, 3, 0, 48);
    for (u32 v : {100u, 2000u, 90u, 1900u, 3u, 2u, 1u, 4u, 300u, 5u, 6u, 7u})
        be32(want, v);
    EXPECT_EQ(hex(want), hex(r[0]));

    // a stop samples once more and sends a last report
    counters(a, "fax", "36=150 52=4");
    // A stop needs just the MSID, by which the running request is found, and the indication.
    Bytes stop = {NMS_IE_MSID, 4, 0x0F, 0x0F, 0x0F, 0x0F, NMS_IE_STAT_IND, 1, 2};
    Cmd_Stat_Req(0, stop.data(), (u16)stop.size());
    r = sent(NMS_EVT_STAT_REPORT);
    ASSERT_EQ(1u, r.size());
    want = head(0x0F0F0F0F, 3, 1, 48);
    for (u32 v : {150u, 2000u, 90u, 1900u, 4u, 2u, 1u, 4u, 300u, 5u, 6u, 7u})
        be32(want, v);
    EXPECT_EQ(hex(want), hex(r[0]));
    EXPECT_EQ(0, NmsStatData[0].used);
}

TEST_F(StatsDsp, AReleasedPortStartsAgainWithItsNewConnection)
{
    unsigned a = connect(4);
    counters(a, "voice", "14=500 19=400");
    // Target 2 with a port list selects the listed ports, as target 0 does in the tests above.
    Bytes area = start(NMS_ITEM_VOICE, 0x44, 5, {NMS_IE_STAT_TARGET, 1, 2, NMS_IE_STAT_PORTS, 1, 4});
    Cmd_Stat_Req(0, area.data(), (u16)area.size());
    ASSERT_EQ(1u, sent(NMS_EVT_STAT_REPORT).size());
    // No report falls between this change and the release, so 550 and 420 can only come from the
    // sample taken while the connection is destroyed.
    counters(a, "voice", "14=550 19=420");
    ASSERT_EQ(0, Vdsp_Destroy_Channel(4)); // its last counts are taken
    // The mark tells that the port's old totals no longer apply. The new connection counts from
    // zero, so its 30 is added whole, 550+30=580, and not compared with the 550 of the old one.
    EXPECT_EQ(ChannelMask[4], NmsStatData[0].released);
    EXPECT_EQ(550u, NmsVoiceData[0][0]);
    EXPECT_EQ(420u, NmsVoiceData[0][1]);
    unsigned b = connect(4);
    counters(b, "voice", "14=30 19=20");
    tenSeconds();
    auto r = sent(NMS_EVT_STAT_REPORT);
    ASSERT_EQ(1u, r.size());
    Bytes want = head(0x44, 2, 1, 32);
    for (u32 v : {580u, 440u, 0u, 0u, 0u, 0u, 0u, 0u})
        be32(want, v);
    EXPECT_EQ(hex(want), hex(r[0]));
}

TEST_F(StatsDsp, DspAlertsArriveAsAlarmReports)
{
    ASSERT_EQ(0, makeAlertIND(0x1234));
    ASSERT_EQ("ok", ctl("dsp alert 0x0042"));
    // the alerts come on the DSP library's receive thread
    for (int i = 0; i < 500 && !(DspAlarm[0].pending.load() && DspAlarm[1].pending.load()); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Both alarms must be pending before this step, or one of them would be left for a later step
    // and the count of two would fail. The wait above gives up after 500 rounds of 10 ms.
    NMS_SecondStep();
    auto r = sent(NMS_EVT_DSP_ALARM);
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ(hex({1, 1, 3, 2, 1, 0xFF, 3, 2, 0x12, 0x34}), hex(r[0]));
    EXPECT_EQ(hex({1, 1, 3, 2, 1, 0xFF, 3, 2, 0x00, 0x42}), hex(r[1]));
    // 0x0409 is the command makeAlertIND sends; finding it in what the model received shows the
    // first alert went through the DSP.
    EXPECT_NE(std::string::npos, ctl("dsp rx 65535").find("0409"));
}

TEST_F(StatsDsp, ARefusedCommandOfTheApplicationsChannelIsAnAlarm)
{
    // The model answers this command with status 3 until it is switched off; the 3 comes back as
    // the last two bytes of the alarm.
    ASSERT_EQ("ok", ctl("dsp status 0x9330 3"));
    vdsp_writeRegMDII(1, 6, 0x1111);
    ASSERT_EQ("ok", ctl("dsp status 0x9330 off"));
    // Needs no waiting loop, unlike the alerts: the alarm is already there when the call returns.
    EXPECT_TRUE(DspAlarm[0].pending.load()) << "recorded before the answer was handed over";
    NMS_SecondStep();
    auto r = sent(NMS_EVT_DSP_ALARM);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(hex({1, 1, 5, 2, 1, 0xFF, 3, 2, 0x00, 0x03}), hex(r[0]));
}

TEST_F(StatsDsp, AnAlertTheDspRefusesIsReported)
{
    ASSERT_EQ("ok", ctl("dsp status 0x0409 5"));
    EXPECT_NE(0, makeAlertIND(0x0001));
    ASSERT_EQ("ok", ctl("dsp status 0x0409 off"));
    // A refusal must not stick: once the model accepts the command again, the next alert succeeds.
    EXPECT_EQ(0, makeAlertIND(0x0002));
}

TEST_F(StatsDsp, BlockOrderedOnABusyPortTakesEffectWhenItsConnectionIsDestroyed)
{
    connect(6);
    // Item 3 blocks the listed ports. In g_oBlkChannel a 1 is a block ordered for later and a 2 is
    // one in force. Port 7 must have no connection at this point; the test that connects it comes
    // after this one.
    const Bytes block = {NMS_IE_CTRL_ITEM, 1, 3, NMS_IE_CTRL_PORTS, 2, 6, 7};
    Cmd_Line_Control(0, block.data(), (u16)block.size());
    EXPECT_EQ(1, g_oBlkChannel[6]) << "busy: the call goes on";
    EXPECT_EQ(2, g_oBlkChannel[7]) << "idle: blocked at once";
    EXPECT_GE(gw_port(6).g_uiConId, 0);
    const Bytes status = {NMS_IE_CTRL_ITEM, 1, 1};
    Cmd_Line_Control(0, status.data(), (u16)status.size());
    auto r = sent(NMS_EVT_LINE_STATUS);
    ASSERT_EQ(1u, r.size());
    // The port states start at byte 14 of the area. Port 6 still shows 1, busy, although its block
    // is ordered; it shows 2 once the connection is gone.
    EXPECT_EQ(1, r[0][14 + 6]);
    EXPECT_EQ(2, r[0][14 + 7]);
    ASSERT_EQ(0, Vdsp_Destroy_Channel(6));
    EXPECT_EQ(2, g_oBlkChannel[6]);
    Cmd_Line_Control(0, status.data(), (u16)status.size());
    r = sent(NMS_EVT_LINE_STATUS);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(2, r[0][14 + 6]);
}

TEST_F(StatsDsp, ConsoleDisplaysShowTheDspAnswerWithItsLabels)
{
    unsigned a = connect(7);
    // The total drop count of 15 is the sum of keys 10, 12, 26, 29 and 44: 1+2+3+4+5.
    counters(a, "voice", "14=1234 10=1 12=2 26=3 29=4 44=5");
    counters(a, "fax", "36=77 90=3");
    testing::internal::CaptureStdout();
    dispStat(7, 0);
    dispT38Stat(7, 0);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("[STAT] Voice Packet Statistics for Channel 7\r\n"));
    char line[128];
    // The labels are padded to a fixed width, so the search also checks the column in which the
    // value stands.
    snprintf(line, sizeof line, "11. %-82s : 1234\r\n", "Number of Tx Voice Packets [to IP]");
    EXPECT_NE(std::string::npos, out.find(line)) << out;
    snprintf(line, sizeof line, "%-82s : 15\r\n", "Total drop count");
    EXPECT_NE(std::string::npos, out.find(line)) << out;
    snprintf(line, sizeof line, "%-34s: 77\r\n", "Packets Transmitted [to IP]");
    EXPECT_NE(std::string::npos, out.find(line)) << out;
    snprintf(line, sizeof line, "%-34s: 3\r\n", "HS modulation");
    EXPECT_NE(std::string::npos, out.find(line)) << out;
    // a port without a connection shows only the heading
    testing::internal::CaptureStdout();
    // Port 0 is not connected by any test of this suite.
    dispStat(0, 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string::npos, out.find("Number of"));
}

} // namespace
