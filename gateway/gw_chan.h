// The port's DSP voice connection: created on demand with the connection commands every new
// connection gets, destroyed when the call ends (with its relay entries, IPsec associations
// and SRTP contexts), and the per-port voice state that the connect and disconnect of the
// main board keep. Main thread only, except g_oDestroyLineValue (gateway/gw_port.h).
#ifndef VEXA_GATEWAY_GW_CHAN_H
#define VEXA_GATEWAY_GW_CHAN_H

#include "gateway/gw_dsp_callbacks.h"
#include "gateway/gw_globals.h"
#include "gateway/gw_port.h"
#include "platform/types.h"

#define GW_VOICE_PORTS 8

// TDM time slot of each port's connection.
extern const u16 TimeSlot_vexa[GW_VOICE_PORTS];

extern u8 g_uConnectPort;   // stream of the last connect
extern u8 g_oDestroyErrCnt; // failed destroys in a row, board-wide

// A library request as every caller prepares it: a request block, the expected result
// recorded for the port, the call, and (blocking) the record matched and freed.
template <typename Call>
i32 GW_PreparedCall(u8 port, Call call)
{
    VdspRequest req;
    InitRequestStruct(&req, CheckResult_PEP, (u8)g_ucFlag);
    AddResNode(nullptr, port, 0, req.requestId);
    i32 st = call(&req);
    if (!req.callback)
        CheckResult_PEP(port, 0, st, nullptr, 0, req.requestId);
    return st;
}

// Creation: connection id = port; the port's event callback, the console's debug
// redirection when on for the port, commands 69 and 70 and the port's receive gain. The
// last send's result (or the creation's).
i32 Vdsp_Create_Channel(u8 port);

// Destroys the port's connection: fax state reset, redirection off, relay entries, IPsec
// associations and the multicast relay freed, the connection disabled and destroyed, SRTP
// contexts deleted, the port's voice state reset. A port without a connection only gets the
// relay clean-up and the reset. The fourth failed destroy in a row stops the watchdog pulse
// and waits for the board's restart (g_pfnGwRestartWait). The destroy's result.
i32 Vdsp_Destroy_Channel(u8 port);

#endif
