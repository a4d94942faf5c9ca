// Trace switches of the ISDN layers and thread naming, in one place for the stack.
#ifndef VEXA_ISDN_ISDN_TRACE_H
#define VEXA_ISDN_ISDN_TRACE_H

#include <cstdarg>

#include "platform/types.h"

u8 ISDN_TraceL1();     // layer 1 trace flag set
u8 ISDN_TraceL2();     // layer 2 trace flag set
u8 ISDN_Downloading(); // a firmware download runs: the stack's threads only sleep
// One trace text (at most 255 characters) to the console.
void ISDN_TraceVPrint(const char* format, va_list ap);
void ISDN_SleepNs(long ns);

#endif
