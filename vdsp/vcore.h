// The request engine (VCORE_) and the dispatch of what the DSP sends.
//
// Every DSP request is a small state machine run on one DSP channel. Each channel has one
// queue of requests; only its front request runs. A request's handler is a const table of
// states (VcoreHandler): one dispatcher (VCORE_RunHandler) takes the channel's front
// request, adds 1 to its state and runs that state's row, first with no message when the
// request is launched, then with every answer, time-out marker or terminator that reaches
// the channel while it is the front request. A row either sends the next command
// (VCORE_SendMSPReq, as its last act, returning the send's result) or completes the request
// (sets status and result, calls VCORE_DoReqCompletion, returns the status). A row that
// returns a failure without completing gets its request completed with that failure.
//
// Locks of a channel: the handler guard is held while a handler runs (launch, response,
// time-out) and across completion callbacks; the queue guard and the sequence guard are
// taken briefly inside it, never both at once and never across a send or a callback.
#ifndef VEXA_VDSP_VCORE_H
#define VEXA_VDSP_VCORE_H

#include "platform/types.h"
#include "vdsp/dmgr.h"
#include "vdsp/gtl.h"

#define VCORE_LEVEL_CONNECTION 0
#define VCORE_LEVEL_DEVICE 1
#define VCORE_LEVEL_CONFERENCE 2

// MSP command types and classes (byte 2 and byte 3 of a command).
typedef enum MspCmdType {
    MSP_TYPE_CONFIG = 0,
    MSP_TYPE_QUERY = 1,
    MSP_TYPE_CONFIG_RESP = 2,
    MSP_TYPE_EVENT = 3,
    MSP_TYPE_QUERY_RESP = 4,
    MSP_TYPE_INDICATION = 5,
    MSP_TYPE_ALERT = 0x75,
} MspCmdType;

typedef enum MspCmdClass {
    MSP_CLASS_CHANNEL = 2,
    MSP_CLASS_SUPERVISOR = 3,
    MSP_CLASS_BOOT = 4,
    MSP_CLASS_DEVICE = 6,
} MspCmdClass;

#define MSP_CMD_HEADER 8u
#define MSP_CMD_MAX 256u // the length byte holds at most 255; the record is padded to 256

// One command inside a fifo, in host byte order (the DSPE adapter turns it round for the
// wire): eight header bytes, then parameters, zero bytes up to the next multiple of 4.
typedef struct MspCommand {
    u8 length; // header and parameter bytes, before padding
    u8 index;  // sequence index: 0 when built, stamped by the sender
    u8 type;   // MspCmdType
    u8 cls;    // MspCmdClass
    u16 fcode;
    u16 zero;
    u8 params[MSP_CMD_MAX - MSP_CMD_HEADER]; // u16 words, or raw bytes (MAC and IPv4 addresses)
} MspCommand;

// The positive result of VCORE_CheckStatus for the record-and-play terminator.
#define VCORE_TERMINATOR_STATUS 0xEEEE
// awaitFcode value of a command whose answer may carry any function code (boot loader).
#define VCORE_AWAIT_ANY_FCODE 0xFFFFu

typedef void (*VdspCompletionCallback)(u32 id, u8 level, i32 status, void* data, u32 length, u32 requestId);

struct VcoreRequest;
typedef i32 (*VcoreStateFn)(VdspChannel* ch, struct VcoreRequest* req, GtlMsg* msg);

typedef struct {
    const char* name; // names the state in traces and test failures
    VcoreStateFn fn;
} VcoreStateRow;

typedef struct {
    const char* name;
    const VcoreStateRow* rows; // row n runs in state n + 1
    u16 count;
    u8 destroysChannel; // still accepted on a channel being destroyed
} VcoreHandler;

typedef struct VcoreRequest {
    struct VcoreRequest* link; // the queue's link: first field
    u32 id;
    u16 state;
    GtlMsg* batch;            // heap message (and fifo) the handler keeps while it waits; freed at completion
    VdspChannel* fromChannel; // a request that moved here from another channel
    void* opData;
    u8 opIsValue; // opData holds a plain value, not a heap copy to free
    void* resultData;
    u32 resultLength;
    i32 status;
    SSem completion;
    VdspCompletionCallback callback;
    u32 requestId;
    const VcoreHandler* handler;
    u8 launched;
    u8 ucCmdLevel;
    u32 launchedByCaller;
} VcoreRequest;

// The library's counters.
typedef struct {
    u32 api_frames_received;
    u32 api_error_frames_received;
    u32 vdsp_frames_completed;
    u32 api_frames_sent;
    u32 vdsp_frames_queued; // requests outstanding
    SSem guard;
} VdspStat;

extern VdspStat vdsp_stat;
extern VdspEventCallback pfnEventCallback_g;

i32 VCORE_Init();
void VCORE_Close();

// Requests.
i32 VCORE_ProcessRequest(VdspChannel* ch, VcoreRequest* req);
void VCORE_DoReqCompletion(VdspChannel* ch, VcoreRequest* req, u32 launchNext);
// Moves the front request of one channel to the queue of another, where it continues with
// its next state under that queue's rules (connection creation and destruction, loopback);
// the next request of the old channel starts. Call it as a state's last act and return its
// result: 0 when the request went on (or already ended there), else the failure with which
// the dispatcher completes it (the new channel refused it: -68027, -68004).
i32 VCORE_MoveRequest(VdspChannel* from, VdspChannel* to, VcoreRequest* req);
// A wait with no command in flight (an event a request waits for, "supervisor ready"
// after a boot's start) runs on the response timer too, so that a silent DSP ends it with
// the time-out: the message with this index (0 for an unsolicited one) and function code
// (VCORE_AWAIT_ANY_FCODE for any) ends it, and VCORE_EndAwait once the message is in.
void VCORE_AwaitMessage(VdspChannel* ch, u8 index, u16 fcode);
void VCORE_EndAwait(VdspChannel* ch);
i32 VCORE_RunHandler(VdspChannel* ch, GtlMsg* msg);
i32 VCORE_SendMSPReq(VdspChannel* ch, GtlMsg* msg);
i32 VCORE_SendIndToMsp(VdspChannel* ch, GtlMsg* msg);
void VCORE_RespTimeoutHdlr(uintptr_t ch);
u32 VCORE_IsTimeoutMessage(const GtlMsg* msg);
void VCORE_RecPlayTerminator(VdspChannel* ch);
u32 VCORE_IsRecPlayTerminatorMsg(const GtlMsg* msg);
GtlMsg* VCORE_GetNextMsg(GtlMsg* cursor);
i32 VCORE_CheckStatus(const GtlMsg* msg, u16 mspChannel, u8 cls, u8 type, u16 fcode);
i32 VCORE_CheckStatusMulti(VdspChannel* ch, const GtlMsg* sent, const GtlMsg* resp);
// A template carries conId, eventCb, params, channelType and timeSlot for a new channel.
VdspChannel* VCORE_InitChannel(VdspDevice* dev, u16 mspChannel, const VdspChannel* tmpl);
void VCORE_CloseChnl(VdspChannel* ch);
i32 VCORE_RegisterEventCallback(u32 id, u8 level, VdspEventCallback cb);
void VCORE_CountFrame(u32 errorFrame);
void VCORE_DumpGTLMsg(const GtlMsg* msg, u32 sent);
// The front request of a channel's queue (under its queue guard), or none.
VcoreRequest* VCORE_FrontRequest(VdspChannel* ch);
// A channel found by number for a thread that did not open it (a timer firing, a message
// arriving): none when there is none or it is closed. Pinned, its record stays valid until
// the unpin, also through a close meanwhile (it is then found closed).
VdspChannel* VCORE_PinChannel(u32 deviceId, u16 mspChannel);
void VCORE_UnpinChannel(VdspChannel* ch);
// Once every channel of the device is closed: waits (bounded) until no delivery or timer
// holds a pin on one of them, so that the device's records may go.
void VCORE_WaitUnpinned(const VdspDevice* dev);
// The handler guard, re-entrant for its holder.
void VCORE_LockHandler(VdspChannel* ch);
void VCORE_UnlockHandler(VdspChannel* ch);

// Dispatch (vcore_dispatch.cpp), on the receive thread.
i32 VCORE_GTLReadCallback(u32 deviceId, GtlMsg* msg);
void VCORE_ProcessResponse(u32 deviceId, GtlMsg* msg);
void VCORE_ProcessEvent(u32 deviceId, GtlMsg* msg);
// Decodes one event message into its code and record; false when the message is too short
// for the fields its code reads (the event is then dropped).
bool VCORE_DecodeEvent(const VdspChannel* ch, const GtlMsg* msg, VdspEventCode* code, VdspEventRecord* rec);

#endif
