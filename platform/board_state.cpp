/*
 * Gives the board's shared variables the values that readers see until start-up fills them.
 */
#include "platform/board_state.h"

volatile u32 TimeCountInterval = 0;

int devgpio = -1;
int devled = -1;
int devBootEnv = -1;
int isacmod1 = -1;
int isacmod2 = -1;
int isacmod3 = -1;
int isacmod4 = -1;

u32 g_dwLocalIpAddr = 0;
u32 g_dwRouterIpAddr = 0;
u32 g_dwLocalNetMask = 0;
u8 g_oMacAddress[7] = {0};

u8 g_bRemoteMode = 0;
u8 g_ucDSCP = 0;
u8 g_bDirectSend = 0;
// VLAN ids have 12 bits, so 0xFFFF cannot collide with a real one.
u16 g_wVlanTag = 0xFFFF;
u8 g_oPriorityTag = 0;

u8 MAX_LINE_NUM = 4;
u8 MAX_PORT_NUM = 4;
u8 MAX_BCH_NUM = 8;

std::atomic<u8> g_bDownloading{0};

std::atomic<i32> g_InMntMode{0};

i32 mnt_IsLogState(void) { return g_InMntMode; }
