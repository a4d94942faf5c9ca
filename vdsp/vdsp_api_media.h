// The media requests of the library's API: tones on a connection, the TDM bus interface of
// a device, the network identity of the device and its connections, and the switch-over of
// a voice connection to T.38 fax with its options. Each follows the request frame of the
// other API functions (vdsp_api.h): checks, a heap copy of the arguments, a blocking call
// or a completion callback.
#ifndef VEXA_VDSP_VDSP_API_MEDIA_H
#define VEXA_VDSP_VDSP_API_MEDIA_H

#include "vdsp/vcore_media.h"
#include "vdsp/vdsp_api.h"

// Plays tone toneId (below 84) of country's tone table towards the line (direction 0) or
// towards IP (1).
i32 VDSP_StartTone(u32 conId, u8 direction, u32 toneId, u32 country, const VdspRequest* req);
i32 VDSP_StopTone(u32 conId, u16 toneOff, const VdspRequest* req);
i32 VDSP_SetTDMParams(u32 deviceId, const VdspTdmParams* tdm, const VdspRequest* req);

// level 0: the connection id's, 1: the device id's Ethernet header.
i32 VDSP_SetEthMac(u32 id, u8 level, const u8* srcMac, const u8* destMac, const VdspRequest* req);
i32 VDSP_SetDeviceIPAddr(u32 deviceId, const VdspIpAddrInfo* info, const VdspRequest* req);
i32 VDSP_SetConnIpParams(u32 conId, const VdspConnIpParams* ip, const VdspRequest* req);

// opts may be none: the connection's stored fax options and level are used.
i32 VDSP_SwitchToT38(u32 conId, const VdspT38Options* opts, const VdspRequest* req);
i32 VDSP_ConfigureT38Options(u32 conId, const VdspT38Options* opts, const VdspRequest* req);

#endif
