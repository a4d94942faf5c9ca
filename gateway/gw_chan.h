// The port's DSP voice connection: created on demand with the connection commands every new
// connection gets, destroyed when the call ends (with its relay entries, IPsec associations
// and SRTP contexts), and the per-port voice state that the connect and disconnect of the
// main board keep. Main thread only, except g_oDestroyLineValue (gateway/gw_globals.h).
#ifndef VEXA_GATEWAY_GW_CHAN_H
#define VEXA_GATEWAY_GW_CHAN_H

#include "gateway/gw_dsp_callbacks.h"
#include "gateway/gw_globals.h"
#include "platform/types.h"

#define GW_VOICE_PORTS 8

// TDM time slot of each port's connection.
extern const u16 TimeSlot_vexa[GW_VOICE_PORTS];

// The last connect's stream with its peer.
struct VoiceChannelInfo {
    u8 stream;    // 1 or 2, 0 none
    u32 peerAddr; // network order
    u32 peerPort; // the two element bytes as received
    u8 peerMac[6];
};

extern u32 g_dwDestChanIpAddr[GW_MAX_PORTS]; // peer address of the last connect (network order), 0 none
extern u32 g_dwDestChanPort[GW_MAX_PORTS];   // peer port of the last connect (as received), 0 none
extern VoiceChannelInfo g_info_voice_channel[GW_MAX_PORTS];
extern u8 g_oDestMacAddress[GW_MAX_PORTS][7];
extern u8 g_oConnectedRxTx[GW_MAX_PORTS][2]; // [stream - 1]: bit 0 receive, bit 1 transmit
extern u8 g_uConnectPort;                    // stream of the last connect
extern u8 g_IPEnable[GW_MAX_PORTS];          // 1 once the connection's IP path is set up
extern i32 g_PotsEnable[GW_MAX_PORTS];       // local loop: the other port, -1 none
extern u8 g_ModemFlag[GW_MAX_PORTS];
extern u8 g_oDtmfBypass[GW_MAX_PORTS];
extern u8 g_udsetch[GW_MAX_PORTS]; // debug redirection applied to the connection
extern u8 g_oDestroyErrCnt;        // failed destroys in a row, board-wide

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
