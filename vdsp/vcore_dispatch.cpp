// What the DSP sends, on the receive thread: responses matched to the channel that waits for
// them, events decoded into codes and records for the connection's, device's or library's
// callback. Every field is read only within the message that arrived; a message too short
// for what its code reads is dropped.
#include <cstdlib>
#include <cstring>

#include "vdsp/ut_log.h"
#include "vdsp/vcore.h"
#include "vdsp/vcore_media.h"
#include "vdsp/vdsp_upcalls.h"

#define VCORE_TRACE(...) UT_LOG(UT_MOD_ENGINE, 1, __VA_ARGS__)

namespace {

u16 w(const GtlMsg* m, u32 at) { return (u16)(m->fifo[at] | m->fifo[at + 1] << 8); }
u32 pair(const GtlMsg* m, u32 hi, u32 lo) { return (u32)w(m, hi) << 16 | w(m, lo); }

bool hostOrder(const GtlMsg* m) { return (m->flags & GTL_MSG_HOST_ORDER) != 0; }
u8 classOf(const GtlMsg* m) { return hostOrder(m) ? m->fifo[3] : m->fifo[2]; }
u8 typeOf(const GtlMsg* m) { return hostOrder(m) ? m->fifo[2] : m->fifo[3]; }
u8 indexOf(const GtlMsg* m) { return hostOrder(m) ? m->fifo[1] : m->fifo[0]; }

constexpr u32 kHeader = 6; // length, index, type, class, function code

constexpr u16 kLinkEvent = 0x9333;
constexpr u16 kCallerIdGenDone = 0x803D;
constexpr u16 kRecordData = 0x9402;
constexpr u16 kPlayData = 0x9403;
constexpr u16 kErrorEvent = 0x0000;
constexpr u16 kDeviceLevelChannel = 0xFFFE;

void advanceIndex(VdspChannel* ch)
{
    ch->seqIndex = (u8)(ch->seqIndex + 1);
    if (ch->seqIndex == 0)
        ch->seqIndex = 1;
}

// Runs the channel's front request with the message, under the handler guard.
void deliver(VdspChannel* ch, GtlMsg* msg)
{
    VcoreRequest* front = VCORE_FrontRequest(ch);
    if (!front) {
        UT_LOG(UT_MOD_ENGINE, 4, "VCORE_ProcessResposne: Request not found for Chnl %d\n", (int)ch->mspChannel);
        return;
    }
    VCORE_LockHandler(ch);
    if (VCORE_FrontRequest(ch) == front)
        VCORE_RunHandler(ch, msg);
    VCORE_UnlockHandler(ch);
}

// The event table: function code, event code and the bytes of the message the code reads.
typedef void (*FillFn)(const VdspChannel* ch, const GtlMsg* m, VdspEventRecord* r);

void fillDevice(const VdspChannel* ch, const GtlMsg* m, VdspEventRecord* r)
{
    r->device = {ch->device->deviceId, pair(m, 10, 8)};
}
void fillTone(const VdspChannel* ch, const GtlMsg* m, VdspEventRecord* r)
{
    r->tone = {ch->uiConId, w(m, 8), w(m, 14), pair(m, 12, 10)};
}
void fillWord(const VdspChannel* ch, const GtlMsg* m, VdspEventRecord* r) { r->word = {ch->uiConId, w(m, 8)}; }
void fillWord32(const VdspChannel* ch, const GtlMsg* m, VdspEventRecord* r) { r->value = {ch->uiConId, w(m, 8)}; }
void fillPair(const VdspChannel* ch, const GtlMsg* m, VdspEventRecord* r) { r->value = {ch->uiConId, pair(m, 10, 8)}; }
void fillConn(const VdspChannel* ch, const GtlMsg*, VdspEventRecord* r) { r->conn = {ch->uiConId}; }
void fill8020(const VdspChannel* ch, const GtlMsg* m, VdspEventRecord* r)
{
    r->e8020 = {ch->uiConId, pair(m, 8, 10), w(m, 12), pair(m, 16, 18), w(m, 14)};
}
void fillCallerId(const VdspChannel* ch, const GtlMsg* m, VdspEventRecord* r)
{
    r->callerId = {ch->uiConId, w(m, 8), m->fifo[11], m->fifo + 10, (u16)(m->fifoSize - 10)};
}
void fillRemote(const VdspChannel* ch, const GtlMsg* m, VdspEventRecord* r)
{
    u16 v = w(m, 8);
    r->remote = {ch->uiConId, (u8)(v >> 8), (u8)v, w(m, 10)};
}
void fillError(const VdspChannel* ch, const GtlMsg* m, VdspEventRecord* r)
{
    bool dev = w(m, 12) == kDeviceLevelChannel;
    r->error = {(u8)(dev ? 1 : 0), dev ? ch->device->deviceId : (u32)w(m, 12), w(m, 8), m->fifo[10], w(m, 14),
                pair(m, 26, 24)};
}
void fillRaw(const VdspChannel* ch, const GtlMsg* m, VdspEventRecord* r)
{
    VdspEvtRaw& e = r->raw;
    e.supervisor = ch->mspChannel == DMGR_SUPERVISOR ? 1 : 0;
    e.id = ch->uiConId;
    e.index = m->fifo[1];
    e.cls = m->fifo[3];
    e.type = m->fifo[2];
    e.fcode = w(m, 4);
    u32 count = (m->fifoSize - kHeader) / 2;
    if (count > VDSP_EVENT_MAX_WORDS)
        count = VDSP_EVENT_MAX_WORDS;
    e.count = (u16)count;
    for (u32 i = 0; i < count; i++)
        e.words[i] = w(m, kHeader + 2 * i);
}

struct EventRow {
    u16 fcode;
    i16 word8; // the value of word 8 that selects the row, or -1 for any
    VdspEventCode code;
    u32 need; // bytes of the message that the fields read
    FillFn fill;
    const char* name;
};

const EventRow kEvents[] = {
    {0x9305, -1, VDSP_DEVICE_EVENT, 12, fillDevice, "device event"},
    {0x800D, -1, VDSP_TONE_DETECT_EVENT, 16, fillTone, "tone detected"},
    {0x8010, -1, VDSP_TONE_GEN_CMPLT_EVENT, 10, fillWord, "tone generation complete"},
    {0x800F, -1, VDSP_EVENT_800F, 10, fillWord32, "0x800F"},
    {0x800E, -1, VDSP_EVENT_800E, 12, fillPair, "0x800E"},
    {0x8027, -1, VDSP_EVENT_8027, 12, fillPair, "0x8027"},
    {0x801F, -1, VDSP_EVENT_801F, 6, fillConn, "0x801F"},
    {0x8020, -1, VDSP_EVENT_8020, 20, fill8020, "0x8020"},
    {kCallerIdGenDone, -1, VDSP_CALLERID_GEN_EVENT, 10, fillWord, "caller-ID generation done"},
    {0x8017, 0x40, VDSP_EVENT_8017_A, 10, fillWord, "0x8017/0x40"},
    {0x8017, 0x44, VDSP_EVENT_8017_A, 10, fillWord, "0x8017/0x44"},
    {0x8017, 0x45, VDSP_EVENT_8017_A, 10, fillWord, "0x8017/0x45"},
    {0x8017, 0x46, VDSP_EVENT_8017_B, 10, fillWord, "0x8017/0x46"},
    {0x8017, 0x47, VDSP_EVENT_8017_B, 10, fillWord, "0x8017/0x47"},
    {0x8017, 0x48, VDSP_EVENT_8017_B, 10, fillWord, "0x8017/0x48"},
    {0x80AD, -1, VDSP_CALLERID_DETECT_EVENT, 12, fillCallerId, "Caller Id Detection Event (CNDRXMSG)"},
    {0x805C, -1, VDSP_REMOTE_DETECT_EVENT, 12, fillRemote, "Remote Detection Event (REMDET)"},
    {kErrorEvent, -1, VDSP_ERROR_EVENT, 28, fillError, "error event"},
};

const EventRow kRawEvent = {0, -1, VDSP_UNDEFINED_EVENT, kHeader, fillRaw, "undefined event"};

const EventRow* eventRow(const GtlMsg* m)
{
    u16 f = w(m, 4);
    for (const EventRow& r : kEvents) {
        if (r.fcode != f)
            continue;
        if (r.word8 < 0)
            return &r;
        if (m->fifoSize >= 10 && w(m, 8) == (u16)r.word8)
            return &r;
    }
    return &kRawEvent;
}

} // namespace

bool VCORE_DecodeEvent(const VdspChannel* ch, const GtlMsg* msg, VdspEventCode* code, VdspEventRecord* rec)
{
    if (!ch || !msg || !msg->fifo || msg->fifoSize < kHeader)
        return false;
    const EventRow* row = eventRow(msg);
    if (msg->fifoSize < row->need) {
        UT_ErrorLog(UT_MOD_ENGINE, "VCORE_ProcessEvent: %s of %u bytes is too short, dropped\n", row->name,
                    (unsigned)msg->fifoSize);
        return false;
    }
    if (row->code == VDSP_CALLERID_DETECT_EVENT)
        VCORE_TRACE("Caller Id Detection Event (CNDRXMSG)\n");
    else if (row->code == VDSP_REMOTE_DETECT_EVENT)
        VCORE_TRACE("Remote Detection Event (REMDET)\n");
    std::memset(rec, 0, sizeof *rec);
    row->fill(ch, msg, rec);
    *code = row->code;
    return true;
}

i32 VCORE_GTLReadCallback(u32 deviceId, GtlMsg* msg)
{
    if (!msg || !msg->fifo) {
        UT_ErrorLog(UT_MOD_ENGINE, "Exit VCORE_GTLReadCallback pstMsg is NULL\n");
        return 0;
    }
    VCORE_DumpGTLMsg(msg, 0);
    if (!(msg->flags & GTL_MSG_VALID)) {
        UT_ErrorLog(UT_MOD_ENGINE, "Invalid Message from GTL -> msg_id = 0x%X\n", msg->flags);
        VCORE_CountFrame(1);
        return 0;
    }
    VCORE_CountFrame(0);
    if (msg->fifoSize < kHeader) {
        UT_ErrorLog(UT_MOD_ENGINE, "VCORE_GTLReadCallback: message of %u bytes dropped\n", (unsigned)msg->fifoSize);
        return 0;
    }
    u8 cls = classOf(msg), type = typeOf(msg);
    if (cls == MSP_CLASS_BOOT || cls == MSP_CLASS_SUPERVISOR)
        VCORE_ProcessResponse(deviceId, msg);
    else if (type == MSP_TYPE_EVENT || type == MSP_TYPE_ALERT)
        VCORE_ProcessEvent(deviceId, msg);
    else
        VCORE_ProcessResponse(deviceId, msg);
    return 0;
}

namespace {

// A pin held for the rest of a scope.
struct Pinned {
    VdspChannel* ch;
    explicit Pinned(VdspChannel* c) : ch(c) {}
    ~Pinned()
    {
        if (ch)
            VCORE_UnpinChannel(ch);
    }
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
};

// passed: the event path hands over one of its events that a request waits for (caller-ID
// done, record and play data): it goes to the front request without an index check.
void processResponse(u32 deviceId, GtlMsg* msg, bool passed)
{
    if (!msg)
        return;
    if (vp_gtlReadCB(deviceId, msg) != 0 && msg->fifo)
        return;
    VdspChannel* ch = VCORE_PinChannel(deviceId, msg->channel);
    if (!ch && msg->channel == 0) {
        VdspDevice* dev = DMGR_GetDevice(deviceId);
        if (dev && (dev->state <= 2 || dev->state == 5))
            ch = VCORE_PinChannel(deviceId, DMGR_SUPERVISOR);
    }
    Pinned pin(ch);
    if (!ch || !ch->seqGuard) {
        UT_ErrorLog(UT_MOD_ENGINE, "Exit VCORE_ProcessResposne->Chnl not found Dev=%u,Ch=%u\n", deviceId, msg->channel);
        return;
    }
    // The time-out and the terminator have claimed the wait already (index and timer).
    if (VCORE_IsTimeoutMessage(msg) || VCORE_IsRecPlayTerminatorMsg(msg)) {
        deliver(ch, msg);
        return;
    }
    if (!msg->fifo || msg->fifoSize < kHeader)
        return;
    u8 type = typeOf(msg);
    if (!(passed && (type == MSP_TYPE_EVENT || type == MSP_TYPE_INDICATION))) {
        u8 index = indexOf(msg);
        u16 fcode = w(msg, 4);
        UT_SemWait(ch->seqGuard, UT_WAIT_FOREVER);
        // Only the answer to the command in flight: same index and function code. An index
        // of 0, or one that happens to match, on an alert, a "supervisor ready" or an
        // answer to someone else's command ends nothing, nor does an event or indication.
        bool match = ch->awaiting && type != MSP_TYPE_EVENT && type != MSP_TYPE_INDICATION && index == ch->awaitIndex &&
                     (ch->awaitFcode == VCORE_AWAIT_ANY_FCODE || fcode == ch->awaitFcode);
        if (!match) {
            u8 expected = ch->seqIndex;
            UT_SemPost(ch->seqGuard);
            if (index != 0 && index != expected)
                UT_LOG(UT_MOD_ENGINE, 4, "Exit VCORE_ProcessResposne Retransmitted response %d %d for Chnl %d\n",
                       expected, index, (int)ch->mspChannel);
            else
                UT_LOG(UT_MOD_ENGINE, 4, "VCORE_ProcessResposne: Request not found for Chnl %d\n", (int)ch->mspChannel);
            return;
        }
        ch->awaiting = 0;
        UT_StopTimer(ch->respTimer);
        advanceIndex(ch);
        UT_SemPost(ch->seqGuard);
    }
    deliver(ch, msg);
}

} // namespace

void VCORE_ProcessResponse(u32 deviceId, GtlMsg* msg) { processResponse(deviceId, msg, false); }

void VCORE_ProcessEvent(u32 deviceId, GtlMsg* msg)
{
    VCORE_TRACE("VCORE_ProcessEvent Entry Dev = %u\n", deviceId);
    if (!msg || !msg->fifo || msg->fifoSize < kHeader)
        return;
    u16 fcode = w(msg, 4);
    VdspChannel* ch;
    if (fcode == kErrorEvent) {
        if (msg->fifoSize < 14)
            return;
        u16 at = w(msg, 12);
        ch = VCORE_PinChannel(deviceId, at == kDeviceLevelChannel ? DMGR_SUPERVISOR : at);
    } else {
        ch = VCORE_PinChannel(deviceId, msg->channel);
    }
    Pinned pin(ch);
    if (!ch || !ch->seqGuard)
        return;
    // A fax tone or remote detection that an armed voice connection switches over on goes
    // no further.
    if (VCORE_CheckAutoT38(ch, msg))
        return;

    if (fcode == kCallerIdGenDone) {
        // The answer of a caller-ID generation that waits for it; any other request in front
        // must not take it for its own answer, so an unsolicited one goes to nobody.
        UT_SemWait(ch->seqGuard, UT_WAIT_FOREVER);
        bool awaited = ch->awaiting && ch->awaitFcode == kCallerIdGenDone;
        if (awaited)
            msg->fifo[1] = ch->seqIndex;
        UT_SemPost(ch->seqGuard);
        if (awaited)
            processResponse(deviceId, msg, true);
        else
            UT_LOG(UT_MOD_ENGINE, 4, "VCORE_ProcessResposne: Request not found for Chnl %d\n", (int)ch->mspChannel);
    } else if (fcode == kRecordData || fcode == kPlayData) {
        if (ch->recPlayOp != 0)
            processResponse(deviceId, msg, true);
        return;
    } else if (fcode == kLinkEvent) {
        if (msg->fifoSize >= 10)
            Check_Link_Staus(w(msg, 8) != 0 ? 1 : 0);
        else
            UT_ErrorLog(UT_MOD_ENGINE, "VCORE_ProcessEvent: link event of %u bytes\n", (unsigned)msg->fifoSize);
    }

    VdspEventRecord* rec = static_cast<VdspEventRecord*>(calloc(1, sizeof(VdspEventRecord)));
    if (!rec) {
        UT_ErrorLog(UT_MOD_ENGINE, "VCORE_ProcessEvent: Allocation of pvData Failed\n");
        return;
    }
    VdspEventCode code;
    if (VCORE_DecodeEvent(ch, msg, &code, rec)) {
        VdspEventCallback cb = ch->eventCb;
        if (!cb && ch->device)
            cb = ch->device->eventCb;
        if (!cb)
            cb = pfnEventCallback_g;
        if (cb) {
            VCORE_TRACE("VCORE_ProcessEvent Calling event CB Code = %u\n", (unsigned)code);
            cb(code, rec);
        }
    }
    free(rec);
    VCORE_TRACE("VCORE_ProcessEvent Exit\n");
}
