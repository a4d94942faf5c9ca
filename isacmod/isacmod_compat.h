/* The few places where today's kernels differ from the board's 2.6.18 kernel, so that the
 * driver also builds as a loadable module against the distribution's kernel headers. */
#ifndef VEXA_ISACMOD_COMPAT_H
#define VEXA_ISACMOD_COMPAT_H

#include <linux/version.h>
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/init.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/interrupt.h>
#include <linux/spinlock.h>
#include <linux/delay.h>
#include <linux/string.h>
#include <asm/io.h>

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 36)
#include <linux/uaccess.h>
#else
#include <asm/uaccess.h>
#include <asm/system.h>
#endif

/* ioctl lost its inode argument and the big kernel lock in 2.6.36. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 36)
#define PEB_IOCTL_RET long
#define PEB_IOCTL_PARAMS struct file *filp, unsigned int cmd, unsigned long arg
#define PEB_FOPS_IOCTL unlocked_ioctl
#define PEB_IOCTL_UNUSED() ((void)filp, (void)cmd, (void)arg)
#else
#define PEB_IOCTL_RET int
#define PEB_IOCTL_PARAMS struct inode *inode, struct file *filp, unsigned int cmd, unsigned long arg
#define PEB_FOPS_IOCTL ioctl
#define PEB_IOCTL_UNUSED() ((void)inode, (void)filp, (void)cmd, (void)arg)
#endif

/* Interrupt handlers lost the saved registers in 2.6.19; SA_SHIRQ became IRQF_SHARED. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 19)
#define PEB_IRQ_PARAMS int irq, void *dev_id
#define PEB_IRQ_UNUSED() ((void)irq, (void)dev_id)
#define PEB_IRQ_SHARED IRQF_SHARED
#else
#define PEB_IRQ_PARAMS int irq, void *dev_id, struct pt_regs *regs
#define PEB_IRQ_UNUSED() ((void)irq, (void)dev_id, (void)regs)
#define PEB_IRQ_SHARED SA_SHIRQ
#endif

/* The board kernel reaches its bus window 0xE3000000-0xE4FFFFFF only through its
 * board_pci_* accessors; a distribution kernel has no such window and no such accessors. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 19)
#define PEB_BOARD_BUS 0
#else
#define PEB_BOARD_BUS 1
#endif

#endif
