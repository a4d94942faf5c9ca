// A port's switch-over from voice to T.38 fax relay: the main board's fax tone command
// (0x60), the asynchronous switch-over request, the set-up thread that points the new fax
// connection at the media relay and enables it, and the service pass's join of that thread.
#ifndef VEXA_GATEWAY_GW_FAX_H
#define VEXA_GATEWAY_GW_FAX_H

#include <atomic>

#include "gateway/gw_chan.h"
#include "gateway/gw_globals.h"
#include "gateway/gw_port.h"
#include "platform/types.h"
#include "vdsp/mspcmds.h"
#include "vdsp/vcore_media.h"
#include "vdsp/vdsp_api.h"
#include "vdsp/vdsp_params.h"

// The one byte of command 0x60 and event 0x4A, and a port's last fax tone begun
// (g_oReceiveFaxToneData). The three tones share their values with the library's switch-over
// triggers eLOCAL_CNG, eLOCAL_ANS and eLOCAL_V21.
enum FaxToneCode : u8 {
    GW_FAX_CNG = eLOCAL_CNG, // calling tone
    GW_FAX_ANS = eLOCAL_ANS, // answer tone
    GW_FAX_V21 = eLOCAL_V21, // V.21 flags
    GW_FAX_SWITCHED = 0xFD,  // the port asked the DSP to switch to T.38
    GW_FAX_COMPLETE = 0xFF,  // the main board's "eCOMPLETE"
    GW_FAX_NONE = 0xFF,      // as a port's last tone: none begun
};

// Set by a port's fax set-up thread as its last step: 1 once the fax connection is enabled,
// 2 when the set-up failed; the service pass then joins the thread and clears it.
enum : u8 { GW_FAX_SETUP_DONE = 1, GW_FAX_SETUP_FAILED = 2 };
// The voice connect's g_uConnectPort (the stream connected last, whose relay port the fax
// connection takes) and g_udsetch (a connection's debug redirection): gateway/gw_chan.h.

// Handler of command 0x60: area[0] is the fax tone code.
void Fax_Tone_Control(u32 port, const u8* area, u32 length);
// The switch-over request of the port (async 1: completion through CheckResult_PEP). 0 on
// success and when T.38 is disabled, -1 when the library refuses it; a refused request
// leaves nothing behind (no result record, no switch mark, no request id).
i32 SendSwitchToT38(u32 port, i32* reqId, u8 async);
// Thread body of a port's fax set-up (the port as argument); it ends by setting the port's
// flag, also when the set-up failed, so that every such thread is joined.
void* SetFaxIPUDP(void* arg);
// Service pass: joins the port's fax set-up thread once it has set its flag (1 or 2).
void General_Gateway_SetFaxIPUDP(u8 port);

// What the switch-over calls below it (the library, the pass-through rows, the connection
// creation, the events to the main board); the tests put stand-ins here.
struct GwFaxLib {
    i32 (*switchToT38)(u32 conId, const VdspT38Options* opts, const VdspRequest* req);
    i32 (*setConnIp)(u32 conId, const VdspConnIpParams* ip, const VdspRequest* req);
    i32 (*enable)(u32 conId, const VdspRequest* req);
    i32 (*passThru)(u8 port, u8 row);
    i32 (*redirect)(u8 row);
    i32 (*createChannel)(u8 port);
    void (*sendEvent)(u32 callId, u8 code, u16 length, const u8* data, const char* destination);
};
extern GwFaxLib g_faxLib;
// The real calls.
GwFaxLib GW_FaxLibDefault();

#endif
