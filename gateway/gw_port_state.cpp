#include "gateway/gw_port_state.h"

#include "gateway/gw_passthru.h"

u8 g_T38Enable = 0;

void GW_ResetPortState(u8 ports)
{
    if (ports > GW_MAX_PORTS)
        ports = GW_MAX_PORTS;
    for (u8 p = 0; p < ports; p++) {
        gw_port(p).g_uiConId = -1;
        gw_port(p).g_wPacket_Codec_Fifo5 = 0x80;
        gw_port(p).g_wPacket_Ssrc_Fifo9 = 0;
        gw_port(p).g_wPacket_Ssrc_Fifo10 = 0;
        gw_port(p).g_wPacket_Rx_Fifo5 = 0;
        gw_port(p).g_wPacket_PLC_Fifo8 = 1;
        gw_port(p).g_wToneCtrl_Fifo4 = 0x0017;
        gw_port(p).g_uSetCodecType = 0xFF;
        gw_port(p).g_wDest_Port = 0;
        gw_port(p).g_VoiceConnectedChan = 0;
        gw_port(p).g_oReceiveFaxToneData.store(0xFF);
        gw_port(p).g_bNonAdaptJitterSet = 0;
        gw_port(p).g_bSendT38FaxStart = 0;
        gw_port(p).bAppSwitch = 0;
        gw_port(p).bAppSwitchToT38 = 0;
        gw_port(p).bAppModeChange = 0xFF;
        gw_port(p).iT38LocalSwitchReqId = -1;
        gw_port(p).g_bEchoCancelDisabled = 0xFF;
        gw_port(p).g_udtrace = 0;
    }
}
