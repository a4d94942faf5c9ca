// The command builders: arguments to the bytes that go to the DSP, range checks, batches.
// Writes are refused by the fake adapter so that each command is only recorded, never answered.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/board_state.h"
#include "vdsp/mspcmds.h"
#include "vdsp/test/fake_dsp.h"
#include "vdsp/vcore_conf.h"
#include "vdsp/vcore_recplay.h"

using namespace fake;

namespace {

// Checks the exact bytes each command builder produces by calling it and reading back what reached
// the fake adapter. The suite starts the library once and shares one VoIP connection on channel
// 20; SetUp sets that channel and the supervisor to refuse, and the fake records a write before it
// refuses it. A builder given no batch message sends at once and returns the adapter's error,
// while one given a batch appends to it and sends nothing. The connection's parameters carry over
// from test to test, whereas the record and the VLAN, priority and DSCP globals are reset.
const u16 kCh = 20;

class Builders : public ::testing::Test {
protected:
    static void SetUpTestSuite() { lib_ = new Library(2); }
    static void TearDownTestSuite()
    {
        delete lib_;
        lib_ = nullptr;
    }
    void SetUp() override
    {
        // Made by whichever test runs first and then reused, so a test must set the parameters it
        // depends on and not assume the defaults.
        if (!conn_)
            conn_ = lib_->channel(kCh, 500);
        setMode(kCh, REFUSE);
        setMode(DMGR_SUPERVISOR, REFUSE);
        // Taken only after the setMode calls: they lock the same mutex, which is not recursive, so
        // an earlier guard would deadlock.
        std::lock_guard<std::mutex> l(st().lock);
        st().sent.clear();
        // With 0xFFFF the Ethernet header is built without a VLAN tag.
        g_wVlanTag = 0xFFFF;
        g_oPriorityTag = 0;
        g_ucDSCP = 0;
    }
    static Library* lib_;
    static VdspChannel* conn_;
};

Library* Builders::lib_ = nullptr;
VdspChannel* Builders::conn_ = nullptr;

// The cast holds only for a connection of type VDSP_CHNL_VOIP; the FoIP test casts its parameters
// to their own type.
VdspVoipParams* voip(VdspChannel* c) { return static_cast<VdspVoipParams*>(c->params); }

std::string hex(const std::vector<u8>& v)
{
    std::string s;
    // Two digits, a space and the terminating zero fill the four bytes exactly.
    char b[4];
    for (u8 x : v) {
        std::snprintf(b, sizeof b, "%02x ", x);
        s += b;
    }
    return s;
}

// The header of a command, then its parameter bytes (without padding or closing word).
std::vector<u8> H(u8 len, u8 cls, u16 fcode, std::vector<u8> params)
{
    // The index byte stays 0, so byte 1 of the received command must be zeroed before comparing.
    // The function code goes low byte first: 0x8001 becomes 01 80. len is not checked against
    // params, and some rows spell out padding themselves: the fax options have length 14 but 16
    // bytes.
    std::vector<u8> c = {len, 0, 0, cls, (u8)fcode, (u8)(fcode >> 8), 0, 0};
    c.insert(c.end(), params.begin(), params.end());
    return c;
}

} // namespace

TEST_F(Builders, ArgumentsToBytes)
{
    // Static objects are used directly by the row lambdas, not copied by [=]. The fields after the
    // operation form an RTP header. vOn gives the byte 2<<6 | 1<<4 = 0x90, and vCc2 gives 2<<6 |
    // 1<<5 | 2 = 0xA2. Two CSRCs add 8 bytes, so the length grows from 22 to 30.
    static VdspVopena vOff{}, vOn{1, 2, 0, 1, 0, 8, 0x11223344, 0, 0}, vCc2{1, 2, 1, 0, 2, 0, 1, 0xA0B0C0D0, 5};
    // The 9s and the payload type 200 must not matter: for operation 2 the command carries only
    // the operation, so its length is 10 and nothing is refused.
    static VdspVopena vOp2{2, 9, 9, 9, 9, 200, 0, 0, 0};
    static VdspVceopt vce{};
    vce.o[0] = 20;
    vce.o[1] = 2;
    vce.o[2] = 1;
    vce.o[4] = 1;
    vce.o[7] = 1;
    vce.o[8] = 1;
    vce.o[11] = 5;
    vce.o[16] = 3;
    vce.o[19] = 2;
    // Goes out low byte first as 34 12. o22 and o23 share the last word with o22 in the high byte,
    // so they appear as CD AB.
    vce.w20 = 0x1234;
    vce.o22 = 0xAB;
    vce.o23 = 0xCD;
    // The flags read from left to right as binary 101001, which is 0x29, so the first flag lands
    // in bit 5. The pattern is not symmetric: the reverse order would give 0x25.
    static VdspDtmfOpt dtmf{{1, 0, 1, 0, 0, 1}};
    static VdspFaxOpt fax{3, 1, {2, 5, 6, 1, 0, 3, 9}, 0};
    // -6 as a 16-bit two's complement value is 0xFFFA, sent low byte first as FA FF.
    static VdspDgain gain{-6, 12};
    static VdspEchoCancel ec{{1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 7}};
    // The first four values are swapped within each pair, 2 1 4 3, since the first of a pair is
    // the high byte of its word. 63 is the largest value accepted here; 64 is refused in
    // OutOfRangeSendsNothing.
    static VdspRpph rpph{{1, 2, 3, 4}, {63, 2, 3, 4, 5}};
    static VdspToneCtrl tc{{1, 0, 0, 0, 0, 0, 0, 1}};
    static VdspJbopt jb{{40, 20, 200, 1000, 1, 500}};
    static VdspToneRelay tr{{1, 1, 1}};
    static const u8 src[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    static const u8 dst[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    // The first octet sits in the lowest byte of the integer, so 0x0100000A must come out as 10 0
    // 0 1.
    static const u32 addrs[2] = {0x0100000A, 0x0200000A}; // 10.0.0.1, 10.0.0.2
    static const u8 chunk[3] = {7, 8, 9};
    const u8 C = MSP_CLASS_CHANNEL, D = MSP_CLASS_DEVICE;
    const i32 W = GTL_ERR_ADAPTER; // what the refused write gives back
    VdspChannel* c = conn_;
    VdspChannel* sup = &lib_->dev->supervisor;

    // Some lengths depend on the arguments. Loopback 5 adds the other channel and takes 12 bytes,
    // while 3 and 9 take 10, and 9 is sent as 0. The NTE command drops everything after its first
    // value when the fourth argument is 0; otherwise the order is the first value's halves, 5, 7,
    // the second value's halves, then 6. A frame's first chunk puts four zero bytes before its
    // data: 8 + 4 + 3 = 15.
    const struct Row {
        const char* name;
        std::function<i32()> build;
        u16 channel;
        i32 rc;
        std::vector<u8> cmd;
    } rows[] = {
        {"create channel", [=] { return VCORE_CreateChannel(c, 2, 7); }, 0xFFFF, W, H(12, D, 0x0010, {2, 0, 7, 0})},
        {"destroy channel", [=] { return VCORE_DestroyChannel(sup, 20); }, 0xFFFF, W, H(10, D, 0x0011, {20, 0})},
        {"voice off", [=] { return VCORE_VoipVopena(c, &vOff, nullptr); }, kCh, W, H(10, C, 0x8000, {0, 0})},
        {"voice open", [=] { return VCORE_VoipVopena(c, &vOn, nullptr); }, kCh, W,
         H(22, C, 0x8000, {1, 0, 0x90, 8, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44})},
        {"voice open two CSRCs", [=] { return VCORE_VoipVopena(c, &vCc2, nullptr); }, kCh, W,
         H(30, C, 0x8000, {1, 0, 0xA2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xA0, 0xB0, 0xC0, 0xD0, 0, 0, 0, 5})},
        {"voice open operation 2", [=] { return VCORE_VoipVopena(c, &vOp2, nullptr); }, kCh, W,
         H(10, C, 0x8000, {2, 0})},
        {"voice options", [=] { return VCORE_VoipVceopt(c, &vce, nullptr); }, kCh, W,
         H(14, C, 0x8001, {0xA9, 20, 0x32, 0x94, 0x34, 0x12, 0xCD, 0xAB})},
        {"DTMF options", [=] { return VCORE_VoipDtmfOpt(c, &dtmf, nullptr); }, kCh, W, H(10, C, 0x8002, {0x29, 0})},
        {"fax options", [=] { return VCORE_SetFaxOptions(c, &fax, nullptr); }, kCh, W,
         H(14, C, 0x8003, {0x32, 0xF5, 0xFF, 0, 0x19, 0, 0, 0})},
        {"digital gain", [=] { return VCORE_VoipDgain(c, &gain, nullptr); }, kCh, W,
         H(12, C, 0x8005, {0xFA, 0xFF, 12, 0})},
        {"echo canceller", [=] { return VCORE_VoipEchoCancel(c, &ec, nullptr); }, kCh, W,
         H(10, C, 0x8006, {0x57, 0xC0})},
        {"RTP payload header", [=] { return VCORE_VoipRPPH(c, &rpph); }, kCh, W,
         H(22, C, 0x8007, {2, 1, 4, 3, 63, 0, 2, 0, 3, 0, 4, 0, 5, 0})},
        {"loopback 5", [=] { return VCORE_VoIPLoopback(c, 33, 5); }, kCh, W, H(12, C, 0x8012, {5, 0, 33, 0})},
        {"loopback 9", [=] { return VCORE_VoIPLoopback(c, 33, 9); }, kCh, W, H(10, C, 0x8012, {0, 0})},
        {"loopback 3", [=] { return VCORE_VoIPLoopback(c, 33, 3); }, kCh, W, H(10, C, 0x8012, {3, 0})},
        {"tone off", [=] { return VCORE_ToneOff(c, 6); }, kCh, W, H(10, C, 0x8014, {6, 0})},
        {"NTE short", [=] { return VCORE_SendNteCmd(c, 0x00010002, 9, 0, 9, 9); }, kCh, W,
         H(12, C, 0x801E, {1, 0, 2, 0})},
        {"NTE long", [=] { return VCORE_SendNteCmd(c, 0x00010002, 0x00030004, 5, 6, 7); }, kCh, W,
         H(22, C, 0x801E, {1, 0, 2, 0, 5, 0, 7, 0, 3, 0, 4, 0, 6, 0})},
        {"fax level", [=] { return VCORE_SetFaxLvl(c, 15, nullptr); }, kCh, W, H(10, C, 0x8026, {15, 0, 0, 0})},
        {"payload type", [=] { return VCORE_PlTypSet(c, 4, 18, 0); }, kCh, W, H(10, C, 0x802B, {18, 4})},
        {"receive payload type", [=] { return VCORE_PlTypSet(c, 4, 18, 1); }, kCh, W, H(10, C, 0x802D, {18, 4})},
        {"tone control", [=] { return VCORE_SetToneCtrlOptions(c, &tc, nullptr); }, kCh, W,
         H(10, C, 0x805B, {0x81, 0, 0, 0})},
        {"jitter buffer", [=] { return VCORE_VoipJbopt(c, &jb, nullptr); }, kCh, W,
         H(20, C, 0x8090, {40, 0, 20, 0, 200, 0, 0xE8, 3, 1, 0, 0xF4, 1})},
        {"tone relay", [=] { return VCORE_SetToneRelayOptions(c, &tr, nullptr); }, kCh, W,
         H(10, C, 0x8092, {0x11, 1, 0, 0})},
        {"Ethernet header", [=] { return VCORE_SendEthMacAddr(c, src, dst); }, kCh, W,
         H(24, C, 0x9010, {1, 0, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 8, 0})},
        {"Ethernet header VLAN 100 priority 5",
         [=] {
             // Set when the row runs, not when the table is built, so the untagged row before it
             // still sees 0xFFFF. Both values stay set for the rows that follow. The tag's second
             // word is 5<<13 | 100 = 0xA064, and the tag lengthens the command from 24 to 28.
             g_wVlanTag = 100;
             g_oPriorityTag = 5;
             return VCORE_SendEthMacAddr(sup, src, dst);
         },
         0xFFFF, W, H(28, D, 0x0100, {1,    0,    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0, 0x11,
                                      0x22, 0x33, 0x44, 0x55, 0x81, 0,    0xA0, 0x64, 8, 0})},
        {"THC redirect", [=] { return VCORE_ThcRedirectRx(c, 21); }, kCh, W, H(10, C, 0x9200, {21, 0, 0, 0})},
        {"THC mode", [=] { return VCORE_ThcModeEnable(c); }, kCh, W, H(8, C, 0x9201, {})},
        {"ARP", [=] { return VCORE_EnableARP(sup); }, 0xFFFF, W, H(10, D, 0x0105, {1, 0})},
        {"multi-commands on", [=] { return VCORE_EnableMultiCmds(sup, 1); }, 0xFFFF, W, H(10, D, 0x010A, {1, 0})},
        {"multi-commands off", [=] { return VCORE_EnableMultiCmds(sup, 0); }, 0xFFFF, W, H(10, D, 0x010A, {0, 0})},
        {"address list", [=] { return VCORE_SetIpAddrList(sup, addrs, 2); }, 0xFFFF, W,
         H(16, D, 0x010F, {10, 0, 0, 1, 10, 0, 0, 2})},
        {"empty address list", [=] { return VCORE_SetIpAddrList(sup, addrs, 0); }, 0xFFFF, W, H(8, D, 0x010F, {})},
        {"SPU feature on a connection goes to the supervisor", [=] { return VCORE_SPUFeatureControl(c); }, 0xFFFF, W,
         H(10, D, 0x0013, {4, 0})},
        {"IP service", [=] { return VCORE_IpServiceConfig(sup, 1, 2); }, 0xFFFF, W, H(10, D, 0x0302, {1, 2})},
        {"IP address", [=] { return VCORE_SetIpAddr(sup, 0x0500A8C0); }, 0xFFFF, W, H(12, D, 0x0303, {192, 168, 0, 5})},
        {"ICMP", [=] { return VCORE_EnableICMP(sup); }, 0xFFFF, W, H(10, D, 0x0304, {1, 0xFF})},
        {"mute participant, given a connection, goes to the supervisor",
         [=] { return VCORE_MuteParticipant(c, 21, 3, 1); }, 0xFFFF, W, H(14, D, 0x9314, {21, 0, 3, 0, 1, 0})},
        {"hold participant", [=] { return VCORE_HoldParticipant(sup, 21, 3, 2, 22); }, 0xFFFF, W,
         H(16, D, 0x9315, {21, 0, 3, 0, 2, 0, 22, 0})},
        {"channel mode record", [=] { return VCORE_SetChnlMode(c, 1, 0x12, 3, 0, 0x34); }, kCh, W,
         H(12, C, 0x9400, {1, 0x12, 3, 0x34})},
        {"channel mode stop", [=] { return VCORE_SetChnlMode(c, 0, 0, 0, 0, 0); }, kCh, W,
         H(12, C, 0x9400, {0, 0, 0, 0})},
        {"media host", [=] { return VCORE_SetMediaHost(c, 1); }, kCh, W, H(12, C, 0x9401, {1, 0, 0, 0})},
        {"flow control", [=] { return VCORE_SetFlowControl(c, 1); }, kCh, W, H(12, C, 0x9404, {1, 0, 0, 0})},
        {"first chunk of a frame", [=] { return VCORE_SendData(c, 0x9402, chunk, 3, 1); }, kCh, W,
         H(15, C, 0x9402, {0, 0, 0, 0, 7, 8, 9})},
        {"last chunk of a frame", [=] { return VCORE_SendData(c, 0x9403, chunk, 3, 0); }, kCh, W,
         H(11, C, 0x9403, {7, 8, 9})},
    };
    for (const Row& r : rows) {
        {
            // The guard must be gone before r.build() runs, because fakeWrite takes the same lock
            // on this thread.
            std::lock_guard<std::mutex> l(st().lock);
            st().sent.clear();
        }
        EXPECT_EQ(r.rc, r.build()) << r.name;
        std::vector<Sent> s = sentAll();
        // An assertion that ends the test, since the lines below read s[0].
        ASSERT_EQ(1u, s.size()) << r.name;
        EXPECT_EQ(r.channel, s[0].channel) << r.name;
        std::vector<u8> want = r.cmd;
        // The length byte leaves out this padding: a 15-byte command fills 16 bytes and, with the
        // closing word, 20.
        while (want.size() % 4)
            want.push_back(0);
        want.insert(want.end(), {0, 0, 0, 0}); // the closing zero word
        std::vector<u8> got = s[0].fifo;
        got[1] = 0; // the sequence index, stamped by the sender
        EXPECT_EQ(hex(want), hex(got)) << r.name;
    }
}

// The data indication answers a data event of the DSP: type 5, its function code, twelve
// bytes and no closing word (no answer comes to it). A chunk beyond a command's room, or a
// function code other than data's, is refused unsent.
TEST_F(Builders, DataIndicationAndChunkLimits)
{
    EXPECT_EQ(GTL_ERR_ADAPTER, VCORE_SendDataInd(conn_, 0x9403));
    std::vector<Sent> s = sentAll();
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ(kCh, s[0].channel);
    EXPECT_EQ(hex({12, 0, 5, MSP_CLASS_CHANNEL, 0x03, 0x94, 0, 0, 0, 0, 0, 0}), hex(s[0].fifo));
    static u8 big[VDSP_PLAY_CHUNK] = {};
    clearSent();
    // The largest chunks that fit: the first of a frame gives up 8 header bytes and 4 more before
    // the data, a later one only the header. One byte more is refused in either case.
    EXPECT_EQ(GTL_ERR_ADAPTER, VCORE_SendData(conn_, 0x9402, big, VDSP_PLAY_CHUNK - 12, 1));
    EXPECT_EQ(GTL_ERR_ADAPTER, VCORE_SendData(conn_, 0x9402, big, VDSP_PLAY_CHUNK - 8, 0));
    EXPECT_EQ(VDSP_ERR_INVALID, VCORE_SendData(conn_, 0x9402, big, VDSP_PLAY_CHUNK - 11, 1));
    EXPECT_EQ(VDSP_ERR_INVALID, VCORE_SendData(conn_, 0x9402, big, VDSP_PLAY_CHUNK - 7, 0));
    EXPECT_EQ(VDSP_ERR_INVALID, VCORE_SendData(conn_, 0x9400, big, 4, 0));
    // Only the two chunks at the limit reached the adapter.
    EXPECT_EQ(2u, sentAll().size());
}

TEST_F(Builders, IpHeaderTakesTheDscpIntoAVoipConnection)
{
    VdspVoipParams* p = voip(conn_);
    // The 16-bit fields go out high byte first, 0x0102 as 01 02, except flagsFragment, which is
    // held in wire order: 0x0040 goes out as 40 00. The struct has protocol 17 before the time to
    // live 64, while the wire has them the other way round.
    p->stIpHdr = {1, 0x22, 4, 5, 0, 0x0102, 0x0304, 0x0040, 17, 64, 0x0506, 0x0708, 0x090A};
    conn_->destIp = 0x0200000A;
    conn_->destPort = 5004;
    conn_->srcPort = 6000;
    lib_->dev->deviceIp = 0x0100000A;
    g_ucDSCP = 46;
    EXPECT_EQ(GTL_ERR_ADAPTER, VCORE_SetIpHdrChnl(conn_, nullptr));
    // The DSCP fills the upper six bits: 46<<2 = 184, or 0xB8. The result is also stored in the
    // connection's own parameters.
    EXPECT_EQ(184, p->stIpHdr.tos);
    std::vector<u8> want =
        H(38, MSP_CLASS_CHANNEL, 0x9000, {0x22, 1, 0x45, 0xB8, 1, 2, 3, 4,    0x40, 0,    64,   17, 5, 6, 10,
                                          0,    0, 1,    10,   0, 0, 2, 0x17, 0x70, 0x13, 0x8C, 7,  8, 9, 10});
    // Two zero bytes pad the 38 to 40, and four more are the closing word.
    want.insert(want.end(), {0, 0, 0, 0, 0, 0});
    std::vector<u8> got = sentAll().at(0).fifo;
    got[1] = 0;
    EXPECT_EQ(hex(want), hex(got));

    // Given addresses win over the stored ones.
    {
        std::lock_guard<std::mutex> l(st().lock);
        st().sent.clear();
    }
    VdspConnIpParams ip{0x0300000A, 7000, 0x0400000A, 7002};
    VCORE_SetIpHdrChnl(conn_, &ip);
    got = sentAll().at(0).fifo;
    // The addresses start at 22: 8 bytes of command header, 2 parameter bytes and the first 12
    // bytes of the IP header. Two addresses and two ports make 12 bytes.
    EXPECT_EQ(hex({10, 0, 0, 4, 10, 0, 0, 3, 0x1B, 0x5A, 0x1B, 0x58}),
              hex(std::vector<u8>(got.begin() + 22, got.begin() + 34)));

    // The copy back of a sent 0x9000 restores the header and marks it set.
    conn_->ipHeaderSet = 0;
    VdspVoipParams q{};
    VCORE_ExtractVoIPParams(conn_, &q, got.data(), (u32)got.size());
    EXPECT_EQ(184, q.stIpHdr.tos);
    EXPECT_EQ(0x0304, q.stIpHdr.identification);
    EXPECT_EQ(0x0040, q.stIpHdr.flagsFragment);
    EXPECT_EQ(0x090A, q.stIpHdr.udpChecksum);
    // The parameters are extracted into q, but the mark is set on the connection passed in.
    EXPECT_EQ(1u, conn_->ipHeaderSet);
}

TEST_F(Builders, FoipConnectionKeepsItsTypeOfService)
{
    VdspChannel t{};
    t.uiConId = 501;
    t.channelType = VDSP_CHNL_FOIP;
    t.params = malloc(sizeof(VdspFoipParams));
    std::memcpy(t.params, DMGR_GetChnlDefaults(VDSP_CHNL_FOIP), sizeof(VdspFoipParams));
    static_cast<VdspFoipParams*>(t.params)->stIpHdr.tos = 0x28;
    VdspChannel* f = VCORE_InitChannel(lib_->dev, 22, &t);
    ASSERT_NE(nullptr, f);
    // SetUp sets only channel 20 and the supervisor to refuse, so this channel needs its own
    // setting.
    setMode(22, REFUSE);
    g_ucDSCP = 46;
    VCORE_SetIpHdrChnl(f, nullptr);
    // Byte 11 is the type of service: 8 header bytes, 2 parameter bytes and the version byte come
    // before it. On a VoIP connection the DSCP of 46 would have made it 184.
    EXPECT_EQ(0x28, sentAll().at(0).fifo[11]);
    EXPECT_EQ(0x28, static_cast<VdspFoipParams*>(f->params)->stIpHdr.tos);
}

TEST_F(Builders, OutOfRangeSendsNothing)
{
    VdspVopena pt128{1, 2, 0, 0, 0, 128, 0, 0, 0}, op11{11, 0, 0, 0, 0, 0, 0, 0, 0};
    // Refused although ArgumentsToBytes sends 7 in the same place, so the accepted values are not
    // simply those up to a maximum.
    VdspEchoCancel ec{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
    VdspJbopt jb{{40, 20, 200, 999, 1, 500}};
    VdspVceopt vce{};
    vce.o[0] = 4;
    VdspDgain g{61, 0};
    VdspFaxOpt fax{4, 0, {0, 0, 0, 0, 0, 0, 0}, 0};
    VdspToneRelay tr{{0, 2, 0}};
    VdspRpph rp{{0, 0, 0, 0}, {64, 0, 0, 0, 0}};
    // 8 header bytes and 62 addresses of 4 make 256, one more than the length byte can hold; 61
    // would give 252.
    u32 many[62] = {};
    const struct Row {
        const char* name;
        std::function<i32()> build;
    } rows[] = {
        {"payload type 128", [&] { return VCORE_VoipVopena(conn_, &pt128, nullptr); }},
        {"operation 11", [&] { return VCORE_VoipVopena(conn_, &op11, nullptr); }},
        {"echo canceller e10 2", [&] { return VCORE_VoipEchoCancel(conn_, &ec, nullptr); }},
        {"jitter buffer j3 999", [&] { return VCORE_VoipJbopt(conn_, &jb, nullptr); }},
        {"packet interval 4", [&] { return VCORE_VoipVceopt(conn_, &vce, nullptr); }},
        {"gain 61", [&] { return VCORE_VoipDgain(conn_, &g, nullptr); }},
        {"fax f0 4", [&] { return VCORE_SetFaxOptions(conn_, &fax, nullptr); }},
        {"fax level 16", [&] { return VCORE_SetFaxLvl(conn_, 16, nullptr); }},
        {"tone relay r1 2", [&] { return VCORE_SetToneRelayOptions(conn_, &tr, nullptr); }},
        {"RPPH 64", [&] { return VCORE_VoipRPPH(conn_, &rp); }},
        {"62 addresses exceed the length byte", [&] { return VCORE_SetIpAddrList(conn_, many, 62); }},
    };
    for (const Row& r : rows)
        EXPECT_EQ(VDSP_ERR_INVALID, r.build()) << r.name;
    // The record was cleared in SetUp, so this one check covers the refused rows together: each
    // was turned down before a write.
    EXPECT_TRUE(sentAll().empty());
}

TEST_F(Builders, SetupRefusesALengthAboveTheLengthByte)
{
    u8 f[300] = {};
    GtlMsg m{};
    m.fifo = f;
    EXPECT_EQ(VDSP_ERR_INVALID, VCORE_SetupCmdMsg(&m, 1, 2, 0, 0x8000, 256));
    EXPECT_EQ(0, VCORE_SetupCmdMsg(&m, 7, 2, 0, 0x8001, 14));
    // The message length is 14 rounded up to a multiple of 4, whereas the length byte in f[0]
    // keeps the 14. The closing word is not counted at this stage.
    EXPECT_EQ(16, m.length);
    EXPECT_EQ(16u, m.fifoSize);
    EXPECT_EQ(7, m.channel);
    EXPECT_EQ(3, m.flags);
    EXPECT_EQ(14, f[0]);
}

TEST_F(Builders, BatchHasOneIndexInItsFirstCommand)
{
    VdspVoipParams* p = voip(conn_);
    GtlMsg b{};
    b.fifo = static_cast<u8*>(calloc(VCORE_BATCH_FIFO, 1));
    // Operation 1 makes the voice open 22 bytes long; the lengths and offsets below depend on it.
    p->stVopena.uVoiceOperation = 1;
    ASSERT_EQ(0, VCORE_VoipVceopt(conn_, &p->stVceopt, &b));
    ASSERT_EQ(0, VCORE_VoipVopena(conn_, &p->stVopena, &b));
    ASSERT_EQ(0, VCORE_VoipJbopt(conn_, &p->stJbopt, &b));
    EXPECT_TRUE(sentAll().empty());
    // Each command starts on a multiple of 4: lengths 14, 22 and 20 take 16, 24 and 20 bytes, so
    // the second begins at 16 and the third at 40.
    EXPECT_EQ(16 + 24 + 20, b.length);
    EXPECT_EQ(b.length, b.fifoSize);
    EXPECT_EQ(kCh, b.channel);
    EXPECT_EQ(conn_->seqIndex, b.fifo[1]);
    EXPECT_EQ(14, b.fifo[0]);
    EXPECT_EQ(0, b.fifo[16 + 1]);
    EXPECT_EQ(22, b.fifo[16]);
    // The low byte of the function code 0x8090, which shows that the third command starts at 40.
    EXPECT_EQ(0x90, b.fifo[40 + 4]);
    EXPECT_EQ(0, b.fifo[40 + 1]);
    // A refused value leaves the batch as it was.
    VdspJbopt bad{{0, 0, 0, 999, 0, 0}};
    EXPECT_EQ(VDSP_ERR_INVALID, VCORE_VoipJbopt(conn_, &bad, &b));
    EXPECT_EQ(60, b.length);
    // Filling the fifo: a command that would not fit with the closing word is refused.
    while (VCORE_VoipJbopt(conn_, &p->stJbopt, &b) == 0)
        ;
    // Four bytes must remain free, because the closing word is not yet part of the batch.
    EXPECT_LE(b.length + 4u, (u32)VCORE_BATCH_FIFO);
    // The batch was never sent, and its fifo belongs to the test that allocated it.
    free(b.fifo);
}

TEST_F(Builders, NamesForTraces)
{
    EXPECT_STREQ("voice open", VCORE_FcodeName(0x8000));
    EXPECT_STREQ("device", VCORE_ClassName(6));
    EXPECT_STREQ("configuration response", VCORE_TypeName(2));
    // An unknown code gives a printable string, not null.
    EXPECT_STREQ("?", VCORE_FcodeName(0x7777));
}

TEST_F(Builders, ExtractCopiesVoiceOpenAndOptionsBack)
{
    VdspVoipParams* p = voip(conn_);
    // One CSRC is announced, so only uCSRC1 travels with the command.
    VdspVopena v{1, 2, 1, 0, 1, 18, 0xDEADBEEF, 0x01020304, 0};
    VdspVceopt o = p->stVceopt;
    o.o[0] = 30;
    o.o[11] = 6;
    VCORE_VoipVopena(conn_, &v, nullptr);
    VCORE_VoipVceopt(conn_, &o, nullptr);
    std::vector<Sent> s = sentAll();
    // Without a batch each builder writes its own message; q then collects the fields of both, one
    // command at a time.
    ASSERT_EQ(2u, s.size());
    VdspVoipParams q{};
    for (const Sent& x : s)
        VCORE_ExtractVoIPParams(conn_, &q, x.fifo.data(), (u32)x.fifo.size());
    EXPECT_EQ(1u, q.stVopena.uVoiceOperation);
    EXPECT_EQ(18u, q.stVopena.uRtpHeaderPT);
    EXPECT_EQ(1u, q.stVopena.uRtpHeaderCC);
    EXPECT_EQ(0xDEADBEEFu, q.stVopena.uSSRC);
    EXPECT_EQ(0x01020304u, q.stVopena.uCSRC1);
    EXPECT_EQ(30, q.stVceopt.o[0]);
    EXPECT_EQ(6, q.stVceopt.o[11]);
    EXPECT_EQ(p->stVceopt.o[7], q.stVceopt.o[7]);
    // A command cut short is not read past its end.
    VdspVoipParams r{};
    // The command still states a length of 22 but only 12 bytes are passed. It is skipped as a
    // whole, so even the operation, which lies within those 12 bytes, stays 0.
    VCORE_ExtractVoIPParams(conn_, &r, s[0].fifo.data(), 12);
    EXPECT_EQ(0u, r.stVopena.uVoiceOperation);
}
