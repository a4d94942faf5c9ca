/* 2.6.18 interrupt requests: the handler gets the saved registers as its third argument. */
#ifndef VEXA_SIMK_LINUX_INTERRUPT_H
#define VEXA_SIMK_LINUX_INTERRUPT_H

#include "types.h"
#include "spinlock.h"

#ifdef __cplusplus
extern "C" {
#endif

struct pt_regs {
    unsigned long uregs[18];
};

typedef int irqreturn_t;
#define IRQ_NONE 0
#define IRQ_HANDLED 1

#define SA_INTERRUPT 0x20000000ul
#define SA_SHIRQ 0x04000000ul

int request_irq(unsigned int irq, irqreturn_t (*handler)(int, void*, struct pt_regs*), unsigned long flags,
                const char* name, void* dev_id);
void free_irq(unsigned int irq, void* dev_id);

#ifdef __cplusplus
}
#endif

#endif
