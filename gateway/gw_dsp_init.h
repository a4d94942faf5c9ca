// Bringing the board's DSP (device 0) into service at start: the library started, the
// device opened, the firmware version checked, the media relay device opened and set up,
// and the fixed device configuration sent (TDM bus, time-slot mode, Ethernet header, IP
// address, packet rules, multicast reception, echo-canceller word). Once, from the
// start-up; the device then stays open for the life of the program.
#ifndef VEXA_GATEWAY_GW_DSP_INIT_H
#define VEXA_GATEWAY_GW_DSP_INIT_H

#include "gateway/gw_globals.h"
#include "platform/types.h"
#include "vdsp/mspcmds_tone.h"
#include "vdsp/vcore_media.h"

// The groups the DSP receives (entries 0 to MAX_DEV_NO x 3 - 1; 0 free), network order.
#define GW_MC_GROUPS (GW_MAX_PORTS * 3)
extern u32 g_dwMulticastIP[GW_MC_GROUPS];

// Test hook: the library's response time in seconds once it is started (0 keeps the
// library's own).
extern u32 g_uiDspInitResponseTime;

void GlobalInit();
void CleanUp(u32 a, u32 b, u32 c);
i32 Vdsp_Init_Dev();

// Multicast reception of the DSP: adds the group (network order) once, with its MAC on
// device command 23. Entries are never removed.
void SetReceiveMulticast(u32 group);
u8 IsMulticastIP(u32 group);
u32 GetIdxMulticastIP();

#endif
