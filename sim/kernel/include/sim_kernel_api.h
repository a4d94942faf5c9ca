/* The kernel-services stand-in as simboard and its tests see it: interrupt lines, the
 * interrupt thread and the captured kernel log. Plain C, no kernel types, so that both the
 * stand-in's own headers and simboard's C++ code can include it. */
#ifndef VEXA_SIM_KERNEL_API_H
#define VEXA_SIM_KERNEL_API_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The board's shared line-chip interrupt. */
#define SIM_IRQ_LINE_CHIPS 33u

/* A device model drives one source of an interrupt line (level triggered: the line is
 * asserted while any of its sources is). */
void sim_irq_set_level(unsigned int irq, unsigned int source, int asserted);
int sim_irq_asserted(unsigned int irq);

/* Deterministic mode for unit tests: no interrupt thread; the test runs the handlers of
 * asserted lines itself with sim_irq_run_pending. Set before handlers are requested. */
void sim_irq_set_manual(int manual);
/* Runs each handler of every asserted line once, as the interrupt would (interrupts
 * disabled meanwhile); returns the number of handler calls. */
int sim_irq_run_pending(void);
/* Runs handlers until no line is asserted or rounds calls were made; returns the calls. */
int sim_irq_run_until_idle(int rounds);
/* Called after every run of handlers, interrupts enabled again (simboard republishes what
 * the handlers changed); NULL removes it. */
void sim_irq_set_after_hook(void (*hook)(void));
/* Number of handlers requested on irq. */
int sim_irq_handlers(unsigned int irq);

/* The kernel log as printk wrote it since the last clear (also handed to simboard's kernel
 * log file). sim_klog_copy returns the full length and copies at most size - 1 bytes. */
size_t sim_klog_copy(char* out, size_t size);
int sim_klog_count(const char* text); /* occurrences of text in the log */
void sim_klog_clear(void);

/* Stops the interrupt thread and forgets every handler and mapping (board power-down). */
void sim_kernel_reset(void);

#ifdef __cplusplus
}
#endif

#endif
