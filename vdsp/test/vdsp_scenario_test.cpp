// The library's API end to end against simboard's DSP model: start, device open, connection
// creation on a fresh device, the device's IP service, enable, a loop of two connections,
// disable and destroy, and 300 requests in a row on one channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/sim_test_board.h"
#include "vdsp/test/dsp_board_suite.h"
#include "vdsp/dmgr.h"
#include "vdsp/mspcmds.h"
#include "vdsp/vdsp_api.h"
#include "vdsp/vdsp_api_media.h"

namespace {

std::string ctl(const std::string& c) { return DspBoardSuite::board_->ctl(c); }

std::vector<u8> command(u8 cls, u16 fcode, std::vector<u16> words)
{
    std::vector<u8> c = {(u8)(8 + 2 * words.size()), 0, 0, cls, (u8)fcode, (u8)(fcode >> 8), 0, 0};
    for (u16 w : words) {
        c.push_back((u8)w);
        c.push_back((u8)(w >> 8));
    }
    while (c.size() % 4)
        c.push_back(0);
    c.insert(c.end(), {0, 0, 0, 0});
    return c;
}

i32 pass(u32 id, u8 level, u8 cls, u16 fcode, std::vector<u16> words = {})
{
    std::vector<u8> f = command(cls, fcode, words);
    GtlMsg m{3, (u16)f.size(), 0, 0, (u32)f.size(), f.data()};
    return VDSP_PassThru(id, level, &m, nullptr, nullptr, nullptr);
}

std::string connState(u32 conId)
{
    VdspChannel* c = DMGR_GetConnection(conId);
    return c ? ctl("dsp conn " + std::to_string(c->mspChannel)) : "none";
}

class Scenario : public DspBoardSuite {
protected:
    static void SetUpTestSuite() { upBoard(); }
};

} // namespace

TEST_F(Scenario, ConnectionLifeCycle)
{
    ASSERT_EQ(0, VDSP_Init());
    stVDSPConfig_g.responseTime = 2;
    ASSERT_EQ(0, VDSP_OpenDevice(0, nullptr));
    EXPECT_EQ(VDSP_STATUS_ALREADY_OPEN, VDSP_OpenDevice(0, nullptr));

    // A fresh device: multi-command mode and SPU feature first, then the channel and its batch.
    ASSERT_EQ("ok", ctl("dsp rx clear"));
    ASSERT_EQ(0, VDSP_CreateConnection(0, 1, VDSP_CHNL_VOIP, 5, 0, nullptr, nullptr));
    VdspChannel* c1 = DMGR_GetConnection(1);
    ASSERT_NE(nullptr, c1);
    EXPECT_NE(std::string::npos, ctl("dsp rx").find("ffff:010a,0013,0010")) << ctl("dsp rx");
    char want[64];
    std::snprintf(want, sizeof want, "%04x:8001,8000,8090,8005,805b,8002,8092", c1->mspChannel);
    EXPECT_NE(std::string::npos, ctl("dsp rx").find(want)) << ctl("dsp rx");
    std::string s1 = connState(1);
    EXPECT_NE(std::string::npos, s1.find("type=2 slot=5 voice=1")) << s1;
    EXPECT_NE(std::string::npos, s1.find(" 8090=")) << s1;

    ASSERT_EQ("ok", ctl("dsp rx clear"));
    ASSERT_EQ(0, VDSP_CreateConnection(0, 2, VDSP_CHNL_VOIP, 6, 0, nullptr, nullptr));
    VdspChannel* c2 = DMGR_GetConnection(2);
    ASSERT_NE(nullptr, c2);
    EXPECT_NE(c1->mspChannel, c2->mspChannel);
    EXPECT_EQ(std::string::npos, ctl("dsp rx").find("010a")) << "multi-command mode goes once";

    // Without the device's IP service enabling fails; the alternative service lets it pass.
    EXPECT_EQ(-68022, VDSP_EnableConnection(1, nullptr));
    ASSERT_EQ(0, pass(0, VCORE_LEVEL_DEVICE, MSP_CLASS_DEVICE, 0x0500, {1}));
    EXPECT_EQ(0, VDSP_EnableConnection(1, nullptr));
    EXPECT_EQ(0, VDSP_EnableConnection(2, nullptr));

    // The loop of the two connections inside the DSP.
    EXPECT_EQ(0, VDSP_Loopback(1, 2, 7, nullptr));
    EXPECT_NE(std::string::npos, connState(1).find("thc=1 loop=6")) << connState(1);
    EXPECT_NE(std::string::npos, connState(2).find("thc=1")) << connState(2);

    EXPECT_EQ(0, VDSP_DisableConnection(1, nullptr));
    EXPECT_EQ(0, VDSP_DisableConnection(2, nullptr));
    u16 m1 = c1->mspChannel;
    EXPECT_EQ(0, VDSP_DestroyConnection(1, nullptr));
    EXPECT_EQ(0, VDSP_DestroyConnection(2, nullptr));
    EXPECT_EQ(nullptr, DMGR_GetConnection(1));
    EXPECT_EQ("ok free", ctl("dsp conn " + std::to_string(m1)));
    EXPECT_EQ(VDSP_ERR_INVALID_CONNID, VDSP_DestroyConnection(1, nullptr));

    // The other IP service: 0x0302, after which a connection needs its IP header (0x9000).
    ASSERT_EQ(0, VDSP_CreateConnection(0, 3, VDSP_CHNL_VOIP, 7, 1, nullptr, nullptr));
    ASSERT_EQ(0, pass(0, VCORE_LEVEL_DEVICE, MSP_CLASS_DEVICE, 0x0302, {1}));
    EXPECT_EQ(-68022, VDSP_EnableConnection(3, nullptr));
    std::vector<u16> hdr(15, 0);
    hdr[0] = 0x0100;
    hdr[1] = 0xB845;
    ASSERT_EQ(0, pass(3, VCORE_LEVEL_CONNECTION, MSP_CLASS_CHANNEL, 0x9000, hdr));
    EXPECT_EQ(0, VDSP_EnableConnection(3, nullptr));

    // 300 requests in a row on one channel: the index wraps after 255 and every answer matches.
    VdspChannel* c3 = DMGR_GetConnection(3);
    u32 first = c3->seqIndex;
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(0, pass(3, VCORE_LEVEL_CONNECTION, MSP_CLASS_CHANNEL, 0x8014, {0})) << i;
    EXPECT_EQ((first - 1 + 300) % 255 + 1, c3->seqIndex);
    EXPECT_EQ(0, VDSP_DestroyConnection(3, nullptr));
    EXPECT_EQ(0, VDSP_Close());
    EXPECT_EQ(VDSP_STATUS_NOT_INIT, VDSP_OpenDevice(0, nullptr));
}

// The network identity in its order, a tone, and the switch-over to T.38, which re-creates the
// channel under another number on the same time slot.
TEST_F(Scenario, NetworkIdentityToneAndT38)
{
    ASSERT_EQ(0, VDSP_Init());
    stVDSPConfig_g.responseTime = 2;
    ASSERT_EQ(0, VDSP_OpenDevice(0, nullptr));
    const u8 dsp[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E}, relay[6] = {0, 0, 0, 0, 0, 1};
    VdspIpAddrInfo ip{};
    ip.count = 1;
    ip.addrs[0] = 0x0100000A;
    ASSERT_EQ(0, VDSP_SetEthMac(0, VCORE_LEVEL_DEVICE, dsp, relay, nullptr));
    ASSERT_EQ(0, VDSP_SetDeviceIPAddr(0, &ip, nullptr));
    std::string d = ctl("dsp conn 65535");
    EXPECT_NE(std::string::npos, d.find("ipservice=0302")) << d;
    EXPECT_NE(std::string::npos, d.find(" 0100=1,")) << d;
    EXPECT_NE(std::string::npos, d.find(" 0303=a,100")) << d;

    ASSERT_EQ(0, VDSP_CreateConnection(0, 4, VDSP_CHNL_VOIP, 9, 0, nullptr, nullptr));
    VdspChannel* c = DMGR_GetConnection(4);
    ASSERT_NE(nullptr, c);
    VdspConnIpParams hdr{0x02000010, 8002, 0x0100000A, 50000};
    ASSERT_EQ(0, VDSP_SetConnIpParams(4, &hdr, nullptr));
    EXPECT_NE(std::string::npos, connState(4).find(" 9000=")) << connState(4);
    VdspToneDescriptor dial{};
    dial.repetitions = VDSP_REPEAT_FOREVER;
    dial.segments = 1;
    dial.seg[0] = {425, 100, 0, 0, 1000, 0};
    astCountryInfoList_g[0].tones[83] = dial;
    ASSERT_EQ(0, VDSP_StartTone(4, 0, 83, 0, nullptr));
    EXPECT_NE(std::string::npos, connState(4).find("tone=line")) << connState(4);
    ASSERT_EQ(0, VDSP_StopTone(4, 0, nullptr));
    EXPECT_NE(std::string::npos, connState(4).find("tone=off")) << connState(4);

    u16 before = c->mspChannel;
    ASSERT_EQ(0, VDSP_SwitchToT38(4, nullptr, nullptr));
    EXPECT_NE(before, c->mspChannel);
    EXPECT_EQ("ok free", ctl("dsp conn " + std::to_string(before)));
    EXPECT_NE(std::string::npos, connState(4).find("type=7 slot=9")) << connState(4);
    EXPECT_EQ(VDSP_CHNL_FOIP, c->channelType);
    EXPECT_EQ(0, VDSP_DestroyConnection(4, nullptr));
    EXPECT_EQ(0, VDSP_Close());
}
