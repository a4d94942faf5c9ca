/* The simulated board's character-device table and its view of user memory.
 *
 * Drivers running inside simboard (isacmod through its kernel-services stand-in, and
 * simboard's own board drivers) register character devices here by major number; simboard's
 * device-channel server binds each board device node to a major (as mknod would) and calls
 * the registered operations for every open, read, write, ioctl and release that gwapp's
 * board-device layer sends.
 *
 * User memory: while an operation runs, the caller's buffer is a block of simboard memory
 * described by the thread's current user request. copy_to_user/copy_from_user (in the kernel
 * stand-in) go through sim_user_copy_to/sim_user_copy_from, which check every access against
 * that block and record how far the driver wrote, so the server returns exactly the bytes
 * the driver filled.
 *
 * Plain C: the driver side is C11. */
#ifndef VEXA_SIM_KDEV_H
#define VEXA_SIM_KDEV_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sim_kdev_ops {
    /* Each returns what the driver's operation returns. `file` is an opaque handle, one per
     * open (its private pointer is the driver's to use). `ubuf` is the user buffer as a
     * user-space address (only reachable through sim_user_copy_*). */
    int (*open)(void* file);
    int (*release)(void* file);
    long (*read)(void* file, char* ubuf, size_t count);
    long (*write)(void* file, const char* ubuf, size_t count);
    long (*ioctl)(void* file, unsigned int cmd, unsigned long arg);
};

/* Registers a character device under a major number; 0, or -16 (EBUSY) when the major is
 * taken, -22 (EINVAL) for a bad argument. */
int sim_kdev_register(unsigned int major, const char* name, const struct sim_kdev_ops* ops, void* driver);
/* Removes it; 0, or -22 when the major is not registered under that name. */
int sim_kdev_unregister(unsigned int major, const char* name);
/* The driver pointer given at registration of the device behind a file handle. */
void* sim_kdev_driver(void* file);
/* A per-open private pointer the driver may set (as struct file's private_data). */
void** sim_kdev_private(void* file);

/* User memory of the request being served on this thread. */
struct sim_ureq {
    unsigned char* buf; /* the block standing for the caller's buffer */
    size_t cap;         /* its size */
    size_t valid;       /* how many of its bytes the caller supplied (readable) */
    size_t filled;      /* high-water mark of the driver's writes */
};
void sim_ureq_set(struct sim_ureq* req); /* NULL when no request runs */
struct sim_ureq* sim_ureq_get(void);

/* Copies into / out of user memory; return the number of bytes NOT copied (as the kernel's
 * copy_to_user/copy_from_user). Accesses outside the current request's block fail whole. */
unsigned long sim_user_copy_to(void* uto, const void* from, unsigned long n);
unsigned long sim_user_copy_from(void* to, const void* ufrom, unsigned long n);

/* A descriptor the caller handed over with the request being served (a socket the kernel
 * takes, as the relay's bind request does), or -1. The server closes it after the call
 * unless the driver takes it: sim_kdev_take_passed_fd returns it and leaves -1 behind, and
 * the driver then owns it. */
int sim_kdev_passed_fd(void);
int sim_kdev_take_passed_fd(void);

#ifdef __cplusplus
}
#endif

#endif
