/* The server side of the character-device table (sim_kdev.h): open files and the calls the
 * device server makes on them, and the board's power cycle of the table.
 *
 * Every call on a file runs under the table's shared lock; a reset takes it exclusively,
 * releases the files still open (as the dying processes' descriptors would be) and starts a
 * new generation, so a late call on a file of an earlier power-up gets -EIO and never
 * reaches a driver that was unloaded. */
#ifndef VEXA_SIM_KFILE_H
#define VEXA_SIM_KFILE_H

#include <stddef.h>

#include "sim/sim_kdev.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sim_kfile;

/* Opens the device registered under major: the driver's open result (0 with *out set), or
 * -6 (ENXIO) when no driver holds the major. */
int sim_kfile_open(unsigned int major, int flags, struct sim_kfile** out);
/* The driver's release (skipped for a file of an earlier generation); frees the file. */
int sim_kfile_close(struct sim_kfile* f);
/* Calls with the given user memory (req may be NULL for an integer ioctl). */
long sim_kfile_read(struct sim_kfile* f, struct sim_ureq* req, size_t count);
long sim_kfile_write(struct sim_kfile* f, struct sim_ureq* req, size_t count);
long sim_kfile_ioctl(struct sim_kfile* f, struct sim_ureq* req, unsigned int cmd, unsigned long arg);
/* The server's side of sim_kdev_passed_fd: the descriptor that came with the request. */
void sim_kdev_set_passed_fd(int fd);
/* The open flags of a file (O_RDWR, O_NONBLOCK ...). */
int sim_kfile_flags(void* file);

/* Reset: exclusive section around power-down and power-up of the drivers. */
void sim_kdev_lock_all(void);
void sim_kdev_unlock_all(void);
/* With the table locked: releases every open file of this generation and starts the next. */
void sim_kdev_release_all(void);

#ifdef __cplusplus
}
#endif

#endif
