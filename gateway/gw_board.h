// Board services of the application: opening the board's devices at start, the
// boot-environment device and the register window, and the version texts.
#ifndef VEXA_GATEWAY_GW_BOARD_H
#define VEXA_GATEWAY_GW_BOARD_H

#include "platform/types.h"

// Reads and requests of the line driver's GPIO device (/dev/devgpio).
#define GPIO_RD_BOARD_ID 16 // read count: byte 0 is the board code (11 D801, 12 D805)
#define GPIO_RD_INPUTS 17   // read count: the 32-bit GPIO input word in bytes 0-3
#define GPIO_EN_REG 0x50    // enables the GPIO outputs
#define GPIO_PP_RESET 0x55  // line chips' reset line low
#define GPIO_PP_SET 0x56    // and high again

extern char g_REVISION_DATE[20];
extern char g_ascMSPCode[32];
extern char g_ascSPUCode[32];
extern char g_ascT38Code[32];
extern char sysupstring[50];

void Board_SetGlobalVar();
void VEXA_InitDev();
void OpenPebDevDriver(u8 fourLines);
void OpenLedDevDriver();
void OpenGpioDevDriver();
void OpenDeviceDriver();
i32 CreateUartSvcThread();
// The board clock from the main board's date record (day, month, year, weekday, hour,
// minute, second): 0, or -1 when a field is out of range (a console line says so).
i32 setSystemTime(const u8* date);
// The start-up time text from the first date received.
void set_systemUptime(const u8* date);
// Sleeps ms milliseconds; 0 does not sleep.
void msleep(u32 ms);

#endif
