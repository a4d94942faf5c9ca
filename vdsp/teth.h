// The DSPE Ethernet adapter (TETH_): carries DSP command messages between the transport and
// the DSP through the board kernel's DSPE socket family (platform/board_dsp_sock.h), one
// 1508-byte buffer per command, and runs the receive thread on which every DSP response and
// event enters the library.
//
// Refusals of the adapter beyond the transport's own: a message whose command is shorter
// than its 6-byte header, or that holds more than 11 commands, is refused whole (-69005);
// a received message whose commands do not fit their slots of the fifo is dropped.
#ifndef VEXA_VDSP_TETH_H
#define VEXA_VDSP_TETH_H

#include <cstddef>

#include "platform/types.h"
#include "vdsp/gtl.h"

enum {
    TETH_ERR_START = -69001,
    TETH_ERR_CLOSE = -69002,
    TETH_ERR_STARTED = -69003,
    TETH_ERR_NOT_STARTED = -69004,
    TETH_ERR_NULL = -69005,
    TETH_ERR_ADD_TARGET = -69006,
    TETH_ERR_OPTION = -69007,
    TETH_ERR_NO_MEMORY = -69008,
    TETH_ERR_LOOKUP = -69009,
};

#define TETH_BUF_SIZE 1508
#define TETH_MAX_BUFS 11
#define TETH_ADDR_LEN 24
#define TETH_MAC_BUCKETS 1024
#define TETH_KIND_COMMAND 1

// The adapter's handle of an open device: its DSPE socket address.
typedef struct {
    u8 addr[TETH_ADDR_LEN];
} TethHandle;

typedef struct TethMacNode {
    u8 mac[6];
    u32 deviceId;
    struct TethMacNode* next;
} TethMacNode;

extern int iSockFd_g;
extern BOOL startedEncaps;
extern volatile BOOL bStartedCbThread_g;
extern GtlReadCb gtl_read_cb;
extern TethMacNode* apstEthTable[TETH_MAC_BUCKETS];

i32 TETH_Init(GtlReadCb cb, GtlAdapterOps* ops);
// TETH_Init in the shape of the transport's interface table.
i32 TETH_AdapterInit(GtlReadCb cb, GtlAdapterOps* ops, GtlDevEntry* devices, u32 count);
i32 TETH_Open(u32 deviceId, void* itfInfo, u32 bootMode, void** handle);
i32 TETH_Close(void* handle);
i32 TETH_Reset(void* handle);
i32 TETH_Write(void* handle, GtlMsg* msg);
i32 TETH_Shutdown();
void* TETH_RcvThread(void*);
void TETH_RcvHandler(int sock);
i32 TETH_GetInterfaceMac(const char* ifName, u8 mac[6]);
i32 add_eth_deviceId(const u8 mac[6], u32 deviceId);
i32 eth_deviceId_lookup(const u8 mac[6], u32* deviceId);
void rem_all_devices();
u32 TETH_MacBucket(const u8 mac[6]);
void TETH_PrintDspeMsg(const u8* buf);
void print_devinfo(const GtlDspeItfInfo* info);

// The send side's layout: builds the command buffers of a message (zero-filled behind the
// data) into bufs and sets addr's destination for a mass assignment and its channel.
// Returns the number of buffers (1..11), or -69005 for a message that is refused.
i32 TETH_BuildBuffers(const GtlMsg* msg, u8 addr[TETH_ADDR_LEN], u8 (*bufs)[TETH_BUF_SIZE]);
// The receive side's layout: a message of count buffers from the sender's address becomes a
// heap GtlMsg with its fifo (free both with TETH_FreeMsg). Returns 0 with *out and *deviceId
// set, or a negative value when the message is dropped (its error line printed).
i32 TETH_ParseReceived(const u8 addr[TETH_ADDR_LEN], const u8 (*bufs)[TETH_BUF_SIZE], i32 count, u32* deviceId,
                       GtlMsg** out);
void TETH_FreeMsg(GtlMsg* msg);

#endif
