// The LED device "/dev/devled": each byte written sets the LED pattern; the model records
// them for the control command "led". A writer may count a write of the byte the device
// already shows in the repeat page instead of sending it (platform/board_dev_wire.h); the
// record takes those repeats in, in their place, before the next write and every report.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "sim/sim_ctl.h"
#include "sim/sim_devices.h"
#include "sim/sim_devpage.h"
#include "platform/board_dev_wire.h"
#include "sim/sim_kdev.h"

namespace {

constexpr size_t kKeep = 4096; // bytes of history kept

std::mutex g_lock;
std::vector<uint8_t> g_bytes;
unsigned long g_total = 0;

// The repeat page: word 0 the device's (the byte shown, repeats since).
SimDevPage g_repeats;

void record(uint8_t b)
{
    if (g_bytes.size() >= kKeep)
        g_bytes.erase(g_bytes.begin());
    g_bytes.push_back(b);
    g_total++;
}

// Takes the repeats counted in the page into the record (under g_lock) and, when next is
// not negative, makes it the byte shown. The page is the writers' too: the count is only
// taken as a number of copies of the byte shown, and the record keeps its bounds.
void foldRepeats(int next)
{
    uint32_t* page = g_repeats.words();
    if (!page)
        return;
    uint32_t w = __atomic_load_n(&page[0], __ATOMIC_ACQUIRE);
    uint32_t now;
    do {
        now = next >= 0 ? ((uint32_t)next | BRDW_REPEAT_KNOWN) : (w & 0xFFFu);
    } while (!__atomic_compare_exchange_n(&page[0], &w, now, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE));
    uint32_t repeats = w >> 12;
    if (!(w & BRDW_REPEAT_KNOWN) || repeats == 0)
        return;
    g_total += repeats;
    uint32_t keep = repeats < kKeep ? repeats : (uint32_t)kKeep;
    g_total -= keep; // record() counts the ones it keeps
    for (uint32_t i = 0; i < keep; i++)
        record((uint8_t)w);
}

int ledOpen(void*) { return 0; }
int ledRelease(void*) { return 0; }
long ledRead(void*, char*, size_t) { return 0; }
long ledIoctl(void*, unsigned int, unsigned long) { return 0; }

long ledWrite(void*, const char* ubuf, size_t count)
{
    uint8_t buf[64];
    if (count > sizeof buf)
        return -EINVAL;
    if (sim_user_copy_from(buf, ubuf, count))
        return -EFAULT;
    std::lock_guard<std::mutex> g(g_lock);
    for (size_t i = 0; i < count; i++) {
        foldRepeats(buf[i]);
        record(buf[i]);
    }
    return (long)count;
}

const sim_kdev_ops kOps = {ledOpen, ledRelease, ledRead, ledWrite, ledIoctl};

// "led": "total=N last=XX bytes=XX,XX,..." (the last 64 bytes); "led clear" empties it.
int ctlLed(int argc, char** argv, char* reply, size_t size)
{
    std::lock_guard<std::mutex> g(g_lock);
    foldRepeats(-1);
    if (argc > 1 && std::strcmp(argv[1], "clear") == 0) {
        g_bytes.clear();
        g_total = 0;
        std::snprintf(reply, size, "cleared");
        return 0;
    }
    std::string s = "total=" + std::to_string(g_total) + " last=";
    char hex[8];
    if (g_bytes.empty())
        s += "none";
    else {
        std::snprintf(hex, sizeof hex, "%02x", g_bytes.back());
        s += hex;
    }
    s += " bytes=";
    size_t from = g_bytes.size() > 64 ? g_bytes.size() - 64 : 0;
    for (size_t i = from; i < g_bytes.size(); i++) {
        std::snprintf(hex, sizeof hex, i == from ? "%02x" : ",%02x", g_bytes[i]);
        s += hex;
    }
    std::snprintf(reply, size, "%s", s.c_str());
    return 0;
}

} // namespace

extern "C" {

int sim_led_init(const char* pagePath)
{
    g_repeats.open(pagePath); // without a page every write is a call
    sim_ctl_register("led", ctlLed);
    return sim_kdev_register(SIM_MAJOR_LED, "devled", &kOps, nullptr);
}

// The LEDs go dark at a reset; the history stays for the tests.
void sim_led_power_up(void) {}

int sim_led_page_slot(unsigned int major, uint32_t* offset)
{
    return major == SIM_MAJOR_LED ? g_repeats.slot(offset) : -1;
}

void sim_led_page_done(uint32_t offset) { g_repeats.done(offset); }

void sim_led_page_release(uint32_t offset) { g_repeats.release(offset); }

} // extern "C"
