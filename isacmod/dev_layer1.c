/* Layer 1 of the S/T lines on the terminal side, run in the line interrupt: the activation
 * states F1-F8 driven by the chips' C/I indications, the primitives towards layer 2, the
 * deactivation-timer flag and the choice of the line that clocks the board. */
#include "isacmod.h"

u8 DEV_T_L1_LINE_state[PEB_MAX_LINES];
u8 Dev_T_DR_Start[PEB_MAX_LINES];
DEV_FIXED_Q DEV_L1TOL2Q[PEB_MAX_LINES];
u8 DEV_L1_ActState;
u8 DEV_L1_clock_src;
u8 DEV_T_L1_RSY;
u8 DEV_L1_IntClockSelected;

static const char* const dev_state_names[] = {
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "G1", "G2", "G3", "G4",
};

/* C/I indications of the chip (CIR0 bits 4-7). */
#define CI_DRI 0x00
#define CI_RES 0x10
#define CI_SLIP 0x30
#define CI_RSY 0x40
#define CI_DR6 0x50
#define CI_PU 0x70
#define CI_AR 0x80
#define CI_ARL 0xA0
#define CI_AI8 0xC0
#define CI_AI10 0xD0
#define CI_PDN 0xF0

static void DEV_L1_TE_PEBCauseDR(u8 line);
static void DEV_L1_TE_PEBCauseRES(u8 line);
static void DEV_L1_TE_PEBCauseSLIP(u8 line);
static void DEV_L1_TE_PEBCauseRSY(u8 line);
static void DEV_L1_TE_PEBCausePU(u8 line);
static void DEV_L1_TE_PEBCauseAR(u8 line);
static void DEV_L1_TE_UC(u8 line);
static void DEV_L1_TE_PEBCauseDC(u8 line);

struct dev_cause {
    const char* name;
    void (*handler)(u8 line);
};

/* Indexed by the indication's code (CIR0 >> 4). */
static const struct dev_cause dev_causes[16] = {
    [CI_DRI >> 4] = {"INFO 0(DRI)", DEV_L1_TE_PEBCauseDR},
    [CI_RES >> 4] = {"RES", DEV_L1_TE_PEBCauseRES},
    [0x2] = {"Unknown", NULL},
    [CI_SLIP >> 4] = {"SLIP", DEV_L1_TE_PEBCauseSLIP},
    [CI_RSY >> 4] = {"RSY", DEV_L1_TE_PEBCauseRSY},
    [CI_DR6 >> 4] = {"INFO 0(DR6)", DEV_L1_TE_PEBCauseDR},
    [0x6] = {"Unknown", NULL},
    [CI_PU >> 4] = {"PU", DEV_L1_TE_PEBCausePU},
    [CI_AR >> 4] = {"INFO 2(AR)", DEV_L1_TE_PEBCauseAR},
    [0x9] = {"Unknown", NULL},
    [CI_ARL >> 4] = {"ARL", NULL},
    [0xB] = {"Unknown", NULL},
    [CI_AI8 >> 4] = {"INFO 4", DEV_L1_TE_UC},
    [CI_AI10 >> 4] = {"INFO 4", DEV_L1_TE_UC},
    [0xE] = {"Unknown", NULL},
    [CI_PDN >> 4] = {"PDn", DEV_L1_TE_PEBCauseDC},
};

static u8 line_bit(u8 line) { return (u8)(1u << line); }

const char* DEV_L1_StateName(u8 state)
{
    if (state < sizeof dev_state_names / sizeof dev_state_names[0])
        return dev_state_names[state];
    return "ERR";
}

const char* DEV_L1_StateGet(u8 line)
{
    if (line >= PEB_MAX_LINES)
        return "ERR";
    return DEV_L1_StateName(DEV_T_L1_LINE_state[line]);
}

static const char* DEV_L1_GetSignalFromTE(u8 cause) { return dev_causes[(cause >> 4) & 0x0F].name; }

void DEV_L1_InitRsrc(u8 line)
{
    if (line < PEB_MAX_LINES)
        DEV_T_L1_LINE_state[line] = DEV_F2;
}

/* Module start: the static state of an earlier load of the module is not assumed away. */
void DEV_L1_ResetAll(void)
{
    memset(DEV_T_L1_LINE_state, 0, sizeof DEV_T_L1_LINE_state);
    memset(Dev_T_DR_Start, 0, sizeof Dev_T_DR_Start);
    memset(DEV_L1TOL2Q, 0, sizeof DEV_L1TOL2Q);
    DEV_L1_ActState = 0;
    DEV_L1_clock_src = 0;
    DEV_T_L1_RSY = 0;
    DEV_L1_IntClockSelected = 0;
}

void DEV_L1_StateTrProc(u8 line, u8 state)
{
    const char* old = DEV_L1_StateGet(line);

    if (line >= PEB_MAX_LINES)
        return;
    DEV_T_L1_LINE_state[line] = state;
    printk("[DEV_state:%s->%s]\n\r", old, DEV_L1_StateName(state));
}

/* The line LEDs belong to the application. */
void DEV_COM_TurnOnLineLED(u8 line, u8 led)
{
    (void)line;
    (void)led;
}

void DEV_COM_TurnOffLineLED(u8 line, u8 led)
{
    (void)line;
    (void)led;
}

void DEV_COM_FlushLED(void) {}

static void dev_led(u8 line)
{
    DEV_COM_TurnOnLineLED(line, 3);
    DEV_COM_FlushLED();
}

void DEV_L1_SendPrimitiveToL2(u8 line, u8 code)
{
    if (line >= PEB_MAX_LINES)
        return;
    switch (code) {
    case DEV_PH_AI:
    case DEV_PH_DI:
    case DEV_MPH_DI:
        /* a full queue drops the primitive: layer 2 polls and catches up from the state */
        DEV_BRI_FixLenEnqueue(&DEV_L1TOL2Q[line], line, code, 0, 0);
        break;
    case DEV_MPH_EI1:
        DEV_InitPEBTxBuffer(line);
        break;
    default:
        break;
    }
}

/* reset tx: the frames waiting to be sent are given up and the HDLC controller reset. */
static void dev_reset_tx(u8 line)
{
    DEV_InitPEBTxBuffer(line);
    DEV_HdlcReset(line, 0);
}

static void dev_deactivated(u8 line)
{
    dev_led(line);
    dev_reset_tx(line);
    DEV_L1_SendPrimitiveToL2(line, DEV_MPH_DI);
    DEV_L1_SendPrimitiveToL2(line, DEV_PH_DI);
    DEV_L1_StateTrProc(line, DEV_F3);
}

static void DEV_L1_TE_PEBCauseDR(u8 line)
{
    switch (DEV_T_L1_LINE_state[line]) {
    case DEV_F2:
    case DEV_F3:
        PEB_write(PEB_CIX0, CIX_TIM, line);
        break;
    case DEV_F6:
        PEB_write(PEB_CIX0, CIX_TIM, line);
        dev_deactivated(line);
        break;
    case DEV_F7:
    case DEV_F8:
        /* the application times the loss (T_DR) and reports the expiry with write 0xA5 */
        DEV_STORE8(Dev_T_DR_Start[line], 1);
        break;
    default:
        break;
    }
}

static void DEV_L1_TE_PEBCauseRES(u8 line) { PEB_write(PEB_CIX0, CIX_TIM, line); }

static void DEV_L1_TE_PEBCauseSLIP(u8 line) { dev_led(line); }

/* Code violations are only shown on the line LED. */
void DEV_L1_TE_PEBCauseCVR(u8 line) { dev_led(line); }

static void DEV_L1_TE_PEBCauseRSY(u8 line)
{
    switch (DEV_T_L1_LINE_state[line]) {
    case DEV_F4:
        DEV_L1_StateTrProc(line, DEV_F5);
        break;
    case DEV_F6:
    case DEV_F7:
        /* one RSY may be a passing slip; the second in a row means framing is lost */
        if (!(DEV_T_L1_RSY & line_bit(line))) {
            DEV_T_L1_RSY |= line_bit(line);
            break;
        }
        DEV_HdlcReset(line, 0);
        DEV_L1_SendPrimitiveToL2(line, DEV_MPH_EI1);
        DEV_L1_StateTrProc(line, DEV_F8);
        DEV_T_L1_RSY &= (u8)~line_bit(line);
        break;
    default:
        break;
    }
}

static void DEV_L1_TE_PEBCausePU(u8 line)
{
    dev_led(line);
    switch (DEV_T_L1_LINE_state[line]) {
    case DEV_F2:
        DEV_L1_SendPrimitiveToL2(line, DEV_MPH_IIC);
        DEV_L1_StateTrProc(line, DEV_F3);
        break;
    case DEV_F8:
        DEV_L1_SendPrimitiveToL2(line, DEV_MPH_EI);
        dev_deactivated(line);
        break;
    case DEV_F6:
    case DEV_F7:
        dev_deactivated(line);
        break;
    default:
        break;
    }
}

static void DEV_L1_TE_PEBCauseDC(u8 line) { DEV_L1_TE_PEBCausePU(line); }

static void DEV_L1_TE_PEBCauseAR(u8 line)
{
    switch (DEV_T_L1_LINE_state[line]) {
    case DEV_F1:
        break;
    case DEV_F7:
        DEV_HdlcReset(line, 0);
        DEV_L1_StateTrProc(line, DEV_F6);
        break;
    case DEV_F2:
        DEV_L1_SendPrimitiveToL2(line, DEV_MPH_IIC);
        DEV_L1_StateTrProc(line, DEV_F6);
        break;
    case DEV_F8:
        DEV_L1_SendPrimitiveToL2(line, DEV_MPH_EI);
        DEV_L1_StateTrProc(line, DEV_F6);
        break;
    default:
        DEV_L1_StateTrProc(line, DEV_F6);
        break;
    }
}

/* INFO 4 received: the line is activated. */
static void DEV_L1_TE_UC(u8 line)
{
    u8 state = DEV_T_L1_LINE_state[line];

    DEV_HdlcReset(line, 0);
    PEB_write(PEB_CIX0, CIX_AR8, line);
    dev_led(line);
    DEV_L1_SendPrimitiveToL2(line, DEV_MPH_AI);
    if (state == DEV_F1 || state == DEV_F7)
        return;
    if (state == DEV_F5)
        DEV_HdlcReset(line, 0);
    if (state == DEV_F2)
        DEV_L1_SendPrimitiveToL2(line, DEV_MPH_IIC);
    if (state == DEV_F6 || state == DEV_F8)
        DEV_L1_SendPrimitiveToL2(line, DEV_MPH_EI);
    dev_led(line);
    DEV_L1_SendPrimitiveToL2(line, DEV_PH_AI);
    DEV_L1_StateTrProc(line, DEV_F7);
}

u8 DEV_IsIDECReadCIRDeactiveRequest(u8 line) { return (PEB_rd(line, PEB_CIR0) & 0xF0) == 0 ? 1 : 0; }

/* Called from device write 0xA5 with interrupts disabled. */
void DEV_T_DR_TimeOut(u8 line)
{
    u8 state;

    if (line >= PEB_MAX_LINES)
        return;
    state = DEV_T_L1_LINE_state[line];
    if (state != DEV_F7 && state != DEV_F8)
        return;
    if (!DEV_IsIDECReadCIRDeactiveRequest(line))
        return; /* INFO 4 came back while the timer ran */
    DEV_InitPEBTxBuffer(line);
    PEB_write(PEB_CIX0, CIX_TIM, line);
    DEV_InitPEBTxBuffer(line);
    DEV_HdlcReset(line, 0);
    dev_led(line);
    DEV_L1_SendPrimitiveToL2(line, DEV_MPH_DI);
    DEV_L1_SendPrimitiveToL2(line, DEV_PH_DI);
    DEV_L1_StateTrProc(line, DEV_F3);
}

/* The GPIO output register is shared with the device requests, which hold gpio0_lock. */
void Clock_control(u8 mode, u8 line)
{
    u32 out;

    if (mode != 0 && line >= PEB_MAX_LINES)
        return;
    spin_lock(&gpio0_lock);
    out = GPIO_readl(GPIO_OUT);
    if (mode == 0) {
        out |= 0x1000u;
        GPIO_writel(GPIO_OUT, out);
        spin_unlock(&gpio0_lock);
        printk("Clock_control Inter\n");
        return;
    }
    out &= ~0x7000u;
    out |= (u32)line << 13;
    GPIO_writel(GPIO_OUT, out);
    spin_unlock(&gpio0_lock);
    printk("Clock_control Inter %d\n", line);
}

void DEV_L1_ClkSrcProc(void)
{
    u8 lines = MAX_LINE_NUM == 2 ? 2 : 4;
    u8 l;

    if (DEV_L1_clock_src && !(DEV_L1_clock_src & DEV_L1_ActState)) {
        Clock_control(0, 0);
        DEV_L1_clock_src = 0;
    }
    if (DEV_L1_clock_src || !DEV_L1_ActState)
        return;
    /* every active line is switched in in turn: the highest one ends as the source */
    for (l = 0; l < lines; l++) {
        if (DEV_L1_ActState & line_bit(l)) {
            Clock_control(1, l);
            DEV_L1_clock_src = line_bit(l);
        }
    }
}

static u8 DEV_L1_TE_PEBCauseRead(u8 line)
{
    u8 cause = PEB_rd(line, PEB_CIR0) & 0xF0;

    DEV_L1_ClkSrcProc();
    if ((DEV_T_L1_RSY & line_bit(line)) && cause != CI_RSY && cause != CI_AI8)
        DEV_T_L1_RSY &= (u8)~line_bit(line);
    printk("DEV[#%d],[E%x-%s],\n", line, cause, DEV_L1_GetSignalFromTE(cause));
    return cause;
}

static void DEV_L1_ProcessLTtModeCause(u8 line, u8 cause)
{
    const struct dev_cause* c = &dev_causes[(cause >> 4) & 0x0F];

    if (c->handler)
        c->handler(line);
}

static void DEV_L1_ProcessCIChannel(u8 line) { DEV_L1_ProcessLTtModeCause(line, DEV_L1_TE_PEBCauseRead(line)); }

void DEV_L1_ProcessInterrupt(u8 line)
{
    u8 ista = PEB_rd(line, PEB_ISTA);
    /* Reading CIR0 takes the change: so it is read only for a change that ISTA shows. An
     * indication that changes after the ISTA read stays pending in the chip, which keeps the
     * interrupt asserted, and is taken on the next pass instead of being lost. */
    u8 cir0 = (ista & ISTA_CIC) ? PEB_rd(line, PEB_CIR0) : 0;

    if ((ista & ISTA_CIC) && (cir0 & CIR0_CHANGED)) {
        u8 code = cir0 & 0xF0;
        int info4 = code == CI_AI8 || code == CI_AI10;

        if (code != CI_SLIP) {
            if (code == CI_DRI)
                PEB_write(PEB_CIX0, CIX_AR8, line);
            if (DEV_L1_clock_src == line_bit(line) && !info4) {
                Clock_control(0, 0);
                DEV_L1_IntClockSelected = 1;
            }
            if (!info4) {
                DEV_L1_ActState &= (u8)~line_bit(line);
            } else {
                if (DEV_L1_IntClockSelected) {
                    Clock_control(1, line);
                    DEV_L1_IntClockSelected = 0;
                }
                DEV_L1_ActState |= line_bit(line);
            }
        }
        DEV_L1_ProcessCIChannel(line);
    }
    if (ista & ISTA_BCH)
        DEV_BCH_IntBchHdlcProcess(line, PEB_rd(line, PEB_ISTAB));
    if (ista & ISTA_DCH)
        DEV_L1_IntHdlcProcess(line, PEB_rd(line, PEB_ISTAD));
}

irqreturn_t board_peb_interrupt(PEB_IRQ_PARAMS)
{
    u32 in = GPIO_readl(GPIO_IN);
    u8 lines = MAX_LINE_NUM == 4 ? 4 : 2;
    u8 l;

    PEB_IRQ_UNUSED();
    for (l = 0; l < lines; l++) {
        /* active low; a chip whose window is not mapped cannot be served */
        if (!(in & (1u << (2 + l))) && PEB_window(l))
            DEV_L1_ProcessInterrupt(l);
    }
    return IRQ_HANDLED;
}
