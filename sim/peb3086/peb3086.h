/* Register-level model of the PEB 3086 S/T line chip, one per line, terminal side.
 *
 * What the line driver sees: the D-channel and B-channel HDLC controllers (receive FIFOs
 * presented in pools, 32 bytes for D and 16 for B, with the chip's byte count including its
 * status byte; transmit FIFOs taking 32-byte chunks, paced as the line would send them at
 * 16 kbit/s for D and 64 kbit/s for B), the C/I channel (commands RES, TIM, AR8/AR10, DI;
 * indications RES, DC, DR, AR, AI8 driven by the INFO signals of the line side), the
 * interrupt status registers with their masks (a masked cause stays latched and shows when
 * it is unmasked) and the interrupt line, which drives GPIO input bit 2 + line (active low)
 * and the shared interrupt 33. The chip is held in reset while GPIO output bit 7 is low.
 *
 * The line side (sim/linelink) gives it the network side's INFO and frames and takes the
 * chip's INFO and frames. Frames travel only while the chip sends INFO 3 and receives
 * INFO 4. */
#ifndef VEXA_SIM_PEB3086_H
#define VEXA_SIM_PEB3086_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PEB3086_BASE(line) (0x11400000u + (uint32_t)(line)*0x80000u)
#define PEB3086_WINDOW 0x200u

/* Message types of the line side (also the frame channels). */
#define PEB3086_MSG_INFO 0x01
#define PEB3086_MSG_D 0x02
#define PEB3086_MSG_B1 0x03
#define PEB3086_MSG_B2 0x04
#define PEB3086_MSG_V1 0x05 /* transparent octets of B1, B2 (voice) */
#define PEB3086_MSG_V2 0x06
#define PEB3086_VOICE_MAX 1024 /* octets of one transparent message from the line */

struct peb3086;

/* How the chip reaches its line side; both may be called with the chip's lock held. */
/* One transparent chunk towards the line (PEB3086_MSG_V1, _V2). */
struct peb3086_voice_chunk {
    int type;
    const uint8_t* data;
    size_t len;
};

struct peb3086_line_ops {
    void (*send_info)(void* link, int info);
    void (*send_frame)(void* link, int type, const uint8_t* data, size_t len);
    /* The chunks of one 10 ms block (at most two: B1, B2), in order, handed over together so
     * that the link can send them in one go. */
    void (*send_voice)(void* link, const struct peb3086_voice_chunk* chunks, size_t n);
};

/* Creates the chip of line 0-3 and attaches it to the bus. NULL when the line is taken. */
struct peb3086* peb3086_create(int line);
void peb3086_destroy(struct peb3086* chip);
/* The chip of a line, or NULL. */
struct peb3086* peb3086_of_line(int line);

void peb3086_set_line(struct peb3086* chip, const struct peb3086_line_ops* ops, void* link);
/* The reset line: held = 1 holds the chip in reset, 0 lets it run from its reset state. */
void peb3086_reset(struct peb3086* chip, int held);

/* Line side. */
void peb3086_line_connected(struct peb3086* chip);      /* sends the chip's INFO at once */
void peb3086_line_info(struct peb3086* chip, int info); /* the network side's INFO */
/* A frame from the line; 1 when it crossed the bus (both sides active), 0 when lost. */
int peb3086_line_frame(struct peb3086* chip, int type, const uint8_t* data, size_t len);
/* Transparent octets of a B channel from the line (PEB3086_MSG_V1, _V2): they go to the
 * channel's TDM time slot while the line is active and the B-channel HDLC controller is not
 * connected to that channel; they also put the channel into voice use, in which the chip
 * sends the line the slot's octets in 10 ms chunks until the line is no longer active or the
 * HDLC controller is connected to the channel. Empty or longer than PEB3086_VOICE_MAX:
 * dropped. 1 when they crossed, 0 when dropped. */
int peb3086_line_voice(struct peb3086* chip, int type, const uint8_t* data, size_t len);

/* Test controls. */
/* The next frame received on the channel (PEB3086_MSG_D, _B1, _B2) arrives damaged. */
void peb3086_damage_next(struct peb3086* chip, int type);
/* Receives a frame on the D (0) or B (1) controller whatever the line state. */
void peb3086_inject_frame(struct peb3086* chip, int bch, const uint8_t* data, size_t len);
/* Latches HDLC interrupt causes of the D (0) or B (1) controller, as the chip would. */
void peb3086_raise_causes(struct peb3086* chip, int bch, uint8_t causes);
/* Shows a C/I indication code (0-15) as if the line had produced it. */
void peb3086_force_indication(struct peb3086* chip, uint8_t code);
/* Test control: the indication becomes CODE right after the next read of register REG, as
 * a line change falling between two register reads of the driver would. */
void peb3086_indication_after_read(struct peb3086* chip, uint8_t reg, uint8_t code);
/* Called for every frame the chip finishes sending, also while the line is not active. */
typedef void (*peb3086_tap)(void* ctx, int line, int bch, const uint8_t* data, size_t len);
void peb3086_set_tap(struct peb3086* chip, peb3086_tap tap, void* ctx);

struct peb3086_status {
    int held;
    int tx_info;        /* INFO the chip sends */
    int rx_info;        /* INFO it receives */
    uint8_t indication; /* C/I code shown in CIR0 (0-15) */
    uint8_t mask, maskd, maskb;
    int irq;                                /* interrupt line asserted */
    uint32_t d_tx, b_tx, d_rx, b_rx;        /* frames that crossed the line */
    uint32_t tx_lost, rx_lost, rx_overflow; /* frames lost: line not active, FIFO full */
    uint32_t tx_aborted;                    /* frames under way given up by a reset */
    int voice[2];                           /* B1, B2 in voice use */
    uint32_t voice_rx, voice_tx;            /* transparent octets from / to the line */
    uint32_t voice_dropped;                 /* transparent messages dropped */
};
void peb3086_get_status(struct peb3086* chip, struct peb3086_status* out);

/* Register log: the last accesses of the driver, oldest first. */
struct peb3086_regop {
    uint16_t offset;
    uint8_t value;
    uint8_t write;
};
size_t peb3086_reglog(struct peb3086* chip, struct peb3086_regop* out, size_t max);
void peb3086_reglog_clear(struct peb3086* chip);

/* The "peb" control command (damage, ci, status, reglog). */
void peb3086_register_controls(void);

#ifdef __cplusplus
}
#endif

#endif
