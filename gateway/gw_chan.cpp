#include "gateway/gw_chan.h"

#include "gateway/board_cmds.h"
#include "gateway/gw_params.h"
#include "gateway/gw_passthru.h"
#include "gateway/gw_port_state.h"
#include "vdsp/ut_log.h"
#include "vdsp/vdsp_api.h"
#include "vdsp/vdsp_params.h"

const u16 TimeSlot_vexa[GW_VOICE_PORTS] = {0, 1, 4, 5, 8, 9, 12, 13};

i32 Vdsp_Create_Channel(u8 port)
{
    if (port >= GW_VOICE_PORTS)
        return VDSP_STATUS_INVALID_PARAM;
    i32 st = VDSP_CreateConnection(g_uiDevID, port, VDSP_CHNL_VOIP, TimeSlot_vexa[port], g_TDMCodec, nullptr, nullptr);
    // Only a connection that exists is the port's: sends to a failed one fail in the library.
    if (st != 0) {
        UT_LOG(UT_MOD_APP, 5, "CreatePOTSEndPoint : Unable to create connection\n");
        return st;
    }
    g_uiConId[port] = port;
    UT_LOG(UT_MOD_APP, 1, "Create Connection[%d]=%d\n", port, (int)g_uiConId[port]);
    Set_PassThru_Cmd(port, PT_CONN_CREATE_A);
    st = Set_PassThru_Cmd(port, PT_CONN_CREATE_B);
    Set_PassThru_Gain(port, g_oCurrentGain[port]);
    return st;
}
