// The boot of a DSP on interfaces 1 and 2 over the fake adapter, command by command and byte
// for byte: the boot loader's set-up, the zero fills of code and data (interface 1), the
// download of the image's parts (interface 2 with its own download sub-command), the memory
// fill of the zero-initialised area (interface 2), the checksum, the start and "supervisor
// ready".
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vdsp/test/fake_dsp.h"
#include "vdsp/vcore_boot.h"

using namespace fake;

namespace {

void put32(std::vector<u8>& v, size_t at, u32 x)
{
    for (int i = 0; i < 4; i++)
        v[at + i] = (u8)(x >> (8 * i));
}

const u32 kBase = 0x09000000;
const u32 kZeroInit = 0x40;

// An AIF image: header, code, data, and one extra section named CHECKSUM of 8 bytes whose
// first word is the checksum address.
std::vector<u8> image(u32 code, u32 data)
{
    std::vector<u8> img(128 + code + data + 44 + 8, 0);
    put32(img, 12, 0x10);
    put32(img, 20, code);
    put32(img, 24, data);
    put32(img, 32, kZeroInit);
    put32(img, 40, kBase);
    u32 sec = 128 + code + data;
    put32(img, 56, sec);
    for (u32 i = 0; i < code + data; i++)
        img[128 + i] = (u8)(i * 7 + 3);
    put32(img, sec, 0);
    put32(img, sec + 4, kBase + 0x1000);
    put32(img, sec + 8, 8);
    std::memcpy(&img[sec + 12], "CHECKSUM", 8);
    put32(img, sec + 44, kBase + 0x1000);
    put32(img, sec + 48, 0xA5A5A5A5);
    return img;
}

// A boot-loader command as written: index, 0, class 4, type, function code 0, the words
// big-endian, then the data as it stands, padded to whole words.
std::vector<u8> brm(u8 type, std::vector<u16> words, const u8* data = nullptr, u32 n = 0)
{
    std::vector<u8> c = {0, 0, 4, type, 0, 0};
    for (u16 w : words) {
        c.push_back((u8)(w >> 8));
        c.push_back((u8)w);
    }
    c.insert(c.end(), data, data + n);
    if (c.size() % 2)
        c.push_back(0);
    return c;
}

std::mutex g_lock;
std::vector<i32> g_status;
void onBoot(u32, u8, i32 status, void*, u32, u32)
{
    std::lock_guard<std::mutex> l(g_lock);
    g_status.push_back(status);
}

std::vector<Sent> takeHeld()
{
    std::lock_guard<std::mutex> l(st().lock);
    std::vector<Sent> h = st().held;
    st().held.clear();
    return h;
}

class BootItf : public FakeDspSuite<2> {
protected:
    void SetUp() override
    {
        resetFake();
        takeHeld();
        setMode(DMGR_SUPERVISOR, HOLD);
        std::lock_guard<std::mutex> l(g_lock);
        g_status.clear();
    }
    void TearDown() override
    {
        VdspDevice* d = DMGR_GetDevice(0);
        d->itfType = GTL_ITF_DSPE;
        d->state = DMGR_DEV_UP;
        d->downloadBlock = 1360;
        resetFake();
        takeHeld();
    }
    // Starts the boot of device 0 as interface itf; then answers every boot-loader command
    // (failAt's answer refusing), and "supervisor ready" after the start.
    // The commands written, with their index cleared.
    std::vector<std::vector<u8>> boot(u32 itf, const std::vector<u8>& img, u32 block, int failAt = -1)
    {
        VdspDevice* d = DMGR_GetDevice(0);
        d->itfType = itf;
        d->state = DMGR_DEV_NOT_BOOTED;
        d->downloadBlock = block;
        VdspRequest r{1, onBoot};
        EXPECT_EQ(VDSP_STATUS_IN_PROGRESS, VDSP_BootDevice(0, img.data(), (u32)img.size(), &r));
        std::vector<std::vector<u8>> out;
        for (int guard = 0; guard < 64; guard++) {
            std::vector<Sent> h = takeHeld();
            if (h.empty())
                break;
            EXPECT_EQ(1u, h.size());
            std::vector<u8> f = h[0].fifo;
            u8 index = f[0];
            f[0] = 0;
            out.push_back(f);
            bool fail = failAt == (int)out.size() - 1;
            // A refusal: an answer of another type than the boot loader's.
            deliver(0, {index, 0, 4, (u8)(fail ? 0x13 : 0x14), 0, 0, 0, 0}, GTL_MSG_VALID);
            if (!fail && f[3] == BRM_START)
                deliver(DMGR_SUPERVISOR, {10, 0, 0xD4, 3, 0, 0, 0, 0, 0xFF, 0xFF});
        }
        return out;
    }
    i32 status()
    {
        std::lock_guard<std::mutex> l(g_lock);
        return g_status.size() == 1 ? g_status[0] : 1;
    }
};

} // namespace

TEST_F(BootItf, InterfaceOneZeroFillsCodeAndDataAndDownloadsThem)
{
    std::vector<u8> img = image(21, 10);
    const u8* code = &img[128];
    const u8* data = &img[128 + 21];
    const u8* sec = &img[128 + 31 + 44];
    std::vector<std::vector<u8>> want = {
        brm(BRM_SET_CLOCK, {20}),
        brm(BRM_ARM_CLOCK, {3}),
        brm(BRM_SDRAM, {0xD2DB, 234, 1950, 10}),
        brm(BRM_SDRAM2, {0, 0, 0, 0}),
        brm(BRM_CS, {0, 0, 0, 0}),
        brm(BRM_ZERO_FILL, {0x0900, 0x0000, 0, 21}),
        brm(BRM_DOWNLOAD, {0x0900, 0x0000, 21}, code, 21),
        brm(BRM_ZERO_FILL, {0x0900, 21, 0, 10}),
        brm(BRM_DOWNLOAD, {0x0900, 21, 10}, data, 10),
        brm(BRM_DOWNLOAD, {0x0900, 0x1000, 8}, sec, 8),
        brm(BRM_CHECKSUM, {0x0900, 0x1000}),
        brm(BRM_START, {0x0900, 0x0010}),
    };
    std::vector<std::vector<u8>> got = boot(GTL_ITF_PCI, img, 0xFFF0);
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(want[i], got[i]) << "command " << i;
    EXPECT_EQ(0, status());
    EXPECT_EQ((u32)DMGR_DEV_UP, DMGR_GetDevice(0)->state);
}

TEST_F(BootItf, InterfaceTwoDownloadsWithItsOwnCommandAndFillsTheZeroArea)
{
    std::vector<u8> img = image(600, 10);
    const u8* code = &img[128];
    const u8* data = &img[128 + 600];
    const u8* sec = &img[128 + 610 + 44];
    std::vector<std::vector<u8>> want = {
        brm(BRM_POS, {2}),
        brm(BRM_SDRAM, {0xD2DB, 234, 1950, 10}),
        brm(BRM_POS, {7, 0x0900, 0x0000, 500}, code, 500),
        brm(BRM_POS, {7, 0x0900, 500, 100}, code + 500, 100),
        brm(BRM_POS, {7, 0x0900, 600, 10}, data, 10),
        brm(BRM_POS, {7, 0x0900, 0x1000, 8}, sec, 8),
        brm(BRM_POS, {4, 0x0900, 610, 0, kZeroInit}),
        brm(BRM_CHECKSUM, {0x0900, 0x1000}),
        brm(BRM_START, {0x0900, 0x0010}),
    };
    std::vector<std::vector<u8>> got = boot(GTL_ITF_POS, img, 500);
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(want[i], got[i]) << "command " << i;
    EXPECT_EQ(0, status());
    EXPECT_EQ((u32)DMGR_DEV_UP, DMGR_GetDevice(0)->state);
}

TEST_F(BootItf, RefusedStepsEndTheBoot)
{
    const struct Row {
        const char* name;
        u32 itf;
        int failAt;
        size_t commands;
        i32 want;
    } rows[] = {
        {"PLL set-up refused", GTL_ITF_POS, 0, 1, VDSP_STATUS_BOOT_PLL},
        {"data zero fill refused", GTL_ITF_PCI, 7, 8, -68013},
        {"memory fill refused", GTL_ITF_POS, 5, 6, -68013},
    };
    for (const Row& r : rows) {
        {
            std::lock_guard<std::mutex> l(g_lock);
            g_status.clear();
        }
        std::vector<std::vector<u8>> got = boot(r.itf, image(21, 10), r.itf == GTL_ITF_POS ? 500 : 0xFFF0, r.failAt);
        EXPECT_EQ(r.commands, got.size()) << r.name;
        EXPECT_EQ(r.want, status()) << r.name;
        EXPECT_EQ((u32)DMGR_DEV_NOT_BOOTED, DMGR_GetDevice(0)->state) << r.name;
    }
}

TEST(PosDownload, OnlyOnInterfaceTwo)
{
    VdspDevice d{};
    d.itfType = GTL_ITF_DSPE;
    VdspChannel sup{};
    sup.device = &d;
    const u8 bytes[2] = {1, 2};
    EXPECT_EQ(VDSP_STATUS_ALREADY_INIT, VCORE_POSDownload(&sup, 0, bytes, 2));
    d.itfType = GTL_ITF_POS;
    EXPECT_EQ(VDSP_ERR_INVALID, VCORE_POSDownload(&sup, 0, nullptr, 2));
}
