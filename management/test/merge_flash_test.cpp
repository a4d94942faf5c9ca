// Boot loader and kernel members written into the simulated board's flash, with the move of
// the board's old boot environment to the fixed sectors at the top of flash.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "gateway/gw_startup.h"
#include "management/merge_file.h"
#include "management/test/merge_fixture.h"
#include "platform/bootenv.h"
#include "sim/sim_test_board.h"

namespace {

// Installs merged firmware files on a simulated board and checks the outcome in the raw flash
// image, the boot variables and the printed messages. One board serves the whole suite, so flash
// contents carry over from test to test, while the board issue and the collected print text are
// reset before each. A test wraps its image with Member and Merged, hands it to install, then
// reads the result back through flash, var and TakePrinted.
constexpr u32 kSector = 0x10000;

class MergeFlash : public ::testing::Test {
protected:
    static SimTestBoard* board;
    static void SetUpTestSuite()
    {
        board = new SimTestBoard();
        LI_PrnInitialize(0);
        LI_OpenPrint(0, 2, 262144, 0);
    }
    static void TearDownTestSuite()
    {
        LI_ClosePrint(0);
        delete board;
    }
    void SetUp() override
    {
        ASSERT_TRUE(board->up());
        g_oBoardIssue = 0;
        TakePrinted();
    }
    // Reads the simulator's image file directly instead of asking the flash calls, so a comparison
    // sees what was really stored.
    Bytes flash(u32 addr, u32 n)
    {
        std::ifstream f(board->root() + "/sim/flash.img", std::ios::binary);
        f.seekg(addr);
        Bytes b(n, '\0');
        f.read(&b[0], n);
        return b;
    }
    i32 install(const Bytes& file)
    {
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before DeMergeFile opens it.
        std::ofstream(board->root() + "/home/http/up.rom", std::ios::binary) << file;
        return DeMergeFile("/home/http", "/home/http/up.rom", 1);
    }
    // A variable that cannot be read gives an empty string, the same as one with an empty value.
    std::string var(const char* name)
    {
        char n[256], v[256];
        std::snprintf(n, sizeof n, "%s", name);
        return getbootenv(n, v, -1) == 0 ? v : "";
    }
};
SimTestBoard* MergeFlash::board = nullptr;

// Byte i is i * 13 + seed cut to eight bits: seed 9 gives 9, 22, 35. Seeds 1 and 2 differ at every
// position, so the two neighbour sectors cannot be mistaken for each other.
Bytes Pattern(u32 n, u8 seed)
{
    Bytes b(n, '\0');
    for (u32 i = 0; i < n; i++)
        b[i] = (char)(u8)(i * 13 + seed);
    return b;
}

TEST_F(MergeFlash, BootLoaderMovesTheEnvironmentThenWrites)
{
    i32 env = getflashsectorenv();
    // The sector below the environment is written next, so there must be one. The messages
    // expected below put the environment at 0x20000, sector 2.
    ASSERT_GE(env, 1);
    u32 envAddr = (u32)env * kSector;
    Bytes mac = Pattern(kSector, 1), next = Pattern(kSector, 2);
    ASSERT_EQ((i32)kSector, setflashsectordata(env - 1, kSector, mac.data()));
    ASSERT_EQ((i32)kSector, setflashsectordata(env + 1, kSector, next.data()));
    Bytes envBytes = flash(envAddr, 8192);

    // 70000 is 65536 + 4464, so the loader runs into sector 1, which holds the mac pattern. The
    // checks pass only if that pattern was copied away before the write.
    Bytes loader = Pattern(70000, 9); // one whole sector and part of the next
    EXPECT_EQ(1, install(Merged({Member(MR_ARMBOOT, loader, "armboot")})));
    EXPECT_EQ(loader, flash(0, (u32)loader.size()));
    // The three copies lie packed in the top sector: 8192 bytes at 0x3f0000, 8192 at 0x3f2000,
    // then 16384 at 0x3f4000.
    EXPECT_EQ(mac.substr(0, 8192), flash(0x3f0000, 8192));
    EXPECT_EQ(envBytes, flash(0x3f2000, 8192));
    EXPECT_EQ(next.substr(0, 16384), flash(0x3f4000, 16384));
    EXPECT_EQ(Bytes(16, '\xFF'), flash(envAddr + kSector, 16));
    EXPECT_EQ("bootmsp i", var("bootcmd"));
    EXPECT_EQ("16", var("CSP_sdram_base"));
    EXPECT_EQ("16", var("CSP_sdram_size"));
    std::string text = TakePrinted();
    for (const char* line : {"DeMerge:: Armboot Get Env Addr [0x00020000] \r\n",
                             "DeMerge:: Armboot Update MAC Write success [8192]!! \r\n",
                             "DeMerge:: Armboot Update Config Write success [8192]!! \r\n",
                             "DeMerge:: Armboot Update Config backup Write success [16384]!! \r\n",
                             "DeMerge:: Erase old env backup sector [0x00030000:16]!! \r\n",
                             "DeMerge:: ARM Boot write [0x00000000] size 65536 \r\n",
                             "DeMerge:: ARM Boot write [0x00010000] size 4464 \r\n",
                             "DeMerge:: ARM Boot Update Success!! \r\n", "DeMergeFile: update, boot=1, kernel=0\n\r"})
        EXPECT_NE(std::string::npos, text.find(line)) << line;
}

TEST_F(MergeFlash, KernelWrittenAtItsAddress)
{
    // Three full sectors and 100 bytes: the last piece lands at 0x80000 + 0x30000 = 0xb0000, as
    // the message must say.
    Bytes kernel = Pattern(3 * kSector + 100, 4);
    EXPECT_EQ(1, install(Merged({Member(MR_KERNEL, kernel, "kernel")})));
    EXPECT_EQ(kernel, flash(0x80000, (u32)kernel.size()));
    std::string text = TakePrinted();
    EXPECT_NE(std::string::npos, text.find("DeMerge:: Kernel Flash write [0x000b0000] size 100 \r\n"));
    EXPECT_NE(std::string::npos, text.find("DeMerge:: Kernel Flash Update Success!! \r\n"));
    EXPECT_NE(std::string::npos, text.find("DeMergeFile: update, boot=0, kernel=1\n\r"));
}

// Each image stays in its own area: nothing is written when it would not fit.
TEST_F(MergeFlash, OversizedImagesRefused)
{
    // Each length is one byte more than its area holds: 0x3f0000 - 0x80000 is 3604480, and 0x20000
    // is 131072.
    struct Row {
        const char* name;
        u16 type;
        u32 length;
        const char* text;
    } rows[] = {
        {"kernel into the environment sectors", MR_KERNEL, 0x3f0000 - 0x80000 + 1,
         "DeMerge::Kernel Flash Update Fail!! [0 <==> 3604481] \r\n"},
        {"boot loader over the live environment", MR_ARMBOOT, 0x20000 + 1,
         "DeMerge:: ARM Boot Update Fail!! [0 <==> 131073] \r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes before = flash(row.type == MR_KERNEL ? 0x80000 : 0, 64);
        EXPECT_EQ(0, install(Merged({Member(row.type, Bytes(row.length, 'K'), "img")})));
        EXPECT_NE(std::string::npos, TakePrinted().find(row.text));
        EXPECT_EQ(before, flash(row.type == MR_KERNEL ? 0x80000 : 0, 64));
    }
    EXPECT_EQ("10.10.10.253", var("ipaddr")); // the live environment is intact
}

} // namespace
