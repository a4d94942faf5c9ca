/*
 * Puts the voice, fax, jitter and echo fields of the first ports back to start values, some of
 * which differ from the record's own defaults, and holds the T.38 switch.
 */
#include "gateway/gw_port_state.h"

#include "gateway/gw_passthru.h"

u8 g_T38Enable = 0;

void GW_ResetPortState(u8 ports)
{
    if (ports > GW_MAX_PORTS)
        ports = GW_MAX_PORTS;
    for (u8 p = 0; p < ports; p++) {
        GwPort& gwp = gw_port(p);
        // No connection yet; the record's default 0 would read as connection 0.
        gwp.g_uiConId = -1;
        gwp.g_wPacket_Codec_Fifo5 = 0x80;
        gwp.g_wPacket_Ssrc_Fifo9 = 0;
        gwp.g_wPacket_Ssrc_Fifo10 = 0;
        gwp.g_wPacket_Rx_Fifo5 = 0;
        gwp.g_wPacket_PLC_Fifo8 = 1;
        gwp.g_wToneCtrl_Fifo4 = 0x0017;
        gwp.g_uSetCodecType = 0xFF;
        gwp.g_wDest_Port = 0;
        gwp.g_VoiceConnectedChan = 0;
        gwp.g_oReceiveFaxToneData.store(0xFF);
        gwp.g_bNonAdaptJitterSet = 0;
        gwp.g_bSendT38FaxStart = 0;
        gwp.bAppSwitch = 0;
        gwp.bAppSwitchToT38 = 0;
        gwp.bAppModeChange = 0xFF;
        gwp.iT38LocalSwitchReqId = -1;
        gwp.g_bEchoCancelDisabled = 0xFF;
        gwp.g_udtrace = 0;
    }
}
