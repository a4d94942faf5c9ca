// The debug keywords through the command loop: their effects on a scripted board, their
// argument refusals, and the keywords whose state is not part of this build.
#include "management/test/maint_fixture.h"

#include <arpa/inet.h>

#include "gateway/board_cmds.h"
#include "gateway/gw_params.h"
#include "gateway/gw_passthru.h"
#include "gateway/gw_port_state.h"
#include "gateway/gw_tone.h"
#include "gateway/ravn_addr.h"
#include "platform/board_services.h"
#include "vdsp/vdsp_params.h"

// Types keywords into the command loop with run() and checks both the console text and what stays
// behind: globals, port fields, stored keys and words of the DSP command rows. The large table
// runs on one board from top to bottom, so a row can depend on the rows before it, and the checks
// after the loop see the sum of them. The later tests read single words of the kept commands back
// through two small helpers. Values they leave in shared state are set back by hand.
extern u8 g_oDigitTrace;

namespace {

// Adds nothing to the base fixture; it only gives these tests a suite name of their own.
class DebugKeywords : public MaintCommands {};

// The texts are searched for anywhere in the output, so their order and what stands between them
// are not checked.
struct Case {
    const char* typed;
    std::vector<const char*> shown;
    std::vector<const char*> notShown;
};

TEST_F(DebugKeywords, EffectsAndRefusals)
{
    // Cleared first, so that a 1 at port 3 after the table can only come from "udena 03".
    for (u32 p = 0; p < GW_MAX_PORTS; p++)
        gw_port(p).g_udtrace = 0;
    g_CabinetCheck = 0;
    const std::vector<Case> cases = {
        {"mipwr 10.1.2.3", {"RAVPIPADDRESS : 10.1.2.3\r\n"}, {}},
        {"miprd", {"RAVPIPADDRESS : 10.1.2.3\r\n"}, {}},
        {"mipwr", {" usage : mipwr a.b.c.d\r\n"}, {"RAVPIPADDRESS :"}},
        {"mipwr 1.2.3.4.5.6.7.8.9.10.11", {" usage : mipwr a.b.c.d\r\n"}, {}},
        {"mipwr %s%s%n", {" usage : mipwr a.b.c.d\r\n"}, {}},
        {"lipwr 10.0.0.9", {"IF0IPADDRESS : 10.0.0.9\r\n"}, {}},
        {"lipwr 10.0.0.9", {}, {"IF0IPADDRESS"}},
        {"nipwr abc", {" usage : nipwr a.b.c.d\r\n"}, {}},
        {"enamc 7", {" usage : enamc nnn (000 ~ 999)\r\n"}, {}},
        {"enamc 0 0 7", {}, {"usage", "Bad input"}},
        {"udena 03", {}, {"usage"}},
        {"uddis x1", {" usage : uddis port[00-07,08:all port]\r\n"}, {}},
        {"digit 1", {"Digit trace is ON \r\n"}, {}},
        {"digit", {" usage : digit 0|1\r\n"}, {}},
        {"settrace", {}, {"Bad input"}},
        {"tdmuu", {}, {"Bad input"}},
        {"fifoe", {"UT_SetDebugLevel >>> Fifo VDSP DEBUG\r\n"}, {}},
        {"nmsst", {}, {"not available", "Bad input"}},
        {"alert 12", {}, {"not available", "Bad input"}},
        {"dtune 01 5 123", {}, {"Bad input", "not available"}},
        {"clrch", {}, {"Bad input", "not available"}},
        {"sgain r 1 12", {"Set RxGain : port:1, gain:12 \r\n"}, {}},
        {"sgaint112", {"Set TxGain : port:1, gain:12 \r\n"}, {}},
        {"sgain r 9 12", {}, {"Set RxGain", "Bad input"}},
        {"sgain x 1 12", {}, {"Gain", "Bad input"}},
        {"bchlp 2", {"Loop Back ON Line= 2 \r\n"}, {}},
        {"ddpar 01 4 123", {"parameter is wrong : msglen : 11\r\n"}, {}},
        {"ddpar 01 7 1234", {}, {"parameter is wrong", "Bad input"}},
        {"rgpio", {"buff=", "\r\nBaord Issue = "}, {}},
        {"rdemac 01a0", {"offset=0x01a0\r\n"}, {}},
        {"echog 1 05", {}, {"Bad input", "not available"}},
        {"echoc 1 0", {}, {"Bad input", "not available"}},
        {"flowc 1", {}, {"Bad input", "not available"}},
        {"dtmf0", {}, {"Bad input", "not available"}},
        {"dtmfd 08", {"DTMF_SEND Duration : 80 ms\r\n"}, {}},
        {"dtmfd x", {" usage : dtmfd nn (10 ms)\r\n"}, {"DTMF_SEND"}},
        {"dtmfp 0 3", {"DTMF_SEND PCM : port=0, tone=4\r\n"}, {}},
        {"dtmfi 1 9", {"DTMF_SEND IP : port=1, tone=10\r\n"}, {}},
        {"dtmfp 9 3", {" usage : dtmfp P d\r\n"}, {"DTMF_SEND"}},
        {"zzzzz", {"\a\a\t Bad input!\n\r"}, {}},
    };
    for (const Case& c : cases) {
        std::string out = run(c.typed);
        for (const char* s : c.shown)
            EXPECT_NE(std::string::npos, out.find(s)) << c.typed << " should show [" << s << "] in:\n" << out;
        for (const char* s : c.notShown)
            EXPECT_EQ(std::string::npos, out.find(s)) << c.typed << " should not show [" << s << "]:\n" << out;
    }
    // Refused "mipwr" lines follow the good one in the table, so this also shows that a refusal
    // leaves the address alone.
    EXPECT_STREQ("10.1.2.3", g_szRAVPIpAddr);
    EXPECT_EQ("10.1.2.3", key("RAVPIPADDRESS"));
    // The address is kept in network byte order, as inet_addr returns it, while the stored key is
    // text.
    EXPECT_EQ(inet_addr("10.0.0.9"), g_dwLocalIpAddr);
    EXPECT_EQ("10.0.0.9", key("IF0IPADDRESS"));
    EXPECT_EQ(1, g_CabinetCheck + 0) << "enamc 007";
    EXPECT_EQ(1, gw_port(3).g_udtrace + 0);
    // The neighbouring port must stay at 0: "udena 03" enables one port, not the ports up to it.
    EXPECT_EQ(0, gw_port(2).g_udtrace + 0);
    // Adding 0 turns the byte into an int, so a failed check prints a number and not a character.
    EXPECT_EQ(1, g_oDigitTrace + 0);
    // One "dtmfd" changes the whole range of digit tones, and the refused "dtmfd x" after it must
    // not disturb them.
    for (u32 t = GW_DTMF_FIRST_TONE; t <= GW_DTMF_LAST_TONE; t++)
        EXPECT_EQ(80, astCountryInfoList_g[0].tones[t].seg[0].onMs) << "dtmfd 08, tone " << t;
    // The rows "settrace" and "tdmuu" only check that the word was accepted; their effect is seen
    // here.
    EXPECT_EQ("ON", key("SETCONFIGTRACE"));
    EXPECT_EQ("ULAW", key("TDMSIDECODEC"));
    EXPECT_EQ(1, g_TDMCodec + 0);
}

u16 rowWord(u8 row, u8 n)
{
    PassThruCmd c;
    // EXPECT does not leave the function, and ASSERT cannot be used where a value is returned.
    // After a failed read the caller therefore gets 0xDEAD, which none of the comparisons expects.
    u16 v = 0xDEAD;
    EXPECT_TRUE(PassThru_GetRow(row, &c));
    EXPECT_TRUE(PassThru_GetWord(&c, n, &v));
    return v;
}

// Does the same as rowWord for the redirection commands, which are fetched by a call of their own.
u16 redirectWord(u8 row, u8 n)
{
    PassThruCmd c;
    u16 v = 0xDEAD;
    EXPECT_TRUE(PassThru_GetRedirect(row, &c));
    EXPECT_TRUE(PassThru_GetWord(&c, n, &v));
    return v;
}

// "dtune" keeps a word of the connection command 69 for every later connection; a wrong
// length or selector changes nothing.
TEST_F(DebugKeywords, DtuneKeepsAWordOfTheConnectionCommand)
{
    // Read before the first keyword, both to prove that the refused lines change nothing and to
    // put the word back at the end.
    const u16 before = rowWord(PT_CONN_CREATE_A, 1);
    // Three refusals: selector 7, then five digits, then three digits. The value must have exactly
    // four, as in the accepted "12ab".
    run("dtune 01 7 1234");
    run("dtune 01 5 12345");
    run("dtune 01 5 123");
    EXPECT_EQ(before, rowWord(PT_CONN_CREATE_A, 1));
    run("dtune 01 5 12ab");
    EXPECT_EQ(0x12AB, rowWord(PT_CONN_CREATE_A, 1)) << "word 5 is parameter word 1";
    // The selector is the parameter word plus 4, so 8 addresses word 4 just as 5 addresses word 1.
    run("dtune 09 8 00f0");
    EXPECT_EQ(0x00F0, rowWord(PT_CONN_CREATE_A, 4)) << "kept even for a port the board lacks";
    EXPECT_EQ(-1, gw_port(1).g_uiConId) << "the connection made for the command is destroyed again";
    // Writes word 1 back as it was read and word 4 as 0x003C, so that this test's values do not
    // stay in the kept command.
    EXPECT_TRUE(PassThru_KeepWord(PT_CONN_CREATE_A, 1, before));
    EXPECT_TRUE(PassThru_KeepWord(PT_CONN_CREATE_A, 4, 0x003C));
}

// "redir" and "udtrace" write the redirection target into the redirection commands: the PC's
// MAC, the board's MAC, and for the IP form the addresses and UDP port 8000.
TEST_F(DebugKeywords, RedirectionTargetsGoIntoTheRedirectionCommands)
{
    memcpy(g_oMacAddress, "\x00\x0a\x5e\x10\x0a\xfd", 6);
    g_dwLocalIpAddr = inet_addr("10.10.10.253");
    g_dwLocalNetMask = inet_addr("255.255.255.0");
    run("redir 1 09 0011223344ab");
    // Word n starts at byte 8 + 2n and takes its low half from the first byte. Word 1 is thus
    // bytes 10 and 11, and 00 11 reads as 0x1100; word 14 starts at byte 36 and word 16 at byte
    // 40.
    EXPECT_EQ(0x1100, redirectWord(1, 1)) << "bytes 10 and 11: 00 11";
    EXPECT_EQ(0x3322, redirectWord(1, 2));
    EXPECT_EQ(0xAB44, redirectWord(1, 3));
    EXPECT_EQ(0x0A00, redirectWord(1, 4)) << "the board's MAC from byte 16";
    EXPECT_EQ(0xFD0A, redirectWord(1, 6));
    run("redir 1 09 AB");
    EXPECT_EQ(0x0000, redirectWord(1, 1)) << "capitals and missing characters count as 0";

    run("udtrace 0 A0B0C0D0E0F0 10.10.10.7");
    EXPECT_EQ(0, g_ud_dir + 0);
    EXPECT_EQ(0xB0A0, redirectWord(0, 1)) << "capitals are understood here";
    EXPECT_EQ(0xF0E0, redirectWord(0, 3));
    EXPECT_EQ(0x0A0A, redirectWord(0, 14)) << "own address from byte 36";
    EXPECT_EQ(0xFD0A, redirectWord(0, 15));
    EXPECT_EQ(0x0A0A, redirectWord(0, 16)) << "destination from byte 40";
    EXPECT_EQ(0x070A, redirectWord(0, 17));
    // 8000 is 0x1F40. It lies in network order as 1f 40, so the word reads 0x401F, and both port
    // words hold it.
    EXPECT_EQ(0x401F, redirectWord(0, 18)) << "UDP port 8000";
    EXPECT_EQ(0x401F, redirectWord(0, 19));
    // Without an address this is the MAC form, which goes into redirection command 1 instead of 0.
    run("udtrace 1 112233445566");
    EXPECT_EQ(1, g_ud_dir + 0);
    EXPECT_EQ(0x2211, redirectWord(1, 1));
    run("udtrace 9 112233445566"); // no such command: only the direction is taken
    EXPECT_EQ(9, g_ud_dir + 0);
    g_ud_dir = 0;
}

TEST_F(DebugKeywords, ResetStopsThePulsing)
{
    // Set to 1 beforehand, so that the 0 found afterwards must come from the keyword.
    g_bWatchdog = 1;
    run("resetnow");
    EXPECT_EQ(0, g_bWatchdog + 0) << "a word the table does not know reaches the keyword";
}

} // namespace
