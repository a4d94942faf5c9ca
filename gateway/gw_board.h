// Board services of the application: opening the board's devices at start, the
// boot-environment device and the register window, and the version texts.
#ifndef VEXA_GATEWAY_GW_BOARD_H
#define VEXA_GATEWAY_GW_BOARD_H

#include "platform/types.h"

extern char g_REVISION_DATE[20];
extern char g_ascMSPCode[32];
extern char g_ascSPUCode[32];
extern char g_ascT38Code[32];
extern char sysupstring[50];
extern int g_fdPhysRegs;        // /dev/mem, negative when not open
extern void* g_basePhysRegs;    // the 2 MB register window at 0x10000000, or none

void Board_SetGlobalVar();
void VEXA_InitDev();
void OpenPebDevDriver(u8 fourLines);
void OpenLedDevDriver();
void OpenGpioDevDriver();
void OpenDeviceDriver();
i32 CreateUartSvcThread();
// Sleeps ms milliseconds (callers pass less than 1000); 0 does not sleep.
void msleep(u32 ms);

#endif
