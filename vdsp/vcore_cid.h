// Caller ID: generation on a connection (set-up, the message, the DSP's done event) and
// detection (on, off, restart with its set-up), both from the country's records.
#ifndef VEXA_VDSP_VCORE_CID_H
#define VEXA_VDSP_VCORE_CID_H

#include "vdsp/vdsp_api.h"
#include "vdsp/vdsp_params.h"

enum {
    MSP_FC_CND_MSG_LEAD = 0x8039, // message, mode 1 (leading byte first)
    MSP_FC_CND_SETUP = 0x803A,
    MSP_FC_CND_MSG = 0x803B, // message, mode 0
    MSP_FC_CND_STOP = 0x803C,
    MSP_FC_CND_DONE = 0x803D, // event: generation done
    MSP_FC_CID_DET_SETUP = 0x80AE,
    MSP_FC_CID_DET_CTRL = 0x80B1,
};

// The longest text a message command holds (its length byte: 8 header bytes, the leading
// byte in mode 1).
#define VDSP_CID_TEXT_MAX_MODE0 247u
#define VDSP_CID_TEXT_MAX_MODE1 246u

i32 VDSP_StartCallerId(u32 conId, const char* text, u32 mode, u32 country, const VdspRequest* req);
i32 VDSP_StopCallerId(u32 conId, const VdspRequest* req);
i32 VDSP_EnableCIDDetection(u32 conId, u32 country, u32 mode, const VdspRequest* req);

// Builders (class 2, on the connection's channel): -68004 for values out of range, with
// nothing sent.
i32 VCORE_CNDSetp(VdspChannel* ch, const VdspCidGen* g);
i32 VCORE_CNDOnOffGen(VdspChannel* ch, const VdspCidGen* g);
i32 VCORE_CNDStop(VdspChannel* ch);
i32 VCORE_CIDDetectionSetp(VdspChannel* ch, const VdspCidDet* d);
i32 VCORE_CNDDETCtrlSend(VdspChannel* ch, u32 enable);

// Operation data: a heap VdspCidGen (with mode, length and text of the call).
extern const VcoreHandler kVcoreStartCallerId;
// Operation data: none.
extern const VcoreHandler kVcoreStopCallerId;
// Operation data: a heap VdspCidDet (mode of the call at byte 32).
extern const VcoreHandler kVcoreEnableCIDDetection;

#endif
