/* Register access of the line chips, the GPIO block and the Ethernet controller.
 *
 * The board kernel reaches its bus window (virtual 0xE3000000-0xE4FFFFFF) only through its
 * board_pci_* accessors, with the bus address 0x4D000000 above the virtual one; everything
 * else is plain memory-mapped I/O. A window that failed to map reads as all ones and
 * ignores writes, as an empty bus slot does. */
#include "isacmod.h"

#define BUS_WINDOW_OFFSET 0x1D000000u /* virtual + this is below BUS_WINDOW_LEN inside */
#define BUS_WINDOW_LEN 0x2000000u
#define BUS_ADDR_OFFSET 0x4D000000u

#if PEB_BOARD_BUS
static int on_board_bus(const volatile void __iomem* va, u32* bus)
{
    u32 v = (u32)(unsigned long)va;

    if ((u32)(v + BUS_WINDOW_OFFSET) >= BUS_WINDOW_LEN)
        return 0;
    *bus = (u32)(v + BUS_ADDR_OFFSET);
    return 1;
}
#endif

u8 peb_io_read8(const void __iomem* va)
{
#if PEB_BOARD_BUS
    u32 bus;

    if (on_board_bus(va, &bus))
        return board_pci_readb(bus, 4);
#endif
    return readb(va);
}

void peb_io_write8(void __iomem* va, u8 value)
{
#if PEB_BOARD_BUS
    u32 bus;

    if (on_board_bus(va, &bus)) {
        board_pci_writeb(value, bus, 4);
        return;
    }
#endif
    writeb(value, va);
}

static u16 io_read16(const void __iomem* va)
{
#if PEB_BOARD_BUS
    u32 bus;

    if (on_board_bus(va, &bus))
        return board_pci_readw(bus, 4);
#endif
    return readw(va);
}

static u32 io_read32(const void __iomem* va)
{
#if PEB_BOARD_BUS
    u32 bus;

    if (on_board_bus(va, &bus))
        return board_pci_readl(bus, 4);
#endif
    return readl(va);
}

static void io_write32(void __iomem* va, u32 value)
{
#if PEB_BOARD_BUS
    u32 bus;

    if (on_board_bus(va, &bus)) {
        board_pci_writel(value, bus, 4);
        return;
    }
#endif
    writel(value, va);
}

void __iomem* PEB_window(u8 line)
{
    switch (line) {
    case 0:
        return peb1_io_base;
    case 1:
        return peb2_io_base;
    case 2:
        return peb3_io_base;
    case 3:
        return peb4_io_base;
    default:
        return NULL;
    }
}

void PEB_read(u8 reg, u8* gdata, u8 line)
{
    void __iomem* base;

    if (line >= PEB_MAX_LINES)
        return;
    base = PEB_window(line);
    *gdata = base ? peb_io_read8((u8 __iomem*)base + reg) : 0xFF;
}

void PEB_write(u8 reg, u8 data, u8 line)
{
    void __iomem* base;

    if (line >= PEB_MAX_LINES)
        return;
    base = PEB_window(line);
    if (base)
        peb_io_write8((u8 __iomem*)base + reg, data);
}

u8 PEB_rd(u8 line, u8 reg)
{
    u8 v = 0xFF;

    PEB_read(reg, &v, line);
    return v;
}

u32 GPIO_readl(u32 offset)
{
    if (!gpio_io_base || offset > PEB_WINDOW_LEN - 4)
        return 0xFFFFFFFFu;
    return io_read32((u8 __iomem*)gpio_io_base + offset);
}

u16 GPIO_readw(u32 offset)
{
    if (!gpio_io_base || offset > PEB_WINDOW_LEN - 2)
        return 0xFFFF;
    return io_read16((u8 __iomem*)gpio_io_base + offset);
}

void GPIO_writel(u32 offset, u32 value)
{
    if (!gpio_io_base || offset > PEB_WINDOW_LEN - 4)
        return;
    io_write32((u8 __iomem*)gpio_io_base + offset, value);
}

/* Offsets outside the Ethernet controller's block are refused (-EINVAL). */
int EMAC_readl(u32 offset, u32* value)
{
    if (offset > PEB_WINDOW_LEN - 4)
        return -EINVAL;
    *value = emac_io_base ? io_read32((u8 __iomem*)emac_io_base + offset) : 0xFFFFFFFFu;
    return 0;
}

int EMAC_writel(u32 offset, u32 value)
{
    if (offset > PEB_WINDOW_LEN - 4)
        return -EINVAL;
    if (emac_io_base)
        io_write32((u8 __iomem*)emac_io_base + offset, value);
    return 0;
}
