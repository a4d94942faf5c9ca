// Layer 1 of the ISDN stack, user side: the thread _layer_1 (5 ms) that mirrors the driver's
// line states, carries out layer 2's activation requests and runs T1/T2/T3/T_DR, the line
// chips' set-up, and the layer 1 displays.
#ifndef VEXA_ISDN_LAYER1_H
#define VEXA_ISDN_LAYER1_H

#include "isacmod/dev_rings.h"
#include "platform/board_state.h"
#include "platform/types.h"

// Layer 1 states, numbered as the driver's.
enum L1_STATE : u8 {
    L1_F1 = 0,
    L1_F2,
    L1_F3,
    L1_F4,
    L1_F5,
    L1_F6,
    L1_F7,
    L1_F8,
    L1_G1 = 8,
    L1_G2,
    L1_G3,
    L1_G4,
};

#define GPIO_IRQ_ENABLE 0x60

extern u8 T_L1_LINE_state[ISDN_MAX_LINES];
extern u8 T3_timer_running[ISDN_MAX_LINES];
extern u8 T_L1_bus_mode;
extern u8 bch_cnt;

typedef struct {
    u16 front;
    u16 rear;
    u8 data[512];
} L1_CIR_Q;
extern L1_CIR_Q cir_state_q[ISDN_MAX_LINES];

void L1_StateTrProc(u8 line, u8 state);
const char* L1_StateGet(u8 line);
void L1_SendPrimitiveToL2(u8 line, u8 code);
void L1_Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void L1_StartTimer(u8 line, u8 id);
void L1_StopTimer(u8 line, u8 id);
void L1_StopAllTimer(u8 line);
const char* L1_TimerName(u8 id);

void L1_EnableAllISACInterrupts();
void L1_DisableAllISACInterrupts();
void L1_WatchdogEnableAllISACInterrupts();
void L1_DriverStart();
void L1_InitPEB3086();
void L1_InitIDEC(u8 line);
void L1_InitResources();
void L1_InitRsrc(u8 line); // the line's layer 1 state back to F2
void L1_InitTimers();
void L1_InitCirQueue();
void L1_QueueCIRInfo(u8 line, u8 info);
void L1_InitAChannelPEB3086(u8 line, u8 mode);
u8 L1_IDECReadCIR(u8 line);
u8 L1_IsIDECReadCIRDeactiveRequest(u8 line);
u8 L1_IDECCanWriteFIFO(u8 line);
void L1_IDECWriteFIFO(u8 line, const u8* data, u16* remaining, u16* count);
void L1_IDECTxFIFO(u8 line);
void L1_IDECLastTxFIFO(u8 line);
void L1_CheckInitLine();
void L1_CheckNormal(u8 line);
void VEXB_ISAC3086LedControl(u8 line);
void VEXB_ISAC3086LedControlReset();
i32 L1_EnterIfCanIUsePrint(i32 a, i32 b, i32 c, i32 d);
i32 L1_ExitMonPrint();

// One step each of the 5 ms pass (exposed for tests).
void L1_ServL1StateChange(u8 line);
void L1_ProcessL2Primitive(u8 line);
void L1_ServAr(u8 line);
void L1_ServT_DRTimer(u8 line);
void L1_ToutManage();
void L1_ToutT1(u8 line);
void L1_ToutT2(u8 line);
void L1_ToutT3(u8 line);
void L1_ToutT_DR(u8 line);
void L1_Pass(); // one working pass of _layer_1 (all lines, then the B-channel service)

// Displays: console "dp l1" and the web page variable L1STATE.
void mnt_DisplayLayer1State();
void LAYER1_GetState(char* buffer);

void* _layer_1(void* arg);

#endif
