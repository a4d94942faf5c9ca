// The DSP's packet rules against simboard's DSP model: which prepared rows go out, in which
// order, and the network interface selected only when it changes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/gw_relay.h"
#include "sim/sim_test_board.h"
#include "vdsp/vdsp_api.h"

namespace {

SimTestBoard* g_board = nullptr;

class PacketRules : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const char* iso = getenv("VEXA_ISOLATED");
        ASSERT_TRUE(iso && std::strcmp(iso, "1") == 0) << "run through cmake/isolate.sh";
        ASSERT_EQ(0, system("ip link show eth1 >/dev/null 2>&1 || ip link add eth1 type veth peer name dsp0"));
        g_board = new SimTestBoard();
        ASSERT_TRUE(g_board->up());
        ASSERT_EQ(0, VDSP_Init());
        stVDSPConfig_g.responseTime = 2;
        ASSERT_EQ(0, VDSP_OpenDevice(0, nullptr));
    }
    static void TearDownTestSuite()
    {
        if (VDSP_IsStarted())
            VDSP_Close();
        delete g_board;
        g_board = nullptr;
    }
    std::string ctl(const std::string& c) { return g_board->ctl(c); }
};

} // namespace

// Row 67 selects the interface, row 33 is a packet rule, rows 65 and 66 the default
// destinations (function codes 0x0701, 0x0706, 0x0702, 0x0703).
TEST_F(PacketRules, StartUpRulesSendTheirRowsAndSelectEachInterfaceOnce)
{
    vdsp_resetNIF();
    ASSERT_EQ("ok", ctl("dsp rx clear"));
    EXPECT_EQ(0, vdsp_setupRtpPortRange(0, 60000, 64095));
    EXPECT_EQ(0, vdsp_pktRuleConfigDestIpUdpPort(4, 0x0A0A0AFD, 8002, 8990));
    EXPECT_EQ(0, vdsp_setDefaultDest(2, 16));
    EXPECT_EQ(0, vdsp_setDefaultPktDest(2, 3, 16));
    EXPECT_EQ(0, vdsp_selectNIF(0));
    EXPECT_EQ("ok ffff:0701,0706,0701,0706,0706,0701,0702,0703,0701", ctl("dsp rx"));

    ASSERT_EQ("ok", ctl("dsp rx clear"));
    EXPECT_EQ(0, vdsp_selectNIF(0)); // already selected: nothing sent
    EXPECT_EQ(-1, vdsp_selectNIF(6));
    EXPECT_EQ(0, vdsp_selectNIF(5));
    EXPECT_EQ(0, vdsp_selectNIF(5));
    EXPECT_EQ("ok ffff:0701", ctl("dsp rx"));
}
