// The request frame shared by the API's request functions (vdsp_api.cpp): the started check
// with its refusal line, the request record, and the hand-over to the engine with the
// blocking or callback completion.
#ifndef VEXA_VDSP_VDSP_API_FRAME_H
#define VEXA_VDSP_VDSP_API_FRAME_H

#include "vdsp/vdsp_api.h"

// false (with the line "NAME: VDSP library not initialized.") before VDSP_Init.
bool VDSP_ApiStarted(const char* name);
VcoreRequest* VDSP_ApiNewRequest(u32 id, u8 level, const VcoreHandler* h, const VdspRequest* caller);
// Frees the request with its result and its operation data (unless that is a value).
void VDSP_ApiFreeRequest(VcoreRequest* r);
// Blocking: the request's final status, the request freed. Callback mode: -68012 while it
// runs (the engine frees it), else the engine's code.
i32 VDSP_ApiSubmit(VdspChannel* ch, VcoreRequest* r);
// As VDSP_ApiSubmit, but a blocking request is handed back through keep (the caller reads
// and frees it) instead of being freed.
i32 VDSP_ApiSubmitKeep(VdspChannel* ch, VcoreRequest* r, VcoreRequest** keep);
bool VDSP_ApiDeviceUp(const VdspDevice* dev);
// The look-up every connection request starts with: the connection of conId on a device that
// is up. None otherwise, after the caller's own error line (badId or notUp, printed as they
// stand) and with *status the refusal (VDSP_ERR_INVALID_CONNID, VDSP_STATUS_DEVICE_NOT_UP).
VdspChannel* VDSP_ApiConnection(u32 conId, const char* badId, const char* notUp, i32* status);

#endif
