// The main board's address: the MAC lookup of the transmit path and the one setter of its copies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include "gateway/gw_globals.h"
#include "gateway/gw_upcalls.h"
#include "ipkts_test_board.h"
#include "protocol/pt_prot.h"
#include "gateway/ravn_addr.h"

namespace {

TEST(RavnMacSearch, OnlyTheMainBoardsAddressWithDirectSendingAndAKnownMac)
{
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
        // As GW_SetRavnIpText keeps it (without the store): the text and its word.
        snprintf(g_szRAVPIpAddr, sizeof g_szRAVPIpAddr, "%s", r.configured);
        struct in_addr a;
        // A text that does not parse leaves the word 0. The last two rows ask for address 0, which
        // would equal that word, so 0 has to be refused as unconfigured.
        g_dwRAVPIpAddr = inet_pton(AF_INET, r.configured, &a) == 1 ? a.s_addr : 0;
        if (r.macKnown)
            memcpy(g_oRAVPMacAddr, ravnMac, 6);
        else
            memset(g_oRAVPMacAddr, 0, 6);
        u8 mac[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        u32 ip = r.asked;
        EXPECT_EQ(r.result, GetRavn_MacSearch(&ip, mac)) << r.what;
        if (r.result == 1) {
            EXPECT_EQ(0, memcmp(mac, ravnMac, 6)) << r.what;
        } else {
            EXPECT_EQ(0xEE, mac[0]) << r.what << ": mac untouched";
        }
    }
    // There is no fixture here to restore the globals for the tests that follow.
    g_bDirectSend = 0;
    g_szRAVPIpAddr[0] = '\0';
    g_dwRAVPIpAddr = 0;
}

} // namespace

namespace {

using namespace ipktest;

class RavnAddr : public Board {};

// Text, network-order word, stored parameter and the protocol's host-order address must move
// together. The rows build on each other: the second repeats the first and so reports no change,
// and the third gives a word from which the text is formed.
TEST_F(RavnAddr, OneSetterKeepsEveryCopy)
{
    struct Row {
        const char* what;
        const char* text; // null: GW_SetRavnIpAddr(word)
        u32 word;         // network order, given or expected
        bool changed;
        const char* stored;
    } rows[] = {
        {"stored text", "10.0.0.9", ip("10.0.0.9"), true, "10.0.0.9"},
        {"the same again", "10.0.0.9", ip("10.0.0.9"), false, "10.0.0.9"},
        {"a command's element", nullptr, ip("10.0.0.7"), true, "10.0.0.7"},
        {"text that is no address", "ravn", 0, true, "ravn"},
    };
    for (const Row& r : rows) {
        bool changed = r.text ? GW_SetRavnIpText(r.text) : GW_SetRavnIpAddr(r.word);
        EXPECT_EQ(r.changed, changed) << r.what;
        EXPECT_STREQ(r.stored, g_szRAVPIpAddr) << r.what;
        // A text that is no address is still kept and stored as given; only the two binary copies
        // become 0.
        EXPECT_EQ(r.word, g_dwRAVPIpAddr) << r.what;
        EXPECT_EQ(r.stored, key("RAVPIPADDRESS")) << r.what;
        EXPECT_EQ(ntohl(r.word), g_ulPtRAVNIPAddr) << r.what;
    }
}

} // namespace
