// The transport's device list and its results, over a fake adapter in place of the DSPE one
// (the interface table's row is swapped for the test).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vdsp/gtl.h"
#include "vdsp/ut_log.h"

// Runs the transport's calls against a fake adapter and checks their results, the adapter's call
// counts and the printed trace. Before each test SetUp puts fakeInit in row 0 of the interface
// table and resets g_fake; GTL_Init then reaches fakeInit, which hands over the operations that
// later opens, writes, closes and shutdowns go through. The fakes count calls and record
// arguments, so a refused call shows as an error code with an unchanged count. TearDown stops a
// transport left running and puts the row back, because table and transport are global.
extern GtlItfRow astItfList[];

namespace {

// lastBootMode starts at 99, so the 0 read after opening device 0 must have come from the open
// call.
struct Fake {
    int inits = 0, opens = 0, closes = 0, writes = 0, shutdowns = 0;
    i32 initResult = 0;
    u32 lastBootMode = 99;
    GtlDspeItfInfo lastInfo{};
} g_fake;

int g_handle;

i32 fakeOpen(u32, void* info, u32 bootMode, void** handle)
{
    g_fake.opens++;
    g_fake.lastBootMode = bootMode;
    std::memcpy(&g_fake.lastInfo, info, sizeof g_fake.lastInfo);
    *handle = &g_handle;
    return 0;
}
i32 fakeClose(void*)
{
    g_fake.closes++;
    return 0;
}
i32 fakeReset(void*) { return 0; }
i32 fakeWrite(void* h, GtlMsg*)
{
    g_fake.writes++;
    // Succeeds only with the handle fakeOpen gave out, so a write that returns 0 also proves that
    // the transport kept the handle and passed it on.
    return h == &g_handle ? 0 : -1;
}
i32 fakeShutdown()
{
    g_fake.shutdowns++;
    return 0;
}
i32 fakeInit(GtlReadCb, GtlAdapterOps* ops, GtlDevEntry*, u32)
{
    g_fake.inits++;
    *ops = {fakeOpen, fakeClose, fakeReset, fakeWrite, fakeShutdown};
    return g_fake.initResult;
}

i32 onRead(u32, GtlMsg*) { return 0; }

class Gtl : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = astItfList[0].init;
        astItfList[0].init = fakeInit;
        g_fake = Fake{};
    }
    void TearDown() override
    {
        // A test may end with the transport started, as the failed-start test does; without this
        // stop the next GTL_Init would return GTL_ERR_ALREADY_INIT.
        if (bGtlInit)
            GTL_Shutdown();
        astItfList[0].init = saved_;
    }
    GtlAdapterInit saved_;
};

std::string captured(std::function<void()> f)
{
    // Google Test allows one stdout capture at a time, so f must not call captured itself.
    testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

} // namespace

TEST_F(Gtl, StartOpenWriteAndTheirRefusals)
{
    u8 msgFifo[8] = {8, 1, 0, 6, 0x40, 0, 0, 0};
    GtlMsg m{3, 8, 0xFFFF, 0, 8, msgFifo};
    EXPECT_EQ(GTL_ERR_NOT_INIT, GTL_Write(0, &m));
    EXPECT_EQ(GTL_ERR_NULL, GTL_Init(nullptr));
    ASSERT_EQ(0, GTL_Init(onRead));
    EXPECT_EQ(1, g_fake.inits);
    EXPECT_EQ(GTL_ERR_ALREADY_INIT, GTL_Init(onRead)); // changes nothing
    EXPECT_EQ(1, g_fake.inits);

    EXPECT_EQ(0, GTL_Open(0));
    EXPECT_EQ(0u, g_fake.lastBootMode);
    EXPECT_EQ(0x1E, g_fake.lastInfo.deviceMac[5]);
    EXPECT_STREQ("eth1", g_fake.lastInfo.ifName);
    EXPECT_EQ(400, g_fake.lastInfo.channels);
    EXPECT_EQ(GTL_ERR_ALREADY_OPEN, GTL_Open(0));
    EXPECT_EQ(GTL_ERR_NO_DEVICE, GTL_Open(12));

    const struct {
        u32 dev;
        i32 rc;
    } writes[] = {{0, 0}, {3, GTL_ERR_NOT_OPEN}, {12, GTL_ERR_NO_DEVICE}};
    for (const auto& w : writes)
        EXPECT_EQ(w.rc, GTL_Write(w.dev, &m)) << "device " << w.dev;
    EXPECT_EQ(GTL_ERR_NULL, GTL_Write(0, nullptr));
    // Of the four writes since the open, only the one to device 0 got as far as the adapter.
    EXPECT_EQ(1, g_fake.writes);

    GtlDspeItfInfo info{};
    GtlItfQuery q{0, 0, &info, 0, 0};
    // Device 5 was never opened: the query needs only a started transport.
    EXPECT_EQ(0, GTL_QueryInterface(5, &q));
    EXPECT_EQ(1u, q.bootMode);
    EXPECT_EQ(400, q.channels);
    EXPECT_EQ(0x5A, info.deviceMac[5]);
    EXPECT_STREQ("eth0", info.ifName);
    q.itfInfo = nullptr;
    EXPECT_EQ(GTL_ERR_NULL, GTL_QueryInterface(5, &q));

    EXPECT_EQ(0, GTL_Reset(0));
    EXPECT_EQ(0, GTL_Close(0));
    EXPECT_EQ(GTL_ERR_NOT_OPEN, GTL_Close(0));
    EXPECT_EQ(0, GTL_Shutdown());
    EXPECT_EQ(1, g_fake.shutdowns);
    EXPECT_EQ(GTL_ERR_NOT_INIT, GTL_Shutdown());
    // Still 1: neither the refused second close nor the shutdown closes device 0 again.
    EXPECT_EQ(1, g_fake.closes);

    // A device still open at the shutdown is closed by it.
    ASSERT_EQ(0, GTL_Init(onRead));
    ASSERT_EQ(0, GTL_Open(0));
    EXPECT_EQ(0, GTL_Shutdown());
    EXPECT_EQ(2, g_fake.closes);
}

TEST_F(Gtl, AFailedAdapterStartLeavesTheTransportStopped)
{
    g_fake.initResult = -69001;
    std::string out = captured([] { EXPECT_EQ(-69001, GTL_Init(onRead)); });
    EXPECT_NE(std::string::npos, out.find("Failed to initialize GTL Adapter\n"));
    EXPECT_FALSE(bGtlInit);
    g_fake.initResult = 0;
    // A second start succeeds instead of returning GTL_ERR_ALREADY_INIT, so the failed one left
    // nothing behind.
    EXPECT_EQ(0, GTL_Init(onRead));
}

TEST_F(Gtl, AnInterfaceWithoutAnAddressKeepsTheDefaultHostMac)
{
    // This test's namespace has neither eth0 nor eth1.
    aucSeverity_g[UT_MOD_APP] = 4;
    std::string out = captured([] { USR_QueryDeviceEnumerate(); });
    aucSeverity_g[UT_MOD_APP] = 6;
    const u8 dflt[6] = {0x00, 0x00, 0x0A, 0x01, 0xB7, 0xDA};
    EXPECT_EQ(0, std::memcmp(dflt, astDSPEUserData[0].hostMac, 6));
    EXPECT_NE(std::string::npos, out.find("GetHostMac returned FAILURE so using default HostMAC\n"));
    // The bytes are printed in hex without leading zeros: 0x0A appears as "a", 0x01 as "1".
    EXPECT_NE(std::string::npos, out.find("Devid = 0 Host Mac = 0 0 a 1 b7 da Devid = 1 "));
    EXPECT_EQ(&astDSPEUserData[1], astDSPEUserData[0].next);
    EXPECT_EQ(nullptr, astDSPEUserData[9].next);

    const struct {
        u8 type;
        u32 channels;
    } rows[] = {{0, 400}, {1, 400}, {2, 256}, {3, 0}};
    for (const auto& r : rows)
        EXPECT_EQ(r.channels, GetDefaultMaxChnls(r.type)) << int(r.type);
}

TEST_F(Gtl, MessageTraceOnlyForHostOrderMessagesAndTheTransportLevel)
{
    u8 fifo[40];
    for (int i = 0; i < 40; i++)
        fifo[i] = (u8)i;
    GtlMsg m{3, 40, 2, 0, 40, fifo};
    EXPECT_EQ("", captured([&] { printMessage(&m); }));
    aucSeverity_g[UT_MOD_TRANSPORT] = 1;
    std::string out = captured([&] { printMessage(&m); });
    m.flags = 2;
    std::string none = captured([&] { printMessage(&m); });
    aucSeverity_g[UT_MOD_TRANSPORT] = 6;
    // The header shows flags, length, channel and the fourth field in hex, so the length 40 reads
    // 0028. The thirtieth byte is 29, or 1d, hence no 1e may follow.
    EXPECT_EQ(0u, out.find("msg_id:0003, param1:0028, param2:0002, param3:0000\n00 01 02 "));
    EXPECT_NE(std::string::npos, out.find("1d \n\n")); // 30 bytes at most
    EXPECT_EQ(std::string::npos, out.find("1e "));
    EXPECT_EQ("", none);
}
