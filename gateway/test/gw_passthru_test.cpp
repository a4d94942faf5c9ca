// The prepared DSP commands: the rows' bytes, the per-port patching of copies, and bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/board_cmds.h"
#include "gateway/gw_params.h"
#include "gateway/gw_passthru.h"
#include "gateway/gw_port_state.h"

namespace {

// Takes prepared commands from the library as copies and compares them with expected values, whole
// areas through area() and 16-bit words through words(). The fixture calls GW_ResetPortState
// before its tests, because patching reads the fields of gw_port() and the tone rows write one
// back, so a value left by one test would show in the next. The jitter and dual filter settings
// are plain globals that a test sets before it takes a copy. Words kept with PassThru_KeepWord go
// into copies taken afterwards, so that test uses a row the others leave alone.
std::vector<u8> area(const PassThruCmd& c) { return std::vector<u8>(c.area, c.area + c.areaSize); }

// Asks for word 0, 1, 2 and so on until PassThru_GetWord refuses, so the length of the result is
// the library's own count for the command. A command without words gives an empty list.
std::vector<u16> words(const PassThruCmd& c)
{
    std::vector<u16> w;
    for (u8 n = 0;; n++) {
        u16 v;
        if (!PassThru_GetWord(&c, n, &v))
            return w;
        w.push_back(v);
    }
}

class PassThruTable : public ::testing::Test {
protected:
    void SetUp() override { GW_ResetPortState(8); }
};

TEST_F(PassThruTable, RowsExpandToTheirCommandBytes)
{
    // The first byte is the command's own length and may be less than the area: row 7 says 10 in
    // an area of 12, so its last two bytes are padding, while row 89 says 10 and has exactly 10.
    struct Case {
        u8 row;
        u16 channel;
        std::vector<u8> bytes;
    } cases[] = {
        {0, 0, {10, 0, 0x74, 0xC2, 0x01, 0x0E, 0, 0, 0x01, 0x00, 0, 0}},
        {7, 0, {10, 0, 0x00, 0x02, 0x00, 0x80, 0, 0, 0x00, 0x00, 0, 0}},
        {18, 0xFFFF, {8, 0, 0x00, 0x06, 0x10, 0x93, 0, 0}},
        {21, 0xFFFF, {16, 0, 0x00, 0x06, 0x11, 0x01, 0, 0, 0, 0, 0x01, 0x00, 0x5E, 0x14, 0x13, 0x32}},
        {34, 0xFFFF, {12, 0, 0x00, 0x06, 0x24, 0x04, 0, 0, 0xFF, 0x01, 0x01, 0x00}},
        {76, 0xFFFF, {8, 0, 0x01, 0x06, 0x25, 0x00, 0, 0}},
        {88, 0, {14, 0, 0x00, 0x02, 0x03, 0x80, 0, 0, 0x00, 0x23, 0xFF, 0x00, 0x00, 0x00}},
        {89, 0, {10, 0, 0x00, 0x02, 0x26, 0x80, 0, 0, 0x0A, 0x00}},
    };
    for (const Case& c : cases) {
        PassThruCmd cmd;
        ASSERT_TRUE(PassThru_GetRow(c.row, &cmd));
        EXPECT_EQ(0x000B, cmd.flags) << (int)c.row;
        EXPECT_EQ(c.channel, cmd.channel) << (int)c.row;
        EXPECT_EQ(cmd.areaSize, cmd.length) << (int)c.row;
        EXPECT_EQ(c.bytes, area(cmd)) << "row " << (int)c.row;
    }
    PassThruCmd cmd;
    ASSERT_TRUE(PassThru_GetRow(78, &cmd));
    EXPECT_EQ(84u, cmd.areaSize);
    // The words start after an 8-byte head: (84 - 8) / 2 = 38.
    EXPECT_EQ(38u, words(cmd).size());
    EXPECT_EQ(0x0800, words(cmd)[0]);
    ASSERT_TRUE(PassThru_GetRow(33, &cmd));
    EXPECT_EQ(13u, words(cmd).size());
    EXPECT_FALSE(PassThru_GetRow(PASSTHRU_ROWS, &cmd));
    EXPECT_FALSE(PassThru_GetRedirect(3, &cmd));
    ASSERT_TRUE(PassThru_GetRedirect(0, &cmd));
    EXPECT_EQ(52u, cmd.areaSize);
    ASSERT_TRUE(PassThru_GetRedirect(1, &cmd));
    EXPECT_EQ(24u, cmd.areaSize);
}

// The table and the two gain commands as the program holds them; a row's copy starts as
// its table entry.
TEST_F(PassThruTable, TheTableAndTheGainCommands)
{
    PassThruCmd cmd;
    ASSERT_TRUE(PassThru_GetRow(7, &cmd));
    EXPECT_EQ(area(g_stPassThruCmds[7]), area(cmd));
    EXPECT_EQ(0u, g_stPassThruCmds[6].channel);
    EXPECT_EQ(0xFFFFu, g_stPassThruCmds[18].channel);
    EXPECT_EQ((std::vector<u8>{12, 0, 0x00, 0x02, 0x05, 0x80, 0, 0, 0, 0, 0, 0}), area(g_stConDevGainCmd));
    EXPECT_EQ((std::vector<u8>{10, 0, 0x00, 0x02, 0x08, 0x80, 0, 0, 0, 0, 0, 0}), area(g_stConDevECGainCmd));
    EXPECT_EQ(0x000B, g_stConDevGainCmd.flags);
    EXPECT_EQ(0u, g_stConDevECGainCmd.channel);
}

TEST_F(PassThruTable, PatchingPerPortGivesThePortsWords)
{
    // The number that ends a field's name is four more than the index of its word: Fifo5, Fifo9
    // and Fifo10 land in words 1, 5 and 6 of row 6, and Fifo4, Fifo5 and Fifo8 in words 0, 1 and 4
    // of row 8.
    gw_port(2).g_wPacket_Codec_Fifo5 = 0x1280;
    gw_port(2).g_wPacket_Ssrc_Fifo9 = 0xBEEF;
    gw_port(2).g_wPacket_Ssrc_Fifo10 = 0xDEAD;
    gw_port(3).g_wPacket_Tx_Fifo4 = 0x1431;
    gw_port(3).g_wPacket_Rx_Fifo5 = 0x8000;
    gw_port(3).g_wPacket_PLC_Fifo8 = 0;
    // Port 0 is left as the reset made it, so its cases show the defaults, such as 1 in word 4 of
    // row 8, where port 3 has the 0 set above.
    struct Case {
        u8 port, row;
        std::vector<u16> want;
    } cases[] = {
        {2, 6, {0x0001, 0x1280, 0, 0, 0, 0xBEEF, 0xDEAD}},
        {0, 6, {0x0001, 0x0080, 0, 0, 0, 0, 0}},
        {3, 8, {0x1431, 0x8000, 0x0004, 0x0000, 0x0000}},
        {0, 8, {0x0000, 0x0000, 0x0004, 0x0000, 0x0001}},
        {1, 7, {0x0000}},
        {1, 35, {0x9007}},
    };
    for (const Case& c : cases) {
        PassThruCmd cmd;
        ASSERT_TRUE(PassThru_PatchForPort(c.port, c.row, &cmd));
        EXPECT_EQ(c.want, words(cmd)) << "port " << (int)c.port << " row " << (int)c.row;
    }
    // The template itself stays as built.
    PassThruCmd cmd;
    PassThru_GetRow(6, &cmd);
    // Words 5 and 6 still read 0x3412 and 0x7856, though the copy for port 2 had 0xBEEF and 0xDEAD
    // there and the one for port 0 had zeros.
    EXPECT_EQ((std::vector<u16>{1, 0x0080, 0, 0, 0, 0x3412, 0x7856}), words(cmd));
    PassThruCmd bad;
    EXPECT_FALSE(PassThru_PatchForPort(GW_MAX_PORTS, 6, &bad));
    EXPECT_FALSE(PassThru_PatchForPort(0, PASSTHRU_ROWS, &bad));
}

TEST_F(PassThruTable, ToneRowsChangeAndStoreThePortsToneWord)
{
    // The order matters, as a step works on the word the one before it stored. Row 72 sets bit 0
    // and row 73 clears it; row 74 clears the bits of 0x16 and row 75 sets them. So 0x0017 becomes
    // 0x0001 through row 74 and 0x0017 again through row 75.
    struct Case {
        u8 row;
        u16 want;
    } steps[] = {{72, 0x0017}, {73, 0x0016}, {72, 0x0017}, {74, 0x0001}, {75, 0x0017}, {73, 0x0016}, {74, 0x0000}};
    for (const Case& s : steps) {
        PassThruCmd cmd;
        ASSERT_TRUE(PassThru_PatchForPort(4, s.row, &cmd));
        EXPECT_EQ(std::vector<u16>{s.want}, words(cmd)) << (int)s.row;
        EXPECT_EQ(s.want, gw_port(4).g_wToneCtrl_Fifo4);
    }
    // Port 5 still has the value from the reset, so the steps changed port 4's word alone.
    EXPECT_EQ(0x0017, gw_port(5).g_wToneCtrl_Fifo4);
}

TEST_F(PassThruTable, SettingsGoIntoTheJitterAndDualFilterRows)
{
    PassThruCmd cmd;
    g_bNetJitterSet = 0;
    PassThru_GetRow(71, &cmd);
    EXPECT_EQ(0x0028, words(cmd)[2]) << "kept as built while the setting was not read";
    g_bNetJitterSet = 1;
    g_wNetJitter = 60;
    PassThru_GetRow(71, &cmd);
    EXPECT_EQ(60, words(cmd)[2]);
    g_bNetJitterSet = 0;
    g_DualFilterEnabled = 1;
    g_wDualFilterMode = 0x920F;
    PassThru_GetRow(84, &cmd);
    EXPECT_EQ(0x920F, words(cmd)[0]);
    g_DualFilterEnabled = 0;
    PassThru_GetRow(84, &cmd);
    EXPECT_EQ(0x900F, words(cmd)[0]);
    // The flag is global and outlives the test, so it is left on for whatever runs next.
    g_DualFilterEnabled = 1;
}

TEST_F(PassThruTable, WordsBeyondTheCommandAreRefused)
{
    PassThruCmd cmd;
    PassThru_GetRow(7, &cmd);
    EXPECT_TRUE(PassThru_SetWord(&cmd, 0, 1));
    EXPECT_FALSE(PassThru_SetWord(&cmd, 1, 1)) << "row 7 has one word; its padding is not a word";
    PassThru_GetRow(76, &cmd);
    // Row 76 is the bare 8-byte head, so even word 0 is refused.
    EXPECT_FALSE(PassThru_SetWord(&cmd, 0, 1));
    u16 w[14] = {};
    EXPECT_EQ(-68004, Set_PassThru_Cmd_DeviceWords(65, w, 4));
    // No words are passed here, so it is the row number alone that is refused.
    EXPECT_EQ(-68004, Set_PassThru_Cmd_DeviceWords(PASSTHRU_ROWS, w, 0));
}

TEST(PassThruGain, LevelsFollowTheIndex)
{
    // The samples fit 10 * (index - 34) held between -140 and 60: index 21 gives -130, index 39
    // gives 50, and 47 would give 130 but stays at 60.
    struct Case {
        u8 index;
        i16 level;
    } cases[] = {{0, -140}, {20, -140}, {21, -130}, {34, 0}, {35, 10}, {39, 50}, {40, 60}, {47, 60}};
    for (const Case& c : cases)
        EXPECT_EQ(c.level, g_GainLevel[c.index]) << (int)c.index;
}

} // namespace

namespace {

// A kept word is in every later copy of its row (and only its row); a word the row lacks is
// refused and changes nothing.
TEST(PassThruKept, KeptWordsStayInLaterCopies)
{
    PassThruCmd before, cmd;
    ASSERT_TRUE(PassThru_GetRow(70, &before));
    std::vector<u16> w = words(before);
    ASSERT_GE(w.size(), 3u);
    // The test does not take this word back, so a test added later must not expect row 70 as
    // built.
    ASSERT_TRUE(PassThru_KeepWord(70, 2, 0x1234));
    ASSERT_TRUE(PassThru_KeepWord(70, 2, 0x4321)) << "a second keep of the same word replaces it";
    w[2] = 0x4321;
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(PassThru_GetRow(70, &cmd));
        EXPECT_EQ(w, words(cmd));
    }
    PassThruCmd other;
    PassThruCmd fresh;
    ASSERT_TRUE(PassThru_GetRow(69, &other));
    ASSERT_TRUE(PassThru_GetRow(69, &fresh));
    EXPECT_EQ(words(fresh), words(other));
    EXPECT_FALSE(PassThru_KeepWord(7, 1, 5)) << "row 7 has one word";
    EXPECT_FALSE(PassThru_KeepWord(PASSTHRU_ROWS, 0, 5));
    ASSERT_TRUE(PassThru_GetRow(7, &cmd));
    EXPECT_EQ(1u, words(cmd).size());
}

} // namespace
