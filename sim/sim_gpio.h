/* The simulated board's GPIO block as the other device models see it (the block itself, its
 * registers on the bus at 0x10070000, the board identification and the watchdog belong to
 * simboard's GPIO model). */
#ifndef VEXA_SIM_GPIO_H
#define VEXA_SIM_GPIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A line chip's interrupt request: GPIO input bits 2 to 5 for lines 0 to 3, active low. */
void sim_gpio_set_line_irq(int line, int asserted);

/* Called whenever output bit 7 (the line chips' reset line) changes: held = 1 while low. */
typedef void (*sim_gpio_reset_hook)(void* ctx, int held);
void sim_gpio_set_reset_hook(sim_gpio_reset_hook hook, void* ctx);

/* Input bits set by simboard options and test controls (line-pair bit 18, board issue in
 * bits 8-10, service switch bit 23): bits in mask take their value from value. */
void sim_gpio_set_inputs(uint32_t mask, uint32_t value);

/* The 32-bit GPIO output register as last written. */
uint32_t sim_gpio_outputs(void);

#ifdef __cplusplus
}
#endif

#endif
