// Board services: the hardware watchdog line, eth0's addresses, the network settings kept
// by the boot loader, and the windows of board memory for the console's memory commands.
#ifndef VEXA_PLATFORM_BOARD_SERVICES_H
#define VEXA_PLATFORM_BOARD_SERVICES_H

#include "platform/types.h"

// GPIO device requests of the watchdog (argument 0).
#define GPIO_WDOG_HIGH 0x51
#define GPIO_WDOG_LOW 0x52
#define GPIO_WDOG_DISABLE 0x53
#define GPIO_WDOG_ENABLE 0x54

// ---- watchdog ----------------------------------------------------------------------------

// 1 while the main loop keeps the hardware watchdog pulsed. A restart clears it and lets
// the hardware watchdog reset the board.
extern volatile u8 g_bWatchdog;
// Toggle counter of the pulse: odd drives the line low, even high.
extern volatile u32 g_iTmpVal;
// Set for good by WatchdogRestartPending().
extern volatile u8 g_bRestartPending;

// Toggles the line when force is non-zero, or while g_bWatchdog is 1 on every third tick
// of the main loop (TimeCountInterval divisible by 3).
void WatchdogPulse(u8 force);
// Hardware watchdog on; pulsing on again unless a restart is pending.
i32 WatchdogEnable(void);
// Pulsing off; hardware watchdog off, except while a restart is pending (the reset must
// still come).
i32 WatchdogDisable(void);
// Pulsing off and the line high.
i32 WatchdogHigh(void);
// Every restart path calls this before it waits for the reset: pulsing stops for good, the
// hardware watchdog is switched on (it may have been left off), and no later
// WatchdogEnable/WatchdogDisable of another thread (an ARP wait, a shell command, a
// download) can bring pulsing back or switch the hardware watchdog off, so the board resets.
void WatchdogRestartPending(void);

// ---- eth0 addresses (network byte order) -------------------------------------------------

i32 get_my_ip_addr(u32* addr); // 1, or -1 after printing the error
i32 get_my_netmask_addr(u32* addr);
i32 get_my_gateway_addr(u32* addr);
void GetMACAddrEth0(u8* mac);
i32 arp_table_getentry(u32 ip, u8* mac);

// ---- boot-loader network settings (addresses in network byte order) ------------------------

i32 GetLocalNetInfo(void);
i32 SetLocalNetwork(u32 ip, u32 mask, u32 gw);
i32 SetLocalMacAddress(const u8* mac);
i32 GetLocalServerIP(void);
i32 SetLocalServerIP(u32 ip);

// Readers of the start script /etc/rc; addresses as 4 bytes, first number first. 0.
i32 GetRavnIPAddrInfo(u8* ravn);
i32 GetIPAddrInfo(u8* own, u8* mask, u8* gw, u8* ravn);

// ---- board memory map --------------------------------------------------------------------

#define BULS_REG_PA 0x10000000u
#define BULS_REG_SIZE 0x200000u
#define BULS_MSPMEM_MIN 0xFFFFFu // DSP memory area 0 is mapped only when longer than this

i32 BULS_Initialize(void);
// DSP memory area 0 (not in use) / 1 (SMI): 0 with the answer, a positive value when the
// request failed, -100 when no socket could be opened.
i32 getmemorymspnotused(u32* pa, u32* len);
i32 getmemorymspsmi(u32* pa, u32* len);

u32 buls_getregmemory_pa(void);
void* buls_getregmemory_va(void);
u32 buls_getregmemory_size(void);
u32 buls_getmspmemory_pa(void);
void* buls_getmspmemory_va(void);
u32 buls_getmspmemory_size(void);
i32 buls_valid_mspmemory(void);
u32 buls_getmspsmi_pa(void);
void* buls_getmspsmi_va(void);
u32 buls_getmspsmi_size(void);
i32 buls_valid_mspsmi(void);

#endif
