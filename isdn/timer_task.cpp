/*
 * Runs the board's periodic ISDN work from one thread. A step that finds no download running
 * advances the tick, moves expired timers of layers 1, 2 and 3 in that order, and then refreshes
 * the LEDs; on each fifth tick it also samples the service switch. The LED byte comes from a blink
 * counter or from the line states, as g_oLedControl selects. Tick, blink counter and last reported
 * switch value are globals that carry over from pass to pass.
 */
#include "isdn/timer_task.h"

#include <cstring>

#include "isdn/isdn_ports.h"
#include "isdn/isdn_upcalls.h"
#include "isdn/isdn_timers.h"
#include "isdn/isdn_trace.h"
#include "isdn/layer2.h"
#include "isdn/layer3.h"
#include "platform/board_dev.h"

u8 g_oLedControlCnt = 0;
u8 Service_Switch_Value = 0xFF;

#define LED_BLINK_ON_PASSES 50
#define LED_BLINK_PERIOD 100

void VEXB_LedControl(u8 pattern)
{
    // The pattern's result is never looked at: the write need not wait for the driver.
    brd_write_posted(devled, &pattern, 1, 1);
}

// Bit 23 sits in byte 23 / 8 = 2 at position 23 % 8 = 7, so word[2] = 0x80 yields 1.
u8 TIME_ServiceSwitchFromInput(const u8 word[4])
{
    return (word[TIME_SERVICE_SWITCH_BIT / 8] & (1u << (TIME_SERVICE_SWITCH_BIT % 8))) ? 1 : 0;
}

void TIME_CheckServiceSwitch()
{
    // Returning before the read leaves Service_Switch_Value untouched, so a change made meanwhile
    // is still reported once this flag is 1.
    if (G_link_est_start != 1)
        return;
    // Cleared first: the driver answers "EMAC" in the buffer with another register, and a
    // failed read must read as an open switch.
    u8 word[4] = {0, 0, 0, 0};
    brd_read(devgpio, word, sizeof word, 0);
    u8 value = TIME_ServiceSwitchFromInput(word);
    if (value == Service_Switch_Value)
        return;
    Service_Switch_Value = value;
    VEXB_SendEventToRAVP(TIME_SERVICE_SWITCH_PORT, TIME_EVT_SERVICE_SWITCH, 1, &value);
}

u8 TIME_LineLedPattern()
{
    u8 byte = 0;
    u8 lines = MAX_LINE_NUM < ISDN_MAX_LINES ? MAX_LINE_NUM : ISDN_MAX_LINES;
    for (u8 line = 0; line < lines; ++line) {
        if (L2_IsL1Activated(line))
            byte = static_cast<u8>(byte | (1u << (2 * line + 1)));
        if (!VEXB_BchannelIsInused(static_cast<u8>(line * 2)))
            byte = static_cast<u8>(byte | (1u << (2 * line)));
    }
    return byte;
}

// Passes 1 to 50 give 0xFF, 51 to 100 give 0x00, and pass 101 resets the counter and gives -1, so
// a cycle takes 101 passes.
int TIME_BlinkStep()
{
    ++g_oLedControlCnt;
    if (g_oLedControlCnt <= LED_BLINK_ON_PASSES)
        return 0xFF;
    if (g_oLedControlCnt <= LED_BLINK_PERIOD)
        return 0x00;
    g_oLedControlCnt = 0;
    return -1;
}

void TIME_TaskPass()
{
    ++TIME_TICK_10ms;
    COM_CheckTimerAndMoveToTOutQ(&L1_TmrBlk);
    COM_CheckTimerAndMoveToTOutQ(&L2_TmrBlk);
    COM_CheckTimerAndMoveToTOutQ(&L3_TmrBlk);
    if (TIME_TICK_10ms % 5 == 0) {
        ++TIME_TICK_50ms;
        TIME_CheckServiceSwitch();
    }
    if (g_oLedControl) {
        int byte = TIME_BlinkStep();
        if (byte >= 0)
            VEXB_LedControl(static_cast<u8>(byte));
    } else {
        VEXB_LedControl(TIME_LineLedPattern());
    }
}

void TIME_TaskStep()
{
    if (!ISDN_Downloading())
        TIME_TaskPass();
}

void* _tmrtask_t(void* /*arg*/)
{
    for (;;) {
        TIME_TaskStep();
        ISDN_SleepNs(8 * 1000 * 1000);
    }
    return nullptr;
}

void _timetsk() {}
void TIME_DipSwitch1StatusChange() {}
void TIME_DipSwitch3StatusChange() {}
void TIME_DipSwitch4StatusChange(u8) {}
void TIME_CheckTraceSwitch() {}
void TIME_ServToneCommand(u8, u8) {}
void TIME_SvcStartStopTone(u8, u8) {}
void TIME_ServiceTone(u8, u8) {}
void TIME_ServToneControl(u8 a, u8 b)
{
    TIME_ServToneCommand(a, b);
    TIME_SvcStartStopTone(a, b);
}
void TIME_GenerateNextTone(u8, u8) {}
void TIME_ToneOnService(u8, u8) {}
void TIME_ToneOffService(u8, u8) {}
void TIME_ToneOutService(u8, u8) {}
void TIME_StartTone(u8, u8) {}
u8 TIME_GetTimeUnit(u8, u8) { return 0; }
u8 TIME_GetRepeatCntr(u8, u8) { return 0; }
u8 TIME_GetDurationData(u8, u8) { return 0; }
void L3_InitializeTone() {}
