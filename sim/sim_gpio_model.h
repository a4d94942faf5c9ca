/* simboard's side of the GPIO block model (sim_gpio.h is the other models' side): power-up,
 * board identification, input options and the hardware watchdog that watches the output
 * register (bit 6 the pulse line, bit 11 high = watchdog off). */
#ifndef VEXA_SIM_GPIO_MODEL_H
#define VEXA_SIM_GPIO_MODEL_H

#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_GPIO_BASE 0x10070000u
#define SIM_GPIO_LEN 0x200u
#define SIM_GPIO_OUT 0x00u
#define SIM_GPIO_DIR 0x04u
#define SIM_GPIO_EN 0x0Cu
#define SIM_GPIO_IN 0x10u
#define SIM_GPIO_ID 0x1Cu

#define SIM_EMAC_BASE 0x100DE000u
#define SIM_EMAC_LEN 0x200u

/* Attaches the GPIO and Ethernet controller blocks to the bus (once). */
int sim_gpio_attach(void);
/* Board identification code (11 or 12), in bits 8-11 of the identification register. */
void sim_gpio_set_board_code(unsigned code);
unsigned sim_gpio_board_code(void);
/* Power-up: outputs, direction and enable cleared (bit 7 low holds the line chips in
 * reset), the watchdog on with its first timeout. */
void sim_gpio_power_up(void);
/* The input register as the block shows it. */
uint32_t sim_gpio_input_word(void);
uint32_t sim_gpio_reg(uint32_t offset);

/* Watchdog timeouts in milliseconds: the first after a reset, then after each toggle;
 * 0 = never expires. */
void sim_wd_set_timeouts(uint32_t firstMs, uint32_t timeoutMs);
/* 1 once when the countdown ran out (the watchdog then rests until the next power-up). */
int sim_wd_expired(void);
/* Sleeps until the countdown runs out (returns 1, as sim_wd_expired) or sim_wd_wake is
 * called (returns 0). */
int sim_wd_wait(void);
void sim_wd_wake(void);
/* A one-line description ("on remaining_ms=..." / "off" / "fired"). */
void sim_wd_describe(char* out, size_t size);
/* Number of toggles of the pulse line since power-up. */
uint32_t sim_wd_toggles(void);

/* The drivers' requests that drive the pulse line high and low. */
#define SIM_GPIO_REQ_WDOG_HIGH 0x51u
#define SIM_GPIO_REQ_WDOG_LOW 0x52u

/* The GPIO device's toggle page (platform/board_dev_wire.h) at path: writers count changes
 * of the pulse line there instead of sending them. 0, or -1 without a page. */
int sim_gpio_page_open(const char* path);
/* For an open of the GPIO device: a descriptor of the page (the caller closes it) and the
 * offset of the descriptor's word; -1 without a page or a free word. */
int sim_gpio_page_slot(uint32_t* offset);
/* The server carried out a posted call on the descriptor of that word. */
void sim_gpio_page_done(uint32_t offset);
/* The descriptor of that word was closed. */
void sim_gpio_page_release(uint32_t offset);
/* Carries out the changes counted in the page, in order, each as the driver's request
 * (request is called once per change); the server calls it before each call on the
 * device. */
void sim_gpio_page_fold(void (*request)(void* ctx, uint32_t req), void* ctx);

#ifdef __cplusplus
}
#endif

#endif
