// The gateway application's functions that the lower subsystems call upwards: the event
// function through which the ISDN stack reports to the main control board, and the release
// of a port's voice channel.
//
// An event goes to the main board as an IPKTS event message (GW_SendPortEvent) once the main
// board's address is known, and is also recorded in a small bounded log (the newest
// GW_EVENT_LOG_SIZE events, each cut at GW_EVENT_DATA_MAX bytes), which the board's tests and
// tools read and clear.
#ifndef VEXA_GATEWAY_GW_UPCALLS_H
#define VEXA_GATEWAY_GW_UPCALLS_H

#include <cstddef>

#include "platform/types.h"

#define GW_EVENT_LOG_SIZE 64
#define GW_EVENT_DATA_MAX 1024

// An event for the port to the main board: length data bytes as its element area. Nothing
// is sent for a blocked port (g_oBlkChannel[port] == 2) or a port outside the tables.
// Callable from any thread.
void VEXB_SendEventToRAVP(u8 port, u8 event, u16 length, const u8* data);

// Marks the port's voice connection for release on the main loop's next pass
// (g_oDestroyLineValue[port] = 1). Returns the port.
u8 Gateway_Destroy_Channel(u8 port);

typedef struct {
    u8 port;
    u8 event;
    u16 length;                   // length as given
    u16 kept;                     // bytes kept in data (length cut at GW_EVENT_DATA_MAX)
    u8 data[GW_EVENT_DATA_MAX];
} GW_EVENT_RECORD;

// Number of events recorded (at most GW_EVENT_LOG_SIZE).
size_t GW_EventCount();
// Copy of the i-th oldest recorded event; false when there is none.
bool GW_EventGet(size_t i, GW_EVENT_RECORD* out);
void GW_EventClear();

#endif
