// The program's console print functions. Each formats like printf into a 2048-byte buffer
// (its prefix first, cut at 2047 characters) and queues the text on a fixed print channel
// without waiting; it returns the number of bytes queued (0 when dropped). Text printed
// before the console side has opened the channel is lost.
//
//   mt_printf      channel 0              the program-wide console print
//   vm_printf      channel 1
//   vm_printf_raw  channel 1, "RAW-"
//   dm_printf      channel 1
//   vp_printf      channel 1
//   ht_printf      channel 2, "[HTTP] "
//   lm_printf      channel 0, only while the maintenance console is not in use
#ifndef VEXA_PLATFORM_MT_PRINT_H
#define VEXA_PLATFORM_MT_PRINT_H

#include "platform/types.h"

#define MT_PRINT_BUF 2048

i32 mt_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
i32 vm_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
i32 vm_printf_raw(const char* format, ...) __attribute__((format(printf, 1, 2)));
i32 dm_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
i32 vp_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
i32 ht_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Returns mnt_IsLogState() and queues nothing while the maintenance console is in use.
i32 lm_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

i32 mt_putstring(const void* text, u32 n); // n bytes as they are, channel 0
i32 mt_putchar(u8 c);                      // one character, channel 0
i32 mt_getchar(u8* c);                     // input channel 0: 0 got, -1 none, -2 closed
void mt_flush(void);                       // discards what input channel 0 holds
i32 RdPsysTrcStackLog(void);               // 1

#endif
