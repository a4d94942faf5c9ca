// Device boot through the DSP's boot loader (MAC assignment, clocks and memory, download of
// an AIF image, checksum, start, "supervisor ready"), the memory dump that reads a device's
// memory areas back, and closing a device.
#ifndef VEXA_VDSP_VCORE_BOOT_H
#define VEXA_VDSP_VCORE_BOOT_H

#include "vdsp/vdsp_api.h"

// Device states of the boot and the dump.
#define DMGR_DEV_NOT_BOOTED 0
#define DMGR_DEV_DUMP_READY 1
#define DMGR_DEV_BOOTING 2
#define DMGR_DEV_CLOSED 4
#define DMGR_DEV_MAC_ASSIGNED 5

// Boot-loader command types (class 4).
enum {
    BRM_MEM_READ = 4,
    BRM_DOWNLOAD = 5,
    BRM_START = 6,
    BRM_ZERO_FILL = 8,
    BRM_WORD_READ = 10,
    BRM_WORD_WRITE = 11,
    BRM_SET_CLOCK = 12,
    BRM_SDRAM = 13,
    BRM_SDRAM2 = 14,
    BRM_CS = 15,
    BRM_CHECKSUM = 16,
    BRM_POS = 20,
    BRM_ARM_CLOCK = 21,
    BRM_DWORD_ADDR = 23,
    BRM_DWORD_DATA = 24,
    BRM_MAC_ASSIGN = 0x1B,
};
#define BRM_RESP_TYPE 0x14
#define BRM_SUPERVISOR_READY_TYPE 0xD4
#define BRM_MAC_REGISTER 0x100DE344u
#define AIF_HEADER_BYTES 128u
#define AIF_SECTION_HEADER 44u

i32 VDSP_CloseDevice(u32 deviceId, u32 mode);
i32 APPITF_CloseDevice(VdspDevice* dev, u32 mode);
i32 VDSP_BootDevice(u32 deviceId, const void* image, u32 size, const VdspRequest* req);
i32 VDSP_AssignBootMAC(u32 deviceId, const VdspRequest* req);
i32 VDSP_GetCoreDump(u32 deviceId, u8 area, void* buffer, u32 bufferLength, u32* bytesRead, u32 offset, u32* lastPart);

// The AIF header's first 17 words in host order (a big-endian host swaps them).
void VCORE_ProcessAifHeader(u8* image);

// Boot-loader builders: each sends one command on the supervisor channel.
i32 VCORE_MassAssign(VdspChannel* sup);
i32 VCORE_BRMSetClock(VdspChannel* sup);
i32 VCORE_BRMArmSetClkMode(VdspChannel* sup);
i32 VCORE_BRMSetSdramParam(VdspChannel* sup);
i32 VCORE_BRMSetSdramParam2(VdspChannel* sup);
i32 VCORE_BRMSetCSParam(VdspChannel* sup);
i32 VCORE_SendBRMZeroFill(VdspChannel* sup, u32 address, u32 count);
i32 VCORE_CsmDownload(VdspChannel* sup, u32 address, const u8* data, u32 count);
i32 VCORE_BRMFifoRead(VdspChannel* sup, u32 address, u32 count);
i32 VCORE_WordWrite(VdspChannel* sup, u32 address, u16 value);
i32 VCORE_WordRead(VdspChannel* sup, u32 address);
i32 VCORE_DwordWrite(VdspChannel* sup, u32 address, u32 value);
i32 VCORE_BRMDwordWriteAddr(VdspChannel* sup, u32 address);
i32 VCORE_BRMDwordWriteData(VdspChannel* sup, u32 value);
i32 VCORE_RunCheckSum(VdspChannel* sup, u32 address);
i32 VCORE_RunMsp(VdspChannel* sup, u32 startAddress);
i32 VCORE_POSPhyIdAssign(VdspChannel* sup);
i32 VCORE_POSSetPLL(VdspChannel* sup);
i32 VCORE_POSSetSDRAM(VdspChannel* sup);
i32 VCORE_POSMemFill(VdspChannel* sup, u32 address, u32 count);
i32 VCORE_POSChksum(VdspChannel* sup, u32 address);
i32 VCORE_POSProgStart(VdspChannel* sup, u32 address);
i32 VCORE_POSDownload(VdspChannel* sup, u32 address, const u8* data, u32 count);
i32 VCORE_POSMemRead(VdspChannel* sup, u32 address, u32 count);

extern const VcoreHandler kVcoreAssignBootMAC;
extern const VcoreHandler kVcoreBootDevice;
extern const VcoreHandler kVcoreSetDeviceForDump;
extern const VcoreHandler kVcoreReadDeviceMemory;

#endif
