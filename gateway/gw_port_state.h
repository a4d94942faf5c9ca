// Per-port state of the voice path that the start-up sets to known values and the service
// pass reads. Index = port (0 to MAX_DEV_NO - 1). Flags that the DSP library's threads set
// for the main thread are atomics: the writer stores the data byte first, then the flag.
#ifndef VEXA_GATEWAY_GW_PORT_STATE_H
#define VEXA_GATEWAY_GW_PORT_STATE_H

#include <atomic>

#include "gateway/gw_globals.h"

extern i32 g_uiConId[GW_MAX_PORTS]; // DSP connection of the port, -1 none
extern u16 g_wPacket_Codec_Fifo5[GW_MAX_PORTS];
extern u16 g_wPacket_Ssrc_Fifo9[GW_MAX_PORTS];
extern u16 g_wPacket_Ssrc_Fifo10[GW_MAX_PORTS];
extern u16 g_wPacket_Tx_Fifo4[GW_MAX_PORTS];
extern u16 g_wPacket_PLC_Fifo8[GW_MAX_PORTS];
extern u8 g_uSetCodecType[GW_MAX_PORTS];
extern u16 g_wDest_Port[GW_MAX_PORTS];
extern u8 g_VoiceConnectedChan[GW_MAX_PORTS];
extern u8 g_bNonAdaptJitterSet[GW_MAX_PORTS];
extern u8 g_bSendT38FaxStart[GW_MAX_PORTS];
extern u8 bAppSwitch[GW_MAX_PORTS];
extern u8 bAppSwitchToT38[GW_MAX_PORTS];
extern u8 bAppModeChange[GW_MAX_PORTS];
extern i32 iT38LocalSwitchReqId[GW_MAX_PORTS];
extern u8 g_bEchoCancelDisabled[GW_MAX_PORTS];
extern u8 g_udtrace[GW_MAX_PORTS];
extern u16 g_wTxDisabled[GW_MAX_PORTS];
extern u16 g_wDigitSendTime[GW_MAX_PORTS]; // the port's digit sending countdown
extern u16 g_wDisablePLC[GW_MAX_PORTS];

// Handed over from the DSP callbacks: data first, then the flag.
extern std::atomic<u8> g_bDigitDetected[GW_MAX_PORTS];
extern std::atomic<u8> g_oDigitDetectedData[GW_MAX_PORTS];
extern std::atomic<u8> g_bReceiveFaxTone[GW_MAX_PORTS];
extern std::atomic<u8> g_oReceiveFaxToneData[GW_MAX_PORTS];
// Tone guard of a playing tone or digit: set by the DSP callbacks, counted up per tick here.
extern std::atomic<u8> g_bOnToneGen[GW_MAX_PORTS];

extern u8 g_T38Enable; // T.38 allowed by the main board

// Start values of every port below the board's port count.
void GW_ResetPortState(u8 ports);

#endif
