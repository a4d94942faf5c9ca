// Record and play: the handlers, the frame collector and the API functions. While a
// recording runs its request waits at the front of the channel's queue for the DSP's data
// events (the dispatch passes them while the channel's record-and-play state is set); the
// duration timer ends it with the engine's terminator.
#include "vdsp/vcore_recplay.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vdsp/dmgr.h"
#include "vdsp/mspcmds.h"
#include "vdsp/ut_log.h"
#include "vdsp/ut_timer.h"
#include "vdsp/vcore_cmd.h"
#include "vdsp/vdsp_api_frame.h"

#define RP_TRACE(...) UT_LOG(UT_MOD_ENGINE, 2, __VA_ARGS__)
#define API_ERR(...) UT_ErrorLog(UT_MOD_API, __VA_ARGS__)

namespace {

i32 sendCmd(VdspChannel* ch, u16 fcode, u16 w8, u16 w10)
{
    VcoreCmd c;
    VCORE_CmdInit(c, 12);
    VCORE_CmdPut16(c, 8, w8);
    VCORE_CmdPut16(c, 10, w10);
    return VCORE_CmdSend(ch, c, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG, fcode);
}

} // namespace

// ---- builders ----

i32 VCORE_SetChnlMode(VdspChannel* ch, u8 mode, u8 connCode, u8 sourceType, u8 zero, u8 reqCode)
{
    if (!ch)
        return VDSP_ERR_INVALID;
    return sendCmd(ch, MSP_FC_CHANNEL_MODE, (u16)(mode | (u32)connCode << 8),
                   (u16)((sourceType & 0xFu) | (zero & 0xFu) << 4 | (u32)reqCode << 8));
}

i32 VCORE_SetMediaHost(VdspChannel* ch, u8 mediaHost)
{
    if (!ch)
        return VDSP_ERR_INVALID;
    return sendCmd(ch, MSP_FC_MEDIA_HOST, mediaHost, 0);
}

i32 VCORE_SetFlowControl(VdspChannel* ch, u16 on)
{
    if (!ch)
        return VDSP_ERR_INVALID;
    return sendCmd(ch, MSP_FC_FLOW_CONTROL, on, 0);
}

i32 VCORE_SendData(VdspChannel* ch, u16 fcode, const u8* data, u32 length, u32 firstOfFrame)
{
    u32 at = firstOfFrame ? 12 : 8; // the first chunk of a frame: four zero bytes before the data
    if (!ch || (length && !data) || at + length > VDSP_PLAY_CHUNK ||
        (fcode != MSP_FC_SYNC_DATA && fcode != MSP_FC_SYNC_EOF))
        return VDSP_ERR_INVALID;
    VcoreCmd c;
    VCORE_CmdInit(c, at + length);
    if (length)
        std::memcpy(c.f + at, data, length);
    return VCORE_CmdSend(ch, c, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG, fcode);
}

i32 VCORE_SendDataInd(VdspChannel* ch, u16 fcode)
{
    if (!ch)
        return VDSP_ERR_INVALID;
    VcoreCmd ack;
    VCORE_CmdInit(ack, 12);
    GtlMsg m;
    std::memset(&m, 0, sizeof m);
    m.fifo = ack.f;
    i32 rc = VCORE_SetupCmdMsg(&m, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_INDICATION, fcode, 12);
    return rc != 0 ? rc : VCORE_SendIndToMsp(ch, &m);
}

namespace {

constexpr u32 kMinDataEvent = 17;
constexpr u32 kFirstChunkData = 240; // after four zero bytes
constexpr u32 kChunkData = 244;

u16 get16(const u8* p) { return (u16)(p[0] | p[1] << 8); }

struct RecPlayOp {
    u8 mediaHost;
    u8 connCode; // the DSP code of the connection's coding
    u8 zero;
    u8 sourceType;
    UtTimer* timer;
    u32 duration;
    u32 spare;
    u8* buffer;
    u32 size;
    u8* outBuffer;
    u32 outSize;
    VdspCompletionCallback frameHandler;
    u8 reqCode; // the DSP code of the requested coding
    // progress
    u32 filled;
    VcoreFrameBuf frame;
    u32 playPos;  // start of the frame being sent
    u32 framePos; // its bytes sent
    u16 chunkFcode;
};

RecPlayOp* opOf(VcoreRequest* r) { return static_cast<RecPlayOp*>(r->opData); }

// The duration timer names the channel by device and MSP channel; it ends only a running
// recording or playback.
void durationOver(uintptr_t arg)
{
    // Pinned and under its handler guard: a close on the receive thread cannot free it.
    VdspChannel* ch = VCORE_PinChannel((u32)(arg >> 16), (u16)(arg & 0xFFFF));
    if (!ch)
        return;
    VCORE_LockHandler(ch);
    if (!ch->closed && __atomic_load_n(&ch->recPlayOp, __ATOMIC_ACQUIRE) != 0)
        VCORE_RecPlayTerminator(ch);
    VCORE_UnlockHandler(ch);
    VCORE_UnpinChannel(ch);
}

i32 finish(VdspChannel* ch, VcoreRequest* req, i32 status)
{
    RecPlayOp* op = opOf(req);
    __atomic_store_n(&ch->recPlayOp, 0u, __ATOMIC_RELEASE);
    if (op) {
        if (op->timer)
            UT_DeleteTimer(op->timer);
        op->timer = nullptr;
        free(op->frame.buffer);
        op->frame.buffer = nullptr;
        req->resultData = nullptr;
        req->resultLength = op->filled; // bytes of frames in the caller's buffer
    }
    RP_TRACE("%s Completing req (state=%d status=%d conn=%u)\n", req->handler->name, (int)req->state, (int)status,
             ch->uiConId);
    req->status = status;
    VCORE_DoReqCompletion(ch, req, 1);
    return status;
}

i32 sent(VdspChannel* ch, VcoreRequest* req, i32 rc) { return rc == 0 ? 0 : finish(ch, req, rc); }

i32 checkCh(VdspChannel* ch, GtlMsg* msg, u16 fcode)
{
    return VCORE_CheckStatus(msg, ch->mspChannel, MSP_CLASS_CHANNEL, MSP_TYPE_CONFIG_RESP, fcode);
}

i32 channelMode(VdspChannel* ch, const RecPlayOp* op, u32 mode)
{
    if (mode == VDSP_REC_MODE_STOP)
        return VCORE_SetChnlMode(ch, VDSP_REC_MODE_STOP, 0, 0, 0, 0);
    return VCORE_SetChnlMode(ch, (u8)mode, op->connCode, op->sourceType, op->zero, op->reqCode);
}

void startTimer(VdspChannel* ch, RecPlayOp* op)
{
    op->timer = UT_CreateTimer();
    if (op->timer && op->duration)
        UT_StartTimer(op->timer, op->duration, durationOver, (uintptr_t)ch->device->deviceId << 16 | ch->mspChannel);
}

bool isDataEvent(const GtlMsg* msg)
{
    if (!msg || !msg->fifo || msg->fifoSize < 6 || !(msg->flags & GTL_MSG_HOST_ORDER))
        return false;
    u16 f = get16(msg->fifo + 4);
    return msg->fifo[2] == MSP_TYPE_EVENT && (f == MSP_FC_SYNC_DATA || f == MSP_FC_SYNC_EOF);
}

// The stop: channel mode 0, whose answer the given row checks.
i32 stop(VdspChannel* ch, VcoreRequest* req, u16 stopRow)
{
    __atomic_store_n(&ch->recPlayOp, 0u, __ATOMIC_RELEASE); // no data and no terminator any more
    req->state = (u16)(stopRow - 1);
    return sent(ch, req, channelMode(ch, opOf(req), VDSP_REC_MODE_STOP));
}

// ---- recording ----

i32 recFlow(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    if (msg || !opOf(req))
        return finish(ch, req, VDSP_ERR_INVALID);
    return sent(ch, req, VCORE_SetFlowControl(ch, 1));
}

i32 recMode(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    i32 st = checkCh(ch, msg, MSP_FC_FLOW_CONTROL);
    return st != 0 ? finish(ch, req, st) : sent(ch, req, channelMode(ch, opOf(req), VDSP_REC_MODE_RECORD));
}

i32 recStart(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    i32 st = checkCh(ch, msg, MSP_FC_CHANNEL_MODE);
    if (st != 0)
        return finish(ch, req, st);
    __atomic_store_n(&ch->recPlayOp, 1u, __ATOMIC_RELEASE);
    startTimer(ch, opOf(req));
    return 0; // the data events come now
}

bool stopCounted(VdspChannel* ch, bool play)
{
    UT_SemWait(ch->recPlayGuard, UT_WAIT_FOREVER);
    bool s = play ? ch->stopPlayCount >= ch->startPlayCount : ch->stopRecCount >= ch->startRecCount;
    UT_SemPost(ch->recPlayGuard);
    return s;
}

const u16 kRecStopRow = 5;

// One data event of the DSP: acknowledged with an indication of its own function code and
// joined into the frame; a whole frame goes to the frame handler, or into out (4-byte
// aligned, while it fits). 0, or the failure; full once out has no room for another frame.
i32 takeData(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg, u8* out, u32 outSize, bool& full)
{
    RecPlayOp* op = opOf(req);
    full = false;
    if (msg->fifoSize < kMinDataEvent) {
        UT_ErrorLog(UT_MOD_ENGINE, "Invalid SYNCDAT/SYNCEOF packet recieved\n");
        return 0;
    }
    i32 rc = VCORE_SendDataInd(ch, get16(msg->fifo + 4));
    if (rc != 0)
        return rc;
    rc = VCORE_HandleFrame(msg, &op->frame);
    if (rc != -1 && rc != 0)
        return rc;
    if (rc == 0) {
        u32 len = op->frame.fill;
        if (op->frameHandler) {
            op->frameHandler(ch->uiConId, VCORE_LEVEL_CONNECTION, 0, op->frame.buffer, len, req->requestId);
        } else if (out) {
            u32 room = outSize - op->filled;
            if (len <= room) {
                std::memcpy(out + op->filled, op->frame.buffer, len);
                u32 aligned = (len + 3u) & ~3u;
                op->filled += aligned <= room ? aligned : room;
            }
            full = len > room || outSize - op->filled < VDSP_FRAME_HEADER;
        }
        op->frame.fill = 0;
        op->frame.last = 0;
    }
    return 0;
}

i32 recData(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    RecPlayOp* op = opOf(req);
    req->state = 3; // this row again, unless it stops
    if (VCORE_IsRecPlayTerminatorMsg(msg))
        return stop(ch, req, kRecStopRow);
    if (!isDataEvent(msg))
        return 0; // nothing else is awaited here
    bool full = false;
    i32 rc = takeData(ch, req, msg, op->buffer, op->size, full);
    if (rc != 0)
        return finish(ch, req, rc);
    if (full || stopCounted(ch, false))
        return stop(ch, req, kRecStopRow);
    return 0;
}

i32 stopped(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg, bool play)
{
    if (VCORE_IsRecPlayTerminatorMsg(msg) || isDataEvent(msg)) {
        req->state = (u16)(req->state - 1); // late: the stop's answer is still to come
        return 0;
    }
    i32 st = checkCh(ch, msg, MSP_FC_CHANNEL_MODE);
    if (st == 0) {
        UT_SemWait(ch->recPlayGuard, UT_WAIT_FOREVER);
        u32& started = play ? ch->startPlayCount : ch->startRecCount;
        u32& stops = play ? ch->stopPlayCount : ch->stopRecCount;
        if (started > 0)
            started--;
        if (stops > 0)
            stops--;
        UT_SemPost(ch->recPlayGuard);
    }
    return finish(ch, req, st);
}

i32 recStopped(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg) { return stopped(ch, req, msg, false); }

// ---- playing ----

const u16 kPlayStopRow = 4;

// The next chunk of the buffer's frames: 1 sent, 0 no frame left, below 0 a failure.
i32 sendChunk(VdspChannel* ch, RecPlayOp* op)
{
    if (op->playPos + VDSP_FRAME_HEADER > op->size)
        return 0;
    const u8* f = op->buffer + op->playPos;
    u32 len = VDSP_FRAME_HEADER + get16(f + 6);
    static const u8 kZero[VDSP_FRAME_HEADER] = {};
    if (std::memcmp(f, kZero, sizeof kZero) == 0 || len > op->size - op->playPos)
        return 0; // the end of the recorded frames
    bool first = op->framePos == 0;
    u32 room = first ? kFirstChunkData : kChunkData;
    u32 n = len - op->framePos < room ? len - op->framePos : room;
    const u8* data = f + op->framePos;
    op->framePos += n;
    op->chunkFcode = op->framePos >= len ? (u16)MSP_FC_SYNC_EOF : (u16)MSP_FC_SYNC_DATA;
    if (op->framePos >= len) {
        op->playPos += (len + 3u) & ~3u; // frames lie 4-byte aligned, as recorded
        op->framePos = 0;
    }
    i32 rc = VCORE_SendData(ch, op->chunkFcode, data, n, first);
    return rc == 0 ? 1 : rc;
}

i32 playMode(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    if (msg || !opOf(req))
        return finish(ch, req, VDSP_ERR_INVALID);
    return sent(ch, req, channelMode(ch, opOf(req), VDSP_REC_MODE_PLAY));
}

// The next chunk to the DSP, whose answer the chunk row takes; the stop once the frames are
// sent or a stop was counted.
i32 nextChunk(VdspChannel* ch, VcoreRequest* req, u16 stopRow, u16 chunkRow)
{
    if (stopCounted(ch, true))
        return stop(ch, req, stopRow);
    i32 rc = sendChunk(ch, opOf(req));
    if (rc == 0)
        return stop(ch, req, stopRow);
    if (rc < 0)
        return finish(ch, req, rc);
    req->state = chunkRow;
    return 0;
}

i32 playNext(VdspChannel* ch, VcoreRequest* req) { return nextChunk(ch, req, kPlayStopRow, 2); }

i32 playStart(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    i32 st = checkCh(ch, msg, MSP_FC_CHANNEL_MODE);
    if (st != 0)
        return finish(ch, req, st);
    __atomic_store_n(&ch->recPlayOp, 2u, __ATOMIC_RELEASE);
    startTimer(ch, opOf(req));
    return playNext(ch, req);
}

i32 playChunk(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    if (VCORE_IsRecPlayTerminatorMsg(msg))
        return stop(ch, req, kPlayStopRow);
    i32 st = checkCh(ch, msg, opOf(req)->chunkFcode);
    return st != 0 ? finish(ch, req, st) : playNext(ch, req);
}

i32 playStopped(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg) { return stopped(ch, req, msg, true); }

// ---- converting: the input frames played to the DSP with media host 1, the converted frames
// it sends back collected as a recording is; the DSP sends a frame's conversion before the
// answer to the frame's last chunk, so the last answer ends the conversion ----

const u16 kConvStopRow = 5;
constexpr u8 kMediaHostConvert = 1;

i32 convHost(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    if (msg || !opOf(req))
        return finish(ch, req, VDSP_ERR_INVALID);
    return sent(ch, req, VCORE_SetMediaHost(ch, kMediaHostConvert));
}

i32 convMode(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    i32 st = checkCh(ch, msg, MSP_FC_MEDIA_HOST);
    return st != 0 ? finish(ch, req, st) : sent(ch, req, channelMode(ch, opOf(req), VDSP_REC_MODE_PLAY));
}

// the chunk row takes the chunk's answer and the converted frames
i32 convNext(VdspChannel* ch, VcoreRequest* req) { return nextChunk(ch, req, kConvStopRow, 3); }

i32 convStart(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    i32 st = checkCh(ch, msg, MSP_FC_CHANNEL_MODE);
    if (st != 0)
        return finish(ch, req, st);
    __atomic_store_n(&ch->recPlayOp, 2u, __ATOMIC_RELEASE);
    return convNext(ch, req);
}

i32 convChunk(VdspChannel* ch, VcoreRequest* req, GtlMsg* msg)
{
    RecPlayOp* op = opOf(req);
    if (VCORE_IsRecPlayTerminatorMsg(msg))
        return stop(ch, req, kConvStopRow);
    if (isDataEvent(msg)) {
        req->state = 3; // this row again
        bool full = false;
        i32 rc = takeData(ch, req, msg, op->outBuffer, op->outSize, full);
        if (rc != 0)
            return finish(ch, req, rc);
        return full ? stop(ch, req, kConvStopRow) : 0;
    }
    i32 st = checkCh(ch, msg, op->chunkFcode);
    return st != 0 ? finish(ch, req, st) : convNext(ch, req);
}

const VcoreStateRow kConvRows[] = {{"media host", convHost},
                                   {"channel mode convert", convMode},
                                   {"first chunk", convStart},
                                   {"chunk or converted frame", convChunk},
                                   {"stopped", playStopped}};

const VcoreStateRow kRecRows[] = {
    {"flow control", recFlow}, {"channel mode record", recMode}, {"recording", recStart},
    {"data", recData},         {"stopped", recStopped},
};
const VcoreStateRow kPlayRows[] = {
    {"channel mode play", playMode}, {"first chunk", playStart}, {"chunk", playChunk}, {"stopped", playStopped}};

// The DSP code of a codec number on the channel's device, or -1.
i32 codeOf(const VdspChannel* ch, u32 codec)
{
    const VdspDeviceConfig* cfg = DMGR_GetVDSPDeviceConfig(ch->device->deviceType);
    if (!cfg || codec >= VDSP_CODEC_ROWS || !cfg->codecs[codec].supported)
        return -1;
    return cfg->codecs[codec].dspCode;
}

// Codec numbers of G.711 by the companding law (0 A-law, 1 mu-law).
constexpr u32 kCodecAlaw = 8;
constexpr u32 kCodecUlaw = 0;
constexpr u8 kSourceTdm = 1;
constexpr u8 kSourceHost = 3; // a conversion's frames come from the host

// The connection of an API call, on a device that is up; nullptr with the call's code.
VdspChannel* upConnection(const char* name, u32 conId, i32& rc)
{
    char badId[64], notUp[64];
    std::snprintf(badId, sizeof badId, "%s:Invalid connection id\n", name);
    std::snprintf(notUp, sizeof notUp, "%s: Device is not up\n", name);
    i32 st;
    VdspChannel* ch = VDSP_ApiConnection(conId, badId, notUp, &st);
    if (!ch)
        rc = st;
    return ch;
}

// The filled operation goes to the channel as a request of the handler, its start counted
// (a conversion counts as a playback); the operation is freed when no request can be made.
i32 submitOp(VdspChannel* ch, u32 conId, const VcoreHandler* handler, RecPlayOp* op, const VdspRequest* req)
{
    VcoreRequest* r = VDSP_ApiNewRequest(conId, VCORE_LEVEL_CONNECTION, handler, req);
    if (!r) {
        free(op);
        return VDSP_STATUS_NO_MEMORY;
    }
    r->opData = op;
    UT_SemWait(ch->recPlayGuard, UT_WAIT_FOREVER);
    (handler == &kVcoreStartRecording ? ch->startRecCount : ch->startPlayCount)++;
    UT_SemPost(ch->recPlayGuard);
    return VDSP_ApiSubmit(ch, r);
}

i32 start(const char* name, bool play, u32 conId, u8 host, u8 coding, u8 source, u32 duration, const void* buffer,
          u32 size, VdspCompletionCallback handler, const VdspRequest* req)
{
    if (!VDSP_ApiStarted(name))
        return VDSP_STATUS_NOT_INIT;
    char line[128];
    if (!buffer && !handler) {
        std::snprintf(line, sizeof line, "%s:Pointer to buffer and frame handler function both are NULL\n", name);
        API_ERR("%s", line);
        return VDSP_STATUS_INVALID_PARAM;
    }
    const char* bad = nullptr;
    int value = 0;
    if (host > 1)
        bad = "Invalid MediaHost", value = host;
    else if (source < 1 || source > 3)
        bad = "Invalid Source type", value = source;
    else if (coding >= VDSP_CODEC_ROWS)
        bad = "Invalid coding scheme", value = coding;
    if (bad) {
        API_ERR("%s:%s %d\n", name, bad, value);
        return VDSP_STATUS_INVALID_PARAM;
    }
    i32 rc = 0;
    VdspChannel* ch = upConnection(name, conId, rc);
    if (!ch)
        return rc;
    i32 reqCode = codeOf(ch, coding);
    if (reqCode < 0) {
        API_ERR("%s:Invalid coding type for device\n", name);
        return VDSP_STATUS_INVALID_PARAM;
    }
    const VdspVoipParams* p =
        ch->channelType == VDSP_CHNL_VOIP ? static_cast<const VdspVoipParams*>(ch->params) : nullptr;
    u32 connCodec = p ? p->codec : kCodecAlaw;
    if (source == kSourceTdm && p)
        connCodec = p->stVceopt.o[7] == 0 ? kCodecAlaw : kCodecUlaw;
    i32 connCode = codeOf(ch, connCodec);
    RecPlayOp* op = static_cast<RecPlayOp*>(calloc(1, sizeof(RecPlayOp) + (play ? size : 0)));
    if (!op)
        return VDSP_STATUS_NO_MEMORY;
    op->mediaHost = host;
    op->connCode = (u8)(connCode < 0 ? 0 : connCode);
    op->sourceType = source;
    op->duration = duration;
    op->reqCode = (u8)reqCode;
    op->frameHandler = handler;
    op->size = buffer ? size : 0;
    if (play) {
        op->buffer = reinterpret_cast<u8*>(op + 1); // the library's copy, freed with the request
        std::memcpy(op->buffer, buffer, size);
    } else {
        op->buffer = static_cast<u8*>(const_cast<void*>(buffer));
    }
    return submitOp(ch, conId, play ? &kVcoreStartPlaying : &kVcoreStartRecording, op, req);
}

i32 stopCall(const char* name, u32 conId, bool play)
{
    if (!VDSP_ApiStarted(name))
        return VDSP_STATUS_NOT_INIT;
    i32 rc = 0;
    VdspChannel* ch = upConnection(name, conId, rc);
    if (!ch)
        return rc;
    UT_SemWait(ch->recPlayGuard, UT_WAIT_FOREVER);
    u32& starts = play ? ch->startPlayCount : ch->startRecCount;
    u32& stops = play ? ch->stopPlayCount : ch->stopRecCount;
    bool running = stops < starts;
    if (running)
        stops++;
    UT_SemPost(ch->recPlayGuard);
    if (!running) {
        API_ERR(play ? "VDSP_StopPlaying: No Start_Playing called w.r.t. to stop playing\n"
                     : "VDSP_StopRecording: No start recording called w.r.t. to stop recording\n");
        return play ? VDSP_STATUS_NO_PLAYBACK : VDSP_STATUS_NO_RECORDING;
    }
    return 0;
}

} // namespace

const VcoreHandler kVcoreStartRecording = {"VCORE_StartRecording", kRecRows, 5, 0};
const VcoreHandler kVcoreStartPlaying = {"VCORE_StartPlaying", kPlayRows, 4, 0};
const VcoreHandler kVcoreConvertHostSpeechData = {"VCORE_ConvertHostSpeechData", kConvRows, 5, 0};

i32 VCORE_HandleFrame(const GtlMsg* msg, VcoreFrameBuf* frame)
{
    UT_LOG(UT_MOD_ENGINE, 1, "VCORE_HandleFrame: Entry\n");
    // A frame's first chunk must reach its header's length word (fifo byte 18).
    if (!msg || !msg->fifo || !frame || msg->fifoSize < (frame->fill == 0 ? 20u : 8u))
        return VDSP_ERR_INVALID;
    u16 fcode = get16(msg->fifo + 4);
    // The first chunk of a frame has four zero bytes before it; its header names the size.
    u32 from = frame->fill == 0 ? 12 : 8;
    if (!frame->buffer) {
        frame->size = get16(msg->fifo + 18) + VDSP_FRAME_HEADER;
        frame->buffer = static_cast<u8*>(malloc(frame->size));
        if (!frame->buffer) {
            UT_ErrorLog(UT_MOD_ENGINE, "VCORE_HandleFrame: No Memeory available\n");
            return VDSP_ERR_NO_MEMORY;
        }
    } else if (frame->fill == 0) {
        u32 want = get16(msg->fifo + 18) + VDSP_FRAME_HEADER;
        if (want > frame->size) {
            u8* b = static_cast<u8*>(realloc(frame->buffer, want));
            if (!b) {
                UT_ErrorLog(UT_MOD_ENGINE, "VCORE_HandleFrame: No Memeory available\n");
                return VDSP_ERR_NO_MEMORY;
            }
            frame->buffer = b;
            frame->size = want;
        }
    }
    u32 n = msg->fifoSize > from ? msg->fifoSize - from : 0;
    if (n > frame->size - frame->fill)
        n = frame->size - frame->fill; // never past the frame the header announced
    UT_LOG(UT_MOD_ENGINE, 1, "fifo size = %d Frame len = %d frame bufflen = %d pstMsg->fifo[0] = %d\n",
           (int)msg->fifoSize, (int)n, (int)frame->size, (int)msg->fifo[0]);
    std::memcpy(frame->buffer + frame->fill, msg->fifo + from, n);
    frame->fill += n;
    if (fcode == MSP_FC_SYNC_EOF) {
        frame->last = 1;
        return 0;
    }
    frame->last = 0;
    return -1;
}

i32 VDSP_StartRecording(u32 conId, u8 mediaHost, u8 coding, u8 sourceType, u32 durationS, void* buffer, u32 size,
                        VdspCompletionCallback frameHandler, const VdspRequest* req)
{
    return start("VDSP_StartRecording", false, conId, mediaHost, coding, sourceType, durationS, buffer, size,
                 frameHandler, req);
}

i32 VDSP_StopRecording(u32 conId) { return stopCall("VDSP_StopRecording", conId, false); }

i32 VDSP_StartPlaying(u32 conId, u8 mediaHost, u8 coding, u8 sourceType, u32 durationS, const void* buffer, u32 size,
                      const VdspRequest* req)
{
    return start("VDSP_StartPlaying", true, conId, mediaHost, coding, sourceType, durationS, buffer, size, nullptr,
                 req);
}

i32 VDSP_StopPlaying(u32 conId) { return stopCall("VDSP_StopPlaying", conId, true); }

i32 VDSP_ConvertHostSpeechData(u32 conId, const void* input, u32 inputSize, u8 inputCoding, void* output,
                               u32 outputSize, u8 outputCoding, const VdspRequest* req)
{
    const char* name = "VDSP_ConvertHostSpeechData";
    if (!VDSP_ApiStarted(name))
        return VDSP_STATUS_NOT_INIT;
    i32 rc = 0;
    VdspChannel* ch = upConnection(name, conId, rc);
    if (!ch)
        return rc;
    // The codings index the device's codec table and the buffers are read and written whole:
    // neither may be missing.
    i32 inCode = inputCoding < VDSP_CODEC_ROWS ? codeOf(ch, inputCoding) : -1;
    i32 outCode = outputCoding < VDSP_CODEC_ROWS ? codeOf(ch, outputCoding) : -1;
    if (inCode < 0 || outCode < 0 || !input || !inputSize || !output || outputSize < VDSP_FRAME_HEADER) {
        API_ERR("VDSP_ConvertHostSpeechData:Invalid coding or buffer\n");
        return VDSP_STATUS_INVALID_PARAM;
    }
    RecPlayOp* op = static_cast<RecPlayOp*>(calloc(1, sizeof(RecPlayOp) + inputSize));
    if (!op)
        return VDSP_STATUS_NO_MEMORY;
    op->mediaHost = kMediaHostConvert;
    op->connCode = (u8)inCode;
    op->reqCode = (u8)outCode;
    op->sourceType = kSourceHost;
    op->buffer = reinterpret_cast<u8*>(op + 1);
    std::memcpy(op->buffer, input, inputSize);
    op->size = inputSize;
    op->outBuffer = static_cast<u8*>(output);
    op->outSize = outputSize;
    std::memset(output, 0, outputSize); // the frames end where a zero header follows
    return submitOp(ch, conId, &kVcoreConvertHostSpeechData, op, req);
}
