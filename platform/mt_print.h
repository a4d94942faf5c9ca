// The program-wide console print functions: text is queued on print channel 0 without
// blocking; text printed before the console side has opened the channel is lost.
#ifndef VEXA_PLATFORM_MT_PRINT_H
#define VEXA_PLATFORM_MT_PRINT_H

#include "platform/types.h"

i32 mt_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
