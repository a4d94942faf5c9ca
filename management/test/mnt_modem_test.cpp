// The modem port keys of the maintenance commands (no command reaches them) and the system
// trace switch: what each operation reads, writes and prints, on a fresh parameter store.
#include "management/test/maint_fixture.h"

#include <vector>

#include "management/mnt_maint.h"

namespace {

// Calls the modem and system trace handlers directly on parsed command lines and checks the
// printed text, the stored keys and the global modem flags. The 32 ports are split over four keys,
// MODEM1 to MODEM4 for groups 0 to 3, with eight '0'/'1' characters each; the first character is
// the lowest port and becomes the lowest bit. So port p belongs to group p / 8, character p % 8,
// and bit p of the combined flags. Reading the console output also empties it, so each check sees
// what was printed since the last read.
class Modem : public MaintCommands {
protected:
    void SetUp() override
    {
        MaintCommands::SetUp();
        // The flags are a global that outlives a test, so they are reset here, after the base
        // fixture is ready; the read below throws away anything printed during the setup.
        g_ulModemFlag = 0;
        con.output();
    }
    // Stands in for the command loop: the text is split into arguments and handed to the given
    // handler. It is copied without a length check, so it has to fit the line buffer.
    std::string line(const char* text, void (*handler)(PAR_ARGUMENTS*))
    {
        PAR_ARGUMENTS a;
        strcpy(a.line, text);
        par_parse(&a);
        handler(&a);
        return con.output();
    }
};

TEST_F(Modem, GroupKeysReadAsBits)
{
    keys({{"MODEM1", "01000001"}, {"MODEM3", "10000000"}, {"MODEM4", "00000001"}});
    // Characters 1 and 7 of "01000001" are set, giving 0x02 + 0x80 = 0x82.
    EXPECT_EQ(0x82u, uart_GetModemInfo(0));
    std::string out = con.output();
    EXPECT_NE(std::string::npos, out.find("port 01 MODEM Enabled ... \r\n"));
    EXPECT_NE(std::string::npos, out.find("port 07 MODEM Enabled ... \r\n"));
    EXPECT_EQ(std::string::npos, out.find("port 00 "));

    // Bit 0 of group 2 is port 2 * 8 + 0 = 16, the number the message has to show.
    EXPECT_EQ(0x01u, uart_GetModemInfo(2));
    EXPECT_NE(std::string::npos, con.output().find("port 16 MODEM Enabled ... \r\n")) << "ports count over groups";

    EXPECT_EQ(0u, uart_GetModemInfo(1)) << "missing key";
    EXPECT_NE(std::string::npos, con.output().find("Modem ConfigGetParamError \r\n"));
    EXPECT_EQ("00000000", key("MODEM2")) << "a missing key is written as eight '0'";

    // Group 0 gives 0x82, group 1 gives 0, group 2 gives 0x01 << 16 and group 3 gives 0x80 << 24.
    EXPECT_EQ(0x80010082u, uart_GetModemInfoAll()) << "group 3 in the top byte";

    // Groups outside 0 to 3 read as no modem at all.
    for (i32 g : {-1, 4, 100})
        EXPECT_EQ(0u, uart_GetModemInfo(g)) << "group " << g;
}

// A missing key is first taken as eight '0', so setting port 3 stores "00010000". A bad character,
// port or group leaves the stored text as it was.
TEST_F(Modem, OneCharacterOfAGroupKey)
{
    struct {
        const char* name;
        const char* before; // MODEM2 before, nullptr: missing
        i32 group, port;
        char c;
        const char* after;
    } rows[] = {
        {"missing key", nullptr, 1, 3, '1', "00010000"},
        {"clear one", "11111111", 1, 0, '0', "01111111"},
        {"last port", "00000000", 1, 7, '1', "00000001"},
        {"not a flag character", "00000000", 1, 2, 'x', "00000000"},
        {"port outside the group", "00000000", 1, 8, '1', "00000000"},
        {"group outside the board", "00000000", 4, 0, '1', "00000000"},
    };
    for (const auto& r : rows) {
        // A null value removes the key, which gives the first row its missing key and keeps one
        // row's result out of the next.
        ConfigSetParam("MODEM2", nullptr);
        if (r.before)
            keys({{"MODEM2", r.before}});
        uart_SetModemInfo(r.group, r.port, r.c);
        EXPECT_EQ(r.after, key("MODEM2")) << r.name;
    }
}

// The rows run in order and build on each other. "get" loads the keys into the flags: character 2
// of MODEM1 gives 0x04. Enabling port 9 adds 0x200, port 31 adds 0x80000000, and disabling port 2
// takes the 0x04 away again. The refused ports must change neither flags nor keys.
TEST_F(Modem, CommandWords)
{
    keys({{"MODEM1", "00100000"}, {"MODEM2", "00000000"}, {"MODEM3", "00000000"}, {"MODEM4", "00000000"}});
    struct {
        const char* typed;
        const char* shown;
        u32 flag;
        std::vector<Key> after;
    } rows[] = {
        {"modem", "\r\nSet Modem Option\n\r", 0, {}},
        {"modem get", "Modem(g_ulModemFlag) : 00000004 \r\n", 0x04, {}},
        {"modem ena 9", "     Modem port 9 Enabled.........\r\n", 0x204, {{"MODEM2", "01000000"}}},
        {"modem ena 31", "     Modem port 31 Enabled.........\r\n", 0x80000204, {{"MODEM4", "00000001"}}},
        {"modem dis 2", "     Modem port 2 Disabled.........\r\n", 0x80000200, {{"MODEM1", "00000000"}}},
        {"modem ena 32", "\r\n port error (0 ~ 31) \r\n", 0x80000200, {}},
        {"modem ena 123", "\r\n port error (0 ~ 31) \r\n", 0x80000200, {}},
        {"modem dis x", "\r\n port error (0 ~ 31) \r\n", 0x80000200, {{"MODEM2", "01000000"}}},
        {"modem clear",
         "     Clear Modem Completed  .........\r\n",
         0,
         {{"MODEM1", "00000000"}, {"MODEM2", "00000000"}, {"MODEM3", "00000000"}, {"MODEM4", "00000000"}}},
    };
    for (const auto& r : rows) {
        std::string out = line(r.typed, uart_ModemSetting);
        EXPECT_NE(std::string::npos, out.find(r.shown)) << r.typed << ": " << testing::PrintToString(out);
        EXPECT_EQ(r.flag, g_ulModemFlag) << r.typed;
        for (const Key& k : r.after)
            EXPECT_EQ(k.value, key(k.name)) << r.typed << " " << k.name;
    }
}

// The words are case-sensitive. State carries from row to row: the refused words after "on" must
// leave YES, and the refused "ON" after "off" must leave NO.
TEST_F(Modem, SystemTraceSwitch)
{
    keys({{"T1ENABLE", "NO"}});
    struct {
        const char* typed;
        const char* t1;
        bool refused;
    } rows[] = {{"trsys on", "YES", false},
                {"trsys maybe", "YES", true},
                {"trsys", "YES", true},
                {"trsys off", "NO", false},
                {"trsys ON", "NO", true}};
    for (const auto& r : rows) {
        std::string out = line(r.typed, mnt_TraceSystem);
        EXPECT_EQ(r.t1, key("T1ENABLE")) << r.typed;
        EXPECT_EQ(r.refused, out.find(MNT_BAD_INPUT) != std::string::npos) << r.typed;
    }
}

} // namespace
