// Builders of the tone and TDM commands (mspcmds_tone.h), in the host-order format of the
// other builders (mspcmds.cpp): eight header bytes, 16-bit words from byte 8.
#include "vdsp/mspcmds_tone.h"

#include <cstring>

#include "vdsp/mspcmds.h"
#include "vdsp/vcore.h"

namespace {

// Room of a command buffer: the longest tone command, its padding and the closing word.
const u32 kBuf = 96 + 8;

// Stores the low byte first whatever the CPU's own byte order; bits above 15 of v are dropped.
void put16(u8* f, u32 off, u32 v)
{
    f[off] = (u8)v;
    f[off + 1] = (u8)(v >> 8);
}

// Expects the parameters already in f from byte 8 on, since only the header is stamped here. The
// message lives on the stack and borrows f, and a header error is returned before anything is
// sent.
i32 send(VdspChannel* ch, u8* f, u32 len, u16 msp, u8 cls, u16 fcode)
{
    GtlMsg m;
    std::memset(&m, 0, sizeof m);
    m.fifo = f;
    i32 rc = VCORE_SetupCmdMsg(&m, msp, cls, MSP_TYPE_CONFIG, fcode, len);
    if (rc != 0)
        return rc;
    return VCORE_SendMSPReq(ch, &m);
}

// Length 10 is the eight header bytes plus one word. The command is addressed to the supervisor,
// so ch only serves as the path it is sent on.
i32 deviceWord(VdspChannel* ch, u16 fcode, u32 word)
{
    u8 f[kBuf] = {};
    put16(f, 8, word);
    return send(ch, f, 10, DMGR_SUPERVISOR, MSP_CLASS_DEVICE, fcode);
}

bool flag(u8 v) { return v <= 1; }

} // namespace

// Checks every value before writing, so a refused descriptor leaves f untouched. Returns the
// command length, or a negative error. The caller must pass a zeroed buffer, because bytes 18 to
// 23 and the end of each segment record are not written.
i32 VCORE_BuildTonGen(const VdspToneDescriptor* t, u8* f)
{
    if (!t || t->direction > 1 || t->option03 > 3 || t->option01 > 1 || t->segments > VDSP_TONE_SEGMENTS)
        return VDSP_ERR_INVALID;
    for (u32 i = 0; i < t->segments; i++) {
        const VdspToneSegment& s = t->seg[i];
        if (s.freq1 > 4000 || s.freq2 > 4000 || s.level1 > 692 || s.level2 > 692)
            return VDSP_ERR_INVALID;
    }
    // Direction 1, option03 2, option01 1 and 3 repetitions give 1 + 4 + 8 + 0x300 = 0x30D.
    put16(f, 8, t->direction | (u32)t->option03 << 1 | (u32)t->option01 << 3 | (u32)t->repetitions << 8);
    for (u32 i = 0; i < 4; i++)
        put16(f, 10 + 2 * i, t->options[i]);
    for (u32 i = 0; i < t->segments; i++) {
        const VdspToneSegment& s = t->seg[i];
        // Records are 16 bytes apart, so segment 1 starts at byte 40; only the first 12 bytes of
        // each are filled.
        u32 at = 24 + 16 * i;
        put16(f, at, s.freq1);
        put16(f, at + 2, s.level1);
        put16(f, at + 4, s.freq2);
        put16(f, at + 6, s.level2);
        put16(f, at + 8, s.onMs);
        put16(f, at + 10, s.offMs);
    }
    return (i32)VCORE_TONE_CMD_LEN(t->segments);
}

i32 VCORE_StartTonGen(VdspChannel* ch, const VdspToneDescriptor* t)
{
    if (!ch)
        return VDSP_ERR_INVALID;
    u8 f[kBuf] = {};
    i32 len = VCORE_BuildTonGen(t, f);
    if (len < 0)
        return len;
    return send(ch, f, (u32)len, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_FC_TONE_GEN);
}

i32 VCORE_CheckTdmParams(const VdspTdmParams* p)
{
    if (!p || (p->busMode != 1 && p->busMode != 2 && p->busMode != 4) || p->buses > p->busMode)
        return VDSP_ERR_INVALID;
    // With zero buses nothing is looked at and the block passes on its bus mode alone.
    for (u32 i = 0; i < p->buses && i < VDSP_TDM_BUSES; i++) {
        const VdspTdmBus& b = p->bus[i];
        if (b.busId >= p->busMode || !flag(b.b12) || !flag(b.b13) || b.x < 3 || b.x > 1023 || b.y > 4095 || b.z > 4095)
            return VDSP_ERR_INVALID;
        for (u8 v : b.b)
            if (!flag(v))
                return VDSP_ERR_INVALID;
    }
    return 0;
}

// The whole block must pass the check, yet only the bus mode is sent; bus settings travel through
// VCORE_SetupTdmParam.
i32 VCORE_SelectTdm(VdspChannel* ch, const VdspTdmParams* p)
{
    if (!ch)
        return VDSP_ERR_INVALID;
    i32 rc = VCORE_CheckTdmParams(p);
    if (rc != 0)
        return rc;
    return deviceWord(ch, MSP_FC_TDM_SELECT, p->busMode);
}

i32 VCORE_TdmEnableBus(VdspChannel* ch, u8 buses)
{
    if (!ch)
        return VDSP_ERR_INVALID;
    return deviceWord(ch, MSP_FC_TDM_ENABLE_BUS, buses);
}

// Expects values within the ranges of VCORE_CheckTdmParams, as x and y are split across words by
// masking.
void VCORE_BuildTdmParam(const VdspTdmBus* b, u8* f)
{
    u32 w8 = b->x & 0xFF;
    // b[0] lands in bit 15 and b[7] in bit 8, above the low byte of x.
    for (u32 i = 0; i < 8; i++)
        w8 |= (u32)(b->b[i] & 1) << (15 - i);
    put16(f, 8, w8);
    // The top two bits of y go to bits 14 and 15: y = 3000 with both flags clear gives 0x8000 +
    // 952 = 0x83B8.
    put16(f, 10, ((u32)(b->y >> 10) & 3) << 14 | (u32)(b->b12 & 1) << 11 | (u32)(b->b13 & 1) << 10 | (b->y & 0x3FF));
    put16(f, 12, b->z);
    // For x = 600 on bus 1 this is 4 + 2 = 6, the low byte 0x58 being in the first word.
    put16(f, 14, (u32)b->busId << 2 | ((u32)(b->x >> 8) & 3));
}

i32 VCORE_SetupTdmParam(VdspChannel* ch, const VdspTdmBus* b)
{
    if (!ch || !b)
        return VDSP_ERR_INVALID;
    u8 f[kBuf] = {};
    VCORE_BuildTdmParam(b, f);
    return send(ch, f, 16, DMGR_SUPERVISOR, MSP_CLASS_DEVICE, MSP_FC_TDM_BUS_PARAM);
}
