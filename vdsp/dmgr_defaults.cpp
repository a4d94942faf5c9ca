// The library's defaults: the configuration, the two countries' tone tables, the VoIP and
// FoIP parameter blocks, the conference defaults and the device configurations.
//
// Values the board does not use and that we chose: the caller-ID parameters of both
// countries (Bellcore FSK for country 0, ETSI FSK for country 1, level 232), the conference
// defaults (8 participants, 20 ms, noise level 0, 3 dominant speakers) and the codec tables
// of device types 1 and 2 (type 0's rows with 5..30 ms where type 0 has 20..30 ms; type 1
// supports the rows type 0 leaves out except codec 19, type 2 supports none of them).
#include "vdsp/vdsp_params.h"

#include <cstring>

// Its pointer members are aimed at the static blocks below by DMGR_SetVDSPDefaults; until then
// they are null and deviceLimit is 0.
VdspConfig stVDSPConfig_g;
VdspCountryInfo astCountryInfoList_g[VDSP_COUNTRY_COUNT];
VdspConfParams stConfParams_g;
VdspVoipParams stVoipDefaultParams_g;
VdspFoipParams stFoipDefaultParams_g;
// Indexed by device type. DMGR_BuildDevice copies the device part into each new record, so a later
// change here does not reach devices already built.
VdspDeviceConfig astDeviceConfig_g[VDSP_DEVICE_TYPES];

namespace {

// One tone: its id, option 0..1, repetitions, segment count and segments as
// {first frequency, its level, second frequency, its level, on ms, off ms}.
struct ToneRow {
    // Used as the index into the country's tone array, so the order of the rows has no effect.
    u8 id;
    u8 option01;
    u8 repetitions;
    // How many rows of seg are in use; the rest are zero and are not copied.
    u8 segments;
    u16 seg[VDSP_TONE_SEGMENTS][6];
};

// The ids run from 0 to 83 without a gap. The last segment carries the long pause of a cadence:
// tone 3 has 200 ms on and 200 ms off twice, then 200 on and 700 off, a cycle of 1700 ms. Tones 49
// to 60 are the DTMF pairs of the twelve keys with no pause, and 65 to 76 repeat those pairs in
// the same order with 100 ms off. Tones 77 to 80 add the four pairs with 1633 Hz.
const ToneRow kCountry0[] = {
    {0, 0, 0xFF, 1, {{0, 0, 0, 0, 0, 0}}},
    {1, 0, 0xFF, 1, {{480, 232, 620, 232, 500, 500}}},
    {2, 0, 0xFF, 1, {{480, 232, 620, 232, 250, 250}}},
    {3, 0, 0xFF, 3, {{620, 232, 0, 232, 200, 200}, {620, 232, 0, 232, 200, 200}, {620, 232, 0, 232, 200, 700}}},
    {4, 0, 2, 1, {{1000, 232, 1020, 232, 500, 500}}},
    {5, 0, 0xFF, 1, {{440, 232, 480, 232, 1000, 3000}}},
    {6, 0, 0, 1, {{950, 232, 0, 232, 1000, 0}}},
    {7, 0, 1, 1, {{950, 232, 0, 232, 400, 100}}},
    {8, 0, 2, 1, {{950, 232, 0, 232, 200, 200}}},
    {9, 0, 0, 1, {{1400, 232, 0, 232, 1200, 0}}},
    {10, 0, 5, 1, {{1400, 232, 0, 232, 200, 200}}},
    {11, 0, 0xFF, 1, {{350, 232, 440, 232, 1000, 0}}},
    {12, 0, 0xFF, 1, {{425, 232, 0, 232, 320, 30}}},
    {13, 0, 2, 1, {{620, 232, 0, 232, 200, 200}}},
    {14, 0, 1, 1, {{950, 232, 0, 232, 100, 200}}},
    {15, 0, 0xFF, 2, {{425, 232, 0, 232, 200, 200}, {425, 232, 0, 232, 200, 3400}}},
    {16, 0, 0xFF, 1, {{620, 232, 0, 232, 100, 100}}},
    {17, 0, 0xFF, 1, {{440, 232, 480, 232, 1000, 4000}}},
    {18, 0, 2, 1, {{1400, 232, 0, 232, 200, 200}}},
    {19, 0, 0xFF, 1, {{350, 232, 440, 232, 1000, 0}}},
    {20, 0, 0xFF, 1, {{425, 232, 0, 232, 200, 200}}},
    {21, 0, 0, 2, {{425, 232, 0, 232, 200, 200}, {425, 232, 0, 232, 200, 1400}}},
    {22, 0, 0xFF, 2, {{1000, 232, 1020, 232, 400, 400}, {1000, 232, 1020, 232, 400, 2000}}},
    {23, 0, 0xFF, 1, {{1000, 232, 1020, 232, 800, 2400}}},
    {24, 0, 0xFF, 1, {{1000, 232, 1020, 232, 200, 200}}},
    {25, 0, 0, 1, {{1000, 232, 1020, 232, 400, 2000}}},
    {26, 0, 0xFF, 1, {{1000, 232, 1020, 232, 200, 600}}},
    {27, 0, 0, 1, {{1000, 232, 1020, 232, 1000, 0}}},
    {28, 0, 0xFF, 1, {{1000, 232, 1020, 232, 800, 2400}}},
    {29, 0, 0xFF, 1, {{890, 232, 910, 232, 800, 2400}}},
    {30, 0, 0xFF, 1, {{1260, 232, 1280, 232, 800, 2400}}},
    {31, 0, 0xFF, 1, {{800, 232, 820, 232, 800, 2400}}},
    {32, 0, 0xFF, 2, {{1000, 232, 1020, 232, 400, 400}, {1000, 232, 1020, 232, 400, 2000}}},
    {33, 0, 0xFF, 2, {{890, 232, 910, 232, 400, 400}, {890, 232, 910, 232, 400, 2000}}},
    {34, 0, 0xFF, 2, {{1260, 232, 1280, 232, 400, 400}, {1260, 232, 1280, 232, 400, 2000}}},
    {35, 0, 0xFF, 2, {{800, 232, 820, 232, 400, 400}, {800, 232, 820, 232, 400, 2000}}},
    {36, 0, 0xFF, 1, {{1260, 232, 1633, 232, 200, 200}}},
    {37, 0, 0xFF, 1, {{350, 232, 440, 232, 1000, 0}}},
    {38, 1, 0, 1, {{440, 212, 0, 212, 300, 300}}},
    {39, 1, 0, 1, {{440, 212, 0, 212, 300, 300}}},
    {40, 1, 0, 1, {{440, 212, 0, 212, 300, 300}}},
    {41, 1, 0, 1, {{440, 212, 0, 212, 300, 300}}},
    {42, 1, 0, 1, {{440, 212, 0, 212, 300, 300}}},
    {43, 1, 0, 1, {{440, 212, 0, 212, 300, 300}}},
    {44, 1, 0, 1, {{440, 212, 0, 212, 300, 300}}},
    {45, 1, 0, 1, {{440, 212, 0, 212, 300, 300}}},
    {46, 1, 0, 1, {{440, 212, 0, 212, 300, 300}}},
    {47, 1, 0, 1, {{440, 212, 0, 212, 300, 300}}},
    {48, 1, 0, 1, {{440, 212, 0, 212, 300, 300}}},
    {49, 0, 0xFF, 1, {{697, 220, 1209, 200, 100, 0}}},
    {50, 0, 0xFF, 1, {{697, 220, 1336, 200, 100, 0}}},
    {51, 0, 0xFF, 1, {{697, 220, 1477, 200, 100, 0}}},
    {52, 0, 0xFF, 1, {{770, 220, 1209, 200, 100, 0}}},
    {53, 0, 0xFF, 1, {{770, 220, 1336, 200, 100, 0}}},
    {54, 0, 0xFF, 1, {{770, 220, 1477, 200, 100, 0}}},
    {55, 0, 0xFF, 1, {{852, 220, 1209, 200, 100, 0}}},
    {56, 0, 0xFF, 1, {{852, 220, 1336, 200, 100, 0}}},
    {57, 0, 0xFF, 1, {{852, 220, 1477, 200, 100, 0}}},
    {58, 0, 0xFF, 1, {{941, 220, 1336, 200, 100, 0}}},
    {59, 0, 0xFF, 1, {{941, 220, 1209, 200, 100, 0}}},
    {60, 0, 0xFF, 1, {{941, 220, 1477, 200, 100, 0}}},
    {61, 0, 0xFF, 3, {{950, 232, 0, 232, 330, 0}, {1400, 232, 0, 232, 330, 0}, {1800, 232, 0, 232, 330, 1000}}},
    {62, 0, 0xFF, 3, {{950, 232, 0, 232, 330, 0}, {1400, 232, 0, 232, 330, 0}, {1800, 232, 0, 232, 330, 1000}}},
    {63, 0, 0xFF, 3, {{950, 232, 0, 232, 330, 0}, {1400, 232, 0, 232, 330, 0}, {1800, 232, 0, 232, 330, 1000}}},
    {64, 0, 0xFF, 3, {{950, 232, 0, 232, 330, 0}, {1400, 232, 0, 232, 330, 0}, {1800, 232, 0, 232, 330, 1000}}},
    {65, 1, 0, 1, {{697, 220, 1209, 200, 100, 100}}},
    {66, 1, 0, 1, {{697, 220, 1336, 200, 100, 100}}},
    {67, 1, 0, 1, {{697, 220, 1477, 200, 100, 100}}},
    {68, 1, 0, 1, {{770, 220, 1209, 200, 100, 100}}},
    {69, 1, 0, 1, {{770, 220, 1336, 200, 100, 100}}},
    {70, 1, 0, 1, {{770, 220, 1477, 200, 100, 100}}},
    {71, 1, 0, 1, {{852, 220, 1209, 200, 100, 100}}},
    {72, 1, 0, 1, {{852, 220, 1336, 200, 100, 100}}},
    {73, 1, 0, 1, {{852, 220, 1477, 200, 100, 100}}},
    {74, 1, 0, 1, {{941, 220, 1336, 200, 100, 100}}},
    {75, 1, 0, 1, {{941, 220, 1209, 200, 100, 100}}},
    {76, 1, 0, 1, {{941, 220, 1477, 200, 100, 100}}},
    {77, 1, 0, 1, {{697, 220, 1633, 200, 100, 100}}},
    {78, 1, 0, 1, {{770, 220, 1633, 200, 100, 100}}},
    {79, 1, 0, 1, {{852, 220, 1633, 200, 100, 100}}},
    {80, 1, 0, 1, {{941, 220, 1633, 200, 100, 100}}},
    {81, 1, 0xFF, 1, {{1100, 220, 0, 220, 500, 3000}}},
    {82, 1, 0, 1, {{2100, 220, 0, 220, 3000, 0}}},
    {83, 0, 0, 1, {{941, 100, 1336, 100, 100, 0}}},
};
// Only ids 0 to 9 are given; higher tones of this country keep the zeros they were cleared to.
// Tone 4 builds one on and off phase from four segments: two of 100 ms on with no pause, then two
// of 100 ms off, so it sounds for 200 ms and is silent for 200 ms.
const ToneRow kCountry1[] = {
    {0, 0, 1, 1, {{0, 0, 0, 0, 0, 0}}},
    {1, 0, 0xFF, 1, {{480, 100, 620, 100, 250, 250}}},
    {2, 0, 1, 2, {{440, 100, 0, 100, 1500, 8000}, {440, 100, 0, 100, 500, 8000}}},
    {3, 0, 1, 1, {{440, 100, 0, 100, 300, 10000}}},
    {4,
     0,
     1,
     4,
     {{350, 100, 440, 100, 100, 0},
      {350, 100, 440, 100, 100, 0},
      {350, 100, 440, 100, 0, 100},
      {350, 100, 440, 100, 0, 100}}},
    {5, 0, 0xFF, 1, {{350, 100, 0, 100, 0, 0}}},
    {6, 0, 0xFF, 1, {{400, 100, 0, 100, 600, 600}}},
    {7, 0, 0xFF, 2, {{400, 100, 25, 100, 400, 200}, {400, 100, 25, 100, 400, 260}}},
    {8, 0, 1, 3, {{950, 100, 0, 100, 330, 0}, {1400, 100, 0, 100, 330, 0}, {1800, 100, 0, 100, 330, 0}}},
    {9, 1, 0, 1, {{440, 212, 0, 212, 300, 300}}},
};

// Spreads the rows over the tone array by id. It writes only the listed ids and only the segments
// in use, so the caller must clear the array first, and an id must be below the array's size.
void setTones(VdspCountryInfo& c, const ToneRow* rows, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const ToneRow& r = rows[i];
        VdspToneDescriptor& t = c.tones[r.id];
        t.option01 = r.option01;
        t.repetitions = r.repetitions;
        t.segments = r.segments;
        for (u8 s = 0; s < r.segments; s++)
            t.seg[s] = {r.seg[s][0], r.seg[s][1], r.seg[s][2], r.seg[s][3], r.seg[s][4], r.seg[s][5]};
    }
}

// Device type 0's codec table: {codec, supported, ranges, max1, min1, max2, min2}.
struct CodecRow {
    u16 code;
    u8 supported;
    // How many of the two ranges below hold values: 0 leaves both at zero, 1 uses the first, 2
    // uses both.
    u8 ranges;
    // Times in ms, with the maximum before the minimum. Codec 6 has 30, 30, 60, 60: two ranges of
    // a single value each, so 30 or 60 and nothing between.
    u8 max1, min1, max2, min2;
};

const CodecRow kCodecs0[] = {
    {4, 1, 1, 30, 20, 0, 0},   {0, 1, 0, 0, 0, 0, 0},    {9, 1, 1, 30, 20, 0, 0},  {19, 0, 0, 0, 0, 0, 0},
    {6, 1, 2, 30, 30, 60, 60}, {1, 1, 0, 0, 0, 0, 0},    {2, 1, 0, 0, 0, 0, 0},    {12, 1, 1, 30, 20, 0, 0},
    {5, 1, 1, 30, 20, 0, 0},   {3, 1, 0, 0, 0, 0, 0},    {13, 1, 1, 30, 20, 0, 0}, {14, 1, 1, 30, 20, 0, 0},
    {15, 1, 1, 30, 20, 0, 0},  {16, 1, 1, 30, 20, 0, 0}, {17, 1, 1, 30, 20, 0, 0}, {7, 1, 1, 30, 5, 0, 0},
    {20, 0, 0, 0, 0, 0, 0},    {21, 1, 0, 0, 0, 0, 0},   {8, 1, 1, 80, 10, 0, 0},  {22, 0, 0, 0, 0, 0, 0},
    {23, 0, 0, 0, 0, 0, 0},    {24, 0, 0, 0, 0, 0, 0},   {25, 1, 0, 0, 0, 0, 0},   {26, 1, 0, 0, 0, 0, 0},
    {27, 0, 0, 0, 0, 0, 0},    {28, 1, 0, 0, 0, 0, 0},   {30, 1, 0, 0, 0, 0, 0},
};

// Derives each device type's table from type 0's rows. The rows keep their position, and the
// position is not the codec code: row 0 holds code 4 and row 1 code 0, so a search has to compare
// dspCode.
void setCodecs(VdspDeviceConfig& cfg, u8 type)
{
    for (size_t i = 0; i < sizeof kCodecs0 / sizeof kCodecs0[0]; i++) {
        const CodecRow& r = kCodecs0[i];
        VdspCodecRow& c = cfg.codecs[i];
        c.dspCode = r.code;
        c.ranges = r.ranges;
        c.range[0] = {r.max1, r.min1};
        c.range[1] = {r.max2, r.min2};
        c.supported = r.supported;
        if (type != 0) {
            // Only a range of exactly 20 to 30 ms is widened to 5 to 30. Codec 6 (30 to 30), codec
            // 7 (already 5 to 30) and codec 8 (10 to 80) keep theirs.
            if (c.ranges >= 1 && c.range[0].maxMs == 30 && c.range[0].minMs == 20)
                c.range[0].minMs = 5;
            // Rows that type 0 supports stay supported for the other types. Of those it leaves
            // out, type 1 takes 20, 22, 23, 24 and 27 but not 19, and type 2 takes none.
            if (!r.supported)
                c.supported = (type == 1 && r.code != 19) ? 1 : 0;
        }
    }
}

// Describes the device's memory areas as base and size pairs, of which the first areas entries
// count. The record must come in cleared, because the fourth pair is written for type 1 alone.
void setDeviceParams(VdspDeviceParams& d, u8 type)
{
    d.areas = 3;
    d.base[0] = 0;
    d.size[0] = 0x01000000;
    d.base[1] = 0x09000000;
    // Type 1 gets 136 KiB here where the other types get 8 KiB, and 1.5 MiB instead of 1 MiB in
    // the third area.
    d.size[1] = type == 1 ? 0x22000 : 0x2000;
    d.base[2] = 0x08000000;
    d.size[2] = type == 1 ? 0x180000 : 0x100000;
    if (type == 1) {
        d.areas = 4;
        // This 128 KiB area lies numerically inside the first one, which runs from 0 to
        // 0x00FFFFFF, so the areas must not be assumed to be disjoint.
        d.base[3] = 0x00A00000;
        d.size[3] = 0x20000;
    }
}

// Copied into both the VoIP and the FoIP defaults, so a change here affects both channel types;
// the same holds for kFaxOpt.
const VdspIpHdr kIpHdr = {1, 0, 4, 5, 0, 0, 0, 0x0040, 0x11, 0x80, 0, 0, 0};
const VdspFaxOpt kFaxOpt = {0, 1, {0, 3, 0, 0, 0, 0, 0}, 0};

} // namespace

// Fills a block of the caller's, or the library's own; null is ignored. The block is not cleared
// as a whole, so a field not assigned here keeps its old content. DMGR_SetVDSPDefaults clears its
// block beforehand for that reason.
void DMGR_SetVoIPDefaults(VdspVoipParams* p)
{
    if (!p)
        return;
    p->stVopena = {1, 2, 0, 0, 0, 0, 0x12345678, 0, 0};
    p->stJbopt = {{20, 200, 20, 10000, 0, 500}};
    p->stDtmfOpt = {{1, 1, 0, 0, 0, 0}};
    p->stDgain = {0, 0};
    p->stEchoCancel = {{1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 7}};
    const u8 o[20] = {20, 0, 1, 1, 1, 0, 1, 1, 0, 1, 1, 7, 0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(p->stVceopt.o, o, sizeof o);
    p->stVceopt.w20 = 4;
    p->stVceopt.o22 = 0;
    p->stVceopt.o23 = 0;
    // Entries without a pair below stay at 255, which lies outside RTP's payload type range of 0
    // to 127 and so cannot be taken for a real one.
    for (u32& pt : p->payloadType)
        pt = 0xFF;
    // Pairs of table index and payload type: index 5 gets 96 and index 22 gets 13, while index 3
    // is not listed and keeps 255.
    const u8 pts[][2] = {{0, 0},  {1, 19},  {2, 2},   {4, 4},   {5, 96},   {6, 97}, {8, 8},
                         {9, 98}, {15, 15}, {18, 18}, {22, 13}, {25, 100}, {27, 3}};
    for (const auto& e : pts)
        p->payloadType[e[0]] = e[1];
    p->codec = 0;
    p->stToneCtrl = {{0, 0, 0, 0, 0, 0, 0, 1}};
    p->stToneRelay = {{1, 0, 1}};
    p->stIpHdr = kIpHdr;
    p->stFaxOpt = kFaxOpt;
    p->faxLevel = 10;
    p->autoT38Enable = 0;
    // Both CNG bits are set in the mask although autoT38Enable is 0.
    p->autoT38Mask = eLOCAL_CNG | eREM_CNG;
}

void DMGR_SetFoIPDefaults(VdspFoipParams* p)
{
    if (!p)
        return;
    // Unlike the VoIP block, which gets values here, this one starts with stVopena all zero.
    std::memset(&p->stVopena, 0, sizeof p->stVopena);
    // Differs from the VoIP bytes only at indexes 6 and 9, which are 0 here and 1 there.
    const u8 o[20] = {20, 0, 1, 1, 1, 0, 0, 1, 0, 0, 1, 7, 0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(p->stVceopt.o, o, sizeof o);
    p->stVceopt.w20 = 4;
    p->stVceopt.o22 = 0;
    p->stVceopt.o23 = 0;
    p->stFaxOpt = kFaxOpt;
    p->stIpHdr = kIpHdr;
    p->faxLevel = 10;
}

namespace {

// Stores the low byte first whatever the host's byte order: 2750 is 0x0ABE, so 0xBE goes to at and
// 0x0A to at + 1. Both positions must lie inside the buffer.
void put16le(u8* b, u32 at, u16 v)
{
    b[at] = (u8)v;
    b[at + 1] = (u8)(v >> 8);
}

// Caller-ID records: Bellcore FSK (country 0) and ETSI FSK with its alerting tone (country
// 1), at level 232; the mark and space frequencies 2130 Hz and 2750 Hz of the alerting tone
// pair sit at bytes 278 and 280.
void setCallerId(VdspCountryInfo& c, u8 etsi)
{
    u8* g = c.cidGen.b;
    // The single-byte writes below rely on this clearing: what they do not touch, such as the byte
    // after the mark bits at 272, has to be zero.
    std::memset(g, 0, sizeof c.cidGen.b);
    // etsi is 0 or 1 and is stored directly as a value here and in several fields below, so
    // another number must not be passed.
    g[1] = etsi;           // leading byte in mode 1
    g[260] = etsi;         // standard
    g[261] = 1;            // FSK
    g[262] = etsi ? 1 : 0; // seizure kind
    // 300 is 0x012C, stored as 0x2C at 268 and 0x01 at 269.
    put16le(g, 268, 300);  // seizure bits
    g[272] = 180 & 0xFF;   // mark bits
    g[274] = 1;
    g[276] = 232; // level
    put16le(g, 278, 2130);
    put16le(g, 280, 2750);
    g[290] = 10;
    put16le(g, 292, 500); // delay after the first ring, ms
    put16le(g, 296, 232);
    std::memset(&c.cidGen.tone, 0, sizeof c.cidGen.tone);
    // Only the low half of the 32-bit flag is written; bytes 302 and 303 are zero from the first
    // memset, so the value reads as 0 or 1 in little-endian order.
    put16le(g, 300, etsi); // the alerting tone flag (u32)
    g[304] = 0;
    u8* d = c.cidDet.b;
    std::memset(d, 0, sizeof c.cidDet.b);
    d[0] = etsi;
    d[1] = 1;
    d[4] = 1;
    // The detector's record holds the same two frequencies as the generator's, but at bytes 12 and
    // 14, so a change of one pair calls for a change of the other.
    put16le(d, 12, 2130);
    put16le(d, 14, 2750);
    d[16] = 0x01;
    d[20] = 1;
    d[28] = 1;
    d[32] = 1;
}

} // namespace

// Puts every default back to its initial value, so changes made to these blocks earlier are lost
// when it runs again. DMGR_Init calls it before reading deviceLimit.
void DMGR_SetVDSPDefaults()
{
    stVDSPConfig_g.responseTime = 30;
    stVDSPConfig_g.deviceLimit = 20;
    stVDSPConfig_g.countries = VDSP_COUNTRY_COUNT;
    // The configuration only points at static storage, so these blocks must not be freed.
    stVDSPConfig_g.countryInfo = astCountryInfoList_g;
    stVDSPConfig_g.confParams = &stConfParams_g;
    stVDSPConfig_g.voipDefaults = &stVoipDefaultParams_g;
    stVDSPConfig_g.foipDefaults = &stFoipDefaultParams_g;

    // Cleared before the tables are laid in, since setTones skips unlisted tones and unused
    // segments; country 1 lists only ten tones.
    std::memset(astCountryInfoList_g, 0, sizeof astCountryInfoList_g);
    setTones(astCountryInfoList_g[0], kCountry0, sizeof kCountry0 / sizeof kCountry0[0]);
    setTones(astCountryInfoList_g[1], kCountry1, sizeof kCountry1 / sizeof kCountry1[0]);
    setCallerId(astCountryInfoList_g[0], 0);
    setCallerId(astCountryInfoList_g[1], 1);
    // 8 participants, 20 ms, noise level 0 and 3 dominant speakers; everything after that is zero.
    stConfParams_g = {8, 20, 0, 3, {0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};

    std::memset(&stVoipDefaultParams_g, 0, sizeof stVoipDefaultParams_g);
    std::memset(&stFoipDefaultParams_g, 0, sizeof stFoipDefaultParams_g);
    DMGR_SetVoIPDefaults(&stVoipDefaultParams_g);
    DMGR_SetFoIPDefaults(&stFoipDefaultParams_g);
}

void DMGR_SetVDSPDeviceConfig()
{
    // Gives the zeros that setDeviceParams leaves in the fourth area of types 0 and 2.
    std::memset(astDeviceConfig_g, 0, sizeof astDeviceConfig_g);
    // The loop index is both the place in the array and the type that selects the variations,
    // which is why DMGR_GetVDSPDeviceConfig can index by type directly.
    for (u8 t = 0; t < VDSP_DEVICE_TYPES; t++) {
        setCodecs(astDeviceConfig_g[t], t);
        setDeviceParams(astDeviceConfig_g[t].device, t);
    }
}
