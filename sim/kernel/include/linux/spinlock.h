/* The board has one processor: a spin lock with interrupts disabled is the same as
 * disabling interrupts, which the stand-in does by holding the processor's interrupt lock,
 * the lock its interrupt thread holds while it runs a handler. It nests, as
 * local_irq_save does. */
#ifndef VEXA_SIMK_LINUX_SPINLOCK_H
#define VEXA_SIMK_LINUX_SPINLOCK_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int unused;
} spinlock_t;

#define SPIN_LOCK_UNLOCKED \
    {                      \
        0                  \
    }
#define DEFINE_SPINLOCK(x) spinlock_t x = SPIN_LOCK_UNLOCKED
#define spin_lock_init(l) ((void)(l))

void sim_local_irq_disable(void);
void sim_local_irq_enable(void);

#define local_irq_save(flags) ((flags) = 1, sim_local_irq_disable())
#define local_irq_restore(flags) ((void)(flags), sim_local_irq_enable())
#define spin_lock_irqsave(l, flags) ((void)(l), local_irq_save(flags))
#define spin_unlock_irqrestore(l, flags) ((void)(l), local_irq_restore(flags))
#define spin_lock(l) ((void)(l), sim_local_irq_disable())
#define spin_unlock(l) ((void)(l), sim_local_irq_enable())

#ifdef __cplusplus
}
#endif

#endif
