// Start-up of the board and the sizes of its tables.
#ifndef VEXA_GATEWAY_GW_STARTUP_H
#define VEXA_GATEWAY_GW_STARTUP_H

#include "gateway/gw_reset.h"
#include "platform/types.h"

// Board size, set once by the start-up from the board identification (4 lines / 8 ports
// until then).
extern u8 LINE_PER_BOARD;
extern u8 MAX_DEV_NO;
extern u8 MAX_NUM_OF_TE_PER_LINE;
extern u8 BASIC_BCH_NUM;
extern u8 NO_OF_BCH_PER_BOARD;
extern u8 ISDN_Board_ID_Type;

extern volatile u8 g_oMainExit;  // 1 until the main loop runs
extern char g_UTIL_NAME[10];     // "VEXA2" or "VEXA4"
extern char g_TRACE_VERSION[20]; // board name and software version
extern u8 g_oBoardIssue;

// Handles of the application's queues: entry 0 the receive queue, entry 4 the transmit queue.
extern i32 g_atAppMainMsgQIDs[7];
extern u8 g_ascAppMainMsgQRcvBuf[1024];
extern int g_siMCSocket; // media multicast memberships (paging)
extern u8 g_oRouterMacAddr[7];

#define GW_SW_VERSION "4.0Kd"

// The whole start-up, then the main loop; never returns.
int GW_Main();
// Sets the board size from the board identification (two or four lines).
void GW_SetBoardSize(u8 lines);
// The board's port count as a bound of the per-port tables (never above GW_MAX_PORTS).
u8 GW_Ports();
i32 CreateSvcThread();
// The restart without a record (GW_WaitForWatchdogReset): gateway/gw_reset.h.

#endif
