/* The simulated board's physical bus: register blocks of device models (the GPIO block, the
 * Ethernet controller, the PEB 3086 line chips) are attached at their physical addresses;
 * the kernel stand-in's ioremap and board_pci_read / board_pci_write accessors reach them
 * through these calls. Unattached addresses read as 0xFF.. and ignore writes. */
#ifndef VEXA_SIM_BUS_H
#define VEXA_SIM_BUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sim_bus_ops {
    /* offset is relative to the block's base; width is 1, 2 or 4 bytes. */
    uint32_t (*read)(void* model, uint32_t offset, int width);
    void (*write)(void* model, uint32_t offset, uint32_t value, int width);
};

/* Attaches a block [base, base + length); 0, or -1 when it overlaps another block. */
int sim_bus_attach(uint32_t base, uint32_t length, const struct sim_bus_ops* ops, void* model);
void sim_bus_detach(uint32_t base);

uint32_t sim_bus_read(uint32_t phys, int width);
void sim_bus_write(uint32_t phys, uint32_t value, int width);

#ifdef __cplusplus
}
#endif

#endif
