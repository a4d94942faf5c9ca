// The command-line editor (keys, history, completion) and the command table (unique
// beginnings, the ';' runner, help), driven through a real print/input channel pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <sys/ipc.h>
#include <sys/msg.h>

#include "management/mnt_cmd.h"
#include "management/mnt_edit.h"
#include "management/test/console_line.h"

using mnttest::ConsoleLine;

namespace {

// Types keys into a real print and input channel pair and checks the line the editor returns, the
// bytes it echoes and the history it keeps; the CommandTable tests further down check how such a
// line is matched to a command, split and run. Each Editor test starts with a fresh context on the
// maintenance command table, and readLine queues the keys before it calls readline, so no second
// thread is needed. History lasts through a test, so later steps build on lines entered earlier.
// Output gathers in the channel until con.output() takes it, so a test that compares echoes
// exactly has to empty it first.
class Editor : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(con.ok());
        memset(&ctx, 0, sizeof ctx);
        ASSERT_EQ(0, par_init(&ctx, "\n\rmain> ", 10, cmd_maint, cmd_maint_end));
        ctx.outCh = con.ch;
        ctx.inCh = con.ch;
        ctx.timeout = 500; // a missing Enter ends the read instead of hanging the test
    }
    void TearDown() override
    {
        // par_init allocates the prompt and the history ring; the test that called it has to free
        // them.
        free(ctx.prompt);
        free(ctx.ring);
    }

    // Types the keys and reads one line; the line (with its length as returned).
    std::string readLine(const std::string& keys, i32* rc = nullptr)
    {
        con.type(keys);
        u8 buf[PAR_LINE_MAX + 1];
        i32 n = readline(&ctx, buf);
        if (rc)
            *rc = n;
        // Built from the returned length, not up to the first NUL, because NUL can be part of a
        // line. Errors and empty lines both give an empty string, so tests that must tell them
        // apart use rc.
        return n > 0 ? std::string(reinterpret_cast<char*>(buf), (size_t)n) : std::string();
    }

    ConsoleLine con;
    PAR_CONTEXT ctx;
};

TEST_F(Editor, KeySequencesGiveTheirLines)
{
    struct Row {
        const char* what;
        std::string keys;
        std::string line;
    };
    // Some literals are split because a hex escape swallows every hex digit behind it: "\x0fd"
    // would be one escape. In "overwrite inside the line" two steps left put the cursor on b, and
    // X and Y replace b and c, giving aXY. In the "too long" row everything from ESC to the third
    // q is swallowed, and c is the first key taken as text again.
    const Row rows[] = {
        {"plain", "abc\r", "abc"},
        {"line feed ends a line too", "abc\n", "abc"},
        {"left twice, insert", "abc\x1b[D\x1b[DX\r", "aXbc"},
        {"ESC O form of left", "abc\x1bODX\r", "abXc"},
        {"Ctrl-A, insert at start", "abc\x01X\r", "Xabc"},
        {"Home, Delete", "abc\x1b[H\x1b[3~\r", "bc"},
        {"Ctrl-D deletes under the cursor", "abc\x02\x02\x04\r", "ac"},
        {"Ctrl-B, backspace", "abc\x02\x08\r", "ac"},
        {"DEL", "abc\x7f\r", "ab"},
        {"byte 255 deletes", std::string("abc\xff\r"), "ab"},
        {"backspace at the start", "\x08\x08z\r", "z"},
        {"right arrow at the end does nothing", "ab\x1b[C\x1b[Cc\r", "abc"},
        {"End after Home", "abc\x01\x1b[FX\r", "abcX"},
        {"Ctrl-E", "abc\x01\x05X\r", "abcX"},
        {"Ctrl-F", "abc\x01\x06X\r", "aXbc"},
        {"overwrite inside the line", "abc\x02\x02\x0fXY\r", "aXY"},
        {"overwrite at the end grows",
         "abc\x0f"
         "d\r",
         "abcd"},
        {"overwrite toggled back to insert", "abc\x02\x0f\x0fX\r", "abXc"},
        {"Ctrl-K", "abcdef\x01\x06\x06\x0b\r", "ab"},
        {"Ctrl-U", "abc\x15xyz\r", "xyz"},
        {"Ctrl-X", "abc\x18q\r", "q"},
        {"ESC and another key: ESC kept, key dropped", "ab\x1bxc\r",
         "ab\x1b"
         "c"},
        {"unknown final key of a sequence waits for more", "ab\x1b[5~c\r", "abc"},
        {"sequence too long for its buffer is dropped", "ab\x1b[1;5Zqqqc\r", "abc"},
        {"TAB inside the line changes nothing", "ab\x02\t\r", "ab"},
        {"NUL is a character of the line", std::string("a\0b\r", 4), std::string("a\0b", 3)},
    };
    for (const Row& r : rows) {
        i32 rc = 0;
        EXPECT_EQ(r.line, readLine(r.keys, &rc)) << r.what;
        EXPECT_EQ((i32)r.line.size(), rc) << r.what;
        con.output();
    }
}

TEST_F(Editor, CtrlCAbandonsTheLine)
{
    i32 rc = 0;
    readLine("abc\x03", &rc);
    // The negative results are distinct: -1 for Ctrl-C, -4 for a closed channel and -5 for a
    // time-out.
    EXPECT_EQ(-1, rc);
}

TEST_F(Editor, NoKeyWithinTheTimeOut)
{
    ctx.timeout = 20;
    i32 rc = 0;
    readLine("ab", &rc);
    EXPECT_EQ(-5, rc);
}

TEST_F(Editor, ClosedInputChannel)
{
    LI_CloseInput(con.ch);
    i32 rc = 0;
    readLine("", &rc);
    EXPECT_EQ(-4, rc);
}

TEST_F(Editor, TooLongLineIsRefusedWithBells)
{
    i32 rc = 0;
    std::string line = readLine(std::string(1700, 'x') + "\r", &rc);
    // Keys beyond the limit are dropped with a bell but the read goes on, so Enter still returns
    // the first PAR_LINE_MAX characters.
    EXPECT_EQ(PAR_LINE_MAX, rc);
    EXPECT_EQ(std::string(PAR_LINE_MAX, 'x'), line);
    std::string out = con.output();
    EXPECT_NE(std::string::npos, out.find('\a')) << out.size() << " " << std::count(out.begin(), out.end(), 'x');
}

TEST_F(Editor, CrLfIsOneLineEnd)
{
    EXPECT_EQ("one", readLine("one\r\n"));
    // A line feed left over from the first line would end this read at once and give an empty
    // line.
    EXPECT_EQ("two", readLine("two\r\n"));
    EXPECT_EQ(2, ctx.hist_count) << "no empty line between them";
}

TEST_F(Editor, HistoryStepsBackAndForth)
{
    EXPECT_EQ("", readLine("\x1b[A\r"));
    EXPECT_NE(std::string::npos, con.output().find('\a')) << "up right after start rings the bell";
    readLine("first\r");
    readLine("second\r");
    con.output();
    // The line taken from history is stored again as the newest entry, even though it is a
    // duplicate. The history is now first, second, first.
    EXPECT_EQ("first", readLine("\x1b[A\x1b[A\r")) << "second, then first";
    con.output();
    // first second first: three steps back reach the oldest, the fourth rings the bell
    EXPECT_EQ("first", readLine("\x1b[A\x1b[A\x1b[A\x1b[A\r"));
    EXPECT_NE(std::string::npos, con.output().find('\a'));
    EXPECT_EQ("", readLine("\x1b[A\x1b[B\r")) << "down past the newest line gives a fresh line";
    // The previous "first" was stored too and the fresh empty line was not, so the entries are
    // first, second, first, first. Three steps back from the end reach second.
    EXPECT_EQ("second", readLine("\x10\x10\x10\r")) << "Ctrl-P: first first second";
    EXPECT_EQ("", readLine("\x10\x0e\r")) << "Ctrl-N back to a fresh line";
}

TEST_F(Editor, HistorySkipsBangAndEmptyLinesAndWrapsAfterThirty)
{
    readLine("!3\r");
    readLine("\r");
    EXPECT_EQ(0, ctx.hist_count);
    // Thirty entries fit, so line31 takes the place of line1.
    for (int i = 1; i <= 31; i++)
        readLine("line" + std::to_string(i) + "\r");
    char out[PAR_LINE_MAX + 1];
    // hist_get counts places in the ring, not age: place 1 now holds the newest line and place 2
    // still holds line2. It returns the length, and 0 for a number outside 1 to 30.
    EXPECT_EQ(6, hist_get(&ctx, 1, out));
    EXPECT_STREQ("line31", out);
    EXPECT_EQ(5, hist_get(&ctx, 2, out));
    EXPECT_STREQ("line2", out);
    EXPECT_EQ(0, hist_get(&ctx, 31, out));
    EXPECT_EQ(0, hist_get(&ctx, 0, out));
}

TEST_F(Editor, CompletionOfOneCandidateAddsTheRestAndABlank)
{
    // Two letters are needed for "he" and "sy", because history and srtp share their first letter.
    // The added blank is part of the returned line.
    EXPECT_EQ("help ", readLine("he\t\r"));
    EXPECT_EQ("sys ", readLine("sy\t\r"));
    EXPECT_EQ("bdissue ", readLine("bd\t\r"));
}

TEST_F(Editor, CompletionOfSeveralListsThemAndReprintsTheLine)
{
    EXPECT_EQ("h", readLine("h\t\r"));
    // The echo of "h", the list on a new row, then the prompt and the "h" typed so far.
    EXPECT_EQ("h\n\r  history help\n\r\n\rmain> h\n\r", con.output());
}

TEST_F(Editor, CompletionWithoutCandidateRingsTheBell)
{
    EXPECT_EQ("zz", readLine("zz\t\r"));
    EXPECT_NE(std::string::npos, con.output().find('\a'));
    EXPECT_EQ("help x", readLine("help x\t\r")) << "arguments are not completed";
}

TEST_F(Editor, CompletionOfAnEmptyLineListsEveryRow)
{
    readLine("\t\r");
    std::string out = con.output();
    for (const MAINT_CMD* c = cmd_maint; c < cmd_maint_end; c++)
        EXPECT_NE(std::string::npos, out.find(std::string(" ") + c->name)) << c->name;
}

TEST_F(Editor, RedrawsShowTheBytesOfEachKey)
{
    struct Row {
        const char* what;
        std::string keys;
        std::string shown;
    };
    // The expected bytes follow the cursor. For "backspace inside the line", two steps left put it
    // before c and the backspace moves it one more. Then "cd" is drawn again with a blank over the
    // old d, and three steps back leave it behind a. Overwriting needs no redraw, so only the new
    // character is sent.
    const Row rows[] = {
        {"insert at the start redraws the rest and steps back", "abc\x01X\r", "abc\b\b\bXabc\b\b\b\n\r"},
        {"backspace inside the line", "abcd\x02\x02\x08\r", "abcd\b\b\bcd \b\b\b\n\r"},
        {"Ctrl-D under the cursor", "abcd\x01\x04\r", "abcd\b\b\b\bbcd \b\b\b\b\n\r"},
        {"Ctrl-K erases the rest", "abcd\x02\x02\x0b\r", "abcd\b\b  \b\b\n\r"},
        {"Ctrl-U erases the line", "ab\x02\x15z\r", "ab\b\b  \b\bz\n\r"},
        {"overwrite inside the line", "abc\x02\x0fX\r", "abc\bX\n\r"},
        {"full line: a bell", std::string(PAR_LINE_MAX, 'q') + "w\r", std::string(PAR_LINE_MAX, 'q') + "\a\n\r"},
    };
    for (const Row& r : rows) {
        readLine(r.keys);
        EXPECT_EQ(r.shown, con.output()) << r.what;
    }
    readLine("first\r");
    con.output();
    // Ctrl-B twice gives two of the first eight backspaces, and the Up key sends the other six to
    // reach the start. Eight blanks and eight more backspaces clear the old line before the
    // history entry is written.
    readLine("abcdefgh\x02\x02\x1b[A\r");
    EXPECT_EQ("abcdefgh\b\b\b\b\b\b\b\b        \b\b\b\b\b\b\b\bfirst\n\r", con.output())
        << "up: cursor to the start, blanks over the line, back, the history line";
}

TEST_F(Editor, EachKeyIsOneQueueMessageHoweverLongItsRedraw)
{
    // A print channel that nobody drains: what the editor queued stays countable.
    const i32 held = 7;
    ASSERT_EQ(0, LI_OpenPrint(held, con.line, 16384, 1));
    LI_ChangePrintState(held, 0, 1, 1, 1); // drain off
    ctx.outCh = held;
    const std::string line(300, 'l');
    // 300 keys, Home, one key inserted before the whole line, Enter.
    readLine(line + "\x01X\r");
    // 300 typed keys, Home, the inserted X and Enter make 303 messages. One message per redrawn
    // character would give hundreds more.
    EXPECT_EQ(303, g_PrnDrv[held].queued.waiting());
    // Taken past the drain flag, straight from the queue (the pump must not drain it).
    auto next = [&] {
        struct {
            long mtype;
            char text[LI_PRN_MSG_MAX];
        } m;
        // IPC_NOWAIT turns an empty queue into an empty string, so a lost message shows as a
        // mismatch instead of blocking the test. The size leaves out mtype, as msgrcv requires.
        ssize_t n = msgrcv(g_PrnDrv[held].queueId, &m, sizeof m.text, g_PrnDrv[held].msgType, IPC_NOWAIT);
        return n > 0 ? std::string(m.text, (size_t)n) : std::string();
    };
    std::string got;
    // The 300 single echoes and then Home, whose 300 backspaces travel as one message.
    for (int i = 0; i < 301; i++)
        got += next();
    EXPECT_EQ(line + std::string(300, '\b'), got);
    EXPECT_EQ("X" + line + std::string(300, '\b'), next()) << "the insert redraws the line in one message";
    EXPECT_EQ("\n\r", next());
    LI_ClosePrint(held);
}

TEST(CommandTable, UniqueBeginningsFindTheirRow)
{
    struct Row {
        const char* word;
        const char* row; // null: none
    };
    // A word finds a row if it is the full name or the beginning of just one name: "h" fits help
    // and history and finds none, while "he" finds help. A dot ends the word, so "ver.x" is looked
    // up as "ver", but "verx" fits nothing.
    const Row rows[] = {
        {"ver", "ver"}, {"ve", "ver"},  {"bd", "bdissue"}, {"h", nullptr}, {"he", "help"},       {"hi", "history"},
        {"s", nullptr}, {"sy", "sys"},  {"sr", "srtp"},    {"e", "exit"},  {"ver.x", "ver"},     {"verx", nullptr},
        {"r", "reset"}, {"x", nullptr}, {"tr", "tr"},      {"t", nullptr}, {"clear", "clearpw"}, {"", nullptr},
    };
    for (const Row& r : rows) {
        const MAINT_CMD* c = find_cmd(nullptr, r.word);
        if (r.row) {
            ASSERT_NE(nullptr, c) << r.word;
            EXPECT_STREQ(r.row, c->name) << r.word;
        } else {
            EXPECT_EQ(nullptr, c) << r.word;
        }
    }
    // Which beginnings are unique depends on the whole table, so a new command fails here and
    // calls for another look at the rows above.
    EXPECT_EQ(13, cmd_maint_end - cmd_maint);
}

// A table of counting commands for the runner.
std::vector<std::string> g_ran;
// Stands in for a real command and notes its arguments joined by single blanks. argv[0] is the
// word as typed, so a shortened "al" is recorded as "al" and not as "alpha".
void recordA(PAR_ARGUMENTS* a)
{
    std::string s;
    for (int i = 0; i < a->argc; i++)
        s += std::string(i ? " " : "") + a->argv[i];
    g_ran.push_back(s);
}
const MAINT_CMD kTable[] = {
    {"alpha", -1, -1, recordA, "", "", nullptr},
    {"beta", -1, -1, recordA, "", "", nullptr},
};

TEST(CommandTable, RunnerSplitsAtSemicolons)
{
    ConsoleLine con;
    ASSERT_TRUE(con.ok());
    PAR_CONTEXT ctx;
    memset(&ctx, 0, sizeof ctx);
    ASSERT_EQ(0, par_init(&ctx, "> ", 10, kTable, kTable + 2));
    ctx.outCh = con.ch;
    ctx.inCh = con.ch;
    struct Row {
        const char* line;
        i32 rc;
        std::vector<std::string> ran;
    };
    // The result is the number of commands run, or -1. An unknown command in front is passed over
    // without being counted ("gamma;alpha" gives 1), but as the last part it makes the result -1,
    // though alpha has run. An empty part stops the line: "alpha;;beta" runs alpha and never
    // reaches beta. A semicolon behind a backslash or inside quotes does not split, and the quotes
    // stay in the argument.
    const Row rows[] = {
        {"alpha", 1, {"alpha"}},
        {"alpha 1 2;beta x", 2, {"alpha 1 2", "beta x"}},
        {"al;be", 2, {"al", "be"}},
        {"alpha\\;beta", -1, {}},
        {"gamma;alpha", 1, {"alpha"}},
        {"alpha;gamma", -1, {"alpha"}},
        {"alpha 'a;b'", 1, {"alpha 'a;b'"}},
        {";alpha", -1, {}},
        {"alpha;;beta", -1, {"alpha"}},
    };
    for (const Row& r : rows) {
        // The record is shared by all runs, so it must be emptied for each row.
        g_ran.clear();
        PAR_ARGUMENTS a;
        par_clear(&a);
        strcpy(a.line, r.line);
        par_parse(&a);
        EXPECT_EQ(r.rc, run_command(&ctx, &a)) << r.line;
        EXPECT_EQ(r.ran, g_ran) << r.line;
    }
    PAR_ARGUMENTS a;
    par_clear(&a);
    // A line of exactly PAR_LINE_MAX characters still fits the buffer with its terminator, but the
    // runner refuses it as too long.
    memset(a.line, 'a', PAR_LINE_MAX);
    a.line[PAR_LINE_MAX] = '\0';
    par_parse(&a);
    EXPECT_EQ(-1, run_command(&ctx, &a));
    EXPECT_NE(std::string::npos, con.output().find("## Command too long!\n\r"));
    free(ctx.prompt);
    free(ctx.ring);
}

TEST(CommandTable, TooManyArgumentsAreCut)
{
    ConsoleLine con;
    ASSERT_TRUE(con.ok());
    PAR_CONTEXT ctx;
    memset(&ctx, 0, sizeof ctx);
    // parse_line uses the context here only to print its message, so no prompt, table or history
    // is set up.
    ctx.outCh = con.ch;
    std::string line;
    for (int i = 0; i < 20; i++)
        line += "w ";
    char buf[128];
    strcpy(buf, line.c_str());
    // One place more than the limit, for the null pointer that ends the list.
    char* argv[PAR_MAX_ARGS + 1];
    // The message already appears at exactly twenty words, and all twenty are kept.
    EXPECT_EQ(20, parse_line(&ctx, buf, argv));
    EXPECT_EQ(nullptr, argv[20]);
    EXPECT_NE(std::string::npos, con.output().find("** Too many args (max. 20) **\n\r"));
    // The buffer is filled anew because the arguments point into it. The double blank must not
    // produce an empty argument.
    strcpy(buf, "a b  c");
    EXPECT_EQ(3, parse_line(&ctx, buf, argv));
    EXPECT_STREQ("c", argv[2]);
}

} // namespace
