// The main board's MAC lookup of the transmit path.
#include <gtest/gtest.h>
#include <string.h>

#include "gateway/gw_globals.h"
#include "gateway/gw_upcalls.h"
#include "gateway/ravn_addr.h"

namespace {

TEST(RavnMacSearch, OnlyTheMainBoardsAddressWithDirectSendingAndAKnownMac) {
    const u8 ravnMac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    struct Row {
        const char* what;
        u8 direct;
        const char* configured;
        bool macKnown;
        u32 asked;
        i32 result;
    } rows[] = {
        {"direct, main board", 1, "10.10.10.2", true, 0x0A0A0A02, 1},
        {"direct off", 0, "10.10.10.2", true, 0x0A0A0A02, 0},
        {"another address", 1, "10.10.10.2", true, 0x0A0A0A03, 0},
        {"no MAC known", 1, "10.10.10.2", false, 0x0A0A0A02, 0},
        {"no address configured", 1, "", true, 0, 0},
        {"address text not dotted", 1, "ravn", true, 0, 0},
    };
    for (const Row& r : rows) {
        g_bDirectSend = r.direct;
        snprintf(g_szRAVPIpAddr, sizeof g_szRAVPIpAddr, "%s", r.configured);
        if (r.macKnown) memcpy(g_oRAVPMacAddr, ravnMac, 6);
        else memset(g_oRAVPMacAddr, 0, 6);
        u8 mac[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        u32 ip = r.asked;
        EXPECT_EQ(r.result, GetRavn_MacSearch(&ip, mac)) << r.what;
        if (r.result == 1) {
            EXPECT_EQ(0, memcmp(mac, ravnMac, 6)) << r.what;
        } else {
            EXPECT_EQ(0xEE, mac[0]) << r.what << ": mac untouched";
        }
    }
    g_bDirectSend = 0;
}

} // namespace
