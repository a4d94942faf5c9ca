// The port records: each port has its own, and a number out of range reaches none of them.
#include <gtest/gtest.h>

#include "gateway/gw_port.h"

TEST(GwPortRecords, OnePerPortAndNoneBeyond)
{
    for (u32 p = 0; p < GW_MAX_PORTS; p++) {
        gw_port(p).g_uiConId = (i32)p;
        EXPECT_EQ(p, gw_port(p).number());
    }
    for (u32 bad : {(u32)GW_MAX_PORTS, (u32)GW_MAX_PORTS + 1, 0xFFFFFFFFu}) {
        GwPort& spare = gw_port(bad);
        spare.g_uiConId = -7;
        EXPECT_EQ((u8)GW_MAX_PORTS, spare.number()) << bad;
    }
    for (u32 p = 0; p < GW_MAX_PORTS; p++)
        EXPECT_EQ((i32)p, gw_port(p).g_uiConId) << "port " << p;
}
