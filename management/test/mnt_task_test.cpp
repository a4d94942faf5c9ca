// The command loop's words (leaving, one-character lines, the keyword chain), the joined
// text of the keyword chain and the shell command line of "sys".
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <unistd.h>
#include <vector>
#include <string>

#include "management/mnt_cmd.h"
#include "management/mnt_task.h"
#include "management/test/console_line.h"
#include "platform/board_root.h"

using mnttest::ConsoleLine;

namespace {

// A record's words point into the record itself: it is filled in place, never copied.
void parse(PAR_ARGUMENTS* a, const std::string& text)
{
    par_clear(a);
    strncpy(a->line, text.c_str(), PAR_LINE_MAX);
    // strncpy writes no terminator when the text has PAR_LINE_MAX characters or more, so the last
    // byte is set by hand before par_parse reads the line.
    a->line[PAR_LINE_MAX] = '\0';
    par_parse(a);
}

std::string board_root() { return brd_root(); }

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // The search goes on one character after the last match, so overlapping matches would count
    // separately.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

TEST(CommandLoop, WordsThatLeaveAndWordsThatDoNot)
{
    ConsoleLine con(0); // the console's own channels, on a TCP line
    ASSERT_TRUE(con.ok());
    // k_stack is shared by the whole process. It starts from zero here, and after its two buffers
    // are freed at the end it is zeroed again, so no later test finds dangling pointers.
    memset(&k_stack, 0, sizeof k_stack);
    ASSERT_EQ(0, par_init(&k_stack, MNT_PROMPT, 10, cmd_maint, cmd_maint_end));
    PAR_ARGUMENTS args;
    // All lines are typed ahead and read by one MNT_Main call. The replies to the later lines are
    // checked below, so leaving early at "X", "ex" or "q" would show up as missing text; the
    // lower-case "x" at the end is what leaves.
    con.type("X\rex\rexitx\rq\rmr.4\rmrx\rsicofi\rhelp sys\rhelp nosuch\rdp 1 2\rx\r");
    EXPECT_EQ(3, MNT_Main(&args));
    std::string out = con.output();
    // The search is case-sensitive: the " Bad Input!" that "dp 1 2" prints does not add to the
    // two.
    EXPECT_EQ(2u, count(out, "Bad input!")) << "exitx and mrx reach the end of the keyword chain:\n" << out;
    EXPECT_NE(std::string::npos, out.find("Memory dump, need more input!")) << "mr.4 alone";
    EXPECT_NE(std::string::npos, out.find(" Bad Input\r\n\a\a\t Bad Input!\r\n")) << "dp 1 2";
    EXPECT_NE(std::string::npos, out.find("usage : sicofi wr|rd xop|sop|cop port|ser data\n\r"));
    EXPECT_EQ(1u, count(out, "sys         shell-command          - run linux command\r\n"));
    EXPECT_EQ(1u, count(out, "Command     Arguments")) << "help sys, and nothing for a name not in the table";
    con.type("exit\r");
    EXPECT_EQ(3, MNT_Main(&args));
    // The line has no carriage return and the channel is closed before the call, so MNT_Main must
    // come back by itself with an unfinished line.
    con.type("ab");
    LI_CloseInput(0);
    EXPECT_EQ(-4, MNT_Main(&args)) << "a closed input channel is a line error";
    free(k_stack.prompt);
    free(k_stack.ring);
    memset(&k_stack, 0, sizeof k_stack);
}

TEST(KeywordChain, JoinedTextStaysWithin255Characters)
{
    std::string line;
    for (int i = 0; i < 40; i++)
        line += "abcdefghij ";
    PAR_ARGUMENTS a;
    parse(&a, line);
    // Forty words go in and PAR_MAX_ARGS are kept. Joined from word 0 without blanks they give 20
    // * 10 = 200 characters, so the length limit plays no part yet.
    ASSERT_EQ(PAR_MAX_ARGS, a.argc);
    char out[256];
    EXPECT_EQ(200, mnt_JoinWords(&a, 0, false, out)) << "20 words of 10";
    line.clear();
    for (int i = 0; i < 20; i++)
        line += std::string(30, 'a' + i) + " ";
    parse(&a, line);
    // Eight words of 30 make 240; a ninth would make 270, over 255, and is left out whole rather
    // than cut.
    EXPECT_EQ(240, mnt_JoinWords(&a, 0, false, out)) << "a word that does not fit ends the joining";
    // With blanks a word takes 31 characters: 8 * 31 = 248, and a ninth would reach 279. The blank
    // after the last word stays in the text.
    EXPECT_EQ(248, mnt_JoinWords(&a, 1, true, out)) << "eight words and their blanks";
    EXPECT_EQ(' ', out[247]);
    EXPECT_EQ(248u, strlen(out));
}

TEST(ShellCommand, WordsAfterSysAndThePingForm)
{
    struct Row {
        const char* line;
        const char* command;
    };
    // Runs of blanks shrink to one. The ping form drops the typed options, puts its own count of 3
    // and quotes the host; a quote inside the host becomes '\'' (close, escaped quote, reopen), so
    // the shell still sees one argument.
    const Row rows[] = {
        {"sys", ""},
        {"sys ls -l /", "ls -l /"},
        {"sys  echo   a", "echo a"},
        {"sys ping -c 10 10.10.10.2", "ping -c 3 '10.10.10.2'"},
        {"sys ping host", "ping -c 3 'host'"},
        {"sys ping x';reboot;'", "ping -c 3 'x'\\'';reboot;'\\'''"},
    };
    for (const Row& r : rows) {
        PAR_ARGUMENTS a;
        parse(&a, r.line);
        EXPECT_EQ(r.command, mnt_ShellCommand(&a)) << r.line;
    }
}

TEST(SrtpRow, PrintsTheRelayBlocksOfADirection)
{
    ConsoleLine con(0);
    ASSERT_TRUE(con.ok());
    std::string dir = board_root() + "/proc/driver";
    ASSERT_EQ(0, system(("mkdir -p " + dir).c_str()));
    {
        std::ofstream f(dir + "/relay_srtp");
        // The letters tell the blocks apart: A and C are rtp, B is rtcp; A and B belong to RX, C
        // to TX.
        f << "head [RX INFO(index=0) rtp key A] [RX INFO(index=1) rtcp key B] [RX INFO(end)]"
             " [TX INFO(index=0) rtp key C] [TX INFO(end)]";
    }
    struct Row {
        const char* line;
        std::vector<std::string> shown;
        std::vector<std::string> hidden;
    };
    const Row rows[] = {
        {"srtp rx", {"index=0) rtp key A", "index=1) rtcp key B", "[RX INFO(end)]"}, {"key C"}},
        {"srtp rx rtcp", {"key B"}, {"key A", "key C"}},
        {"srtp tx", {"key C", "[TX INFO(end)]"}, {"key A", "key B"}},
        {"srtp all rtp", {"key A", "key C"}, {"key B"}},
        {"srtp other", {}, {"key"}},
        {"srtp", {"[usage] srtp [tx|rx|all] [rtp|rtcp]"}, {"key"}},
        {"srtp release all", {}, {"key", "not available"}},
    };
    for (const Row& r : rows) {
        PAR_ARGUMENTS a;
        parse(&a, r.line);
        mnt_ProcRelaySrtp(&a);
        // The hidden words can be checked because output() returns what came since its last call:
        // "srtp rx rtcp" must not show key A, which the row before it did show.
        std::string out = con.output();
        for (const std::string& w : r.shown)
            EXPECT_NE(std::string::npos, out.find(w)) << r.line << ": " << w << " in\n" << out;
        for (const std::string& w : r.hidden)
            EXPECT_EQ(std::string::npos, out.find(w)) << r.line << ": " << w << " in\n" << out;
    }
}

TEST(SysRow, RunsTheCommandOnTheBoard)
{
    ConsoleLine con(0);
    ASSERT_TRUE(con.ok());
    PAR_ARGUMENTS a;
    parse(&a, "sys touch made_by_sys");
    mnt_ShellProc(&a);
    // The relative name turns up under the board root, so the command runs with that as its
    // directory, and it has finished by the time mnt_ShellProc returns.
    EXPECT_EQ(0, access((board_root() + "/made_by_sys").c_str(), F_OK));
    parse(&a, "sys");
    mnt_ShellProc(&a);
    EXPECT_NE(std::string::npos, con.output().find(" usage : sys shell-command\n\r"));
}

} // namespace
