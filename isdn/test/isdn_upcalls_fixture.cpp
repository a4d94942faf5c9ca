/*
 * Records events in a ring of fixed slots guarded by one mutex, so senders and readers may run on
 * different threads. Readers get copies, counted from the oldest event, and an index therefore
 * moves down by one whenever a full ring overwrites its oldest slot. The release marks are
 * separate atomics outside the lock, and clearing the log does not reset them.
 */
#include "isdn/test/isdn_upcalls_fake.h"

#include <cstring>
#include <mutex>

std::atomic<u8> g_oDestroyLineValue[GW_MAX_PORTS];

namespace {

std::mutex g_eventLock;
GW_EVENT_RECORD g_events[GW_EVENT_LOG_SIZE];
size_t g_eventFirst = 0; // oldest
size_t g_eventCount = 0;

} // namespace

// Drops what the application would not send: a blocked port, a port outside the tables.
void VEXB_SendEventToRAVP(u8 port, u8 event, u16 length, const u8* data)
{
    if (port >= GW_MAX_PORTS || g_oBlkChannel[port] == 2)
        return;
    if (length != 0 && data == nullptr)
        return;
    std::lock_guard<std::mutex> guard(g_eventLock);
    size_t slot;
    if (g_eventCount < GW_EVENT_LOG_SIZE) {
        slot = (g_eventFirst + g_eventCount) % GW_EVENT_LOG_SIZE;
        ++g_eventCount;
    } else {
        // Full: the oldest event gives way.
        slot = g_eventFirst;
        // With 64 events and first at 0, slot 0 is overwritten and first becomes 1, while the
        // count stays 64.
        g_eventFirst = (g_eventFirst + 1) % GW_EVENT_LOG_SIZE;
    }
    GW_EVENT_RECORD& r = g_events[slot];
    r.port = port;
    r.event = event;
    r.length = length;
    // Bytes of data beyond kept may be left from an earlier event.
    r.kept = length < GW_EVENT_DATA_MAX ? length : GW_EVENT_DATA_MAX;
    if (r.kept)
        memcpy(r.data, data, r.kept);
}

u8 Gateway_Destroy_Channel(u8 port)
{
    if (port < GW_MAX_PORTS)
        g_oDestroyLineValue[port] = 1;
    return port;
}

size_t GW_EventCount()
{
    std::lock_guard<std::mutex> guard(g_eventLock);
    return g_eventCount;
}

bool GW_EventGet(size_t i, GW_EVENT_RECORD* out)
{
    std::lock_guard<std::mutex> guard(g_eventLock);
    if (i >= g_eventCount || out == nullptr)
        return false;
    *out = g_events[(g_eventFirst + i) % GW_EVENT_LOG_SIZE];
    return true;
}

void GW_EventClear()
{
    std::lock_guard<std::mutex> guard(g_eventLock);
    g_eventFirst = 0;
    g_eventCount = 0;
}
