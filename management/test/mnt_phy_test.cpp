// The console's "phy" command on the PHY of LAN 2 of the simulated board's DSP model: one
// register, all of them, and a write seen by the model.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gateway/gw_board.h"
#include "gateway/gw_dsp_chan.h"
#include "gateway/gw_passthru.h"
#include "management/mnt_cmd.h"
#include "management/mnt_tools.h"
#include "management/test/console_line.h"
#include "sim/sim_test_board.h"
#include "vdsp/vdsp_api.h"

using mnttest::ConsoleLine;

namespace {

// Runs the phy handler against a simulated board and checks both sides: the text on the console
// and the register values the DSP model reports. Each command line is parsed into one reused
// argument block and passed to the handler, whose output is then read and emptied. The board has
// to be up before the DSP driver is initialised and its device opened, and the pass-through
// channel is set up before the first register access.
void parse(PAR_ARGUMENTS* a, const std::string& text)
{
    // The block is reused, so arguments of an earlier command could otherwise linger, such as the
    // 1f of "phy get 1f" in a later plain "phy get".
    par_clear(a);
    strncpy(a->line, text.c_str(), PAR_LINE_MAX);
    // strncpy() writes no terminator when the text fills the whole length.
    a->line[PAR_LINE_MAX] = '\0';
    par_parse(a);
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

TEST(PhyCommand, ReadsAndWritesTheSecondLanPhy)
{
    ConsoleLine con(0);
    ASSERT_TRUE(con.ok());
    // Creates eth1 with dsp0 as its peer when no eth1 exists yet, and keeps an existing one.
    // Adding a link needs network administration rights, without which the test stops here.
    ASSERT_EQ(0, system("ip link show eth1 >/dev/null 2>&1 || ip link add eth1 type veth peer name dsp0"));
    SimTestBoard board;
    ASSERT_TRUE(board.up());
    ASSERT_EQ(0, VDSP_Init());
    ASSERT_EQ(0, VDSP_OpenDevice(g_uiDevID, nullptr));
    vdsp_initPassThruChannel();

    PAR_ARGUMENTS a;
    // Both PHYs get a different value in the same register, so reading 0x2222 proves that LAN 2 is
    // PHY 1 of the model. The model takes decimal register numbers, the console hexadecimal ones:
    // 31 is 1f.
    ASSERT_EQ("ok 0x2222", board.ctl("dsp phy 1 31 0x2222"));
    ASSERT_EQ("ok 0x1111", board.ctl("dsp phy 2 31 0x1111"));
    parse(&a, "phy get 1f");
    mnt_ProcPhyReg(&a);
    std::string out = con.output();
    EXPECT_NE(std::string::npos, out.find(" mdio read about lan2\n\r [0x1f] : 0x2222\n\r")) << out;
    EXPECT_EQ(std::string::npos, out.find("[Registers]")) << out;

    // 20 is hexadecimal, that is 32, one past the last register 0x1f; such an offset lists all
    // registers, just like a missing one.
    for (const char* line : {"phy get", "phy get 20"}) {
        parse(&a, line);
        mnt_ProcPhyReg(&a);
        out = con.output();
        EXPECT_NE(std::string::npos, out.find(" mdio read about lan2\n\r [Registers] : values\n\r [0x00] : 0x")) << out;
        EXPECT_NE(std::string::npos, out.find(" [0x1f] : 0x2222\n\r")) << out;
        // Registers 0x00 to 0x1f make 32 lines; the heading does not match because "values"
        // follows its colon.
        EXPECT_EQ(32u, count(out, " : 0x")) << line;
    }

    parse(&a, "phy set 4 61");
    mnt_ProcPhyReg(&a);
    // A successful write prints nothing, so the model is asked for the result; 61 was read as
    // hexadecimal 0x61.
    EXPECT_EQ("", con.output());
    EXPECT_EQ("ok 0x0061", board.ctl("dsp phy 1 4"));
    // Without a value the command prints its usage and must not write, so the 0x0061 from before
    // has to survive.
    parse(&a, "phy set 4");
    mnt_ProcPhyReg(&a);
    EXPECT_NE(std::string::npos, con.output().find(" usage : phy get|set hex-reg-offset hex-val lan-id(1/2)\n\r"));
    EXPECT_EQ("ok 0x0061", board.ctl("dsp phy 1 4"));
    VDSP_Close();
}

} // namespace
