// The fake of the ISDN stack's upcalls that the stack's tests and stand-ins (isdnrun, l3run)
// link instead of the gateway application: events for the main board are kept in a small
// bounded log (the newest GW_EVENT_LOG_SIZE, each cut at GW_EVENT_DATA_MAX bytes), and a
// port's release is marked in g_oDestroyLineValue as the application does.
#ifndef VEXA_ISDN_TEST_ISDN_UPCALLS_FAKE_H
#define VEXA_ISDN_TEST_ISDN_UPCALLS_FAKE_H

#include <atomic>
#include <cstddef>

#include "isdn/isdn_ports.h"
#include "isdn/isdn_upcalls.h"
#include "platform/types.h"

#define GW_EVENT_LOG_SIZE 64
#define GW_EVENT_DATA_MAX 1024

typedef struct {
    u8 port;
    u8 event;
    u16 length; // length as given
    u16 kept;   // bytes kept in data (length cut at GW_EVENT_DATA_MAX)
    u8 data[GW_EVENT_DATA_MAX];
} GW_EVENT_RECORD;

// Number of events recorded (at most GW_EVENT_LOG_SIZE).
size_t GW_EventCount();
// Copy of the i-th oldest recorded event; false when there is none.
bool GW_EventGet(size_t i, GW_EVENT_RECORD* out);
void GW_EventClear();

// 1: Gateway_Destroy_Channel was called for the port.
extern std::atomic<u8> g_oDestroyLineValue[GW_MAX_PORTS];

#endif
