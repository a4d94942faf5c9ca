/* The GPIO device /dev/devgpio: board identification, the input word, the output bits
 * (watchdog, line chips' reset, clock lines), the line interrupt's installation and the
 * Ethernet controller's register dump. */
#include "isacmod.h"

static int gpio_open(struct inode* inode, struct file* filp)
{
    (void)inode;
    (void)filp;
    printk("%s Open\n", "devgpio");
    return 0;
}

static int gpio_release(struct inode* inode, struct file* filp)
{
    (void)inode;
    (void)filp;
    printk("%s Close\n", "devgpio");
    return 0;
}

static ssize_t gpio_write(struct file* filp, const char __user* buf, size_t count, loff_t* ppos)
{
    (void)filp;
    (void)buf;
    (void)count;
    (void)ppos;
    /* Nothing is consumed and 0 is returned; output changes go through the ioctl requests instead. */
    return 0;
}

/* The caller's buffer is both request and reply: its first four bytes are read as a selector
   before the answer overwrites them. It must therefore hold four bytes whatever count says. The
   result is 0 in every case, so the answer is found only in the buffer. */
static ssize_t gpio_read(struct file* filp, char __user* buf, size_t count, loff_t* ppos)
{
    u8 in[4];
    u32 word;

    (void)filp;
    (void)ppos;
    /* An unreadable selector becomes zeros, which cannot match "EMAC", so count alone then
       decides. */
    if (copy_from_user(in, buf, sizeof in))
        memset(in, 0, sizeof in);
    if (memcmp(in, "EMAC", 4) == 0) {
        EMAC_readl(0, &word);
        if (copy_to_user(buf, &word, sizeof word))
            return 0;
    } else if (count == GPIO_RD_BOARD_ID) {
        /* The id is bits 8-11 of the halfword, so 0x0500 gives 5, and only one byte goes back. */
        u8 id = (u8)((GPIO_readw(GPIO_ID) >> 8) & 0x0F);

        if (copy_to_user(buf, &id, 1))
            return 0;
    } else {
        word = GPIO_readl(GPIO_IN);
        if (copy_to_user(buf, &word, sizeof word))
            return 0;
    }
    return 0;
}

/* Read-modify-write of one GPIO register; the line interrupt changes the output register
 * too (clock selection). */
static void gpio_update(u32 offset, u32 clear, u32 set)
{
    unsigned long flags;

    /* Clock_control takes this lock inside the line interrupt; with interrupts left on here, that
       handler could spin forever on the CPU that holds it. */
    spin_lock_irqsave(&gpio0_lock, flags);
    /* Clearing comes first, so a bit named in both masks ends up set. */
    GPIO_writel(offset, (GPIO_readl(offset) & ~clear) | set);
    spin_unlock_irqrestore(&gpio0_lock, flags);
}

static PEB_IOCTL_RET gpio_ioctl(PEB_IOCTL_PARAMS)
{
    u32 v;

    PEB_IOCTL_UNUSED();
    switch (cmd) {
    case GPIO_EN_REG:
        /* 0xF8C0 is bits 6, 7 and 11-15; the output value then raises 6, 7, 12 and 15 and leaves
           11, 13 and 14 as they were. */
        gpio_update(GPIO_DIR, 0, 0xF8C0u);
        gpio_update(GPIO_OUT, 0, 0x90C0u);
        gpio_update(GPIO_ENABLE, 0, 1u);
        printk("GPIO_EN_REG \n");
        break;
    case GPIO_WDOG_HIGH:
        gpio_update(GPIO_OUT, 0, 1u << 6);
        break;
    case GPIO_WDOG_LOW:
        gpio_update(GPIO_OUT, 1u << 6, 0);
        break;
    case GPIO_WDOG_DISABLE:
        gpio_update(GPIO_OUT, 0, 1u << 11);
        break;
    case GPIO_WDOG_ENABLE:
        gpio_update(GPIO_OUT, 1u << 11, 0);
        break;
    case GPIO_PP_RESET:
        /* The chips stay in reset until GPIO_PP_SET raises bit 7 again. */
        gpio_update(GPIO_DIR, 0, 1u << 7);
        gpio_update(GPIO_OUT, 1u << 7, 0);
        printk("GPIO_PP_RESET \n");
        break;
    case GPIO_PP_SET:
        gpio_update(GPIO_DIR, 0, 1u << 7);
        gpio_update(GPIO_OUT, 0, 1u << 7);
        printk("GPIO_PP_SET \n");
        break;
    case GPIO_IRQ_ENABLE:
        interrupt_enable();
        break;
    case GPIO_EMAC_WRITE:
        EMAC_writel(0, (u32)arg);
        break;
    case GPIO_EMAC_DUMP:
        /* the offset comes from the console: only the controller's own block is read */
        if (arg > PEB_WINDOW_LEN - 4)
            return -EINVAL;
        /* arg is at most 0x1FC here, so the cast loses nothing and the read ends within the mapped
           block. */
        EMAC_readl((u32)arg, &v);
        printk("\nBase+0x%04x = 0x%08x\n", (u32)arg, v);
        break;
    case GPIO_BITS13_15_LOW:
        /* Bits 13 and 14 also carry the line number Clock_control selects, so this overwrites that
           choice until its next call with a line. */
        gpio_update(GPIO_OUT, 0xE000u, 0);
        break;
    case GPIO_BITS13_15_HIGH:
        gpio_update(GPIO_OUT, 0, 0xE000u);
        break;
    default:
        break;
    }
    return 0;
}

const struct file_operations gpio_fops = {
    .owner = THIS_MODULE,
    .read = gpio_read,
    .write = gpio_write,
    .PEB_FOPS_IOCTL = gpio_ioctl,
    .open = gpio_open,
    .release = gpio_release,
};
