// The console's display commands: "dp" (the ISDN layers' states), "line" (the line status
// bits) and "eth" (the counters of the DSP's network interface).
#ifndef VEXA_MANAGEMENT_MNT_DISPLAY_H
#define VEXA_MANAGEMENT_MNT_DISPLAY_H

#include "platform/types.h"

#define MNT_NIF_REPLY_WORDS 50

// "dp": text is the words after "dp", each followed by one blank.
i32 mnt_ProcessDisplayCmd(u8 length, const char* text);
// "line": the text is built the same way.
i32 mnt_ProcessLineCmd(u8 length, const char* text);

// The counters query of DSP network interface lan into reply (MNT_NIF_REPLY_WORDS words):
// the pass-through exchange's result, 0 when answered.
i32 vdsp_statNIF(u8 lan, u32* reply);
i32 va_RetNif(u8 lan, u32* reply);
// "eth": prints the counters of interface lan; always 0.
i32 va_StatisticsNIF(u8 lan);

#endif
