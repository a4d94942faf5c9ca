// The debug keywords through the command loop: their effects on a scripted board, their
// argument refusals, and the keywords whose state is not part of this build.
#include "management/test/maint_fixture.h"

#include <arpa/inet.h>

#include "gateway/board_cmds.h"
#include "gateway/gw_params.h"
#include "gateway/gw_port_state.h"
#include "gateway/ravn_addr.h"
#include "platform/board_services.h"

extern u8 g_oDigitTrace;

namespace {

class DebugKeywords : public MaintCommands {};

struct Case {
    const char* typed;
    std::vector<const char*> shown;
    std::vector<const char*> notShown;
};

TEST_F(DebugKeywords, EffectsAndRefusals)
{
    memset(g_udtrace, 0, sizeof g_udtrace);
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
        {"redir 0 00 001122334455", {" redir : not available in this build\r\n"}, {}},
        {"nmsst", {}, {"not available", "Bad input"}},
        {"alert 12", {}, {"not available", "Bad input"}},
        {"dtune 01 5 1234", {" dtune : not available in this build\r\n"}, {}},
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
        {"zzzzz", {"\a\a\t Bad input!\n\r"}, {}},
    };
    for (const Case& c : cases) {
        std::string out = run(c.typed);
        for (const char* s : c.shown)
            EXPECT_NE(std::string::npos, out.find(s)) << c.typed << " should show [" << s << "] in:\n" << out;
        for (const char* s : c.notShown)
            EXPECT_EQ(std::string::npos, out.find(s)) << c.typed << " should not show [" << s << "]:\n" << out;
    }
    EXPECT_STREQ("10.1.2.3", g_szRAVPIpAddr);
    EXPECT_EQ("10.1.2.3", key("RAVPIPADDRESS"));
    EXPECT_EQ(inet_addr("10.0.0.9"), g_dwLocalIpAddr);
    EXPECT_EQ("10.0.0.9", key("IF0IPADDRESS"));
    EXPECT_EQ(1, g_CabinetCheck + 0) << "enamc 007";
    EXPECT_EQ(1, g_udtrace[3] + 0);
    EXPECT_EQ(0, g_udtrace[2] + 0);
    EXPECT_EQ(1, g_oDigitTrace + 0);
    EXPECT_EQ("ON", key("SETCONFIGTRACE"));
    EXPECT_EQ("ULAW", key("TDMSIDECODEC"));
    EXPECT_EQ(1, g_TDMCodec + 0);
}

TEST_F(DebugKeywords, ResetStopsThePulsing)
{
    g_bWatchdog = 1;
    run("resetnow");
    EXPECT_EQ(0, g_bWatchdog + 0) << "a word the table does not know reaches the keyword";
}

} // namespace
