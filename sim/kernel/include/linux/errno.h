/* The C library's own errno.h reaches the system's linux/errno.h through this name too. */
#ifndef VEXA_SIMK_LINUX_ERRNO_H
#define VEXA_SIMK_LINUX_ERRNO_H
#include_next <linux/errno.h>
#endif
