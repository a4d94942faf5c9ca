// Conferences and caller ID through the library's API against simboard's DSP model: a
// conference of three TDM-side participants with mute, hold and destruction; caller ID sent
// on one connection, looped by the line to another that detects it with its number, name and
// time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "sim/sim_test_board.h"
#include "vdsp/dmgr.h"
#include "vdsp/vcore_cid.h"
#include "vdsp/vcore_conf.h"
#include "vdsp/vdsp_api.h"

namespace {

SimTestBoard* g_board = nullptr;

std::string ctl(const std::string& c) { return g_board->ctl(c); }

std::mutex g_lock;
std::condition_variable g_cv;
std::string g_detected;
u16 g_detectedType = 0;

void onEvent(VdspEventCode code, VdspEventRecord* r)
{
    if (code != VDSP_CALLERID_DETECT_EVENT)
        return;
    std::string t(reinterpret_cast<const char*>(r->callerId.text), r->callerId.textLength);
    while (!t.empty() && t.back() == 0)
        t.pop_back();
    std::lock_guard<std::mutex> g(g_lock);
    g_detected = t;
    g_detectedType = r->callerId.word8;
    g_cv.notify_all();
}

std::string connState(u32 conId)
{
    VdspChannel* c = DMGR_GetConnection(conId);
    return c ? ctl("dsp conn " + std::to_string(c->mspChannel)) : "none";
}

class Periph : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(0, system("ip link show eth1 >/dev/null 2>&1 || ip link add eth1 type veth peer name dsp0"));
        g_board = new SimTestBoard();
        ASSERT_TRUE(g_board->up());
        ASSERT_EQ(0, VDSP_Init());
        stVDSPConfig_g.responseTime = 5;
        ASSERT_EQ(0, VDSP_OpenDevice(0, nullptr));
    }
    static void TearDownTestSuite()
    {
        if (VDSP_IsStarted())
            VDSP_Close();
        delete g_board;
        g_board = nullptr;
    }
};

} // namespace

TEST_F(Periph, ConferenceOfThree)
{
    VdspConfOptions o{1, 1};
    ASSERT_EQ(0, VDSP_CreateConference(0, 5, &o, 1, nullptr, nullptr));
    VdspConference* conf = DMGR_GetConfById(5);
    ASSERT_NE(nullptr, conf);
    EXPECT_LT(conf->mspConfNo, 64);
    const u16 slots[] = {2, 3, 6};
    u16 msp[3];
    for (u32 i = 0; i < 3; i++) {
        ASSERT_EQ(0, VDSP_CreateTdmSideParticipant(5, 51 + i, slots[i], 0, nullptr, nullptr)) << "member " << i;
        VdspChannel* p = DMGR_GetConnection(51 + i);
        ASSERT_NE(nullptr, p);
        msp[i] = p->mspChannel;
        EXPECT_LT(msp[i], 128);
        EXPECT_NE(std::string::npos, connState(51 + i).find("slot=" + std::to_string(slots[i]) + " voice=10"))
            << connState(51 + i);
    }
    EXPECT_EQ(0, VDSP_MuteParticipant(52, 1, nullptr));
    EXPECT_EQ(0, VDSP_PutParticipantOnHold(53, 2, 51, nullptr));
    EXPECT_EQ(0, VDSP_PutParticipantOnHold(53, 0, 0, nullptr));
    EXPECT_EQ(0, VDSP_DestroyParticipant(52, nullptr));
    EXPECT_EQ("ok free", ctl("dsp conn " + std::to_string(msp[1])));
    EXPECT_EQ(0, VDSP_DestroyConference(5, nullptr));
    EXPECT_EQ(nullptr, DMGR_GetConfById(5));
    for (u16 m : msp)
        EXPECT_EQ("ok free", ctl("dsp conn " + std::to_string(m)));
    // The DSP's number is free again.
    ASSERT_EQ(0, VDSP_CreateConference(0, 6, &o, 0, nullptr, nullptr));
    EXPECT_EQ(0, VDSP_DestroyConference(6, nullptr));
}

TEST_F(Periph, CallerIdSentAndDetected)
{
    ASSERT_EQ(0, VDSP_CreateConnection(0, 61, VDSP_CHNL_VOIP, 2, 0, nullptr, nullptr));
    ASSERT_EQ(0, VDSP_CreateConnection(0, 62, VDSP_CHNL_VOIP, 3, 0, nullptr, onEvent));
    ASSERT_EQ(1, DMGR_GetDevice(0)->spuState) << "the SPU feature came with the first creation";
    ASSERT_EQ("ok slot 2 to 3", ctl("dsp tdmloop 2 3"));
    ASSERT_EQ(0, VDSP_EnableCIDDetection(62, 0, 1, nullptr));
    // Generation ends with the DSP's generation-done event.
    ASSERT_EQ(0, VDSP_StartCallerId(61, "12261530|5551234|ALICE", 0, 0, nullptr));
    {
        std::unique_lock<std::mutex> l(g_lock);
        ASSERT_TRUE(g_cv.wait_for(l, std::chrono::seconds(10), [] { return !g_detected.empty(); }));
        EXPECT_EQ("12261530|5551234|ALICE", g_detected);
        EXPECT_EQ(0x80, g_detectedType);
    }
    EXPECT_EQ(0, VDSP_StopCallerId(61, nullptr));
    EXPECT_EQ(0, VDSP_EnableCIDDetection(62, 0, 0, nullptr));
    EXPECT_EQ("ok", ctl("dsp tdmloop off"));
    EXPECT_EQ(0, VDSP_DestroyConnection(61, nullptr));
    EXPECT_EQ(0, VDSP_DestroyConnection(62, nullptr));
}
