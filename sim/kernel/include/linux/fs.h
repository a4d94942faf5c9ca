/* Character devices as a 2.6 driver sees them; register_chrdev enters the driver's
 * operations into simboard's device table (sim/sim_kdev.h). */
#ifndef VEXA_SIMK_LINUX_FS_H
#define VEXA_SIMK_LINUX_FS_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct module;

struct inode {
    unsigned int i_rdev; /* the major in bits 8-19 */
};

struct file {
    void* private_data;
    unsigned int f_flags;
    void* sim_handle; /* the device table's file */
};

struct file_operations {
    struct module* owner;
    ssize_t (*read)(struct file*, char __user*, size_t, loff_t*);
    ssize_t (*write)(struct file*, const char __user*, size_t, loff_t*);
    int (*ioctl)(struct inode*, struct file*, unsigned int, unsigned long);
    int (*open)(struct inode*, struct file*);
    int (*release)(struct inode*, struct file*);
};

/* 0 when the major was free, -EBUSY when it is taken, -EINVAL for bad arguments. */
int register_chrdev(unsigned int major, const char* name, const struct file_operations* fops);
int unregister_chrdev(unsigned int major, const char* name);

#ifdef __cplusplus
}
#endif

#endif
