/* Fixed-width types of the whole program (and of the driver's shared records outside the
 * kernel). Wire formats never depend on these being packed: they are read byte by byte. */
#ifndef VEXA_PLATFORM_TYPES_H
#define VEXA_PLATFORM_TYPES_H

#ifndef VEXA_BASIC_TYPES
#define VEXA_BASIC_TYPES
#include <stdint.h>
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;
#endif

typedef u8 BOOL;

#endif
