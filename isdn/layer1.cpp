// Layer 1 of the ISDN stack, user side.
//
// The driver keeps the authoritative layer 1 state of every line; this thread mirrors it
// every 5 ms, acts on layer 2's activation requests, runs the layer 1 timers and writes its
// own transitions back to the driver.
#include "isdn/layer1.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "isdn/isdn_ports.h"
#include "isdn/bchhdlc.h"
#include "isdn/isdn_prims.h"
#include "isdn/isdn_services.h"
#include "isdn/isdn_timers.h"
#include "isdn/isdn_trace.h"
#include "isdn/layer2.h"
#include "isdn/peb_task.h"
#include "platform/board_dev.h"
#include "platform/mt_print.h"

// Layer 1's copy of the driver's state per line. L1_ServL1StateChange copies the driver's value
// in, and L1_StateTrProc changes both sides.
u8 T_L1_LINE_state[ISDN_MAX_LINES] = {L1_F2, L1_F2, L1_F2, L1_F2};
// Set when T3 starts and cleared when its expiry is handled; while it is set, L1_ServAr starts no
// second activation from F3.
u8 T3_timer_running[ISDN_MAX_LINES];
// One bit per line: 1 after L1_BUSMODE_4, 0 after L1_BUSMODE_3. It starts at 0, so a first request
// for mode 3 changes nothing.
u8 T_L1_bus_mode;
u8 bch_cnt;
// Ring per line: front equal to rear means empty, so one of the 512 places stays free and 511
// entries fit.
L1_CIR_Q cir_state_q[ISDN_MAX_LINES];

namespace {

// Chip registers used by this layer.
constexpr u8 REG_FIFO = 0x00;
constexpr u8 REG_STARD_CMDRD = 0x21; // status on read, command on write
constexpr u8 REG_CIR0_CIX0 = 0x2E;   // C/I receive on read, C/I transmit on write
constexpr u8 REG_MASK = 0x60;

constexpr u8 CMDR_RESET = 0x41; // receiver and transmitter reset
constexpr u8 CIX_TIM = 0x0E;    // C/I timing (deactivation)
constexpr u8 CIX_AR8 = 0x8E;    // C/I activation request
constexpr u8 CIX_RES = 0x1E;    // C/I reset
constexpr u8 CIX_DI = 0xFE;

// Indexed by L1_STATE, so the order must follow that enum; the G states begin at 8.
const char* const kStateNames[12] = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "G1", "G2", "G3", "G4"};

const char* const kDisplayTexts[8] = {
    "F1 - Inactive",          "F2 - Sensing",      "F3 - Deactivated", "F4 - Awaiting signal",
    "F5 - Identifying input", "F6 - Synchronized", "F7 - Activated",   "F8 - Lost framing",
};

const char* stateName(u8 state) { return state < 12 ? kStateNames[state] : "ERR"; }

// PEB_task_write takes the register first and the line last, the reverse of this wrapper's order.
void writeReg(u8 line, u8 reg, u8 value) { PEB_task_write(reg, value, line); }

u8 readReg(u8 line, u8 reg)
{
    // Only the first of the four bytes is the register value. The zeros make the result 0 if the
    // read stores nothing.
    u8 buf[4] = {0, 0, 0, 0};
    PEB_task_read(reg, buf, sizeof buf, line);
    return buf[0];
}

} // namespace

// ---- small operations --------------------------------------------------------------------

void L1_Printf(const char* format, ...)
{
    if (!ISDN_TraceL1())
        return;
    va_list ap;
    va_start(ap, format);
    ISDN_TraceVPrint(format, ap);
    va_end(ap);
}

// Returns a pointer to constant text, so the result stays valid after later state changes.
const char* L1_StateGet(u8 line)
{
    if (line >= 4)
        return "ERR";
    return stateName(T_L1_LINE_state[line]);
}

// For transitions that layer 1 decides itself: updates the mirror, then writes the state to the
// driver. The old name is fetched before the mirror is overwritten, as the trace needs both.
void L1_StateTrProc(u8 line, u8 state)
{
    if (line >= 4)
        return;
    const char* old = stateName(T_L1_LINE_state[line]);
    T_L1_LINE_state[line] = state;
    L1_Printf("[task_state:%s->%s]\n\r", old, stateName(state));
    PEB_task_write(PEB_WR_STATE, state, line);
}

// Only PH_AI, PH_DI and MPH_DI become records in L1TOL2Q, which L2_ServL1TaskPrimitive reads as
// line and code. MPH_EI1 empties the line's transmit slots, and the remaining known codes are
// traced only.
void L1_SendPrimitiveToL2(u8 line, u8 code)
{
    if (line >= 4)
        return;
    switch (code) {
    case PH_AI:
        L1_Printf("[#%d],[PH-AI][L1]", line);
        BRI_FixLenEnqueue(&L1TOL2Q[line], line, PH_AI, 0, 0);
        break;
    case PH_DI:
        L1_Printf("[#%d],[PH-DI]", line);
        BRI_FixLenEnqueue(&L1TOL2Q[line], line, PH_DI, 0, 0);
        break;
    case MPH_DI:
        L1_Printf("[#%d],[MPH-DI]", line);
        BRI_FixLenEnqueue(&L1TOL2Q[line], line, MPH_DI, 0, 0);
        break;
    case MPH_AI:
        L1_Printf("[#%d],[MPH-AI]", line);
        break;
    case MPH_EI:
        L1_Printf("[#%d],[MPH-EI]", line);
        break;
    case MPH_EI1:
        L2_InitPEBTxBuffer(line);
        L1_Printf("[#%d],[MPH-EI1]", line);
        break;
    case MPH_II_C:
        L1_Printf("[#%d],[MPH-II(c)]", line);
        break;
    case MPH_II_D:
        L1_Printf("[#%d],[MPH-II(d)]", line);
        break;
    default:
        break;
    }
}

void L1_StartTimer(u8 line, u8 id)
{
    // Deleting first turns a second start into a restart, so one line never has two timers with
    // the same id. The key 255 must match the one in L1_StopTimer.
    COM_DeleteTimer(&L1_TmrBlk, line, 255, id);
    COM_AssignTimer(&L1_TmrBlk, line, 255, id, 0);
    if (id == T3 && line < ISDN_MAX_LINES)
        T3_timer_running[line] = 1;
}

void L1_StopTimer(u8 line, u8 id) { COM_DeleteTimer(&L1_TmrBlk, line, 255, id); }

void L1_StopAllTimer(u8) {}

const char* L1_TimerName(u8) { return nullptr; }

void L1_EnableAllISACInterrupts()
{
    for (u8 line = 0; line < MAX_PORT_NUM && line < ISDN_MAX_LINES; ++line)
        writeReg(line, REG_MASK, 0xEE);
    // The board's interrupt is enabled after the masks of all lines are set.
    // L1_WatchdogEnableAllISACInterrupts rewrites the masks without this step.
    brd_ioctl(devgpio, GPIO_IRQ_ENABLE, 0);
    mt_printf("L1_EnableAllISACInterrupts \r\n");
}

void L1_DisableAllISACInterrupts()
{
    for (u8 line = 0; line < MAX_PORT_NUM && line < ISDN_MAX_LINES; ++line)
        writeReg(line, REG_MASK, 0xFF);
}

void L1_WatchdogEnableAllISACInterrupts()
{
    for (u8 line = 0; line < MAX_PORT_NUM && line < ISDN_MAX_LINES; ++line)
        writeReg(line, REG_MASK, 0xEE);
}

// Busy-waits 600,000 loop turns between the two codes; the volatile counter keeps the compiler
// from dropping the loops. The real delay depends on the processor's speed.
void L1_InitIDEC(u8 line)
{
    writeReg(line, REG_CIR0_CIX0, CIX_RES);
    // The chip needs the reset code held for a while before the timing code follows.
    for (int round = 0; round < 6; ++round)
        for (volatile int i = 0; i < 100000; ++i) {
        }
    writeReg(line, REG_CIR0_CIX0, CIX_TIM);
}

void L1_InitPEB3086()
{
    for (u8 l = 0; l < MAX_PORT_NUM && l < ISDN_MAX_LINES; ++l) {
        u8 k = (u8)(l <= 2 ? l : 3);
        // Register 0x60 is REG_MASK: the line's interrupts stay masked during set-up, until
        // L1_EnableAllISACInterrupts runs.
        writeReg(l, 0x60, 0xFF);
        writeReg(l, 0x3A, 0x01);
        writeReg(l, 0x22, 0xCB);
        (void)readReg(l, 0x22);
        writeReg(l, 0x23, 0x10);
        writeReg(l, 0x30, 0x01);
        writeReg(l, 0x31, 0x07);
        writeReg(l, 0x32, 0x00);
        writeReg(l, 0x39, 0xF3);
        writeReg(l, 0x3E, 0xFF);
        writeReg(l, 0x3D, 0x00);
        writeReg(l, 0x48, (u8)(0x80 + 4 * k));
        writeReg(l, 0x49, (u8)(0x81 + 4 * k));
        writeReg(l, 0x4C, (u8)(4 * k));
        writeReg(l, 0x4D, (u8)(4 * k + 1));
        writeReg(l, 0x50, 0xF8);
        writeReg(l, 0x51, 0x00);
        writeReg(l, 0x53, 0xA0);
        writeReg(l, 0x54, 0x00);
        writeReg(l, 0x55, (u8)(0xC0 + 4 * k));
        writeReg(l, 0x56, (u8)(0xC0 + 4 * k));
        writeReg(l, 0x5A, 0x04);
        writeReg(l, 0x72, 0xC8);
        writeReg(l, 0x73, 0xD1);
        writeReg(l, 0x57, 0x18);
        writeReg(l, 0x20, 0x03);
        L1_InitIDEC(l);
    }
}

void L1_DriverStart() { L1_InitPEB3086(); }

void L1_InitTimers() {}

void L1_InitRsrc(u8 line)
{
    if (line < ISDN_MAX_LINES)
        T_L1_LINE_state[line] = L1_F2;
}

void L1_InitResources()
{
    for (u8 line = 0; line < MAX_PORT_NUM && line < ISDN_MAX_LINES; ++line)
        L1_InitRsrc(line);
    L1_InitTimers();
}

void L1_InitCirQueue()
{
    for (u8 line = 0; line < MAX_LINE_NUM && line < ISDN_MAX_LINES; ++line) {
        cir_state_q[line].front = 0;
        cir_state_q[line].rear = 0;
    }
}

// Stores at the place after rear, so rear names the newest entry and a reader has to advance front
// before it reads. With front 0 and rear 511 the next place is 0, the ring is full and the new
// value is dropped.
void L1_QueueCIRInfo(u8 line, u8 info)
{
    if (line >= 4)
        return;
    L1_CIR_Q& q = cir_state_q[line];
    u16 next = (u16)(q.rear >= 511 ? 0 : q.rear + 1);
    if (next == q.front)
        return;
    q.data[next] = info;
    q.rear = next;
}

// Only sets and flushes the line's LED; the mode argument is ignored and no chip register is
// written.
void L1_InitAChannelPEB3086(u8 line, u8)
{
    COM_TurnOnLineLED(line, 3);
    COM_FlushLED();
}

u8 L1_IDECReadCIR(u8) { return 0; }

// Only the upper four bits of the receive register count: 0x0C gives 1, 0x10 gives 0.
u8 L1_IsIDECReadCIRDeactiveRequest(u8 line) { return (readReg(line, REG_CIR0_CIX0) & 0xF0) == 0 ? 1 : 0; }

// Returns the status bit itself, 0x40 or 0, so test it for nonzero and not for 1.
u8 L1_IDECCanWriteFIFO(u8 line) { return readReg(line, REG_STARD_CMDRD) & 0x40; }

// Fills the FIFO until count reaches 32 or the data ends: 40 bytes with count 0 leave remaining 8
// and count 32. The caller's data pointer does not move, so it must step on by the bytes written
// and reset count before the next block.
void L1_IDECWriteFIFO(u8 line, const u8* data, u16* remaining, u16* count)
{
    while (*remaining != 0 && *count <= 31) {
        writeReg(line, REG_FIFO, *data++);
        --*remaining;
        ++*count;
    }
}

void L1_IDECTxFIFO(u8 line) { writeReg(line, REG_STARD_CMDRD, 0x08); }

// Differs from L1_IDECTxFIFO in bit 0x02, which marks the end of the frame.
void L1_IDECLastTxFIFO(u8 line) { writeReg(line, REG_STARD_CMDRD, 0x0A); }

void L1_CheckNormal(u8) {}

void L1_CheckInitLine()
{
    for (u8 line = 0; line < MAX_PORT_NUM && line < ISDN_MAX_LINES; ++line)
        L1_CheckNormal(line);
}

void VEXB_ISAC3086LedControl(u8) {}
void VEXB_ISAC3086LedControlReset() {}

i32 L1_EnterIfCanIUsePrint(i32, i32, i32, i32 d) { return d; }

i32 L1_ExitMonPrint() { return 0; }

// ---- the pass ------------------------------------------------------------------------------

void L1_ServL1StateChange(u8 line)
{
    // The 0xFF preset makes a read that stores nothing look like "no answer". The answer names its
    // own line in the first byte, and that line, not the argument, is updated.
    u8 buf[4] = {0xFF, 0, 0, 0};
    PEB_task_read(PEB_RD_STATE, buf, sizeof buf, line);
    if (buf[0] == 0xFF || buf[0] >= 4)
        return;
    u8 idx = buf[0];
    u8 state = buf[1];
    if (state == T_L1_LINE_state[idx])
        return;
    L1_Printf("[task_state:%s->%s]\n\r", stateName(T_L1_LINE_state[idx]), stateName(state));
    // Stored directly and not through L1_StateTrProc: the driver already holds this state, and
    // writing it back could overwrite a newer one.
    T_L1_LINE_state[idx] = state;
}

void L1_ServAr(u8 line)
{
    u8 state = T_L1_LINE_state[line];
    if (state == L1_F3) {
        // The frame that asked for the activation stays kept for PH-AI.
        L2_ResetPEBTxBufferKeepPending(line);
        writeReg(line, REG_STARD_CMDRD, CMDR_RESET);
        // T3 from an earlier attempt still runs although the line is back in F3. No new activation
        // starts until L1_ToutT3 clears the flag; layer 2's kept frame goes on waiting.
        if (T3_timer_running[line]) {
            L1_Printf("[#%d],[E PH-AR T3 Running]", line);
            return;
        }
        // F4 is written to the driver before the chip is told to activate: a network that
        // answers at once takes the driver to F7 from its interrupt, and a later F4 would
        // overwrite that and let T3 tear the active line down.
        L1_StartTimer(line, T3);
        L1_StateTrProc(line, L1_F4);
        writeReg(line, REG_CIR0_CIX0, CIX_AR8);
        L1_Printf("[#%d],[E PH-AR tx INFO 1]", line);
    } else if (state == L1_F7) {
        // The line is already active: the request is answered with PH-AI. Layer 2 asks
        // only while it has not yet seen the activation, and may already be sending the
        // frame it kept (the driver's PH-AI of the same pass): a transmitter reset here
        // would abort that frame on the line.
        L1_SendPrimitiveToL2(line, PH_AI);
        L1_Printf("[#%d],[AR confirm],[state:%s]\r\n", line, L1_StateGet(line));
    } else if (state == L1_F4) {
        // An activation is already under way, so only the transmitter is reset; the slots and T3
        // are left alone.
        writeReg(line, REG_STARD_CMDRD, CMDR_RESET);
        L1_Printf("[#%d],[AR deny],[state:%s]\r\n", line, L1_StateGet(line));
    } else {
        L2_ResetPEBTxBufferKeepPending(line);
        writeReg(line, REG_STARD_CMDRD, CMDR_RESET);
        L1_Printf("[#%d],[AR deny],[state:%s]\r\n", line, L1_StateGet(line));
    }
}

// Takes at most one record per call. The line acted on comes from the record and is checked before
// it indexes anything.
void L1_ProcessL2Primitive(u8 line)
{
    if (!BRI_CheckCmd(&L2TOL1Q[line]))
        return;
    u8 rec[4];
    BRI_Get4ByteFromHDLCQueue(&L2TOL1Q[line], rec);
    L1_Printf("\r\nL2->L1:");
    u8 l = rec[0];
    if (l >= 4)
        return;
    switch (rec[1]) {
    case PH_AR:
        L1_ServAr(l);
        break;
    // The user side does not take a line down on request, so both codes are only traced.
    case PH_DR:
    case MPH_DR:
        L1_Printf("[#%d],[DR deny],[state %s]", l, L1_StateGet(l));
        L1_Printf(",[TE] not required to PH-DR]\r\n");
        break;
    case L1_BUSMODE_3:
        // The stored bit is compared first, so repeating the current mode does not touch the LED
        // again.
        if (T_L1_bus_mode & (1u << l)) {
            L1_InitAChannelPEB3086(l, 3);
            T_L1_bus_mode = (u8)(T_L1_bus_mode & ~(1u << l));
        }
        break;
    case L1_BUSMODE_4:
        if (!(T_L1_bus_mode & (1u << l))) {
            L1_InitAChannelPEB3086(l, 4);
            T_L1_bus_mode = (u8)(T_L1_bus_mode | (1u << l));
        }
        break;
    default:
        break;
    }
}

// The driver asks for T_DR by answering with 1 in the second byte; each such answer restarts the
// timer.
void L1_ServT_DRTimer(u8 line)
{
    u8 buf[4] = {0xFF, 0, 0, 0};
    PEB_task_read(PEB_RD_TDR_FLAG, buf, sizeof buf, line);
    if (buf[0] != 0xFF && buf[1] == 1)
        L1_StartTimer(line, T_DR);
}

void L1_ToutT1(u8 line)
{
    // T1 and T2 work as a pair: T1 takes G2 to G4, tells layer 2 and starts T2, whose expiry takes
    // G4 to G1. Expiry in another state changes nothing.
    if (T_L1_LINE_state[line] == L1_G2) {
        COM_TurnOnLineLED(line, 3);
        COM_FlushLED();
        L1_SendPrimitiveToL2(line, PH_DI);
        L1_StartTimer(line, T2);
        L1_StateTrProc(line, L1_G4);
    } else {
        L1_Printf("[task_state:%s]\n\r", L1_StateGet(line));
    }
}

void L1_ToutT2(u8 line)
{
    if (T_L1_LINE_state[line] != L1_G4)
        return;
    L2_InitPEBTxBuffer(line);
    writeReg(line, REG_STARD_CMDRD, CMDR_RESET);
    writeReg(line, REG_CIR0_CIX0, CIX_DI);
    L1_StateTrProc(line, L1_G1);
}

void L1_ToutT3(u8 line)
{
    // Cleared before the state test, because an expiry in F7 also ends the timer. If it stayed
    // set, L1_ServAr would refuse every later activation from F3.
    T3_timer_running[line] = 0;
    u8 s = T_L1_LINE_state[line];
    // These are the states of an activation that has not succeeded or has lost framing. F7 is left
    // out, so a T3 that outlives a successful activation does no harm to the line.
    if (s != L1_F4 && s != L1_F5 && s != L1_F6 && s != L1_F8)
        return;
    writeReg(line, REG_CIR0_CIX0, CIX_TIM);
    COM_TurnOnLineLED(line, 3);
    // Unlike the keep-pending reset in L1_ServAr, this also drops the frame that was waiting for
    // the activation, since the attempt has failed.
    L2_InitPEBTxBuffer(line);
    writeReg(line, REG_STARD_CMDRD, CMDR_RESET);
    L1_SendPrimitiveToL2(line, MPH_DI);
    L1_SendPrimitiveToL2(line, PH_DI);
    // Back in F3, the line can be activated again by layer 2's next PH_AR.
    L1_StateTrProc(line, L1_F3);
    L1_Printf("[task_state:%s]\n\r", L1_StateGet(line));
}

void L1_ToutT_DR(u8 line)
{
    u8 s = T_L1_LINE_state[line];
    // Asks the chip again at expiry: unless it still signals deactivation, the line has recovered
    // and stays up.
    if ((s != L1_F7 && s != L1_F8) || !L1_IsIDECReadCIRDeactiveRequest(line))
        return;
    L2_InitPEBTxBuffer(line);
    writeReg(line, REG_STARD_CMDRD, CMDR_RESET);
    writeReg(line, REG_CIR0_CIX0, CIX_TIM);
    COM_TurnOnLineLED(line, 3);
    L1_SendPrimitiveToL2(line, MPH_DI);
    L1_SendPrimitiveToL2(line, PH_DI);
    L1_StateTrProc(line, L1_F3);
}

void L1_ToutManage()
{
    COM_TIMER t;
    while (COM_GetTimerBlock(&L1_TmrBlk, &t)) {
        // The block goes back to the pool before the handler runs, which works on the copy t and
        // may itself start a timer, as L1_ToutT1 does.
        COM_MoveToTimerPoolFromTOutQ(&L1_TmrBlk);
        u8 line = t.key1;
        if (line >= 4)
            continue;
        switch (t.id) {
        case T1:
            L1_ToutT1(line);
            L1_Printf("[#%d#%d],[E T1 out]", line, t.id);
            break;
        case T2:
            L1_ToutT2(line);
            L1_Printf("[#%d#%d],[E T2 out]", line, t.id);
            break;
        case T3:
            L1_ToutT3(line);
            L1_Printf("[#%d#%d],[E T3 out]", line, t.id);
            break;
        case T_DR:
            // Expiry is only reported to the driver; a resulting state change comes back through
            // L1_ServL1StateChange.
            PEB_task_write(PEB_WR_TDR_EXPIRY, 0, line);
            break;
        default:
            break;
        }
    }
    // Shows the LED changes of L1_ToutT3, which does not flush them itself.
    COM_FlushLED();
}

void L1_Pass()
{
    for (u8 line = 0; line < MAX_LINE_NUM && line < ISDN_MAX_LINES; ++line) {
        // The driver's state is fetched first, so that L1_ServAr decides on the latest one.
        L1_ServL1StateChange(line);
        L1_ProcessL2Primitive(line);
        L1_ServT_DRTimer(line);
        // Serves expired timers of all lines, not just this one.
        L1_ToutManage();
    }
    ++bch_cnt;
    // With the 5 ms sleep between passes, the B-channel service runs about every 25 ms.
    if (bch_cnt % 5 == 0)
        VEXB_L2RxBCHDataService();
}

void* _layer_1(void*)
{
    // Queues and states are ready and the chips are set up before interrupts are enabled.
    L1_InitCirQueue();
    L1_InitResources();
    L1_DriverStart();
    L1_EnableAllISACInterrupts();
    mt_printf("_layer1 start II\r\n");
    for (;;) {
        if (!ISDN_Downloading())
            L1_Pass();
        ISDN_SleepNs(5000000L);
    }
    return nullptr;
}

// ---- displays ----------------------------------------------------------------------------

void mnt_DisplayLayer1State()
{
    for (u8 i = 0; i < MAX_LINE_NUM && i < ISDN_MAX_LINES; ++i) {
        mt_printf("Port %d : ", i + 1);
        u8 s = T_L1_LINE_state[i];
        // The texts cover F1 to F8 only; a G state has none.
        if (s < 8)
            mt_printf("%s\r\n", kDisplayTexts[s]);
    }
}

// Appends, so buffer must already hold a terminated string. One line adds at most 9 + 22 + 4 = 35
// characters, and no size is checked here.
void LAYER1_GetState(char* buffer)
{
    for (u8 i = 0; i < MAX_LINE_NUM && i < ISDN_MAX_LINES; ++i) {
        char scratch[10];
        snprintf(scratch, sizeof scratch, "Port %d : ", i + 1);
        strcat(buffer, scratch);
        u8 s = T_L1_LINE_state[i];
        if (s < 8) {
            strcat(buffer, kDisplayTexts[s]);
            strcat(buffer, "<BR>");
        }
    }
}
