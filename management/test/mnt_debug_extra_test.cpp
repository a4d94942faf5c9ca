// The debug module's routines that no command reaches: the hexadecimal text converter (a
// table, bad input and exact buffers included), the trace step of the DSP library's severity
// table, and the earlier memory display kept inside the register window.
#include "management/test/maint_fixture.h"

#include <memory>
#include <vector>

#include "management/mnt_debug.h"
#include "platform/board_root.h"
#include "platform/board_services.h"
#include "vdsp/ut_log.h"

namespace {

// Calls three debug routines directly, with no command loop between the test and the code. The
// converter is checked by its return value and its bytes, the trace step by the shared severity
// table. For the memory display a fixture writes known bytes at both ends of the register window,
// parses a typed line into an argument record and searches the captured console text. Because the
// severity table is shared state, its test saves the entries first and puts them back at the end.
TEST(AsciiToHex, Table)
{
    struct Row {
        const char* name;
        const char* text;
        // Passed on as given and not derived from the text, so that a row can ask for less or more
        // than the text holds.
        u32 length;
        // Serves twice: its size is the expected return value and its content the expected result.
        std::vector<u8> bytes;
    };
    // An odd length gives the first character a byte of its own. "12 34" with length 5 therefore
    // makes 01 from "1", then meets the pair "2 " and stops with one byte. Bytes made before a bad
    // character are kept and counted.
    const Row rows[] = {
        {"pairs, both cases", "1a2B", 4, {0x1a, 0x2b}},
        {"odd length: first byte from one character", "abc", 3, {0x0a, 0xbc}},
        {"all three cases of digits", "FFff09", 6, {0xff, 0xff, 0x09}},
        {"empty", "", 0, {}},
        {"stops at a bad character", "12g4", 4, {0x12}},
        {"a pair with a bad second character makes nothing", "1g", 2, {}},
        {"odd, first character bad", "g23", 3, {}},
        {"odd, first byte made, then a bad pair", "1g3", 3, {0x01}},
        {"a blank is not hexadecimal", "12 34", 5, {0x01}},
        {"only the given length is read", "123456", 2, {0x12}},
        {"a length beyond the text ends at its end", "12", 10, {0x12}},
        {"odd length beyond the text", "abc", 7, {0x0a, 0xbc}},
    };
    for (const Row& r : rows) {
        // The text and the result in buffers of their exact size, so that any read beyond the
        // text's end or write beyond (length + 1) / 2 bytes is caught by the sanitizer.
        size_t tl = strlen(r.text) + 1;
        std::unique_ptr<char[]> text(new char[tl]);
        memcpy(text.get(), r.text, tl);
        size_t room = (r.length + 1) / 2;
        // Length 3 gives room for 2 bytes and length 10 gives 5. Length 0 gives none, and one byte
        // is allocated so that the row still has a buffer.
        std::unique_ptr<u8[]> out(new u8[room ? room : 1]);
        i32 made = mnt_ConvertAsciiToHex(text.get(), out.get(), r.length);
        // This has to stop the test on a mismatch, because the next line reads as many bytes from
        // the buffer as the routine claims to have made.
        ASSERT_EQ((i32)r.bytes.size(), made) << r.name;
        EXPECT_EQ(r.bytes, std::vector<u8>(out.get(), out.get() + made)) << r.name;
    }
    u8 out[4];
    // A null text or a null result buffer counts as nothing converted, even with a length of 4.
    EXPECT_EQ(0, mnt_ConvertAsciiToHex(nullptr, out, 4));
    EXPECT_EQ(0, mnt_ConvertAsciiToHex("1234", nullptr, 4));
}

TEST(TraceStep, FirstFiveModulesOnly)
{
    // Only EXPECT checks stand between this copy and the restoring loop at the end, so a failed
    // check does not skip the restoring.
    u8 saved[UT_MOD_COUNT];
    for (int m = 0; m < UT_MOD_COUNT; m++)
        saved[m] = aucSeverity_g[m];
    // The value 6 differs from the step 2 set next, so an overwritten entry would show.
    aucSeverity_g[UT_MOD_APP] = 6;
    EXPECT_EQ(2, SetUserDefinedTraceStep(2));
    for (int m = 0; m < 5; m++)
        EXPECT_EQ(2, aucSeverity_g[m]) << "module " << m;
    EXPECT_EQ(6, aucSeverity_g[UT_MOD_APP]) << "the application's entry is not touched";
    for (int m = 0; m < UT_MOD_COUNT; m++)
        aucSeverity_g[m] = saved[m];
}

class EarlierMemoryDump : public MaintCommands {
protected:
    void SetUp() override
    {
        MaintCommands::SetUp();
        // Made before the board services are initialized and held in a member, so it stays alive
        // for the whole test.
        server = std::make_unique<contest::FakeDevServer>(brd_root());
        ASSERT_EQ(0, BULS_Initialize());
        reg = static_cast<u8*>(buls_getregmemory_va());
        ASSERT_NE(nullptr, reg);
        // Offset 4 holds 0x45 and offset 0x14 holds 0x55, which is how the rows below tell where a
        // display started.
        for (u32 i = 0; i < 32; i++)
            reg[i] = (u8)(0x41 + i); // 'A'...
        // The last 16 bytes count from 00 to 0f, so a display starting 8 bytes before the end must
        // begin with 08.
        for (u32 i = 0; i < 16; i++)
            reg[buls_getregmemory_size() - 16 + i] = (u8)i;
    }
    std::string dump(const char* line)
    {
        PAR_ARGUMENTS a;
        strcpy(a.line, line);
        par_parse(&a);
        // Throws away what is still waiting on the console, so the returned text comes from this
        // display alone.
        con.output();
        mnt_MemoryDump(&a);
        return con.output();
    }
    std::unique_ptr<contest::FakeDevServer> server;
    u8* reg = nullptr;
};

TEST_F(EarlierMemoryDump, ShowsTheRegisterWindowOnly)
{
    struct Row {
        const char* line;
        std::vector<const char*> shown, notShown;
    };
    // The count is decimal: 20 bytes from 10000004 make one row of 16 and one of 4. Without a
    // count 16 bytes are shown. At 101ffff8 only 8 of the 64 bytes lie inside the window, so the
    // display ends there. 100000000 needs more than 32 bits and is refused as input, not cut down
    // to address 0.
    const Row rows[] = {
        {"memdump", {"\n\r [usage] memdump hex-addr [byte-count]", "0x10000000--0x101fffff"}, {}},
        {"memdump 10000000",
         {"\n\r 10000000 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP"},
         {"10000010"}},
        {"memdump 10000004 20", {"\n\r 10000004 45 ", "\n\r 10000014 55 56 57 58  UVWX"}, {"10000018"}},
        {"memdump 101ffff8 64", {"\n\r 101FFFF8 08 09 0a 0b 0c 0d 0e 0f "}, {"10200000"}},
        {"memdump 20000000", {"\n\r invalid address range! addr=0x20000000"}, {" 20000000 "}},
        {"memdump 0", {"\n\r invalid address range! addr=0x0"}, {}},
        {"memdump 10000000x", {"\n\r invalid address input!"}, {"10000000 41"}},
        {"memdump 100000000", {"\n\r invalid address input!"}, {}},
        {"memdump 10000000 many", {"\n\r invalid byte count!"}, {"41 42"}},
    };
    for (const Row& r : rows) {
        std::string out = dump(r.line);
        for (const char* s : r.shown)
            EXPECT_NE(std::string::npos, out.find(s))
                << r.line << " lacks " << testing::PrintToString(s) << " in " << testing::PrintToString(out);
        // The pattern " 20000000 " has a blank on each side, so it matches a display row but not
        // the error text, where the address follows "0x".
        for (const char* s : r.notShown)
            EXPECT_EQ(std::string::npos, out.find(s)) << r.line << " shows " << s;
    }
}

} // namespace
