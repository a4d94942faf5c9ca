// The media requests of the API (vdsp_api_media.h).
#include "vdsp/vdsp_api_media.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vdsp/dmgr.h"
#include "vdsp/ut_log.h"
#include "vdsp/vdsp_api_frame.h"

#define API_LOG(...) UT_LOG(UT_MOD_API, 1, __VA_ARGS__)
#define API_ERR(...) UT_ErrorLog(UT_MOD_API, __VA_ARGS__)

namespace {

// A heap copy of size bytes of src for a request's operation data.
void* copyOf(const void* src, size_t size)
{
    void* p = malloc(size);
    // A failed allocation passes through as null, so callers can test the copy together with the
    // request record in one condition.
    if (p)
        std::memcpy(p, src, size);
    return p;
}

} // namespace

// The caller names a tone by country and index; the engine gets a private copy of that table entry
// with the direction filled in. The result is the final status of a blocking call, or
// VDSP_STATUS_IN_PROGRESS when req carries a callback.
i32 VDSP_StartTone(u32 conId, u8 direction, u32 toneId, u32 country, const VdspRequest* req)
{
    if (!VDSP_ApiStarted("VDSP_StartTone"))
        return VDSP_STATUS_NOT_INIT;
    API_LOG("Entered VDSP_StartTone\n");
    // Left unset here: VDSP_ApiConnection fills it when it refuses, and the submit overwrites it
    // otherwise.
    i32 st;
    VdspChannel* ch =
        VDSP_ApiConnection(conId, "VDSP_StartTone: Invalid connection id\n", "VDSP_StartTone: Device is not up\n", &st);
    if (!ch)
        return st;
    // toneId later indexes the country's tones array, so it has to be bounded before that point.
    if (toneId >= VDSP_TONE_COUNT) {
        API_ERR("Invalid Tone ID %d\n", (int)toneId);
        return VDSP_STATUS_INVALID_PARAM;
    }
    if (direction >= 2) {
        API_ERR("Invalid Direction \n");
        return VDSP_STATUS_INVALID_PARAM;
    }
    VcoreRequest* r = VDSP_ApiNewRequest(conId, VCORE_LEVEL_CONNECTION, &kVcoreStartTone, req);
    if (!r) {
        API_ERR("No memory avilable\n");
        return VDSP_STATUS_NO_MEMORY;
    }
    // The request record exists from here on, so each refusal below must release it before
    // returning.
    VdspCountryInfo* c = DMGR_GetCountryDefaults(country);
    // The pointer is not dereferenced until country has also passed the configured count. With 5
    // countries, 4 is the last accepted code and 5 is refused.
    if (!c || country >= stVDSPConfig_g.countries) {
        API_ERR("Invalid Country Code \n");
        VDSP_ApiFreeRequest(r);
        return VDSP_STATUS_INVALID_PARAM;
    }
    // The entry is duplicated because the direction is written into it and because the request
    // frees its operation data; neither may happen to the shared country table.
    VdspToneDescriptor* t = static_cast<VdspToneDescriptor*>(copyOf(&c->tones[toneId], sizeof(VdspToneDescriptor)));
    if (!t) {
        VDSP_ApiFreeRequest(r);
        return VDSP_STATUS_NO_MEMORY;
    }
    t->direction = direction;
    // From this assignment the request owns the copy, and freeing the request frees both.
    r->opData = t;
    // The request must not be touched after this call: a blocking submit has freed it, and in
    // callback mode the engine frees it, possibly before this function returns.
    st = VDSP_ApiSubmit(ch, r);
    API_LOG("Exiting VDSP_StartTone Status = %d\n", (int)st);
    return st;
}

i32 VDSP_StopTone(u32 conId, u16 toneOff, const VdspRequest* req)
{
    if (!VDSP_ApiStarted("VDSP_StopTone"))
        return VDSP_STATUS_NOT_INIT;
    API_LOG("Entered VDSP_StopTone\n");
    i32 st;
    VdspChannel* ch =
        VDSP_ApiConnection(conId, "VDSP_StopTone: Invalid connection id\n", "VDSP_StopTone: Device is not up\n", &st);
    if (!ch)
        return st;
    VcoreRequest* r = VDSP_ApiNewRequest(conId, VCORE_LEVEL_CONNECTION, &kVcoreStopTone, req);
    if (!r) {
        API_ERR("No memory avilable\n");
        return VDSP_STATUS_NO_MEMORY;
    }
    // The 16-bit argument travels in the pointer field itself, so nothing is allocated: a toneOff
    // of 200 is stored as the pointer value 0xC8.
    r->opData = (void*)(uintptr_t)toneOff;
    // Tells VDSP_ApiFreeRequest that opData is a number. Without it, the number would be passed to
    // free as if it were a heap address.
    r->opIsValue = 1;
    st = VDSP_ApiSubmit(ch, r);
    API_LOG("Exiting VDSP_StopTone Status = %d\n", (int)st);
    return st;
}

// A device has no connection to carry the request, so it is queued on the device's supervisor
// channel.
i32 VDSP_SetTDMParams(u32 deviceId, const VdspTdmParams* tdm, const VdspRequest* req)
{
    if (!VDSP_ApiStarted("VDSP_SetTDMParams"))
        return VDSP_STATUS_NOT_INIT;
    API_LOG("Entered VDSP_SetTDMParams\n");
    VdspDevice* dev = DMGR_GetDevice(deviceId);
    if (!dev) {
        API_ERR("Invalid device id\n");
        return VDSP_STATUS_INVALID_DEVID;
    }
    if (!tdm) {
        API_ERR("Invalid TDM Parameters \n");
        return VDSP_STATUS_INVALID_PARAM;
    }
    if (!VDSP_ApiDeviceUp(dev)) {
        API_ERR("VDSP_SetTDMParams: Device is not up.\n");
        // A device that is down gives -68016 here, while the MAC and IP address requests below
        // give -68017; a caller testing for this state has to know both.
        return VDSP_STATUS_DEVICE_REQ_NOT_UP;
    }
    VcoreRequest* r = VDSP_ApiNewRequest(deviceId, VCORE_LEVEL_DEVICE, &kVcoreSetTDMParams, req);
    void* op = copyOf(tdm, sizeof *tdm);
    // Both allocations are tested at once. The copy is not attached to the request yet, so each is
    // freed separately, and free ignores whichever is null.
    if (!r || !op) {
        free(r);
        free(op);
        return VDSP_STATUS_NO_MEMORY;
    }
    r->opData = op;
    i32 st = VDSP_ApiSubmit(&dev->supervisor, r);
    API_LOG("Exiting VDSP_SetTDMParams Status = %d\n", (int)st);
    return st;
}

// Both levels are reduced to one target channel, the connection's own or the device's supervisor;
// the device check and the submit are then the same for either.
i32 VDSP_SetEthMac(u32 id, u8 level, const u8* srcMac, const u8* destMac, const VdspRequest* req)
{
    if (!VDSP_ApiStarted("VDSP_SetEthMac"))
        return VDSP_STATUS_NOT_INIT;
    API_LOG("Entered VDSP_SetEthMac for Id(Dev or Chnl) = %u\n", id);
    if (!srcMac || !destMac) {
        API_ERR("VDSP_SetEthMac: Invalid Src Mac Addr or Dest Mac Addr\n");
        return VDSP_STATUS_NULL_POINTER;
    }
    VdspChannel* target = nullptr;
    if (level == VCORE_LEVEL_CONNECTION) {
        target = DMGR_GetConnection(id);
        if (!target) {
            API_ERR("Invalid Conn id %u\n", id);
            return VDSP_ERR_INVALID_CONNID;
        }
    } else if (level == VCORE_LEVEL_DEVICE) {
        VdspDevice* dev = DMGR_GetDevice(id);
        if (!dev) {
            API_ERR("Invalid device id\n");
            return VDSP_STATUS_INVALID_DEVID;
        }
        target = &dev->supervisor;
    } else {
        API_ERR("VDSP_SetEthMac: Invalid Level %u\n", (unsigned)level);
        return VDSP_STATUS_INVALID_PARAM;
    }
    API_LOG("VDSP_SetEthMac: Conn: %u\n", target->uiConId);
    if (!VDSP_ApiDeviceUp(target->device)) {
        API_ERR("VDSP_SetEthMac: Device is not up\n");
        return VDSP_STATUS_DEVICE_NOT_UP;
    }
    // The request keeps the caller's id and level, so it still records whether a connection or a
    // device was addressed, although target is a channel in both cases.
    VcoreRequest* r = VDSP_ApiNewRequest(id, level, &kVcoreSetEthMac, req);
    VcoreEthMacOp* op = static_cast<VcoreEthMacOp*>(calloc(1, sizeof(VcoreEthMacOp)));
    if (!r || !op) {
        API_ERR("VDSP_SetEthMac: No memory avilable\n");
        free(r);
        free(op);
        return VDSP_STATUS_NO_MEMORY;
    }
    // Each address is exactly 6 bytes, and the caller's arrays must be at least that long. Copying
    // lets the caller reuse them as soon as the call returns, even in callback mode.
    std::memcpy(op->src, srcMac, 6);
    std::memcpy(op->dst, destMac, 6);
    r->opData = op;
    i32 st = VDSP_ApiSubmit(target, r);
    API_LOG("Exiting VDSP_SetEthMac Status = %d\n", (int)st);
    return st;
}

i32 VDSP_SetDeviceIPAddr(u32 deviceId, const VdspIpAddrInfo* info, const VdspRequest* req)
{
    if (!VDSP_ApiStarted("VDSP_SetDeviceIPAddr"))
        return VDSP_STATUS_NOT_INIT;
    API_LOG("Entered VDSP_SetDeviceIPAddr for DevId = %u\n", deviceId);
    if (!info) {
        API_ERR("VDSP_SetDeviceIPAddr: Invalid Pointer passed as Ip addr info\n");
        return VDSP_STATUS_NULL_POINTER;
    }
    VdspDevice* dev = DMGR_GetDevice(deviceId);
    if (!dev) {
        API_ERR("Invalid device id\n");
        return VDSP_STATUS_INVALID_DEVID;
    }
    if (!VDSP_ApiDeviceUp(dev)) {
        API_ERR("VDSP_SetDeviceIPAddr: Device is not up\n");
        return VDSP_STATUS_DEVICE_NOT_UP;
    }
    // The two fields are numbered differently: a device with ipMode 1 accepts only mode 1 of these
    // two, and one with ipMode 2 only mode 0. Any other ipMode, such as 0, lets both through.
    if ((info->mode == 1 && dev->ipMode == 2) || (info->mode == 0 && dev->ipMode == 1)) {
        API_ERR("VDSP_SetDeviceIPAddr:Invalid switching bw Single/Multiple mode\n");
        return VDSP_STATUS_INVALID_PARAM;
    }
    // The record holds ten addresses: a larger count would read past them.
    if (info->count > VDSP_IP_ADDRS) {
        API_ERR("VDSP_SetDeviceIPAddr:Invalid address count %d\n", (int)info->count);
        return VDSP_STATUS_INVALID_PARAM;
    }
    // Number of leading addresses that must be non-zero. A count of 3 checks one address in mode 0
    // and three in mode 1; a count of 0 checks none, and the request is still submitted.
    u32 check = info->count == 0 ? 0 : info->mode == 0 ? 1 : info->count;
    for (u32 i = 0; i < check; i++) {
        if (info->addrs[i] == 0) {
            API_ERR("VDSP_SetDeviceIPAddr:Invalid SrcIpAddr at index %d\n", (int)i);
            return VDSP_STATUS_INVALID_PARAM;
        }
    }
    VcoreRequest* r = VDSP_ApiNewRequest(deviceId, VCORE_LEVEL_DEVICE, &kVcoreSetDeviceIPAddr, req);
    // The whole record is copied, including address entries that the loop above did not check.
    void* op = copyOf(info, sizeof *info);
    if (!r || !op) {
        free(r);
        free(op);
        return VDSP_STATUS_NO_MEMORY;
    }
    r->opData = op;
    i32 st = VDSP_ApiSubmit(&dev->supervisor, r);
    API_LOG("Exiting VDSP_SetDeviceIPAddr Status = %d\n", (int)st);
    return st;
}

i32 VDSP_SetConnIpParams(u32 conId, const VdspConnIpParams* ip, const VdspRequest* req)
{
    if (!VDSP_ApiStarted("VDSP_SetConnIpParams"))
        return VDSP_STATUS_NOT_INIT;
    API_LOG("Entered VDSP_SetConnIpParams\n");
    // The text is built before the look-up because VDSP_ApiConnection prints it as it stands. The
    // longest id, -2147483648, needs 56 bytes with the terminator, so 64 suffice.
    char bad[64];
    std::snprintf(bad, sizeof bad, "VDSP_SetConnIpParams:Invalid connection id:%d\n", (int)conId);
    i32 st;
    VdspChannel* ch = VDSP_ApiConnection(conId, bad, "VDSP_SetConnIpParams: Device not up\n", &st);
    if (!ch)
        return st;
    if (!ip) {
        API_ERR("VDSP_SetConnIpParams: Invalid IP params passed\n");
        return VDSP_STATUS_INVALID_PARAM;
    }
    VcoreRequest* r = VDSP_ApiNewRequest(conId, VCORE_LEVEL_CONNECTION, &kVcoreSetConnIPParams, req);
    void* op = copyOf(ip, sizeof *ip);
    if (!r || !op) {
        API_ERR("No memory avilable\n");
        free(r);
        free(op);
        return VDSP_STATUS_NO_MEMORY;
    }
    r->opData = op;
    st = VDSP_ApiSubmit(ch, r);
    API_LOG("Exiting VDSP_SetConnIpParams Status = %d\n", (int)st);
    return st;
}

i32 VDSP_SwitchToT38(u32 conId, const VdspT38Options* opts, const VdspRequest* req)
{
    if (!VDSP_ApiStarted("VDSP_SwitchToT38"))
        return VDSP_STATUS_NOT_INIT;
    API_LOG("Entered VDSP_SwitchToT38\n");
    // The longest id has ten digits, which makes 38 bytes with the terminator.
    char bad[48];
    std::snprintf(bad, sizeof bad, "Connection %u does not exist\n", conId);
    i32 st;
    VdspChannel* ch = VDSP_ApiConnection(conId, bad, "VDSP_SwitchToT38: Device is not up\n", &st);
    if (!ch)
        return st;
    VcoreRequest* r = VDSP_ApiNewRequest(conId, VCORE_LEVEL_CONNECTION, &kVcoreSwitchToT38, req);
    // Zeroed memory matters here: when opts is null, hasOpts stays 0 and tells the engine that no
    // options were given.
    VcoreT38Op* op = static_cast<VcoreT38Op*>(calloc(1, sizeof(VcoreT38Op)));
    if (!r || !op) {
        API_ERR("No memory avilable\n");
        free(r);
        free(op);
        return VDSP_STATUS_NO_MEMORY;
    }
    if (opts) {
        op->opts = *opts;
        op->hasOpts = 1;
    }
    r->opData = op;
    st = VDSP_ApiSubmit(ch, r);
    API_LOG("Exiting VDSP_SwitchToT38, Conn Id = %u, Status = %d\n", conId, (int)st);
    return st;
}

// This function does its own look-up, and its order decides the status: null opts on a device that
// is down yields VDSP_STATUS_NULL_POINTER, not VDSP_STATUS_DEVICE_NOT_UP.
i32 VDSP_ConfigureT38Options(u32 conId, const VdspT38Options* opts, const VdspRequest* req)
{
    if (!VDSP_ApiStarted("VDSP_ConfigureT38Options"))
        return VDSP_STATUS_NOT_INIT;
    API_LOG("Entered VDSP_ConfigureT38Options\n");
    VdspChannel* ch = DMGR_GetConnection(conId);
    if (!ch) {
        API_ERR("VDSP_ConfigureT38Options: Invalid connection id\n");
        return VDSP_ERR_INVALID_CONNID;
    }
    if (!opts) {
        API_ERR("Invalid parameter\n");
        return VDSP_STATUS_NULL_POINTER;
    }
    if (!VDSP_ApiDeviceUp(ch->device)) {
        API_ERR("VDSP_ConfigureT38Options: Device is not up\n");
        return VDSP_STATUS_DEVICE_NOT_UP;
    }
    VcoreRequest* r = VDSP_ApiNewRequest(conId, VCORE_LEVEL_CONNECTION, &kVcoreSetT38Options, req);
    void* op = copyOf(opts, sizeof *opts);
    if (!r || !op) {
        free(r);
        free(op);
        return VDSP_STATUS_NO_MEMORY;
    }
    r->opData = op;
    i32 st = VDSP_ApiSubmit(ch, r);
    // The status is printed unsigned here, so VDSP_STATUS_IN_PROGRESS (-68012) appears in the log
    // as 4294899284.
    API_LOG("Exiting VDSP_ConfigureT38Options, Status = %u\n", (unsigned)st);
    return st;
}
