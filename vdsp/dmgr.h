// The device manager (DMGR_): the records of the open DSP devices, of the DSP channels that
// carry connections and of conferences, with the lookups from device id, connection id, MSP
// channel number and conference id. A connection id is unique across all devices, an MSP
// channel number within its device. The records are not locked here: the request engine
// serialises the requests of each channel, and devices are opened before traffic flows.
#ifndef VEXA_VDSP_DMGR_H
#define VEXA_VDSP_DMGR_H

#include "platform/types.h"
#include "vdsp/gtl.h"
#include "vdsp/ut_timer.h"
#include "vdsp/ut_util.h"
#include "vdsp/vdsp_events.h"
#include "vdsp/vdsp_params.h"

// Results of the API, engine and device manager.
enum {
    VDSP_OK = 0,
    VDSP_ERR_NO_DEVICE = -68001,
    VDSP_ERR_NO_CONNECTION = -68002,
    VDSP_ERR_NO_MEMORY = -68003,
    VDSP_ERR_INVALID = -68004,
    VDSP_ERR_TIMEOUT = -68006,
    VDSP_ERR_DEVICE_EXISTS = -68008,
    VDSP_ERR_INIT = -68009,
    VDSP_ERR_NO_REQUEST = -68011,
    VDSP_PENDING = -68012,
    VDSP_ERR_UNEXPECTED = -68013,
    VDSP_ERR_DESTROYING = -68027,
    VDSP_DONE_AT_ONCE = -68043,
};

#define DMGR_MAX_DEVICES 20
#define DMGR_MAX_CONFS 64
#define DMGR_SUPERVISOR 0xFFFFu

#define DMGR_DEV_UP 3
#define DMGR_CHNL_NORMAL 0
#define DMGR_CHNL_DESTROYING 3
#define DMGR_CONF_NONE 2 // conference role of a plain channel

struct VdspDevice;
struct VcoreRequest;

// One DSP channel: a connection's, or the device's own (MSP channel 0xFFFF). The engine owns
// the queue, the guards, the timer and the sequence index (vcore.h).
typedef struct VdspChannel {
    u32 uiConId;
    struct VdspDevice* device;
    VdspEventCallback eventCb;
    u16 channelType; // VDSP_CHNL_VOIP, VDSP_CHNL_FOIP
    u32 state;       // DMGR_CHNL_NORMAL, DMGR_CHNL_DESTROYING
    u16 mspChannel;
    u16 timeSlot;
    void* params; // heap copy of the type's defaults (VdspVoipParams or VdspFoipParams)
    UtList* reqQueue;
    SSem seqGuard;
    SSem queueGuard;
    UtTimer* respTimer;
    u8 seqIndex; // 1..255
    u32 destIp;
    u16 destPort;
    u16 srcPort;
    u32 ipHeaderSet;
    u32 confRole;
    void* conference;
    u32 recPlayOp; // 0 none, 1 recording, 2 playing
    u32 stopRecCount, stopPlayCount, startRecCount, startPlayCount;
    SSem recPlayGuard;
    SSem handlerGuard;
    // The response the channel waits for (under seqGuard): set when a command goes out,
    // cleared when its answer, the time-out or a failed write ends the wait. Only a message
    // with this index and function code answers the command.
    u8 awaiting;
    u8 awaitIndex;
    u16 awaitFcode;
    u32 awaitDeadline; // timer-queue seconds at which the wait times out
    u8 acceptAnyFcode; // set by a handler before a send whose answer has another code (boot)
    // Who holds handlerGuard, so that the engine's own nested entries (a completion that
    // launches the next request, a callback that submits one) do not wait on themselves.
    pthread_t handlerOwner;
    u32 handlerDepth;
    u32 completions; // counts completions on this channel (under handlerGuard)
    u8 closePending; // closed while its handler runs: released when the handler lets go
    // A timer that fires finds its channel by number and pins it (under the engine's life
    // lock) before it uses it; a channel closed while pinned keeps its guards and record
    // until the last pin goes. closed: 1 closed, 2 closed and left to the last pin.
    u32 pins;
    u8 closed;
} VdspChannel;

#define DMGR_CONF_PARTICIPANTS 128

// A conference's options as its creator gave them (0x9310).
typedef struct {
    u32 option1;
    u32 option2;
} VdspConfOptions;

typedef struct VdspConference {
    u32 confId;    // the caller's
    u16 mspConfNo; // the DSP's
    struct VdspDevice* device;
    struct VdspChannel* participants[DMGR_CONF_PARTICIPANTS]; // by MSP channel number
    VdspConfOptions* params;                                  // heap copy
    u32 dtsEnable;
    VdspConfDts* dts; // heap copy
} VdspConference;

typedef struct VdspDevice {
    u32 deviceId;
    u32 itfType;
    void* itfInfo;
    VdspEventCallback eventCb;
    u32 state; // DMGR_DEV_UP once ready for requests
    u32 bootMode;
    VdspDeviceParams deviceParams;
    u32 poolSlot;
    u32 downloadBlock;
    u16 channels;
    VdspChannel** channelTable;
    VdspChannel supervisor;
    u32 deviceIp;
    VdspConference* confTable[DMGR_MAX_CONFS];
    u8 spuState;
    u8 deviceType;
    u8 multiCmdSent;
    u32 ipServiceState;
    u32 ipMode;
    u32 ethHeaderSet;
    u32 pins; // pins held on its channels (the engine's, under its life lock)
} VdspDevice;

extern VdspDevice* pastDevices_g;
extern BOOL* pabIsDevNodeAllocated_g;
extern UtSortedArray* pstDeviceArr_g;
extern SSem pstSemDevArr_g;
extern UtAvlTree* pstConnTree_g;
extern UtAvlTree* pstConfTree_g;
extern const char gstrCurrentVer[];

i32 DMGR_Init();
void DMGR_Close();
// Fills a device record for DMGR_AddDevice with an empty channel table of the given size
// (what a device open builds): 0, or -68003.
i32 DMGR_BuildDevice(VdspDevice* dev, u32 deviceId, u32 itfType, u16 channels, u8 deviceType, u32 bootMode);
i32 DMGR_AddDevice(const VdspDevice* dev);
VdspDevice* DMGR_GetDevice(u32 deviceId);
VdspDevice* DMGR_GetNextDevice(u32* index);
void DMGR_RemoveDevice(u32 deviceId);
VdspChannel* DMGR_GetChannel(u32 deviceId, u16 mspChannel);
VdspChannel* DMGR_GetConnection(u32 conId);
VdspChannel* DMGR_AddChnl(VdspDevice* dev, u16 mspChannel, u32 conId);
void DMGR_RemoveChnl(VdspDevice* dev, u16 mspChannel);
// Takes the channel out of the device's table and the connection lookup without freeing it.
void DMGR_DetachChnl(VdspDevice* dev, u16 mspChannel);
i32 DMGR_MoveChnl(VdspDevice* dev, u16 from, u16 to);
VdspConference* DMGR_AddConf(VdspDevice* dev, u16 confNo, u32 confId);
void DMGR_RemoveConf(VdspDevice* dev, u16 confNo);
VdspConference* DMGR_GetConfByNo(u32 deviceId, u16 confNo);
VdspConference* DMGR_GetConfById(u32 confId);
void* DMGR_GetChnlDefaults(u16 channelType);
VdspCountryInfo* DMGR_GetCountryDefaults(u32 country);
VdspConfParams* DMGR_GetConfDefaults();
VdspDeviceConfig* DMGR_GetVDSPDeviceConfig(u8 deviceType);
const char* VDSP_GetVersion();

#endif
