// The connection requests. The states follow the DSP's command sequence of each request; a
// state that sends makes the send its last act, a state that ends completes the request.
#include "vdsp/vcore_conn.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vdsp/mspcmds.h"
#include "vdsp/ut_log.h"
#include "vdsp/vcore_conf.h"

// Each request is a table of state functions run in order on one channel: a state sends a command
// and returns, and the DSP's answer arrives as msg in the next state. When a command is not
// needed, the state sets req->state itself and calls the next function without a message. A finish
// helper per request tidies up and ends in complete(). Creation starts on the supervisor channel
// and moves to the new one, destruction goes the other way, and a two-channel loopback runs a copy
// of its request on the second connection. The requests share the device's flags and each
// channel's parameter block, which keeps the values last sent.
#define CONN_TRACE(...) UT_LOG(UT_MOD_ENGINE, 2, __VA_ARGS__)

namespace {

// Low byte first: the bytes 0x12 0x93 give 0x9312. The caller makes sure that two bytes are there.
u16 get16(const u8* p) { return (u16)(p[0] | p[1] << 8); }

// The status goes into the request before the completion, which is handed only the request. The
// return value comes from the argument, so req is not read once it has been completed.
i32 complete(VdspChannel* ch, VcoreRequest* req, i32 status, u32 launchNext = 1)
{
    req->status = status;
    VCORE_DoReqCompletion(ch, req, launchNext);
    return status;
}

// The type of the params block follows channelType, so the type is tested before the cast. The
// result is null without a block and for channels that are neither VoIP nor FoIP.
VdspVopena* vopenaOf(VdspChannel* ch)
{
    if (!ch->params)
        return nullptr;
    if (ch->channelType == VDSP_CHNL_VOIP)
        return &static_cast<VdspVoipParams*>(ch->params)->stVopena;
    if (ch->channelType == VDSP_CHNL_FOIP)
        return &static_cast<VdspFoipParams*>(ch->params)->stVopena;
    return nullptr;
}

// Tests the same conditions as vopenaOf, so for a given channel both return a pointer or both
// return null.
VdspVceopt* vceoptOf(VdspChannel* ch)
{
    if (!ch->params)
        return nullptr;
    if (ch->channelType == VDSP_CHNL_VOIP)
        return &static_cast<VdspVoipParams*>(ch->params)->stVceopt;
    if (ch->channelType == VDSP_CHNL_FOIP)
        return &static_cast<VdspFoipParams*>(ch->params)->stVceopt;
    return nullptr;
}

// Voice open with the block's values and the given operation (stored in the block).
i32 sendVopena(VdspChannel* ch, u32 op)
{
    VdspVopena* v = vopenaOf(ch);
    if (!v)
        return VDSP_ERR_INVALID;
    // The block records the operation last asked for, before any answer. destroyStart and
    // chngVopena read it later to decide whether the voice path counts as open.
    v->uVoiceOperation = op;
    return VCORE_VoipVopena(ch, v, nullptr);
}

// ---- creation (starts on the supervisor channel) ----

VdspChannel* tmplOf(VcoreRequest* req) { return static_cast<VdspChannel*>(req->opData); }

void traceCreate(VcoreRequest* req)
{
    CONN_TRACE("VCORE_CreateConnection: Req state = %d, Conn = %d\n", (int)req->state, (int)req->id);
}

i32 createFinish(VdspChannel* ch, VcoreRequest* req, i32 status)
{
    CONN_TRACE("VCORE_CreateConnection: Completing Req (State = %d) Status = %d Conn %d\n", (int)req->state,
               (int)status, (int)req->id);
    // Once createParams has handed the block over, the template's params is null, so a later
    // failure does not free memory that the new channel uses. Without a callback the block is left
    // alone here.
    VdspChannel* t = tmplOf(req);
    // A failed creation in callback mode: nobody else frees the template's block.
    if (status != 0 && req->callback && t && t->params) {
        free(t->params);
        t->params = nullptr;
    }
    req->resultData = nullptr;
    req->resultLength = 0;
    return complete(ch, req, status);
}

// State 1: multi-command mode once per device.
i32 createSpu(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg);
i32 createChannel(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg);

i32 createMulti(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    traceCreate(req);
    if (!tmplOf(req) || msg)
        return createFinish(ch, req, VDSP_ERR_INVALID);
    VdspDevice* dev = ch->device;
    // multiCmdSent is set only when an answer arrives in createSpu. A creation that times out
    // leaves it clear, and the next creation sends the command again.
    if ((dev->itfType == 0 || dev->itfType == 2) && !dev->multiCmdSent)
        return VCORE_EnableMultiCmds(ch, 1);
    // No answer will bring the request to state 2, so the number is set by hand. It must match the
    // function that runs, because the next answer is handled by the row after it.
    req->state = 2; // nothing to wait for: on at once
    return createSpu(ch, req, nullptr);
}

// State 2: the multi-command answer (when it was sent; its status is not used), then the
// SPU feature once per device. Called without a message when state 1 sent nothing.
i32 createSpu(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    traceCreate(req);
    VdspDevice* dev = ch->device;
    if (msg) {
        if (VCORE_IsTimeoutMessage(msg))
            return createFinish(ch, req, VDSP_ERR_TIMEOUT);
        // Set for any answer that is not a timeout, even a refusal, so the device is not asked
        // again.
        dev->multiCmdSent = 1;
        (void)VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_DEVICE, MSP_TYPE_CONFIG_RESP, MSP_FC_MULTI_CMDS);
    }
    // 0 means the device has not answered yet; createChannel turns it into 1 for accepted or 2 for
    // refused. Either value makes later creations skip the command, while a timeout leaves 0 and
    // the next creation asks again.
    if (dev->spuState == 0)
        return VCORE_SPUFeatureControl(ch);
    req->state = 3;
    return createChannel(ch, req, nullptr);
}

// State 3: the SPU answer decides the device's SPU state; the creation goes on either way.
i32 createChannel(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    traceCreate(req);
    VdspDevice* dev = ch->device;
    if (msg) {
        if (VCORE_IsTimeoutMessage(msg))
            return createFinish(ch, req, VDSP_ERR_TIMEOUT);
        i32 st = VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_DEVICE, MSP_TYPE_CONFIG_RESP, MSP_FC_SPU_FEATURE);
        dev->spuState = st == 0 ? 1 : 2;
    }
    // The template needs no null test here, since createMulti already ended a request that had
    // none.
    VdspChannel* t = tmplOf(req);
    return VCORE_CreateChannel(ch, t->channelType, t->timeSlot);
}

// State 4: the new channel's number; its record is made, the parameter batch built and the
// request moves to the new channel, where the batch goes out.
i32 createParams(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    traceCreate(req);
    if (!msg)
        return createFinish(ch, req, VDSP_ERR_INVALID);
    i32 st = VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_DEVICE, MSP_TYPE_CONFIG_RESP, MSP_FC_CREATE_CHANNEL);
    if (st != 0)
        return createFinish(ch, req, st);
    // The channel number is in bytes 10 and 11 of the answer, so at least 12 bytes must be present
    // before it is read.
    if (!msg->fifo || msg->fifoSize < 12)
        return createFinish(ch, req, VDSP_ERR_UNEXPECTED);
    u16 msp = get16(msg->fifo + 10);
    VdspChannel* t = tmplOf(req);
    // The supervisor's own number is not accepted as a new channel. It is treated like a failed
    // VCORE_InitChannel, and the template still owns the params at this point, so createFinish can
    // free them.
    VdspChannel* nc = msp == DMGR_SUPERVISOR ? nullptr : VCORE_InitChannel(ch->device, msp, t);
    if (!nc)
        return createFinish(ch, req, -1);
    // This has to come before any later failure exit, or createFinish would free the block under
    // the live channel.
    t->params = nullptr; // the channel record owns the block now
    CONN_TRACE("Created MSP Chnl %d on Dev %d ConnId %d\n", (int)msp, (int)ch->device->deviceId, (int)nc->uiConId);
    // Other channel types have no parameter batch, so their creation succeeds here, still on the
    // supervisor channel.
    if (nc->channelType != VDSP_CHNL_VOIP && nc->channelType != VDSP_CHNL_FOIP)
        return createFinish(ch, req, 0);
    GtlMsg* b = static_cast<GtlMsg*>(calloc(1, sizeof(GtlMsg)));
    u8* fifo = static_cast<u8*>(calloc(VCORE_BATCH_FIFO, 1));
    // Both allocations are tested together; freeing the one that is null does nothing.
    if (!b || !fifo) {
        free(b);
        free(fifo);
        return createFinish(ch, req, VDSP_ERR_NO_MEMORY);
    }
    b->fifo = fifo;
    // From here the exits below must not free b or its fifo themselves.
    req->batch = b; // freed with the request
    // Each builder gets b and adds its command to the batch instead of sending it alone. The first
    // one that fails stops the chain, and its code becomes the status of the creation.
    i32 rc = 0;
    if (nc->channelType == VDSP_CHNL_VOIP) {
        VdspVoipParams* p = static_cast<VdspVoipParams*>(nc->params);
        rc = VCORE_VoipVceopt(nc, &p->stVceopt, b);
        if (rc == 0) {
            // Stored in the block as well as sent, so a later destruction sees an open voice path
            // and switches it off first.
            p->stVopena.uVoiceOperation = 1;
            rc = VCORE_VoipVopena(nc, &p->stVopena, b);
        }
        if (rc == 0)
            rc = VCORE_VoipJbopt(nc, &p->stJbopt, b);
        if (rc == 0)
            rc = VCORE_VoipDgain(nc, &p->stDgain, b);
        if (rc == 0)
            rc = VCORE_SetToneCtrlOptions(nc, &p->stToneCtrl, b);
        if (rc == 0)
            rc = VCORE_VoipDtmfOpt(nc, &p->stDtmfOpt, b);
        if (rc == 0)
            rc = VCORE_SetToneRelayOptions(nc, &p->stToneRelay, b);
    } else {
        VdspFoipParams* p = static_cast<VdspFoipParams*>(nc->params);
        rc = VCORE_SetFaxOptions(nc, &p->stFaxOpt, b);
        if (rc == 0)
            rc = VCORE_SetFaxLvl(nc, p->faxLevel, b);
    }
    if (rc != 0)
        return createFinish(ch, req, rc);
    // The request carries the batch along to the new channel, and createSendBatch starts there
    // without a message.
    return VCORE_MoveRequest(ch, nc, req);
}

// State 5 (on the new channel): the batch goes out.
i32 createSendBatch(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    traceCreate(req);
    // Nothing was sent before the move, so a message at this point belongs to no command of this
    // request.
    if (msg || !req->batch)
        return createFinish(ch, req, VDSP_ERR_INVALID);
    return VCORE_SendMSPReq(ch, req->batch);
}

// State 6: every command of the batch answered.
i32 createCheckBatch(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    traceCreate(req);
    if (!msg)
        return createFinish(ch, req, VDSP_ERR_INVALID);
    // The batch that was sent is passed with the answer, and the whole batch yields one status for
    // the creation.
    return createFinish(ch, req, VCORE_CheckStatusMulti(ch, req->batch, msg));
}

// ---- destruction ----

i32 destroyFinish(VdspChannel* sup, VcoreRequest* req, i32 status)
{
    CONN_TRACE("VCORE_DestroyConnection Completing req (state=%d status=%d conn=%u)\n", (int)req->state, (int)status,
               req->id);
    // The connection is looked up by id because this runs on the supervisor channel and the
    // connection may have been closed while the request waited. If it is gone, the request is just
    // completed.
    VdspChannel* conn = DMGR_GetConnection(req->id);
    if (conn) {
        if (status == 0) {
            // The conference must drop its entry first, while the channel record still exists;
            // VCORE_CloseChnl ends the record.
            VCORE_ConfForgetParticipant(conn);
            VCORE_CloseChnl(conn);
        } else
            conn->state = (u32)(uintptr_t)req->opData; // usable and destroyable again
    }
    req->resultData = nullptr;
    req->resultLength = 0;
    // The next request of the channel starts also after a failure: else the creations and
    // device requests queued behind it would wait for ever.
    return complete(sup, req, status);
}

i32 destroyMove(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg);

i32 destroyStart(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    CONN_TRACE("VCORE_DestroyConnection: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    if (msg)
        return complete(ch, req, VDSP_ERR_INVALID);
    VdspVopena* v = vopenaOf(ch);
    // A connection whose voice path is on is silenced before its DSP channel goes. For example, a
    // VoIP channel fresh from creation holds operation 1, so 0 is sent and the request waits.
    // Channels without a voice block skip straight to the move.
    if (v && v->uVoiceOperation != 0) {
        i32 rc = sendVopena(ch, 0);
        // A failed send brings no answer, so the request ends here and the channel gets back the
        // state it had before the destruction, which opData carries as a plain value.
        if (rc != 0) {
            ch->state = (u32)(uintptr_t)req->opData; // still usable
            return complete(ch, req, rc);
        }
        return 0;
    }
    req->state = 2;
    return destroyMove(ch, req, nullptr);
}

// State 2: the voice-off answer (when sent); the request moves to the supervisor channel.
i32 destroyMove(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    CONN_TRACE("VCORE_DestroyConnection: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    if (msg) {
        i32 st = VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG_RESP, MSP_FC_VOPENA);
        // When voice-off is refused, the destruction stops before the DSP channel is touched, and
        // the old state is restored.
        if (st != 0) {
            ch->state = (u32)(uintptr_t)req->opData;
            return complete(ch, req, st);
        }
    }
    // From here the handler's channel is the supervisor, which is why the later states find the
    // connection through req->id.
    return VCORE_MoveRequest(ch, &ch->device->supervisor, req);
}

// State 3 (supervisor): destroy the DSP channel.
i32 destroySend(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg)
{
    CONN_TRACE("VCORE_DestroyConnection: Conn %u Req state = %d\n", req->id, (int)req->state);
    VdspChannel* conn = DMGR_GetConnection(req->id);
    if (msg || !conn) // closed meanwhile (a second destruction): nothing left to destroy
        return destroyFinish(sup, req, conn ? VDSP_ERR_INVALID : VDSP_ERR_NO_CONNECTION);
    i32 rc;
    // This choice decides which function code the answer carries; destroyCheck repeats the same
    // test to expect the right one.
    if (conn->confRole != DMGR_CONF_NONE) {
        // A participant leaves its conference with the conference's own command.
        const VdspConference* conf = static_cast<const VdspConference*>(conn->conference);
        if (!conf)
            return destroyFinish(sup, req, VDSP_ERR_INVALID);
        rc = VCORE_DestroyPart(sup, conn->mspChannel, conf->mspConfNo);
    } else {
        rc = VCORE_DestroyChannel(sup, conn->mspChannel);
    }
    // A refused write: nothing will answer, the connection stays usable.
    return rc != 0 ? destroyFinish(sup, req, rc) : 0;
}

i32 destroyCheck(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg)
{
    CONN_TRACE("VCORE_DestroyConnection: Conn %u Req state = %d\n", req->id, (int)req->state);
    if (!msg)
        return destroyFinish(sup, req, VDSP_ERR_INVALID);
    VdspChannel* conn = DMGR_GetConnection(req->id);
    // Must mirror the choice made in destroySend, or a good answer would be checked against the
    // wrong function code. If the connection has vanished meanwhile, the plain channel code is
    // used.
    u16 fcode = conn && conn->confRole != DMGR_CONF_NONE ? (u16)MSP_FC_DESTROY_PART : (u16)MSP_FC_DESTROY_CHANNEL;
    return destroyFinish(sup, req,
                         VCORE_CheckStatus(msg, sup->mspChannel, MSP_CLASS_DEVICE, MSP_TYPE_CONFIG_RESP, fcode));
}

// ---- enable and disable ----

i32 chngFinish(VdspChannel* ch, VcoreRequest* req, i32 status)
{
    CONN_TRACE("VCORE_ChngConnState Completing req (state=%d status=%d conn=%u)\n", (int)req->state, (int)status,
               ch->uiConId);
    return complete(ch, req, status);
}

i32 chngVceopt(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg);

i32 chngCheck(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    CONN_TRACE("VCORE_ChngConnState: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    if (msg)
        return chngFinish(ch, req, VDSP_ERR_INVALID);
    // The operation is the pointer value itself, so there is no memory behind opData to read or
    // free.
    u32 op = (u32)(uintptr_t)req->opData;
    if (op != VCORE_CONN_ENABLE && op != VCORE_CONN_DISABLE)
        return chngFinish(ch, req, VDSP_ERR_INVALID);
    if (ch->channelType != VDSP_CHNL_VOIP && ch->channelType != VDSP_CHNL_FOIP)
        return chngFinish(ch, req, -68007);
    bool voip = ch->channelType == VDSP_CHNL_VOIP;
    // IP service matters only when enabling a FoIP channel or a VoIP conference participant. A
    // VoIP connection outside a conference keeps its packet-path byte at 1 even when enabled, so
    // it passes without this check.
    if (op == VCORE_CONN_ENABLE && (!voip || ch->confRole != 0)) {
        u32 svc = ch->device->ipServiceState;
        // Service state 1 also needs the channel's IP header, 0 means no mode was chosen and is
        // refused, and 2 passes without a header.
        if (svc == 1 && !ch->ipHeaderSet) {
            UT_ErrorLog(UT_MOD_ENGINE, voip ? "VCORE_ChngConnState: IP Header is not set for RTP packets\n"
                                            : "VCORE_ChngConnState: IP Header is not set for FoIP channel\n");
            return chngFinish(ch, req, -68022);
        }
        if (svc == 0) {
            UT_ErrorLog(UT_MOD_ENGINE, "VCORE_ChngConnState: IP or ALT Mode not defined\n");
            return chngFinish(ch, req, -68022);
        }
    }
    req->state = 2;
    return chngVceopt(ch, req, nullptr);
}

// State 2: the packet-path byte, sent with the voice options.
i32 chngVceopt(VdspChannel* ch, VcoreRequest* req, GtlMsg*)
{
    u32 op = (u32)(uintptr_t)req->opData;
    VdspVceopt* o = vceoptOf(ch);
    if (!o)
        return chngFinish(ch, req, VDSP_ERR_INVALID);
    // For VoIP only an enabled conference participant gets 0; a connection with role 0 gets 1
    // whether it is enabled or disabled. FoIP follows the operation alone: 0 for enable, 1 for
    // disable. The byte is changed in the channel's own block, so it stays for later sends.
    if (ch->channelType == VDSP_CHNL_VOIP)
        o->o[4] = (op == VCORE_CONN_DISABLE || ch->confRole == 0) ? 1 : 0;
    else
        o->o[4] = op == VCORE_CONN_DISABLE ? 1 : 0;
    return VCORE_VoipVceopt(ch, o, nullptr);
}

// State 3: open the voice path when it was closed.
i32 chngVopena(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    CONN_TRACE("VCORE_ChngConnState: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    if (!msg)
        return chngFinish(ch, req, VDSP_ERR_INVALID);
    i32 st = VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG_RESP, MSP_FC_VCEOPT);
    if (st != 0)
        return chngFinish(ch, req, st);
    u32 op = (u32)(uintptr_t)req->opData;
    // Not null here: chngVceopt already required a params block and a channel type for which
    // vopenaOf also returns a pointer.
    VdspVopena* v = vopenaOf(ch);
    if (ch->channelType == VDSP_CHNL_VOIP) {
        // An open voice path is left as it is. A VoIP channel just created holds operation 1, so
        // enabling it ends here once the voice options are accepted.
        if (v->uVoiceOperation != 0)
            return chngFinish(ch, req, 0);
        // A closed VoIP path is opened for both operations: with 10 when enabling a connection
        // outside a conference, otherwise with 1. Disabling therefore acts through the packet-path
        // byte and not by closing the voice path.
        return sendVopena(ch, (ch->confRole == 0 && op == VCORE_CONN_ENABLE) ? 10 : 1);
    }
    // FoIP opens with operation 2, and only for enable; disabling a closed FoIP channel ends with
    // the options answer.
    if (op == VCORE_CONN_ENABLE && v->uVoiceOperation == 0)
        return sendVopena(ch, 2);
    return chngFinish(ch, req, 0);
}

i32 chngDone(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    CONN_TRACE("VCORE_ChngConnState: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    if (!msg)
        return chngFinish(ch, req, VDSP_ERR_INVALID);
    return chngFinish(ch, req,
                      VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG_RESP, MSP_FC_VOPENA));
}

// ---- loopback ----

VcoreLoopbackOp* loopOf(VcoreRequest* req) { return static_cast<VcoreLoopbackOp*>(req->opData); }

// These types need a second connection: loopStart refuses them without one, and loopSecond passes
// them on to it. Types 9 and 10 are included although they send nothing there.
bool continuesOnConn2(u32 type) { return type == 5 || type == 6 || type == 7 || type == 9 || type == 10 || type == 11; }

// The code expected in the answer has to match the command loopStart or loopOnConn2 sent for the
// type, so a new type must be added in all three places.
u16 loopFcode(u32 type) { return type == 7 ? MSP_FC_THC_MODE : type == 11 ? MSP_FC_VOPENA : MSP_FC_LOOPBACK; }

i32 loopFinish(VdspChannel* ch, VcoreRequest* req, i32 status)
{
    CONN_TRACE("VCORE_Loopback Completing req (state=%d status=%d conn=%u)\n", (int)req->state, (int)status,
               ch->uiConId);
    CONN_TRACE("Exiting VCORE_Loopback: Status = %d\n", (int)status);
    return complete(ch, req, status);
}

// A codec index outside the table gives 0xFF, which then fails the G.711 test in loopStart instead
// of reading past the array.
u32 payloadOf(const VdspVoipParams* p) { return p->codec < VDSP_CODEC_ROWS ? p->payloadType[p->codec] : 0xFF; }

i32 loopStart(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    CONN_TRACE("VCORE_Loopback: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    VcoreLoopbackOp* op = loopOf(req);
    if (msg || !op)
        return loopFinish(ch, req, VDSP_ERR_INVALID);
    VdspChannel* c2 = op->conn2;
    if (continuesOnConn2(op->type) && !c2)
        return loopFinish(ch, req, VDSP_ERR_INVALID);
    // Type 7 joins the two channels directly, so everything is checked before the first command:
    // both voice paths open, equal companding bytes and G.711 payloads on both sides. Each failure
    // ends with -68014 and leaves both channels unchanged.
    if (op->type == 7) {
        u32 id2 = c2->uiConId;
        VdspVoipParams* p1 = static_cast<VdspVoipParams*>(ch->params);
        VdspVoipParams* p2 = static_cast<VdspVoipParams*>(c2->params);
        if (!p1 || !p2 || p1->stVopena.uVoiceOperation == 0 || p2->stVopena.uVoiceOperation == 0) {
            UT_ErrorLog(UT_MOD_ENGINE,
                        "Exiting VDSP_Loopback FAILED VOPENA Disabled,ConnId1 = %u, ConnId2 = %u, Status = %d\n",
                        ch->uiConId, id2, -68014);
            return loopFinish(ch, req, -68014);
        }
        if (p1->stVceopt.o[7] != p2->stVceopt.o[7]) {
            UT_ErrorLog(UT_MOD_ENGINE,
                        "Exiting VDSP_Loopback FAILED, companding differs ,ConnId1 = %u, ConnId2 = %u, Status = %d\n",
                        ch->uiConId, id2, -68014);
            return loopFinish(ch, req, -68014);
        }
        u32 pt1 = payloadOf(p1), pt2 = payloadOf(p2);
        // RTP payload types 0 and 8 are the two G.711 laws. A pair of 0 and 8 would pass this
        // test; the companding comparison above is what requires the two sides to agree.
        if ((pt1 != 0 && pt1 != 8) || (pt2 != 0 && pt2 != 8)) {
            UT_ErrorLog(
                UT_MOD_ENGINE,
                "Exiting VDSP_Loopback FAILED, Payload type is not G711 ,ConnId1 = %u, ConnId2 = %u, Status = %d\n",
                ch->uiConId, id2, -68014);
            return loopFinish(ch, req, -68014);
        }
        return VCORE_ThcModeEnable(ch);
    }
    // Type 11 closes the voice path here and, after the answer, on connection 2.
    if (op->type == 11)
        return sendVopena(ch, 0);
    // Types that use one channel pass 0 as the partner's number.
    return VCORE_VoIPLoopback(ch, c2 ? c2->mspChannel : 0, (u16)op->type);
}

// State 2 (connection 1): its answer; the types that join two channels go on on connection 2
// with a copy of the request, while connection 1's request stays at its queue's front.
i32 loopSecond(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    CONN_TRACE("VCORE_Loopback: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    VcoreLoopbackOp* op = loopOf(req);
    if (!msg)
        return loopFinish(ch, req, VDSP_ERR_INVALID);
    i32 st = VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG_RESP, loopFcode(op->type));
    if (st != 0 || !continuesOnConn2(op->type))
        return loopFinish(ch, req, st);
    // The copy needs its own queue link and launch marks, since the original is still queued on
    // connection 1. With callback and completion cleared, only the original reports to the caller,
    // and the cleared batch keeps the two requests from sharing one to free.
    VcoreRequest* copy = static_cast<VcoreRequest*>(calloc(1, sizeof(VcoreRequest)));
    if (!copy)
        return loopFinish(ch, req, VDSP_ERR_NO_MEMORY);
    *copy = *req;
    copy->link = nullptr;
    copy->launched = 0;
    copy->launchedByCaller = 0;
    copy->callback = nullptr;
    copy->completion = nullptr;
    copy->batch = nullptr;
    copy->opIsValue = 1; // shares connection 1's operation data
    copy->fromChannel = ch;
    // Set before the copy is started, because loopOnConn2 may run at once and reads it.
    op->origin = req;
    i32 rc = VCORE_ProcessRequest(op->conn2, copy);
    if (rc != 0 && rc != VDSP_PENDING) {
        if (rc == VDSP_ERR_DESTROYING || rc == VDSP_ERR_INVALID)
            free(copy); // never queued
        return loopFinish(ch, req, rc);
    }
    // The copy now carries the work. For types 9 and 10 it may already have completed req, so req
    // is not touched after the call.
    return 0;
}

// The copy leaves connection 2, whose next request starts.
void dropCopy(VdspChannel* c2, VcoreRequest* copy)
{
    // The node leaves the list under the queue guard before it is freed, so nobody walking the
    // queue under that guard meets freed memory. The guard is released before the next request is
    // started.
    UT_SemWait(c2->queueGuard, UT_WAIT_FOREVER);
    UT_RemoveNode(c2->reqQueue, copy);
    UT_SemPost(c2->queueGuard);
    free(copy);
    if (!UT_IsListEmpty(c2->reqQueue))
        VCORE_ProcessRequest(c2, nullptr);
}

// Called while connection 2's handler runs, so connection 1's handler lock is taken before its
// request is completed.
void finishOrigin(VdspChannel* c1, VcoreRequest* orig, i32 status)
{
    VCORE_LockHandler(c1);
    loopFinish(c1, orig, status);
    VCORE_UnlockHandler(c1);
}

// State 3 (the copy, on connection 2).
i32 loopOnConn2(VdspChannel* c2, VcoreRequest* copy, GtlMsg*)
{
    CONN_TRACE("VCORE_Loopback: Conn %u Req state = %d\n", c2->uiConId, (int)copy->state);
    VcoreLoopbackOp* op = loopOf(copy);
    VcoreRequest* orig = op->origin;
    VdspChannel* c1 = copy->fromChannel;
    // Connection 1 receives no answer during these steps, so its state is advanced by hand. The
    // increment here and the one in loopRedirect take it from 2 to 4, and the redirect's answer
    // then belongs to row 5, loopDone.
    orig->state++;
    i32 rc;
    if (op->type == 7)
        rc = VCORE_ThcModeEnable(c2);
    else if (op->type == 11)
        rc = sendVopena(c2, 0);
    else if (op->type == 5 || op->type == 6)
        rc = VCORE_VoIPLoopback(c2, c1->mspChannel, (u16)op->type);
    else
        rc = 1; // types 9 and 10 need nothing on connection 2: the request ends here
    // No answer will come for the copy, so it is removed and the original completed now. c1 and
    // orig were read into locals earlier because dropCopy frees the copy.
    if (rc != 0) {
        dropCopy(c2, copy);
        finishOrigin(c1, orig, rc == 1 ? 0 : rc);
    }
    return 0; // the copy is gone or waits: never completed by the dispatcher
}

// State 4 (the copy): connection 2's answer; then THC redirect on connection 1 (type 7).
i32 loopRedirect(VdspChannel* c2, VcoreRequest* copy, GtlMsg* msg)
{
    CONN_TRACE("VCORE_Loopback: Conn %u Req state = %d\n", c2->uiConId, (int)copy->state);
    VcoreLoopbackOp* op = loopOf(copy);
    VcoreRequest* orig = op->origin;
    VdspChannel* c1 = copy->fromChannel;
    i32 st = msg ? VCORE_CheckStatus(msg, c2->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG_RESP, loopFcode(op->type))
                 : VDSP_ERR_INVALID;
    orig->state++;
    // Slot and type are saved first: dropCopy may start another request on connection 2, and the
    // operation data belongs to the original request.
    u16 slot = c2->timeSlot;
    u32 type = op->type;
    dropCopy(c2, copy);
    VCORE_LockHandler(c1);
    // Only type 7 has one more step, a redirect on connection 1 that uses connection 2's time
    // slot. If that send succeeds, the original stays open until loopDone; in the other cases it
    // ends with connection 2's status.
    if (st == 0 && type == 7) {
        i32 rc = VCORE_ThcRedirectRx(c1, slot);
        if (rc != 0)
            loopFinish(c1, orig, rc);
    } else {
        loopFinish(c1, orig, st);
    }
    VCORE_UnlockHandler(c1);
    return 0;
}

// State 5 (connection 1): the redirect's answer.
i32 loopDone(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    CONN_TRACE("VCORE_Loopback: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    if (!msg)
        return loopFinish(ch, req, VDSP_ERR_INVALID);
    return loopFinish(
        ch, req, VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG_RESP, MSP_FC_THC_REDIRECT));
}

// ---- pass-through ----

GtlMsg* ptOf(VcoreRequest* req) { return static_cast<GtlMsg*>(req->opData); }

// What the library learns from what was passed.
void learn(VdspChannel* ch, const GtlMsg* m)
{
    // The header takes 8 bytes, with the function code in bytes 4 and 5; anything shorter teaches
    // nothing.
    if (!m->fifo || m->fifoSize < 8)
        return;
    // On the supervisor channel only the first command is looked at. The flags set here steer
    // later requests, for example ipServiceState in chngCheck.
    if (ch->mspChannel == DMGR_SUPERVISOR) {
        VdspDevice* dev = ch->device;
        switch (get16(m->fifo + 4)) {
        case MSP_FC_IP_SERVICE:
            dev->ipServiceState = 1;
            break;
        case MSP_FC_IP_SERVICE_ALT:
            dev->ipServiceState = 2;
            break;
        case MSP_FC_IP_ADDR:
            // The address fills bytes 8 to 11, so 12 bytes are needed. It is copied as it stands,
            // without changing the byte order.
            if (m->fifoSize >= 12) {
                dev->ipMode = 2;
                std::memcpy(&dev->deviceIp, m->fifo + 8, 4);
            }
            break;
        case MSP_FC_IP_ADDR_LIST:
            dev->ipMode = 1;
            break;
        case MSP_FC_ETH_HDR_DEV:
            dev->ethHeaderSet = 1;
            break;
        case MSP_FC_SPU_FEATURE:
            // Later creations then skip the SPU command in createSpu.
            dev->spuState = 1;
            break;
        default:
            break;
        }
        return;
    }
    if (ch->channelType != VDSP_CHNL_VOIP || !ch->params)
        return;
    u32 at = 0;
    // Several commands can follow one another, each starting with its length and padded to 4
    // bytes: a length of 10 puts the next one 12 bytes on. A length below 8 ends the walk, which
    // also guarantees that every round moves forward.
    while (at + 8 <= m->fifoSize && m->fifo[at] >= 8) {
        u32 len = m->fifo[at];
        VCORE_ExtractVoIPParams(ch, static_cast<VdspVoipParams*>(ch->params), m->fifo + at, m->fifoSize - at);
        at += (len + 3u) & ~3u;
    }
}

i32 ptFinish(VdspChannel* ch, VcoreRequest* req, i32 status)
{
    CONN_TRACE("VCORE_PassThru Completing req (state=%d status=%d conn=%u)\n", (int)req->state, (int)status,
               ch->uiConId);
    GtlMsg* m = ptOf(req);
    // Learning reads the fifo, so it comes before the free below, and only what was passed
    // successfully counts.
    if (status == 0 && m)
        learn(ch, m);
    if (m) {
        free(m->fifo); // the GtlMsg itself goes with the operation data
        m->fifo = nullptr;
    }
    return complete(ch, req, status);
}

i32 ptSend(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    CONN_TRACE("VCORE_PssThru: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    GtlMsg* m = ptOf(req);
    if (msg || !m || !m->fifo)
        return ptFinish(ch, req, VDSP_ERR_INVALID);
    m->channel = ch->mspChannel;
    // Byte 2 is the type and byte 3 the class. An indication gets no answer, so it takes a
    // separate send and is completed in this state.
    if (m->fifoSize >= 8 && (m->fifo[3] == MSP_CLASS_DEVICE || m->fifo[3] == MSP_CLASS_CHANNEL) &&
        m->fifo[2] == MSP_TYPE_INDICATION) {
        m->fifo[6] = m->fifo[7] = 0;
        m->length = (u16)m->fifoSize;
        i32 rc = VCORE_SendIndToMsp(ch, m);
        ptFinish(ch, req, rc);
        // ptFinish has already completed the request, so success is reported as done at once and
        // not as waiting for an answer. Neither m nor req is used after that call.
        return rc == 0 ? VDSP_DONE_AT_ONCE : rc;
    }
    // The send adds the closing word's 4 back: exactly the caller's fifo goes out.
    m->length = (u16)(m->fifoSize >= 4 ? m->fifoSize - 4 : 0);
    m->fifoSize = m->length;
    return VCORE_SendMSPReq(ch, m);
}

i32 ptCheck(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    CONN_TRACE("VCORE_PssThru: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    if (!msg) {
        UT_ErrorLog(UT_MOD_ENGINE, "VCORE_PassThru: pst Msg should not be NULL in state %d\n", (int)req->state);
        return ptFinish(ch, req, VDSP_ERR_INVALID);
    }
    i32 st = VCORE_CheckStatusMulti(ch, ptOf(req), msg);
    // The answer's bytes are copied to the heap so that the result does not depend on msg. An
    // empty answer still succeeds and sets no result.
    if (st == 0 && msg->fifo && msg->fifoSize > 0) {
        req->resultData = malloc(msg->fifoSize);
        if (!req->resultData)
            return ptFinish(ch, req, VDSP_ERR_NO_MEMORY);
        std::memcpy(req->resultData, msg->fifo, msg->fifoSize);
        req->resultLength = msg->fifoSize;
    }
    return ptFinish(ch, req, st);
}

// The row order is the state number, counted from 1. Moving or inserting a row means changing the
// states set by hand in createMulti and createSpu.
const VcoreStateRow kCreateRows[] = {
    {"multi-command mode", createMulti}, {"SPU feature", createSpu},      {"create channel", createChannel},
    {"parameter batch", createParams},   {"send batch", createSendBatch}, {"check batch", createCheckBatch},
};
const VcoreStateRow kDestroyRows[] = {
    {"voice off", destroyStart},
    {"move to supervisor", destroyMove},
    {"destroy channel", destroySend},
    {"check destroy", destroyCheck},
};
const VcoreStateRow kChngRows[] = {
    {"check IP service", chngCheck},
    {"voice options", chngVceopt},
    {"voice open", chngVopena},
    {"check voice open", chngDone},
};
// Rows 1, 2 and 5 run on connection 1 with the original request, rows 3 and 4 on connection 2 with
// the copy.
const VcoreStateRow kLoopRows[] = {
    {"first channel", loopStart},           {"check first channel", loopSecond}, {"second channel", loopOnConn2},
    {"check second channel", loopRedirect}, {"check redirect", loopDone},
};
const VcoreStateRow kPassRows[] = {{"send", ptSend}, {"check answer", ptCheck}};

} // namespace

// The number after the table is its row count, here 6, and has to be kept equal to the table when
// a state is added or removed.
const VcoreHandler kVcoreCreateConnection = {"VCORE_CreateConnection", kCreateRows, 6, 0};
const VcoreHandler kVcoreDestroyConnection = {"VCORE_DestroyConnection", kDestroyRows, 4, 1};
const VcoreHandler kVcoreChngConnState = {"VCORE_ChngConnState", kChngRows, 4, 0};
const VcoreHandler kVcoreLoopback = {"VCORE_Loopback", kLoopRows, 5, 0};
const VcoreHandler kVcorePassThru = {"VCORE_PassThru", kPassRows, 2, 0};
