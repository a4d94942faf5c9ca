// The key table (names, defaults, forms, the hidden system key) and the trace flags set
// from the store at start.
#include "platform/config.h"
#include "platform/param_keys.h"
#include "platform/test/config_test_board.h"
#include "platform/trace_flags.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

using namespace cfgtest;

// Walks the table itself, so a new row is checked without being listed here; only the count below
// has to follow by hand.
TEST(ParamKeys, TableHoldsEveryKeyOnce)
{
    // The parts named in the text add up: 55 + 1 + 2 + 5 + 4 = 67. Adding or removing a key means
    // changing the number and the text together.
    EXPECT_EQ(67u, g_nParKeys) << "the board's 55 keys, the packet protocol's system key, the two media key texts, the "
                                  "five console codes and the download's four settings";
    std::set<std::string> names;
    for (u32 i = 0; i < g_nParKeys; ++i) {
        const ParKeyInfo& k = g_aParKeys[i];
        // insert gives false in second when the name is already in the set, which is how a
        // duplicate row shows up.
        EXPECT_TRUE(names.insert(k.name).second) << k.name << " listed twice";
        EXPECT_LE(std::strlen(k.name), CONFIG_MAX_TEXT) << k.name;
        // Compares addresses, not texts: the lookup must hand back this very row, not a copy or
        // another row of the same name.
        EXPECT_EQ(&k, par_FindKey(k.name)) << k.name;
        if (k.defaultValue) {
            EXPECT_TRUE(par_ValueFitsForm(k.name, k.defaultValue)) << k.name << " default " << k.defaultValue;
        }
        // An empty factory text is a legal entry (IF0VLANTAG has one) but need not pass its key's
        // form, so it is left out of the check.
        if (k.factoryValue && *k.factoryValue) {
            EXPECT_TRUE(par_ValueFitsForm(k.name, k.factoryValue)) << k.name << " factory " << k.factoryValue;
        }
        // Tested in both directions: a choice key must have its list, and a key of another form
        // must not have one.
        EXPECT_EQ(k.form == PAR_FORM_CHOICE, k.choices != nullptr) << k.name;
    }
    EXPECT_EQ(nullptr, par_FindKey("ipmode")) << "keys are case-sensitive";
    EXPECT_EQ(nullptr, par_FindKey(nullptr));
}

TEST(ParamKeys, DefaultsOfAFreshBoard)
{
    struct Row {
        const char* key;
        const char* value; // null: the key has no default
        ParDefaultUse use;
    };
    const Row rows[] = {
        {"IF0ENABLED", "YES", PAR_DEF_ALWAYS},
        {"IF0DHCP", "FIXED", PAR_DEF_IF_MISSING},
        {"IPMODE", "LOCAL", PAR_DEF_IF_MISSING},
        {"SETDIRECTSENDING", "YES", PAR_DEF_IF_MISSING},
        {"RAVPIPADDRESS", "10.10.10.2", PAR_DEF_IF_MISSING},
        {"BTENABLE", "NO", PAR_DEF_IF_MISSING},
        {"NETWORK_JITTER", "20", PAR_DEF_IF_MISSING},
        {"L1ENABLE", "NO", PAR_DEF_MEANING},
        {"MAXCHNNUM", "30", PAR_DEF_MEANING},
        {"PKTMACKEY", "4B56584D", PAR_DEF_MEANING},
        {"MNTPASSWORD", "quvan", PAR_DEF_MEANING},
        {"TCPPASSWORD", "distantkolby", PAR_DEF_MEANING},
        {"TCPPASSWORD2", "dkolbyq", PAR_DEF_MEANING},
        {"SVCPASSWORD", "halfwaybox", PAR_DEF_MEANING},
        {"SVCPASSWORD2", "hwbox", PAR_DEF_MEANING},
        {"RAVPMACADDRESS", nullptr, PAR_DEF_NONE},
        {"$PWVAL", nullptr, PAR_DEF_NONE},
    };
    // The use is compared for every row, also for those without a default. A null value in the row
    // demands a null from par_DefaultValue, not an empty text.
    for (const Row& r : rows) {
        const ParKeyInfo* k = par_FindKey(r.key);
        // Has to be an ASSERT: k is dereferenced on the next line, so a missing key must end the
        // test here.
        ASSERT_NE(nullptr, k) << r.key;
        EXPECT_EQ(r.use, k->defaultUse) << r.key;
        if (r.value)
            EXPECT_STREQ(r.value, par_DefaultValue(r.key)) << r.key;
        else
            EXPECT_EQ(nullptr, par_DefaultValue(r.key)) << r.key;
    }
    EXPECT_STREQ("10.10.10.253", par_FindKey("IF0IPADDRESS")->factoryValue);
    EXPECT_STREQ("", par_FindKey("IF0VLANTAG")->factoryValue) << "the factory reset empties the tag";
}

TEST(ParamKeys, ValueForms)
{
    struct Row {
        const char* key;
        const char* value;
        bool fits;
    };
    // Most fitting values stand beside a near miss, so each row pins one limit. PKTMACKEY takes
    // eight hex digits in either case: seven, nine or a G fail. IF0MAC wants colons and lower
    // case, while RAVPMACADDRESS wants twelve digits without colons. PHBAF_RTP takes six binary
    // digits, not five. The last row expects a key without a known form to accept its text.
    const Row rows[] = {
        {"PKTMACKEY", "4B56584D", true},
        {"PKTMACKEY", "4b56584d", true},
        {"PKTMACKEY", "4B56584", false},
        {"PKTMACKEY", "4B56584DD", false},
        {"PKTMACKEY", "4B56584G", false},
        {"RAVPIPADDRESS", "10.10.10.2", true},
        {"RAVPIPADDRESS", "255.255.255.255", true},
        {"RAVPIPADDRESS", "10.10.10.256", false},
        {"RAVPIPADDRESS", "10.10.10", false},
        {"RAVPIPADDRESS", "10.10.10.2.", false},
        {"RAVPIPADDRESS", "1000.1.1.1", false},
        {"BTENABLE", "YES", true},
        {"BTENABLE", "yes", false},
        {"IPMODE", "REMOTE", true},
        {"IPMODE", "REMOTELY", false},
        {"IF0MAC", "00:1a:2b:3c:4d:5e", true},
        {"IF0MAC", "00:1A:2B:3C:4D:5E", false},
        {"RAVPMACADDRESS", "001a2b3c4d5e", true},
        {"RAVPMACADDRESS", "001a2b3c4d5", false},
        {"PHBAF_RTP", "101110", true},
        {"PHBAF_RTP", "10111", false},
        {"MODEM1", "00000000", true},
        {"RESETCOUNT", "00ff", true},
        {"RESET_CNT", "03", true},
        {"RESET_01", "NO", true},
        {"RESET_01", "Mon Dec 21 20:32:02 2026  restart by console", true},
        {"RESET_01", "restart", false},
        {"NETWORK_JITTER", "20", true},
        {"NETWORK_JITTER", "2x", false},
        {"NETWORK_JITTER", "", false},
        {"UNKNOWN_KEY", "anything", true},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.fits, par_ValueFitsForm(r.key, r.value)) << r.key << " = \"" << r.value << "\"";
}

// Checks the hidden set from both sides: the listed keys must be hidden, and the rest of the table
// must not be. A key that becomes hidden therefore has to be added to this list too, or the second
// loop fails.
TEST(ParamKeys, OnlyTheSecretKeysAreHidden)
{
    static const char* const secret[] = {"PKTMACKEY",   "MEDIAKEY_DEFAULT", "MEDIAKEY_SHARED",
                                         "MNTPASSWORD", "TCPPASSWORD",      "TCPPASSWORD2",
                                         "SVCPASSWORD", "SVCPASSWORD2",     "FTPPASSWD"};
    // Compares the characters, because a table name and a literal here may be equal texts at
    // different addresses.
    auto isSecret = [](const char* name) {
        for (const char* s : secret)
            if (std::strcmp(s, name) == 0)
                return true;
        return false;
    };
    for (const char* s : secret)
        EXPECT_TRUE(ConfigIsHiddenKey(s)) << s;
    for (u32 i = 0; i < g_nParKeys; ++i)
        if (!isSecret(g_aParKeys[i].name)) {
            EXPECT_FALSE(ConfigIsHiddenKey(g_aParKeys[i].name)) << g_aParKeys[i].name;
        }
    // Names outside the table count as not hidden: a known key in the wrong case, an unknown one
    // and null all give false.
    EXPECT_FALSE(ConfigIsHiddenKey("pktmackey"));
    EXPECT_FALSE(ConfigIsHiddenKey("SOMETHING_ELSE"));
    EXPECT_FALSE(ConfigIsHiddenKey(nullptr));
}

TEST(TraceFlags, OnlyExactYesSetsAFlag)
{
    // 3 + 16 = 19 characters, the shortest text that Mon_Init_TrFlag counts as too long for its
    // 20-byte buffer.
    const std::string long19 = "YES" + std::string(16, ' ');
    struct Row {
        const char* what;
        const char* bt; // null: key absent
        const char* l1;
        const char* l2;
        const char* l3;
        // In the order bt, l1, l2, l3, the same as vals and keys below; the three must be kept in
        // step.
        u8 flags[4];
    };
    const Row rows[] = {
        {"all on", "YES", "YES", "YES", "YES", {1, 1, 1, 1}},
        {"all absent", nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0}},
        {"lower case and other texts", "yes", "NO", "YES ", "Y", {0, 0, 0, 0}},
        {"mixed", "NO", "YES", nullptr, "YES", {0, 1, 0, 1}},
        {"a value too long for the reader", long19.c_str(), "YES", "YES", nullptr, {0, 1, 1, 0}},
    };
    for (const Row& r : rows) {
        TempBoard board;
        // The store has to be initialised before keys are set and before the flags are read from
        // it.
        ASSERT_EQ(0, ConfigParamInit());
        const char* vals[4] = {r.bt, r.l1, r.l2, r.l3};
        const char* keys[4] = {PAR_BTENABLE, PAR_L1ENABLE, PAR_L2ENABLE, PAR_L3ENABLE};
        // A null value stands for an absent key and goes through the same call, which must report
        // CONFIG_OK for it as well.
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(CONFIG_OK, ConfigSetParam(keys[i], vals[i]));
        // Flags left over from the row before must be overwritten either way.
        tr_bt_Flag = tr_l1_Flag = tr_l2_Flag = tr_l3_Flag = 7;
        // 7 is neither 0 nor 1, so a flag that the call leaves untouched fails below whatever the
        // row expects.
        Mon_Init_TrFlag();
        EXPECT_EQ(r.flags[0], tr_bt_Flag) << r.what;
        EXPECT_EQ(r.flags[1], tr_l1_Flag) << r.what;
        EXPECT_EQ(r.flags[2], tr_l2_Flag) << r.what;
        EXPECT_EQ(r.flags[3], tr_l3_Flag) << r.what;
    }
}
