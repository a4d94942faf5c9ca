// The tone and TDM requests: one command per step, each sent after the DSP's answer to the
// previous one.
#include <cstdint>

#include "vdsp/ut_log.h"
#include "vdsp/vcore_media.h"

// Runs three requests as step tables: starting a tone, stopping a tone and setting up the TDM
// buses. A sending step returns 0 to wait for the answer, which the next step checks before it
// sends more or finishes. The finish helpers all go through complete, and their status is also
// what the step returns. The tone requests run on a connection's channel and check channel-class
// answers, while the TDM request checks device-class ones.
#define TONE_TRACE(...) UT_LOG(UT_MOD_ENGINE, 2, __VA_ARGS__)

namespace {

// Stores the result before the request is handed to the completion, and returns the parameter so
// that req is not read afterwards. These requests give back a status only, hence the empty result.
i32 complete(VdspChannel* ch, VcoreRequest* req, i32 status)
{
    req->status = status;
    req->resultData = nullptr;
    req->resultLength = 0;
    VCORE_DoReqCompletion(ch, req, 1);
    return status;
}

// ---- start tone ----

i32 startFinish(VdspChannel* ch, VcoreRequest* req, i32 status)
{
    TONE_TRACE("VCORE_StartTone Completing req (state=%d status=%d conn=%u)\n", (int)req->state, (int)status,
               ch->uiConId);
    TONE_TRACE("Exiting VCORE_StartTone: Status = %d\n", (int)status);
    return complete(ch, req, status);
}

// The first step must come without a message, and its operation data must point to a tone
// descriptor. Both are checked before the descriptor is used.
i32 startSend(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    TONE_TRACE("Entered VCORE_StartTone");
    TONE_TRACE("VCORE_StartTone: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    if (msg || !req->opData)
        return startFinish(ch, req, VDSP_ERR_INVALID);
    i32 rc = VCORE_StartTonGen(ch, static_cast<const VdspToneDescriptor*>(req->opData));
    if (rc != 0)
        return startFinish(ch, req, rc);
    return 0;
}

// The status of the answer is the result of the request; a missing answer counts as invalid.
i32 startCheck(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    TONE_TRACE("VCORE_StartTone: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    if (!msg)
        return startFinish(ch, req, VDSP_ERR_INVALID);
    return startFinish(
        ch, req, VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG_RESP, MSP_FC_TONE_GEN));
}

// ---- stop tone ----

i32 stopFinish(VdspChannel* ch, VcoreRequest* req, i32 status)
{
    TONE_TRACE("VCORE_StopTone Completing req (state=%d status=%d conn=%u)\n", (int)req->state, (int)status,
               ch->uiConId);
    TONE_TRACE("Exiting VCORE_StopTone: Status = %d\n", (int)status);
    return complete(ch, req, status);
}

i32 stopSend(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    TONE_TRACE("Entered VCORE_StopTone");
    TONE_TRACE("VCORE_StopTone: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    if (msg)
        return stopFinish(ch, req, VDSP_ERR_INVALID);
    // Here opData is the number itself and not a pointer, cut to its low 16 bits. Zero is
    // therefore a possible value, which is why there is no null test as in startSend.
    i32 rc = VCORE_ToneOff(ch, (u16)(uintptr_t)req->opData);
    if (rc != 0)
        return stopFinish(ch, req, rc);
    return 0;
}

i32 stopCheck(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    TONE_TRACE("VCORE_StopTone: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    if (!msg)
        return stopFinish(ch, req, VDSP_ERR_INVALID);
    return stopFinish(ch, req,
                      VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG_RESP, MSP_FC_TONE_OFF));
}

// ---- TDM set-up (supervisor channel) ----

const VdspTdmParams* tdmOf(VcoreRequest* req) { return static_cast<const VdspTdmParams*>(req->opData); }

i32 tdmFinish(VdspChannel* ch, VcoreRequest* req, i32 status)
{
    TONE_TRACE("VCORE_SetTDMParams Completing req (state=%d status=%d conn=%u)\n", (int)req->state, (int)status,
               ch->uiConId);
    TONE_TRACE("Exiting VCORE_SetTDMParams: Status = %d\n", (int)status);
    return complete(ch, req, status);
}

// Turns the code of a send into the result of a step: 0 leaves the request open for the DSP's
// answer, and anything else ends it with that code.
i32 tdmSent(VdspChannel* ch, VcoreRequest* req, i32 rc) { return rc != 0 ? tdmFinish(ch, req, rc) : 0; }

// Each TDM step after the first begins with this check of the previous command, named by fcode. A
// missing message is treated as a failed answer.
i32 tdmCheck(VdspChannel* ch, GtlMsg* msg, u16 fcode)
{
    if (!msg)
        return VDSP_ERR_INVALID;
    return VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_DEVICE, MSP_TYPE_CONFIG_RESP, fcode);
}

i32 tdmSelect(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    TONE_TRACE("Entered VCORE_SetTDMParams\n");
    TONE_TRACE("VCORE_SetTDMParams: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    // Checked only in this first step; the later ones read the record through tdmOf without
    // testing it again.
    if (!tdmOf(req)) {
        UT_ErrorLog(UT_MOD_ENGINE, "VCORE_SetTDMParams: pstTdm is NULL\n");
        return tdmFinish(ch, req, VDSP_ERR_INVALID);
    }
    if (msg)
        return tdmFinish(ch, req, VDSP_ERR_INVALID);
    return tdmSent(ch, req, VCORE_SelectTdm(ch, tdmOf(req)));
}

i32 tdmEnable(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    TONE_TRACE("VCORE_SetTDMParams: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    i32 st = tdmCheck(ch, msg, MSP_FC_TDM_SELECT);
    if (st != 0)
        return tdmFinish(ch, req, st);
    // The bus count from the record is sent here and later decides in tdmNextBus how many bus sets
    // follow.
    return tdmSent(ch, req, VCORE_TdmEnableBus(ch, tdmOf(req)->buses));
}

i32 tdmBus0(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    TONE_TRACE("VCORE_SetTDMParams: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    i32 st = tdmCheck(ch, msg, MSP_FC_TDM_ENABLE_BUS);
    if (st != 0)
        return tdmFinish(ch, req, st);
    // Bus set 0 goes out whatever the number of buses.
    return tdmSent(ch, req, VCORE_SetupTdmParam(ch, &tdmOf(req)->bus[0]));
}

// States 4 to 6 send bus sets 1 to 3 while the record has them; state 7 only checks.
i32 tdmNextBus(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    TONE_TRACE("VCORE_SetTDMParams: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    // Bus set 0 was sent by tdmBus0 and the later ones by this function, so in all four states the
    // answer to check is the one for a bus set.
    i32 st = tdmCheck(ch, msg, MSP_FC_TDM_BUS_PARAM);
    if (st != 0)
        return tdmFinish(ch, req, st);
    // State 4 gives 1, state 5 gives 2 and state 6 gives 3.
    u32 next = (u32)req->state - 3; // the bus set this state sends
    // With 2 buses, state 4 has next = 1 and sends set 1; state 5 has next = 2, and as 2 is less
    // than 3 the request ends with 0. With 4 buses, sets 1 to 3 go out and state 7 ends it. The
    // first test keeps the index at 3 or below.
    if (req->state > 6 || tdmOf(req)->buses < next + 1)
        return tdmFinish(ch, req, 0);
    return tdmSent(ch, req, VCORE_SetupTdmParam(ch, &tdmOf(req)->bus[next]));
}

const VcoreStateRow kStartRows[] = {{"tone generation", startSend}, {"check tone generation", startCheck}};
const VcoreStateRow kStopRows[] = {{"tone off", stopSend}, {"check tone off", stopCheck}};
// tdmNextBus fills four rows because it works out its bus set from the state. Moving these rows
// would also shift the sets, as the 3 it subtracts depends on their place.
const VcoreStateRow kTdmRows[] = {
    {"TDM select", tdmSelect},          {"bus enable", tdmEnable}, {"bus set 0", tdmBus0},
    {"bus set 1", tdmNextBus},          {"bus set 2", tdmNextBus}, {"bus set 3", tdmNextBus},
    {"check last bus set", tdmNextBus},
};

} // namespace

// The third value is the number of rows in each table: two for the tone requests and seven for
// TDM.
const VcoreHandler kVcoreStartTone = {"VCORE_StartTone", kStartRows, 2, 0};
const VcoreHandler kVcoreStopTone = {"VCORE_StopTone", kStopRows, 2, 0};
const VcoreHandler kVcoreSetTDMParams = {"VCORE_SetTDMParams", kTdmRows, 7, 0};
