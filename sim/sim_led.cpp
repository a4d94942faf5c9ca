// The LED device "/dev/devled": each byte written sets the LED pattern; the model records
// them for the control command "led".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "sim/sim_ctl.h"
#include "sim/sim_devices.h"
#include "sim/sim_kdev.h"

namespace {

constexpr size_t kKeep = 4096; // bytes of history kept

std::mutex g_lock;
std::vector<uint8_t> g_bytes;
unsigned long g_total = 0;

int ledOpen(void *) { return 0; }
int ledRelease(void *) { return 0; }
long ledRead(void *, char *, size_t) { return 0; }
long ledIoctl(void *, unsigned int, unsigned long) { return 0; }

long ledWrite(void *, const char *ubuf, size_t count)
{
    uint8_t buf[64];
    if (count > sizeof buf)
        return -EINVAL;
    if (sim_user_copy_from(buf, ubuf, count))
        return -EFAULT;
    std::lock_guard<std::mutex> g(g_lock);
    for (size_t i = 0; i < count; i++) {
        if (g_bytes.size() >= kKeep)
            g_bytes.erase(g_bytes.begin());
        g_bytes.push_back(buf[i]);
    }
    g_total += count;
    return (long)count;
}

const sim_kdev_ops kOps = {ledOpen, ledRelease, ledRead, ledWrite, ledIoctl};

// "led": "total=N last=XX bytes=XX,XX,..." (the last 64 bytes); "led clear" empties it.
int ctlLed(int argc, char **argv, char *reply, size_t size)
{
    std::lock_guard<std::mutex> g(g_lock);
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

int sim_led_init(void)
{
    sim_ctl_register("led", ctlLed);
    return sim_kdev_register(SIM_MAJOR_LED, "devled", &kOps, nullptr);
}

// The LEDs go dark at a reset; the history stays for the tests.
void sim_led_power_up(void) {}

} // extern "C"
