// The gateway's debug keywords' module: besides the keyword dispatcher (Set_Serial_Specific,
// declared with the command loop in mnt_task.h) it holds the DSP library's trace switches of
// the console and an earlier form of the memory display with its text converter, which no
// command reaches.
#ifndef VEXA_MANAGEMENT_MNT_DEBUG_H
#define VEXA_MANAGEMENT_MNT_DEBUG_H

#include "management/mnt_edit.h"
#include "platform/types.h"

// The trace command's switch of the DSP library's traces: it does nothing.
void SetUserDebugLevel(u8 level);
// Writes level into the first five entries of the DSP library's severity table; level.
u8 SetUserDefinedTraceStep(u8 level);

// Hexadecimal characters (0-9, a-f, A-F) into bytes, two to a byte, an odd length giving a
// first byte from one character; stops at the first other character (the text's end too).
// The bytes made: out must hold (length + 1) / 2; 0 when the first character of an odd
// number is not hexadecimal.
i32 mnt_ConvertAsciiToHex(const char* text, u8* out, u32 length);

// The earlier memory display: "memdump hex-addr [byte-count]" bytes of the register window
// (16 by default), shown in rows of 16; an address outside the window is refused and the
// display ends at the window's end.
void mnt_MemoryDump(PAR_ARGUMENTS* args);

#endif
