/* The board's TDM bus between the line chips and the DSP: one time slot per B channel,
 * slot = 4 x line + B - 1 (lines from 0, B 1 or 2), so the slots in use are 0, 1, 4, 5, 8,
 * 9, 12 and 13. Each slot carries 64 kbit/s octets (A-law on the ISDN lines) both ways:
 * the line side writes what the line brought (tdm_bus_from_line) and takes what it sends to
 * the line (tdm_bus_to_line); the DSP side reads the first (tdm_bus_dsp_read) and writes the
 * second (tdm_bus_dsp_write).
 *
 * The bus has the board's 8 kHz frame clock in 10 ms blocks of TDM_BLOCK octets: every
 * block the bus calls its intake listeners first (line links that bring in what their peers
 * sent since the last block), then its DSP listeners (they read what arrived and write one
 * block each) and then its line listeners (they take one block per slot in voice use). A slot's
 * octets wait in a bounded queue each way; a slot with nothing from the DSP gives the line
 * TDM_IDLE (A-law silence). */
#ifndef VEXA_SIM_TDM_BUS_H
#define VEXA_SIM_TDM_BUS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TDM_SLOTS 16
#define TDM_BLOCK 80   /* octets of one slot in 10 ms */
#define TDM_IDLE 0xD5  /* A-law silence */
#define TDM_QUEUE 8000 /* octets a slot keeps each way (1 s); older ones are dropped */

/* The slot of B channel bch (1 or 2) of line (0-3), or -1. */
int tdm_slot_of(int line, int bch);

/* Line side. */
void tdm_bus_from_line(int slot, const uint8_t* data, size_t len);
/* Fills n octets for the line: the DSP's, then TDM_IDLE. Returns the DSP's octets used. */
size_t tdm_bus_to_line(int slot, uint8_t* out, size_t n);

/* DSP side. Reads at most max octets that came from the line, oldest first. */
size_t tdm_bus_dsp_read(int slot, uint8_t* out, size_t max);
void tdm_bus_dsp_write(int slot, const uint8_t* data, size_t len);
/* Octets waiting from the line. */
size_t tdm_bus_from_line_pending(int slot);

/* Clock listeners: called every 10 ms with the block number, intake, then DSP, then line
 * listeners, on the bus's clock thread with no lock of the bus held but its run guard:
 * unlisten waits for a block under way, so a listener must not unlisten itself. */
enum { TDM_PHASE_DSP = 0, TDM_PHASE_LINE = 1, TDM_PHASE_INTAKE = 2 };
typedef void (*tdm_tick_fn)(void* ctx, uint64_t block);
void tdm_bus_listen(int phase, tdm_tick_fn fn, void* ctx);
void tdm_bus_unlisten(tdm_tick_fn fn, void* ctx);

/* One block at once, as the clock would run it (tests without the clock). */
void tdm_bus_run_block(uint64_t block);

/* Starts the clock (idempotent); stop ends it. Power-up empties every slot. */
void tdm_bus_start(void);
void tdm_bus_stop(void);
/* Whether the clock runs (started and not stopped). */
int tdm_bus_clock_running(void);
void tdm_bus_power_up(void);

/* Counters of a slot for tests and the control socket. */
struct tdm_slot_status {
    uint64_t from_line; /* octets written by the line side */
    uint64_t to_dsp;    /* of those read by the DSP */
    uint64_t from_dsp;  /* octets written by the DSP */
    uint64_t to_line;   /* of those sent to the line */
    uint64_t dropped;   /* octets lost to a full queue */
};
void tdm_bus_slot_status(int slot, struct tdm_slot_status* out);

#ifdef __cplusplus
}
#endif

#endif
