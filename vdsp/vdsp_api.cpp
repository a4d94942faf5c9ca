// The library's API frame: the started check, the object and state checks, the heap copy of
// the arguments, the request record, and the blocking or callback completion.
#include "vdsp/vdsp_api.h"

#include "vdsp/vdsp_api_frame.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vdsp/dmgr.h"
#include "vdsp/mspcmds.h"
#include "vdsp/ut_log.h"
#include "vdsp/ut_timer.h"
#include "vdsp/vcore_conf.h"
#include "vdsp/vcore_conn.h"

// Gives callers the library's entry points and turns their calls into requests for the engine.
// Most calls pass the started check, find their object, test that its device is up, build a zeroed
// request with its operation data on the heap and hand it to submit. A request with a callback
// returns while it runs and then belongs to the engine; one without blocks, and its memory is
// freed here. VDSP_Init must succeed before the other calls do any work, and VDSP_Close takes the
// modules down again.
#define API_LOG(...) UT_LOG(UT_MOD_API, 1, __VA_ARGS__)
#define API_ERR(...) UT_ErrorLog(UT_MOD_API, __VA_ARGS__)

namespace {

// Non-zero only between a completed VDSP_Init and the end of VDSP_Close. It is written with
// release and read with acquire, so a thread that sees 1 also sees what the set-up wrote before
// it.
u32 g_started = 0;

bool started(const char* name)
{
    if (__atomic_load_n(&g_started, __ATOMIC_ACQUIRE))
        return true;
    // Printed directly and not logged, because the log module belongs to the parts that are not
    // yet set up.
    std::printf("%s: VDSP library not initialized.\n", name);
    return false;
}

// Returns a zeroed record or null when memory runs out. Without a caller record, or with one whose
// callback is null, the callback stays null, and submit takes that as a blocking call.
VcoreRequest* newRequest(u32 id, u8 level, const VcoreHandler* h, const VdspRequest* caller)
{
    VcoreRequest* r = static_cast<VcoreRequest*>(calloc(1, sizeof(VcoreRequest)));
    if (!r)
        return nullptr;
    r->id = id;
    r->handler = h;
    r->ucCmdLevel = level;
    if (caller) {
        r->requestId = caller->requestId;
        r->callback = caller->callback;
    }
    return r;
}

// Frees the result, the operation data and the record. Data marked opIsValue is a number stored in
// the pointer and must not reach free. Pointers inside the operation data are not followed, so
// their owner has to free them first.
void freeRequest(VcoreRequest* r)
{
    free(r->resultData);
    if (!r->opIsValue)
        free(r->opData);
    free(r);
}

// Hands the request to the engine and settles who frees it. Blocking: the request's final
// status, with everything freed here unless keep is given (the caller then reads and frees
// it). Callback mode: -68012 while it runs, else the engine's code.
i32 submit(VdspChannel* ch, VcoreRequest* r, VcoreRequest** keep = nullptr)
{
    // Read before the request is handed over: in callback mode it may already be finished and gone
    // when the call returns.
    bool callback = r->callback != nullptr;
    i32 rc = VCORE_ProcessRequest(ch, r);
    if (callback) {
        // Refused before queueing: only then the request is still ours.
        if (rc == VDSP_ERR_DESTROYING || (rc == VDSP_ERR_INVALID && !ch))
            freeRequest(r);
        return rc;
    }
    // A code of 0 means that the blocking request ran, so its own status is the result. Otherwise
    // the engine's code says why it did not.
    i32 st = rc == 0 ? r->status : rc;
    if (keep)
        *keep = r;
    else
        freeRequest(r);
    return st;
}

// A null device counts as not up, so callers can pass a channel's device without a test of their
// own.
bool deviceUp(const VdspDevice* dev) { return dev && dev->state == DMGR_DEV_UP; }

} // namespace

u32 VDSP_IsStarted() { return __atomic_load_n(&g_started, __ATOMIC_ACQUIRE); }

// This and the functions below hand the file's private helpers to other API sources, so that these
// follow the same rules for ownership and completion.
bool VDSP_ApiStarted(const char* name) { return started(name); }
VcoreRequest* VDSP_ApiNewRequest(u32 id, u8 level, const VcoreHandler* h, const VdspRequest* caller)
{
    return newRequest(id, level, h, caller);
}
void VDSP_ApiFreeRequest(VcoreRequest* r) { freeRequest(r); }
i32 VDSP_ApiSubmit(VdspChannel* ch, VcoreRequest* r) { return submit(ch, r); }
i32 VDSP_ApiSubmitKeep(VdspChannel* ch, VcoreRequest* r, VcoreRequest** keep) { return submit(ch, r, keep); }
bool VDSP_ApiDeviceUp(const VdspDevice* dev) { return deviceUp(dev); }

// Finds a connection that can take a request. *status is set on each path: 0 together with the
// channel, or the error together with null, so the caller can return it as it is.
VdspChannel* VDSP_ApiConnection(u32 conId, const char* badId, const char* notUp, i32* status)
{
    VdspChannel* ch = DMGR_GetConnection(conId);
    if (!ch) {
        API_ERR("%s", badId);
        *status = VDSP_ERR_INVALID_CONNID;
        return nullptr;
    }
    if (!deviceUp(ch->device)) {
        API_ERR("%s", notUp);
        *status = VDSP_STATUS_DEVICE_NOT_UP;
        return nullptr;
    }
    *status = 0;
    return ch;
}

SSem VDSP_InitStatisticsCounters()
{
    // The old semaphore must go before the block is cleared, because the clearing wipes its
    // handle.
    if (vdsp_stat.guard)
        UT_SemDestroy(vdsp_stat.guard);
    std::memset(&vdsp_stat, 0, sizeof vdsp_stat);
    // One unit makes the semaphore work as a mutual-exclusion lock around the counters.
    vdsp_stat.guard = UT_SemInit(1);
    return vdsp_stat.guard;
}

void VDSP_PrintStatistics()
{
    // Before the counters are set up there is no guard; the values are then printed without one.
    if (vdsp_stat.guard)
        UT_SemWait(vdsp_stat.guard, UT_WAIT_FOREVER);
    std::printf("vdsp_frames_completed=%u\n", vdsp_stat.vdsp_frames_completed);
    std::printf("vdsp_frames_queued=%u\n", vdsp_stat.vdsp_frames_queued);
    std::printf("api_frames_received=%u\n", vdsp_stat.api_frames_received);
    std::printf("api_error_frames_received=%u\n", vdsp_stat.api_error_frames_received);
    std::printf("api_frames_sent=%u\n", vdsp_stat.api_frames_sent);
    if (vdsp_stat.guard)
        UT_SemPost(vdsp_stat.guard);
}

// Brings the modules up from the bottom: utilities, transport, device manager, engine. The first
// failure is returned at once and the library stays marked as not started.
i32 VDSP_Init()
{
    if (VDSP_IsStarted()) {
        std::printf("VDSP_Init: VDSP library already initialized.\n");
        return VDSP_STATUS_ALREADY_INIT;
    }
    VDSP_InitStatisticsCounters();
    i32 rc = UT_Init();
    if (rc != 0) {
        // Printed directly because the log belongs to the module that has just failed. The later
        // failures can use the log.
        std::printf("UT_Init Module Failed to initialize\n");
        return rc;
    }
    // The transport is given the engine's read callback, which is how messages from the DSP reach
    // the requests.
    rc = GTL_Init(VCORE_GTLReadCallback);
    if (rc != 0) {
        API_ERR("Failed to initialize GTL Layer\n");
        return rc;
    }
    rc = DMGR_Init();
    if (rc != 0) {
        API_ERR("Failed to initilize DMGR Module\n");
        return rc;
    }
    rc = VCORE_Init();
    if (rc != 0) {
        API_ERR("Failed to initilize VCORE Module\n");
        return rc;
    }
    char stars[62];
    // 61 stars and the closing zero fill the 62 bytes exactly.
    std::memset(stars, '*', 61);
    stars[61] = 0;
    std::printf("\n%s\n%s\n%s\n", stars, VDSP_GetVersion(), stars);
    // Set last, so that no other call gets past its started check while a module is still being
    // set up.
    __atomic_store_n(&g_started, 1u, __ATOMIC_RELEASE);
    API_LOG("VDSP Initilized sucessfully\n");
    return 0;
}

// Takes down the devices first and then the modules in the reverse order of VDSP_Init, as each one
// uses those below it. The result is that of the transport's shutdown.
i32 VDSP_Close()
{
    if (!started("VDSP_Close: VDSP_Close"))
        return VDSP_STATUS_NOT_INIT;
    API_LOG("Entered VDSP_Close\n");
    API_LOG("Closing DMGR...\n");
    // The devices go with their channels (the full device close comes with the boot support).
    u32 idx = 0;
    VdspDevice* dev;
    while ((dev = DMGR_GetNextDevice(&idx)) != nullptr) {
        // The connections' channels are closed before the supervisor, over which commands for the
        // whole device run. Table slots may be empty and are skipped.
        for (u16 c = 0; c < dev->channels; c++)
            if (dev->channelTable && dev->channelTable[c])
                VCORE_CloseChnl(dev->channelTable[c]);
        VCORE_CloseChnl(&dev->supervisor);
        // A message still being handled on the receive thread holds its channel: the device
        // records stay until it is done.
        VCORE_WaitUnpinned(dev);
        // Comes after the wait, so the transport is not closed under a handler that is still
        // working. The interface block goes next; VDSP_OpenDevice allocated it and the device
        // record owns it.
        GTL_Close(dev->deviceId);
        free(dev->itfInfo);
        dev->itfInfo = nullptr;
        idx++; // the walk returns the slot it found
    }
    DMGR_Close();
    API_LOG("Closing VCORE...\n");
    VCORE_Close();
    API_LOG("Closing GTL...\n");
    i32 rc = GTL_Shutdown();
    if (rc != 0)
        API_ERR("Failed to shutdown GTL Layer\n");
    API_LOG("Closing UT...\n");
    UT_Close();
    // Cleared even when the transport's shutdown failed, so VDSP_Init can be called again; the
    // caller still gets the failure code.
    __atomic_store_n(&g_started, 0u, __ATOMIC_RELEASE);
    return rc;
}

i32 VDSP_SetDebugLevel(u8 preset, u8 level)
{
    if (!started("VDSP_SetDebugLevel"))
        return VDSP_STATUS_NOT_INIT;
    UT_SetDebugLevel(preset, level);
    API_LOG("Exiting VDSP_SetDebugLevel Status = SUCCESS\n");
    return 0;
}

i32 VDSP_RegisterEventCallback(u32 id, u8 level, VdspEventCallback cb)
{
    if (!started("VDSP_RegisterEventCallback"))
        return VDSP_STATUS_NOT_INIT;
    API_LOG("Entered VDSP_RegisterEventCallback %d,%d,%x\n", (int)id, (int)level, (unsigned)(uintptr_t)cb);
    i32 rc = VCORE_RegisterEventCallback(id, level, cb);
    API_LOG("Exiting VDSP_RegisterEventCallback Status %d\n", (int)rc);
    return rc;
}

// Opens the transport, asks it about the device and adds a record to the device manager. A failure
// after the transport was opened closes it again and frees what was allocated so far, so each
// later exit has a little more to undo.
i32 VDSP_OpenDevice(u32 deviceId, VdspEventCallback cb)
{
    if (!started("VDSP_OpenDevice"))
        return VDSP_STATUS_NOT_INIT;
    API_LOG("Entered VDSP_OpenDevice %d,0x%x\n", (int)deviceId, (unsigned)(uintptr_t)cb);
    if (DMGR_GetDevice(deviceId)) {
        API_ERR("Device is already Open\n");
        return VDSP_STATUS_ALREADY_OPEN;
    }
    i32 rc = GTL_Open(deviceId);
    // The transport was opened by someone else in this case, so it is not closed here.
    if (rc == GTL_ERR_ALREADY_OPEN)
        return VDSP_STATUS_ALREADY_OPEN;
    if (rc < 0) {
        API_ERR("GTL Open device Failed\n");
        return rc;
    }
    // The interface type is known only after the query, so the block is made large enough for the
    // larger of the two structures.
    u32 infoSize = sizeof(GtlDspeItfInfo) > sizeof(GtlPciItfInfo) ? sizeof(GtlDspeItfInfo) : sizeof(GtlPciItfInfo);
    GtlItfQuery q;
    std::memset(&q, 0, sizeof q);
    q.itfInfo = calloc(1, infoSize);
    if (!q.itfInfo) {
        GTL_Close(deviceId);
        return VDSP_STATUS_NO_MEMORY;
    }
    rc = GTL_QueryInterface(deviceId, &q);
    if (rc != 0) {
        API_ERR("VDSP_OpenDevice: GTL_QueryInterface Failed %d\n", (int)rc);
        free(q.itfInfo);
        GTL_Close(deviceId);
        return rc;
    }
    // A device type without a configuration cannot be described to the device manager, so it is
    // refused before a record is built.
    if (!DMGR_GetVDSPDeviceConfig((u8)q.deviceType)) {
        free(q.itfInfo);
        GTL_Close(deviceId);
        return VDSP_STATUS_INVALID_DEVID;
    }
    VdspDevice d;
    rc = DMGR_BuildDevice(&d, deviceId, q.itfType, q.channels, (u8)q.deviceType, q.bootMode);
    if (rc != 0) {
        free(q.itfInfo);
        GTL_Close(deviceId);
        return rc;
    }
    d.eventCb = cb;
    // From here on the record carries the interface block, but it must still be freed here if
    // adding the record fails.
    d.itfInfo = q.itfInfo;
    UT_LOG(UT_MOD_ENGINE, 1, "VDSP_OpenDevice: DevId = %d, ItfType = %d\n", (int)deviceId, (int)q.itfType);
    rc = DMGR_AddDevice(&d);
    if (rc != 0) {
        API_ERR("DMGR failed to add device\n");
        // The table was made for the local record and no stored device owns it after this failure.
        free(d.channelTable);
        free(q.itfInfo);
        GTL_Close(deviceId);
        return rc;
    }
    // The local d was only the input. The supervisor has to be set up on the manager's own record,
    // so that is looked up again.
    VdspDevice* dev = DMGR_GetDevice(deviceId);
    VdspChannel* sup = dev ? VCORE_InitChannel(dev, DMGR_SUPERVISOR, nullptr) : nullptr;
    if (sup)
        sup->eventCb = cb;
    API_LOG("Exiting VDSP_OpenDevice: Status %d\n", 0);
    return 0;
}

// Sends a caller's raw message as a request to a device, a connection or a conference. Message and
// fifo are copied, because in callback mode the call returns before the request is done. Only a
// blocking call fills response and responseLength.
i32 VDSP_PassThru(u32 id, u8 level, const GtlMsg* msg, const VdspRequest* req, void* response, u32* responseLength)
{
    if (!started("VDSP_PassThru"))
        return VDSP_STATUS_NOT_INIT;
    API_LOG("Entered VDSP_PassThru: uiID: %d,ucLevel: %d.\n", (int)id, (int)level);
    if (!msg || !msg->fifo) {
        API_ERR("VDSP_PassThru: Invalid pstMsg\n");
        return VDSP_STATUS_NULL_POINTER;
    }
    // Only a warning: 252 bytes give 244 and pass quietly, while 253 give 245 and are logged but
    // still sent.
    if (msg->fifoSize - 8 > 244)
        API_ERR("VDSP_PassThru: Warning fifo lenght out of range (%d)\n", (int)msg->fifoSize);
    // The message's length word cannot carry more.
    if (msg->fifoSize > 0xFFFF)
        return VDSP_STATUS_INVALID_PARAM;
    VdspChannel* target = nullptr;
    const VdspConference* conf = nullptr;
    if (level == VCORE_LEVEL_DEVICE) {
        VdspDevice* dev = DMGR_GetDevice(id);
        if (!dev) {
            API_ERR("Invalid device id %u\n", id);
            return VDSP_STATUS_INVALID_DEVID;
        }
        // A device has no connection, so its messages go over its supervisor channel. Conference
        // messages below use the supervisor of the conference's device in the same way.
        target = &dev->supervisor;
    } else if (level == VCORE_LEVEL_CONNECTION) {
        target = DMGR_GetConnection(id);
        if (!target) {
            API_ERR("Invalid Conn id %u\n", id);
            return VDSP_ERR_INVALID_CONNID;
        }
    } else if (level == VCORE_LEVEL_CONFERENCE) {
        conf = DMGR_GetConfById(id);
        if (!conf) {
            API_ERR("Invalid Conf id %u\n", id);
            return VDSP_STATUS_INVALID_CONF;
        }
        // Of the conference commands only the data-transfer set may be passed.
        if (msg->fifoSize < 6 || (u16)(msg->fifo[4] | msg->fifo[5] << 8) != MSP_FC_CONF_DTS) {
            API_ERR("This conference command is not supp thru VDSP_PassThru\n");
            return VDSP_STATUS_NOT_SUPPORTED;
        }
        target = &conf->device->supervisor;
    } else {
        API_ERR("VDSP_PassThru: Invalid Cmd Level %u\n", (unsigned)level);
        return VDSP_STATUS_INVALID_PARAM;
    }
    API_LOG("VDSP_PassThru:Passthru Conn: %u Chnl: %u\n", target->uiConId, (unsigned)target->mspChannel);
    if (!deviceUp(target->device)) {
        API_ERR("VDSP_PassThru: Device is not up\n");
        return VDSP_STATUS_DEVICE_NOT_UP;
    }
    GtlMsg* copy = static_cast<GtlMsg*>(calloc(1, sizeof(GtlMsg)));
    // Four zero bytes more than the caller's fifo: the adapter finds the end there.
    u8* fifo = static_cast<u8*>(calloc(msg->fifoSize + 4, 1));
    VcoreRequest* r = newRequest(id, level, &kVcorePassThru, req);
    // The three allocations are tested together. The request has no operation data yet, so plain
    // frees are enough.
    if (!copy || !fifo || !r) {
        API_ERR("No memory avilable\n");
        free(copy);
        free(fifo);
        free(r);
        return VDSP_STATUS_NO_MEMORY;
    }
    *copy = *msg;
    // The structure copy brought the caller's fifo pointer along; it is replaced by the private
    // buffer before anything is queued.
    copy->fifo = fifo;
    std::memcpy(fifo, msg->fifo, msg->fifoSize);
    if (conf) {
        // The DSP knows the conference by its own number, not by the caller's id.
        copy->channel = DMGR_SUPERVISOR;
        // Written low byte first, so 0x0102 becomes 02 01. The shortest conference message let
        // through has 6 bytes, and the 4 added above make the buffer 10 long, so bytes 8 and 9 are
        // inside it.
        fifo[8] = (u8)conf->mspConfNo;
        fifo[9] = (u8)(conf->mspConfNo >> 8);
    }
    r->opData = copy;
    VcoreRequest* done = nullptr;
    // A blocking call keeps the finished request, because the answer has to be copied out before
    // it is freed. With a callback, done stays null and the block below is skipped.
    i32 st = submit(target, r, r->callback ? nullptr : &done);
    if (done) {
        // The answer is handed over whole or not at all: 20 bytes for a caller with room for 16
        // leave both response and *responseLength unchanged. With a null response only the length
        // is given.
        if (st == 0 && done->resultData && done->resultLength && responseLength &&
            done->resultLength <= *responseLength) {
            if (response)
                std::memcpy(response, done->resultData, done->resultLength);
            *responseLength = done->resultLength;
        }
        // freeRequest releases the message structure but not the buffer it points to, so the
        // buffer goes first.
        GtlMsg* m = static_cast<GtlMsg*>(done->opData);
        if (m)
            free(m->fifo);
        freeRequest(done);
    }
    API_LOG("Exiting VDSP_PassThru Ststus = %d\n", (int)st);
    return st;
}

// Checks the arguments, fills a template channel with the caller's choices and sends it to the
// engine as operation data. The request runs on the device's supervisor, because the connection
// has no channel of its own yet.
i32 VDSP_CreateConnection(u32 deviceId, u32 conId, u16 type, u16 timeSlot, u8 ucAU_Law, const VdspRequest* req,
                          VdspEventCallback cb)
{
    if (!started("VDSP_CreateConnection"))
        return VDSP_STATUS_NOT_INIT;
    API_LOG("Entered VDSP_CreateConnection\n");
    if (DMGR_GetConnection(conId)) {
        API_ERR("Connection %u already exists\n", conId);
        return VDSP_ERR_INVALID_CONNID;
    }
    VdspDevice* dev = DMGR_GetDevice(deviceId);
    if (!dev) {
        API_ERR("Invalid device id\n");
        return VDSP_STATUS_INVALID_DEVID;
    }
    if (!deviceUp(dev)) {
        API_ERR("VDSP_CreateConnection: Device is not up\n");
        return VDSP_STATUS_DEVICE_NOT_UP;
    }
    // Only 0 and 1 are accepted.
    if (ucAU_Law >= 2) {
        API_ERR("VDSP_CreateConnection: Invalid ucAU_Law. \n");
        return VDSP_STATUS_INVALID_PARAM;
    }
    // This block is only a description of the channel to be made. It is not in the device's table
    // and is freed with the request.
    VdspChannel* t = static_cast<VdspChannel*>(calloc(1, sizeof(VdspChannel)));
    VcoreRequest* r = newRequest(conId, VCORE_LEVEL_CONNECTION, &kVcoreCreateConnection, req);
    if (!t || !r) {
        API_ERR("No memory avilable\n");
        free(t);
        free(r);
        return VDSP_STATUS_NO_MEMORY;
    }
    t->uiConId = conId;
    t->device = dev;
    t->eventCb = cb;
    t->channelType = type;
    t->timeSlot = timeSlot;
    // Voice and fax channels get a parameter block of their own; for other types params stays
    // null.
    if (type == VDSP_CHNL_VOIP || type == VDSP_CHNL_FOIP) {
        size_t size = type == VDSP_CHNL_VOIP ? sizeof(VdspVoipParams) : sizeof(VdspFoipParams);
        void* defaults = DMGR_GetChnlDefaults(type);
        t->params = calloc(1, size);
        if (!t->params) {
            API_ERR("No memory avilable\n");
            free(t);
            free(r);
            return VDSP_STATUS_NO_MEMORY;
        }
        if (!defaults) {
            free(t->params);
            free(t);
            free(r);
            return VDSP_STATUS_ALREADY_INIT;
        }
        // The connection gets a private copy of the defaults, so later changes stay with it. The
        // caller's law value then replaces entry 7, which has to come after the copy.
        std::memcpy(t->params, defaults, size);
        if (type == VDSP_CHNL_VOIP)
            static_cast<VdspVoipParams*>(t->params)->stVceopt.o[7] = ucAU_Law;
        else
            static_cast<VdspFoipParams*>(t->params)->stVceopt.o[7] = ucAU_Law;
    }
    r->opData = t;
    bool callback = r->callback != nullptr;
    // Kept in blocking mode because the template may still own its parameter block, and
    // freeRequest would free only the template around it.
    VcoreRequest* done = nullptr;
    i32 st = submit(&dev->supervisor, r, callback ? nullptr : &done);
    if (done) {
        // The new channel took the block over on success; the handler cleared it then.
        free(t->params);
        freeRequest(done);
    }
    API_LOG("Exiting VDSP_CreateConnection, Conn Id = %u, Status = %d\n", conId, (int)st);
    return st;
}

// Marks the connection as being destroyed and queues the request on its own channel. A repeated id
// is not an error here unless the connection is already gone.
i32 VDSP_DestroyConnection(u32 conId, const VdspRequest* req)
{
    if (!started("VDSP_DestroyConnection"))
        return VDSP_STATUS_NOT_INIT;
    API_LOG("Entered VDSP_DestroyConnection\n");
    i32 st;
    VdspChannel* ch = VDSP_ApiConnection(conId, "VDSP_DestroyConnection: Invalid connection id\n",
                                         "VDSP_DestroyConnection: Device is not up\n", &st);
    if (!ch)
        return st;
    VcoreRequest* r = newRequest(conId, VCORE_LEVEL_CONNECTION, &kVcoreDestroyConnection, req);
    if (!r) {
        API_ERR("No memory avilable\n");
        return VDSP_STATUS_NO_MEMORY;
    }
    UT_SemWait(ch->recPlayGuard, UT_WAIT_FOREVER);
    // Counts the plays that were started as stopped: with 3 started and 1 stopped, the stop count
    // becomes 3. It is raised and never lowered, and the guard keeps both counters steady
    // meanwhile.
    if (ch->stopPlayCount < ch->startPlayCount)
        ch->stopPlayCount = ch->startPlayCount;
    UT_SemPost(ch->recPlayGuard);
    // The present state travels as a plain number in the request. It must be read before the line
    // below overwrites it, and opIsValue keeps freeRequest from treating it as memory.
    r->opData = (void*)(uintptr_t)ch->state;
    r->opIsValue = 1;
    ch->state = DMGR_CHNL_DESTROYING;
    st = submit(ch, r);
    API_LOG("Exiting VDSP_DestroyConnection, ConnId = %u\n", conId);
    return st;
}

namespace {
// Shared body of the enable and disable calls, which differ only in op and in their log texts. The
// operation is passed as a number in the pointer, so nothing is allocated for it.
i32 changeState(u32 conId, const VdspRequest* req, u32 op, const char* name, const char* badId, const char* notUp,
                const char* exitLine)
{
    if (!started(name))
        return VDSP_STATUS_NOT_INIT;
    API_LOG("Entered %s\n", name);
    i32 st;
    VdspChannel* ch = VDSP_ApiConnection(conId, badId, notUp, &st);
    if (!ch)
        return st;
    VcoreRequest* r = newRequest(conId, VCORE_LEVEL_CONNECTION, &kVcoreChngConnState, req);
    if (!r) {
        API_ERR("No memory avilable\n");
        return VDSP_STATUS_NO_MEMORY;
    }
    r->opData = (void*)(uintptr_t)op;
    r->opIsValue = 1;
    st = submit(ch, r);
    // exitLine is itself used as the format, so the callers' texts must hold exactly one integer
    // place.
    API_LOG(exitLine, (int)st);
    return st;
}
} // namespace

i32 VDSP_EnableConnection(u32 conId, const VdspRequest* req)
{
    return changeState(conId, req, VCORE_CONN_ENABLE, "VDSP_EnableConnection",
                       "VDSP_EnableConnection : Invalid connection id\n", "VDSP_EnableConnection: Device not up\n",
                       "Exiting VDSP_EnableConnection Status = %d\n");
}

i32 VDSP_DisableConnection(u32 conId, const VdspRequest* req)
{
    return changeState(conId, req, VCORE_CONN_DISABLE, "VDSP_DisableConnection",
                       "VDSP_DisableConnection: Invalid connection id\n", "VDSP_DisableConnection: Device is not up\n",
                       "Exiting VDSP_DisableConnection Status = %d\n");
}

// Sets a loopback on one voice connection, or between two for some types. The request is queued on
// the first connection only; the second travels in the operation data.
i32 VDSP_Loopback(u32 conId1, u32 conId2, u32 type, const VdspRequest* req)
{
    if (!started("VDSP_Loopback"))
        return VDSP_STATUS_NOT_INIT;
    API_LOG("Entered VDSP_Loopback ConnId1 = %u, ConnId2 = %u, type = %d\n", conId1, conId2, (int)type);
    VdspChannel* c1 = DMGR_GetConnection(conId1);
    if (!c1) {
        API_ERR("Loopback %u & %u: Invalid ConnId", conId1, conId2);
        return VDSP_ERR_INVALID_CONNID;
    }
    if (!deviceUp(c1->device)) {
        API_ERR("VDSP_Loopback: Device is not up\n");
        return VDSP_STATUS_DEVICE_NOT_UP;
    }
    if (c1->channelType != VDSP_CHNL_VOIP) {
        API_ERR("VDSP_Loopback: Channel type is not VOIP\n");
        return VDSP_STATUS_WRONG_MODE;
    }
    VdspChannel* c2 = nullptr;
    // These types join two connections, so the second must exist, be a voice channel and sit on
    // the same device. For other types conId2 is not looked up and conn2 stays null.
    if (type == 5 || type == 6 || type == 7 || type == 9 || type == 10 || type == 11) {
        c2 = DMGR_GetConnection(conId2);
        if (!c2 || c2->device != c1->device) {
            API_ERR("Loopback %u & %u: Invalid ConnId", conId1, conId2);
            return VDSP_ERR_INVALID_CONNID;
        }
        if (c2->channelType != VDSP_CHNL_VOIP) {
            API_ERR("VDSP_Loopback: Channel type is not VOIP\n");
            return VDSP_STATUS_WRONG_MODE;
        }
    }
    VcoreLoopbackOp* op = static_cast<VcoreLoopbackOp*>(calloc(1, sizeof(VcoreLoopbackOp)));
    VcoreRequest* r = newRequest(conId1, VCORE_LEVEL_CONNECTION, &kVcoreLoopback, req);
    if (!op || !r) {
        free(op);
        free(r);
        API_ERR("Exiting VDSP_Loopback FAILED,ConnId1 = %u, ConnId2 = %u, Status = %d\n", conId1, conId2,
                (int)VDSP_STATUS_NO_MEMORY);
        return VDSP_STATUS_NO_MEMORY;
    }
    op->conn2 = c2;
    op->type = type;
    // The request now owns the operation block. Freeing it releases only that block and not the
    // channel conn2 points to.
    r->opData = op;
    i32 st = submit(c1, r);
    API_LOG("Exiting VDSP_Loopback,ConnId1 = %u, ConnId2 = %u, Status = %d\n", conId1, conId2, (int)st);
    return st;
}
