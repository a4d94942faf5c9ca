// A request of one configuration command and its answer, for the engine's tests and the
// request benchmark: state 1 sends the command, state 2 checks the answer and completes.
#ifndef VEXA_VDSP_TEST_ONE_CMD_HANDLER_H
#define VEXA_VDSP_TEST_ONE_CMD_HANDLER_H

#include <cstdlib>

#include "vdsp/vcore.h"

struct OneCmd {
    u8 cls;
    u8 type;
    u16 fcode;
    u16 param;
};

inline i32 oneCmdSend(VdspChannel* ch, VcoreRequest* req, GtlMsg*)
{
    const OneCmd* op = static_cast<const OneCmd*>(req->opData);
    GtlMsg* m = static_cast<GtlMsg*>(calloc(1, sizeof(GtlMsg)));
    if (!m)
        return VDSP_ERR_NO_MEMORY;
    m->fifo = static_cast<u8*>(calloc(16, 1)); // the command, padded, and the closing zero word
    if (!m->fifo) {
        free(m);
        return VDSP_ERR_NO_MEMORY;
    }
    u8* f = m->fifo;
    f[0] = 10;
    f[2] = op->type;
    f[3] = op->cls;
    f[4] = (u8)op->fcode;
    f[5] = (u8)(op->fcode >> 8);
    f[8] = (u8)op->param;
    f[9] = (u8)(op->param >> 8);
    m->flags = GTL_MSG_HOST_ORDER | GTL_MSG_VALID;
    m->length = 12;
    m->fifoSize = 12;
    m->channel = ch->mspChannel;
    req->batch = m;
    return VCORE_SendMSPReq(ch, m);
}

inline i32 oneCmdCheck(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    const OneCmd* op = static_cast<const OneCmd*>(req->opData);
    i32 st = VCORE_CheckStatus(msg, ch->mspChannel, op->cls,
                               op->type == MSP_TYPE_CONFIG ? MSP_TYPE_CONFIG_RESP : MSP_TYPE_QUERY_RESP, op->fcode);
    req->status = st;
    VCORE_DoReqCompletion(ch, req, 1);
    return st;
}

const VcoreStateRow kOneCmdRows[] = {{"send command", oneCmdSend}, {"check answer", oneCmdCheck}};
const VcoreHandler kOneCmdHandler = {"one command", kOneCmdRows, 2, 0};
const VcoreHandler kOneCmdDestroyHandler = {"one destroying command", kOneCmdRows, 2, 1};

// A request of the handler; with cb, its completion is called back, else the caller blocks.
inline VcoreRequest* oneCmdRequest(const VdspChannel* ch, OneCmd op, VdspCompletionCallback cb = nullptr,
                                   u32 requestId = 0, const VcoreHandler* h = &kOneCmdHandler)
{
    VcoreRequest* r = static_cast<VcoreRequest*>(calloc(1, sizeof(VcoreRequest)));
    OneCmd* o = static_cast<OneCmd*>(malloc(sizeof(OneCmd)));
    *o = op;
    r->opData = o;
    r->handler = h;
    r->id = ch->uiConId;
    r->callback = cb;
    r->requestId = requestId;
    r->ucCmdLevel = ch->mspChannel == DMGR_SUPERVISOR ? VCORE_LEVEL_DEVICE : VCORE_LEVEL_CONNECTION;
    return r;
}

// Runs one blocking request: the request's status, or the start's failure.
inline i32 oneCmdBlocking(VdspChannel* ch, OneCmd op)
{
    VcoreRequest* r = oneCmdRequest(ch, op);
    i32 rc = VCORE_ProcessRequest(ch, r);
    i32 st = rc == 0 ? r->status : rc;
    free(r->opData);
    free(r->resultData);
    free(r);
    return st;
}

#endif
