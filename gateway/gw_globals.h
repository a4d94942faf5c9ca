// State of the gateway application that the lower subsystems read or write: the main loop's
// tick, the board's device descriptors, its network settings and the board size.
// Each is a byte or an aligned word written in one store; readers in other threads take no
// lock, as the system's conventions allow.
#ifndef VEXA_GATEWAY_GW_GLOBALS_H
#define VEXA_GATEWAY_GW_GLOBALS_H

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

extern u8 g_bRemoteMode; // registers with the main board from behind address translation
extern u8 g_ucDSCP;      // DiffServ code point of the board's packets (0-63)
extern u8 g_bDirectSend; // send to the main board's MAC directly

extern u8 g_oBlkChannel[GW_MAX_PORTS];       // 0 free, 1 block ordered while busy, 2 blocked
extern std::atomic<u8> g_oDestroyLineValue[GW_MAX_PORTS]; // 1: release the port's voice channel (set by layer 3)
extern u8 g_PPPch;                           // the port carrying PPP
extern volatile u8 G_link_est_start;         // set by the first line-attributes command
extern volatile u8 g_oLedControl;            // LED flash order of the main board

// Board size: the number of lines (2 or 4) and ports (4 or 8); 4, 4, 8 until start-up sets them.
extern u8 MAX_LINE_NUM;
extern u8 MAX_PORT_NUM;
extern u8 MAX_BCH_NUM;

#endif
