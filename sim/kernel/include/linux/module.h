/* Module entry points: simboard calls a driver's init and exit functions itself when the
 * board powers up and resets (sim/sim_modules.h), so these only keep the references. */
#ifndef VEXA_SIMK_LINUX_MODULE_H
#define VEXA_SIMK_LINUX_MODULE_H

#include "types.h"
#include "kernel.h"
#include "init.h"

struct module {
    const char* name;
};
extern struct module __this_module;
#define THIS_MODULE (&__this_module)

#define module_init(fn) static int (*const sim_module_init_##fn)(void) __attribute__((unused)) = fn
#define module_exit(fn) static void (*const sim_module_exit_##fn)(void) __attribute__((unused)) = fn
#define MODULE_LICENSE(x)
#define MODULE_AUTHOR(x)
#define MODULE_DESCRIPTION(x)

#endif
