// The device manager: the device pool and array, the connection and conference trees, and
// the lookups of the defaults.
#include "vdsp/dmgr.h"

#include <cstdlib>
#include <cstring>

#include "vdsp/ut_log.h"

// Record i is in use while pabIsDevNodeAllocated_g[i] is nonzero. The pool is not resized after
// DMGR_Init, so a record keeps its address while its device exists.
VdspDevice* pastDevices_g = nullptr;
BOOL* pabIsDevNodeAllocated_g = nullptr;
// Maps a device id to the address of its pool record, stored as an integer.
UtSortedArray* pstDeviceArr_g = nullptr;
// Created with a count of 1 and used as a mutex around taking and giving back pool slots.
SSem pstSemDevArr_g = nullptr;
UtAvlTree* pstConnTree_g = nullptr;
UtAvlTree* pstConfTree_g = nullptr;
const char gstrCurrentVer[] = "VDSP Library Release 2.3.2, API Version 3.1";

#define DMGR_TRACE(...) UT_LOG(UT_MOD_ENGINE, 1, __VA_ARGS__)

// The defaults are set before the pool is sized, because deviceLimit is one of them. A failed step
// returns at once and leaves what was already made; DMGR_Close tests each pointer, so it can take
// down such a partial start.
i32 DMGR_Init()
{
    pstConnTree_g = UT_CreateAVLTree();
    pstConfTree_g = UT_CreateAVLTree();
    pstSemDevArr_g = UT_SemInit(1);
    if (!pstConnTree_g || !pstConfTree_g || !pstSemDevArr_g)
        return VDSP_ERR_INIT;
    DMGR_SetVDSPDefaults();
    DMGR_SetVDSPDeviceConfig();
    u32 limit = stVDSPConfig_g.deviceLimit;
    pabIsDevNodeAllocated_g = static_cast<BOOL*>(UT_calloc(limit, sizeof(BOOL)));
    pastDevices_g = static_cast<VdspDevice*>(UT_calloc(limit, sizeof(VdspDevice)));
    if (!pabIsDevNodeAllocated_g || !pastDevices_g)
        return VDSP_ERR_NO_MEMORY;
    pstDeviceArr_g = UT_CreateSortedArray(limit);
    if (!pstDeviceArr_g)
        return VDSP_ERR_INIT;
    return 0;
}

// The channel tables go first because they are reached through the pool, and deviceLimit must
// still have the value the pool was allocated with. The pointers are nulled as they are released,
// so a second call finds nothing to do.
void DMGR_Close()
{
    if (pastDevices_g && pabIsDevNodeAllocated_g)
        for (u32 i = 0; i < stVDSPConfig_g.deviceLimit; i++)
            if (pabIsDevNodeAllocated_g[i])
                free(pastDevices_g[i].channelTable);
    free(pastDevices_g);
    pastDevices_g = nullptr;
    free(pabIsDevNodeAllocated_g);
    pabIsDevNodeAllocated_g = nullptr;
    if (pstDeviceArr_g)
        UT_DeleteSortedArray(pstDeviceArr_g);
    pstDeviceArr_g = nullptr;
    if (pstConnTree_g)
        UT_DeleteAVLTree(pstConnTree_g);
    pstConnTree_g = nullptr;
    if (pstConfTree_g)
        UT_DeleteAVLTree(pstConfTree_g);
    pstConfTree_g = nullptr;
    if (pstSemDevArr_g)
        UT_SemDestroy(pstSemDevArr_g);
    pstSemDevArr_g = nullptr;
}

// Fills a record outside the pool. The channel table it allocates belongs to the caller until
// DMGR_AddDevice succeeds and copies the pointer into the pool.
i32 DMGR_BuildDevice(VdspDevice* dev, u32 deviceId, u32 itfType, u16 channels, u8 deviceType, u32 bootMode)
{
    std::memset(dev, 0, sizeof *dev);
    dev->deviceId = deviceId;
    dev->itfType = itfType;
    dev->bootMode = bootMode;
    // Boot mode 0 makes the device ready at once; with another mode the state stays 0 here.
    dev->state = bootMode == 0 ? DMGR_DEV_UP : 0;
    dev->deviceType = deviceType;
    // Interface type 0 gets blocks of 1360, type 2 blocks of 500, and other types 65520.
    dev->downloadBlock = itfType == 0 ? 1360 : itfType == 2 ? 500 : 0xFFF0;
    dev->channels = channels;
    VdspDeviceConfig* cfg = DMGR_GetVDSPDeviceConfig(deviceType);
    // An unknown device type is no error: deviceParams then stays zero from the memset.
    if (cfg)
        dev->deviceParams = cfg->device;
    // With 0 channels one entry is still allocated, because calloc may return null for a size of
    // zero and that would read as lack of memory.
    dev->channelTable = static_cast<VdspChannel**>(UT_calloc(channels ? channels : 1, sizeof(VdspChannel*)));
    return dev->channelTable ? 0 : VDSP_ERR_NO_MEMORY;
}

// Copies the record into the first free pool slot and then enters its id in the sorted array,
// which is what DMGR_GetDevice searches. The caller's own record is not kept.
i32 DMGR_AddDevice(const VdspDevice* dev)
{
    if (!dev || !pastDevices_g)
        return VDSP_ERR_INVALID;
    UT_SemWait(pstSemDevArr_g, UT_WAIT_FOREVER);
    u32 slot = 0;
    for (; slot < stVDSPConfig_g.deviceLimit; slot++) {
        if (!pabIsDevNodeAllocated_g[slot])
            break;
        if (pastDevices_g[slot].deviceId == dev->deviceId) {
            UT_SemPost(pstSemDevArr_g);
            return VDSP_ERR_DEVICE_EXISTS;
        }
    }
    if (slot >= stVDSPConfig_g.deviceLimit) {
        UT_SemPost(pstSemDevArr_g);
        return VDSP_ERR_NO_MEMORY;
    }
    VdspDevice* rec = &pastDevices_g[slot];
    *rec = *dev;
    pabIsDevNodeAllocated_g[slot] = 1;
    rec->poolSlot = slot;
    // The supervisor is embedded in the record, so its back pointer can be set only now, to the
    // pool copy. It takes the device id as its connection id.
    rec->supervisor.device = rec;
    rec->supervisor.uiConId = rec->deviceId;
    rec->supervisor.eventCb = rec->eventCb;
    rec->supervisor.mspChannel = DMGR_SUPERVISOR;
    UT_SemPost(pstSemDevArr_g);
    UtSaEntry e{rec->deviceId, reinterpret_cast<uintptr_t>(rec)};
    UT_AddElement(pstDeviceArr_g, &e);
    return 0;
}

VdspDevice* DMGR_GetDevice(u32 deviceId)
{
    UtSaEntry* e = pstDeviceArr_g ? UT_SearchElement(deviceId, pstDeviceArr_g) : nullptr;
    return e ? reinterpret_cast<VdspDevice*>(e->value) : nullptr;
}

// Walks the pool in slot order. The slot found is written to index as it is, so the caller adds
// one before the next call, or it gets the same device again. With slots 0 and 2 in use, a start
// at 0xFFFFFFFF gives 0, and 1 then gives 2. When nothing is left, index is unchanged.
VdspDevice* DMGR_GetNextDevice(u32* index)
{
    DMGR_TRACE("\nDMGR_GetNextDevice:Entry\n");
    u32 i = (!index || *index == 0xFFFFFFFFu) ? 0 : *index;
    for (; pastDevices_g && i < stVDSPConfig_g.deviceLimit; i++) {
        DMGR_TRACE("\nDMGR_GetNextDevice:Inside for\n");
        if (pabIsDevNodeAllocated_g[i]) {
            if (index)
                *index = i;
            DMGR_TRACE("\nDMGR_GetNextDevice:Exit\n");
            return &pastDevices_g[i];
        }
    }
    DMGR_TRACE("\nDMGR_GetNextDevice:Exit\n");
    return nullptr;
}

void DMGR_RemoveDevice(u32 deviceId)
{
    VdspDevice* dev = DMGR_GetDevice(deviceId);
    if (!dev) {
        UT_ErrorLog(UT_MOD_ENGINE, "DMGR_RemoveDevice: Dev does not exist\n");
        return;
    }
    UtSaEntry e{deviceId, 0};
    // The id leaves the lookup before the slot is released, so a search no longer reaches a slot
    // that can be reused. dev itself points into the pool and stays readable.
    UT_RemElement(pstDeviceArr_g, &e);
    UT_SemWait(pstSemDevArr_g, UT_WAIT_FOREVER);
    pabIsDevNodeAllocated_g[dev->poolSlot] = 0;
    free(dev->channelTable);
    dev->channelTable = nullptr;
    UT_SemPost(pstSemDevArr_g);
}

VdspChannel* DMGR_GetChannel(u32 deviceId, u16 mspChannel)
{
    VdspDevice* dev = DMGR_GetDevice(deviceId);
    if (!dev)
        return nullptr;
    // Tested before the range check, which would refuse 0xFFFF because it is at or above any
    // channel count.
    if (mspChannel == DMGR_SUPERVISOR)
        return &dev->supervisor;
    if (mspChannel >= dev->channels || !dev->channelTable)
        return nullptr;
    return dev->channelTable[mspChannel];
}

VdspChannel* DMGR_GetConnection(u32 conId)
{
    return static_cast<VdspChannel*>(UT_SearchInAVLTree(pstConnTree_g, conId));
}

// Enters a zeroed record in both the device's table and the connection tree, or in neither. Only
// the id, device and channel number are set here; the queue, guards and timer start out null for
// the engine to fill.
VdspChannel* DMGR_AddChnl(VdspDevice* dev, u16 mspChannel, u32 conId)
{
    if (!dev || mspChannel >= dev->channels) {
        UT_ErrorLog(UT_MOD_ENGINE, "DMGR_AddChnl: Could not add, Invalid channel id\n");
        return nullptr;
    }
    if (dev->channelTable[mspChannel]) {
        UT_ErrorLog(UT_MOD_ENGINE, "Channel %u already exists on dev. %u\n", mspChannel, dev->deviceId);
        return nullptr;
    }
    VdspChannel* ch = static_cast<VdspChannel*>(UT_calloc(1, sizeof(VdspChannel)));
    if (!ch) {
        UT_ErrorLog(UT_MOD_ENGINE, "DMGR_AddChnl: Insufficient memory \n");
        return nullptr;
    }
    dev->channelTable[mspChannel] = ch;
    // The table slot is already taken at this point, so a refusal by the tree has to clear it
    // again before the record is freed.
    if (UT_AddToAVLTree(pstConnTree_g, conId, ch) != 0) {
        UT_ErrorLog(UT_MOD_ENGINE, "Could not add channel, Invalid ConnId");
        dev->channelTable[mspChannel] = nullptr;
        free(ch);
        return nullptr;
    }
    ch->uiConId = conId;
    ch->device = dev;
    ch->mspChannel = mspChannel;
    return ch;
}

void DMGR_DetachChnl(VdspDevice* dev, u16 mspChannel)
{
    if (!dev || mspChannel >= dev->channels || !dev->channelTable[mspChannel])
        return;
    // The connection id is read from the record, so the tree entry goes while the record is still
    // reachable. The record stays allocated and the caller must have its pointer.
    VdspChannel* ch = dev->channelTable[mspChannel];
    UT_RemFromAVLTree(pstConnTree_g, ch->uiConId);
    dev->channelTable[mspChannel] = nullptr;
}

void DMGR_RemoveChnl(VdspDevice* dev, u16 mspChannel)
{
    if (!dev || mspChannel >= dev->channels || !dev->channelTable[mspChannel])
        return;
    // Fetched before the detach, which clears the table slot.
    VdspChannel* ch = dev->channelTable[mspChannel];
    DMGR_DetachChnl(dev, mspChannel);
    free(ch);
}

i32 DMGR_MoveChnl(VdspDevice* dev, u16 from, u16 to)
{
    if (!dev || from >= dev->channels || to >= dev->channels) {
        UT_ErrorLog(UT_MOD_ENGINE, "DMGR_MoveChnl: Could not move, Invalid channel id\n");
        return -1;
    }
    // This has to come before the check of the target slot, which would find the channel itself
    // there and refuse the move.
    if (from == to)
        return 0;
    if (!dev->channelTable[from]) {
        UT_ErrorLog(UT_MOD_ENGINE, "Channel %u does not exist on dev. %u\n", from, dev->deviceId);
        return -1;
    }
    if (dev->channelTable[to]) {
        UT_ErrorLog(UT_MOD_ENGINE, "Channel %u  already exists on dev. %u\n", to, dev->deviceId);
        return -1;
    }
    // The connection tree holds the record's address, which a move within the table does not
    // change.
    dev->channelTable[to] = dev->channelTable[from];
    dev->channelTable[from] = nullptr;
    return 0;
}

VdspConference* DMGR_AddConf(VdspDevice* dev, u16 confNo, u32 confId)
{
    if (!dev || confNo >= DMGR_MAX_CONFS) {
        UT_ErrorLog(UT_MOD_ENGINE, "DMGR_AddConf: Could not add, Invalid conference id\n");
        return nullptr;
    }
    if (dev->confTable[confNo]) {
        UT_ErrorLog(UT_MOD_ENGINE, "Conference %u already exists on dev. %u\n", confNo, dev->deviceId);
        return nullptr;
    }
    VdspConference* c = static_cast<VdspConference*>(UT_calloc(1, sizeof(VdspConference)));
    if (!c) {
        UT_ErrorLog(UT_MOD_ENGINE, "DMGR_AddConf: Insufficient memory \n");
        return nullptr;
    }
    c->confId = confId;
    c->mspConfNo = confNo;
    c->device = dev;
    // The device's table is filled only after the tree accepts the id, so a failure here has just
    // the record to free.
    if (UT_AddToAVLTree(pstConfTree_g, confId, c) != 0) {
        UT_ErrorLog(UT_MOD_ENGINE, "Could not add conference, Invalid ConfId");
        free(c);
        return nullptr;
    }
    dev->confTable[confNo] = c;
    return c;
}

void DMGR_RemoveConf(VdspDevice* dev, u16 confNo)
{
    if (!dev || confNo >= DMGR_MAX_CONFS || !dev->confTable[confNo])
        return;
    UT_RemFromAVLTree(pstConfTree_g, dev->confTable[confNo]->confId);
    free(dev->confTable[confNo]);
    dev->confTable[confNo] = nullptr;
}

VdspConference* DMGR_GetConfByNo(u32 deviceId, u16 confNo)
{
    VdspDevice* dev = DMGR_GetDevice(deviceId);
    if (!dev || confNo >= DMGR_MAX_CONFS)
        return nullptr;
    return dev->confTable[confNo];
}

VdspConference* DMGR_GetConfById(u32 confId)
{
    return static_cast<VdspConference*>(UT_SearchInAVLTree(pstConfTree_g, confId));
}

// Returns the library's shared block, not a copy, so a write through it changes the defaults. The
// channel type tells which struct the pointer refers to; other types give null.
void* DMGR_GetChnlDefaults(u16 channelType)
{
    if (channelType == VDSP_CHNL_VOIP)
        return stVDSPConfig_g.voipDefaults;
    if (channelType == VDSP_CHNL_FOIP)
        return stVDSPConfig_g.foipDefaults;
    return nullptr;
}

VdspCountryInfo* DMGR_GetCountryDefaults(u32 country)
{
    return country < stVDSPConfig_g.countries ? &stVDSPConfig_g.countryInfo[country] : nullptr;
}

VdspConfParams* DMGR_GetConfDefaults() { return stVDSPConfig_g.confParams; }

VdspDeviceConfig* DMGR_GetVDSPDeviceConfig(u8 deviceType)
{
    return deviceType < VDSP_DEVICE_TYPES ? &astDeviceConfig_g[deviceType] : nullptr;
}

const char* VDSP_GetVersion() { return gstrCurrentVer; }
