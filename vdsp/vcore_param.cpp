// The connection settings requests: handlers over the existing command builders, and the
// API functions with their checks.
#include "vdsp/vcore_param.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vdsp/dmgr.h"
#include "vdsp/mspcmds.h"
#include "vdsp/ut_log.h"
#include "vdsp/vdsp_api_frame.h"

#define PARAM_TRACE(...) UT_LOG(UT_MOD_ENGINE, 2, __VA_ARGS__)
#define API_ERR(...) UT_ErrorLog(UT_MOD_API, __VA_ARGS__)

namespace {

// Ends the request of any handler in this file, taking the name for the trace from the request
// itself. Callers return its value at once and leave req alone afterwards.
i32 complete(VdspChannel* ch, VcoreRequest* req, i32 status)
{
    PARAM_TRACE("%s Completing req (state=%d status=%d conn=%u)\n", req->handler->name, (int)req->state, (int)status,
                ch->uiConId);
    req->status = status;
    VCORE_DoReqCompletion(ch, req, 1);
    return status;
}

// Closes a step that sends a command. With rc 0 the request stays open and the answer goes to the
// next row; any other rc means no answer is to be expected, so the request ends now with that
// error.
i32 sent(VdspChannel* ch, VcoreRequest* req, i32 rc) { return rc == 0 ? 0 : complete(ch, req, rc); }

i32 checkCh(VdspChannel* ch, GtlMsg* msg, u16 fcode)
{
    return VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG_RESP, fcode);
}

// Gives null for a channel of another type and for a VoIP channel without parameters. First states
// use this as their guard; later states of the same request rely on that test and use the pointer
// directly.
VdspVoipParams* voip(VdspChannel* ch)
{
    return ch->channelType == VDSP_CHNL_VOIP ? static_cast<VdspVoipParams*>(ch->params) : nullptr;
}

// Needs a channel for which voip() is not null. The operation is stored before sending, so the
// stored value is the one last asked for, not one the DSP has confirmed.
i32 vopena(VdspChannel* ch, u32 op)
{
    VdspVoipParams* p = voip(ch);
    p->stVopena.uVoiceOperation = op;
    return VCORE_VoipVopena(ch, &p->stVopena, nullptr);
}

// ---- addresses ----

struct AddrOp {
    // With dest 0 only srcPort counts; ip and destPort are then left unused.
    u32 ip;
    u16 destPort;
    u16 srcPort;
    u32 dest; // 1 destination, 0 source
};

// Destination and source port arrive in separate requests, yet the DSP takes one complete header.
// Each request stores its half in the channel and sends the header only when nothing is missing.
i32 addrSend(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    const AddrOp* op = static_cast<const AddrOp*>(req->opData);
    if (msg || !op)
        return complete(ch, req, VDSP_ERR_INVALID);
    if (ch->channelType != VDSP_CHNL_VOIP && ch->channelType != VDSP_CHNL_FOIP)
        return complete(ch, req, VDSP_STATUS_NOT_SUPPORTED);
    VdspDevice* dev = ch->device;
    // Tested before anything is stored, so a request refused here leaves the channel's addresses
    // unchanged.
    if (dev->ipServiceState == 0) {
        UT_ErrorLog(UT_MOD_ENGINE,
                    "VCORE_SetSrcDestConIpUdp:Send IP_SERVICE_CONFIG or call VDSP_SetDeviceIpAddr first\n");
        return complete(ch, req, VDSP_STATUS_WRONG_MODE);
    }
    // From here on the half is kept even if the request then fails. Example: with no destination
    // stored, source port 5004 is saved and the request ends with VDSP_STATUS_NO_DEST; a later
    // destination request finds 5004 in place and sends the header.
    if (op->dest) {
        ch->destIp = op->ip;
        ch->destPort = op->destPort;
    } else {
        ch->srcPort = op->srcPort;
    }
    // ipMode is 0 until the device's address has been accepted, and without it the header would
    // have no source address.
    if (dev->ipMode == 0) {
        UT_ErrorLog(UT_MOD_ENGINE, "VCORE_SetSrcDestConIpUdp:Call VDSP_SetDeviceIPAddr first\n");
        return complete(ch, req, VDSP_STATUS_NO_DEVICE_IP);
    }
    if (ch->destIp == 0 || ch->destPort == 0) {
        UT_ErrorLog(UT_MOD_ENGINE, "VCORE_SetSrcDestConIpUdp:Incomplete info - Dest IP/UDP missing\n");
        return complete(ch, req, VDSP_STATUS_NO_DEST);
    }
    if (ch->srcPort == 0) {
        UT_ErrorLog(UT_MOD_ENGINE, "VCORE_SetSrcDestConIpUdp:Incomplete info - Src UDP missing\n");
        return complete(ch, req, VDSP_STATUS_NO_SRC_PORT);
    }
    // The source address is the device's own, the first one if a list was set; callers choose only
    // the source port.
    VdspConnIpParams ip{ch->destIp, ch->destPort, dev->deviceIp, ch->srcPort};
    return sent(ch, req, VCORE_SetIpHdrChnl(ch, &ip));
}

i32 addrCheck(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    i32 st = checkCh(ch, msg, MSP_FC_IP_HDR);
    if (st == 0)
        ch->ipHeaderSet = 1;
    return complete(ch, req, st);
}

// ---- codec (the telling member of the voice-off, change, voice-on pattern) ----

struct CodecOp {
    u32 codec;
    // The payload type before the change, put back when the DSP refuses a step.
    u32 oldPt;
    // The status of the refusal, kept while the old voice is being restored, because the answer to
    // that command brings a status of its own.
    i32 failure;
};

// State 1. The payload type changes only while the voice is off, so running voice is switched off
// here, on again in codecOn and confirmed in codecCheckOn.
i32 codecStart(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    CodecOp* op = static_cast<CodecOp*>(req->opData);
    if (msg || !op)
        return complete(ch, req, VDSP_ERR_INVALID);
    VdspVoipParams* p = voip(ch);
    if (!p)
        return complete(ch, req, VDSP_STATUS_NOT_SUPPORTED);
    if (ch->confRole == 0)
        return complete(ch, req, VDSP_STATUS_WRONG_MODE);
    op->oldPt = p->stVopena.uRtpHeaderPT;
    // The codec is an index into the channel's table, which VDSP_SetPayloadType changes. There is
    // no range test here; VDSP_SetCodecType has refused codecs beyond the table before queueing.
    p->stVopena.uRtpHeaderPT = p->payloadType[op->codec];
    // With the voice off no command is needed: the new payload type waits in stVopena for the next
    // enable, and the request ends at once.
    if (p->stVopena.uVoiceOperation == 0) {
        p->codec = op->codec; // applies at the next enable
        return complete(ch, req, 0);
    }
    return sent(ch, req, vopena(ch, 0));
}

// Used when the voice-off command is refused. Only the stored payload type has to go back, as the
// channel's codec is not changed before codecCheckOn.
i32 codecRestore(VdspChannel* ch, VcoreRequest* req, i32 failure)
{
    CodecOp* op = static_cast<CodecOp*>(req->opData);
    voip(ch)->stVopena.uRtpHeaderPT = op->oldPt;
    return complete(ch, req, failure);
}

i32 codecOn(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    i32 st = checkCh(ch, msg, MSP_FC_VOPENA);
    if (st != 0)
        return codecRestore(ch, req, st);
    return sent(ch, req, vopena(ch, 1));
}

// State 3. Example: old type 0, new type 18. If 18 is accepted, the codec is stored and the
// request ends. If it is refused, 0 is put back, the voice is opened again and codecRestored ends
// the request with the refusal of 18.
i32 codecCheckOn(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    CodecOp* op = static_cast<CodecOp*>(req->opData);
    i32 st = checkCh(ch, msg, MSP_FC_VOPENA);
    VdspVoipParams* p = voip(ch);
    if (st == 0) {
        p->codec = op->codec;
        return complete(ch, req, 0);
    }
    // Refused: the voice comes back on with the old payload type.
    op->failure = st;
    p->stVopena.uRtpHeaderPT = op->oldPt;
    i32 rc = vopena(ch, 1);
    // If even the restoring command cannot be sent, the caller still gets the first refusal, not
    // rc.
    return rc == 0 ? 0 : complete(ch, req, st);
}

// State 4. The answer is ignored on purpose: even when the old voice is back, the codec change has
// failed, and that is what the caller must learn.
i32 codecRestored(VdspChannel* ch, VcoreRequest* req, GtlMsg*)
{
    return complete(ch, req, static_cast<CodecOp*>(req->opData)->failure);
}

// ---- packet interval ----

struct IntervalOp {
    u8 ms;
    u8 switched; // the voice went off for the change
    // The voice operation before the change, restored as it was; it means something only when
    // switched is 1.
    u32 oldOp;
};

// Called from state 1 when the voice can stay as it is, and from state 2 after it went off. Either
// way the answer must reach intervalOn.
i32 intervalVceopt(VdspChannel* ch, VcoreRequest* req)
{
    IntervalOp* op = static_cast<IntervalOp*>(req->opData);
    VdspVoipParams* p = voip(ch);
    p->stVceopt.o[0] = op->ms;
    return sent(ch, req, VCORE_VoipVceopt(ch, &p->stVceopt, nullptr));
}

i32 intervalStart(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    IntervalOp* op = static_cast<IntervalOp*>(req->opData);
    if (msg || !op)
        return complete(ch, req, VDSP_ERR_INVALID);
    VdspVoipParams* p = voip(ch);
    if (!p)
        return complete(ch, req, VDSP_STATUS_NOT_SUPPORTED);
    // This is the same condition as for a connection's Ethernet header: voice that is off, or a
    // channel with o[4] equal to 1, needs no switching.
    if (p->stVceopt.o[4] != 1 && p->stVopena.uVoiceOperation != 0) {
        op->switched = 1;
        op->oldOp = p->stVopena.uVoiceOperation;
        return sent(ch, req, vopena(ch, 0));
    }
    // Skips the row that waits for the voice-off answer. From state 2 the next answer goes to row
    // 3, intervalOn, which expects the one to VCEOPT.
    req->state = 2;
    return intervalVceopt(ch, req);
}

i32 intervalOff(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    i32 st = checkCh(ch, msg, MSP_FC_VOPENA);
    return st != 0 ? complete(ch, req, st) : intervalVceopt(ch, req);
}

i32 intervalOn(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    IntervalOp* op = static_cast<IntervalOp*>(req->opData);
    i32 st = checkCh(ch, msg, MSP_FC_VCEOPT);
    // If the voice was not switched off there is nothing to restore, and the answer to the options
    // ends the request.
    if (st != 0 || !op->switched)
        return complete(ch, req, st);
    return sent(ch, req, vopena(ch, op->oldOp));
}

// The last state of both the packet interval and the SSRC request, as each ends on the answer to a
// VOPENA.
i32 checkVopena(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    return complete(ch, req, checkCh(ch, msg, MSP_FC_VOPENA));
}

// ---- payload type ----

struct PtOp {
    u32 codec;
    u16 dspCode;
    u8 pt;
    // 0 transmit, 1 receive, 2 both.
    u8 dir;
};

// State 1. Direction 2 takes two commands, transmit first: ptSecond checks that answer and sends
// the receive one. Directions 0 and 1 send one command and jump over ptSecond to ptDone.
i32 ptSend(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    const PtOp* op = static_cast<const PtOp*>(req->opData);
    if (msg || !op)
        return complete(ch, req, VDSP_ERR_INVALID);
    if (op->dir != 2)
        req->state = 2; // one command alone
    // The last argument selects the side, 1 for receive. Direction 2 gives 0 here, so its first
    // command is the transmit one that ptSecond expects.
    return sent(ch, req, VCORE_PlTypSet(ch, (u8)op->dspCode, op->pt, op->dir == 1 ? 1 : 0));
}

i32 ptSecond(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    const PtOp* op = static_cast<const PtOp*>(req->opData);
    i32 st = checkCh(ch, msg, MSP_FC_PLTYP_TX);
    return st != 0 ? complete(ch, req, st) : sent(ch, req, VCORE_PlTypSet(ch, (u8)op->dspCode, op->pt, 1));
}

i32 ptDone(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    const PtOp* op = static_cast<const PtOp*>(req->opData);
    // Direction 0 ends on the transmit answer. Directions 1 and 2 both end on the receive answer,
    // since for 2 the transmit answer was already checked in ptSecond.
    i32 st = checkCh(ch, msg, op->dir == 0 ? MSP_FC_PLTYP_TX : MSP_FC_PLTYP_RX);
    VdspVoipParams* p = voip(ch);
    // The table holds the transmit types that codecStart puts in the RTP header, so a receive-only
    // change leaves it alone. For direction 2 it is written only after both commands were
    // accepted.
    if (st == 0 && p && op->dir != 1)
        p->payloadType[op->codec] = op->pt;
    return complete(ch, req, st);
}

// ---- echo canceller, named event, SSRC ----

i32 echoSend(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    VdspVoipParams* p = voip(ch);
    if (msg)
        return complete(ch, req, VDSP_ERR_INVALID);
    if (!p)
        return complete(ch, req, VDSP_STATUS_NOT_SUPPORTED);
    // The reset sends the channel's stored echo canceller settings again, unchanged, which is why
    // the request has no operation data.
    return sent(ch, req, VCORE_VoipEchoCancel(ch, &p->stEchoCancel, nullptr));
}

i32 echoDone(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    return complete(ch, req, checkCh(ch, msg, MSP_FC_ECHO_CANCEL));
}

struct NteOp {
    u32 a, b;
    u16 c, d, e;
};

i32 nteSend(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    const NteOp* op = static_cast<const NteOp*>(req->opData);
    if (msg || !op)
        return complete(ch, req, VDSP_ERR_INVALID);
    if (!voip(ch))
        return complete(ch, req, VDSP_STATUS_NOT_SUPPORTED);
    return sent(ch, req, VCORE_SendNteCmd(ch, op->a, op->b, op->c, op->d, op->e));
}

i32 nteDone(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg) { return complete(ch, req, checkCh(ch, msg, MSP_FC_NTE)); }

// The operation data is the SSRC itself, not a pointer. There is no null test on it as in the
// other handlers, because 0 is a value like any other here.
i32 ssrcSend(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    VdspVoipParams* p = voip(ch);
    if (msg)
        return complete(ch, req, VDSP_ERR_INVALID);
    if (!p)
        return complete(ch, req, VDSP_STATUS_NOT_SUPPORTED);
    // Stored in the channel, so later VOPENA commands, for example from a codec change, carry the
    // same SSRC. The voice operation is sent as it stands, so this command does not switch the
    // voice.
    p->stVopena.uSSRC = (u32)(uintptr_t)req->opData;
    return sent(ch, req, VCORE_VoipVopena(ch, &p->stVopena, nullptr));
}

// In these tables too the row order is the state order, counted from 1; intervalStart and ptSend
// skip a row by setting the state to 2.
const VcoreStateRow kAddrRows[] = {{"store and send IP header", addrSend}, {"check IP header", addrCheck}};
const VcoreStateRow kCodecRows[] = {{"voice off", codecStart},
                                    {"voice on with the new payload type", codecOn},
                                    {"check voice on", codecCheckOn},
                                    {"check restored voice", codecRestored}};
const VcoreStateRow kIntervalRows[] = {{"voice off", intervalStart},
                                       {"voice options", intervalOff},
                                       {"voice on again", intervalOn},
                                       {"check voice on", checkVopena}};
const VcoreStateRow kPtRows[] = {{"payload type", ptSend}, {"receive payload type", ptSecond}, {"check", ptDone}};
const VcoreStateRow kEchoRows[] = {{"echo canceller", echoSend}, {"check", echoDone}};
const VcoreStateRow kNteRows[] = {{"named event", nteSend}, {"check", nteDone}};
const VcoreStateRow kSsrcRows[] = {{"voice open with the SSRC", ssrcSend}, {"check", checkVopena}};

// Queues a request with a heap copy of op (size bytes), or a plain value when size is 0.
i32 run(VdspChannel* ch, const VcoreHandler* h, const void* op, size_t size, uintptr_t value, const VdspRequest* req)
{
    VcoreRequest* r = VDSP_ApiNewRequest(ch->uiConId, VCORE_LEVEL_CONNECTION, h, req);
    // The operation is a local variable of the API function and ends with its return, while the
    // handlers read it in later states as answers arrive. They therefore get a copy that belongs
    // to the request.
    void* copy = size ? malloc(size) : nullptr;
    // Either allocation may have failed; free accepts null, so one path releases whichever
    // succeeded.
    if (!r || (size && !copy)) {
        free(r);
        free(copy);
        API_ERR("No memory avilable\n");
        return VDSP_STATUS_NO_MEMORY;
    }
    if (size) {
        std::memcpy(copy, op, size);
        r->opData = copy;
    } else {
        r->opData = (void*)value;
        // Marks opData as a plain value, so that it is not mistaken for a heap block.
        r->opIsValue = 1;
    }
    return VDSP_ApiSubmit(ch, r);
}

// Null when the device type has no configuration or the codec lies outside the table. Callers must
// test for it before they read the row.
const VdspCodecRow* codecRow(const VdspChannel* ch, u32 codec)
{
    const VdspDeviceConfig* cfg = DMGR_GetVDSPDeviceConfig(ch->device->deviceType);
    return cfg && codec < VDSP_CODEC_ROWS ? &cfg->codecs[codec] : nullptr;
}

} // namespace

const VcoreHandler kVcoreSetSrcDestConIpUdp = {"VCORE_SetSrcDestConIpUdp", kAddrRows, 2, 0};
const VcoreHandler kVcoreSetCodecType = {"VCORE_SetCodecType", kCodecRows, 4, 0};
const VcoreHandler kVcoreSetPacketInterval = {"VCORE_SetPacketInterval", kIntervalRows, 4, 0};
const VcoreHandler kVcoreSetPayloadType = {"VCORE_SetPayloadType", kPtRows, 3, 0};
const VcoreHandler kVcoreEchoCancellorReset = {"VCORE_EchoCancellorReset", kEchoRows, 2, 0};
const VcoreHandler kVcoreSendNte = {"VCORE_SendNte", kNteRows, 2, 0};
const VcoreHandler kVcoreSetRtpSsrcHeader = {"VCORE_SetRtpSsrcHeader", kSsrcRows, 2, 0};

i32 VDSP_SetConnDestIpUdp(u32 conId, u32 destIp, u16 destPort, const VdspRequest* req)
{
    if (!VDSP_ApiStarted("VDSP_SetConnDestIpUdp"))
        return VDSP_STATUS_NOT_INIT;
    i32 st;
    char bad[64];
    // The text is built before the lookup because it contains the id. It fits: 44 characters, at
    // most 11 for the number, the newline and the terminator make 57 of 64 bytes.
    std::snprintf(bad, sizeof bad, "VDSP_SetConnDestIpUdp:Invalid connection id:%d\n", (int)conId);
    VdspChannel* ch = VDSP_ApiConnection(conId, bad, "VDSP_SetConnDestIpUdp: Device not up\n", &st);
    if (!ch)
        return st;
    AddrOp op{destIp, destPort, 0, 1};
    return run(ch, &kVcoreSetSrcDestConIpUdp, &op, sizeof op, 0, req);
}

// The third argument is ignored: the source address in the header comes from the device.
i32 VDSP_SetConnSrcUdp(u32 conId, u16 srcPort, u32, const VdspRequest* req)
{
    if (!VDSP_ApiStarted("VDSP_SetConnSrcUdp"))
        return VDSP_STATUS_NOT_INIT;
    i32 st;
    VdspChannel* ch =
        VDSP_ApiConnection(conId, "VDSP_SetConnSrcUdp:Invalid connection id\n", "VDSP_SetSrcUdp: Device not up\n", &st);
    if (!ch)
        return st;
    AddrOp op{0, 0, srcPort, 0};
    return run(ch, &kVcoreSetSrcDestConIpUdp, &op, sizeof op, 0, req);
}

i32 VDSP_SetCodecType(u32 conId, u32 codec, const VdspRequest* req)
{
    if (!VDSP_ApiStarted("VDSP_SetCodecType"))
        return VDSP_STATUS_NOT_INIT;
    i32 st;
    VdspChannel* ch = VDSP_ApiConnection(conId, "VDSP_SetCodecType:Invalid connection id\n",
                                         "VDSP_SetCodecType: Device not up\n", &st);
    if (!ch)
        return st;
    // This limit also protects codecStart, which uses the codec as an index without testing it
    // again.
    if (codec >= VDSP_CODEC_ROWS) {
        API_ERR("VDSP_SetCodecType: Invalid codec vlue\n");
        return VDSP_STATUS_INVALID_PARAM;
    }
    const VdspCodecRow* row = codecRow(ch, codec);
    if (!row || !row->supported) {
        API_ERR("VDSP_SetCodecType: Codec %u not supported on device %u of type %u\n", codec, ch->device->deviceId,
                (unsigned)ch->device->deviceType);
        return VDSP_STATUS_INVALID_PARAM;
    }
    CodecOp op{codec, 0, 0};
    return run(ch, &kVcoreSetCodecType, &op, sizeof op, 0, req);
}

i32 VDSP_SetPacketInterval(u32 conId, u8 intervalMs, const VdspRequest* req)
{
    if (!VDSP_ApiStarted("VDSP_SetPacketInterval"))
        return VDSP_STATUS_NOT_INIT;
    VdspChannel* ch = DMGR_GetConnection(conId);
    if (!ch) {
        API_ERR("VDSP_SetPacketInterval:Invalid connection id %u\n", conId);
        return VDSP_ERR_INVALID_CONNID;
    }
    if (!VDSP_ApiDeviceUp(ch->device)) {
        API_ERR("VDSP_SetPacketInterval: Device %u not up\n", ch->device->deviceId);
        return VDSP_STATUS_DEVICE_NOT_UP;
    }
    // General rule: 5 or a multiple of 10, so 15 and 0 fail, while 5, 10 and 250 pass.
    bool ok = intervalMs == 5 || (intervalMs != 0 && intervalMs % 10 == 0);
    const VdspDeviceConfig* cfg = DMGR_GetVDSPDeviceConfig(ch->device->deviceType);
    if (ok && cfg) {
        const VdspVoipParams* p = voip(ch);
        // A channel that is not VoIP gets an index past the table and so no row. Only the general
        // rule applies to it here, and intervalStart refuses the request later.
        u32 codec = p ? p->codec : VDSP_CODEC_ROWS;
        const VdspCodecRow* row = codec < VDSP_CODEC_ROWS ? &cfg->codecs[codec] : nullptr;
        // A codec with ranges must also match one of them; at most two are read. With ranges 10 to
        // 30 and 60 to 60, an interval of 20 passes while 40 and 5 fail, though both meet the
        // general rule. A row without ranges adds no limit.
        if (row && row->ranges > 0) {
            bool in = false;
            for (u32 i = 0; i < row->ranges && i < 2; i++)
                in = in || (intervalMs >= row->range[i].minMs && intervalMs <= row->range[i].maxMs);
            ok = in;
        }
    }
    if (!ok) {
        API_ERR("VDSP_SetPacketInterval: Conn %u - Invalid Pkt. interval: %u\n", conId, (unsigned)intervalMs);
        return VDSP_STATUS_INVALID_PARAM;
    }
    // Tested after the interval, so with an unknown device type a bad interval is still reported
    // as a bad parameter.
    if (!cfg) {
        API_ERR("VDSP_SetPacketInterval:Device type for this conn. id is invalid \n");
        return VDSP_ERR_INVALID_CONNID;
    }
    // switched starts at 0, and intervalStart sets it only when it turns the voice off.
    IntervalOp op{intervalMs, 0, 0};
    return run(ch, &kVcoreSetPacketInterval, &op, sizeof op, 0, req);
}

i32 VDSP_SetPayloadType(u32 conId, u32 codec, u8 payloadType, u8 direction, const VdspRequest* req)
{
    if (!VDSP_ApiStarted("VDSP_SetPayloadType"))
        return VDSP_STATUS_NOT_INIT;
    i32 st;
    VdspChannel* ch = VDSP_ApiConnection(conId, "VDSP_SetPayloadType:Invalid connection id\n",
                                         "VDSP_SetPayloadType: Device not up\n", &st);
    if (!ch)
        return st;
    if (codec > 31) {
        API_ERR("VDSP_SetPayloadType: Invalid Codec type,Codec = %d\n", (int)codec);
        return VDSP_STATUS_INVALID_PARAM;
    }
    if (direction > 2) {
        API_ERR("VDSP_SetPayloadType: Invalid Dir,eDir = %d\n", (int)direction);
        return VDSP_STATUS_INVALID_PARAM;
    }
    // Beyond the fixed limit of 31 above, the row lookup holds the codec inside the table. ptDone
    // depends on that when it writes payloadType.
    const VdspCodecRow* row = codecRow(ch, codec);
    if (!row || !row->supported) {
        API_ERR("VDSP_SetPayloadType: Codec %u not supported on device %u of type %u\n", codec, ch->device->deviceId,
                (unsigned)ch->device->deviceType);
        return VDSP_STATUS_INVALID_PARAM;
    }
    PtOp op{codec, row->dspCode, payloadType, direction};
    return run(ch, &kVcoreSetPayloadType, &op, sizeof op, 0, req);
}

i32 VDSP_EchoCancellorReset(u32 conId, const VdspRequest* req)
{
    if (!VDSP_ApiStarted("VDSP_EchoCancellorReset"))
        return VDSP_STATUS_NOT_INIT;
    i32 st;
    VdspChannel* ch = VDSP_ApiConnection(conId, "VDSP_EchoCancellorReset:Invalid connection id\n",
                                         "VDSP_EchoCancellorReset: Device not up\n", &st);
    return ch ? run(ch, &kVcoreEchoCancellorReset, nullptr, 0, 0, req) : st;
}

i32 VDSP_SendNteEvent(u32 conId, u32 event, u16 second, u16 third, u32 event2, u16 fifth, const VdspRequest* req)
{
    if (!VDSP_ApiStarted("VDSP_SendNteEvent"))
        return VDSP_STATUS_NOT_INIT;
    i32 st;
    VdspChannel* ch = VDSP_ApiConnection(conId, "VDSP_SendNteEvent:Invalid connection id\n",
                                         "VDSP_SendNteEvent: Device not up\n", &st);
    if (!ch)
        return st;
    // The order differs from the parameter list. Called with 1, 2, 3, 4, 5 after the connection
    // id, the function passes 1, 4, 2, 5, 3 on to VCORE_SendNteCmd.
    NteOp op{event, event2, second, fifth, third};
    return run(ch, &kVcoreSendNte, &op, sizeof op, 0, req);
}

i32 VDSP_SetRtpSsrcHeader(u32 conId, u32 ssrc, const VdspRequest* req)
{
    if (!VDSP_ApiStarted("VDSP_SetRtpSsrcHeader"))
        return VDSP_STATUS_NOT_INIT;
    i32 st;
    VdspChannel* ch = VDSP_ApiConnection(conId, "VDSP_SetRtpSsrcHeader:Invalid connection id\n",
                                         "VDSP_SetRtpSsrcHeader: Device not up\n", &st);
    // Size 0 makes run store the SSRC in opData itself, where ssrcSend reads it back without a
    // heap copy.
    return ch ? run(ch, &kVcoreSetRtpSsrcHeader, nullptr, 0, ssrc, req) : st;
}
