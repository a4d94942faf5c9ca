#include "gateway/gw_port_state.h"

#include "gateway/gw_passthru.h"

i32 g_uiConId[GW_MAX_PORTS];
u16 g_wPacket_Codec_Fifo5[GW_MAX_PORTS];
u16 g_wPacket_Ssrc_Fifo9[GW_MAX_PORTS];
u16 g_wPacket_Ssrc_Fifo10[GW_MAX_PORTS];
u16 g_wPacket_Tx_Fifo4[GW_MAX_PORTS];
u16 g_wPacket_PLC_Fifo8[GW_MAX_PORTS];
u8 g_uSetCodecType[GW_MAX_PORTS];
u16 g_wDest_Port[GW_MAX_PORTS];
u8 g_VoiceConnectedChan[GW_MAX_PORTS];
u8 g_bNonAdaptJitterSet[GW_MAX_PORTS];
u8 g_bSendT38FaxStart[GW_MAX_PORTS];
u8 bAppSwitch[GW_MAX_PORTS];
u8 bAppSwitchToT38[GW_MAX_PORTS];
u8 bAppModeChange[GW_MAX_PORTS];
i32 iT38LocalSwitchReqId[GW_MAX_PORTS];
u8 g_bEchoCancelDisabled[GW_MAX_PORTS];
u8 g_udtrace[GW_MAX_PORTS];
u16 g_wTxDisabled[GW_MAX_PORTS];
u16 g_wDigitSendTime[GW_MAX_PORTS];
u16 g_wDisablePLC[GW_MAX_PORTS];

std::atomic<u8> g_bDigitDetected[GW_MAX_PORTS];
std::atomic<u8> g_oDigitDetectedData[GW_MAX_PORTS];
std::atomic<u8> g_bReceiveFaxTone[GW_MAX_PORTS];
std::atomic<u8> g_oReceiveFaxToneData[GW_MAX_PORTS];
std::atomic<u8> g_bOnToneGen[GW_MAX_PORTS];

u8 g_T38Enable = 0;

void GW_ResetPortState(u8 ports)
{
    if (ports > GW_MAX_PORTS)
        ports = GW_MAX_PORTS;
    for (u8 p = 0; p < ports; p++) {
        g_uiConId[p] = -1;
        g_wPacket_Codec_Fifo5[p] = 0x80;
        g_wPacket_Ssrc_Fifo9[p] = 0;
        g_wPacket_Ssrc_Fifo10[p] = 0;
        g_wPacket_Rx_Fifo5[p] = 0;
        g_wPacket_PLC_Fifo8[p] = 1;
        g_wToneCtrl_Fifo4[p] = 0x0017;
        g_uSetCodecType[p] = 0xFF;
        g_wDest_Port[p] = 0;
        g_VoiceConnectedChan[p] = 0;
        g_oReceiveFaxToneData[p].store(0xFF);
        g_bNonAdaptJitterSet[p] = 0;
        g_bSendT38FaxStart[p] = 0;
        bAppSwitch[p] = 0;
        bAppSwitchToT38[p] = 0;
        bAppModeChange[p] = 0xFF;
        iT38LocalSwitchReqId[p] = -1;
        g_bEchoCancelDisabled[p] = 0xFF;
        g_udtrace[p] = 0;
    }
}
