// One standalone MSP command built in place and sent at once: the builders of the request
// families outside mspcmds.cpp write their parameters here (host order, 16-bit words
// little-endian) and send it with the engine's sequence index and response timer.
#ifndef VEXA_VDSP_VCORE_CMD_H
#define VEXA_VDSP_VCORE_CMD_H

#include <cstring>

#include "vdsp/vcore.h"

// The command record, then room for its padding and the closing word; f views the whole as
// bytes from the command's first byte.
struct VcoreCmd {
    MspCommand cmd;
    u8 closing[8];
    u32 len;
    u8* const f = reinterpret_cast<u8*>(this);
    VcoreCmd() = default;
    VcoreCmd(const VcoreCmd&) = delete;
    VcoreCmd& operator=(const VcoreCmd&) = delete;
};

inline void VCORE_CmdInit(VcoreCmd& c, u32 len)
{
    std::memset(c.f, 0, sizeof c.cmd + sizeof c.closing);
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
