/* User memory is the buffer of the device request being served (sim/sim_kdev.h). */
#ifndef VEXA_SIMK_ASM_UACCESS_H
#define VEXA_SIMK_ASM_UACCESS_H

#include "../linux/types.h"

#ifdef __cplusplus
extern "C" {
#endif

unsigned long sim_user_copy_to(void* uto, const void* from, unsigned long n);
unsigned long sim_user_copy_from(void* to, const void* ufrom, unsigned long n);

#define copy_to_user(to, from, n) sim_user_copy_to((void*)(to), (from), (n))
#define copy_from_user(to, from, n) sim_user_copy_from((to), (const void*)(from), (n))

#ifdef __cplusplus
}
#endif

#endif
