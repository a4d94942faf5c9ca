// One standalone MSP command built in place and sent at once: the builders of the request
// families outside mspcmds.cpp write their parameters here (host order, 16-bit words
// little-endian) and send it with the engine's sequence index and response timer.
#ifndef VEXA_VDSP_VCORE_CMD_H
#define VEXA_VDSP_VCORE_CMD_H

#include <cstring>

#include "vdsp/vcore.h"

struct VcoreCmd {
    u8 f[256 + 8]; // the command (length byte at most 255), its padding and the closing word
    u32 len;
};

inline void VCORE_CmdInit(VcoreCmd& c, u32 len)
{
    std::memset(c.f, 0, sizeof c.f);
    c.len = len;
}

inline void VCORE_CmdPut16(VcoreCmd& c, u32 off, u32 v)
{
    c.f[off] = (u8)v;
    c.f[off + 1] = (u8)(v >> 8);
}

// Stamps the header and sends the command on ch to MSP channel msp: the send's result, or
// -68004 for a length the length byte cannot hold.
i32 VCORE_CmdSend(VdspChannel* ch, VcoreCmd& c, u16 msp, u8 cls, u8 type, u16 fcode);

#endif
