// The application's response hook of the DSP library: the answers to the application's own
// synchronous commands and the firmware version capture (gateway/gw_dsp_chan.*). The link
// hook, Check_Link_Staus, lives with the service loop it steers.
#include "gateway/gw_dsp_chan.h"
#include "vdsp/vdsp_upcalls.h"

u32 vp_gtlReadCB(u32 deviceId, const GtlMsg* msg)
{
    if (!msg || !msg->fifo)
        return 0;
    return vdsp_passThruRead(deviceId, msg);
}
