// Application parameters on a board whose boot environment is the simulated board's
// (10.10.10.253 / 10.10.10.254 / 255.255.255.0): defaults written, stored values kept,
// address and DiffServ settings, and the DHCP failure of a board without an address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>

#include <cstring>
#include <map>
#include <string>

#include "gateway/gw_globals.h"
#include "gateway/gw_params.h"
#include "gateway/gw_startup.h"
#include "gateway/ravn_addr.h"
#include "platform/board_dev.h"
#include "platform/board_root.h"
#include "platform/config.h"
#include "sim/sim_board.h"

namespace {

// Serves both as the content of a store and as the content expected of it.
typedef std::map<std::string, std::string> Keys;

// Any result other than CONFIG_OK reads as "<absent>", so a table of expected values can also
// demand that a key was not written.
std::string key(const char* name)
{
    char buf[128];
    if (ConfigGetParam(name, buf, sizeof buf) != CONFIG_OK)
        return "<absent>";
    return buf;
}

// Gives the address in network byte order, the form of g_dwLocalIpAddr and g_dwRAVPIpAddr. The
// text has to be a valid dotted address.
u32 ip(const char* text)
{
    struct in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// All tests share one simulated board, started once for the suite. They stay independent because
// each clears the parameter store before it fills it, mostly through startWith.
class Params : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        static char root[] = "/tmp/vexa-params-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(root));
        root_ = root;
        sim_board_config cfg{root, 12, 0, 0, 0, 0, 0};
        ASSERT_EQ(0, sim_board_start(&cfg));
        brd_set_root(root_);
        // The board must be running and its root set before the device is opened, and the
        // parameter store is initialised last, with devBootEnv already open.
        devBootEnv = brd_open("/dev/bootenv", O_RDWR | O_NONBLOCK);
        ASSERT_GE(devBootEnv, 0);
        GW_SetBoardSize(2);
        ConfigParamInit();
    }
    static void TearDownTestSuite()
    {
        // Taken down in reverse: the device is closed while the board still runs, and the
        // directory goes last, when nothing uses it any more.
        brd_close(devBootEnv);
        devBootEnv = -1;
        sim_board_stop();
        std::string cmd = "rm -rf '" + root_ + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << root_;
    }

    // A store holding only these keys, then the start-up's parameter step.
    i32 startWith(const Keys& keys)
    {
        // Without this, keys written by an earlier start would be taken for stored settings and
        // hide the defaults.
        ConfigClearAll();
        for (const auto& kv : keys)
            ConfigSetParam(kv.first.c_str(), kv.second.c_str());
        // Committed before InitializeValue, whose result is passed on: 0 for a good start, -1 when
        // it fails.
        ConfigCommit();
        return InitializeValue();
    }

    static std::string root_;
};
std::string Params::root_;

TEST_F(Params, FreshStoreStartsLocalFixedAndWritesWhatItUses)
{
    ASSERT_EQ(0, startWith({}));
    // Holds what the start writes into an empty store, and with "<absent>" the keys it must leave
    // alone: it does not make up a reset cause or store the key texts it falls back to.
    const Keys expect = {
        {"IF0ENABLED", "YES"},
        {"IF0DHCP", "FIXED"},
        {"IF0DHCP_A", "Static"},
        {"IPMODE", "LOCAL"},
        {"SETDIRECTSENDING", "YES"},
        {"RAVPIPADDRESS", "10.10.10.2"},
        {"BTENABLE", "NO"},
        {"NETWORK_JITTER", "20"},
        {"IF0IPADDRESS", "10.10.10.253"},
        {"IF0IPADDRESS_A", "10.10.10.253"},
        {"IF0IPGATEWAY", "10.10.10.254"},
        {"IF0IPGATEWAY_A", "10.10.10.254"},
        {"IF0IPNETMASK", "255.255.255.0"},
        {"IF0IPNETMASK_A", "255.255.255.0"},
        {"RESETCAUSE", "<absent>"},
        {"MEDIAKEY_DEFAULT", "<absent>"},
        {"MEDIAKEY_SHARED", "<absent>"},
    };
    for (const auto& kv : expect)
        EXPECT_EQ(kv.second, key(kv.first.c_str())) << kv.first;
    // Six pairs of digits and five colons are 17 characters, so 20 bytes hold the text and its
    // terminator.
    char mac[20];
    snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", g_oMacAddress[0], g_oMacAddress[1], g_oMacAddress[2],
             g_oMacAddress[3], g_oMacAddress[4], g_oMacAddress[5]);
    EXPECT_EQ(mac, key("IF0MAC"));
    EXPECT_EQ(0, g_bRemoteMode);
    EXPECT_EQ(1, g_blUseDirectSend);
    EXPECT_EQ(0, g_bDhcpMode);
    EXPECT_EQ(ip("10.10.10.253"), g_dwLocalIpAddr);
    EXPECT_EQ(ip("10.10.10.2"), g_dwRAVPIpAddr);
    EXPECT_STREQ("10.10.10.2", g_szRAVPIpAddr);
    // In local mode the last MAC byte spreads the retry time over 100 to 500 in steps of 100. A
    // last byte of 7, for example, gives 7 % 5 = 2 and so 300.
    EXPECT_EQ((g_oMacAddress[5] % 5) * 100 + 100, RetrySec);
    EXPECT_EQ(4, g_ucDSCP); // DiffServ off
    EXPECT_EQ(0, g_oStartPoint);
    // the media key texts are the main board's defaults, taken from settings
    EXPECT_STREQ("NT-GUARDWORD-PRESETS-AB9", g_adwIPSecDefaultKey);
    EXPECT_STREQ("VOX-MIXTAPE-CORRIDOR-QN5", g_adwIPSecSharedKey);
}

// Each row starts from a store with only its own keys, so whatever it leaves out takes the
// default; the row that turns direct sending off, for instance, runs in local mode without naming
// IPMODE. Mode words are matched by case: "remote" is not REMOTE and is replaced by LOCAL.
TEST_F(Params, StoredValuesDecideTheWorkingState)
{
    struct Row {
        const char* name;
        Keys keys;
        // Only the keys listed here are compared; an empty map leaves the row to its check
        // function.
        Keys expectKeys;
        // A plain function pointer, so the lambdas in the table cannot capture anything and look
        // only at globals.
        void (*check)();
    };
    const Row rows[] = {
        {"remote mode turns direct sending off",
         {{"IPMODE", "REMOTE"}, {"SETDIRECTSENDING", "YES"}},
         {{"IPMODE", "REMOTE"}, {"SETDIRECTSENDING", "NO"}},
         [] {
             EXPECT_EQ(1, g_bRemoteMode);
             EXPECT_EQ(0, g_blUseDirectSend);
             // Remote mode has its own retry time; the formula for local mode never gives less
             // than 100.
             EXPECT_EQ(10, RetrySec);
         }},
        {"an unknown mode is rewritten local",
         {{"IPMODE", "remote"}, {"SETDIRECTSENDING", "maybe"}},
         {{"IPMODE", "LOCAL"}, {"SETDIRECTSENDING", "YES"}},
         [] { EXPECT_EQ(0, g_bRemoteMode); }},
        {"direct sending switched off in local mode",
         {{"SETDIRECTSENDING", "NO"}},
         {{"SETDIRECTSENDING", "NO"}},
         [] { EXPECT_EQ(0, g_blUseDirectSend); }},
        {"reset cause becomes the start point once",
         {{"RESETCAUSE", "22"}},
         {{"RESETCAUSE", "NO"}},
         [] { EXPECT_EQ(2, g_oStartPoint); }},
        {"stale own address is rewritten in fixed mode",
         {{"IF0IPADDRESS", "1.2.3.4"}, {"RAVPIPADDRESS", "10.10.10.9"}},
         {{"IF0IPADDRESS", "10.10.10.253"}, {"RAVPIPADDRESS", "10.10.10.9"}},
         [] { EXPECT_EQ(ip("10.10.10.9"), g_dwRAVPIpAddr); }},
        {"main board MAC text",
         {{"RAVPMACADDRESS", "0a1B2c3d4e5f"}},
         {{"RAVPMACADDRESS", "0a1B2c3d4e5f"}},
         [] {
             // Two hex digits make one byte, in upper or lower case: "1B" and "2c" become 0x1b and
             // 0x2c.
             const u8 want[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
             EXPECT_EQ(0, memcmp(want, g_oRAVPMacAddr, 6));
         }},
        {"jitter, codec and filters",
         {{"NETWORK_JITTER", "60"}, {"TDMSIDECODEC", "MULAW"}, {"DUALFILTER", "ON"}, {"FAXECHOCAN", "DISABLED"}},
         {{"NETWORK_JITTER", "60"}},
         [] {
             EXPECT_EQ(60, g_wNetJitter);
             // MULAW selects 1 and ALAW, in the next row, 0.
             EXPECT_EQ(1, g_TDMCodec);
             EXPECT_EQ(1, g_DualFilterEnabled);
             EXPECT_EQ(0x900F, g_wDualFilterMode);
             EXPECT_EQ(0, g_FaxEchocan);
         }},
        {"dual filter disabled, A-law",
         {{"DUALFILTER", "DISABLED"}, {"TDMSIDECODEC", "ALAW"}},
         {},
         [] {
             // DISABLED clears the enable flag; the mode word is not checked here because it
             // matters to the rows that turn the filter on.
             EXPECT_EQ(0, g_DualFilterEnabled);
             EXPECT_EQ(0, g_TDMCodec);
         }},
        {"VLAN tag and priority",
         {{"IF0VLANTAG", "100"}, {"IF0PRIORITYTAG", "5"}},
         {},
         [] {
             // The tags are read as decimal text. An empty tag, in the next row, gives 0xFFFF
             // instead of 0.
             EXPECT_EQ(100, g_wVlanTag);
             EXPECT_EQ(5, g_oPriorityTag);
         }},
        {"empty VLAN tag is untagged", {{"IF0VLANTAG", ""}}, {}, [] { EXPECT_EQ(0xFFFF, g_wVlanTag); }},
        {"dual filter with attenuation",
         {{"DUALFILTER", "DFDATTEN"}},
         {},
         [] {
             EXPECT_EQ(1, g_DualFilterEnabled);
             // Differs from the 0x900F of plain ON in the single bit 0x0200.
             EXPECT_EQ(0x920F, g_wDualFilterMode);
         }},
        {"media key texts are the board's settings",
         {{"MEDIAKEY_DEFAULT", "ABCDEFGHIJKLMNOPQRSTUVWX"},
          {"MEDIAKEY_SHARED", "0123456789012345678901234567890123456789012345"}},
         {{"MEDIAKEY_DEFAULT", "ABCDEFGHIJKLMNOPQRSTUVWX"}},
         [] {
             // These 24 characters fit the buffer and come through whole.
             EXPECT_STREQ("ABCDEFGHIJKLMNOPQRSTUVWX", g_adwIPSecDefaultKey);
             // 46 characters are stored and the first 39 remain.
             EXPECT_STREQ("012345678901234567890123456789012345678", g_adwIPSecSharedKey)
                 << "cut to its 40-byte buffer with the terminator";
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(0, startWith(r.keys));
        for (const auto& kv : r.expectKeys)
            EXPECT_EQ(kv.second, key(kv.first.c_str())) << kv.first;
        r.check();
    }
}

// With marking on, the type of service is the code point shifted left by two: bits 101110 are 46
// and give 0xB8, bits 001010 are 10 and give 0x28. Expedited forwarding and the default class need
// no stored bits, as their code points are fixed at 46 and 0.
TEST_F(Params, DiffServSettingsGiveTheTypeOfService)
{
    struct Row {
        const char* name;
        Keys keys;
        u8 tos;
        // Reads 4 whenever marking is off, although the type of service is then 0, so this value
        // alone does not tell whether marking is on.
        u8 dscp;
        u8 enabled;
    };
    // A class that needs bits but finds them missing or malformed, and a class that is unknown,
    // end with the same values as "off". A class key that is absent altogether is different:
    // marking stays enabled with code point 0.
    const Row rows[] = {
        {"off", {}, 0, 4, 0},
        {"assured forwarding bits",
         {{"DIFFSERV_RTP", "ENABLED"}, {"PHBCLASS_RTP", "PHB_AF"}, {"PHBAF_RTP", "101110"}},
         0xB8,
         46,
         1},
        {"user-defined bits",
         {{"DIFFSERV_RTP", "ENABLED"}, {"PHBCLASS_RTP", "PHB_UD"}, {"DSCPUD_RTP", "001010"}},
         0x28,
         10,
         1},
        {"expedited forwarding", {{"DIFFSERV_RTP", "ENABLED"}, {"PHBCLASS_RTP", "PHB_EF"}}, 0xB8, 46, 1},
        {"default class", {{"DIFFSERV_RTP", "ENABLED"}, {"PHBCLASS_RTP", "PHB_DE"}}, 0, 0, 1},
        {"malformed bits switch it off",
         {{"DIFFSERV_RTP", "ENABLED"}, {"PHBCLASS_RTP", "PHB_AF"}, {"PHBAF_RTP", "10x110"}},
         0,
         4,
         0},
        {"missing bits switch it off", {{"DIFFSERV_RTP", "ENABLED"}, {"PHBCLASS_RTP", "PHB_UD"}}, 0, 4, 0},
        {"unknown class switches it off", {{"DIFFSERV_RTP", "ENABLED"}, {"PHBCLASS_RTP", "PHB_XX"}}, 0, 4, 0},
        {"no class keeps marking on with code point 0", {{"DIFFSERV_RTP", "ENABLED"}}, 0, 0, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(0, startWith(r.keys));
        EXPECT_EQ(r.tos, g_ucRtpDSCPParam);
        EXPECT_EQ(r.dscp, g_ucDSCP);
        EXPECT_EQ(r.enabled, g_blRtpDiffServEnabled);
    }
}

// The code point decides which class is stored. 46 and 0 have classes of their own and need no
// bits, 10 and 38 are assured forwarding, and 7 fits none of these and is stored as user-defined
// bits 000111.
TEST_F(Params, CodePointsFromTheMainBoardAreStoredAsClassAndBits)
{
    struct Row {
        u8 dscp;
        const char* cls;
        // At most one of the two bit texts is written for a code point; the other key has to stay
        // absent.
        const char* afBits;
        const char* udBits;
    };
    const Row rows[] = {
        {0x4A, "PHB_AF", "001010", "<absent>"}, // top bit dropped: code point 10
        {46, "PHB_EF", "<absent>", "<absent>"}, {0, "PHB_DE", "<absent>", "<absent>"},
        {7, "PHB_UD", "<absent>", "000111"},    {38, "PHB_AF", "100110", "<absent>"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.dscp));
        // Cleared for each row, so "<absent>" shows that this very call did not write the key.
        ConfigClearAll();
        SetDiffServCodePointAll(r.dscp);
        EXPECT_EQ("ENABLED", key("DIFFSERV_RTP"));
        EXPECT_EQ("ENABLED", key("IF0DIFFSERV"));
        EXPECT_EQ(r.cls, key("PHBCLASS_RTP"));
        // The RTP keys and the IF0 keys must receive the same class and bits.
        EXPECT_EQ(r.cls, key("IF0PHBCLASS"));
        EXPECT_EQ(r.afBits, key("PHBAF_RTP"));
        EXPECT_EQ(r.afBits, key("IF0PHBAF"));
        EXPECT_EQ(r.udBits, key("DSCPUD_RTP"));
        EXPECT_EQ(r.udBits, key("IF0DSCPUD"));
    }
    ConfigClearAll();
    // 0xFF is the value for off. It is not reduced to a code point the way 0x4A is reduced to 10
    // above.
    SetDiffServCodePointAll(0xFF);
    EXPECT_EQ("DISABLED", key("DIFFSERV_RTP"));
    EXPECT_EQ("DISABLED", key("IF0DIFFSERV"));
    // the stored class is what the next start applies
    SetDiffServCodePointAll(46);
    // Called directly, because startWith would first clear the class that was just stored.
    ASSERT_EQ(0, InitializeValue());
    EXPECT_EQ(46, g_ucDSCP);
}

TEST_F(Params, DhcpWithoutAnInterfaceAddressFailsWithoutCommitting)
{
    // this test's network namespace has no eth0 address
    EXPECT_EQ(-1, startWith({{"IF0DHCP", "DHCP"}}));
    // The mode is already taken over when the start fails, so g_bDhcpMode is 1 even after the -1.
    EXPECT_EQ(1, g_bDhcpMode);
    // No address was found, so none may have been written to the store.
    EXPECT_EQ("<absent>", key("IF0IPADDRESS_A"));
}

} // namespace
