// The DSP library's generic transport (GTL_): the board's device table, the list of DSP
// devices the board can reach, and the passing of DSP command messages (GtlMsg) to the
// interface adapter of a device's interface type (the board has one: DSPE over Ethernet,
// teth.h). Received messages reach the one receive callback given to GTL_Init.
#ifndef VEXA_VDSP_GTL_H
#define VEXA_VDSP_GTL_H

#include <cstddef>

#include "platform/types.h"
#include "vdsp/ut_util.h"

// GtlMsg flags.
#define GTL_MSG_HOST_ORDER 0x0001u // commands in the fifo have the host-order header
#define GTL_MSG_VALID 0x0002u
#define GTL_MSG_TIMEOUT 0xFFFFu    // the engine's time-out marker
#define GTL_MSG_TERMINATOR 0xFFEEu // the engine's record-and-play terminator
#define GTL_SUPERVISOR_CHANNEL 0xFFFFu

typedef struct {
    u16 flags;
    u16 length;  // bytes of commands in the fifo
    u16 channel; // DSP channel; 0xFFFF the supervisor channel
    u16 spare;
    u32 fifoSize;
    u8* fifo;
} GtlMsg;

// Results of the transport.
enum {
    GTL_ERR_NO_DEVICE = -66001,
    GTL_ERR_NO_MEMORY = -66003,
    GTL_ERR_NULL = -66005,
    GTL_ERR_ADAPTER = -66008,
    GTL_ERR_ALREADY_INIT = -66009,
    GTL_ERR_ALREADY_OPEN = -66011,
    GTL_ERR_NOT_OPEN = -66012,
    GTL_ERR_NOT_INIT = -66014,
    GTL_ERR_ITF_TYPE = -66016,
    GTL_ERR_NO_CONFIG = -66017,
};

#define GTL_ITF_DSPE 0u
#define GTL_ITF_PCI 1u
#define GTL_ITF_POS 2u
#define GTL_MAX_DEVICES 10
#define GTL_ITF_NAME_MAX 16

typedef i32 (*GtlReadCb)(u32 deviceId, GtlMsg* msg);

// One record of the board's device table.
typedef struct UsrDeviceRecord {
    struct UsrDeviceRecord* next;
    u32 itfType;
    u32 deviceId;
    u32 bootMode; // 0 running at open, 1 must be booted
    u32 deviceType;
    u32 useDefaultChannels;
    u16 channels;
    u8 deviceMac[6];
    u8 hostMac[6];
    const char* ifName;
    u32 ackRequired;
} UsrDeviceRecord;

extern UsrDeviceRecord astDSPEUserData[GTL_MAX_DEVICES];

// Interface information of a DSPE device.
typedef struct {
    u8 deviceMac[6];
    u8 hostMac[6];
    u32 ackRequired;
    u16 channels;
    char* ifName; // heap copy, at most 16 characters
} GtlDspeItfInfo;

// Interface information of a PCI device.
typedef struct {
    char* name;
    u32 channels;
} GtlPciItfInfo;

// The adapter's operations, filled by its initialisation.
typedef struct {
    i32 (*open)(u32 deviceId, void* itfInfo, u32 bootMode, void** handle);
    i32 (*close)(void* handle);
    i32 (*reset)(void* handle);
    i32 (*write)(void* handle, GtlMsg* msg);
    i32 (*shutdown)();
} GtlAdapterOps;

// One entry of the transport's device list.
typedef struct {
    u32 deviceId;
    u32 itfType;
    i32 itfIndex; // row of the interface table, -1 none
    u32 bootMode;
    u32 open;
    u16 channels;
    u8 deviceType;
    void* itfInfo;
    void* handle;
} GtlDevEntry;

typedef i32 (*GtlAdapterInit)(GtlReadCb cb, GtlAdapterOps* ops, GtlDevEntry* devices, u32 count);

typedef struct {
    u32 itfType;
    GtlAdapterInit init;
    GtlAdapterOps* ops;
} GtlItfRow;

// The out record of GTL_QueryInterface.
typedef struct {
    u32 itfType;
    u32 bootMode;
    void* itfInfo; // caller buffer: a copy of the interface information
    u16 deviceType;
    u16 channels;
} GtlItfQuery;

extern BOOL bGtlInit;
extern u32 uiMaxInterfaces_g;

i32 GTL_Init(GtlReadCb cb);
i32 GTL_Open(u32 deviceId);
i32 GTL_QueryInterface(u32 deviceId, GtlItfQuery* out);
i32 GTL_Write(u32 deviceId, GtlMsg* msg);
i32 GTL_Reset(u32 deviceId);
i32 GTL_Close(u32 deviceId);
i32 GTL_Shutdown();
UsrDeviceRecord* USR_QueryDeviceEnumerate();
i32 GetHostMac(const char* ifName, u8 mac[6]);
u32 GetDefaultMaxChnls(u8 deviceType);
void printMessage(const GtlMsg* msg);

#endif
