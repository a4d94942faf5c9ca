/* Module start and end: the GPIO device and the two or four line devices, their register
 * windows and the line interrupt. */
#include "isacmod.h"

u8 MAX_LINE_NUM = 4;
void __iomem* peb1_io_base;
void __iomem* peb2_io_base;
void __iomem* peb3_io_base;
void __iomem* peb4_io_base;
void __iomem* gpio_io_base;
void __iomem* emac_io_base;
DEFINE_SPINLOCK(gpio0_lock);
u8 DEV_IrqInstalled;

/* Which devices this load registered: module end releases exactly these. */
static u8 dev_registered[5];

struct peb_line_dev {
    unsigned int major;
    const char* name;  /* registered name */
    const char* label; /* name in the start message */
    const char* digit; /* the window messages name the line */
    unsigned long phys;
    void __iomem** base;
    const struct file_operations* fops;
};

static const struct peb_line_dev peb_lines[PEB_MAX_LINES] = {
    {PEB1_MAJOR, "isacmod1", "PEB1", "1", PEB_CHIP_PHYS(0), &peb1_io_base, &peb_fops},
    {PEB2_MAJOR, "isacmod2", "PEB2", "2", PEB_CHIP_PHYS(1), &peb2_io_base, &peb2_fops},
    {PEB3_MAJOR, "isacmod3", "PEB3", "3", PEB_CHIP_PHYS(2), &peb3_io_base, &peb3_fops},
    {PEB4_MAJOR, "isacmod4", "PEB4", "4", PEB_CHIP_PHYS(3), &peb4_io_base, &peb4_fops},
};

static u32 addr32(const void __iomem* p) { return (u32)(unsigned long)p; }

/* A GPIO device that cannot be registered leaves both windows unmapped and the line count
 * at 4. */
static void register_gpio(void)
{
    u8 id;

    if (register_chrdev(GPIO_MAJOR, "devgpio", &gpio_fops) < 0) {
        printk("unable to get major %d for %s \n", GPIO_MAJOR, "devgpio");
        return;
    }
    dev_registered[0] = 1;
    printk("REGISTER device %s OK \n", "GPIO");
    emac_io_base = ioremap(EMAC_PHYS, PEB_WINDOW_LEN);
    if (!emac_io_base)
        printk("EMAC : cannot map nand memory\n");
    gpio_io_base = ioremap(GPIO_PHYS, PEB_WINDOW_LEN);
    printk("\nBASE : map nand memory 1 = %08x\n", addr32(gpio_io_base));
    if (!gpio_io_base)
        printk("\nBASE : map nand memory gpio= %x\n", addr32(gpio_io_base));
    id = (u8)((GPIO_readw(GPIO_ID) >> 8) & 0x0F);
    if (id == 11) {
        MAX_LINE_NUM = 2;
        printk("DSP_D801 :%X \n", id);
    } else if (id == 12) {
        MAX_LINE_NUM = 4;
        printk("DSP_D805 :%X \n", id);
    } else {
        MAX_LINE_NUM = 4;
        printk("DSP_UNKNOWN :%X \n", id);
    }
}

/* A line device that cannot be registered keeps its window unmapped: the line interrupt
 * does not serve a line without a window. */
static void register_line(u8 line)
{
    const struct peb_line_dev* d = &peb_lines[line];

    if (register_chrdev(d->major, d->name, d->fops) < 0) {
        printk("unable to get major %d for %s \n", d->major, d->name);
        return;
    }
    dev_registered[1 + line] = 1;
    printk("REGISTER device %s OK \n", d->label);
    *d->base = ioremap(d->phys, PEB_WINDOW_LEN);
    printk("\nBASE : map nand memory %s = %08x\n", d->digit, addr32(*d->base));
    if (!*d->base)
        printk("\nBASE : map nand memory %s= %08x\n", d->digit, addr32(*d->base));
}

/* A device whose major is taken is told in the log and module start goes on with the next,
 * so that the log names every taken major and the devices that could be had serve; the start
 * always succeeds. Module end releases only what this start registered and mapped. */
int peb_init(void)
{
    u8 l;

    /* a load starts from nothing, also when the board kernel loads the module again */
    MAX_LINE_NUM = 4;
    memset(dev_registered, 0, sizeof dev_registered);
    DEV_IrqInstalled = 0;
    DEV_L1_ResetAll();
    memset(DEV_DropCounts, 0, sizeof DEV_DropCounts);
    for (l = 0; l < PEB_MAX_LINES; l++) {
        DEV_InitPEBTxBuffer(l);
        DEV_BCH_InitBCHTxBuffer(l);
        DEV_BCH_InitBCHRxBuffer(l);
        memset(DEV_T_L1_PEB_rx_buf[l], 0, sizeof DEV_T_L1_PEB_rx_buf[l]);
        DEV_T_L1_PEB_rx_head[l] = 0;
        DEV_T_L1_PEB_rx_tail[l] = 0;
    }

    register_gpio();
    for (l = 0; l < MAX_LINE_NUM; l++)
        register_line(l);
    for (l = 0; l < MAX_LINE_NUM; l++)
        DEV_L1_InitRsrc(l);
    return 0;
}

static void unregister_one(int index, unsigned int major, const char* name)
{
    if (dev_registered[index]) {
        unregister_chrdev(major, name);
        dev_registered[index] = 0;
    }
    printk("UNREGISTER %s OK\n", name);
}

static void unmap(void __iomem** base)
{
    if (*base) {
        iounmap(*base);
        *base = NULL;
    }
}

void peb_exit(void)
{
    u8 l;

    unregister_one(0, GPIO_MAJOR, "devgpio");
    for (l = 0; l < PEB_MAX_LINES; l++)
        unregister_one(1 + l, peb_lines[l].major, peb_lines[l].name);
    if (DEV_IrqInstalled) {
        free_irq(PEB_IRQ, (void*)board_peb_interrupt);
        DEV_IrqInstalled = 0;
    }
    for (l = 0; l < PEB_MAX_LINES; l++)
        unmap(peb_lines[l].base);
    unmap(&gpio_io_base);
    unmap(&emac_io_base);
}

/* GPIO request 0x60; the handler is requested once however often it is asked for, since a
 * second registration of the same shared handler would run it twice per interrupt. The
 * request is claimed before request_irq, which may sleep, so that two openers asking at the
 * same time cannot both get past the test. */
void interrupt_enable(void)
{
    unsigned long flags;
    u8 claimed;

    local_irq_save(flags);
    claimed = DEV_IrqInstalled;
    DEV_IrqInstalled = 1;
    local_irq_restore(flags);
    if (claimed)
        return;
    if (request_irq(PEB_IRQ, board_peb_interrupt, PEB_IRQ_SHARED, "board peb", (void*)board_peb_interrupt) == 0) {
        printk("PEB PRI IRQ, starting...\n");
    } else {
        DEV_IrqInstalled = 0;
        printk("PEB PRI IRQ, setup fail!\n");
    }
}

module_init(peb_init);
module_exit(peb_exit);
MODULE_LICENSE("GPL");
