// The argument record, the word splitter, the ring of recent lines and the simple editor
// (password lines), the latter through a real print/input channel pair.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "management/mnt_cmd.h"
#include "management/mnt_edit.h"
#include "management/test/console_line.h"

using mnttest::ConsoleLine;

namespace {

// A record's words point into the record itself: it is filled in place, never copied.
void parse(PAR_ARGUMENTS* a, const std::string& text)
{
    par_clear(a);
    // strncpy writes no terminator when the text fills the whole length, so the next line sets it.
    // The line array therefore needs PAR_LINE_MAX + 1 characters.
    strncpy(a->line, text.c_str(), PAR_LINE_MAX);
    a->line[PAR_LINE_MAX] = '\0';
    par_parse(a);
}

// Copies the words into strings of their own, so the comparison does not depend on the record
// afterwards.
std::vector<std::string> words(const PAR_ARGUMENTS& a) { return std::vector<std::string>(a.argv, a.argv + a.argc); }

TEST(ArgParse, SplitsAtBlanksAndControlCharacters)
{
    struct Row {
        std::string text;
        std::vector<std::string> words;
    };
    // The escape character does not separate words. Its literal is written in two pieces because
    // "\x1b" directly followed by "b" would be read as one longer hexadecimal escape.
    const Row rows[] = {
        {"", {}},
        {"   ", {}},
        {"help", {"help"}},
        {"  sys  ls -l ", {"sys", "ls", "-l"}},
        {"a\tb\nc\vd\fe\rf", {"a", "b", "c", "d", "e", "f"}},
        {"a\x1b"
         "b",
         {"a\x1b"
          "b"}},
    };
    for (const Row& r : rows) {
        PAR_ARGUMENTS a;
        parse(&a, r.text);
        EXPECT_EQ(r.words, words(a)) << r.text;
        // The raw copy keeps blanks and control characters as typed, and its length is taken from
        // rawLen.
        EXPECT_EQ(r.text, std::string(a.raw, (size_t)a.rawLen));
        // Unused entries point to an empty string and not to null, so code may read a missing
        // argument without looking at argc.
        for (int i = a.argc; i < PAR_MAX_ARGS; i++)
            EXPECT_STREQ("", a.argv[i]) << "unused words are empty";
    }
    // 25 words are more than the record takes. The words beyond PAR_MAX_ARGS are dropped and the
    // earlier ones keep their places.
    std::string many;
    for (int i = 0; i < 25; i++)
        many += "w" + std::to_string(i) + " ";
    PAR_ARGUMENTS a;
    parse(&a, many);
    EXPECT_EQ(PAR_MAX_ARGS, a.argc);
    EXPECT_STREQ("w19", a.argv[19]);
}

TEST(ArgParse, CopiedRecordKeepsItsOwnWords)
{
    PAR_ARGUMENTS a;
    parse(&a, "one two");
    PAR_ARGUMENTS b;
    par_copyrec(&b, &a);
    // Overwrites the source, text and pointers alike. A copy whose words still pointed into the
    // old record would now show "z" characters.
    memset(&a, 'z', sizeof a);
    ASSERT_EQ(2, b.argc);
    EXPECT_STREQ("two", b.argv[1]);
    EXPECT_STREQ("", b.argv[5]);
}

TEST(KeyRing, KeepsTheNewestTenAndWalksBack)
{
    PAR_CONTEXT ctx;
    memset(&ctx, 0, sizeof ctx);
    // A ring without room for a line is refused.
    ASSERT_EQ(-1, par_init(&ctx, "> ", 0, nullptr, nullptr));
    ASSERT_EQ(0, par_init(&ctx, "> ", 10, nullptr, nullptr));
    EXPECT_EQ(-1, par_getkey(&ctx, nullptr, 0)) << "empty ring";
    for (int i = 1; i <= 12; i++) {
        PAR_ARGUMENTS a;
        parse(&a, "line" + std::to_string(i));
        if (ctx.ringCount == 0) {
            par_putkey(&ctx, &a);
            par_count(&ctx, 1);
        } else {
            i32 slot = (ctx.ringCur + 1) % ctx.ringCap;
            par_copy(&ctx, &a, slot, 1);
            ctx.ringCur = slot;
            par_count(&ctx, 1);
        }
    }
    // Twelve lines were counted in, but the count stops at the capacity.
    EXPECT_EQ(10, ctx.ringCount);
    PAR_ARGUMENTS out;
    // Offset 0 is the newest line, "line12", and offset -9 the oldest one left, "line3".
    for (int back = 0; back < 10; back++) {
        ASSERT_GE(par_getkey(&ctx, &out, -back), 0);
        EXPECT_STREQ(("line" + std::to_string(12 - back)).c_str(), out.argv[0]);
    }
    EXPECT_STREQ("line12", par_current(&ctx)->argv[0]);
    PAR_ARGUMENTS same;
    parse(&same, "line12");
    // The comparison gives 0 for equal lines and 1 for different ones.
    EXPECT_EQ(0, par_compare(&same, par_current(&ctx)));
    PAR_ARGUMENTS other;
    parse(&other, "line12 x");
    EXPECT_EQ(1, par_compare(&other, par_current(&ctx)));
    // The step leads to index -3, which becomes 3. The next step starts there: 3 + 8 is 11, which
    // wraps to 1 at capacity 10.
    EXPECT_EQ(3, par_move(&ctx, -ctx.ringCur - 3)) << "a negative index becomes its absolute value";
    EXPECT_EQ(1, par_move(&ctx, 8)) << "and wraps at the capacity";
    par_reset(&ctx);
    EXPECT_EQ(nullptr, par_current(&ctx));
    // The prompt and the ring are heap memory of the context, and the test releases both itself.
    free(ctx.prompt);
    free(ctx.ring);
}

TEST(RawCopy, NoLeadingBlanksAndNeverBelowZero)
{
    PAR_ARGUMENTS a;
    par_clear(&a);
    // Push and pop return the new length. A blank is dropped while the copy is empty but counts
    // once a letter is there, and popping an empty copy stays at 0.
    EXPECT_EQ(0, par_rawpush(&a, ' '));
    EXPECT_EQ(1, par_rawpush(&a, 'a'));
    EXPECT_EQ(2, par_rawpush(&a, ' '));
    EXPECT_EQ(1, par_rawpop(&a));
    EXPECT_EQ(0, par_rawpop(&a));
    EXPECT_EQ(0, par_rawpop(&a));
}

// Gives each test a console channel pair that serves the editor for both printing and input.
class SimpleEditor : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(con.ok()); }

    i32 read(const std::string& keys, PAR_ARGUMENTS* a, i32 echoMask = 1, i32 lower = 1, i32 timeout = 300)
    {
        // The keys are queued before the editor starts, so a single thread can type and then read.
        con.type(keys);
        return PAR_GetArguments(con.ch, con.ch, echoMask, lower, a, timeout, nullptr);
    }

    ConsoleLine con;
};

TEST_F(SimpleEditor, PasswordLineEchoesStarsAndLowerCases)
{
    PAR_ARGUMENTS a;
    ASSERT_EQ(0, read("QuVan x\r", &a));
    EXPECT_EQ(std::vector<std::string>({"quvan", "x"}), words(a));
    // One star stands for each letter while the blank is echoed as itself, so the length of each
    // word stays visible.
    EXPECT_EQ("***** *\n\r", con.output());
}

TEST_F(SimpleEditor, BackspaceAndLeadingBlanks)
{
    PAR_ARGUMENTS a;
    // The literal is split before "c" because c is a hexadecimal digit and would be taken into the
    // escape. The backspace after "abx" removes the x and echoes back, blank, back.
    ASSERT_EQ(0, read("\x08  abx\x08"
                      "c\r",
                      &a, 0, 0));
    EXPECT_EQ(std::vector<std::string>({"abc"}), words(a));
    EXPECT_EQ("abc", std::string(a.raw, (size_t)a.rawLen)) << "no leading blanks in the raw copy";
    EXPECT_EQ("  abx\b \bc\n\r", con.output()) << "backspace at the start echoes nothing";
}

TEST_F(SimpleEditor, CrLfIsOneLine)
{
    PAR_ARGUMENTS a;
    // The carriage return ends the line and leaves the line feed in the input. The next read must
    // skip that leftover.
    ASSERT_EQ(0, read("one\r\n", &a));
    ASSERT_EQ(0, read("two\r\n", &a));
    EXPECT_EQ(std::vector<std::string>({"two"}), words(a)) << "the line feed after the CR is no empty line";
    ASSERT_EQ(0, read("\n", &a));
    EXPECT_EQ(0, a.argc) << "a lone line feed later is an empty line";
}

TEST_F(SimpleEditor, FullLineEndsWithoutEnter)
{
    PAR_ARGUMENTS a;
    ASSERT_EQ(0, read(std::string(PAR_LINE_MAX, 'k') + "zz\r", &a, 0));
    EXPECT_EQ(1, a.argc);
    EXPECT_EQ((size_t)PAR_LINE_MAX, strlen(a.argv[0]));
    // Nothing new is typed here; the line comes from the "zz" and the Enter still waiting in the
    // input.
    ASSERT_EQ(0, read("", &a, 0));
    EXPECT_STREQ("zz", a.argv[0]) << "the keys after a full line start the next one";
}

TEST_F(SimpleEditor, EscapeAndNulNeverOverrun)
{
    PAR_ARGUMENTS a;
    // The length 8 is given explicitly, since a string made from the bare literal would end before
    // the two NUL characters. The 2000 escapes then go far beyond a line.
    std::string keys = std::string("\x1b[A\x1b[B\0\0", 8) + std::string(2000, '\x1b') + "\r";
    ASSERT_EQ(0, read(keys, &a, 0));
    EXPECT_LE(strlen(a.line), (size_t)PAR_LINE_MAX);
}

TEST_F(SimpleEditor, TimeOutAndClosedChannel)
{
    PAR_ARGUMENTS a;
    // No Enter arrives, so the read ends with -5 although two keys were typed. A null record gives
    // -1, and a closed input gives -4.
    EXPECT_EQ(-5, read("ab", &a, 1, 1, 10));
    EXPECT_EQ(-1, PAR_GetArguments(con.ch, con.ch, 0, 0, nullptr, 10, nullptr));
    LI_CloseInput(con.ch);
    EXPECT_EQ(-4, read("", &a));
}

TEST_F(SimpleEditor, WithAContextLinesGoToTheRingAndArrowsStep)
{
    PAR_CONTEXT ctx;
    memset(&ctx, 0, sizeof ctx);
    ASSERT_EQ(0, par_init(&ctx, "> ", 10, cmd_maint, cmd_maint_end));
    // This is a global that the editor looks at while reading, so it goes back to 0 at the end of
    // the test.
    ipcfg_state = 3; // the key-filtered editor of the IP dialogue (an address question)
    PAR_ARGUMENTS a;
    con.type("10.1\r");
    ASSERT_EQ(0, PAR_GetArguments(con.ch, con.ch, 0, 0, &a, 300, &ctx));
    con.type("10.2\r");
    ASSERT_EQ(0, PAR_GetArguments(con.ch, con.ch, 0, 0, &a, 300, &ctx));
    con.type("10.2\r");
    ASSERT_EQ(0, PAR_GetArguments(con.ch, con.ch, 0, 0, &a, 300, &ctx));
    EXPECT_EQ(2, ctx.ringCount) << "a line equal to the newest entry is not stored again";
    // The first arrow brings up "10.2" and the second "10.1". The repeated "10.2" took no slot of
    // its own, so two steps are enough.
    con.type("\x1b[A\x1b[A\r");
    ASSERT_EQ(0, PAR_GetArguments(con.ch, con.ch, 0, 0, &a, 300, &ctx));
    EXPECT_STREQ("10.1", a.argv[0]);
    ipcfg_state = 0;
    free(ctx.prompt);
    free(ctx.ring);
}

} // namespace
