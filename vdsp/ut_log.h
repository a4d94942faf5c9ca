// The DSP library's log: one formatted line per call to standard output, filtered by the
// caller against the per-module severity table (the application logs as module 5).
#ifndef VEXA_VDSP_UT_LOG_H
#define VEXA_VDSP_UT_LOG_H

#include "platform/types.h"

enum {
    UT_MOD_API = 0,
    UT_MOD_ENGINE = 1,
    UT_MOD_TRANSPORT = 2,
    UT_MOD_UTIL = 3,
    UT_MOD_PRESET = 4,
    UT_MOD_APP = 5,
    UT_MOD_COUNT = 6,
};

#define UT_LOG_MAX_LINE 150 // a longer line is dropped whole

// Least level printed per module; all start at 6.
extern volatile u8 aucSeverity_g[UT_MOD_COUNT];

// UT_InitLog creates the semaphore that serialises changes of the table; UT_CloseLog
// destroys it.

i32 UT_InitLog();
i32 UT_CloseLog();
// Prints one line exactly as formatted (the caller has compared the level already).
void UT_VxLog(u32 module, u32 level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Error lines: printed on every call.
void UT_ErrorLog(u32 module, const char* format, ...) __attribute__((format(printf, 2, 3)));
void UT_SetDebugLevel(u8 preset, u8 level);

// The filtering every call site applies: nothing is formatted for a filtered line.
#define UT_LOG(module, level, ...)                      \
    do {                                                \
        if (aucSeverity_g[(module)] < (u32)(level) + 1) \
            UT_VxLog((module), (level), __VA_ARGS__);   \
    } while (0)

#endif
