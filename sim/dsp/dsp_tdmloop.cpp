// A test control of the DSP model: "dsp tdmloop FROM TO" plays the line of one time slot:
// every block, what the DSP sent on slot FROM comes back from the line on slot TO (a slot no
// line uses, so that nothing else takes its octets); "dsp tdmloop A B both" also sends what
// the DSP sent on B back on A (two channels hear each other, as across a call); "dsp tdmloop
// off" ends it.
#include "sim/dsp/dsp_tdmloop.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "sim/tdm_bus.h"

namespace {

std::mutex g_lock;
int g_from = -1, g_to = -1;
bool g_both = false;
bool g_listening = false;

void onBlock(void*, uint64_t)
{
    int from, to;
    bool both;
    {
        std::lock_guard<std::mutex> g(g_lock);
        from = g_from;
        to = g_to;
        both = g_both;
    }
    if (from < 0)
        return;
    uint8_t oct[TDM_BLOCK], back[TDM_BLOCK];
    tdm_bus_to_line(from, oct, sizeof oct);
    if (both)
        tdm_bus_to_line(to, back, sizeof back);
    tdm_bus_from_line(to, oct, sizeof oct);
    if (both)
        tdm_bus_from_line(from, back, sizeof back);
}

bool slot(const char* s, int& out)
{
    char* e = nullptr;
    errno = 0;
    long v = std::strtol(s, &e, 0);
    if (!*s || *e || errno || v < 0 || v >= TDM_SLOTS)
        return false;
    out = (int)v;
    return true;
}

} // namespace

int dsp_tdmloop_ctl(int argc, char** argv, std::string& r)
{
    if (argc == 1 && std::string(argv[0]) == "off") {
        std::lock_guard<std::mutex> g(g_lock);
        g_from = g_to = -1;
        g_both = false;
        return 0;
    }
    int from, to;
    bool both = argc == 3 && std::string(argv[2]) == "both";
    if ((argc != 2 && !both) || !slot(argv[0], from) || !slot(argv[1], to) || (both && from == to)) {
        r = "usage: dsp tdmloop FROM TO [both] | off";
        return 1;
    }
    std::lock_guard<std::mutex> g(g_lock);
    g_from = from;
    g_to = to;
    g_both = both;
    if (!g_listening) {
        g_listening = true;
        tdm_bus_listen(TDM_PHASE_LINE, onBlock, nullptr);
    }
    r = "slot " + std::to_string(from) + " to " + std::to_string(to) + (both ? " and back" : "");
    return 0;
}
