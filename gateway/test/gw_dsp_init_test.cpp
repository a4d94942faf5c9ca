// The DSP set-up at start against simboard's DSP model: the steps and their words as the
// model sees them, the model silent at each step in turn (the set-up goes on to its end and
// says what failed), a DSP without a usable firmware version, the echo-canceller word and
// the VLAN tag word, and events raised by the model reaching a port's callbacks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/gw_dsp_callbacks.h"
#include "gateway/gw_dsp_chan.h"
#include "gateway/gw_dsp_init.h"
#include "gateway/gw_params.h"
#include "gateway/gw_passthru.h"
#include "gateway/gw_port_state.h"
#include "gateway/gw_relay.h"
#include "gateway/gw_startup.h"
#include "platform/board_dev.h"
#include "platform/board_state.h"
#include "sim/sim_test_board.h"
#include "vdsp/dmgr.h"
#include "vdsp/ut_log.h"
#include "vdsp/vdsp_api.h"

namespace {

SimTestBoard* g_board = nullptr;

bool waitFor(bool (*pred)(), int ms = 3000)
{
    for (int i = 0; i < ms / 10; i++) {
        if (pred())
            return true;
        usleep(10000);
    }
    return pred();
}

class DspSetup : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const char* iso = getenv("VEXA_ISOLATED");
        ASSERT_TRUE(iso && std::strcmp(iso, "1") == 0) << "run through cmake/isolate.sh";
        ASSERT_EQ(0, system("ip link show eth1 >/dev/null 2>&1 || ip link add eth1 type veth peer name dsp0"));
        g_board = new SimTestBoard();
        ASSERT_TRUE(g_board->up());
        GW_SetBoardSize(4);
        g_dwLocalIpAddr = inet_addr("10.10.10.253");
        const u8 mac[7] = {0x00, 0x0A, 0x5E, 0x10, 0x0A, 0xFD, 0};
        memcpy(g_oMacAddress, mac, sizeof mac);
        g_uiDspInitResponseTime = 1;
        g_iDspFaultRounds = 0;
    }
    static void TearDownTestSuite()
    {
        forget();
        delete g_board;
        g_board = nullptr;
    }
    // What one set-up leaves behind, so that the next starts as at power-up.
    static void forget()
    {
        if (VDSP_IsStarted())
            VDSP_Close();
        if (pstTree_g)
            UT_DeleteAVLTree(pstTree_g);
        pstTree_g = nullptr;
        if (mutex_g) {
            pthread_mutex_destroy(mutex_g);
            free(mutex_g);
        }
        mutex_g = nullptr;
        if (g_fdIpFilter >= 0)
            brd_close(g_fdIpFilter);
        g_fdIpFilter = -1;
        vdsp_resetNIF();
        memset(g_dwMulticastIP, 0, sizeof g_dwMulticastIP);
    }
    void SetUp() override
    {
        forget();
        ASSERT_EQ("ok", ctl("dsp setup clear"));
        ASSERT_EQ("ok", ctl("dsp version default"));
        g_DualFilterEnabled = 1;
    }
    // One set-up; its standard output (the set-up's lines and the library's log).
    std::string setUp(i32* result = nullptr)
    {
        u8 saved = aucSeverity_g[UT_MOD_APP];
        aucSeverity_g[UT_MOD_APP] = 0;
        testing::internal::CaptureStdout();
        i32 r = Vdsp_Init_Dev();
        std::string out = testing::internal::GetCapturedStdout();
        aucSeverity_g[UT_MOD_APP] = saved;
        if (result)
            *result = r;
        return out;
    }
    std::string ctl(const std::string& c) { return g_board->ctl(c); }
};

} // namespace

TEST_F(DspSetup, StepsReachTheModelInOrderWithTheirWords)
{
    g_wVlanTag = 100; // the board's own interface may be tagged: the DSP's header is not
    i32 r = -1;
    std::string out = setUp(&r);
    EXPECT_EQ(0, r);
    EXPECT_EQ("ok ok 30", ctl("dsp setup check"));
    EXPECT_EQ(0xFFFF, g_wVlanTag);
    for (const char* line : {"VDSP_Init SUCCESS\n", "VDSP_OpenDevice SUCCESS\n",
                             "ST 1 : query about msp spucode_version : VEXADSP_4_11_2\n\r",
                             "ST 2 : spucode_version verification : passed!\n\r\r\n", "VDSP_SetTdmParams SUCCESS\n",
                             "SUPVSR_SET_TS_MODE \r\n", "Command Successful thru VDSP_SetEthmac  for Device\n",
                             "Command Successful thru  VDSP_SetDeviceIPAddr for Device\n",
                             "SUPVSR_SET_MULTICAST_PAGING >>> 0x010000e0\r\n"})
        EXPECT_NE(std::string::npos, out.find(line)) << line << " in " << out;
    EXPECT_EQ(std::string::npos, out.find("VAINIT : dev(ipfilter) open fail!")) << out;
    EXPECT_GE(g_fdIpFilter, 0);
    // the words of the steps the board fills in itself
    std::string words = ctl("dsp setup");
    for (const char* w : {"0417=0001", "0405=0001", "0100=0001,5602,5845,0141,0a00,105e,fd0a,0008", "0302=0201",
                          "0303=0a0a,fd0a", "0013=1004"})
        EXPECT_NE(std::string::npos, words.find(w)) << w << " in " << words;
    EXPECT_NE(std::string::npos, ctl("dsp conn 0xffff").find("0303=a0a,fd0a"));
}

TEST_F(DspSetup, DualFilterDisabledSendsTheEchoWordFour)
{
    g_DualFilterEnabled = 0;
    setUp();
    EXPECT_NE(std::string::npos, ctl("dsp setup").find("0013=0004"));
    EXPECT_EQ("ok ok 30", ctl("dsp setup check"));
}

// The model answers nothing that holds the function code: that step fails and says so, the
// set-up goes on to the echo-canceller word.
struct SilentStep {
    const char* fcode;
    const char* says; // the line of the failed step
    i32 result;       // of the set-up: only the last step's failure reaches it
};

class DspSetupSilent : public DspSetup, public ::testing::WithParamInterface<SilentStep> {};

TEST_P(DspSetupSilent, SetUpGoesOnAndSaysWhatFailed)
{
    const SilentStep& s = GetParam();
    ASSERT_EQ("ok", ctl(std::string("dsp silent ") + s.fcode));
    i32 r = 0;
    std::string out = setUp(&r);
    EXPECT_NE(std::string::npos, out.find(s.says)) << out;
    EXPECT_EQ(s.result == 0, r == 0) << r;
    std::string seen = ctl("dsp setup");
    EXPECT_NE(std::string::npos, seen.find(" 0013=")) << seen; // the last step was sent
    EXPECT_NE(std::string::npos, seen.find(std::string(s.fcode + 2) + "=")) << seen;
    ASSERT_EQ("ok", ctl(std::string("dsp silent ") + s.fcode + " 0"));
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, DspSetupSilent,
    ::testing::Values(SilentStep{"0x0025", "Set_PassThru_Multicast Failed\n", 0},
                      SilentStep{"0x0417", "VDSP_SetTdmParams Failed\n", 0},
                      SilentStep{"0x0424", "Set_PassThru_TimeSlot_Mode", 0},
                      SilentStep{"0x0100", "Error in sending Commands thru VDSP_SetEthMac for Device\n", 0},
                      SilentStep{"0x0303", "Error in sending Commands thru VDSP_SetDeviceIPAddr for Device\n", 0},
                      SilentStep{"0x0111", "Set_PassThru_Multicast Failed\n", 0}, SilentStep{"0x0706", "", 0},
                      SilentStep{"0x9332", "Set_PassThru_Multicast Failed\n", 0}, SilentStep{"0x0013", "", -1}));

TEST_F(DspSetup, VersionQueryUnansweredOnceStillPasses)
{
    ASSERT_EQ("ok", ctl("dsp silent 0x0022 1"));
    std::string out = setUp();
    // the channel's own warning comes between the question and its answer
    size_t q = out.find("ST 1 : query about msp spucode_version : ");
    ASSERT_NE(std::string::npos, q) << out;
    EXPECT_NE(std::string::npos, out.find("DSP does not respond to command(0x0022", q)) << out;
    EXPECT_NE(std::string::npos, out.find("no response\n\r", q)) << out;
    EXPECT_NE(std::string::npos, out.find("passed!\n\r\r\n")) << out;
    EXPECT_EQ("ok ok 30", ctl("dsp setup check"));
}

TEST_F(DspSetup, UnusableFirmwareVersionEntersTheFaultStateAndSendsNothingMore)
{
    for (const char* v : {"none", "VEXADSP_4_0_2", "NOVERSION"}) {
        SCOPED_TRACE(v);
        forget();
        ASSERT_EQ("ok", ctl("dsp setup clear"));
        ASSERT_EQ("ok", ctl(std::string("dsp version ") + v));
        std::string out = setUp();
        EXPECT_NE(std::string::npos, out.find("zero revision code read!\n\rentering dsp fault mode...\n\r\r\n")) << out;
        std::string seen = ctl("dsp setup");
        // the two version queries and nothing of the configuration
        EXPECT_EQ(std::string::npos, seen.find("0025")) << seen;
        EXPECT_EQ(std::string::npos, seen.find("0417")) << seen;
        EXPECT_EQ(std::string::npos, seen.find("0013")) << seen;
    }
}

namespace {
bool digitSeen() { return gw_port(0).g_bDigitDetected.load() == 1; }
bool faxToneSeen() { return gw_port(0).g_bReceiveFaxTone.load() == 1; }
bool toneGenCleared() { return gw_port(0).g_bOnToneGen.load() == 0; }
} // namespace

// Tone detection, tone generation complete and an undecoded event raised by the model
// reach port 0's callback and its per-port bytes; an event of another channel does not.
TEST_F(DspSetup, ModelEventsReachThePortsCallbacks)
{
    setUp();
    GW_ResetPortState(GW_Ports());
    ASSERT_EQ(0, VDSP_CreateConnection(0, 0, 2, 0, 0, nullptr, apfnConnEventCallbacks_vexa[0]));
    VdspChannel* ch = DMGR_GetConnection(0);
    ASSERT_NE(nullptr, ch);
    std::string c = std::to_string(ch->mspChannel);

    ASSERT_EQ("ok", ctl("dsp event 2 " + c + " 0x800d 11 0 0 0"));
    ASSERT_TRUE(waitFor(digitSeen));
    EXPECT_EQ(0x0C, gw_port(0).g_oDigitDetectedData.load());

    ASSERT_EQ("ok", ctl("dsp event 2 " + c + " 0x800d 0x20 0 0 0"));
    ASSERT_EQ("ok", ctl("dsp event 2 " + c + " 0x800d 0xff 0 0 0"));
    ASSERT_TRUE(waitFor(faxToneSeen));
    EXPECT_EQ(1, gw_port(0).g_oReceiveFaxToneData.load());

    gw_port(0).g_bOnToneGen = 1;
    ASSERT_EQ("ok", ctl("dsp event 2 " + c + " 0x8010 0"));
    ASSERT_TRUE(waitFor(toneGenCleared));

    // an undecoded event only logs; the library stays usable
    ASSERT_EQ("ok", ctl("dsp event 2 " + c + " 0x8011 1 5"));
    EXPECT_EQ(0, VDSP_DestroyConnection(0, nullptr));
}

// The model names the first step that differs.
TEST_F(DspSetup, ModelNamesTheFirstStepThatDiffers)
{
    ASSERT_EQ(0, VDSP_Init());
    ASSERT_EQ(0, VDSP_OpenDevice(0, nullptr));
    Set_PassThru_Cmd_Device(PT_DEVICE_QUERY);
    EXPECT_EQ("err step 1 (version query): function code 0025, expected 0022", ctl("dsp setup check"));
    ASSERT_EQ("ok", ctl("dsp setup clear"));
    EXPECT_EQ("err step 1 (version query): missing", ctl("dsp setup check"));
}
