// The LED device "/dev/devled": each byte written sets the LED pattern; the model records
// them for the control command "led". A writer may count a write of the byte the device
// already shows in the repeat page instead of sending it (platform/board_dev_wire.h); the
// record takes those repeats in, in their place, before the next write and every report.
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "sim/sim_ctl.h"
#include "sim/sim_devices.h"
#include "platform/board_dev_wire.h"
#include "sim/sim_kdev.h"

namespace {

constexpr size_t kKeep = 4096; // bytes of history kept

std::mutex g_lock;
std::vector<uint8_t> g_bytes;
unsigned long g_total = 0;

// The repeat page: word 0 the device's (the byte shown, repeats since), then one word per
// open descriptor (the posted calls carried out on it) in slot units.
constexpr uint32_t kSlots = BRDW_PAGE_BYTES / BRDW_PAGE_SLOT;
int g_pageFd = -1;
uint32_t* g_page = nullptr;
bool g_slotUsed[kSlots];
std::mutex g_slotLock;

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
    if (!g_page)
        return;
    uint32_t w = __atomic_load_n(&g_page[0], __ATOMIC_ACQUIRE);
    uint32_t now;
    do {
        now = next >= 0 ? ((uint32_t)next | BRDW_REPEAT_KNOWN) : (w & 0xFFFu);
    } while (!__atomic_compare_exchange_n(&g_page[0], &w, now, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE));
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
    if (pagePath && !g_page) {
        int fd = open(pagePath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        void* p = MAP_FAILED;
        if (fd >= 0 && ftruncate(fd, (off_t)BRDW_PAGE_BYTES) == 0)
            p = mmap(nullptr, BRDW_PAGE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
            g_pageFd = fd;
            g_page = static_cast<uint32_t*>(p);
        } else if (fd >= 0) {
            close(fd); // no page: every write is a call
        }
    }
    sim_ctl_register("led", ctlLed);
    return sim_kdev_register(SIM_MAJOR_LED, "devled", &kOps, nullptr);
}

// The LEDs go dark at a reset; the history stays for the tests.
void sim_led_power_up(void) {}

int sim_led_page_slot(unsigned int major, uint32_t* offset)
{
    if (major != SIM_MAJOR_LED || !g_page)
        return -1;
    std::lock_guard<std::mutex> g(g_slotLock);
    for (uint32_t i = 1; i < kSlots; i++) {
        if (g_slotUsed[i])
            continue;
        int fd = fcntl(g_pageFd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        g_slotUsed[i] = true;
        __atomic_store_n(&g_page[i * BRDW_PAGE_SLOT / 4], 0u, __ATOMIC_RELEASE);
        if (offset)
            *offset = i * (uint32_t)BRDW_PAGE_SLOT;
        return fd;
    }
    return -1; // every word taken: this descriptor's writes all come as calls
}

void sim_led_page_done(uint32_t offset)
{
    if (g_page && offset && offset < BRDW_PAGE_BYTES)
        __atomic_add_fetch(&g_page[offset / 4], 1u, __ATOMIC_RELEASE);
}

void sim_led_page_release(uint32_t offset)
{
    std::lock_guard<std::mutex> g(g_slotLock);
    if (offset && offset < BRDW_PAGE_BYTES)
        g_slotUsed[offset / BRDW_PAGE_SLOT] = false;
}

} // extern "C"
