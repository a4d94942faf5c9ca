// Layer 2 of two lines from a clean start on the fake line devices, as the layer-2 tests and
// the layer-2 fuzz target begin each case: queues empty, layer 1 active, the given TEI mode
// per line, the links initialised.
#ifndef VEXA_ISDN_TEST_LAYER2_START_H
#define VEXA_ISDN_TEST_LAYER2_START_H

#include "isdn/isdn_services.h"
#include "isdn/isdn_timers.h"
#include "isdn/layer2.h"
#include "isdn/test/isdn_fake_line.h"
#include "platform/board_state.h"

inline void Layer2CleanStart(u8 teiMode0, u8 teiMode1)
{
    FakeReset();
    MAX_LINE_NUM = 2;
    MAX_PORT_NUM = 2;
    TIME_TICK_10ms = 100;
    COM_InitTimers(&L2_TmrBlk, L2_Timer, L2_TIMER_COUNT);
    for (int l = 0; l < 4; ++l) {
        VEXB_InitFixedQueue(&L2TOL1Q[l], "L2 TO L1");
        VEXB_InitFixedQueue(&L1TOL2Q[l], "L1 TO L2");
        VEXB_InitFixedQueue(&MDLTOL2Q[l], "MDL TO L2");
        VEXB_InitFixedQueue(&MDLPRIMQ[l], "MDL TO PRIM");
        VEXB_InitFixedQueue(&L2TOITSELFQ[l], "L2TOITSELF QUEUE");
        COM_DiscardQ(&L3TOL2Q[l]);
    }
    COM_DiscardQ(&L2TOL3Q);
    while (L2_CheckIQueue()) {
        u8 a, b;
        L2_GetIQSignal(&a, &b);
    }
    L1_ActFlag = 0x03;
    g_oL2TeiMode[0] = teiMode0;
    g_oL2TeiMode[1] = teiMode1;
    L2_Initialize();
    L2_InitFixedTEI();
}

#endif
