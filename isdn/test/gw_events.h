// The events the stack sent to the main board, as the ISDN tests read them.
#ifndef VEXA_ISDN_TEST_GW_EVENTS_H
#define VEXA_ISDN_TEST_GW_EVENTS_H

#include <vector>

#include "isdn/test/isdn_upcalls_fake.h"

// The events kept since the last call, in order; the store is cleared.
inline std::vector<GW_EVENT_RECORD> TakeEvents()
{
    std::vector<GW_EVENT_RECORD> out;
    GW_EVENT_RECORD r;
    for (size_t i = 0; GW_EventGet(i, &r); ++i)
        out.push_back(r);
    GW_EventClear();
    return out;
}

#endif
