#ifndef VEXA_SIMK_LINUX_KERNEL_H
#define VEXA_SIMK_LINUX_KERNEL_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes to the board's kernel log (a "<n>" level prefix is dropped). */
int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
