#include "gateway/gw_upcalls.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include "gateway/gw_globals.h"
#include "gateway/ipkts.h"
#include "gateway/ravn_addr.h"

namespace {

std::mutex g_eventLock;
GW_EVENT_RECORD g_events[GW_EVENT_LOG_SIZE];
size_t g_eventFirst = 0; // oldest
size_t g_eventCount = 0;

} // namespace

static void RecordEvent(u8 port, u8 event, u16 length, const u8* data)
{
    std::lock_guard<std::mutex> guard(g_eventLock);
    size_t slot;
    if (g_eventCount < GW_EVENT_LOG_SIZE) {
        slot = (g_eventFirst + g_eventCount) % GW_EVENT_LOG_SIZE;
        ++g_eventCount;
    } else {
        // Full: the oldest event gives way.
        slot = g_eventFirst;
        g_eventFirst = (g_eventFirst + 1) % GW_EVENT_LOG_SIZE;
    }
    GW_EVENT_RECORD& r = g_events[slot];
    r.port = port;
    r.event = event;
    r.length = length;
    r.kept = length < GW_EVENT_DATA_MAX ? length : GW_EVENT_DATA_MAX;
    if (r.kept)
        memcpy(r.data, data, r.kept);
}

void VEXB_SendEventToRAVP(u8 port, u8 event, u16 length, const u8* data)
{
    if (port >= GW_MAX_PORTS || g_oBlkChannel[port] == 2)
        return;
    if (length != 0 && data == nullptr)
        return;
    RecordEvent(port, event, length, data);
    // The event message itself, with the port's call ID, to the main board's address. Before
    // that address is known there is no one to tell; the record above still keeps the event.
    if (g_szRAVPIpAddr[0] != '\0')
        GW_SendPortEvent(port, event, length, data);
}

u8 Gateway_Destroy_Channel(u8 port)
{
    if (port < GW_MAX_PORTS)
        g_oDestroyLineValue[port] = 1;
    return port;
}

i32 GetRavn_MacSearch(const u32* ipHostOrder, u8 mac[6])
{
    if (!g_bDirectSend || ipHostOrder == nullptr || mac == nullptr) return 0;
    char text[sizeof g_szRAVPIpAddr];
    memcpy(text, g_szRAVPIpAddr, sizeof text);
    text[sizeof text - 1] = '\0';
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) return 0;
    if (ntohl(a.s_addr) != *ipHostOrder) return 0;
    // No MAC known yet (no "RAVPMACADDRESS"): a frame to 00:00:00:00:00:00 would be lost, so
    // the packet takes the ordinary way.
    static const u8 kNone[6] = {0, 0, 0, 0, 0, 0};
    if (memcmp(g_oRAVPMacAddr, kNone, 6) == 0) return 0;
    memcpy(mac, g_oRAVPMacAddr, 6);
    return 1;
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
