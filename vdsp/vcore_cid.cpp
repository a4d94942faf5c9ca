// Caller-ID generation and detection: the builders and the request handlers, and the API
// functions that check and copy the country's records.
#include "vdsp/vcore_cid.h"

#include <cstdlib>
#include <cstring>

#include "vdsp/dmgr.h"
#include "vdsp/ut_log.h"
#include "vdsp/vcore_cmd.h"
#include "vdsp/vdsp_api_frame.h"

// Caller-ID work runs as queued requests. An API function checks its arguments, hands a request to
// VDSP_ApiSubmit and, for start and detection, attaches a private copy of the country's record. A
// table of state functions then drives the request: the first row sends a command, and a later row
// checks the reply to the previous command before sending the next. A step that fails finishes the
// request through complete(), while a step that returns 0 after sending leaves it open for the
// next message. The builders turn byte records into command words and can reject a record, so a
// bad value may surface only after the submit.
#define CID_TRACE(...) UT_LOG(UT_MOD_ENGINE, 2, __VA_ARGS__)
#define API_ERR(...) UT_ErrorLog(UT_MOD_API, __VA_ARGS__)

namespace {

// bH:bL: byte H of the record in the high half, byte L in the low half.
u16 hl(const u8* b, u32 h, u32 l) { return (u16)(b[h] << 8 | b[l]); }

// Builds the value byte by byte, so neither host byte order nor alignment of the record matters.
// The casts come before the shifts because a top byte of 0x80 or more shifted by 24 would overflow
// a signed int.
u32 get32le(const u8* b, u32 at)
{
    return (u32)b[at] | (u32)b[at + 1] << 8 | (u32)b[at + 2] << 16 | (u32)b[at + 3] << 24;
}

// Low byte first, the opposite of hl's usual pairing: bytes E8 03 give 0x03E8, which is 1000.
u16 get16le(const u8* b, u32 at) { return (u16)(b[at] | b[at + 1] << 8); }

// Shared by the builders here, so commands differ only in function code and parameters. The reply
// is matched by check(), which expects the same function code with the response type.
i32 sendCh(VdspChannel* ch, VcoreCmd& c, u16 fcode)
{
    return VCORE_CmdSend(ch, c, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG, fcode);
}

i32 check(VdspChannel* ch, GtlMsg* msg, u16 fcode)
{
    return VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG_RESP, fcode);
}

// Ends the request on success and failure alike. The status is stored before the completion call
// so that it is there to be reported, and the return value comes from the argument, so req is not
// touched once completion has run.
i32 complete(VdspChannel* ch, VcoreRequest* req, i32 status, const char* name)
{
    CID_TRACE("%s Completing req (state=%d status=%d conn=%u)\n", name, (int)req->state, (int)status, ch->uiConId);
    req->status = status;
    VCORE_DoReqCompletion(ch, req, 1);
    return status;
}

} // namespace

// Validates the whole record before building anything, so a rejected record sends nothing. An
// empty text (b[2] of 0) is refused here, as is a mode in b[0] above 1.
i32 VCORE_CNDSetp(VdspChannel* ch, const VdspCidGen* g)
{
    if (!ch || !g)
        return VDSP_ERR_INVALID;
    const u8* b = g->b;
    // The four bytes at 300 decide whether the alert tone goes along. VDSP_StartCallerId tests the
    // same bytes before filling g->tone, so the two conditions must stay alike.
    bool tone = get32le(b, 300) != 0;
    if (b[0] > 1 || b[1] > 1 || b[261] > 1 || b[266] > 1 || b[273] > 1 || b[295] > 1 || b[2] == 0 || b[262] > 2 ||
        b[274] > 3 || b[290] > 40 || get16le(b, 292) > 4000 || get16le(b, 296) > 630)
        return VDSP_ERR_INVALID;
    const VdspToneDescriptor& t = g->tone;
    if (tone && (t.direction > 1 || t.option03 > 3 || t.option01 > 1 || t.segments > 4))
        return VDSP_ERR_INVALID;
    VcoreCmd c;
    // 21 words from byte 8 end at byte 50; the tone block adds 36 bytes and ends at 86. A change
    // to the word list must change these lengths too.
    VCORE_CmdInit(c, tone ? 86 : 50);
    // The constants head blocks, and their high byte equals the number of bytes that follow:
    // 0x0A03 is followed by five words, 10 bytes. Two-byte fields of the record are split over
    // neighbouring words, such as b[293] and b[292], so the order of the pairs matters.
    const u16 words[] = {
        0x0801,          hl(b, 261, 260), hl(b, 265, 262), hl(b, 266, 264), hl(b, 268, 269), 0x0602,
        hl(b, 273, 272), hl(b, 277, 274), b[276],          0x0A03,          hl(b, 278, 279), hl(b, 280, 281),
        hl(b, 285, 282), hl(b, 287, 284), b[286],          0x0A04,          hl(b, 289, 288), hl(b, 293, 290),
        hl(b, 294, 292), hl(b, 297, 295), b[296],
    };
    u32 at = 8;
    for (u16 w : words) {
        VCORE_CmdPut16(c, at, w);
        at += 2;
    }
    if (tone) {
        // 0x22 is 34, the bytes from 52 up to the command's end at 86.
        VCORE_CmdPut16(c, 50, 0x2205);
        // Packs direction in bit 0, option03 in bits 1-2, option01 in bit 3 and the repetitions
        // from bit 8. Direction 1, option03 2, option01 1 and 3 repetitions give 1 + 4 + 8 + 0x300
        // = 0x30D.
        VCORE_CmdPut16(c, 52,
                       (t.direction & 1) | (t.option03 & 3u) << 1 | (t.option01 & 1u) << 3 | (u32)t.repetitions << 8);
        for (u32 i = 0; i < 4; i++)
            VCORE_CmdPut16(c, 54 + 2 * i, t.options[i]);
        const VdspToneSegment& s = t.seg[0];
        const u16 seg[] = {s.freq1, s.level1, s.freq2, s.level2, s.onMs, s.offMs};
        for (u32 i = 0; i < 6; i++)
            VCORE_CmdPut16(c, 68 + 2 * i, seg[i]);
        VCORE_CmdPut16(c, 84, b[304]);
    }
    return sendCh(ch, c, MSP_FC_CND_SETUP);
}

// Sends the text, by the length in b[2] and without a terminator. Mode 1 puts the byte b[1] before
// it and uses another function code, which genAwaitDone must choose in the same way to recognise
// the reply.
i32 VCORE_CNDOnOffGen(VdspChannel* ch, const VdspCidGen* g)
{
    if (!ch || !g)
        return VDSP_ERR_INVALID;
    const u8* b = g->b;
    bool lead = b[0] == 1;
    u32 n = b[2];
    // Keeps the whole command within 255 bytes: at most 247 characters of text, or 246 when the
    // lead byte is present, since 8 + 246 + 1 = 255. The record's own text capacity may be the
    // tighter limit.
    if (n > VDSP_CIDGEN_TEXT_MAX || 8 + n + (lead ? 1 : 0) > 255)
        return VDSP_ERR_INVALID;
    VcoreCmd c;
    VCORE_CmdInit(c, 8 + n + (lead ? 1 : 0));
    u32 at = 8;
    if (lead)
        c.f[at++] = b[1];
    std::memcpy(c.f + at, b + 3, n);
    return sendCh(ch, c, lead ? MSP_FC_CND_MSG_LEAD : MSP_FC_CND_MSG);
}

// The command is its 8 bytes alone; parameters in the other builders start at byte 8.
i32 VCORE_CNDStop(VdspChannel* ch)
{
    VcoreCmd c;
    VCORE_CmdInit(c, 8);
    return sendCh(ch, c, MSP_FC_CND_STOP);
}

// Unlike CNDSetp, checks only for null pointers and passes the country's values on unchecked. The
// 17 words from byte 8 give the length of 42, and the block heads follow the same byte-count rule:
// 0x0605 is followed by three words.
i32 VCORE_CIDDetectionSetp(VdspChannel* ch, const VdspCidDet* d)
{
    if (!ch || !d)
        return VDSP_ERR_INVALID;
    const u8* b = d->b;
    const u16 words[] = {
        0x0201, hl(b, 1, 0),   0x0602, hl(b, 7, 4),   hl(b, 9, 6),   b[8],  0x0403, hl(b, 12, 13), hl(b, 14, 15),
        0x0204, hl(b, 16, 17), 0x0605, hl(b, 21, 20), hl(b, 25, 22), b[24], 0x0206, b[28],
    };
    VcoreCmd c;
    VCORE_CmdInit(c, 42);
    u32 at = 8;
    for (u16 w : words) {
        VCORE_CmdPut16(c, at, w);
        at += 2;
    }
    return sendCh(ch, c, MSP_FC_CID_DET_SETUP);
}

i32 VCORE_CNDDETCtrlSend(VdspChannel* ch, u32 enable)
{
    VcoreCmd c;
    VCORE_CmdInit(c, 10);
    // Any nonzero enable sends 3 and zero sends 1, so the off command still carries a nonzero
    // word.
    VCORE_CmdPut16(c, 8, enable ? 3 : 1);
    return sendCh(ch, c, MSP_FC_CID_DET_CTRL);
}

namespace {

// ---- generation ----

const char kStart[] = "VCORE_StartCallerId";
VdspCidGen* genOf(VcoreRequest* req) { return static_cast<VdspCidGen*>(req->opData); }

// The first step runs before any reply exists, so a message arriving here means the sequence is
// out of step and the request fails. A request without a record fails too, which lets the later
// steps use genOf without a test.
i32 genSetup(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    CID_TRACE("VCORE_StartCallerId: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    if (msg || !genOf(req))
        return complete(ch, req, VDSP_ERR_INVALID, kStart);
    i32 rc = VCORE_CNDSetp(ch, genOf(req));
    return rc == 0 ? 0 : complete(ch, req, rc, kStart);
}

// The text goes out only after the set-up has been accepted; a refused set-up ends the request
// with that status.
i32 genMessage(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    CID_TRACE("VCORE_StartCallerId: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    i32 st = check(ch, msg, MSP_FC_CND_SETUP);
    if (st != 0)
        return complete(ch, req, st, kStart);
    i32 rc = VCORE_CNDOnOffGen(ch, genOf(req));
    return rc == 0 ? 0 : complete(ch, req, rc, kStart);
}

i32 genAwaitDone(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    CID_TRACE("VCORE_StartCallerId: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    // This reply only acknowledges the message command. The request stays open until the separate
    // done event, so the caller is not told of completion while generation is still running.
    i32 st = check(ch, msg, genOf(req)->b[0] == 1 ? MSP_FC_CND_MSG_LEAD : MSP_FC_CND_MSG);
    if (st != 0)
        return complete(ch, req, st, kStart);
    // The done event has no command of its own: the response timer still guards the wait,
    // so that a DSP that never reports it does not hold this channel's queue for ever.
    VCORE_AwaitMessage(ch, 0, MSP_FC_CND_DONE);
    return 0;
}

i32 genDone(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    CID_TRACE("VCORE_StartCallerId: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    // Ends the wait before the status is looked at, so it is closed whether the event reports
    // success or failure. The event has its own message type, which is why check(), fixed to
    // configuration responses, is not used.
    VCORE_EndAwait(ch);
    return complete(ch, req, VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_EVENT, MSP_FC_CND_DONE),
                    kStart);
}

const char kStop[] = "VCORE_StopCallerId";

i32 stopSend(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    CID_TRACE("VCORE_StopCallerId: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    if (msg)
        return complete(ch, req, VDSP_ERR_INVALID, kStop);
    i32 rc = VCORE_CNDStop(ch);
    return rc == 0 ? 0 : complete(ch, req, rc, kStop);
}

i32 stopCheck(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    return complete(ch, req, check(ch, msg, MSP_FC_CND_STOP), kStop);
}

// ---- detection ----

const char kDet[] = "VCORE_EnableCIDDetection";
VdspCidDet* detOf(VcoreRequest* req) { return static_cast<VdspCidDet*>(req->opData); }

// Picks one of two paths from b[32]. 0 or 1 sends a single control command and then the set-up,
// even for off; 2 or more sends off, on and then the set-up.
i32 detFirst(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    CID_TRACE("VCORE_EnableCIDDetection: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    VdspCidDet* d = detOf(req);
    if (msg || !d)
        return complete(ch, req, VDSP_ERR_INVALID, kDet);
    i32 rc;
    if (d->b[32] >= 2) {
        d->b[32] = 2; // restart: off first, then on
        rc = VCORE_CNDDETCtrlSend(ch, 0);
    } else {
        // Row 2 is detSetup, so this jumps over detOn. Reordering kDetRows would break the jump.
        req->state = 2; // on or off alone: the set-up follows its answer
        rc = VCORE_CNDDETCtrlSend(ch, d->b[32]);
    }
    return rc == 0 ? 0 : complete(ch, req, rc, kDet);
}

// Reached only on the restart path: the reply checked here answers the off command, and on is sent
// only once that has succeeded.
i32 detOn(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    CID_TRACE("VCORE_EnableCIDDetection: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    i32 st = check(ch, msg, MSP_FC_CID_DET_CTRL);
    if (st != 0)
        return complete(ch, req, st, kDet);
    i32 rc = VCORE_CNDDETCtrlSend(ch, 1);
    return rc == 0 ? 0 : complete(ch, req, rc, kDet);
}

// Both paths arrive here, with the answer to a lone control command or to the restart's second
// one. They share a function code, so one check serves both.
i32 detSetup(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    CID_TRACE("VCORE_EnableCIDDetection: Conn %u Req state = %d\n", ch->uiConId, (int)req->state);
    i32 st = check(ch, msg, MSP_FC_CID_DET_CTRL);
    if (st != 0)
        return complete(ch, req, st, kDet);
    i32 rc = VCORE_CIDDetectionSetp(ch, detOf(req));
    return rc == 0 ? 0 : complete(ch, req, rc, kDet);
}

i32 detDone(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    return complete(ch, req, check(ch, msg, MSP_FC_CID_DET_SETUP), kDet);
}

// The position in the table is the state number, so the rows must keep the order of the command
// exchange.
const VcoreStateRow kStartRows[] = {
    {"generation set-up", genSetup},
    {"message", genMessage},
    {"await generation done", genAwaitDone},
    {"generation done", genDone},
};
const VcoreStateRow kStopRows[] = {{"stop", stopSend}, {"check stop", stopCheck}};
const VcoreStateRow kDetRows[] = {
    {"detection off or on", detFirst},
    {"detection on", detOn},
    {"detection set-up", detSetup},
    {"check set-up", detDone},
};

// The connection and its device, checked as the caller-ID functions do.
i32 connectionOf(u32 conId, const char* badId, const char* notUp, VdspChannel** out)
{
    i32 st;
    VdspChannel* ch = VDSP_ApiConnection(conId, badId, notUp, &st);
    if (ch)
        *out = ch;
    return st;
}

} // namespace

// The number after the table is its row count and must follow any row added or removed.
const VcoreHandler kVcoreStartCallerId = {"VCORE_StartCallerId", kStartRows, 4, 0};
const VcoreHandler kVcoreStopCallerId = {"VCORE_StopCallerId", kStopRows, 2, 0};
const VcoreHandler kVcoreEnableCIDDetection = {"VCORE_EnableCIDDetection", kDetRows, 4, 0};

// After the start check, st acts as a gate: the first failure sticks, later steps are skipped, and
// control still reaches the exit trace. A return of 0 from here does not mean the text was sent;
// failures in the states are reported through the request's completion.
i32 VDSP_StartCallerId(u32 conId, const char* text, u32 mode, u32 country, const VdspRequest* req)
{
    if (!VDSP_ApiStarted("VDSP_StartCallerId"))
        return VDSP_STATUS_NOT_INIT;
    VdspChannel* ch = nullptr;
    i32 st = connectionOf(conId, "VDSP_StartCallerId: Invalid connection id\n",
                          "VDSP_StartCallerId: Device is not up\n", &ch);
    if (st == 0 && !text) {
        API_ERR("Invalid Caller Id Message String \n");
        st = VDSP_STATUS_INVALID_PARAM;
    }
    // The length is taken only when the checks so far have passed, since strlen on a null text
    // would crash.
    size_t n = st == 0 ? std::strlen(text) : 0;
    // A text the message command cannot hold would wrap its length byte: refused whole.
    if (st == 0 && n > (mode == 1 ? VDSP_CID_TEXT_MAX_MODE1 : VDSP_CID_TEXT_MAX_MODE0)) {
        API_ERR("Invalid Caller Id Message String \n");
        st = VDSP_STATUS_INVALID_PARAM;
    }
    const VdspCountryInfo* ci = st == 0 ? DMGR_GetCountryDefaults(country) : nullptr;
    if (st == 0 && !ci) {
        API_ERR("Invalid Country Code \n");
        st = VDSP_STATUS_INVALID_PARAM;
    }
    VdspCidGen* g = nullptr;
    VcoreRequest* r = nullptr;
    if (st == 0) {
        // Both allocations are tried before either is tested; free accepts null, so one branch
        // cleans up whichever succeeded.
        g = static_cast<VdspCidGen*>(calloc(1, sizeof(VdspCidGen)));
        r = VDSP_ApiNewRequest(conId, VCORE_LEVEL_CONNECTION, &kVcoreStartCallerId, req);
        if (!g || !r) {
            free(g);
            free(r);
            st = VDSP_STATUS_NO_MEMORY;
        }
    }
    if (st == 0) {
        *g = ci->cidGen;
        // Capping matters because a plain cast would turn mode 256 into 0, a valid mode. As 255 it
        // is refused by VCORE_CNDSetp.
        g->b[0] = mode > 0xFF ? 0xFF : (u8)mode; // a mode above 1 fails the set-up's check
        g->b[2] = (u8)n;
        // Clears any text that came with the country's record, so no remains of it follow a
        // shorter one. The record is a copy, so the shared country defaults stay unchanged.
        std::memset(g->b + 3, 0, VDSP_CIDGEN_TEXT_MAX);
        std::memcpy(g->b + 3, text, n);
        if (get32le(g->b, 300) != 0)
            g->tone = ci->tones[VDSP_CID_ALERT_TONE];
        r->opData = g;
        // The record must be attached before the submit, because the first state reads it. Neither
        // pointer is used here afterwards.
        st = VDSP_ApiSubmit(ch, r);
    }
    UT_LOG(UT_MOD_API, 1, "Exiting VDSP_StartCallerId Status = %d\n", (int)st);
    return st;
}

i32 VDSP_StopCallerId(u32 conId, const VdspRequest* req)
{
    if (!VDSP_ApiStarted("VDSP_StopCallerId"))
        return VDSP_STATUS_NOT_INIT;
    VdspChannel* ch = nullptr;
    i32 st =
        connectionOf(conId, "VDSP_StopCallerId: Invalid connection id\n", "VDSP_StopCallerId: Device is not up\n", &ch);
    if (st == 0) {
        VcoreRequest* r = VDSP_ApiNewRequest(conId, VCORE_LEVEL_CONNECTION, &kVcoreStopCallerId, req);
        st = r ? VDSP_ApiSubmit(ch, r) : VDSP_STATUS_NO_MEMORY;
    }
    UT_LOG(UT_MOD_API, 1, "Exiting VDSP_StopCallerId Status = %d\n", (int)st);
    return st;
}

// Detection needs the device's spuState to be 1, and this is tested before the country, so a bad
// country on such a device reports the SPU error.
i32 VDSP_EnableCIDDetection(u32 conId, u32 country, u32 mode, const VdspRequest* req)
{
    if (!VDSP_ApiStarted("VDSP_EnableCIDDetection"))
        return VDSP_STATUS_NOT_INIT;
    VdspChannel* ch = nullptr;
    i32 st = connectionOf(conId, "VDSP_EnableCIDDetection: Invalid connection id\n",
                          "VDSP_EnableCIDDetection: Device is not up\n", &ch);
    if (st == 0 && ch->device->spuState != 1) {
        API_ERR("VDSP_EnableCIDDetection: SPU Feature not Enabled\n");
        st = VDSP_STATUS_SPU_DISABLED;
    }
    const VdspCountryInfo* ci = st == 0 ? DMGR_GetCountryDefaults(country) : nullptr;
    if (st == 0 && !ci) {
        API_ERR("Invalid Country Code \n");
        st = VDSP_STATUS_INVALID_PARAM;
    }
    if (st == 0) {
        VdspCidDet* d = static_cast<VdspCidDet*>(malloc(sizeof(VdspCidDet)));
        VcoreRequest* r = VDSP_ApiNewRequest(conId, VCORE_LEVEL_CONNECTION, &kVcoreEnableCIDDetection, req);
        if (!d || !r) {
            free(d);
            free(r);
            st = VDSP_STATUS_NO_MEMORY;
        } else {
            *d = ci->cidDet;
            // Modes of 2 and above all mean restart. The cap keeps 256 from becoming 0, which
            // would switch detection off instead.
            d->b[32] = mode > 0xFF ? 0xFF : (u8)mode;
            r->opData = d;
            st = VDSP_ApiSubmit(ch, r);
        }
    }
    UT_LOG(UT_MOD_API, 1, "Exiting VDSP_EnableCIDDetection Status = %d\n", (int)st);
    return st;
}
