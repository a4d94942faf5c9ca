// The DSP media library's API (VDSP_): start and stop, device open, event callbacks, the
// connection life cycle, loopback and pass-through. A request function checks the library,
// the object it names and its arguments, copies the arguments, and hands a request to the
// engine; it blocks until the request ends, or with a completion callback returns
// VDSP_STATUS_IN_PROGRESS and reports the end through the callback.
#ifndef VEXA_VDSP_VDSP_API_H
#define VEXA_VDSP_VDSP_API_H

#include "platform/types.h"
#include "vdsp/gtl.h"
#include "vdsp/vcore.h"

// Every status the library's own layers return (0 success; a DSP's refusal is its negated
// status word; -66xxx transport, -69xxx DSPE adapter).
typedef enum {
    VDSP_STATUS_SUCCESS = 0,
    VDSP_STATUS_INVALID_DEVID = -68001,     // no such device, or no configuration for its type
    VDSP_ERR_INVALID_CONNID = -68002,       // no such connection; id in use; no such conference to destroy
    VDSP_STATUS_NO_MEMORY = -68003,         // no memory; device table full
    VDSP_STATUS_INVALID_PARAM = -68004,     // invalid argument, level or state
    VDSP_STATUS_NULL_POINTER = -68005,      // required pointer missing
    VDSP_STATUS_TIMEOUT = -68006,           // no answer within the response time
    VDSP_STATUS_NOT_SUPPORTED = -68007,     // not for this channel type or level
    VDSP_STATUS_DEVICE_EXISTS = -68008,     // device id already in the table
    VDSP_STATUS_DMGR_INIT = -68009,         // device manager could not start
    VDSP_STATUS_BAD_IMAGE = -68010,         // boot: section beyond the image
    VDSP_STATUS_ALREADY_INIT = -68011,      // library started; no request in the list; no defaults
    VDSP_STATUS_IN_PROGRESS = -68012,       // completion follows through the callback
    VDSP_STATUS_UNEXPECTED_RESP = -68013,   // answer does not match the command awaited
    VDSP_STATUS_WRONG_MODE = -68014,        // channel type or device mode forbids the request
    VDSP_STATUS_NOT_INIT = -68015,          // library not started
    VDSP_STATUS_DEVICE_REQ_NOT_UP = -68016, // device not up (device requests); already booted
    VDSP_STATUS_DEVICE_NOT_UP = -68017,     // device not up
    VDSP_STATUS_NO_DEVICE_IP = -68018,      // connection addresses before the device's address
    VDSP_STATUS_NO_SRC_PORT = -68019,       // connection source port missing
    VDSP_STATUS_NO_DEST = -68020,           // connection destination missing
    VDSP_STATUS_IP_NOT_SET = -68022,        // enabling without IP header or IP mode
    VDSP_STATUS_INVALID_CONF = -68023,      // no such conference, or it exists already
    VDSP_STATUS_DUMP_STATE = -68024,        // memory dump not allowed in this device state
    VDSP_STATUS_DUMP_INDEX = -68025,        // memory dump: index out of range
    VDSP_STATUS_DUMP_OFFSET = -68026,       // memory dump: offset outside the area
    VDSP_STATUS_DESTROYING = -68027,        // connection being destroyed
    VDSP_STATUS_SPU_DISABLED = -68029,      // caller-id detection without the SPU feature
    VDSP_STATUS_NO_RECORDING = -68032,      // stop recording without a recording
    VDSP_STATUS_NO_PLAYBACK = -68033,       // stop playing without a playback
    VDSP_STATUS_BOOT_MAC = -68034,          // boot: MAC assignment answer failed
    VDSP_STATUS_BOOT_START = -68035,        // boot: the start answer failed
    VDSP_STATUS_SUPERVISOR_READY = -68036,  // boot: supervisor-ready message reports an error
    VDSP_STATUS_T38_CHANNEL = -68037,       // T.38 switch-over on a channel that allows none
    VDSP_STATUS_BOOT_CHECKSUM = -68038,     // boot: firmware checksum failed
    VDSP_STATUS_MAC_STATE = -68039,         // boot: MAC assignment done already or not yet
    VDSP_STATUS_NOT_DSPE = -68040,          // boot: interface is not DSPE
    VDSP_STATUS_BOOT_PLL = -68041,          // boot: the PLL set-up answer failed (interface 2)
    VDSP_STATUS_ALREADY_OPEN = -68042,      // device already open
    VDSP_STATUS_INDICATION = -68043,        // indication sent, no answer (never seen by callers)
} VdspStatusCode;

// A caller's request block: copied, never kept.
typedef struct {
    u32 requestId;
    VdspCompletionCallback callback; // none: the call blocks
} VdspRequest;

i32 VDSP_Init();
i32 VDSP_Close();
SSem VDSP_InitStatisticsCounters();
void VDSP_PrintStatistics();
i32 VDSP_SetDebugLevel(u8 preset, u8 level);
i32 VDSP_RegisterEventCallback(u32 id, u8 level, VdspEventCallback cb);
i32 VDSP_OpenDevice(u32 deviceId, VdspEventCallback cb);
i32 VDSP_PassThru(u32 id, u8 level, const GtlMsg* msg, const VdspRequest* req, void* response, u32* responseLength);
i32 VDSP_CreateConnection(u32 deviceId, u32 conId, u16 type, u16 timeSlot, u8 ucAU_Law, const VdspRequest* req,
                          VdspEventCallback cb);
i32 VDSP_DestroyConnection(u32 conId, const VdspRequest* req);
i32 VDSP_EnableConnection(u32 conId, const VdspRequest* req);
i32 VDSP_DisableConnection(u32 conId, const VdspRequest* req);
i32 VDSP_Loopback(u32 conId1, u32 conId2, u32 type, const VdspRequest* req);

// Whether VDSP_Init has started the library.
u32 VDSP_IsStarted();

#endif
