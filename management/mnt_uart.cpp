// Console start-up and the watchdog back-up.
#include "management/mnt_uart.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "gateway/gw_globals.h"
#include "gateway/gw_startup.h"
#include "management/mnt_edit.h"
#include "management/mnt_remote.h"
#include "management/mnt_task.h"
#include "management/mnt_thread.h"
#include "platform/board_services.h"
#include "platform/board_run.h"
#include "platform/comm.h"
#include "platform/eth_registry.h"
#include "platform/li_input.h"
#include "platform/li_print.h"
#include "platform/mt_print.h"

// _UartThreadTcpTrace starts Init_Task on a thread of its own and then stays in uart_BackupLoop,
// so the back-up pulser already runs while the channels are still being set up. Init_Task ends by
// opening both gates, which releases whoever is blocked in WaitTaskStartEventNormal or
// WaitTaskStartEvent. Application_Initialize is another way in: it starts the same Init_Task, but
// then blocks on a control queue instead of pulsing. Both ways pass tskINIT for the thread handle.
pthread_t tUartThread;
pthread_t tskINIT;
std::atomic<i32> g_CntWaitInitComp{0};
std::atomic<i32> g_CntWaitDspDetect{0};
std::atomic<i32> qAppCtrl{-1};

namespace {

// A start gate: closed until opened, then open for good, so that a late waiter passes too.
// A waiter is counted in the gate's count while it waits.
class StartGate {
public:
    explicit StartGate(std::atomic<i32>& waiters) : waiters_(waiters) {}
    i32 wait()
    {
        waiters_++;
        {
            std::unique_lock<std::mutex> lk(m_);
            // The predicate is tested under the lock before sleeping and after each wake, so an
            // open() that came first is not missed and a spurious wake does not let a waiter
            // through.
            cv_.wait(lk, [this] { return open_; });
        }
        waiters_--;
        return 0;
    }
    void open()
    {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    std::atomic<i32>& waiters_;
};

StartGate smInitComp(g_CntWaitInitComp);
StartGate smDspDetect(g_CntWaitDspDetect);

void sleepMs(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

} // namespace

i32 WaitTaskStartEventNormal(void) { return smInitComp.wait(); }
i32 WaitTaskStartEvent(void) { return smDspDetect.wait(); }
i32 uart_GateWaiters(int gate) { return gate == 0 ? g_CntWaitInitComp.load() : g_CntWaitDspDetect.load(); }

i32 UL_OpenLineDefault(void)
{
    LI_OpenPrint(0, COMM_LINE_SERIAL0, 16384, 1);
    LI_OpenInput(0, COMM_LINE_SERIAL0, 1024, 1);
    LI_OpenPrint(1, COMM_LINE_SERIAL0, 32768, 1);
    LI_OpenPrint(2, COMM_LINE_SERIAL0, 16384, 1);
    return LI_OpenPrint(3, COMM_LINE_SERIAL0, 32768, 1);
}

void* Init_Task(void*)
{
    setthreadname("Init_Task");
    // The console side makes queues of its own; the limit belongs to the board's IPC
    // namespace and is only ever raised.
    brd_raise_msgmni(32);
    // The line table and the channel drivers come up before UL_OpenLineDefault, which opens its
    // channels on one of those lines.
    COMM_Initialize();
    LI_PrnInitialize();
    LI_InpInitialize();
    LMON_Initialize();
    UL_OpenLineDefault();
    MNT_Initialize();
    BULS_Initialize();
    // The gates stay open: every wait, now or later, passes.
    smInitComp.open();
    smDspDetect.open();
    sleepMs(1000);
    return nullptr;
}

// A changed tick shows that the main loop is alive and restarts the stall count. With the tick
// unchanged, samples 1 to 49 may pulse, about 4.9 s at one sample per 100 ms; from the 50th on the
// answer is false until the tick moves, so a lasting hang is left to the hardware watchdog.
bool uart_BackupSample(UART_BACKUP* st, u32 tick, u8 watchdog)
{
    if (tick != st->lastTick) {
        st->stalls = 0;
        st->lastTick = tick;
        return false;
    }
    // Counted even while watchdog is 0, so switching it on late in a stall does not grant a fresh
    // allowance.
    st->stalls++;
    return st->stalls <= UART_BACKUP_MAX_PULSES && watchdog != 0;
}

void uart_BackupLoop(volatile int* stop)
{
    // lastTick starts at 0, so a tick that has not yet left 0 counts as a stall from the first
    // sample and is covered like one.
    UART_BACKUP st = {0, 0};
    u32 wakes = 0;
    while (!stop || !*stop) {
        sleepMs(UART_BACKUP_WAKE_MS);
        if (++wakes % UART_BACKUP_SAMPLE_WAKES != 0)
            continue;
        if (uart_BackupSample(&st, TimeCountInterval, g_bWatchdog))
            WatchdogPulse(1);
    }
}

void* _UartThreadTcpTrace(void*)
{
    setthreadname("_UartThreadTcpTrace");
    mt_printf("_UartThread\r\n");
    uart_IPCFG_Initialize();
    mnt_StartThread(&tskINIT, Init_Task, nullptr, 0, false);
    uart_BackupLoop(nullptr);
    return nullptr;
}

i32 app_WaitCtrlStop(i32 qid)
{
    struct {
        long mtype;
        u8 code[1];
    } r;
    for (;;) {
        // The size counts the code byte alone, without mtype. MSG_NOERROR cuts a longer record to
        // that byte; without it msgrcv would fail with E2BIG and the loop would take the queue for
        // gone. IPC_NOWAIT turns an empty queue into ENOMSG, which leads to the sleep below.
        ssize_t n = msgrcv(qid, &r, sizeof r.code, APP_CTRL_TYPE, IPC_NOWAIT | MSG_NOERROR);
        if (n > 0 && (r.code[0] == APP_CTRL_CTRLC || r.code[0] == APP_CTRL_STOP))
            return r.code[0];
        if (n >= 0)
            continue; // an empty record or another code: dropped, the next one looked at
        if (errno != ENOMSG && errno != EINTR)
            return -1; // the queue is gone
        sleepMs(APP_CTRL_POLL_MS);
    }
}

i32 Application_Initialize(u8 platformCode)
{
    if (platformCode != APP_PLATFORM_D801 && platformCode != APP_PLATFORM_D805) {
        printf("Application_Initialize: unknown platform code %u\r\n", (unsigned)platformCode);
        return -1;
    }
    printf("\r\n*** %s console start (platform %u) ***\r\n", g_UTIL_NAME, (unsigned)platformCode);
    mnt_StartThread(&tskINIT, Init_Task, nullptr, 0, false);
    // IPC_PRIVATE makes a new queue each time, so no old record can stop this run; its id is
    // published through qAppCtrl.
    i32 q = (i32)msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (q < 0) {
        printf("Application_Initialize: no control queue\r\n");
        return -1;
    }
    qAppCtrl = q;
    i32 code = app_WaitCtrlStop(q);
    // Withdrawn before the removal, so that a later reader of qAppCtrl finds -1 and not the id of
    // a removed queue.
    qAppCtrl = -1;
    msgctl(q, IPC_RMID, nullptr);
    if (code < 0) {
        printf("Application_Initialize: control queue gone\r\n");
        return -1;
    }
    printf("Application_Initialize: %s\r\n", code == APP_CTRL_CTRLC ? "Ctrl-C" : "stopped");
    return 0;
}
