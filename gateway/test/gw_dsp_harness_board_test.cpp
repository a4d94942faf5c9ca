// The bench routines that drive the library, against simboard's DSP model: the harness's
// event callbacks hung on the device and as the global callback, and a connection's T.38
// options stored through the application's request frame, its record freed whatever the
// library answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "gateway/gw_dsp_callbacks.h"
#include "gateway/gw_dsp_harness.h"
#include "gateway/gw_passthru.h"
#include "sim/sim_test_board.h"
#include "vdsp/dmgr.h"
#include "vdsp/vcore.h"
#include "vdsp/vdsp_api.h"
#include "vdsp/vdsp_params.h"

namespace {

// One simulated board is brought up for the suite and shared by its tests, while the library and
// the request tree are created and torn down around each test. The first test checks where the
// callbacks were hung; the second sends options to a voice connection and reads them back from the
// channel's parameters. CondDelay(0) serves as the probe for leftover request records.
SimTestBoard* g_board = nullptr;

class HarnessBoard : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The suite adds network interfaces, so it refuses to run unless the isolating script has
        // set this variable.
        const char* iso = getenv("VEXA_ISOLATED");
        ASSERT_TRUE(iso && std::strcmp(iso, "1") == 0) << "run through cmake/isolate.sh";
        // The pair is created only if eth1 is missing, so a second run in the same network
        // namespace does not fail here.
        ASSERT_EQ(0, system("ip link show eth1 >/dev/null 2>&1 || ip link add eth1 type veth peer name dsp0"));
        g_board = new SimTestBoard();
        ASSERT_TRUE(g_board->up());
    }
    static void TearDownTestSuite()
    {
        delete g_board;
        g_board = nullptr;
    }
    void SetUp() override
    {
        pstTree_g = UT_CreateAVLTree();
        ASSERT_EQ(0, VDSP_Init());
        ASSERT_EQ(0, VDSP_OpenDevice(g_uiDevID, nullptr));
    }
    void TearDown() override
    {
        // The library is closed before the tree goes, so that a late completion cannot search a
        // deleted tree.
        VDSP_Close();
        UT_DeleteAVLTree(pstTree_g);
        pstTree_g = nullptr;
    }
};

TEST_F(HarnessBoard, ConfigVdspHangsTheDeviceAndGenericCallbacks)
{
    ASSERT_EQ(0, TEST_ConfigVDSP());
    VdspDevice* dev = DMGR_GetDevice(g_uiDevID);
    ASSERT_NE(nullptr, dev);
    EXPECT_EQ(DevEventCallback, dev->eventCb);
    EXPECT_EQ(GenericEventCallback, pfnEventCallback_g);
}

TEST_F(HarnessBoard, ConfigureT38StoresTheOptionsAndFreesEveryRecord)
{
    ASSERT_EQ(0, VDSP_CreateConnection(g_uiDevID, 4, VDSP_CHNL_VOIP, 4, 0, nullptr, nullptr));
    VdspChannel* ch = DMGR_GetConnection(4);
    ASSERT_NE(nullptr, ch);
    VdspT38Options o{};
    // Starts from the channel's present fax options, so the request changes the level and the
    // automatic switching alone.
    o.faxOpt = static_cast<VdspVoipParams*>(ch->params)->stFaxOpt;
    o.faxLevel = 9;
    o.autoEnable = 1;
    o.autoMask = eLOCAL_V21;
    EXPECT_EQ(0, SendConfigureT38(4, &o));
    VdspVoipParams* p = static_cast<VdspVoipParams*>(ch->params);
    EXPECT_EQ(9, p->faxLevel);
    EXPECT_EQ(1u, p->autoT38Enable);
    EXPECT_EQ(eLOCAL_V21, p->autoT38Mask);
    EXPECT_EQ(0, CondDelay(0)) << "the blocking request's record is freed";

    // Connection 6 was not created, and the next call passes no options; both are refused with
    // their own status.
    EXPECT_EQ(VDSP_ERR_INVALID_CONNID, SendConfigureT38(6, &o));
    EXPECT_EQ(VDSP_STATUS_NULL_POINTER, SendConfigureT38(4, nullptr));
    EXPECT_EQ(0, CondDelay(0)) << "a refused request's record is freed";
    VDSP_DestroyConnection(4, nullptr);
}

} // namespace
