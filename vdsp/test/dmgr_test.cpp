// The device manager's records and lookups, and the library defaults against their tables.
#include <gtest/gtest.h>

#include <cstring>

#include "vdsp/dmgr.h"
#include "vdsp/ut_timer.h"
#include "vdsp/vcore.h"

namespace {

// Each test gets a freshly initialised timer service and device manager, closed again in the
// opposite order. The add helper builds a device record, hands it to the manager and returns the
// record the manager keeps, which the tests then use for channel, connection and conference
// lookups. The other tests compare selected entries of the default tables with expected values
// written out here. Those tables are globals reached through pointers, so a write through a lookup
// changes the table itself.
class Dmgr : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, but GoogleTest still runs TearDown, so both
        // close calls also follow a failed start.
        ASSERT_EQ(0, UT_Init());
        ASSERT_EQ(0, DMGR_Init());
    }
    void TearDown() override
    {
        DMGR_Close();
        UT_Close();
    }
    // With the default of 400 channels the valid numbers are 0 to 399. The result is looked up by
    // id because d is a local that ends with this call. The build is checked with EXPECT, since
    // ASSERT can't be used in a function that returns a value.
    VdspDevice* add(u32 id, u16 channels = 400)
    {
        VdspDevice d;
        EXPECT_EQ(0, DMGR_BuildDevice(&d, id, 0, channels, 0, 0));
        i32 rc = DMGR_AddDevice(&d);
        if (rc != 0) {
            // A refused device leaves its channel table with the caller, so it is freed here.
            free(d.channelTable);
            return nullptr;
        }
        return DMGR_GetDevice(id);
    }
};

} // namespace

TEST_F(Dmgr, DevicePoolAndArray)
{
    for (u32 id = 0; id < 20; id++)
        ASSERT_NE(nullptr, add(id)) << id;
    VdspDevice d;
    // This one record serves all three attempts below. Only its id changes, which relies on a
    // refused add leaving the record and its channel table usable.
    ASSERT_EQ(0, DMGR_BuildDevice(&d, 20, 0, 4, 0, 0));
    EXPECT_EQ(VDSP_ERR_NO_MEMORY, DMGR_AddDevice(&d)); // a 21st device
    DMGR_RemoveDevice(5);
    d.deviceId = 3; // already in an earlier slot than the free one
    // Removing device 5 made room, so this refusal can come only from the duplicate id, not from a
    // full pool.
    EXPECT_EQ(VDSP_ERR_DEVICE_EXISTS, DMGR_AddDevice(&d));
    d.deviceId = 25;
    EXPECT_EQ(0, DMGR_AddDevice(&d));
    VdspDevice* dev = DMGR_GetDevice(25);
    ASSERT_NE(nullptr, dev);
    // Device 25 takes the slot that device 5 gave up: slots are reused and don't follow the device
    // id.
    EXPECT_EQ(5u, dev->poolSlot);
    // The supervisor channel must point back to the kept record, not to the local d it was added
    // from.
    EXPECT_EQ(dev, dev->supervisor.device);
    EXPECT_EQ(25u, dev->supervisor.uiConId);
    EXPECT_EQ(DMGR_DEV_UP, dev->state);
    EXPECT_EQ(1360u, dev->downloadBlock);
    EXPECT_EQ(nullptr, DMGR_GetDevice(5));
    // The start value 0xFFFFFFFF asks for the first device.
    u32 idx = 0xFFFFFFFF;
    EXPECT_EQ(DMGR_GetDevice(0), DMGR_GetNextDevice(&idx));
    // The index given is itself a candidate: 5 yields device 25, which sits in the freed place,
    // and not the device after it.
    idx = 5;
    EXPECT_EQ(dev, DMGR_GetNextDevice(&idx));
    EXPECT_STREQ("VDSP Library Release 2.3.2, API Version 3.1", VDSP_GetVersion());
}

TEST_F(Dmgr, ChannelsAndConnections)
{
    VdspDevice* dev = add(0);
    // Channel number 0xFFFF stands for the device's supervisor channel, although it lies far
    // beyond the channel count.
    EXPECT_EQ(&dev->supervisor, DMGR_GetChannel(0, 0xFFFF));
    EXPECT_EQ(nullptr, DMGR_GetChannel(0, 400));
    EXPECT_EQ(nullptr, DMGR_GetChannel(7, 1));
    VdspChannel* c = DMGR_AddChnl(dev, 3, 77);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(c, DMGR_GetChannel(0, 3));
    // One record is found under two keys, its channel number on the device and its connection id,
    // and both must be unique.
    EXPECT_EQ(c, DMGR_GetConnection(77));
    EXPECT_EQ(nullptr, DMGR_AddChnl(dev, 3, 78));   // entry taken
    EXPECT_EQ(nullptr, DMGR_AddChnl(dev, 4, 77));   // connection id in use
    EXPECT_EQ(nullptr, DMGR_GetChannel(0, 4));      // and the entry left empty
    EXPECT_EQ(nullptr, DMGR_AddChnl(dev, 400, 79)); // beyond the channel count
    // Moving (the T.38 switch-over's new channel number).
    EXPECT_EQ(0, DMGR_MoveChnl(dev, 3, 3));
    EXPECT_EQ(0, DMGR_MoveChnl(dev, 3, 9));
    // A move keeps the record itself, so pointers such as c stay valid and only the table entry
    // changes.
    EXPECT_EQ(c, DMGR_GetChannel(0, 9));
    EXPECT_EQ(nullptr, DMGR_GetChannel(0, 3));
    // Entry 3 is empty since the move to 9. The two later failures are a target already taken and
    // one beyond the last channel, 399.
    EXPECT_EQ(-1, DMGR_MoveChnl(dev, 3, 10));
    ASSERT_NE(nullptr, DMGR_AddChnl(dev, 10, 80));
    EXPECT_EQ(-1, DMGR_MoveChnl(dev, 9, 10));
    EXPECT_EQ(-1, DMGR_MoveChnl(dev, 9, 400));
    c->mspChannel = 9;
    DMGR_RemoveChnl(dev, 9);
    EXPECT_EQ(nullptr, DMGR_GetConnection(77));
    DMGR_RemoveChnl(dev, 10);

    // Conferences.
    VdspConference* cf = DMGR_AddConf(dev, 5, 900);
    ASSERT_NE(nullptr, cf);
    EXPECT_EQ(900u, cf->confId);
    EXPECT_EQ(cf, DMGR_GetConfByNo(0, 5));
    EXPECT_EQ(cf, DMGR_GetConfById(900));
    // Conference numbers end at 63. The next two refusals are a number taken and a conference id
    // in use.
    EXPECT_EQ(nullptr, DMGR_AddConf(dev, 64, 901));
    EXPECT_EQ(nullptr, DMGR_AddConf(dev, 5, 901));
    EXPECT_EQ(nullptr, DMGR_AddConf(dev, 6, 900));
    EXPECT_EQ(nullptr, DMGR_GetConfByNo(0, 64));
    DMGR_RemoveConf(dev, 5);
    EXPECT_EQ(nullptr, DMGR_GetConfById(900));
}

TEST_F(Dmgr, LookupsOfTheDefaults)
{
    // Comparing addresses shows that the lookup returns the global block and not a copy, so a
    // channel that wants its own values must copy it first.
    EXPECT_EQ(&stVoipDefaultParams_g, DMGR_GetChnlDefaults(2));
    EXPECT_EQ(&stFoipDefaultParams_g, DMGR_GetChnlDefaults(7));
    EXPECT_EQ(nullptr, DMGR_GetChnlDefaults(3));
    EXPECT_NE(nullptr, DMGR_GetCountryDefaults(0));
    EXPECT_NE(nullptr, DMGR_GetCountryDefaults(1));
    EXPECT_EQ(nullptr, DMGR_GetCountryDefaults(2));
    EXPECT_EQ(&stConfParams_g, DMGR_GetConfDefaults());
    EXPECT_NE(nullptr, DMGR_GetVDSPDeviceConfig(2));
    EXPECT_EQ(nullptr, DMGR_GetVDSPDeviceConfig(3));
    EXPECT_EQ(30u, stVDSPConfig_g.responseTime);
    EXPECT_EQ(20u, stVDSPConfig_g.deviceLimit);
    EXPECT_EQ(2u, stVDSPConfig_g.countries);
}

TEST_F(Dmgr, ToneTablesOfBothCountries)
{
    struct Row {
        u32 country, tone;
        u8 option01, reps, segments;
        // When a tone has one segment, seg0 and last describe the same one and hold equal values.
        u16 seg0[6]; // f1, l1, f2, l2, on, off of the first segment
        u16 last[6]; // of the last segment
    } rows[] = {
        {0, 0, 0, 0xFF, 1, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
        {0, 3, 0, 0xFF, 3, {620, 232, 0, 232, 200, 200}, {620, 232, 0, 232, 200, 700}},
        {0, 5, 0, 0xFF, 1, {440, 232, 480, 232, 1000, 3000}, {440, 232, 480, 232, 1000, 3000}},
        {0, 21, 0, 0, 2, {425, 232, 0, 232, 200, 200}, {425, 232, 0, 232, 200, 1400}},
        {0, 38, 1, 0, 1, {440, 212, 0, 212, 300, 300}, {440, 212, 0, 212, 300, 300}},
        {0, 49, 0, 0xFF, 1, {697, 220, 1209, 200, 100, 0}, {697, 220, 1209, 200, 100, 0}},
        {0, 61, 0, 0xFF, 3, {950, 232, 0, 232, 330, 0}, {1800, 232, 0, 232, 330, 1000}},
        {0, 80, 1, 0, 1, {941, 220, 1633, 200, 100, 100}, {941, 220, 1633, 200, 100, 100}},
        {0, 82, 1, 0, 1, {2100, 220, 0, 220, 3000, 0}, {2100, 220, 0, 220, 3000, 0}},
        {0, 83, 0, 0, 1, {941, 100, 1336, 100, 100, 0}, {941, 100, 1336, 100, 100, 0}},
        {1, 2, 0, 1, 2, {440, 100, 0, 100, 1500, 8000}, {440, 100, 0, 100, 500, 8000}},
        {1, 4, 0, 1, 4, {350, 100, 440, 100, 100, 0}, {350, 100, 440, 100, 0, 100}},
        {1, 9, 1, 0, 1, {440, 212, 0, 212, 300, 300}, {440, 212, 0, 212, 300, 300}},
        {1, 10, 0, 0, 0, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
        {1, 83, 0, 0, 0, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
    };
    for (const Row& r : rows) {
        const VdspToneDescriptor& t = DMGR_GetCountryDefaults(r.country)->tones[r.tone];
        std::string n = "country " + std::to_string(r.country) + " tone " + std::to_string(r.tone);
        EXPECT_EQ(r.option01, t.option01) << n;
        EXPECT_EQ(r.reps, t.repetitions) << n;
        // This must be fatal, because the count picks the last segment below.
        ASSERT_EQ(r.segments, t.segments) << n;
        EXPECT_EQ(0u, t.direction) << n;
        EXPECT_EQ(0, t.option03) << n;
        // With no segments the last index would be 0 - 1 = -1, outside the array.
        if (!r.segments)
            continue;
        const VdspToneSegment* s[2] = {&t.seg[0], &t.seg[r.segments - 1]};
        const u16* want[2] = {r.seg0, r.last};
        for (int k = 0; k < 2; k++) {
            // The order here must match that of seg0 and last in Row. For country 0, tone 3, index
            // 5 is the pause: 200 in the first segment and 700 in the third.
            const u16 got[6] = {s[k]->freq1, s[k]->level1, s[k]->freq2, s[k]->level2, s[k]->onMs, s[k]->offMs};
            for (int i = 0; i < 6; i++)
                EXPECT_EQ(want[k][i], got[i]) << n << " segment field " << i;
        }
    }
}

TEST_F(Dmgr, ParameterBlocksAndDeviceConfigurations)
{
    const VdspVoipParams& v = stVoipDefaultParams_g;
    EXPECT_EQ(1u, v.stVopena.uVoiceOperation);
    EXPECT_EQ(2u, v.stVopena.uRtpHeaderV);
    EXPECT_EQ(0u, v.stVopena.uRtpHeaderPT);
    EXPECT_EQ(0x12345678u, v.stVopena.uSSRC);
    const u16 jb[6] = {20, 200, 20, 10000, 0, 500};
    // The size comes from the expected array, so just the elements listed here are compared.
    EXPECT_EQ(0, std::memcmp(jb, v.stJbopt.j, sizeof jb));
    const u8 ec[11] = {1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 7};
    EXPECT_EQ(0, std::memcmp(ec, v.stEchoCancel.e, sizeof ec));
    EXPECT_EQ(20, v.stVceopt.o[0]);
    EXPECT_EQ(1, v.stVceopt.o[7]);
    EXPECT_EQ(7, v.stVceopt.o[11]);
    EXPECT_EQ(4, v.stVceopt.w20);
    // The table is indexed by codec number, which differs from the payload type: codec 1 gives 19
    // and codec 22 gives 13.
    const struct {
        u32 codec, pt;
    } pts[] = {{0, 0}, {1, 19}, {5, 96}, {9, 98}, {22, 13}, {25, 100}, {27, 3}, {3, 0xFF}, {31, 0xFF}};
    for (const auto& p : pts)
        EXPECT_EQ(p.pt, v.payloadType[p.codec]) << "codec " << p.codec;
    EXPECT_EQ(1u, v.stToneCtrl.t[7]);
    EXPECT_EQ(1u, v.stToneRelay.r[2]);
    EXPECT_EQ(4, v.stIpHdr.ipVersion);
    EXPECT_EQ(0x40, v.stIpHdr.flagsFragment);
    // Protocol 0x11 is 17, UDP, and the ttl of 0x80 is 128.
    EXPECT_EQ(0x11, v.stIpHdr.protocol);
    EXPECT_EQ(0x80, v.stIpHdr.ttl);
    EXPECT_EQ(1u, v.stFaxOpt.f1);
    EXPECT_EQ(3, v.stFaxOpt.f[1]); // f3
    EXPECT_EQ(10, v.faxLevel);
    EXPECT_EQ(0u, v.autoT38Enable);
    EXPECT_EQ(0x03, v.autoT38Mask);

    const VdspFoipParams& f = stFoipDefaultParams_g;
    EXPECT_EQ(0u, f.stVopena.uVoiceOperation);
    EXPECT_EQ(10, f.faxLevel);
    EXPECT_EQ(0, f.stVceopt.o[6]);
    EXPECT_EQ(1, f.stVceopt.o[7]);
    // Voice and fax defaults carry the same IP header, so a change to one has to be made in the
    // other.
    EXPECT_EQ(0, std::memcmp(&v.stIpHdr, &f.stIpHdr, sizeof f.stIpHdr));

    const VdspDeviceConfig* t0 = DMGR_GetVDSPDeviceConfig(0);
    // The row number isn't the DSP code: row 0 has code 4 and row 18 has code 8. Row 26 shows that
    // a codec can be supported and still have no packet time range.
    const struct {
        u32 row;
        u16 code;
        u32 supported;
        u8 ranges, max1, min1;
    } codecs[] = {{0, 4, 1, 1, 30, 20},  {3, 19, 0, 0, 0, 0},  {4, 6, 1, 2, 30, 30}, {15, 7, 1, 1, 30, 5},
                  {18, 8, 1, 1, 80, 10}, {26, 30, 1, 0, 0, 0}, {27, 0, 0, 0, 0, 0}};
    for (const auto& c : codecs) {
        const VdspCodecRow& r = t0->codecs[c.row];
        EXPECT_EQ(c.code, r.dspCode) << "row " << c.row;
        EXPECT_EQ(c.supported, r.supported) << "row " << c.row;
        EXPECT_EQ(c.ranges, r.ranges) << "row " << c.row;
        EXPECT_EQ(c.max1, r.range[0].maxMs) << "row " << c.row;
        EXPECT_EQ(c.min1, r.range[0].minMs) << "row " << c.row;
    }
    // Row 4 has two ranges: the first allows exactly 30 ms, and the second reaches up to 60 ms.
    EXPECT_EQ(60, t0->codecs[4].range[1].maxMs);
    EXPECT_EQ(5, DMGR_GetVDSPDeviceConfig(1)->codecs[0].range[0].minMs);
    EXPECT_EQ(3u, t0->device.areas);
    EXPECT_EQ(0x09000000u, t0->device.base[1]);
    EXPECT_EQ(0x2000u, t0->device.size[1]);
    const VdspDeviceParams& d1 = DMGR_GetVDSPDeviceConfig(1)->device;
    // Configuration 1 has a fourth area, so index 3 is used here, while configuration 0 ends at
    // index 2.
    EXPECT_EQ(4u, d1.areas);
    EXPECT_EQ(0x22000u, d1.size[1]);
    EXPECT_EQ(0x180000u, d1.size[2]);
    EXPECT_EQ(0x00A00000u, d1.base[3]);
    EXPECT_EQ(0x100000u, DMGR_GetVDSPDeviceConfig(2)->device.size[2]);
}

TEST_F(Dmgr, EachChannelGetsItsOwnCopyAndCountry0IsData)
{
    VdspDevice* dev = add(0);
    VdspChannel t{};
    t.uiConId = 5;
    t.channelType = VDSP_CHNL_VOIP;
    // The channel is given a heap copy of the defaults, so that its later changes don't reach the
    // global block.
    t.params = malloc(sizeof(VdspVoipParams));
    std::memcpy(t.params, DMGR_GetChnlDefaults(2), sizeof(VdspVoipParams));
    VdspChannel* c = VCORE_InitChannel(dev, 1, &t);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(1, c->seqIndex);
    EXPECT_EQ((u32)DMGR_CONF_NONE, c->confRole);
    static_cast<VdspVoipParams*>(c->params)->stVceopt.o[0] = 30;
    // The channel now holds 30 while the default stays 20, so channels opened later still start
    // from 20.
    EXPECT_EQ(20, stVoipDefaultParams_g.stVceopt.o[0]);
    // The application writes its tone plan into country 0.
    DMGR_GetCountryDefaults(0)->tones[5].seg[0].onMs = 1200;
    // The global shows the new value at once. The tone table test expects 1000 in this field and
    // is declared earlier, so it runs first in the default order.
    EXPECT_EQ(1200, astCountryInfoList_g[0].tones[5].seg[0].onMs);
    VCORE_CloseChnl(c);
    // Closing the channel also ends the lookup by its connection id, with no separate removal
    // call.
    EXPECT_EQ(nullptr, DMGR_GetConnection(5));
}
