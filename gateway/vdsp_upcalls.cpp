// The application's hooks in the DSP library: the answers to the application's own
// synchronous commands and the firmware version capture (gateway/gw_dsp_chan.*), and the DSP
// Ethernet link event that steers the service loop (gateway/gw_service.*).
#include "vdsp/vdsp_upcalls.h"

#include "gateway/gw_dsp_chan.h"
#include "gateway/gw_service.h"
#include "gateway/gw_startup.h"
#include "gateway/ipkts.h"
#include "vdsp/ut_log.h"

u32 vp_gtlReadCB(u32 deviceId, const GtlMsg* msg)
{
    if (!msg || !msg->fifo)
        return 0;
    return vdsp_passThruRead(deviceId, msg);
}

i32 Check_Link_Staus(u8 linkState)
{
    g_LinkStatus = linkState ? 1 : 0;
    if (g_LinkStatus && g_oMainExit == 0) {
        Multicast_Membership_Drop_Add(0);
        Polling_Ack(0);
    }
    UT_LOG(UT_MOD_APP, 6, "MDIO_AUTODETECT >>>\r\n");
    UT_LOG(UT_MOD_APP, 6, "LinkStatus = %d\r\n", (int)g_LinkStatus.load());
    return 0;
}
