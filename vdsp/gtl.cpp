// The generic transport: device table, device list and the adapter calls.
#include "vdsp/gtl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/board_dsp_sock.h"
#include "vdsp/teth.h"
#include "vdsp/ut_log.h"

// Keeps the list of DSP devices and hands each device call to the adapter of the device's
// interface type. GTL_Init turns the linked device records into a master list, puts a heap copy of
// each usable entry into a sorted array keyed by device id, then lets the interface rows fill
// their operation tables. Later calls find the copy through enterDeviceCall and reach the adapter
// through opsOf, with the handle that GTL_Open stored. GTL_Shutdown releases all of it, after
// which GTL_Init can run again. The state is global and no lock is taken here.
#define GTL_TRACE(...) UT_LOG(UT_MOD_TRANSPORT, 1, __VA_ARGS__)

// Rows follow the field order of UsrDeviceRecord. The next links start null and are set by
// USR_QueryDeviceEnumerate, which may also overwrite the host MAC. Each row asks for the default
// channels, so its own count of 0 is not used and device type 0 gives 400. Device 0 is marked as
// running at open and sits on eth1; devices 1 to 9 must be booted and share eth0.
UsrDeviceRecord astDSPEUserData[GTL_MAX_DEVICES] = {
    {nullptr, 0, 0, 0, 0, 1, 0, {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E}, {0x00, 0x00, 0x0A, 0x01, 0xB7, 0xDA}, "eth1", 1},
    {nullptr, 0, 1, 1, 0, 1, 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x56}, {0x00, 0x00, 0x0A, 0x01, 0xB7, 0xDA}, "eth0", 1},
    {nullptr, 0, 2, 1, 0, 1, 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x57}, {0x00, 0x00, 0x0A, 0x01, 0xB7, 0xDA}, "eth0", 1},
    {nullptr, 0, 3, 1, 0, 1, 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x58}, {0x00, 0x00, 0x0A, 0x01, 0xB7, 0xDA}, "eth0", 1},
    {nullptr, 0, 4, 1, 0, 1, 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x59}, {0x00, 0x00, 0x0A, 0x01, 0xB7, 0xDA}, "eth0", 1},
    {nullptr, 0, 5, 1, 0, 1, 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x5A}, {0x00, 0x00, 0x0A, 0x01, 0xB7, 0xDA}, "eth0", 1},
    {nullptr, 0, 6, 1, 0, 1, 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x5B}, {0x00, 0x00, 0x0A, 0x01, 0xB7, 0xDA}, "eth0", 1},
    {nullptr, 0, 7, 1, 0, 1, 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x5C}, {0x00, 0x00, 0x0A, 0x01, 0xB7, 0xDA}, "eth0", 1},
    {nullptr, 0, 8, 1, 0, 1, 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x5D}, {0x00, 0x00, 0x0A, 0x01, 0xB7, 0xDA}, "eth0", 1},
    {nullptr, 0, 9, 1, 0, 1, 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x5E}, {0x00, 0x00, 0x0A, 0x01, 0xB7, 0xDA}, "eth0", 1},
};

// The interface table: one row per interface type, ended by a row without initialisation.
GtlItfRow astItfList[] = {
    {GTL_ITF_DSPE, TETH_AdapterInit, nullptr},
    {0, nullptr, nullptr},
};

// Set as the last step of a successful GTL_Init and cleared by GTL_Shutdown; enterDeviceCall
// refuses device calls while it is 0.
BOOL bGtlInit = 0;
// Rows of astItfList before the ending row, counted by GTL_Init. It bounds opsOf and
// freeAdapterTables.
u32 uiMaxInterfaces_g = 0;
u32 stGtlConfigData = 0; // number of devices
// Master list with one entry per device record, handed to the adapters' init. Its entries own the
// itfInfo blocks.
GtlDevEntry* pastDevList = nullptr;
// Maps a device id to a heap copy of its master entry, the pointer stored as an integer. The
// copies carry the live open flag, handle and interface index, and share itfInfo with the master
// entry.
UtSortedArray* pstDeviceList = nullptr;
// Head of the record chain. It points into the static table, so it is not freed.
UsrDeviceRecord* pstDeviceHeader_g = nullptr;
UsrDeviceRecord* pstUsrDeviceList_g = nullptr;

namespace {

GtlReadCb g_readCb = nullptr;

// Gives null for an id that is not in the array, which includes devices GTL_Init left out because
// no interface row matches their type.
GtlDevEntry* lookup(u32 deviceId)
{
    UtSaEntry* e = UT_SearchElement(deviceId, pstDeviceList);
    return e ? reinterpret_cast<GtlDevEntry*>(e->value) : nullptr;
}

// The prologue every device call starts with, in the call's own words: its entry traced, the
// transport started, a pointer argument present (nullText refuses a missing one; none when
// the call takes no pointer), the device looked up. The device, or none with *status the
// refusal.
GtlDevEntry* enterDeviceCall(const char* name, u32 deviceId, bool argMissing, const char* nullText, i32* status)
{
    GTL_TRACE("%s : ENTRY\n", name);
    // This test comes before the lookup because the sorted array exists only once GTL_Init has
    // built it.
    if (!bGtlInit) {
        UT_ErrorLog(UT_MOD_TRANSPORT, "%s : GTL not initialized\n", name);
        *status = GTL_ERR_NOT_INIT;
        return nullptr;
    }
    if (argMissing) {
        UT_ErrorLog(UT_MOD_TRANSPORT, "%s", nullText);
        *status = GTL_ERR_NULL;
        return nullptr;
    }
    GtlDevEntry* d = lookup(deviceId);
    if (!d) {
        UT_ErrorLog(UT_MOD_TRANSPORT, "%s: Device %d does not exist\n", name, (int)deviceId);
        *status = GTL_ERR_NO_DEVICE;
        return nullptr;
    }
    *status = 0;
    return d;
}

// Gives the operation table of the device's interface row, or null when the index is -1 or past
// the counted rows. Callers must also test the single operation, since an adapter may leave one
// unset.
GtlAdapterOps* opsOf(const GtlDevEntry* d)
{
    if (d->itfIndex < 0 || (u32)d->itfIndex >= uiMaxInterfaces_g)
        return nullptr;
    return astItfList[d->itfIndex].ops;
}

// Releases both lists and also serves a half-finished GTL_Init, so either list may still be null.
// The copies are freed as plain blocks; the itfInfo they share with the master list is freed once,
// through the master list.
void freeDeviceList()
{
    if (pstDeviceList) {
        for (u32 i = 0; i < pstDeviceList->count; i++)
            free(reinterpret_cast<GtlDevEntry*>(pstDeviceList->entries[i].value));
        UT_DeleteSortedArray(pstDeviceList);
        pstDeviceList = nullptr;
    }
    if (pastDevList) {
        for (u32 i = 0; i < stGtlConfigData; i++) {
            // After an early failure the later entries are still zero from calloc, and type 0
            // equals GTL_ITF_DSPE. The itfInfo test keeps such an entry from being followed
            // through a null pointer.
            if (pastDevList[i].itfType == GTL_ITF_DSPE && pastDevList[i].itfInfo)
                free(static_cast<GtlDspeItfInfo*>(pastDevList[i].itfInfo)->ifName);
            else if (pastDevList[i].itfType == GTL_ITF_PCI && pastDevList[i].itfInfo)
                free(static_cast<GtlPciItfInfo*>(pastDevList[i].itfInfo)->name);
            free(pastDevList[i].itfInfo);
        }
        free(pastDevList);
        pastDevList = nullptr;
    }
    // Cleared last, because the loop above needs the count.
    stGtlConfigData = 0;
}

// Frees the operation tables and nulls the pointers, so the rows are ready for another GTL_Init
// and a second call does no harm.
void freeAdapterTables()
{
    for (u32 i = 0; i < uiMaxInterfaces_g; i++) {
        free(astItfList[i].ops);
        astItfList[i].ops = nullptr;
    }
}

char* copyName(const char* name)
{
    // One byte more than the longest name, and zeroed, so the text stays terminated even when
    // strncpy fills all 16 characters. A null name gives an empty string; a null result means no
    // memory.
    char* c = static_cast<char*>(calloc(1, GTL_ITF_NAME_MAX + 1));
    if (c && name)
        std::strncpy(c, name, GTL_ITF_NAME_MAX);
    return c;
}

} // namespace

// Channel count for records that ask for the default: types 0 and 1 give 400, type 2 gives 256,
// and an unknown type gives 0.
u32 GetDefaultMaxChnls(u8 deviceType)
{
    switch (deviceType) {
    case 0:
    case 1:
        return 400;
    case 2:
        return 256;
    default:
        return 0;
    }
}

// Returns 0 with the address in mac, or -1 for a null argument or a failed board query.
i32 GetHostMac(const char* ifName, u8 mac[6])
{
    if (!ifName || !mac) {
        UT_ErrorLog(UT_MOD_TRANSPORT, "GetHostMac: EthName/pcHostMacAddr passed to the function is NULL\n");
        return -1;
    }
    if (brd_if_hwaddr(ifName, mac) != 0) {
        UT_ErrorLog(UT_MOD_TRANSPORT, "GetHostMac: IOCTL:%s", ifName);
        return -1;
    }
    return 0;
}

UsrDeviceRecord* USR_QueryDeviceEnumerate()
{
    GTL_TRACE("USR_QueryDeviceEnumerate: ENTRY\n");
    // Links the rows in table order; the last one, index 9, ends the chain with null.
    for (int i = 0; i < GTL_MAX_DEVICES; i++)
        astDSPEUserData[i].next = i + 1 < GTL_MAX_DEVICES ? &astDSPEUserData[i + 1] : nullptr;
    for (int i = 0; i < GTL_MAX_DEVICES; i++) {
        UsrDeviceRecord& r = astDSPEUserData[i];
        // Read into a local buffer first, so a failed query leaves the row's present host MAC as
        // the fallback.
        u8 mac[6];
        if (GetHostMac(r.ifName, mac) == 0)
            std::memcpy(r.hostMac, mac, 6);
        else
            UT_LOG(UT_MOD_APP, 4, "GetHostMac returned FAILURE so using default HostMAC\n");
    }
    for (int i = 0; i < GTL_MAX_DEVICES; i++) {
        const u8* m = astDSPEUserData[i].hostMac;
        printf("Devid = %d Host Mac = %x %x %x %x %x %x ", (int)astDSPEUserData[i].deviceId, m[0], m[1], m[2], m[3],
               m[4], m[5]);
    }
    return &astDSPEUserData[0];
}

// Builds the device lists, then starts the adapters. The order matters: the adapters receive the
// finished master list, and bGtlInit is set only when everything has worked. A second call without
// a shutdown gets GTL_ERR_ALREADY_INIT and changes nothing.
i32 GTL_Init(GtlReadCb cb)
{
    GTL_TRACE("GTL_Init : ENTRY\n");
    u32 rows = 0;
    while (astItfList[rows].init)
        rows++;
    GTL_TRACE("GTL_Init: Number of Interfaces = %d\n", (int)rows);
    if (bGtlInit) {
        UT_ErrorLog(UT_MOD_TRANSPORT, "GTL already initialized\n");
        return GTL_ERR_ALREADY_INIT;
    }
    if (!cb) {
        UT_ErrorLog(UT_MOD_TRANSPORT, " GTL Call back is NULL\n");
        return GTL_ERR_NULL;
    }
    // Set before any adapter starts, since freeAdapterTables uses it to clean up a failed start.
    uiMaxInterfaces_g = rows;
    pstDeviceHeader_g = USR_QueryDeviceEnumerate();
    pstUsrDeviceList_g = pstDeviceHeader_g;
    if (!pstDeviceHeader_g) {
        UT_ErrorLog(UT_MOD_TRANSPORT, "Error while getting Device Configuration\n");
        return GTL_ERR_NO_CONFIG;
    }
    u32 count = 0;
    for (UsrDeviceRecord* r = pstDeviceHeader_g; r; r = r->next)
        count++;
    pastDevList = static_cast<GtlDevEntry*>(calloc(count, sizeof(GtlDevEntry)));
    if (!pastDevList) {
        UT_ErrorLog(UT_MOD_TRANSPORT, " GTL_Init : Memory Alloc error while creating device list\n");
        return GTL_ERR_NO_MEMORY;
    }
    // Set before the entries are filled, so freeDeviceList covers the whole list on an early
    // failure.
    stGtlConfigData = count;
    u32 i = 0;
    for (UsrDeviceRecord* r = pstDeviceHeader_g; r; r = r->next, i++) {
        GtlDevEntry& e = pastDevList[i];
        e.deviceId = r->deviceId;
        e.itfType = r->itfType;
        e.bootMode = r->bootMode;
        e.open = 0;
        e.deviceType = (u8)r->deviceType;
        e.itfIndex = -1;
        // With useDefaultChannels set and device type 0 this is 400; otherwise the record's own
        // count is taken.
        u16 channels = r->useDefaultChannels ? (u16)GetDefaultMaxChnls((u8)r->deviceType) : r->channels;
        e.channels = channels;
        if (r->itfType == GTL_ITF_DSPE) {
            GTL_TRACE("Adding a DSPE device %d\n", (int)r->deviceId);
            GtlDspeItfInfo* info = static_cast<GtlDspeItfInfo*>(calloc(1, sizeof(GtlDspeItfInfo)));
            char* name = info ? copyName(r->ifName) : nullptr;
            if (!name) {
                // info may be null here, which free accepts. It is not yet attached to the entry,
                // so freeDeviceList would not find it.
                free(info);
                UT_ErrorLog(UT_MOD_TRANSPORT, " GTL_Init : Memory Alloc error\n");
                freeDeviceList();
                return GTL_ERR_NO_MEMORY;
            }
            std::memcpy(info->deviceMac, r->deviceMac, 6);
            std::memcpy(info->hostMac, r->hostMac, 6);
            info->ackRequired = r->ackRequired;
            info->channels = channels;
            info->ifName = name;
            e.itfInfo = info;
        } else if (r->itfType == GTL_ITF_PCI) {
            GTL_TRACE("Adding a PCI device %d\n", (int)r->deviceId);
            GtlPciItfInfo* info = static_cast<GtlPciItfInfo*>(calloc(1, sizeof(GtlPciItfInfo)));
            char* name = info ? copyName(r->ifName) : nullptr;
            if (!name) {
                free(info);
                UT_ErrorLog(UT_MOD_TRANSPORT, " GTL_Init : Memory Alloc error\n");
                freeDeviceList();
                return GTL_ERR_NO_MEMORY;
            }
            info->name = name;
            info->channels = channels;
            e.itfInfo = info;
        } else {
            // Any type other than DSPE or PCI makes the whole start fail, rather than dropping the
            // one device.
            freeDeviceList();
            return GTL_ERR_ITF_TYPE;
        }
    }
    pstDeviceList = UT_CreateSortedArray(count);
    if (!pstDeviceList) {
        UT_ErrorLog(UT_MOD_TRANSPORT, " GTL_Init : Memory Alloc error\n");
        freeDeviceList();
        return GTL_ERR_NO_MEMORY;
    }
    for (i = 0; i < count; i++) {
        GtlDevEntry* copy = static_cast<GtlDevEntry*>(malloc(sizeof(GtlDevEntry)));
        if (!copy) {
            UT_ErrorLog(UT_MOD_TRANSPORT, " GTL_Init : Memory Alloc error while adding device\n");
            // A device without memory for its copy is skipped; the start goes on with the others.
            continue;
        }
        *copy = pastDevList[i];
        GTL_TRACE("GTL_Init: Adding Device(DevId %u,Itftype %d) to devlist\n", copy->deviceId, (int)copy->itfType);
        for (u32 k = 0; k < rows; k++) {
            if (astItfList[k].itfType == copy->itfType) {
                copy->itfIndex = (i32)k;
                break;
            }
        }
        // PCI records pass the loop above, but the interface table has no row for them. Such a
        // device stays in the master list only, and calls for it end in GTL_ERR_NO_DEVICE.
        if (copy->itfIndex < 0) {
            free(copy);
            continue;
        }
        UtSaEntry pair{copy->deviceId, reinterpret_cast<uintptr_t>(copy)};
        if (UT_AddElement(pstDeviceList, &pair) != 0) {
            UT_ErrorLog(UT_MOD_TRANSPORT, " GTL_Init : ERROR while adding device\n");
            free(copy);
        }
    }
    i32 rc = 0;
    for (u32 k = 0; k < rows; k++) {
        astItfList[k].ops = static_cast<GtlAdapterOps*>(calloc(1, sizeof(GtlAdapterOps)));
        if (!astItfList[k].ops) {
            rc = GTL_ERR_NO_MEMORY;
            break;
        }
        rc = astItfList[k].init(cb, astItfList[k].ops, pastDevList, count);
        if (rc < 0) {
            // The table of the adapter that failed is dropped here, so the clean-up below calls
            // shutdown only for adapters whose init did not fail.
            free(astItfList[k].ops);
            astItfList[k].ops = nullptr;
            UT_ErrorLog(UT_MOD_TRANSPORT, "Failed to initialize GTL Adapter\n");
            break;
        }
    }
    if (rc != 0) {
        // Nothing of a failed start stays behind, so the start can be tried again.
        for (u32 k = 0; k < rows; k++) {
            if (astItfList[k].ops && astItfList[k].ops->shutdown)
                astItfList[k].ops->shutdown();
        }
        freeAdapterTables();
        freeDeviceList();
        return rc;
    }
    g_readCb = cb;
    bGtlInit = 1;
    GTL_TRACE("GTL_Init : EXIT\n");
    return 0;
}

// Opens a closed device through its adapter. The flag and handle are stored only after the adapter
// reports 0, so a failed open can be tried again.
i32 GTL_Open(u32 deviceId)
{
    i32 st;
    GtlDevEntry* d = enterDeviceCall("GTL_Open", deviceId, false, nullptr, &st);
    if (!d)
        return st;
    if (d->open) {
        UT_ErrorLog(UT_MOD_TRANSPORT, "GTL_Open: Device %d is already open\n", (int)deviceId);
        return GTL_ERR_ALREADY_OPEN;
    }
    GtlAdapterOps* ops = opsOf(d);
    void* handle = nullptr;
    if (!ops || !ops->open || ops->open(deviceId, d->itfInfo, d->bootMode, &handle) != 0) {
        UT_ErrorLog(UT_MOD_TRANSPORT, "GTL_Open: Error opening Device %d\n", (int)deviceId);
        return GTL_ERR_ADAPTER;
    }
    d->handle = handle;
    d->open = 1;
    GTL_TRACE("GTL_Open: Opened Device %d successfully\n", (int)deviceId);
    GTL_TRACE("GTL_Open : EXIT\n");
    return 0;
}

// Copies the device's settings out; the device need not be open. The caller sets out->itfInfo
// beforehand to a buffer large enough for the interface record of the device's type. The name
// pointer inside the copy still belongs to the transport and dies with GTL_Shutdown.
i32 GTL_QueryInterface(u32 deviceId, GtlItfQuery* out)
{
    i32 st;
    GtlDevEntry* d = enterDeviceCall("GTL_QueryInterface", deviceId, !out || !out->itfInfo,
                                     " GTL_QueryInterface : The interface pointer is NULL \n", &st);
    if (!d)
        return st;
    out->itfType = d->itfType;
    out->bootMode = d->bootMode;
    if (d->itfType == GTL_ITF_DSPE)
        std::memcpy(out->itfInfo, d->itfInfo, sizeof(GtlDspeItfInfo));
    else
        std::memcpy(out->itfInfo, d->itfInfo, sizeof(GtlPciItfInfo));
    out->deviceType = d->deviceType;
    out->channels = d->channels;
    GTL_TRACE("GTL_QueryInterface : EXIT\n");
    return 0;
}

// Passes the message to the adapter unchanged. Any nonzero adapter result is reported as
// GTL_ERR_ADAPTER, so the adapter's own code does not reach the caller.
i32 GTL_Write(u32 deviceId, GtlMsg* msg)
{
    i32 st;
    GtlDevEntry* d = enterDeviceCall("GTL_Write", deviceId, !msg, " GTL_Write : The message pointer is NULL \n", &st);
    if (!d)
        return st;
    if (!d->open) {
        UT_ErrorLog(UT_MOD_TRANSPORT, "GTL_Write: Device %d is not open\n", (int)deviceId);
        return GTL_ERR_NOT_OPEN;
    }
    GtlAdapterOps* ops = opsOf(d);
    if (!ops || !ops->write || ops->write(d->handle, msg) != 0) {
        UT_ErrorLog(UT_MOD_TRANSPORT, "GTL_Write: Error writing to device %d\n", (int)deviceId);
        return GTL_ERR_ADAPTER;
    }
    GTL_TRACE("GTL_Write : EXIT\n");
    return 0;
}

// Asks the adapter to reset the device and leaves the open flag and the stored handle as they are.
i32 GTL_Reset(u32 deviceId)
{
    i32 st;
    GtlDevEntry* d = enterDeviceCall("GTL_Reset", deviceId, false, nullptr, &st);
    if (!d)
        return st;
    GtlAdapterOps* ops = opsOf(d);
    if (!ops || !ops->reset || ops->reset(d->handle) != 0) {
        UT_ErrorLog(UT_MOD_TRANSPORT, "GTL_Reset: Error resetting Device %d\n", (int)deviceId);
        return GTL_ERR_ADAPTER;
    }
    GTL_TRACE("GTL_Reset : EXIT\n");
    return 0;
}

i32 GTL_Close(u32 deviceId)
{
    i32 st;
    GtlDevEntry* d = enterDeviceCall("GTL_Close", deviceId, false, nullptr, &st);
    if (!d)
        return st;
    if (!d->open) {
        UT_ErrorLog(UT_MOD_TRANSPORT, "GTL_Close: Device %d is already closed\n", (int)deviceId);
        return GTL_ERR_NOT_OPEN;
    }
    GtlAdapterOps* ops = opsOf(d);
    // When the adapter refuses, the device stays marked open and keeps its handle, so the close
    // can be repeated.
    if (!ops || !ops->close || ops->close(d->handle) != 0) {
        UT_ErrorLog(UT_MOD_TRANSPORT, "GTL_Close: Error closing Device %d\n", (int)deviceId);
        return GTL_ERR_ADAPTER;
    }
    d->open = 0;
    d->handle = nullptr;
    GTL_TRACE("GTL_Close : EXIT\n");
    return 0;
}

// Closes devices, shuts the adapters down, then frees memory. The operation tables must outlive
// the first two steps, which call through them. Results of the adapters' close and shutdown are
// ignored, so one refusal does not stop the rest.
i32 GTL_Shutdown()
{
    GTL_TRACE("GTL_Shutdown : ENTRY\n");
    if (!bGtlInit) {
        UT_ErrorLog(UT_MOD_TRANSPORT, "GTL_Shutdown : GTL not initialized\n");
        return GTL_ERR_NOT_INIT;
    }
    // Devices still open give their adapter handles back first.
    for (u32 i = 0; pstDeviceList && i < pstDeviceList->count; i++) {
        GtlDevEntry* d = reinterpret_cast<GtlDevEntry*>(pstDeviceList->entries[i].value);
        GtlAdapterOps* ops = d ? opsOf(d) : nullptr;
        if (d && d->open && ops && ops->close)
            ops->close(d->handle);
    }
    for (u32 k = 0; k < uiMaxInterfaces_g; k++)
        if (astItfList[k].ops && astItfList[k].ops->shutdown)
            astItfList[k].ops->shutdown();
    freeAdapterTables();
    freeDeviceList();
    g_readCb = nullptr;
    bGtlInit = 0;
    GTL_TRACE("GTL_Shutdown : EXIT\n");
    return 0;
}

// Logs a host-order message when the transport's severity is below 2. The labels msg_id and param1
// to param3 stand for flags, length, channel and spare.
void printMessage(const GtlMsg* msg)
{
    if (!msg || !(msg->flags & GTL_MSG_HOST_ORDER) || aucSeverity_g[UT_MOD_TRANSPORT] >= 2)
        return;
    UT_VxLog(UT_MOD_TRANSPORT, 1, "msg_id:%04x, param1:%04x, param2:%04x, param3:%04x\n", msg->flags, msg->length,
             msg->channel, msg->spare);
    // At most 30 bytes are dumped: a fifoSize of 12 prints 12, one of 200 prints 30.
    u32 n = msg->fifoSize < 30 ? msg->fifoSize : 30;
    for (u32 i = 0; msg->fifo && i < n; i++)
        UT_VxLog(UT_MOD_TRANSPORT, 1, "%02x ", msg->fifo[i]);
    UT_VxLog(UT_MOD_TRANSPORT, 1, "\n\n");
}
