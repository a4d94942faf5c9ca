// Device boot, memory dump and device close against simboard's DSP model: device 0 runs and
// refuses a boot; device 1 gets its MAC, an AIF image in download blocks and its start, and
// a dump reads the image back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sim/sim_test_board.h"
#include "vdsp/test/dsp_board_suite.h"
#include "vdsp/dmgr.h"
#include "vdsp/vcore_boot.h"
#include "vdsp/vdsp_api.h"

namespace {

std::string ctl(const std::string& c) { return DspBoardSuite::board_->ctl(c); }

void put32(std::vector<u8>& v, size_t at, u32 x)
{
    for (int i = 0; i < 4; i++)
        v[at + i] = (u8)(x >> (8 * i));
}

// An AIF image: the header, code, data and one extra section named CHECKSUM.
std::vector<u8> image(u32 code, u32 data, u32 base)
{
    std::vector<u8> img(128 + code + data + 44 + 8, 0);
    put32(img, 12, 0x10);
    put32(img, 20, code);
    put32(img, 24, data);
    put32(img, 40, base);
    u32 sec = 128 + code + data;
    put32(img, 56, sec);
    for (u32 i = 0; i < code + data; i++)
        img[128 + i] = (u8)(i * 7 + 3);
    put32(img, sec, 0);
    put32(img, sec + 4, base + 0x1000);
    put32(img, sec + 8, 8);
    std::memcpy(&img[sec + 12], "CHECKSUM", 8);
    put32(img, sec + 44, base + 0x1000);
    return img;
}

class Boot : public DspBoardSuite {
protected:
    static void SetUpTestSuite()
    {
        upBoard(true);
        startLibrary(2, false);
    }
};

} // namespace

TEST_F(Boot, RunningDeviceRefusesBoot)
{
    ASSERT_EQ(0, VDSP_OpenDevice(0, nullptr));
    std::vector<u8> img = image(100, 0, 0x09000000);
    EXPECT_EQ(-68016, VDSP_BootDevice(0, img.data(), (u32)img.size(), nullptr));
    EXPECT_EQ(-68016, VDSP_AssignBootMAC(0, nullptr));
}

TEST_F(Boot, BootThenDumpThenClose)
{
    ASSERT_EQ(0, VDSP_OpenDevice(1, nullptr));
    VdspDevice* dev = DMGR_GetDevice(1);
    ASSERT_NE(nullptr, dev);
    EXPECT_EQ(0u, dev->state);
    std::vector<u8> img = image(2000, 100, 0x09000000);

    // Without its MAC nothing goes out.
    EXPECT_EQ(-68039, VDSP_BootDevice(1, img.data(), (u32)img.size(), nullptr));
    EXPECT_EQ(-68005, VDSP_BootDevice(1, nullptr, 10, nullptr));
    EXPECT_EQ("ok mac=0 running=0 blocks=- reads=0 memory=0", ctl("dsp boot 1"));

    ASSERT_EQ(0, VDSP_AssignBootMAC(1, nullptr));
    EXPECT_EQ(5u, dev->state);
    EXPECT_EQ(-68039, VDSP_AssignBootMAC(1, nullptr));

    ASSERT_EQ(0, VDSP_BootDevice(1, img.data(), (u32)img.size(), nullptr));
    EXPECT_EQ(3u, dev->state);
    EXPECT_EQ("ok mac=1 running=1 blocks=1360,640,100,8 reads=0 memory=2108", ctl("dsp boot 1"));
    EXPECT_EQ(-68016, VDSP_BootDevice(1, img.data(), (u32)img.size(), nullptr));

    const struct {
        u8 area;
        u32 offset;
        i32 want;
    } refusals[] = {{3, 0, -68025}, {1, 0x2000, -68026}};
    std::vector<u8> buf(4096, 0xEE);
    u32 got = 0, last = 0;
    for (const auto& r : refusals)
        EXPECT_EQ(r.want, VDSP_GetCoreDump(1, r.area, buf.data(), 4096, &got, r.offset, &last))
            << "area " << (int)r.area << " offset " << r.offset;
    EXPECT_EQ(-68005, VDSP_GetCoreDump(1, 1, nullptr, 4096, &got, 0, &last));

    // The running device is closed, opened and prepared; the area's first 4096 bytes come in
    // chunks of at most 1400 bytes.
    ASSERT_EQ(0, VDSP_GetCoreDump(1, 1, buf.data(), 4096, &got, 0, &last));
    EXPECT_EQ(4096u, got);
    EXPECT_EQ(0u, last);
    dev = DMGR_GetDevice(1);
    ASSERT_NE(nullptr, dev);
    EXPECT_EQ(1u, dev->state);
    EXPECT_NE(std::string::npos, ctl("dsp boot 1").find("reads=3")) << ctl("dsp boot 1");
    EXPECT_TRUE(std::equal(img.begin() + 128, img.begin() + 128 + 2100, buf.begin())) << "code and data read back";
    EXPECT_EQ(0, buf[2100]);

    ASSERT_EQ(0, VDSP_GetCoreDump(1, 1, buf.data(), 4096, &got, 4096, &last));
    EXPECT_EQ(4096u, got);
    EXPECT_EQ(1u, last);
    // The extra section was loaded at base + 0x1000, where the second part begins.
    EXPECT_TRUE(std::equal(img.begin() + 128 + 2100 + 44, img.end(), buf.begin())) << "the CHECKSUM section";

    EXPECT_EQ(-68007, VDSP_CloseDevice(1, 1));
    EXPECT_EQ(0, VDSP_CloseDevice(1, 0));
    EXPECT_EQ(nullptr, DMGR_GetDevice(1));
    EXPECT_EQ(-68001, VDSP_GetCoreDump(1, 1, buf.data(), 4096, &got, 0, &last));
    EXPECT_EQ(-68001, VDSP_CloseDevice(1, 0));
}

TEST_F(Boot, ImageBeyondItsSizeIsRefused)
{
    ASSERT_EQ(0, VDSP_OpenDevice(2, nullptr));
    ASSERT_EQ(0, VDSP_AssignBootMAC(2, nullptr));
    std::vector<u8> img = image(200, 0, 0x09000000);
    put32(img, 20, 100000); // code larger than the image
    EXPECT_EQ(-68010, VDSP_BootDevice(2, img.data(), (u32)img.size(), nullptr));
    EXPECT_EQ(0u, DMGR_GetDevice(2)->state);
    // A section chain that points back on itself is refused, not followed for ever.
    ASSERT_EQ(0, VDSP_AssignBootMAC(2, nullptr));
    img = image(200, 0, 0x09000000);
    put32(img, 128 + 200, 128 + 200);
    EXPECT_EQ(-68010, VDSP_BootDevice(2, img.data(), (u32)img.size(), nullptr));
}
