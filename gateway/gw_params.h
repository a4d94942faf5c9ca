// Application parameters: the working state at start, the configuration keys the
// application depends on, the network settings in use, and the DiffServ marking.
#ifndef VEXA_GATEWAY_GW_PARAMS_H
#define VEXA_GATEWAY_GW_PARAMS_H

#include "platform/types.h"

extern u8 g_blUseDirectSend; // local mode sends straight to the main board's MAC
extern u8 g_bDhcpMode;       // own address by DHCP
extern u8 g_bSetCallID;      // call identifiers received
extern u8 g_bSetCadence;     // tone tables received
extern i32 g_iRetryCnt;      // registration cycle counter
extern u8 g_oStartPoint;     // start point of the next registration
extern u8 g_bUniCast;        // register by unicast
extern u8 g_oSlot;
extern u16 g_wSlot;
extern u32 g_ulSTUNMappedIPAddr;
extern u16 g_usSTUNMappedPort;
extern u8 g_oTempRAVPMacAddr[6]; // MAC of a new main board seen once
extern i32 RetrySec;             // ticks to the first registration
extern u8 g_DualFilterEnabled;
extern u16 g_wDualFilterMode; // mode word of the dual echo filter command
extern u8 g_FaxEchocan;
extern u16 g_wNetJitter;
extern u8 g_bNetJitterSet; // NETWORK_JITTER was read (the jitter command takes it)
extern u8 g_TDMCodec;      // 0 A-law, 1 mu-law
extern u8 g_blRtpDiffServEnabled;
extern u8 g_ucRtpDSCPParam; // type-of-service byte of the DiffServ setting
extern u32 g_dwRAVPNetMaskAddr;

// Media key texts (24 characters in 40-byte buffers), settings with these defaults; they
// must equal the texts the main board uses. Never logged or shown.
#define GW_MEDIA_KEY_LEN 40
extern char g_adwIPSecDefaultKey[GW_MEDIA_KEY_LEN];
extern char g_adwIPSecSharedKey[GW_MEDIA_KEY_LEN];

i32 InitializeValue();
void Err_InitializeValue();
void _InitializeMiscConfigParams();
void IPKTS_SetParam();
void _InitializeDiffServParam();
void SetDiffServCodePointAll(u8 dscp);

#endif
