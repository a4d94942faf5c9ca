// The console side's start: UartInit starts the back-up pulser thread, which starts the
// console's start thread (Init_Task) and then, for the program's life, pulses the hardware
// watchdog itself for a bounded time while the main loop stands still. Init_Task brings up
// the serial port, the channels, the pump and the maintenance console, then opens the two
// start gates on which the maintenance console waits.
#ifndef VEXA_MANAGEMENT_MNT_UART_H
#define VEXA_MANAGEMENT_MNT_UART_H

#include <atomic>
#include <pthread.h>

#include "platform/types.h"

#define UART_BACKUP_WAKE_MS 20
#define UART_BACKUP_SAMPLE_WAKES 5 // one sample every 100 ms
#define UART_BACKUP_MAX_PULSES 49  // samples in a row a stalled main loop is covered for

// State of the back-up pulser across its samples.
struct UART_BACKUP {
    u32 lastTick;
    u32 stalls;
};

extern pthread_t tUartThread;
extern pthread_t tskINIT;
// Threads waiting at the first (initialisation complete) and the second start gate.
extern std::atomic<i32> g_CntWaitInitComp;
extern std::atomic<i32> g_CntWaitDspDetect;

#include "gateway/gw_mgmt_upcalls.h"
void* _UartThreadTcpTrace(void* arg);
void* Init_Task(void* arg);
i32 UL_OpenLineDefault(void);

// One sample of the back-up pulser: true when the watchdog line is to be toggled now.
bool uart_BackupSample(UART_BACKUP* st, u32 tick, u8 watchdog);
// Runs the pulser loop alone (forever, or until *stop is set): for tests of the pulser.
void uart_BackupLoop(volatile int* stop);

// The start gates: every wait returns once Init_Task has opened them. 0.
i32 WaitTaskStartEventNormal(void);
i32 WaitTaskStartEvent(void);
// g_CntWaitInitComp (gate 0) or g_CntWaitDspDetect (any other gate).
i32 uart_GateWaiters(int gate);

#endif
