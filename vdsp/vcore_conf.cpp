// Conference requests: the builders, the handlers (all start on the device's supervisor
// channel; a participant's creation moves on to its own channel once the DSP named it) and
// the API functions.
#include "vdsp/vcore_conf.h"

#include <cstdlib>
#include <cstring>

#include "vdsp/dmgr.h"
#include "vdsp/mspcmds.h"
#include "vdsp/ut_log.h"
#include "vdsp/vcore_cmd.h"
#include "vdsp/vdsp_api_frame.h"

// Builds conference commands for the DSP and runs the multi-step requests that use them. An API
// call that starts a request checks its arguments, allocates the request with its operation data
// and submits it on the device's supervisor channel. The state rows then take turns, one checking
// the last answer and sending the next command. A row that sent its command returns 0 and leaves
// the request open; a failure completes it with that status. The conference's participants table,
// indexed by DSP channel number, ties the requests together: creation fills an entry, destruction
// clears it and goes on until none is left.
#define CONF_TRACE(...) UT_LOG(UT_MOD_ENGINE, 2, __VA_ARGS__)
#define API_LOG(...) UT_LOG(UT_MOD_API, 1, __VA_ARGS__)
#define API_ERR(...) UT_ErrorLog(UT_MOD_API, __VA_ARGS__)

namespace {

// Device-class commands go to the supervisor's MSP channel; the conference or participant they
// concern is named in the parameter words, not by the channel.
i32 sendDev(VdspChannel* sup, VcoreCmd& c, u16 fcode)
{
    return VCORE_CmdSend(sup, c, DMGR_SUPERVISOR, MSP_CLASS_DEVICE, MSP_TYPE_CONFIG, fcode);
}

// The answer must match the command by channel, class and function code, so fcode is that of the
// command sent in the row before.
i32 checkDev(VdspChannel* sup, GtlMsg* msg, u16 fcode)
{
    return VCORE_CheckStatus(msg, sup->mspChannel, MSP_CLASS_DEVICE, MSP_TYPE_CONFIG_RESP, fcode);
}

// Counterpart of checkDev for commands sent on a participant's own channel, such as gain control
// and voice open.
i32 checkCh(VdspChannel* ch, GtlMsg* msg, u16 fcode)
{
    return VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG_RESP, fcode);
}

// The word at byte 10 of an answer (the DSP's conference or participant number).
bool numberOf(const GtlMsg* msg, u16* out)
{
    // Bytes 10 and 11 are both read, so an answer shorter than 12 bytes carries no number. The low
    // byte comes first: 0x05, 0x01 gives 0x0105, or 261.
    if (!msg || !msg->fifo || msg->fifoSize < 12)
        return false;
    *out = (u16)(msg->fifo[10] | msg->fifo[11] << 8);
    return true;
}

// The one exit for a finished request, good or bad. Rows return its result directly and do not
// touch the request afterwards; the trace therefore comes before the completion.
i32 complete(VdspChannel* ch, VcoreRequest* req, i32 status, const char* name)
{
    CONF_TRACE("%s Completing req (state=%d status=%d conn=%u)\n", name, (int)req->state, (int)status, req->id);
    req->status = status;
    VCORE_DoReqCompletion(ch, req, 1);
    return status;
}

} // namespace

// ---- builders ----

i32 VCORE_CreateConf(VdspChannel* sup, const VdspConfOptions* p)
{
    // The two options share one word: option1 is bit 0 and option2 bit 1, so both set give 3. Any
    // nonzero option counts as set.
    if (!sup || !p)
        return VDSP_ERR_INVALID;
    VcoreCmd c;
    VCORE_CmdInit(c, 10);
    VCORE_CmdPut16(c, 8, (p->option1 ? 1u : 0u) | (p->option2 ? 2u : 0u));
    return sendDev(sup, c, MSP_FC_CREATE_CONF);
}

// Ten bytes: the 8-byte header and one word with the DSP's own conference number, not the caller's
// conference id.
i32 VCORE_DestroyConf(VdspChannel* sup, u16 confNo)
{
    VcoreCmd c;
    VCORE_CmdInit(c, 10);
    VCORE_CmdPut16(c, 8, confNo);
    return sendDev(sup, c, MSP_FC_DESTROY_CONF);
}

// The role goes out as a word and may be 0 or 1. The DSP picks the participant's channel itself
// and returns it in the answer, which partMake reads.
i32 VCORE_CreatePart(VdspChannel* sup, u32 role, u16 timeSlot, u16 confNo)
{
    if (role > 1)
        return VDSP_ERR_INVALID;
    VcoreCmd c;
    VCORE_CmdInit(c, 14);
    VCORE_CmdPut16(c, 8, role);
    VCORE_CmdPut16(c, 10, timeSlot);
    VCORE_CmdPut16(c, 12, confNo);
    return sendDev(sup, c, MSP_FC_CREATE_PART);
}

// Sent on the supervisor, so the participant's channel number travels as a parameter. The log line
// tolerates a supervisor without a device and prints 0 for it.
i32 VCORE_DestroyPart(VdspChannel* sup, u16 partMsp, u16 confNo)
{
    UT_LOG(UT_MOD_ENGINE, 1, "VCORE_DestroyParticipant->Dev-%u,Ch-%u\n", sup->device ? sup->device->deviceId : 0u,
           (u32)partMsp);
    VcoreCmd c;
    VCORE_CmdInit(c, 12);
    VCORE_CmdPut16(c, 8, partMsp);
    VCORE_CmdPut16(c, 10, confNo);
    return sendDev(sup, c, MSP_FC_DESTROY_PART);
}

// The mute word is passed on as given, without a range check here.
i32 VCORE_MuteParticipant(VdspChannel* ch, u16 partMsp, u16 confNo, u16 mute)
{
    if (!ch)
        return VDSP_ERR_INVALID;
    VcoreCmd c;
    VCORE_CmdInit(c, 14);
    VCORE_CmdPut16(c, 8, partMsp);
    VCORE_CmdPut16(c, 10, confNo);
    VCORE_CmdPut16(c, 12, mute);
    return sendDev(ch, c, MSP_FC_MUTE_PART);
}

// srcMsp fills the last word in every hold state; the API passes 0 there unless the state is 2.
i32 VCORE_HoldParticipant(VdspChannel* ch, u16 partMsp, u16 confNo, u16 holdState, u16 srcMsp)
{
    if (!ch)
        return VDSP_ERR_INVALID;
    VcoreCmd c;
    VCORE_CmdInit(c, 16);
    VCORE_CmdPut16(c, 8, partMsp);
    VCORE_CmdPut16(c, 10, confNo);
    VCORE_CmdPut16(c, 12, holdState);
    VCORE_CmdPut16(c, 14, srcMsp);
    return sendDev(ch, c, MSP_FC_HOLD_PART);
}

// The command is 32 bytes: 8 of header, the conference number, the first word and ten values. The
// values start at byte 12, so v[0] lies at 12 and v[9] at 30, ending exactly at the length.
i32 VCORE_ConfSetDTS(VdspChannel* sup, u16 confNo, const VdspConfDts* d)
{
    if (!sup || !d)
        return VDSP_ERR_INVALID;
    VcoreCmd c;
    VCORE_CmdInit(c, 32);
    VCORE_CmdPut16(c, 8, confNo);
    VCORE_CmdPut16(c, 10, d->first);
    for (u32 i = 0; i < 10; i++)
        VCORE_CmdPut16(c, 12 + 2 * i, d->v[i]);
    return sendDev(sup, c, MSP_FC_CONF_DTS);
}

// Steps 0 to 5 are accepted. The command names no conference or participant, just the step.
i32 VCORE_ConfSetPartDgain(VdspChannel* sup, u16 step)
{
    if (step > 5)
        return VDSP_ERR_INVALID;
    VcoreCmd c;
    VCORE_CmdInit(c, 10);
    VCORE_CmdPut16(c, 8, step);
    return sendDev(sup, c, MSP_FC_PART_DGAIN);
}

// Sent on the participant's own channel, unlike the other builders here. The checks keep the four
// small fields within the bits they get in the first word, so that none spills into its neighbour.
i32 VCORE_PartAGCSET(VdspChannel* part, const VdspPartAgc* a)
{
    if (!part || !a || a->a0 > 1 || a->a1 > 1 || a->a2 > 2 || a->a3 > 2 || a->a4 % 8 || a->a5 % 8 || a->a6 > 120 ||
        a->a8 > 120)
        return VDSP_ERR_INVALID;
    VcoreCmd c;
    VCORE_CmdInit(c, 22);
    // a0 takes bit 0, a1 bit 1, a2 bits 2 and 3, a3 bits 4 and 5. With a0 = 1, a1 = 0, a2 = 2 and
    // a3 = 1 the word is 1 + 8 + 16 = 25.
    VCORE_CmdPut16(c, 8, a->a0 | a->a1 << 1 | (u32)a->a2 << 2 | (u32)a->a3 << 4);
    const u16 w[] = {a->a4, a->a5, a->a6, a->a7, a->a8, a->a9};
    for (u32 i = 0; i < 6; i++)
        VCORE_CmdPut16(c, 10 + 2 * i, w[i]);
    return VCORE_CmdSend(part, c, part->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG, MSP_FC_PART_AGC);
}

// Unlinks both ways: the table entry and the participant's back pointer. The entry is cleared only
// if it still points to this participant, so another one registered under the same number is left
// alone. A null participant or one without a conference is accepted.
void VCORE_ConfForgetParticipant(VdspChannel* part)
{
    VdspConference* conf = part ? static_cast<VdspConference*>(part->conference) : nullptr;
    if (conf && part->mspChannel < DMGR_CONF_PARTICIPANTS && conf->participants[part->mspChannel] == part)
        conf->participants[part->mspChannel] = nullptr;
    if (part)
        part->conference = nullptr;
}

namespace {

// ---- conference creation ----

struct VcoreConfCreateOp {
    // Copies of the caller's structures, since the request may still be running after the API
    // call's arguments are gone.
    VdspConfOptions opts;
    u32 dtsEnable;
    // Tells a set given by the caller from none given; in the latter case ccRegister takes the set
    // from the conference defaults.
    u32 hasDts;
    VdspConfDts dts;
    VdspConference* conf; // once registered
};

const char kCreate[] = "VCORE_CreateConference";
VcoreConfCreateOp* ccOf(VcoreRequest* r) { return static_cast<VcoreConfCreateOp*>(r->opData); }

// First row: it is entered without an answer, so a message here is an error. Success leaves the
// request waiting for the DSP's answer.
i32 ccSend(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg)
{
    CONF_TRACE("VCORE_CreateConference: Req state = %d\n", (int)req->state);
    if (msg || !ccOf(req))
        return complete(sup, req, VDSP_ERR_INVALID, kCreate);
    i32 rc = VCORE_CreateConf(sup, &ccOf(req)->opts);
    return rc == 0 ? 0 : complete(sup, req, rc, kCreate);
}

// The DSP has made the conference; this row records it under the DSP's number and the caller's id,
// then sends the data-transfer set if one is wanted.
i32 ccRegister(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg)
{
    CONF_TRACE("VCORE_CreateConference: Req state = %d\n", (int)req->state);
    VcoreConfCreateOp* op = ccOf(req);
    i32 st = checkDev(sup, msg, MSP_FC_CREATE_CONF);
    u16 no = 0;
    if (st == 0 && !numberOf(msg, &no))
        st = VDSP_ERR_UNEXPECTED;
    if (st != 0)
        return complete(sup, req, st, kCreate);
    VdspConference* conf = DMGR_AddConf(sup->device, no, req->id);
    // A null record has two causes, told apart by the number: one at or above DMGR_MAX_CONFS is
    // invalid, a smaller one means that memory ran out.
    if (!conf)
        return complete(sup, req, no >= DMGR_MAX_CONFS ? VDSP_ERR_INVALID : VDSP_ERR_NO_MEMORY, kCreate);
    conf->params = static_cast<VdspConfOptions*>(malloc(sizeof(VdspConfOptions)));
    conf->dts = static_cast<VdspConfDts*>(malloc(sizeof(VdspConfDts)));
    const VdspConfParams* defaults = DMGR_GetConfDefaults();
    // Defaults are needed only when the caller gave no set. One clean-up serves all three
    // failures: free accepts null, and removing the record undoes the registration above, so that
    // no half-filled conference can be found by id.
    if (!conf->params || !conf->dts || (!op->hasDts && !defaults)) {
        free(conf->params);
        free(conf->dts);
        DMGR_RemoveConf(sup->device, no);
        return complete(sup, req, VDSP_ERR_NO_MEMORY, kCreate);
    }
    *conf->params = op->opts;
    *conf->dts = op->hasDts ? op->dts : defaults->dts;
    conf->dtsEnable = op->dtsEnable;
    // Enabling overrides the first word, whatever the caller's or the default set holds. The
    // change is made in the conference's own copy, so the shared defaults stay as they were.
    if (op->dtsEnable)
        conf->dts->first = 1;
    op->conf = conf;
    CONF_TRACE("Created MSP Conference %d on Dev %d ConfId %d\n", (int)no, (int)sup->device->deviceId, (int)req->id);
    // A first word of 0 means there is nothing to send, so the request ends here and the last row
    // does not run. With dtsEnable 0 and a given set whose first word is 1, the command still goes
    // out.
    if (conf->dts->first == 0)
        return complete(sup, req, 0, kCreate);
    i32 rc = VCORE_ConfSetDTS(sup, no, conf->dts);
    return rc == 0 ? 0 : complete(sup, req, rc, kCreate);
}

// Reached only after ccRegister sent the set. The conference stays registered whatever the answer
// says.
i32 ccDts(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg)
{
    CONF_TRACE("VCORE_CreateConference: Req state = %d\n", (int)req->state);
    // The set's answer counts only when the caller enabled the set.
    i32 st = ccOf(req)->dtsEnable ? checkDev(sup, msg, MSP_FC_CONF_DTS) : 0;
    return complete(sup, req, st, kCreate);
}

// ---- participant creation ----

const char kPart[] = "VCORE_CreateParticipant";
// The operation data is a VdspChannel used as a template: it carries the id, role, time slot,
// conference and parameter block from the API call until the real channel exists.
VdspChannel* tmplOf(VcoreRequest* r) { return static_cast<VdspChannel*>(r->opData); }

// Ends a participant's creation from either channel. Without a callback the template's block is
// left alone here, because APPITF_CreateParticipant frees it once it has the finished request
// back.
i32 partFinish(VdspChannel* ch, VcoreRequest* req, i32 status)
{
    VdspChannel* t = tmplOf(req);
    // A failure in callback mode: nobody else frees the template's block.
    if (status != 0 && req->callback && t && t->params) {
        free(t->params);
        t->params = nullptr;
    }
    return complete(ch, req, status, kPart);
}

i32 partSend(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg)
{
    CONF_TRACE("VCORE_CreateParticipant: Req state = %d, Conn = %d\n", (int)req->state, (int)req->id);
    VdspChannel* t = tmplOf(req);
    // The defaults are not used in this row, but testing them now refuses the request before the
    // DSP has created anything.
    if (msg || !t || !t->params || !t->conference || !DMGR_GetConfDefaults())
        return partFinish(sup, req, VDSP_ERR_INVALID);
    VdspConference* conf = static_cast<VdspConference*>(t->conference);
    i32 rc = VCORE_CreatePart(sup, t->confRole, t->timeSlot, conf->mspConfNo);
    return rc == 0 ? 0 : partFinish(sup, req, rc);
}

i32 partVceopt(VdspChannel* ch, VcoreRequest* req);

// Turns the DSP's channel number into a channel record built from the template, links it with its
// conference and hands the request over to it.
i32 partMake(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg)
{
    CONF_TRACE("VCORE_CreateParticipant: Req state = %d, Conn = %d\n", (int)req->state, (int)req->id);
    i32 st = checkDev(sup, msg, MSP_FC_CREATE_PART);
    u16 msp = 0;
    if (st == 0 && !numberOf(msg, &msp))
        st = VDSP_ERR_UNEXPECTED;
    // The table holds channel numbers below 128: a participant the DSP numbered above is
    // refused (the DSP keeps it).
    if (st == 0 && msp >= DMGR_CONF_PARTICIPANTS)
        st = VDSP_ERR_INVALID;
    if (st != 0)
        return partFinish(sup, req, st);
    VdspChannel* t = tmplOf(req);
    VdspConference* conf = static_cast<VdspConference*>(t->conference);
    VdspChannel* nc = VCORE_InitChannel(sup->device, msp, t);
    if (!nc)
        return partFinish(sup, req, -1);
    // Without this, a later failure would have partFinish or the API call free a block that the
    // channel is still using.
    t->params = nullptr; // the channel record owns the block now
    nc->confRole = t->confRole;
    nc->conference = conf;
    // Entered in the table before the remaining set-up, so that destroying the conference also
    // finds a participant whose set-up failed later.
    conf->participants[msp] = nc;
    CONF_TRACE("Created MSP Participant %d on Dev %d Participant Id %d\n", (int)msp, (int)sup->device->deviceId,
               (int)nc->uiConId);
    // The request goes on at the next row, partAgc, on the new channel and without a message.
    return VCORE_MoveRequest(sup, nc, req);
}

// On the participant's channel: its gain control when the defaults ask for it.
i32 partAgc(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    if (msg)
        return partFinish(ch, req, VDSP_ERR_INVALID);
    const VdspConfParams* d = DMGR_GetConfDefaults();
    // Either flag is enough to send the command; its answer then goes to the next row,
    // partCheckAgc.
    if (d && (d->agc.a0 || d->agc.a1)) {
        i32 rc = VCORE_PartAGCSET(ch, &d->agc);
        return rc == 0 ? 0 : partFinish(ch, req, rc);
    }
    // No gain command was sent, so there is no answer for row 3 to check. Row 4 is set as the next
    // one, where the answer to the VCEOPT command sent below is checked.
    req->state = 4;
    return partVceopt(ch, req);
}

// Not a row itself but the point where both gain control paths meet. The block it sends from is
// the channel's own, with the law chosen in the API call already in it.
i32 partVceopt(VdspChannel* ch, VcoreRequest* req)
{
    VdspVoipParams* p = static_cast<VdspVoipParams*>(ch->params);
    i32 rc = VCORE_VoipVceopt(ch, &p->stVceopt, nullptr);
    return rc == 0 ? 0 : partFinish(ch, req, rc);
}

i32 partCheckAgc(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    i32 st = checkCh(ch, msg, MSP_FC_PART_AGC);
    return st != 0 ? partFinish(ch, req, st) : partVceopt(ch, req);
}

// VOPENA follows only after the VCEOPT answer was good. The operation value comes from the
// channel's block, which the API call set to 10 for a TDM side participant.
i32 partVopena(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    i32 st = checkCh(ch, msg, MSP_FC_VCEOPT);
    if (st != 0)
        return partFinish(ch, req, st);
    VdspVoipParams* p = static_cast<VdspVoipParams*>(ch->params);
    i32 rc = VCORE_VoipVopena(ch, &p->stVopena, nullptr);
    return rc == 0 ? 0 : partFinish(ch, req, rc);
}

// The last answer decides the status of the whole creation; the channel record stays in place even
// if it is a failure.
i32 partDone(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    return partFinish(ch, req, checkCh(ch, msg, MSP_FC_VOPENA));
}

// ---- conference destruction: participant by participant, then the conference ----

VcoreConfDestroyOp* cdOf(VcoreRequest* r) { return static_cast<VcoreConfDestroyOp*>(r->opData); }
const char* nameOf(const VcoreRequest* r) { return r->handler->name; }
// Both destroy handlers share one table of rows, so the handler's address is what tells them
// apart.
bool single(const VcoreRequest* r) { return r->handler == &kVcoreDestroyParticipant; }

// A channel without a parameter block counts as off, which also lets cdVoiceOff use the block
// without testing it.
bool voiceOn(const VdspChannel* p)
{
    return p->params && static_cast<const VdspVoipParams*>(p->params)->stVopena.uVoiceOperation != 0;
}

// The next participant from entry 0 (or the one participant of a participant's
// destruction): voice off on its own channel first when on, else its destruction; none
// left: the conference's.
i32 cdNext(VdspChannel* sup, VcoreRequest* req)
{
    VcoreConfDestroyOp* op = cdOf(req);
    VdspConference* conf = nullptr;
    VdspChannel* p = nullptr;
    // The participant is looked up by connection id when the request runs, not when it was
    // submitted. A plain connection has no conference role and is refused.
    if (single(req)) {
        p = DMGR_GetConnection(op->partConId);
        conf = p && p->confRole != DMGR_CONF_NONE ? static_cast<VdspConference*>(p->conference) : nullptr;
        if (!conf) {
            UT_ErrorLog(UT_MOD_ENGINE, "VCORE_DestroyParticipant: Invalid participant id:%d\n", (int)op->partConId);
            return complete(sup, req, VDSP_ERR_INVALID, nameOf(req));
        }
        // Stored so that the later rows can find the conference by id in the same way for both
        // kinds of request.
        op->confId = conf->confId;
    } else {
        conf = DMGR_GetConfById(op->confId);
        if (!conf) {
            UT_ErrorLog(UT_MOD_ENGINE, "VCORE_DestroyConference: Invalid conference id confId:%d\n", (int)op->confId);
            return complete(sup, req, VDSP_ERR_INVALID, nameOf(req));
        }
        // The scan starts at 0 on each pass and still moves forward, because cdPartGone clears the
        // entry just destroyed. With participants at 3 and 7, the passes find 3, then 7, then
        // none.
        for (u32 i = 0; i < DMGR_CONF_PARTICIPANTS && !p; i++)
            p = conf->participants[i];
    }
    // Kept in the operation data because the following rows run on other channels and after other
    // answers, yet must act on this same participant.
    op->current = p;
    i32 rc;
    if (!p) {
        // Only a conference's destruction gets here, as a single participant was found above. The
        // state names the row that gets the answer, so it is set before the command goes out.
        req->state = 5;
        rc = VCORE_DestroyConf(sup, conf->mspConfNo);
    } else if (voiceOn(p)) {
        // Rows 1 to 3 turn the voice off on the participant's channel and come back to the
        // supervisor.
        req->state = 1;
        return VCORE_MoveRequest(sup, p, req);
    } else {
        // Voice is already off, so rows 1 to 3 are skipped and the answer goes straight to
        // cdPartGone.
        req->state = 4;
        rc = VCORE_DestroyPart(sup, p->mspChannel, conf->mspConfNo);
    }
    return rc == 0 ? 0 : complete(sup, req, rc, nameOf(req));
}

i32 cdStart(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg)
{
    CONF_TRACE("%s: Req state = %d\n", nameOf(req), (int)req->state);
    if (msg || !cdOf(req))
        return complete(sup, req, VDSP_ERR_INVALID, nameOf(req));
    return cdNext(sup, req);
}

// On the participant's channel.
i32 cdVoiceOff(VdspChannel* p, VcoreRequest* req, GtlMsg* msg)
{
    if (msg)
        return complete(p, req, VDSP_ERR_INVALID, nameOf(req));
    VdspVoipParams* v = static_cast<VdspVoipParams*>(p->params);
    // The zero is written to the channel's stored parameters, not to a copy, so voiceOn reports
    // this participant as off from now on, even if the request fails and is repeated.
    v->stVopena.uVoiceOperation = 0;
    i32 rc = VCORE_VoipVopena(p, &v->stVopena, nullptr);
    return rc == 0 ? 0 : complete(p, req, rc, nameOf(req));
}

// Device commands belong on the supervisor, so the request returns there once voice off is
// confirmed. A refusal completes it on the participant's channel, with the participant still in
// the conference.
i32 cdBack(VdspChannel* p, VcoreRequest* req, GtlMsg* msg)
{
    i32 st = checkCh(p, msg, MSP_FC_VOPENA);
    if (st != 0)
        return complete(p, req, st, nameOf(req));
    return VCORE_MoveRequest(p, &p->device->supervisor, req);
}

// Back on the supervisor: the participant goes.
i32 cdDestroyPart(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg)
{
    VcoreConfDestroyOp* op = cdOf(req);
    VdspConference* conf = DMGR_GetConfById(op->confId);
    // The conference is looked up again because the request has been on another channel since
    // cdNext found it.
    if (msg || !conf || !op->current)
        return complete(sup, req, VDSP_ERR_INVALID, nameOf(req));
    i32 rc = VCORE_DestroyPart(sup, op->current->mspChannel, conf->mspConfNo);
    return rc == 0 ? 0 : complete(sup, req, rc, nameOf(req));
}

// The local record is dropped only after the DSP confirmed the destruction; a bad status leaves
// the participant registered. From here the request either ends, for a single participant, or
// loops back to cdNext.
i32 cdPartGone(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg)
{
    i32 st = checkDev(sup, msg, MSP_FC_DESTROY_PART);
    if (st != 0)
        return complete(sup, req, st, nameOf(req));
    VdspChannel* p = cdOf(req)->current;
    // Cleared first, so that the operation data does not keep pointing to a channel that is about
    // to be closed.
    cdOf(req)->current = nullptr;
    if (p) {
        // Must come before the close: it needs the record's channel number and conference to clear
        // the table entry. A leftover entry would make cdNext pick the closed channel again.
        VCORE_ConfForgetParticipant(p);
        VCORE_CloseChnl(p);
    }
    if (single(req))
        return complete(sup, req, 0, nameOf(req));
    return cdNext(sup, req);
}

i32 cdConfGone(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg)
{
    i32 st = checkDev(sup, msg, MSP_FC_DESTROY_CONF);
    VdspConference* conf = DMGR_GetConfById(cdOf(req)->confId);
    // The two blocks allocated in ccRegister are freed here, before the record that holds their
    // pointers is removed. On a bad status all of it stays, so the conference can still be found
    // by its id.
    if (st == 0 && conf) {
        free(conf->params);
        free(conf->dts);
        conf->params = nullptr;
        conf->dts = nullptr;
        DMGR_RemoveConf(sup->device, conf->mspConfNo);
    }
    return complete(sup, req, st, nameOf(req));
}

// ---- hold and mute (supervisor) ----

struct VcoreHoldMuteOp {
    u16 fcode; // 0x9315 hold, 0x9314 mute
    // In order: the participant's channel, the conference number, the hold state or mute value,
    // and the source participant's channel, which the mute command does not use.
    u16 words[4];
};

// The one body of VCORE_PutParticipantOnHold and VCORE_MutePartId: the command, then its
// answer.
i32 hmSend(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg)
{
    const VcoreHoldMuteOp* op = static_cast<const VcoreHoldMuteOp*>(req->opData);
    if (msg || !op)
        return complete(sup, req, VDSP_ERR_INVALID, req->handler->name);
    const u16* w = op->words;
    // The function code picks the builder here and is also what hmCheck expects in the answer, so
    // a single pair of rows serves both requests.
    i32 rc = op->fcode == MSP_FC_HOLD_PART ? VCORE_HoldParticipant(sup, w[0], w[1], w[2], w[3])
                                           : VCORE_MuteParticipant(sup, w[0], w[1], w[2]);
    return rc == 0 ? 0 : complete(sup, req, rc, req->handler->name);
}

i32 hmCheck(VdspChannel* sup, VcoreRequest* req, GtlMsg* msg)
{
    const VcoreHoldMuteOp* op = static_cast<const VcoreHoldMuteOp*>(req->opData);
    return complete(sup, req, checkDev(sup, msg, op->fcode), req->handler->name);
}

// The request's state is the index of the next row. Rows run in table order unless a handler sets
// the state itself, as none does here.
const VcoreStateRow kCreateRows[] = {
    {"create conference", ccSend}, {"register conference", ccRegister}, {"check data-transfer set", ccDts}};
// partAgc sets state 4 by number when it skips the gain control check, so moving a row means
// changing that number too.
const VcoreStateRow kPartRows[] = {
    {"create participant", partSend},     {"participant channel", partMake}, {"gain control", partAgc},
    {"check gain control", partCheckAgc}, {"voice open", partVopena},        {"check voice open", partDone},
};
// cdNext jumps to rows 1, 4 and 5 by number, so their places are fixed. Rows 1 and 2 run on a
// participant's channel, the rest on the supervisor.
const VcoreStateRow kDestroyRows[] = {
    {"first participant", cdStart},         {"voice off", cdVoiceOff},        {"back to supervisor", cdBack},
    {"destroy participant", cdDestroyPart}, {"next participant", cdPartGone}, {"conference gone", cdConfGone},
};
const VcoreStateRow kHoldMuteRows[] = {{"send", hmSend}, {"check answer", hmCheck}};

} // namespace

// The number after the table is its row count and must follow any change to the table.
const VcoreHandler kVcoreCreateConference = {"VCORE_CreateConference", kCreateRows, 3, 0};
const VcoreHandler kVcoreCreateParticipant = {"VCORE_CreateParticipant", kPartRows, 6, 0};
// This handler and the next differ only in name and address, and the address is what single()
// tests; they cannot be merged into one object.
const VcoreHandler kVcoreDestroyConference = {"VCORE_DestroyConference", kDestroyRows, 6, 0};
const VcoreHandler kVcoreDestroyParticipant = {"VCORE_DestroyParticipant", kDestroyRows, 6, 0};
const VcoreHandler kVcorePutParticipantOnHold = {"VCORE_PutParticipantOnHold", kHoldMuteRows, 2, 0};
const VcoreHandler kVcoreMutePartId = {"VCORE_MutePartId", kHoldMuteRows, 2, 0};

// ---- API ----

i32 VDSP_CreateConference(u32 deviceId, u32 confId, const VdspConfOptions* params, u32 dtsEnable,
                          const VdspConfDts* dts, const VdspRequest* req)
{
    // The checks run before anything is allocated, so these early returns have nothing to free.
    if (!VDSP_ApiStarted("VDSP_CreateConference"))
        return VDSP_STATUS_NOT_INIT;
    API_LOG("Entered VDSP_CreateConference\n");
    if (!params) {
        API_ERR("Conference parameters not provided\n");
        return VDSP_STATUS_INVALID_PARAM;
    }
    VdspDevice* dev = DMGR_GetDevice(deviceId);
    if (!dev) {
        API_ERR("Invalid device id\n");
        return VDSP_STATUS_INVALID_DEVID;
    }
    if (!VDSP_ApiDeviceUp(dev)) {
        API_ERR("VDSP_CreateConference: Device is not up.\n");
        return VDSP_STATUS_DEVICE_REQ_NOT_UP;
    }
    // The id is the caller's own choice and is the key for later lookups, so one already in use is
    // refused.
    if (DMGR_GetConfById(confId)) {
        API_ERR("Conference already exists.\n");
        return VDSP_STATUS_INVALID_CONF;
    }
    VcoreConfCreateOp* op = static_cast<VcoreConfCreateOp*>(calloc(1, sizeof(VcoreConfCreateOp)));
    VcoreRequest* r = VDSP_ApiNewRequest(confId, VCORE_LEVEL_CONFERENCE, &kVcoreCreateConference, req);
    // Both allocations are tested together; free accepts null, so whichever succeeded is released.
    if (!op || !r) {
        free(op);
        free(r);
        API_ERR("No memory avilable\n");
        return VDSP_STATUS_NO_MEMORY;
    }
    op->opts = *params;
    op->dtsEnable = dtsEnable;
    // The set is optional: with none given, hasDts stays 0 from calloc.
    if (dts) {
        op->hasDts = 1;
        op->dts = *dts;
    }
    r->opData = op;
    i32 st = VDSP_ApiSubmit(&dev->supervisor, r);
    API_LOG("Exiting VDSP_CreateConference Status = %d\n", (int)st);
    return st;
}

// Participants need not be destroyed beforehand, as the request removes them one at a time. It
// carries the id rather than the record, and cdNext looks the conference up again when it runs.
i32 VDSP_DestroyConference(u32 confId, const VdspRequest* req)
{
    if (!VDSP_ApiStarted("VDSP_DestroyConference"))
        return VDSP_STATUS_NOT_INIT;
    API_LOG("Entered VDSP_DestroyConference\n");
    VdspConference* conf = DMGR_GetConfById(confId);
    if (!conf) {
        API_ERR("Invalid conference id\n");
        return VDSP_ERR_INVALID_CONNID;
    }
    if (!VDSP_ApiDeviceUp(conf->device)) {
        API_ERR("VDSP_DestroyConference: Device is not up\n");
        return VDSP_STATUS_DEVICE_NOT_UP;
    }
    VcoreConfDestroyOp* op = static_cast<VcoreConfDestroyOp*>(calloc(1, sizeof(VcoreConfDestroyOp)));
    VcoreRequest* r = VDSP_ApiNewRequest(confId, VCORE_LEVEL_CONFERENCE, &kVcoreDestroyConference, req);
    if (!op || !r) {
        free(op);
        free(r);
        return VDSP_STATUS_NO_MEMORY;
    }
    op->confId = confId;
    r->opData = op;
    i32 st = VDSP_ApiSubmit(&conf->device->supervisor, r);
    API_LOG("Exiting VDSP_DestroyConference Status = %d\n", (int)st);
    return st;
}

// Common body for both sides of a conference. It prepares a template channel and its parameter
// block, which partMake turns into the real channel once the DSP has answered.
i32 APPITF_CreateParticipant(u32 confId, u32 conId, u16 timeSlot, u8 ucAU_Law, u32 role, const VdspRequest* req,
                             VdspEventCallback cb)
{
    if (!VDSP_ApiStarted("APPITF_CreateParticipant"))
        return VDSP_STATUS_NOT_INIT;
    // The participant will be registered as a connection under this id, so it must be free among
    // all connections, not just within the conference.
    if (DMGR_GetConnection(conId)) {
        API_ERR("Connection %u already exists\n", conId);
        return VDSP_ERR_INVALID_CONNID;
    }
    VdspConference* conf = DMGR_GetConfById(confId);
    if (!conf) {
        API_ERR("Invalid Conference id :%d\n", (int)confId);
        return VDSP_STATUS_INVALID_CONF;
    }
    if (!VDSP_ApiDeviceUp(conf->device)) {
        API_ERR("APPITF_CreateParticipant: Device is not up\n");
        return VDSP_STATUS_DEVICE_NOT_UP;
    }
    if (ucAU_Law >= 2) {
        API_ERR("APPITF_CreateParticipant: Invalid ucAU_Law. \n");
        return VDSP_STATUS_INVALID_PARAM;
    }
    const VdspVoipParams* defaults = static_cast<const VdspVoipParams*>(DMGR_GetChnlDefaults(VDSP_CHNL_VOIP));
    if (!defaults) {
        API_ERR("No defaults are avilable\n");
        return VDSP_STATUS_ALREADY_INIT;
    }
    // calloc leaves the template fields not set below at zero. The parameter block is separate
    // because its ownership passes to the real channel later.
    VdspChannel* t = static_cast<VdspChannel*>(calloc(1, sizeof(VdspChannel)));
    VdspVoipParams* p = static_cast<VdspVoipParams*>(malloc(sizeof(VdspVoipParams)));
    VcoreRequest* r = VDSP_ApiNewRequest(conId, VCORE_LEVEL_CONNECTION, &kVcoreCreateParticipant, req);
    if (!t || !p || !r) {
        free(t);
        free(p);
        free(r);
        API_ERR("No memory avilable\n");
        return VDSP_STATUS_NO_MEMORY;
    }
    *p = *defaults;
    // Changed in this participant's copy, so the channel defaults shared by other connections are
    // not affected. The value is 0 or 1 after the check above.
    p->stVceopt.o[7] = ucAU_Law;
    // An IP side participant keeps the voice operation of the defaults.
    if (role == VDSP_CONF_TDM_SIDE)
        p->stVopena.uVoiceOperation = 10;
    t->uiConId = conId;
    t->device = conf->device;
    t->eventCb = cb;
    t->channelType = VDSP_CHNL_VOIP;
    t->timeSlot = timeSlot;
    t->params = p;
    t->confRole = role;
    t->conference = conf;
    r->opData = t;
    VcoreRequest* done = nullptr;
    // Without a callback the finished request is handed back through done, so that the template
    // can still be reached. With a callback nothing comes back, and neither r nor t may be used
    // after this call.
    i32 st = VDSP_ApiSubmitKeep(&conf->device->supervisor, r, r->callback ? nullptr : &done);
    if (done) {
        // Done before the request is freed, because t is that request's operation data.
        free(t->params); // none when the participant's channel took it
        VDSP_ApiFreeRequest(done);
    }
    return st;
}

i32 VDSP_CreateTdmSideParticipant(u32 confId, u32 conId, u16 timeSlot, u8 ucAU_Law, const VdspRequest* req,
                                  VdspEventCallback cb)
{
    API_LOG("Entered VDSP_CreateTdmSideParticipant\n");
    i32 st = APPITF_CreateParticipant(confId, conId, timeSlot, ucAU_Law, VDSP_CONF_TDM_SIDE, req, cb);
    API_LOG("Exiting VDSP_CreateTdmSideParticipant Status = %d\n", (int)st);
    return st;
}

// An IP side participant has no time slot or law of its own; both are passed as 0, which the range
// check accepts.
i32 VDSP_CreateIpSideParticipant(u32 confId, u32 conId, const VdspRequest* req, VdspEventCallback cb)
{
    API_LOG("Entered VDSP_CreateIpSideParticipant\n");
    i32 st = APPITF_CreateParticipant(confId, conId, 0, 0, VDSP_CONF_IP_SIDE, req, cb);
    API_LOG("Exiting VDSP_CreateIpSideParticipant Status = %d\n", (int)st);
    return st;
}

// A participant is registered as a connection under conId, so the connection call does the work
// and its status is returned unchanged. Enable and disable below rely on the same thing.
i32 VDSP_DestroyParticipant(u32 conId, const VdspRequest* req)
{
    API_LOG("Entered VDSP_DestroyParticipant\n");
    i32 st = VDSP_DestroyConnection(conId, req);
    API_LOG("Exiting VDSP_DestroyParticipant\n");
    return st;
}

i32 VDSP_EnableParticipant(u32 conId, const VdspRequest* req)
{
    API_LOG("Entering VDSP_EnableParticipant");
    i32 st = VDSP_EnableConnection(conId, req);
    API_LOG("Exiting VDSP_EnableParticipant");
    return st;
}

i32 VDSP_DisableParticipant(u32 conId, const VdspRequest* req)
{
    API_LOG("Entering VDSP_DisableParticipant");
    i32 st = VDSP_DisableConnection(conId, req);
    API_LOG("Exiting VDSP_DisableParticipant");
    return st;
}

namespace {

// The request carries the participant's id but runs on the supervisor. words must have four
// entries even for mute, since all four are copied.
i32 submitHoldMute(VdspChannel* part, u16 fcode, const u16* words, const VdspRequest* req)
{
    VcoreHoldMuteOp* op = static_cast<VcoreHoldMuteOp*>(calloc(1, sizeof(VcoreHoldMuteOp)));
    VcoreRequest* r =
        VDSP_ApiNewRequest(part->uiConId, VCORE_LEVEL_DEVICE,
                           fcode == MSP_FC_HOLD_PART ? &kVcorePutParticipantOnHold : &kVcoreMutePartId, req);
    if (!op || !r) {
        free(op);
        free(r);
        return VDSP_STATUS_NO_MEMORY;
    }
    op->fcode = fcode;
    std::memcpy(op->words, words, sizeof op->words);
    r->opData = op;
    return VDSP_ApiSubmit(&part->device->supervisor, r);
}

// Both tests matter: the callers read the conference record straight after this check.
bool isParticipant(const VdspChannel* ch) { return ch && ch->confRole != DMGR_CONF_NONE && ch->conference; }

} // namespace

// Hold states 0 to 2 are accepted. Only state 2 uses srcConId, which must then name a participant
// other than the one put on hold; for 0 and 1 it is ignored.
i32 VDSP_PutParticipantOnHold(u32 conId, u32 holdState, u32 srcConId, const VdspRequest* req)
{
    if (!VDSP_ApiStarted("VDSP_PutParticipantOnHold"))
        return VDSP_STATUS_NOT_INIT;
    VdspChannel* ch = DMGR_GetConnection(conId);
    if (!ch) {
        API_ERR("VDSP_PutParticipantOnHold: Invalid connection id\n");
        return VDSP_ERR_INVALID_CONNID;
    }
    if (holdState > 2) {
        API_ERR("VDSP_PutParticipantOnHold:Invalid Hold State\n");
        return VDSP_STATUS_INVALID_PARAM;
    }
    VdspChannel* src = nullptr;
    if (holdState == 2) {
        src = DMGR_GetConnection(srcConId);
        if (!src) {
            API_ERR("Invalid source participant id\n");
            return VDSP_ERR_INVALID_CONNID;
        }
        if (!isParticipant(src) || src == ch) {
            API_ERR("VDSP_PutParticipantOnHold:Invalid source participant id\n");
            // The same id gets a second log line to tell it from a source that is no participant;
            // the status is the same.
            if (src == ch)
                API_ERR("VDSP_PutParticipantOnHold:ParticipantId to be hold is same as Src Part id \n");
            return VDSP_ERR_INVALID_CONNID;
        }
    }
    if (!isParticipant(ch)) {
        API_ERR("Invalid participant id: Not a Participant\n");
        return VDSP_ERR_INVALID_CONNID;
    }
    if (!VDSP_ApiDeviceUp(ch->device)) {
        API_ERR("VDSP_PutParticipantOnHold: Device is not up\n");
        return VDSP_STATUS_DEVICE_NOT_UP;
    }
    const VdspConference* conf = static_cast<const VdspConference*>(ch->conference);
    // Ids are turned into DSP numbers here. Channel 5 in conference 2, held in state 2 with source
    // channel 9, gives 5, 2, 2, 9; in state 1 it gives 5, 2, 1, 0.
    u16 words[4] = {ch->mspChannel, conf->mspConfNo, (u16)holdState, src ? src->mspChannel : (u16)0};
    return submitHoldMute(ch, MSP_FC_HOLD_PART, words, req);
}

i32 VDSP_MuteParticipant(u32 conId, u16 mute, const VdspRequest* req)
{
    if (!VDSP_ApiStarted("VDSP_MuteParticipant"))
        return VDSP_STATUS_NOT_INIT;
    VdspChannel* ch = DMGR_GetConnection(conId);
    if (!ch) {
        API_ERR("VDSP_MuteParticipant: Invalid connection id\n");
        return VDSP_ERR_INVALID_CONNID;
    }
    if (!isParticipant(ch)) {
        API_ERR("Invalid participant id: Not a Participant\n");
        return VDSP_ERR_INVALID_CONNID;
    }
    if (!VDSP_ApiDeviceUp(ch->device)) {
        API_ERR("VDSP_MuteParticipant: Device is not up\n");
        return VDSP_STATUS_DEVICE_NOT_UP;
    }
    const VdspConference* conf = static_cast<const VdspConference*>(ch->conference);
    // The last word just fills the four that submitHoldMute copies; the mute command carries the
    // first three.
    u16 words[4] = {ch->mspChannel, conf->mspConfNo, mute, 0};
    return submitHoldMute(ch, MSP_FC_MUTE_PART, words, req);
}
