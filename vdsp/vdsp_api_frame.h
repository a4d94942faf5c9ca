// The API frame's pieces shared by the request families outside vdsp_api.cpp: the started
// check (with its log line), the request record, the hand-over to the engine with its
// blocking or callback completion, and the request's release.
#ifndef VEXA_VDSP_VDSP_API_FRAME_H
#define VEXA_VDSP_VDSP_API_FRAME_H

#include "vdsp/vdsp_api.h"

// False (after "<name>: VDSP library not initialized.") before VDSP_Init.
bool VDSP_FrameStarted(const char* name);
// A request record for the handler (none when memory is short).
VcoreRequest* VDSP_FrameNewRequest(u32 id, u8 level, const VcoreHandler* h, const VdspRequest* caller);
// Frees a request record with its result and (unless a value) its operation data.
void VDSP_FrameFreeRequest(VcoreRequest* r);
// Hands the request to the engine: blocking, the final status (the record is freed, or
// given back through keep); with a callback, -68012 while it runs.
i32 VDSP_FrameSubmit(VdspChannel* ch, VcoreRequest* r, VcoreRequest** keep = nullptr);
// True when the device is up (state 3).
bool VDSP_FrameDeviceUp(const VdspDevice* dev);

#endif
