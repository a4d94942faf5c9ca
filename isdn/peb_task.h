// Wrappers through which the whole ISDN stack reaches the line devices (isacmod1..4).
//
// On a line device the count of a read or write is a command code (0xA1..0xA5) or a chip
// register offset; answers come back in the caller's buffer, an empty answer starting with
// 0xFF. A line outside 0..3, or a device that is not open, does nothing (a read then leaves
// 0xFF in the buffer's first byte so callers see "nothing").
#ifndef VEXA_ISDN_PEB_TASK_H
#define VEXA_ISDN_PEB_TASK_H

#include <cstddef>

#include "isacmod/peb_cmds.h"
#include "platform/types.h"

// Buffer sizes a reader must give for each answer.
#define PEB_DFRAME_READ_MAX (3 + 266)
#define PEB_BFRAME_READ_MAX (3 + 1536)

// Device of a line (isacmod1..isacmod4), or -1.
int PEB_LineDevice(u8 line);

void PEB_task_write(u8 command, u8 byte, u8 line);
// Frame writes (0xA1 D channel, 0xA3 B channel): buffer = {length high, length low, frame};
// dataLen is the number of buffer bytes the driver may read.
// Returns the driver's result: 0, or -1 with errno (ENOBUFS: the channel's transmit ring is full).
int PEB_task_tx_data_write(u8 command, const u8* buffer, size_t dataLen, u8 line);
// bufSize: the buffer's real size; the driver's answer is cut there.
void PEB_task_read(u8 command, u8* buffer, size_t bufSize, u8 line);

#endif
