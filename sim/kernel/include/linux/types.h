#ifndef VEXA_SIMK_LINUX_TYPES_H
#define VEXA_SIMK_LINUX_TYPES_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

#ifndef __user
#define __user
#endif
#ifndef __iomem
#define __iomem
#endif
#ifndef __init
#define __init
#endif
#ifndef __exit
#define __exit
#endif

#endif
