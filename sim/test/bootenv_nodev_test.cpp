// The library on a board root where no board is running: every request reports the device
// or the socket missing, and nothing hangs.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/board_root.h"
#include "platform/bootenv.h"
#include "platform/eth_registry.h"

namespace {

TEST(BootEnvNoDevice, EveryOperationReportsTheMissingDevice)
{
    char tmpl[] = "/tmp/vexa-nodev-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    brd_set_root(tmpl);
    char name[256] = "ipaddr", value[256] = "x";
    unsigned char buf[BOOTENV_EMACREG_SIZE];
    EXPECT_EQ(-1, env_getEnvFd());
    EXPECT_EQ(-2, getbootenv(name, value, -1));
    EXPECT_EQ(-2, setbootenv("ipaddr", "1.2.3.4"));
    EXPECT_EQ(-1, getflashsectorsize(0));
    EXPECT_EQ(-1, getflashsectorenv());
    EXPECT_EQ(-1, getflashsectordata(0, 4, buf));
    EXPECT_EQ(-1, setflashsectordata(0, 4, buf));
    EXPECT_EQ(-2, getemacreg(buf));
    // The packet socket opens; the driver's request cannot be made.
    EXPECT_EQ(-2, setthreadname("x"));
    EXPECT_EQ(-2, delthreadname(0));
    i32 pid = -1, len = 256;
    EXPECT_EQ(-3, getthreadname(&pid, name, &len));
    EXPECT_EQ(-2, setrevision("r"));
    EXPECT_EQ(-2, settimedifference(1));
    rmdir(tmpl);
}

} // namespace
