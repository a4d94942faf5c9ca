// Start-up's repair path against the simulated board: with a fixed address, an application
// queue that cannot be opened stores gateway a.b.c.1 and netmask 255.255.255.0 (store and boot
// environment) and restarts; with DHCP the failed open is passed over.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>

#include <string>

#include "gateway/gw_params.h"
#include "gateway/gw_service.h"
#include "gateway/gw_startup.h"
#include "platform/board_dev.h"
#include "platform/board_services.h"
#include "platform/board_state.h"
#include "platform/bootenv.h"
#include "platform/config.h"
#include "platform/param_keys.h"
#include "protocol/pt_msgq.h"
#include "protocol/pt_prot.h"
#include "sim/sim_test_board.h"

namespace {

// The tests run CreateSvcThread against an application queue whose receive side SetUp already
// holds, then compare what it left in the globals, the boot environment and the parameter store.
// SetUp seeds those places with one gateway and one netmask that differ from the repaired ones, so
// a changed value and an untouched one cannot be confused. countRestart sits in the restart hook
// and notes how often it ran and the watchdog flag at that moment. The board lives for the whole
// suite, so each test relies on SetUp for its starting values.
int s_restarts = 0;
u8 s_watchdogAtRestart = 0xFF;
// Returns to the test, so CreateSvcThread can finish. The flag is sampled here because a read
// after the call could not show which came first.
void countRestart()
{
    ++s_restarts;
    s_watchdogAtRestart = g_bWatchdog;
}

std::string param(const char* name)
{
    char buf[128];
    if (ConfigGetParam(name, buf, sizeof buf) != CONFIG_OK)
        return "<absent>";
    return buf;
}

class Startup : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        board_ = new SimTestBoard();
        ASSERT_TRUE(board_->up());
        ConfigParamInit();
    }
    static void TearDownTestSuite()
    {
        ptKTSProtTerminate();
        delete board_;
        board_ = nullptr;
    }
    void SetUp() override
    {
        ConfigSetParam(PAR_IF0IPGATEWAY, "10.9.9.9");
        ConfigSetParam(PAR_IF0IPNETMASK, "255.255.0.0");
        ConfigCommit();
        ASSERT_EQ(0, setbootenv("gatewayip", "10.9.9.9"));
        ASSERT_EQ(0, setbootenv("netmask", "255.255.0.0"));
        g_dwLocalIpAddr = inet_addr("192.168.7.40");
        g_dwRouterIpAddr = inet_addr("10.9.9.9");
        g_dwLocalNetMask = inet_addr("255.255.0.0");
        g_bWatchdog = 1;
        s_restarts = 0;
        // Neither 0 nor 1, so a hook that never ran cannot pass for a stopped watchdog.
        s_watchdogAtRestart = 0xFF;
        saved_ = g_pfnGwRestartWait;
        g_pfnGwRestartWait = countRestart;
        // The receive side of the application's queue is held already: the start-up's own
        // open of it fails.
        ptMsgQInitialize();
        ptMsgQOpen(PT_MSGQ_OBJ_APP_MAIN, PT_MSGQ_MODE_RX_NOWAIT, 0);
    }
    void TearDown() override
    {
        g_pfnGwRestartWait = saved_;
        g_bDhcpMode = 0;
        g_bWatchdog = 1;
    }
    // Returns the simulator's whole reply, so expected values carry the leading "ok ".
    static std::string env(const char* name) { return board_->ctl(std::string("env ") + name); }

    static SimTestBoard* board_;
    void (*saved_)() = nullptr;
};
SimTestBoard* Startup::board_ = nullptr;

TEST_F(Startup, QueueNotOpenedWithAFixedAddressStoresNetworkDefaultsAndRestarts)
{
    g_bDhcpMode = 0;
    EXPECT_EQ(-1, CreateSvcThread());
    EXPECT_LT(g_atAppMainMsgQIDs[PT_MSGQ_OBJ_APP_MAIN], 0);
    EXPECT_EQ(1, s_restarts);
    EXPECT_EQ(0, s_watchdogAtRestart) << "pulsing stops before the wait";
    EXPECT_EQ(inet_addr("192.168.7.1"), g_dwRouterIpAddr);
    EXPECT_EQ(inet_addr("255.255.255.0"), g_dwLocalNetMask);
    EXPECT_EQ("ok 192.168.7.1", env("gatewayip"));
    EXPECT_EQ("ok 255.255.255.0", env("netmask"));
    // committed: the store read anew holds them
    ConfigParamInit();
    EXPECT_EQ("192.168.7.1", param(PAR_IF0IPGATEWAY));
    EXPECT_EQ("255.255.255.0", param(PAR_IF0IPNETMASK));
}

TEST_F(Startup, QueueNotOpenedWithDhcpGoesOn)
{
    g_bDhcpMode = 1;
    // The same failed open now gives 0, and the seeded values must survive everywhere.
    EXPECT_EQ(0, CreateSvcThread());
    EXPECT_EQ(0, s_restarts);
    EXPECT_EQ(inet_addr("10.9.9.9"), g_dwRouterIpAddr);
    EXPECT_EQ(inet_addr("255.255.0.0"), g_dwLocalNetMask);
    EXPECT_EQ("ok 10.9.9.9", env("gatewayip"));
    EXPECT_EQ("ok 255.255.0.0", env("netmask"));
    EXPECT_EQ("10.9.9.9", param(PAR_IF0IPGATEWAY));
    EXPECT_EQ("255.255.0.0", param(PAR_IF0IPNETMASK));
}

} // namespace
