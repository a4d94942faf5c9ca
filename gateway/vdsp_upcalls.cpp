// The application's response hook of the DSP library. Its own DSP channel (pass-through
// commands and the firmware version capture) is not built yet, so it takes nothing from the
// messages it sees. The link hook, Check_Link_Staus, lives with the service loop it steers.
#include "vdsp/vdsp_upcalls.h"

u32 vp_gtlReadCB(u32, const GtlMsg* msg)
{
    if (!msg || !msg->fifo)
        return 0;
    return 0;
}
