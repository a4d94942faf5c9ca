/* isacmod: the line driver's module-wide state and the calls between its files.
 *
 * One PEB 3086 per S/T line (up to four) and the board's GPIO block. The line interrupt
 * (dev_layer1.c, dev_hdlc.c) fills the receive rings and drains the transmit rings; the
 * device operations (peb_devices.c, gpio_dev.c) empty and fill them. Each ring has one
 * writer and one reader, which order their stores with barriers: the writer of a slot
 * stores it before it moves the index that hands the slot over. */
#ifndef VEXA_ISACMOD_H
#define VEXA_ISACMOD_H

#include "isacmod_compat.h"
#include "dev_rings.h"

#define PEB_MAX_LINES 4
#define PEB_WINDOW_LEN 0x200u /* every register block is mapped this long */

/* Physical register blocks. */
#define PEB_CHIP_PHYS(n) (0x11400000ul + (unsigned long)(n)*0x80000ul)
#define GPIO_PHYS 0x10070000ul
#define EMAC_PHYS 0x100DE000ul

/* Device majors and names. */
#define GPIO_MAJOR 245
#define PEB1_MAJOR 247
#define PEB2_MAJOR 251
#define PEB3_MAJOR 249
#define PEB4_MAJOR 250
#define PEB_IRQ 33

/* Line chip registers (offsets in the line's window). */
#define PEB_FIFOD 0x00
#define PEB_ISTAD 0x20 /* write: MASKD */
#define PEB_STARD 0x21 /* write: CMDRD */
#define PEB_CMDRD 0x21
#define PEB_RBCLD 0x26
#define PEB_RBCHD 0x27
#define PEB_RSTAD 0x28
#define PEB_CIR0 0x2E /* write: CIX0 */
#define PEB_CIX0 0x2E
#define PEB_ISTA 0x60 /* write: MASK */
#define PEB_MASK 0x60
#define PEB_ISTAB 0x70 /* write: MASKB */
#define PEB_STARB 0x71 /* write: CMDRB */
#define PEB_CMDRB 0x71
#define PEB_RBCLB 0x76
#define PEB_RBCHB 0x77
#define PEB_RSTAB 0x78
#define PEB_FIFOB 0x7A

/* ISTA */
#define ISTA_BCH 0x80
#define ISTA_CIC 0x10
#define ISTA_DCH 0x01
/* ISTAD / ISTAB */
#define HDLC_RME 0x80
#define HDLC_RPF 0x40
#define HDLC_RFO 0x20
#define HDLC_XPR 0x10
#define HDLC_XDU 0x04
/* STARD / STARB */
#define STAR_XFW 0x40
#define STAR_XACT 0x02
#define STAR_XDOV 0x80
/* RSTAD / RSTAB */
#define RSTA_CRC_OK 0x20
/* CMDRD / CMDRB */
#define CMDR_RMC 0x80
#define CMDR_RESET 0x41 /* receiver and transmitter reset */
#define CMDR_RRES 0x40  /* the receiver part of it */
#define CMDR_XRES 0x01  /* the transmitter part of it */
#define CMDR_XTF 0x08   /* transmit, frame continues */
#define CMDR_XTF_XME 0x0A
/* CIR0 */
#define CIR0_CHANGED 0x08
/* C/I commands */
#define CIX_TIM 0x0E
#define CIX_AR8 0x8E

/* GPIO block */
#define GPIO_OUT 0x00
#define GPIO_DIR 0x04
#define GPIO_ENABLE 0x0C
#define GPIO_IN 0x10
#define GPIO_ID 0x1C

/* Device commands (read and write counts of the line devices). */
#include "peb_cmds.h"

/* GPIO requests and reads. */
#define GPIO_RD_BOARD_ID 16
#define GPIO_EN_REG 0x50
#define GPIO_WDOG_HIGH 0x51
#define GPIO_WDOG_LOW 0x52
#define GPIO_WDOG_DISABLE 0x53
#define GPIO_WDOG_ENABLE 0x54
#define GPIO_PP_RESET 0x55
#define GPIO_PP_SET 0x56
#define GPIO_IRQ_ENABLE 0x60
#define GPIO_EMAC_WRITE 0x72
#define GPIO_EMAC_DUMP 0x73
#define GPIO_BITS13_15_LOW 0x75
#define GPIO_BITS13_15_HIGH 0x76

/* Layer 1 states of a line. */
typedef enum {
    DEV_F1 = 0,
    DEV_F2,
    DEV_F3,
    DEV_F4,
    DEV_F5,
    DEV_F6,
    DEV_F7,
    DEV_F8,
    DEV_G1,
    DEV_G2,
    DEV_G3,
    DEV_G4
} DEV_L1_LINE_state_def;

/* Primitives towards layer 2 (the application's L1_INDICATION codes). */
#define DEV_PH_AI 0
#define DEV_PH_DI 1
#define DEV_MPH_DI 2
#define DEV_MPH_AI 3
#define DEV_MPH_EI 4
#define DEV_MPH_EI1 5
#define DEV_MPH_IIC 6
#define DEV_MPH_IID 7

#define DEV_PEB_TX_SLOTS 10
#define DEV_PEB_RX_SLOTS 10
#define DEV_BCH_TX_SLOTS 5
#define DEV_BCH_RX_SLOTS 5
#define DEV_CHUNK 32         /* bytes written to a transmit FIFO per command */
#define DEV_DPOOL 32         /* D receive pool */
#define DEV_BPOOL 16         /* B receive pool */
#define DEV_DFRAME_GOOD 264  /* longest D frame counted as good */
#define DEV_BFRAME_GOOD 1504 /* B frame bytes must stay below this */

/* A one-byte index or flag shared by the interrupt and the device calls. */
#define DEV_LOAD8(x) (*(volatile u8*)&(x))
#define DEV_STORE8(x, v) (*(volatile u8*)&(x) = (u8)(v))

/* Module-wide state (peb_module.c). */
extern u8 MAX_LINE_NUM;
extern void __iomem* peb1_io_base;
extern void __iomem* peb2_io_base;
extern void __iomem* peb3_io_base;
extern void __iomem* peb4_io_base;
extern void __iomem* gpio_io_base;
extern void __iomem* emac_io_base;
extern spinlock_t gpio0_lock;
extern u8 DEV_IrqInstalled;

/* Layer 1 and rings (dev_layer1.c, dev_hdlc.c). */
extern u8 DEV_T_L1_LINE_state[PEB_MAX_LINES];
extern u8 Dev_T_DR_Start[PEB_MAX_LINES];
extern DEV_PEB_buf DEV_T_L1_PEB_tx_buf[PEB_MAX_LINES][DEV_PEB_TX_SLOTS];
extern u8 DEV_PebQRear[PEB_MAX_LINES];  /* write index, moved by device writes */
extern u8 DEV_PebQFront[PEB_MAX_LINES]; /* read index, moved by the interrupt */
extern DEV_PEB_buf DEV_T_L1_PEB_rx_buf[PEB_MAX_LINES][DEV_PEB_RX_SLOTS];
extern u8 DEV_T_L1_PEB_rx_head[PEB_MAX_LINES];
extern u8 DEV_T_L1_PEB_rx_tail[PEB_MAX_LINES];
extern DEV_BCH_buf DEV_T_L1_BCH_tx_buf[PEB_MAX_LINES][DEV_BCH_TX_SLOTS];
extern u8 DEV_BchQRear[PEB_MAX_LINES];
extern u8 DEV_BchQFront[PEB_MAX_LINES];
extern DEV_BCH_buf DEV_T_L1_BCH_rx_buf[PEB_MAX_LINES][DEV_BCH_RX_SLOTS];
extern u8 DEV_T_L1_BCH_rx_head[PEB_MAX_LINES];
extern u8 DEV_T_L1_BCH_rx_tail[PEB_MAX_LINES];
extern DEV_FIXED_Q DEV_L1TOL2Q[PEB_MAX_LINES];
extern u8 DEV_L1_ActState;
extern u8 DEV_L1_clock_src;
extern u8 DEV_T_L1_RSY;
extern u8 DEV_L1_IntClockSelected;

/* What the driver had to drop, per line (read by diagnostics and tests). */
struct dev_drop_counts {
    u32 d_tx_fifo_busy; /* D frame dropped: transmit FIFO stayed unwritable */
    u32 d_tx_ring_full; /* D frame refused: every transmit slot in use */
    u32 d_tx_refused;   /* D frame header with a bad length */
    u32 d_rx_ring_full; /* received D frame dropped: the reader is nine frames behind */
    u32 b_tx_fifo_busy;
    u32 b_tx_ring_full;
    u32 b_tx_refused;
    u32 b_rx_ring_full;
};
extern struct dev_drop_counts DEV_DropCounts[PEB_MAX_LINES];

/* Module start and end (peb_module.c). */
int peb_init(void);
void peb_exit(void);
void interrupt_enable(void);

/* Register access (peb_regs.c). */
void __iomem* PEB_window(u8 line);
void PEB_read(u8 reg, u8* gdata, u8 line);
void PEB_write(u8 reg, u8 data, u8 line);
u8 PEB_rd(u8 line, u8 reg);
u32 GPIO_readl(u32 offset);
u16 GPIO_readw(u32 offset);
void GPIO_writel(u32 offset, u32 value);
int EMAC_readl(u32 offset, u32* value);
int EMAC_writel(u32 offset, u32 value);
u8 peb_io_read8(const void __iomem* va);
void peb_io_write8(void __iomem* va, u8 value);

/* Layer 1 (dev_layer1.c). */
void DEV_L1_InitRsrc(u8 line);
void DEV_L1_ResetAll(void);
void DEV_L1_StateTrProc(u8 line, u8 state);
const char* DEV_L1_StateGet(u8 line);
const char* DEV_L1_StateName(u8 state);
void DEV_L1_SendPrimitiveToL2(u8 line, u8 code);
void DEV_T_DR_TimeOut(u8 line);
u8 DEV_IsIDECReadCIRDeactiveRequest(u8 line);
void DEV_L1_ClkSrcProc(void);
void Clock_control(u8 mode, u8 line);
void DEV_L1_ProcessInterrupt(u8 line);
void DEV_COM_TurnOnLineLED(u8 line, u8 led);
void DEV_COM_TurnOffLineLED(u8 line, u8 led);
void DEV_COM_FlushLED(void);
void DEV_L1_TE_PEBCauseCVR(u8 line);
irqreturn_t board_peb_interrupt(PEB_IRQ_PARAMS);

/* HDLC work and rings (dev_hdlc.c). */
void DEV_InitPEBTxBuffer(u8 line);
void DEV_BCH_InitBCHTxBuffer(u8 line);
void DEV_BCH_InitBCHRxBuffer(u8 line);
DEV_PEB_buf* DEV_GetPEBTxBufferFront(u8 line);
DEV_BCH_buf* DEV_BCH_GetBCHTxBufferFront(u8 line);
u8 DEV_BCH_IDECTxActive(u8 line);
u8 DEV_BCH_IDECFIFOOverWrite(u8 line);
void DEV_HdlcRxRestart(u8 line, int bch);
void DEV_HdlcTxAbort(u8 line, int bch);
void DEV_HdlcReset(u8 line, int bch);
void DEV_L1_IntHdlcProcess(u8 line, u8 istad);
void DEV_BCH_IntBchHdlcProcess(u8 line, u8 istab);
/* Transmit start of device writes 0xA1 (bch 0) and 0xA3 (bch 1): 0 when the frame was sent
 * or queued, else a negative errno (the frame is dropped and counted). */
int DEV_TxStart(u8 line, int bch, const char __user* ubuf);

/* Device operations (peb_devices.c, gpio_dev.c). */
extern const struct file_operations gpio_fops;
extern const struct file_operations peb_fops;
extern const struct file_operations peb2_fops;
extern const struct file_operations peb3_fops;
extern const struct file_operations peb4_fops;

#endif
