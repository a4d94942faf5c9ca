// The application's side of the DSP library's callbacks: the bookkeeping of requests (an id
// and an expected-result record per request, matched when the request completes), the
// completion callback, and the connection event callbacks that turn tone events into the
// per-port bytes the service pass reads. All of it runs on the library's threads or on the
// caller's; nothing here sends a message or waits for the main thread.
#ifndef VEXA_GATEWAY_GW_DSP_CALLBACKS_H
#define VEXA_GATEWAY_GW_DSP_CALLBACKS_H

#include <pthread.h>

#include "gateway/gw_globals.h"
#include "gateway/gw_port.h"
#include "platform/types.h"
#include "vdsp/ut_util.h"
#include "vdsp/vdsp_api.h"
#include "vdsp/vdsp_events.h"

// What a completion must name to match its request.
struct ResultNode {
    i32 expStatus; // always 0
    u32 conId;
    u8 cmdLevel;
};

extern u32 uiReqId_g;            // the last request id handed out
extern u32 g_ucFlag;             // asynchronous flag of every request but the switch-over: 0
extern UtAvlTree* pstTree_g;     // ResultNode records by request id, under mutex_g
extern pthread_mutex_t* mutex_g; // recursive; none: requests run without the lock

#define GW_EVENT_SLOTS 8 // one connection event callback per port of the largest board
extern VdspEventCallback apfnConnEventCallbacks_vexa[GW_EVENT_SLOTS];

u32 GenerateReqId();
void InitRequestStruct(VdspRequest* req, VdspCompletionCallback cb, u8 async);
// The record of a request (connection id, command level). *out gets it, or none when the
// record could not be made.
void AddResNode(ResultNode** out, u32 conId, u8 cmdLevel, u32 reqId);
void AddResultNode(ResultNode** out, u32 reqId);
void CheckResult_PEP(u32 conId, u8 cmdLevel, i32 status, void* data, u32 length, u32 reqId);

void EventCallback(VdspEventCode code, VdspEventRecord* rec);
void PrintEventInfo(const VdspEventRecord* rec);
void ConnEventCallback_slot0(VdspEventCode code, VdspEventRecord* rec);
void ConnEventCallback_slot1(VdspEventCode code, VdspEventRecord* rec);
void ConnEventCallback_slot2(VdspEventCode code, VdspEventRecord* rec);
void ConnEventCallback_slot3(VdspEventCode code, VdspEventRecord* rec);
void ConnEventCallback_slot4(VdspEventCode code, VdspEventRecord* rec);
void ConnEventCallback_slot5(VdspEventCode code, VdspEventRecord* rec);
void ConnEventCallback_slot6(VdspEventCode code, VdspEventRecord* rec);
void ConnEventCallback_slot7(VdspEventCode code, VdspEventRecord* rec);

// The port's fax set-up after a switch-over to T.38 (thread body, the port as argument).
void* SetFaxIPUDP(void* arg);

#endif
