/* The line devices /dev/isacmod1 to /dev/isacmod4. The count of read() and write() is a
 * command code (0xA1-0xA5) or the offset of one chip register; answers travel in the
 * caller's buffer and every valid call returns 0. */
#include "isacmod.h"

static const char* const peb_names[PEB_MAX_LINES] = {"isacmod1", "isacmod2", "isacmod3", "isacmod4"};

/* Register offsets lie inside the chip's window; anything beyond it is refused. */
static int reg_offset_ok(size_t count) { return count < PEB_WINDOW_LEN; }

/* Runs on every open of the line, so a second open also throws away primitives the first opener
   has not read yet. The line state, the frame rings and the chip registers stay as they are. */
static int line_open(u8 line)
{
    unsigned long flags;

    printk("%s Open\n", peb_names[line]);
    /* primitives queued before the application opened the line are stale */
    local_irq_save(flags);
    DEV_BRI_InitQueueCmd(&DEV_L1TOL2Q[line]);
    local_irq_restore(flags);
    return 0;
}

/* Closing only logs: received frames, the line state and the register settings survive until the
   next open. */
static int line_release(u8 line)
{
    printk("%s Close\n", peb_names[line]);
    return 0;
}

/* Returns nothing, so line_read still ends with 0 when the copy to the caller fails. */
static void answer(char __user* buf, const void* data, unsigned long n)
{
    /* an answer the caller's buffer cannot hold is dropped; the read took effect anyway */
    if (copy_to_user(buf, data, n))
        return;
}

/* Takes the oldest frame from the line's D ring. The answer is a three-byte header (length high,
   length low, status) followed by the frame bytes. */
static void read_dframe(u8 line, char __user* buf)
{
    u8 tail = DEV_LOAD8(DEV_T_L1_PEB_rx_tail[line]);
    u8 head = DEV_LOAD8(DEV_T_L1_PEB_rx_head[line]);
    DEV_PEB_buf* slot;
    u8 hdr[3];
    u16 n;

    /* Equal indexes mean an empty ring. The single byte 0xFF cannot be taken for a frame, whose
       first byte is 0 or 1. */
    if (tail == head) {
        hdr[0] = 0xFF;
        answer(buf, hdr, 1);
        return;
    }
    /* Keeps the slot reads behind the read of head; without it a new head could be seen together
       with old slot contents. */
    smp_rmb();
    slot = &DEV_T_L1_PEB_rx_buf[line][tail];
    /* A length of 260 gives 1 and 4, which the reader joins as 1 * 256 + 4. */
    hdr[0] = slot->length > 255 ? 1 : 0;
    hdr[1] = (u8)(slot->length & 0xFF);
    hdr[2] = slot->status;
    n = slot->length < DEV_DFRAME_MAX ? slot->length : DEV_DFRAME_MAX;
    /* If the header cannot be copied the data is not tried, but the slot is still released below,
       so that frame is gone. */
    if (!copy_to_user(buf, hdr, sizeof hdr))
        answer(buf + sizeof hdr, slot->buf, n);
    slot->status = DEV_SLOT_FREE;
    slot->length = 0;
    /* The freed slot must be visible before the new tail, because moving the tail hands the slot
       back to the side that fills the ring. */
    smp_wmb();
    DEV_STORE8(DEV_T_L1_PEB_rx_tail[line], tail + 1 >= DEV_PEB_RX_SLOTS ? 0 : tail + 1);
}

/* Same sequence as read_dframe on the B ring. The empty answer is two bytes 0xFF, which no header
   can start with because its high byte stops at 5. */
static void read_bframe(u8 line, char __user* buf)
{
    u8 tail = DEV_LOAD8(DEV_T_L1_BCH_rx_tail[line]);
    u8 head = DEV_LOAD8(DEV_T_L1_BCH_rx_head[line]);
    DEV_BCH_buf* slot;
    u8 hdr[3];
    u16 n;

    if (tail == head) {
        hdr[0] = 0xFF;
        hdr[1] = 0xFF;
        answer(buf, hdr, 2);
        return;
    }
    smp_rmb();
    slot = &DEV_T_L1_BCH_rx_buf[line][tail];
    /* Lengths up to 0x5FF are told exactly: 1504 is 0x5E0 and gives 5 and 224. From 0x600 on the
       high byte stays at 5. */
    hdr[0] = slot->length >= 0x500 ? 5 : (u8)(slot->length >> 8);
    hdr[1] = (u8)(slot->length & 0xFF);
    hdr[2] = slot->status;
    n = slot->length < DEV_BFRAME_MAX ? slot->length : DEV_BFRAME_MAX;
    if (!copy_to_user(buf, hdr, sizeof hdr))
        answer(buf + sizeof hdr, slot->buf, n);
    slot->status = DEV_SLOT_FREE;
    slot->length = 0;
    smp_wmb();
    DEV_STORE8(DEV_T_L1_BCH_rx_tail[line], tail + 1 >= DEV_BCH_RX_SLOTS ? 0 : tail + 1);
}

/* count picks the action and does not limit the answer: the caller's buffer must have room for
   what the command delivers, up to a header and a whole frame. */
static ssize_t line_read(u8 line, char __user* buf, size_t count)
{
    u8 a[3];
    unsigned long flags;

    switch (count) {
    case PEB_RD_DFRAME:
        read_dframe(line, buf);
        break;
    case PEB_RD_PRIMITIVE:
        if (!DEV_BRI_CheckCmd(&DEV_L1TOL2Q[line])) {
            a[0] = 0xFF;
            answer(buf, a, 1);
        } else {
            u8 rec[4];

            DEV_BRI_Get4ByteFromHDLCQueue(&DEV_L1TOL2Q[line], rec);
            /* Of the four bytes taken from the queue only the second is passed on. The answer
               starts with the line number, 0 to 3, so it differs from the 0xFF of an empty queue. */
            a[0] = line;
            a[1] = rec[1];
            a[2] = 0;
            answer(buf, a, 3);
        }
        break;
    case PEB_RD_STATE:
        a[0] = line;
        a[1] = DEV_LOAD8(DEV_T_L1_LINE_state[line]);
        a[2] = 0;
        answer(buf, a, 3);
        break;
    case PEB_RD_BFRAME:
        read_bframe(line, buf);
        break;
    case PEB_RD_TDR_FLAG:
        /* Reading and clearing happen with interrupts off, so a flag raised by an interrupt
           handler between the two steps is not wiped unseen. */
        local_irq_save(flags);
        a[0] = 0;
        a[1] = Dev_T_DR_Start[line];
        a[2] = 0;
        Dev_T_DR_Start[line] = 0;
        local_irq_restore(flags);
        /* Copied only after interrupts are back on, because copy_to_user may fault and sleep. */
        answer(buf, a, 3);
        break;
    default:
        /* Counts equal to a command code are caught by the cases above, so chip registers at those
           offsets cannot be reached this way. */
        if (!reg_offset_ok(count))
            return -EINVAL;
        a[0] = PEB_window(line) ? peb_io_read8((u8 __iomem*)PEB_window(line) + count) : 0xFF;
        answer(buf, a, 1);
        break;
    }
    return 0;
}

/* As in line_read, count is the command, not the number of bytes at buf. The two frame commands
   return the result of DEV_TxStart; the other accepted ones return 0. */
static ssize_t line_write(u8 line, const char __user* buf, size_t count)
{
    u8 b;
    unsigned long flags;

    switch (count) {
    case PEB_WR_DFRAME:
        return DEV_TxStart(line, 0, buf);
    case PEB_WR_BFRAME:
        return DEV_TxStart(line, 1, buf);
    case PEB_WR_STATE:
        /* An unreadable byte counts as 0 and the command still goes ahead; the register write
           below does the same. */
        if (copy_from_user(&b, buf, 1))
            b = 0;
        local_irq_save(flags);
        DEV_T_L1_LINE_state[line] = b;
        local_irq_restore(flags);
        printk("[DEV_state_a2:%s]\n\r", DEV_L1_StateGet(line));
        break;
    case PEB_WR_BCH_RESET:
        /* Both directions are reset in one section, so a local interrupt never meets one ring
           cleared and the other still holding old frames. */
        local_irq_save(flags);
        DEV_BCH_InitBCHTxBuffer(line);
        DEV_BCH_InitBCHRxBuffer(line);
        local_irq_restore(flags);
        break;
    case PEB_WR_TDR_EXPIRY:
        local_irq_save(flags);
        DEV_T_DR_TimeOut(line);
        local_irq_restore(flags);
        break;
    default:
        if (!reg_offset_ok(count))
            return -EINVAL;
        if (copy_from_user(&b, buf, 1))
            b = 0;
        /* Without a mapped window the byte is dropped and the call still returns 0. */
        if (!PEB_window(line))
            break;
        if ((count == PEB_CMDRD || count == PEB_CMDRB) && (b & (CMDR_RRES | CMDR_XRES))) {
            /* a reset controller drops the frames under way: so do their slots */
            local_irq_save(flags);
            /* The chip reset and the slot clean-up share one section; an interrupt between them
               would find slots still describing frames the chip has dropped. */
            peb_io_write8((u8 __iomem*)PEB_window(line) + count, b);
            /* The second argument is 0 for the D controller and 1 for the B controller. A byte
               with both reset bits runs both branches, receiver first. */
            if (b & CMDR_RRES)
                DEV_HdlcRxRestart(line, count == PEB_CMDRB);
            if (b & CMDR_XRES)
                DEV_HdlcTxAbort(line, count == PEB_CMDRB);
            local_irq_restore(flags);
            break;
        }
        peb_io_write8((u8 __iomem*)PEB_window(line) + count, b);
        break;
    }
    return 0;
}

/* One fixed set of operations per line, differing only in the line index. */

static int peb_open(struct inode* inode, struct file* filp)
{
    (void)inode;
    (void)filp;
    return line_open(0);
}

static int peb_release(struct inode* inode, struct file* filp)
{
    (void)inode;
    (void)filp;
    return line_release(0);
}

/* The file position is neither used nor moved, so repeated reads with the same count repeat the
   same command. */
static ssize_t peb_read(struct file* filp, char __user* buf, size_t count, loff_t* ppos)
{
    (void)filp;
    (void)ppos;
    return line_read(0, buf, count);
}

static ssize_t peb_write(struct file* filp, const char __user* buf, size_t count, loff_t* ppos)
{
    (void)filp;
    (void)ppos;
    return line_write(0, buf, count);
}

/* Accepts any request, does nothing and reports success. */
static PEB_IOCTL_RET peb_ioctl(PEB_IOCTL_PARAMS)
{
    PEB_IOCTL_UNUSED();
    return 0;
}

/* peb_module.c registers this table under the line's own major, which is how a call finds its line
   without looking at the inode. The owner field keeps the module loaded while a device is open. */
const struct file_operations peb_fops = {
    .owner = THIS_MODULE,
    .read = peb_read,
    .write = peb_write,
    .PEB_FOPS_IOCTL = peb_ioctl,
    .open = peb_open,
    .release = peb_release,
};

static int peb2_open(struct inode* inode, struct file* filp)
{
    (void)inode;
    (void)filp;
    return line_open(1);
}

static int peb2_release(struct inode* inode, struct file* filp)
{
    (void)inode;
    (void)filp;
    return line_release(1);
}

static ssize_t peb2_read(struct file* filp, char __user* buf, size_t count, loff_t* ppos)
{
    (void)filp;
    (void)ppos;
    return line_read(1, buf, count);
}

static ssize_t peb2_write(struct file* filp, const char __user* buf, size_t count, loff_t* ppos)
{
    (void)filp;
    (void)ppos;
    return line_write(1, buf, count);
}

static PEB_IOCTL_RET peb2_ioctl(PEB_IOCTL_PARAMS)
{
    PEB_IOCTL_UNUSED();
    return 0;
}

const struct file_operations peb2_fops = {
    .owner = THIS_MODULE,
    .read = peb2_read,
    .write = peb2_write,
    .PEB_FOPS_IOCTL = peb2_ioctl,
    .open = peb2_open,
    .release = peb2_release,
};

static int peb3_open(struct inode* inode, struct file* filp)
{
    (void)inode;
    (void)filp;
    return line_open(2);
}

static int peb3_release(struct inode* inode, struct file* filp)
{
    (void)inode;
    (void)filp;
    return line_release(2);
}

static ssize_t peb3_read(struct file* filp, char __user* buf, size_t count, loff_t* ppos)
{
    (void)filp;
    (void)ppos;
    return line_read(2, buf, count);
}

static ssize_t peb3_write(struct file* filp, const char __user* buf, size_t count, loff_t* ppos)
{
    (void)filp;
    (void)ppos;
    return line_write(2, buf, count);
}

static PEB_IOCTL_RET peb3_ioctl(PEB_IOCTL_PARAMS)
{
    PEB_IOCTL_UNUSED();
    return 0;
}

/* Registered, like peb4_fops, only when MAX_LINE_NUM is 4; with GPIO id 11 the count is 2 and
   register_line stops after the second line. */
const struct file_operations peb3_fops = {
    .owner = THIS_MODULE,
    .read = peb3_read,
    .write = peb3_write,
    .PEB_FOPS_IOCTL = peb3_ioctl,
    .open = peb3_open,
    .release = peb3_release,
};

static int peb4_open(struct inode* inode, struct file* filp)
{
    (void)inode;
    (void)filp;
    return line_open(3);
}

static int peb4_release(struct inode* inode, struct file* filp)
{
    (void)inode;
    (void)filp;
    return line_release(3);
}

static ssize_t peb4_read(struct file* filp, char __user* buf, size_t count, loff_t* ppos)
{
    (void)filp;
    (void)ppos;
    return line_read(3, buf, count);
}

static ssize_t peb4_write(struct file* filp, const char __user* buf, size_t count, loff_t* ppos)
{
    (void)filp;
    (void)ppos;
    return line_write(3, buf, count);
}

static PEB_IOCTL_RET peb4_ioctl(PEB_IOCTL_PARAMS)
{
    PEB_IOCTL_UNUSED();
    return 0;
}

const struct file_operations peb4_fops = {
    .owner = THIS_MODULE,
    .read = peb4_read,
    .write = peb4_write,
    .PEB_FOPS_IOCTL = peb4_ioctl,
    .open = peb4_open,
    .release = peb4_release,
};
