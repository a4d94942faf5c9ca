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

// The alternative start of the console side, which the program does not use (its start-up
// calls UartInit). For a known hardware platform code (the board code, 11 or 12) it prints a
// banner, starts Init_Task, makes a control queue of its own (qAppCtrl while it runs) and looks
// in it every 10 ms until a Ctrl-C or the stop code arrives there; then it removes the queue.
// 0 when stopped; -1 for an unknown platform (nothing started), or when the queue cannot be
// made or is removed under it.
#define APP_PLATFORM_D801 11
#define APP_PLATFORM_D805 12
#define APP_CTRL_TYPE 1     // record type of the control queue; a record is one code byte
#define APP_CTRL_CTRLC 0x03 // a Ctrl-C typed
#define APP_CTRL_STOP 0xFF  // the start thread's stop
#define APP_CTRL_POLL_MS 10
extern std::atomic<i32> qAppCtrl;
i32 Application_Initialize(u8 platformCode);
// Looks in the control queue qid every APP_CTRL_POLL_MS until a record holds a Ctrl-C or the
// stop code (other records are dropped): that code, or -1 when the queue is gone.
i32 app_WaitCtrlStop(i32 qid);

// The start gates: every wait returns once Init_Task has opened them. 0.
i32 WaitTaskStartEventNormal(void);
i32 WaitTaskStartEvent(void);
// g_CntWaitInitComp (gate 0) or g_CntWaitDspDetect (any other gate).
i32 uart_GateWaiters(int gate);

#endif
