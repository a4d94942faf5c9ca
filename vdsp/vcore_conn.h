// The connection requests: creation, destruction, enabling and disabling the voice path,
// loopback inside the DSP and the pass-through of caller-built commands. Each is a handler
// of the request engine (vcore.h) with the operation data named here.
#ifndef VEXA_VDSP_VCORE_CONN_H
#define VEXA_VDSP_VCORE_CONN_H

#include "vdsp/vcore.h"

// Operation data of a loopback request (a heap copy owned by the request).
typedef struct {
    VdspChannel* conn2; // none for the types that use one channel
    u32 type;
    VcoreRequest* origin; // connection 1's request, for the copy that runs on connection 2
} VcoreLoopbackOp;

#define VCORE_CONN_ENABLE 2u
#define VCORE_CONN_DISABLE 1u

// Operation data: a heap channel template (VdspChannel) whose params are handed to the new
// channel (set to none in the template once the channel record has them).
extern const VcoreHandler kVcoreCreateConnection;
// Operation data: the channel's state before destruction, as a value.
extern const VcoreHandler kVcoreDestroyConnection;
// Operation data: VCORE_CONN_ENABLE or VCORE_CONN_DISABLE, as a value.
extern const VcoreHandler kVcoreChngConnState;
// Operation data: a heap VcoreLoopbackOp.
extern const VcoreHandler kVcoreLoopback;
// Operation data: the library's heap copy of the caller's GtlMsg (its fifo freed by the
// handler at completion).
extern const VcoreHandler kVcorePassThru;

#endif
