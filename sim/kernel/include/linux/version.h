/* The board runs a 2.6.18 kernel; the stand-in offers that kernel's interfaces. */
#ifndef VEXA_SIMK_LINUX_VERSION_H
#define VEXA_SIMK_LINUX_VERSION_H
#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))
#define LINUX_VERSION_CODE KERNEL_VERSION(2, 6, 18)
#endif
