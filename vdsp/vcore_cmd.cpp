// Sending one command built with vcore_cmd.h.
#include "vdsp/vcore_cmd.h"

#include "vdsp/mspcmds.h"

// Refuses lengths outside 8 to 255, wraps the caller's buffer in a message without copying it, has
// the header stamped, then sends it.
i32 VCORE_CmdSend(VdspChannel* ch, VcoreCmd& c, u16 msp, u8 cls, u8 type, u16 fcode)
{
    if (!ch || c.len > 255 || c.len < 8)
        return VDSP_ERR_INVALID;
    GtlMsg m;
    std::memset(&m, 0, sizeof m);
    m.fifo = c.f;
    i32 rc = VCORE_SetupCmdMsg(&m, msp, cls, type, fcode, c.len);
    if (rc != 0)
        return rc;
    return VCORE_SendMSPReq(ch, &m);
}
