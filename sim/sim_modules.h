/* The board's loadable drivers: loaded at every power-up and unloaded at every reset.
 * simboard carries weak defaults that register its own stand-in GPIO device (major 245,
 * "devgpio"); the line driver's build provides strong definitions that run its own module
 * start and end, whose GPIO device then replaces the stand-in. */
#ifndef VEXA_SIM_MODULES_H
#define VEXA_SIM_MODULES_H

#ifdef __cplusplus
extern "C" {
#endif

void sim_modules_init(void);
void sim_modules_exit(void);

/* The stand-in GPIO device (requests 0x50-0x56, identification read with count 16, the
 * input word for any other count). 0, or the registration's error. */
int sim_gpio_dev_register(void);
void sim_gpio_dev_unregister(void);

#ifdef __cplusplus
}
#endif

#endif
