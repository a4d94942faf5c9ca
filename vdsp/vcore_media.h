// The media requests of the engine: tones, the TDM bus interface, the network identity of
// the device and its connections, and the switch-over of a voice connection to T.38 fax
// (also started by the DSP's fax events when the connection armed it). Each is a handler of
// the request engine (vcore.h) with the operation data named here.
#ifndef VEXA_VDSP_VCORE_MEDIA_H
#define VEXA_VDSP_VCORE_MEDIA_H

#include "vdsp/mspcmds.h"
#include "vdsp/mspcmds_tone.h"
#include "vdsp/vcore.h"

// Results of these requests beside the engine's (the API names them too).
#define VCORE_ST_NOT_SUPPORTED (-68007) // not for this channel type
#define VCORE_ST_WRONG_ORDER (-68014)   // device header or IP service missing
#define VCORE_ST_T38_CHANNEL (-68037)   // switch-over of a channel that allows none

// The device's addresses and IP services.
#define VDSP_IP_ADDRS 10
typedef struct {
    u8 count;                 // addresses in use, at most VDSP_IP_ADDRS
    u32 mode;                 // 0 one address, 1 a list
    u32 addrs[VDSP_IP_ADDRS]; // raw bytes (network order)
    u8 option1;
    u8 option2;
} VdspIpAddrInfo;

// The caller's T.38 options.
typedef struct {
    u32 useCurrent; // nonzero: keep the connection's fax options and level
    VdspFaxOpt faxOpt;
    u8 faxLevel; // 0 to 15
    u8 spare[3];
    u32 autoEnable; // nonzero arms the automatic switch-over
    u16 autoMask;   // eLOCAL_CNG ...
    u16 spare2;
} VdspT38Options;

// Operation data of the Ethernet header request.
typedef struct {
    u8 src[6];
    u8 dst[6];
    u32 voiceOff; // this request switched the connection's voice off
} VcoreEthMacOp;

// Operation data of a switch-over.
typedef struct {
    VdspT38Options opts;
    u32 hasOpts;
    struct VcoreRequest* origin; // the connection's request, for its copy on the supervisor
} VcoreT38Op;

// Operation data: a heap copy of the tone's descriptor, its direction set.
extern const VcoreHandler kVcoreStartTone;
// Operation data: the tone-off value, as a value.
extern const VcoreHandler kVcoreStopTone;
// Operation data: a heap copy of the VdspTdmParams.
extern const VcoreHandler kVcoreSetTDMParams;
// Operation data: a heap VcoreEthMacOp.
extern const VcoreHandler kVcoreSetEthMac;
// Operation data: a heap copy of the VdspIpAddrInfo.
extern const VcoreHandler kVcoreSetDeviceIPAddr;
// Operation data: a heap copy of the VdspConnIpParams.
extern const VcoreHandler kVcoreSetConnIPParams;
// Operation data: a heap VcoreT38Op.
extern const VcoreHandler kVcoreSwitchToT38;
// Operation data: a heap copy of the VdspT38Options.
extern const VcoreHandler kVcoreSetT38Options;

// Automatic switch-over: called by the event path for every event of a channel; 1 when the
// event fired a trigger (a switch-over is queued and the event goes no further).
u32 VCORE_CheckAutoT38(VdspChannel* ch, const GtlMsg* msg);
void VCORE_SendProcessFaxEvent(VdspChannel* ch, u32 trigger);
void VCORE_NotifyT38Switchover(u32 id, u8 level, i32 status, void* data, u32 length, u32 requestId);

#endif
