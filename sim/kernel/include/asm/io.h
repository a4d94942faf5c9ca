/* The board's I/O: ioremap hands out addresses in the board's bus window 0xE3000000 to
 * 0xE4FFFFFF, and the board kernel's accessors board_pci_read and board_pci_write reach the
 * register blocks behind them on simboard's bus (bus address = virtual + 0x4D000000). */
#ifndef VEXA_SIMK_ASM_IO_H
#define VEXA_SIMK_ASM_IO_H

#include "../linux/types.h"

#ifdef __cplusplus
extern "C" {
#endif

void __iomem* ioremap(unsigned long phys, unsigned long size);
void iounmap(volatile void __iomem* addr);

/* The board kernel's bus accessors; width is the bus width argument (always 4 here). */
u8 board_pci_readb(u32 bus, int width);
u16 board_pci_readw(u32 bus, int width);
u32 board_pci_readl(u32 bus, int width);
void board_pci_writeb(u8 value, u32 bus, int width);
void board_pci_writew(u16 value, u32 bus, int width);
void board_pci_writel(u32 value, u32 bus, int width);

/* Plain memory-mapped accesses (addresses outside the bus window). */
static inline u8 readb(const volatile void __iomem* a) { return *(const volatile u8*)a; }
static inline u16 readw(const volatile void __iomem* a) { return *(const volatile u16*)a; }
static inline u32 readl(const volatile void __iomem* a) { return *(const volatile u32*)a; }
static inline void writeb(u8 v, volatile void __iomem* a) { *(volatile u8*)a = v; }
static inline void writew(u16 v, volatile void __iomem* a) { *(volatile u16*)a = v; }
static inline void writel(u32 v, volatile void __iomem* a) { *(volatile u32*)a = v; }

#ifdef __cplusplus
}
#endif

#endif
