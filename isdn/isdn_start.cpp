// Start of the ISDN stack: pools, tick and rings first, then the four threads.
#include <ctime>

#include "isdn/isdn_services.h"
#include "isdn/isdn_timers.h"
#include "isdn/layer1.h"
#include "isdn/peb_task.h"
#include "isdn/isdn_ports.h"
#include "platform/board_dev.h"
#include "platform/board_thread.h"

pthread_t tLayer1Thread;
pthread_t tLayer2Thread;
pthread_t tLayer3Thread;
pthread_t tTimerThread;

namespace {

void sleepMs(long ms)
{
    timespec ts{0, ms * 1000000L};
    nanosleep(&ts, nullptr);
}

const char* const kRingNames[5][ISDN_MAX_LINES] = {
    {"L2 TO L1 1 QUEUE", "L2 TO L1 2 QUEUE", "L2 TO L1 3 QUEUE", "L2 TO L1 4 QUEUE"},
    {"L1 TO L2 1 QUEUE", "L1 TO L2 2 QUEUE", "L1 TO L2 3 QUEUE", "L1 TO L2 4 QUEUE"},
    {"MDL TO L2 1 QUEUE", "MDL TO L2 2 QUEUE", "MDL TO L2 3 QUEUE", "MDL TO L2 4 QUEUE"},
    {"MDL TO PRIM 1 QUEUE", "MDL TO PRIM 2 QUEUE", "MDL TO PRIM 3 QUEUE", "MDL TO PRIM 4 QUEUE"},
    {"L2TOITSELF QUEUE", "L2TOITSELF QUEUE", "L2TOITSELF QUEUE", "L2TOITSELF QUEUE"},
};

} // namespace

void ISDN_InitPoolsAndRings()
{
    COM_InitTimers(&L3_TmrBlk, L3_Timer, L3_TIMER_COUNT);
    COM_InitTimers(&L2_TmrBlk, L2_Timer, L2_TIMER_COUNT);
    COM_InitTimers(&L1_TmrBlk, L1_Timer, L1_TIMER_COUNT);
    TIME_TICK_10ms = 0;
    TIME_TICK_50ms = 0;
    DEV_FIXED_Q* rings[5] = {L2TOL1Q, L1TOL2Q, MDLTOL2Q, MDLPRIMQ, L2TOITSELFQ};
    for (int r = 0; r < 5; ++r)
        for (int line = 0; line < ISDN_MAX_LINES; ++line)
            VEXB_InitFixedQueue(&rings[r][line], kRingNames[r][line]);
}

i32 ISDN_Initialization()
{
    ISDN_InitPoolsAndRings();
    // The rings and pools are complete before any thread that uses them starts.
    ISDN_CreateThread();
    ISDN_IntRegister_ISAC_3086();
    return 0;
}

void ISDN_CreateThread()
{
    // A failed creation is not acted on: the board then runs without that layer. Default
    // priority and stack, each registered under its name.
    brd_thread_create(&tLayer1Thread, "_layer_1", 0, 0, _layer_1, nullptr);
    sleepMs(1);
    brd_thread_create(&tLayer2Thread, "_lapd_2", 0, 0, _lapd_2, nullptr);
    sleepMs(1);
    brd_thread_create(&tLayer3Thread, "_layer_3", 0, 0, _layer_3, nullptr);
    sleepMs(1);
    brd_thread_create(&tTimerThread, "_tmrtask_t", 0, 0, _tmrtask_t, nullptr);
    sleepMs(1);
}

void ISDN_IntRegister_ISAC_3086() {}

void VEXB_PEB3086Reinitialize()
{
    static u8 stage = 0;
    if (stage == 0) {
        // The driver ignores GPIO writes; the two writes are kept for the chips' restart order.
        u8 dummy[4] = {0, 0, 0, 0};
        brd_write(devgpio, dummy, sizeof dummy, 7);
        for (volatile int i = 0; i < 3000; ++i) {
        }
        brd_write(devgpio, dummy, sizeof dummy, 7);
        stage = 1;
    } else if (stage == 1) {
        for (int line = 0; line < ISDN_MAX_LINES; ++line)
            T3_timer_running[line] = 0;
        L1_InitResources();
        L1_DriverStart();
        L1_EnableAllISACInterrupts();
        stage = 2;
    }
}
