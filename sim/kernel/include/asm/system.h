/* Barriers and interrupt masking (2.6 keeps them here). */
#ifndef VEXA_SIMK_ASM_SYSTEM_H
#define VEXA_SIMK_ASM_SYSTEM_H

#include "../linux/spinlock.h"

#define mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define rmb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define wmb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_mb() mb()
#define smp_rmb() rmb()
#define smp_wmb() wmb()

#endif
