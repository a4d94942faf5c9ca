// The stack's timer task: the stack tick, the expiry scan of the three timer pools, the
// service switch (event 7) and the line LEDs.
#ifndef VEXA_ISDN_TIMER_TASK_H
#define VEXA_ISDN_TIMER_TASK_H

#include "platform/types.h"

#define TIME_EVT_SERVICE_SWITCH 7
#define TIME_SERVICE_SWITCH_PORT 1 // the event goes for port 1
#define TIME_SERVICE_SWITCH_BIT 23 // of the GPIO input word

extern u8 g_oLedControlCnt;
extern u8 Service_Switch_Value; // last reported value; 0xFF until the first report

void* _tmrtask_t(void* arg);

// One working pass of the task (tick, expiry scans, the service switch every fifth tick, the
// LEDs); the thread calls it every 8 ms unless a download runs.
void TIME_TaskPass();
// What the thread does every 8 ms: a pass, unless a firmware download runs (then nothing: the
// tick stands still, no timer expires, the LEDs are not written).
void TIME_TaskStep();
void TIME_CheckServiceSwitch();
// Switch value (0 or 1) in a GPIO input word read little-endian into four bytes.
u8 TIME_ServiceSwitchFromInput(const u8 word[4]);
// LED byte of the line states: bit 2 x line + 1 layer 1 active, bit 2 x line both ports idle.
u8 TIME_LineLedPattern();
// Blink step while the main board orders the LEDs to flash: the byte to write, or -1 for the
// pass between two periods that writes nothing.
int TIME_BlinkStep();

void VEXB_LedControl(u8 pattern);

// Entry points kept for callers that name them; they do nothing.
void _timetsk();
void TIME_DipSwitch1StatusChange();
void TIME_DipSwitch3StatusChange();
void TIME_DipSwitch4StatusChange(u8 value);
void TIME_CheckTraceSwitch();
void TIME_ServToneCommand(u8 a, u8 b);
void TIME_SvcStartStopTone(u8 a, u8 b);
void TIME_ServiceTone(u8 a, u8 b);
void TIME_ServToneControl(u8 a, u8 b);
void TIME_GenerateNextTone(u8 a, u8 b);
void TIME_ToneOnService(u8 a, u8 b);
void TIME_ToneOffService(u8 a, u8 b);
void TIME_ToneOutService(u8 a, u8 b);
void TIME_StartTone(u8 a, u8 b);
u8 TIME_GetTimeUnit(u8 a, u8 b);
u8 TIME_GetRepeatCntr(u8 a, u8 b);
u8 TIME_GetDurationData(u8 a, u8 b);
void L3_InitializeTone();

#endif
