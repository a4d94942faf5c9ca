// The gateway application's side of the lower layers' upcalls (declared in
// isdn/isdn_upcalls.h and protocol/pt_upcalls.h, implemented in gw_upcalls.cpp).
//
// An event goes to the main board as an IPKTS event message (GW_SendPortEvent) once the main
// board's address is known, and is also recorded in a small bounded log (the newest
// GW_EVENT_LOG_SIZE events, each cut at GW_EVENT_DATA_MAX bytes), which the board's tests and
// tools read and clear.
#ifndef VEXA_GATEWAY_GW_UPCALLS_H
#define VEXA_GATEWAY_GW_UPCALLS_H

#include <cstddef>

#include "isdn/isdn_upcalls.h"
#include "platform/types.h"
#include "protocol/pt_upcalls.h"

#define GW_EVENT_LOG_SIZE 64
#define GW_EVENT_DATA_MAX 1024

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
