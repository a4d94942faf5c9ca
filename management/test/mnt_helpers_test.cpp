// Routines of the maintenance task and the command reader that no command reaches: the
// second menu, the address-part counter, the MAC text converter and the word-list printer.
#include "management/test/maint_fixture.h"

#include <vector>

#include "management/mnt_cmd.h"

namespace {

// Exercises helpers of the maintenance task by direct calls, without passing through its command
// loop. The second menu reads from the console until it is told to end, so it runs in a thread
// while the test types lines and waits for the output to settle. The other routines return at once
// and are checked against tables of inputs and results. The word-list printer writes through the
// global k_stack, whose output channel must be set first.
TEST_F(MaintCommands, SecondMenuKnowsOnlyX)
{
    PAR_ARGUMENTS* args = new PAR_ARGUMENTS;
    i32 r = 0;
    // The thread writes r and uses args, so neither may be read or deleted before the join below.
    std::thread menu([&] { r = ENV_Main(args); });
    std::string out = con.settle();
    EXPECT_NE(std::string::npos, out.find(ENV_PROMPT));
    // An empty line brings the prompt back without an error. The capital "X" and the longer word
    // "exit" are refused, so only a plain "x" leaves the menu.
    struct {
        const char* typed;
        bool refused;
    } lines[] = {{"ver\r", true}, {"\r", false}, {"X\r", true}, {"exit\r", true}};
    for (const auto& l : lines) {
        con.type(l.typed);
        out = con.settle();
        EXPECT_EQ(l.refused, out.find(MNT_BAD_INPUT) != std::string::npos) << testing::PrintToString(l.typed);
        EXPECT_NE(std::string::npos, out.find(ENV_PROMPT)) << "prompt again after " << testing::PrintToString(l.typed);
    }
    con.type("x\r");
    menu.join();
    delete args;
    // Read after the join, when the thread has finished writing it.
    EXPECT_EQ(3, r);
    EXPECT_EQ(std::string::npos, con.output().find(MNT_BAD_INPUT));
}

TEST(AddressPart, LengthBeforeADotABlankOrTheEnd)
{
    // Counting stops at three characters, so "1234.5" gives 3 and not 4. A tab ends a part just as
    // a blank does.
    struct {
        const char* text;
        i32 length;
    } rows[] = {{"192.168.1.1", 3}, {"10.1", 2},  {"7", 1},   {"", 0},    {".5", 0},
                {"1234.5", 3},      {"12 34", 2}, {"255", 3}, {"1\t2", 3}};
    for (const auto& r : rows)
        EXPECT_EQ(r.length, mnt_GetAIpLength(r.text)) << r.text;
    EXPECT_EQ(0, mnt_GetAIpLength(nullptr));
}

TEST(MacText, TwelveHexDigits)
{
    struct {
        const char* text;
        i32 done;
        u8 mac[6];
    } rows[] = {
        {"0011223344aB", 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0xab}},
        {"FFFFFFFFFFFF", 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"0011223344a", 0, {}},
        {"0011223344abc", 0, {}},
        {"00:11:22:33:44:55", 0, {}},
        {"0011223344ag", 0, {}},
        {"", 0, {}},
    };
    for (const auto& r : rows) {
        // Filled with 9 so that a partly written result would show. "0011223344ag" has five good
        // pairs before the bad one and must still leave the array untouched.
        u8 mac[6] = {9, 9, 9, 9, 9, 9};
        ASSERT_EQ(r.done, mnt_ConvertMacAddress(r.text, mac)) << r.text;
        const u8 untouched[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_EQ(0, memcmp(mac, r.done ? r.mac : untouched, 6)) << r.text;
    }
    u8 mac[6];
    EXPECT_EQ(0, mnt_ConvertMacAddress(nullptr, mac));
    EXPECT_EQ(0, mnt_ConvertMacAddress("001122334455", nullptr));
}

TEST_F(MaintCommands, WordListInRowsOfAWidth)
{
    // The prefix and separators count towards the width. "  ver bdissue nr" has 16 characters, and
    // a blank with "history" would make 24, above 20, so a new row starts. ">abc, de" has exactly
    // 8 and stays on one row.
    struct {
        const char* name;
        std::vector<const char*> words;
        const char *prefix, *sep;
        i32 width;
        const char* shown;
    } rows[] = {
        {"a new row when the next word would pass the width",
         {"ver", "bdissue", "nr", "history", "help"},
         "  ",
         " ",
         20,
         "\n\r  ver bdissue nr\n\r  history help\n\r"},
        {"a word exactly at the width stays", {"abc", "de"}, ">", ", ", 8, "\n\r>abc, de\n\r"},
        {"a word longer than a row stands alone",
         {"a", "longerthanarow", "b"},
         "",
         "-",
         5,
         "\n\ra\n\rlongerthanarow\n\rb\n\r"},
        {"no words", {}, "  ", " ", 20, "\n\r"},
    };
    // The printer finds its channel here, so this must be set before the first call.
    k_stack.outCh = con.ch;
    con.output();
    for (const auto& r : rows) {
        std::vector<char*> argv;
        for (const char* w : r.words)
            argv.push_back(const_cast<char*>(w));
        // No count is passed, so the null pointer marks the end of the words, also for the empty
        // list.
        argv.push_back(nullptr);
        print_argv(&k_stack, r.prefix, r.sep, r.width, argv.data());
        EXPECT_EQ(r.shown, con.output()) << r.name;
    }
}

} // namespace
