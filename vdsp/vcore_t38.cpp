// The switch-over of a voice connection to T.38 fax and the fax options. The DSP cannot
// change a channel's type, so the switch-over destroys the voice channel and creates a fax
// channel on the same time slot under the same connection id. It runs on the connection's
// channel, then (destroy and create) as a copy of its request on the device's supervisor
// channel, then on the connection's new channel again; the connection's own request stays
// at the front of its queue all the while, so the connection's later requests wait.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vdsp/ut_log.h"
#include "vdsp/vcore_media.h"

// Runs two requests as tables of steps: the switch-over of a voice connection to fax, and the
// setting of fax options. A step normally sends one command and returns 0, and the DSP's answer
// arrives as msg in the next step; a failure or the last answer ends the request through a finish
// helper. In the switch-over the connection's request and its copy share one VcoreT38Op, whose
// origin leads from the copy back to the request. The step number is carried between the two
// records by hand. The event check at the end starts the same switch-over without the user asking,
// using the settings stored in the voice record.
#define T38_TRACE(...) UT_LOG(UT_MOD_ENGINE, 2, __VA_ARGS__)

namespace {

// Low byte first: the bytes 0x0D 0x80 give 0x800D. The caller must know that two bytes are there.
u16 get16(const u8* p) { return (u16)(p[0] | p[1] << 8); }

VcoreT38Op* t38Of(VcoreRequest* req) { return static_cast<VcoreT38Op*>(req->opData); }

void traceState(VcoreRequest* req)
{
    T38_TRACE("VCORE_SwitchToT38: Req state = %d, Conn = %d\n", (int)req->state, (int)req->id);
}

// Common end of the switch-over, for success and failure alike. The result fields are filled in
// before the completion call, and req is not read after it: the status handed back is the
// parameter, so a step can return this call directly.
i32 t38Finish(VdspChannel* ch, VcoreRequest* req, i32 status)
{
    T38_TRACE("VCORE_SwitchToT38: Completing Req (State = %d) Status = %d Conn %d\n", (int)req->state, (int)status,
              (int)req->id);
    T38_TRACE("VCORE_SwitchToT38: Exiting with status %d\n", (int)status);
    req->status = status;
    req->resultData = nullptr;
    req->resultLength = 0;
    VCORE_DoReqCompletion(ch, req, 1);
    return status;
}

// The copy leaves the supervisor, whose next request starts.
void dropCopy(VdspChannel* sup, VcoreRequest* copy)
{
    // The guard covers the change to the list only. It is given back before the next request is
    // started below, and the copy must be off the list before its memory goes.
    UT_SemWait(sup->queueGuard, UT_WAIT_FOREVER);
    UT_RemoveNode(sup->reqQueue, copy);
    UT_SemPost(sup->queueGuard);
    free(copy);
    if (!UT_IsListEmpty(sup->reqQueue))
        VCORE_ProcessRequest(sup, nullptr);
}

// A step on the supervisor failed: the copy goes, the connection's request completes.
i32 failFromSupervisor(VdspChannel* sup, VcoreRequest* copy, i32 status)
{
    // The origin and the connection are read first, because dropCopy frees the copy that leads to
    // them.
    VcoreRequest* orig = t38Of(copy)->origin;
    VdspChannel* conn = copy->fromChannel;
    // The connection's request stood at 2 while the copy moved on. With the copy's number taken
    // over, a failed destroy is traced as state 3, the step where it happened.
    orig->state = copy->state;
    // The copy goes before the connection's request completes, because it only borrows that
    // request's operation data.
    dropCopy(sup, copy);
    // This runs as a supervisor step, so the connection's own handler lock has to be taken before
    // its request is completed.
    VCORE_LockHandler(conn);
    t38Finish(conn, orig, status);
    VCORE_UnlockHandler(conn);
    return 0; // the copy is gone: never completed by the dispatcher
}

// Declared early because t38Launch calls it directly when the voice is already off.
i32 handOver(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg);

// State 1 (connection): checks, then the voice off when it is on.
i32 t38Launch(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    T38_TRACE("Entered VCORE_SwitchToT38\n");
    traceState(req);
    // Nothing has been sent yet in the first step, so a message here cannot be an answer to this
    // request.
    if (msg || !t38Of(req))
        return t38Finish(ch, req, VDSP_ERR_INVALID);
    // Only a voice channel with a parameter block can switch: this step reads the voice options
    // from it, and rebuild later takes the fax settings from the same block.
    if (ch->channelType != VDSP_CHNL_VOIP || !ch->params) {
        UT_ErrorLog(UT_MOD_ENGINE, "VCORE_SwitchToT38: Channel Type Invalid\n");
        return t38Finish(ch, req, VCORE_ST_T38_CHANNEL);
    }
    if (ch->confRole != DMGR_CONF_NONE) {
        UT_ErrorLog(UT_MOD_ENGINE, "VCORE_SwitchToT38: Fax Switch not allowed on Conferenceparticipants\n");
        return t38Finish(ch, req, VCORE_ST_T38_CHANNEL);
    }
    VdspVoipParams* p = static_cast<VdspVoipParams*>(ch->params);
    if (p->stVopena.uVoiceOperation != 0) {
        // The stored options themselves are changed and sent, so the record and the command carry
        // the same values. On success the step ends with 0 and the answer comes to handOver.
        p->stVopena.uVoiceOperation = 0;
        i32 rc = VCORE_VoipVopena(ch, &p->stVopena, nullptr);
        return rc != 0 ? t38Finish(ch, req, rc) : 0;
    }
    // No command was sent, so no answer will move the request on. The state is advanced by hand
    // and the next step is called with no message.
    req->state = 2;
    return handOver(ch, req, nullptr);
}

// State 2 (connection): the voice-off answer, then a copy of the request goes to the
// supervisor channel for the destroy and create commands.
i32 handOver(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    traceState(req);
    // There is a message only when the voice-off command was sent. On the direct call from
    // t38Launch there is nothing to check.
    if (msg) {
        i32 st = VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG_RESP, MSP_FC_VOPENA);
        if (st != 0)
            return t38Finish(ch, req, st);
    }
    // Set before the record is duplicated, so that the copy also starts from 2 and the supervisor
    // goes on with row 3, the destroy step.
    req->state = 2;
    VcoreRequest* copy = static_cast<VcoreRequest*>(calloc(1, sizeof(VcoreRequest)));
    if (!copy) {
        UT_ErrorLog(UT_MOD_ENGINE, "VCORE_SwitchToT38:No memory avilable\n");
        return t38Finish(ch, req, VDSP_ERR_NO_MEMORY);
    }
    *copy = *req;
    // The duplicate also took over the queue link, launch marks and completion hooks of the
    // original. They are cleared because the copy is queued on another channel and must not report
    // to the user: only the connection's request does that.
    copy->link = nullptr;
    copy->launched = 0;
    copy->launchedByCaller = 0;
    copy->callback = nullptr;
    copy->completion = nullptr;
    copy->batch = nullptr;
    copy->opIsValue = 1; // shares the connection's operation data
    // The supervisor steps get only the copy, so this is their way to the connection's record.
    copy->fromChannel = ch;
    // Stored in the shared operation data, so the supervisor steps find the waiting request
    // through the copy. It must be set before the copy is submitted, since the destroy step may
    // run within that call.
    t38Of(req)->origin = req;
    i32 rc = VCORE_ProcessRequest(&ch->device->supervisor, copy);
    // Both 0 and VDSP_PENDING mean that the supervisor has taken the copy; the connection's
    // request then stays open until a later step ends it.
    if (rc != 0 && rc != VDSP_PENDING) {
        if (rc == VDSP_ERR_DESTROYING || rc == VDSP_ERR_INVALID)
            free(copy); // never queued
        return t38Finish(ch, req, rc);
    }
    return 0;
}

// State 3 (supervisor): destroy the voice channel.
i32 t38Destroy(VdspChannel* sup, VcoreRequest* copy, GtlMsg* msg)
{
    traceState(copy);
    VdspChannel* conn = copy->fromChannel;
    // The copy starts here without an answer to wait for, so a message is an error.
    if (msg)
        return failFromSupervisor(sup, copy, VDSP_ERR_INVALID);
    // The command goes out on the supervisor and names the voice channel by number. Its answer
    // therefore returns to the supervisor, and t38Create checks it with the supervisor's channel
    // number and the device class.
    i32 rc = VCORE_DestroyChannel(sup, conn->mspChannel);
    return rc != 0 ? failFromSupervisor(sup, copy, rc) : 0;
}

// State 4 (supervisor): create the fax channel on the same time slot.
i32 t38Create(VdspChannel* sup, VcoreRequest* copy, GtlMsg* msg)
{
    traceState(copy);
    if (!msg)
        return failFromSupervisor(sup, copy, VDSP_ERR_INVALID);
    i32 st = VCORE_CheckStatus(msg, sup->mspChannel, MSP_CLASS_DEVICE, MSP_TYPE_CONFIG_RESP, MSP_FC_DESTROY_CHANNEL);
    if (st != 0)
        return failFromSupervisor(sup, copy, st);
    // The time slot still comes from the connection's record, which has not been changed so far;
    // rebuild alters it only after the DSP has reported the new channel.
    i32 rc = VCORE_CreateChannel(sup, VDSP_CHNL_FOIP, copy->fromChannel->timeSlot);
    return rc != 0 ? failFromSupervisor(sup, copy, rc) : 0;
}

// The connection's record becomes the fax channel's; 0 or the failure.
i32 rebuild(VdspChannel* conn, u16 msp, const VcoreT38Op* op)
{
    VdspFoipParams* defaults = static_cast<VdspFoipParams*>(DMGR_GetChnlDefaults(VDSP_CHNL_FOIP));
    if (!defaults) {
        UT_ErrorLog(UT_MOD_ENGINE, "VCORE_SwitchToT38:No FoIP defaults available\n");
        return VDSP_ERR_NO_REQUEST;
    }
    VdspFoipParams* f = static_cast<VdspFoipParams*>(malloc(sizeof(VdspFoipParams)));
    if (!f) {
        UT_ErrorLog(UT_MOD_ENGINE, "VCORE_SwitchToT38:No memory avilable\n");
        return VDSP_ERR_NO_MEMORY;
    }
    // Must run while conn->mspChannel still holds the old number, because the move needs both the
    // old and the new one. The field itself is updated further down.
    if (DMGR_MoveChnl(conn->device, conn->mspChannel, msp) != 0) {
        free(f);
        return VDSP_ERR_INVALID;
    }
    VdspVoipParams* old = static_cast<VdspVoipParams*>(conn->params);
    *f = *defaults;
    // Options given with the request win only if useCurrent is 0. Otherwise the fax settings
    // stored in the voice record are used, and this is also the path of a switch-over started by
    // an event, whose zeroed operation has hasOpts at 0.
    if (op->hasOpts && op->opts.useCurrent == 0) {
        f->stFaxOpt = op->opts.faxOpt;
        f->faxLevel = op->opts.faxLevel;
    } else {
        f->stFaxOpt = old->stFaxOpt;
        f->faxLevel = old->faxLevel;
    }
    // This entry holds the ucAU_Law value given when the connection was created. The defaults do
    // not know it, so it is carried over before the old block is freed.
    f->stVceopt.o[7] = old->stVceopt.o[7];
    free(old);
    conn->params = f;
    conn->mspChannel = msp;
    conn->channelType = VDSP_CHNL_FOIP;
    conn->confRole = DMGR_CONF_NONE;
    // The header mark, the record and play counters and the ports described the destroyed channel,
    // so they go back to their starting values.
    conn->ipHeaderSet = 0;
    conn->state = DMGR_CHNL_NORMAL;
    conn->recPlayOp = 0;
    conn->stopRecCount = conn->stopPlayCount = conn->startRecCount = conn->startPlayCount = 0;
    conn->destPort = 0;
    conn->srcPort = 0;
    // The sequence index has a guard of its own, so it is reset under that guard rather than with
    // the plain fields above.
    UT_SemWait(conn->seqGuard, UT_WAIT_FOREVER);
    conn->seqIndex = 1;
    UT_SemPost(conn->seqGuard);
    return 0;
}

// State 5 (supervisor): the new channel; the copy leaves the supervisor and the
// connection's request goes on with the fax options on the new channel.
i32 t38Rebuild(VdspChannel* sup, VcoreRequest* copy, GtlMsg* msg)
{
    traceState(copy);
    if (!msg)
        return failFromSupervisor(sup, copy, VDSP_ERR_INVALID);
    i32 st = VCORE_CheckStatus(msg, sup->mspChannel, MSP_CLASS_DEVICE, MSP_TYPE_CONFIG_RESP, MSP_FC_CREATE_CHANNEL);
    // The new channel's number lies in bytes 10 and 11 of the answer, so at least 12 bytes are
    // needed before it can be read.
    if (st == 0 && (!msg->fifo || msg->fifoSize < 12))
        st = VDSP_ERR_UNEXPECTED;
    if (st != 0)
        return failFromSupervisor(sup, copy, st);
    u16 msp = get16(msg->fifo + 10);
    VdspChannel* conn = copy->fromChannel;
    VcoreRequest* orig = t38Of(copy)->origin;
    // The supervisor's number can never be a connection's channel, so such an answer is refused
    // before the record is touched.
    st = msp == DMGR_SUPERVISOR ? VDSP_ERR_UNEXPECTED : rebuild(conn, msp, t38Of(copy));
    if (st != 0)
        return failFromSupervisor(sup, copy, st);
    // Carries state 5 over to the connection's request, so that the answer to the fax options runs
    // row 6.
    orig->state = copy->state;
    // From here on the copy is gone. The code below uses only conn and orig, which were read from
    // it earlier.
    dropCopy(sup, copy);
    T38_TRACE("VCORE_SwitchToT38: Created MSP Chnl %d on Dev %d ConnId %d\n", (int)msp, (int)conn->device->deviceId,
              (int)conn->uiConId);
    VCORE_LockHandler(conn);
    VdspFoipParams* f = static_cast<VdspFoipParams*>(conn->params);
    // Sent on the connection, not on the supervisor, so the answer comes back to the connection's
    // own request. The options come from the block that rebuild has just filled.
    i32 rc = VCORE_SetFaxOptions(conn, &f->stFaxOpt, nullptr);
    if (rc != 0) {
        UT_ErrorLog(UT_MOD_ENGINE, "VCORE_SwitchToT38: Unable to send FAX_OPT\n");
        t38Finish(conn, orig, rc);
    }
    VCORE_UnlockHandler(conn);
    // Returns 0 even if the send failed: the copy is already freed, and the failure was reported
    // through the connection's request.
    return 0;
}

// State 6 (connection): fax options answered; the fax level.
i32 t38FaxLevel(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    traceState(req);
    if (!msg)
        return t38Finish(ch, req, VDSP_ERR_INVALID);
    // By now ch->mspChannel is the number of the fax channel, so an answer is matched against the
    // new channel and not the destroyed one.
    i32 st = VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG_RESP, MSP_FC_FAXOPT);
    if (st != 0)
        return t38Finish(ch, req, st);
    // The level was chosen in rebuild together with the options, from the request or from the old
    // voice record.
    i32 rc = VCORE_SetFaxLvl(ch, static_cast<VdspFoipParams*>(ch->params)->faxLevel, nullptr);
    if (rc != 0) {
        UT_ErrorLog(UT_MOD_ENGINE, "VCORE_SwitchToT38: Unable to send FAXLVL\n");
        return t38Finish(ch, req, rc);
    }
    return 0;
}

// The last step sends nothing. The status of the fax-level answer becomes the result of the whole
// switch-over.
i32 t38Done(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    traceState(req);
    if (!msg)
        return t38Finish(ch, req, VDSP_ERR_INVALID);
    return t38Finish(ch, req,
                     VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG_RESP, MSP_FC_FAX_LEVEL));
}

// ---- fax options ----

const VdspT38Options* optOf(VcoreRequest* req) { return static_cast<const VdspT38Options*>(req->opData); }

// Ends a fax-options request in the same way as t38Finish, but traces the connection id from the
// channel. The request is not read after the completion call.
i32 optFinish(VdspChannel* ch, VcoreRequest* req, i32 status)
{
    T38_TRACE("VCORE_SetT38Options: Completing Req (State = %d) Status = %d Conn %d\n", (int)req->state, (int)status,
              (int)ch->uiConId);
    T38_TRACE("VCORE_SetT38Options: Exiting with status %d\n", (int)status);
    req->status = status;
    req->resultData = nullptr;
    req->resultLength = 0;
    VCORE_DoReqCompletion(ch, req, 1);
    return status;
}

// Compares the members and not the whole structure, so padding bytes between them cannot make
// equal options look different.
bool sameFaxOpt(const VdspFaxOpt& a, const VdspFaxOpt& b)
{
    return a.f0 == b.f0 && a.f1 == b.f1 && std::memcmp(a.f, b.f, sizeof a.f) == 0;
}

// Declared early because optStart goes straight to it when no fax options have to be sent.
i32 optLevel(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg);

// On a channel that is not fax, the request ends here with 0 after at most a change to the stored
// voice record. On a fax channel, changed options are sent and the answer goes to optLevel;
// unchanged ones skip that exchange.
i32 optStart(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    T38_TRACE("Entered VCORE_SetT38Options\n");
    T38_TRACE("VCORE_SetT38Options: Req state = %d, Conn = %d\n", (int)req->state, (int)ch->uiConId);
    const VdspT38Options* o = optOf(req);
    if (!o || msg)
        return optFinish(ch, req, VDSP_ERR_INVALID);
    if (ch->channelType != VDSP_CHNL_FOIP) {
        // Kept for a later switch-over; nothing goes to the DSP.
        if (ch->channelType == VDSP_CHNL_VOIP && ch->params) {
            VdspVoipParams* p = static_cast<VdspVoipParams*>(ch->params);
            // A non-zero useCurrent leaves the stored fax options and level alone. The automatic
            // switch-over settings below are taken over in both cases.
            if (o->useCurrent == 0) {
                p->stFaxOpt = o->faxOpt;
                p->faxLevel = o->faxLevel;
            }
            p->autoT38Enable = o->autoEnable;
            p->autoT38Mask = o->autoMask;
        }
        return optFinish(ch, req, 0);
    }
    VdspFoipParams* f = static_cast<VdspFoipParams*>(ch->params);
    if (f && o->useCurrent == 0 && !sameFaxOpt(o->faxOpt, f->stFaxOpt)) {
        // Kept because the new options are written into the record before they are sent, and a
        // refusal by the builder has to undo that.
        VdspFaxOpt before = f->stFaxOpt;
        f->stFaxOpt = o->faxOpt;
        i32 rc = VCORE_SetFaxOptions(ch, &f->stFaxOpt, nullptr);
        if (rc != 0) {
            if (rc == VDSP_ERR_INVALID)
                f->stFaxOpt = before; // refused by the builder: nothing was sent
            UT_ErrorLog(UT_MOD_ENGINE, "VCORE_SetT38Options: Unable to send FAX_OPT\n");
            return optFinish(ch, req, rc);
        }
        return 0;
    }
    // As no command went out, the state is moved on by hand and the level step runs at once with
    // no message to check.
    req->state = 2;
    return optLevel(ch, req, nullptr);
}

// State 2: the fax options' answer (when they were sent), then the fax level if it changed.
i32 optLevel(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    T38_TRACE("VCORE_SetT38Options: Req state = %d, Conn = %d\n", (int)req->state, (int)ch->uiConId);
    if (msg) {
        i32 st = VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG_RESP, MSP_FC_FAXOPT);
        if (st != 0)
            return optFinish(ch, req, st);
    }
    const VdspT38Options* o = optOf(req);
    VdspFoipParams* f = static_cast<VdspFoipParams*>(ch->params);
    // A level equal to the stored one is not sent. With 2 stored and 2 asked for, the request ends
    // at once with 0; with 3 asked for, the command goes out and optDone checks the answer.
    if (f && o->useCurrent == 0 && o->faxLevel != f->faxLevel) {
        // Same rule as for the options: the record is changed first and set back only when the
        // builder refuses the value.
        u8 before = f->faxLevel;
        f->faxLevel = o->faxLevel;
        i32 rc = VCORE_SetFaxLvl(ch, f->faxLevel, nullptr);
        if (rc != 0) {
            if (rc == VDSP_ERR_INVALID)
                f->faxLevel = before;
            UT_ErrorLog(UT_MOD_ENGINE, "VCORE_SetT38Options: Unable to send FAXLVL\n");
            return optFinish(ch, req, rc);
        }
        return 0;
    }
    return optFinish(ch, req, 0);
}

// Reached only when a level was sent, so a missing message is an error here.
i32 optDone(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    T38_TRACE("VCORE_SetT38Options: Req state = %d, Conn = %d\n", (int)req->state, (int)ch->uiConId);
    if (!msg)
        return optFinish(ch, req, VDSP_ERR_INVALID);
    return optFinish(ch, req,
                     VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG_RESP, MSP_FC_FAX_LEVEL));
}

// The position in the table is the state: the first row is state 1. The handlers refer to these
// numbers when they set req->state, so a row cannot be added or moved without changing them. Each
// name tells what the step sends or checks.
const VcoreStateRow kT38Rows[] = {
    {"voice off", t38Launch},          {"hand over to supervisor", handOver}, {"destroy channel", t38Destroy},
    {"create fax channel", t38Create}, {"fax options", t38Rebuild},           {"fax level", t38FaxLevel},
    {"check fax level", t38Done},
};
const VcoreStateRow kOptRows[] = {
    {"fax options", optStart},
    {"fax level", optLevel},
    {"check fax level", optDone},
};

// Does no bounds check of its own. VCORE_CheckAutoT38 uses offsets 4 and 8, which its test for at
// least 10 bytes covers.
u16 word(const GtlMsg* msg, u32 off) { return get16(msg->fifo + off); }

} // namespace

// The 7, like the 3 below, is the number of rows in the table and must change with it.
const VcoreHandler kVcoreSwitchToT38 = {"VCORE_SwitchToT38", kT38Rows, 7, 0};
const VcoreHandler kVcoreSetT38Options = {"VCORE_SetT38Options", kOptRows, 3, 0};

// Returns 1 when the event matched a trigger enabled for this voice connection, and 0 otherwise.
// The 1 does not say that the switch-over was queued, since VCORE_SendProcessFaxEvent reports no
// result.
u32 VCORE_CheckAutoT38(VdspChannel* ch, const GtlMsg* msg)
{
    if (!ch || !msg || !msg->fifo || msg->fifoSize < 10 || ch->channelType != VDSP_CHNL_VOIP || !ch->params)
        return 0;
    const VdspVoipParams* p = static_cast<const VdspVoipParams*>(ch->params);
    if (!p->autoT38Enable)
        return 0;
    u16 mask = p->autoT38Mask;
    u16 fcode = word(msg, 4);
    u16 w8 = word(msg, 8);
    u32 trigger = 0;
    // Local events are tested with their mask bit in the same condition, so each trigger works
    // independently. With only eLOCAL_V21 set, a word of 0x22 triggers, while 0x20 matches none of
    // the three.
    if (fcode == 0x800D && mask != 0) {
        if (w8 == 0x20 && (mask & eLOCAL_CNG)) {
            T38_TRACE(" VCORE_ProcessEvent: Got eLOCAL_CNG Flags event\n");
            trigger = eLOCAL_CNG;
        } else if (w8 == 0x22 && (mask & eLOCAL_V21)) {
            T38_TRACE(" VCORE_ProcessEvent: Got eLOCAL_V21 Flags event\n");
            trigger = eLOCAL_V21;
        } else if (w8 == 0x10 && (mask & eLOCAL_ANS)) {
            T38_TRACE(" VCORE_ProcessEvent: Got eLOCAL_ANS EVENT\n");
            trigger = eLOCAL_ANS;
        }
    } else if (fcode == 0x805C) {
        // Only the first remote trigger armed is compared.
        if (mask & eREM_CNG) {
            // The mask alone picks the branch. With eREM_CNG and eREM_ANS both set, a word of
            // 0x2003 is compared with 0x2403 only and gives no trigger.
            if (w8 == 0x2403) {
                T38_TRACE(" VCORE_ProcessEvent: GOT eREM_CNG event\n");
                trigger = eREM_CNG;
            }
        } else if (mask & eREM_ANS) {
            if (w8 == 0x2003) {
                T38_TRACE(" VCORE_ProcessEvent: GOT eREM_ANS event\n");
                trigger = eREM_ANS;
            }
        } else if (mask & eREM_UDPTL) {
            if (w8 == 5) {
                T38_TRACE(" VCORE_ProcessEvent:GOT eREM_UDPTL event\n");
                trigger = eREM_UDPTL;
            }
        }
    }
    if (!trigger)
        return 0;
    VCORE_SendProcessFaxEvent(ch, trigger);
    return 1;
}

// Builds the request that a user's call would otherwise make and queues it on the connection. It
// reports nothing back to its caller; the outcome of a queued request reaches the user through
// VCORE_NotifyT38Switchover.
void VCORE_SendProcessFaxEvent(VdspChannel* ch, u32 trigger)
{
    VcoreRequest* r = static_cast<VcoreRequest*>(calloc(1, sizeof(VcoreRequest)));
    VcoreT38Op* op = static_cast<VcoreT38Op*>(calloc(1, sizeof(VcoreT38Op)));
    if (!r || !op) {
        UT_ErrorLog(UT_MOD_ENGINE, "No memory avilable\n");
        // Either allocation may have succeeded alone; freeing a null pointer does nothing, so both
        // can be released without a test.
        free(r);
        free(op);
        return;
    }
    r->id = ch->uiConId;
    r->ucCmdLevel = VCORE_LEVEL_CONNECTION;
    r->handler = &kVcoreSwitchToT38;
    r->callback = VCORE_NotifyT38Switchover;
    // The request id is handed back to the callback unchanged in meaning, so it is used to carry
    // the trigger into the user's event record.
    r->requestId = trigger;
    r->opData = op;
    i32 rc = VCORE_ProcessRequest(ch, r);
    // These two codes mean that the engine never took the request, so both blocks are still owned
    // here. After other codes they must not be touched.
    if (rc == VDSP_ERR_DESTROYING || rc == VDSP_ERR_INVALID) {
        free(op); // refused before it was queued
        free(r);
    }
}

void VCORE_NotifyT38Switchover(u32 id, u8, i32 status, void*, u32, u32 requestId)
{
    T38_TRACE("VCORE_NotifyT38Switchover Entry Conn = %u\n", id);
    // The connection is looked up again by id rather than through a kept pointer. If it no longer
    // exists, no event is sent.
    VdspChannel* ch = DMGR_GetConnection(id);
    if (!ch) {
        UT_ErrorLog(UT_MOD_ENGINE, "Errors while notifying swithover to user\n");
        return;
    }
    // The record lives on the stack, so the user's callback may read it only until it returns.
    VdspEventRecord rec;
    std::memset(&rec, 0, sizeof rec);
    rec.t38.conId = id;
    rec.t38.status = status;
    rec.t38.trigger = requestId;
    // The most specific callback wins: the connection's own, then the device's, then the global
    // one. With none set the event is dropped.
    VdspEventCallback cb = ch->eventCb;
    if (!cb && ch->device)
        cb = ch->device->eventCb;
    if (!cb)
        cb = pfnEventCallback_g;
    if (cb) {
        T38_TRACE("VCORE_NotifyT38Switchover Calling event CB Code = %u\n", (unsigned)VDSP_T38_SWITCHOVER_EVENT);
        cb(VDSP_T38_SWITCHOVER_EVENT, &rec);
    }
    T38_TRACE("VCORE_NotifyT38Switchover Exit\n");
}
