// Fakes of the application's hooks for the library's own tests: they count what reached
// them (the gateway's hooks are not linked into these programs).
#include <atomic>

#include "vdsp/vdsp_upcalls.h"

std::atomic<unsigned> g_fakeReadCbCalls{0};
std::atomic<int> g_fakeLinkState{-1};

u32 vp_gtlReadCB(u32, const GtlMsg*)
{
    g_fakeReadCbCalls++;
    return 0;
}

i32 Check_Link_Staus(u8 linkState)
{
    g_fakeLinkState = linkState;
    return 0;
}
