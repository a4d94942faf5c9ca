// Requests that change one setting of a running connection: its addresses and ports, codec,
// packet interval, payload type, SSRC, an echo canceller reset and a named telephone event.
// A setting that the voice-open command carries is changed with the voice switched off and
// on again; the old value comes back when the DSP refuses the new one.
#ifndef VEXA_VDSP_VCORE_PARAM_H
#define VEXA_VDSP_VCORE_PARAM_H

#include "vdsp/vdsp_api.h"

i32 VDSP_SetConnDestIpUdp(u32 conId, u32 destIp, u16 destPort, const VdspRequest* req);
i32 VDSP_SetConnSrcUdp(u32 conId, u16 srcPort, u32 unused, const VdspRequest* req);
i32 VDSP_SetCodecType(u32 conId, u32 codec, const VdspRequest* req);
i32 VDSP_SetPacketInterval(u32 conId, u8 intervalMs, const VdspRequest* req);
i32 VDSP_SetPayloadType(u32 conId, u32 codec, u8 payloadType, u8 direction, const VdspRequest* req);
i32 VDSP_EchoCancellorReset(u32 conId, const VdspRequest* req);
i32 VDSP_SendNteEvent(u32 conId, u32 event, u16 second, u16 third, u32 event2, u16 fifth, const VdspRequest* req);
i32 VDSP_SetRtpSsrcHeader(u32 conId, u32 ssrc, const VdspRequest* req);

extern const VcoreHandler kVcoreSetSrcDestConIpUdp;
extern const VcoreHandler kVcoreSetCodecType;
extern const VcoreHandler kVcoreSetPacketInterval;
extern const VcoreHandler kVcoreSetPayloadType;
extern const VcoreHandler kVcoreEchoCancellorReset;
extern const VcoreHandler kVcoreSendNte;
extern const VcoreHandler kVcoreSetRtpSsrcHeader;

#endif
