/* The simulated board as a whole, inside simboard's process: its root directory, its
 * models and drivers, the device-channel server, the control socket and the watchdog that
 * resets it. simboard_main adds the namespaces, the serial console and gwapp; tests may run
 * the board in their own process. */
#ifndef VEXA_SIM_BOARD_H
#define VEXA_SIM_BOARD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sim_board_config {
    const char* root;     /* board root (created when missing, kept across runs) */
    unsigned boardCode;   /* identification: 11 (two lines, D801) or 12 (D805) */
    uint32_t inputMask;   /* GPIO input bits set by options (line pair 18, issue 8-10, */
    uint32_t inputValue;  /*   service switch 23) */
    uint32_t wdFirstMs;   /* watchdog's first timeout after a reset; 0 never */
    uint32_t wdTimeoutMs; /* after each toggle; 0 never */
    int echoLog;          /* copy the kernel log to stderr */
};

/* What a reset does outside the models: halt stops gwapp (SIGKILL, reaped); boot starts it
 * again. Both are called with no board lock held. */
struct sim_board_hooks {
    void (*halt)(void* ctx);
    void (*boot)(void* ctx);
    void* ctx;
};

/* Powers the board up: root folders (/home, /etc, /dev, /sim), logs, flash, memory window,
 * models, drivers (sim_modules_init), <root>/sim/dev.sock and <root>/sim/ctl.sock, the
 * watchdog thread. 0 or -1 (the reason in the kernel log / on stderr). */
int sim_board_start(const struct sim_board_config* cfg);
void sim_board_set_hooks(const struct sim_board_hooks* hooks);
/* The first boot after power-up (the boot hook), taken in turn with resets: a reset ordered
 * while it runs waits for it and then halts what it started; after a reset that came first
 * and booted already, it does nothing. */
void sim_board_boot(void);
/* Resets the board now (as the watchdog does): halt, release open devices, unload and
 * reload the drivers, power up the models, boot. */
void sim_board_reset(const char* reason);
unsigned sim_board_resets(void);
/* Stops the watchdog and the servers and unloads the drivers. */
void sim_board_stop(void);
const char* sim_board_root(void);

#ifdef __cplusplus
}
#endif

#endif
