// The board's shared facts: the main loop's tick, the device descriptors, the board's own
// network identity, its packet marking and modes, the board size and the flags of a running
// download and of the maintenance console. They live here, at the bottom, because every
// layer reads them; the gateway's start-up fills them.
// Each is a byte or an aligned word written in one store; readers in other threads take no
// lock, as the system's conventions allow.
#ifndef VEXA_PLATFORM_BOARD_STATE_H
#define VEXA_PLATFORM_BOARD_STATE_H

#include <atomic>

#include "platform/types.h"

#define GW_MAX_PORTS 32 // per-port tables are sized for 32 entries

extern volatile u32 TimeCountInterval; // 10 ms ticks of the main loop

// Descriptors (brd_open) of the board's devices; negative while not open.
extern int devgpio;
extern int devled;
extern int devBootEnv;
extern int isacmod1;
extern int isacmod2;
extern int isacmod3;
extern int isacmod4;

// The board's own network settings (network byte order) and MAC address.
extern u32 g_dwLocalIpAddr;
extern u32 g_dwRouterIpAddr;
extern u32 g_dwLocalNetMask;
extern u8 g_oMacAddress[7];

extern u8 g_bRemoteMode;  // registers with the main board from behind address translation
extern u8 g_ucDSCP;       // DiffServ code point of the board's packets (0-63)
extern u8 g_bDirectSend;  // send to the main board's MAC directly
extern u16 g_wVlanTag;    // VLAN id of the board's packets, 0xFFFF untagged
extern u8 g_oPriorityTag; // 802.1p priority of tagged packets

// Board size: the number of lines (2 or 4) and ports (4 or 8); 4, 4, 8 until start-up sets them.
#define ISDN_MAX_LINES 4 // the most lines of a board: per-line tables are sized for it
extern u8 MAX_LINE_NUM;
extern u8 MAX_PORT_NUM;
extern u8 MAX_BCH_NUM;

// 1 while a download runs (one at a time). Set by the download threads and the web
// upload, read by the main loop and the ISDN threads as a hint to stand aside.
extern std::atomic<u8> g_bDownloading;

// 1 from the key that wakes the console until it is back at its idle state, else 0.
// Written by the maintenance thread, read by the print pump and the web pages.
extern std::atomic<i32> g_InMntMode;

// g_InMntMode; lm_printf stays silent while this is non-zero.
i32 mnt_IsLogState(void);

#endif
