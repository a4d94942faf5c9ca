// The GPIO block at 0x10070000 with the board identification and the hardware watchdog, and
// the Ethernet controller's register block (plain registers) at 0x100DE000.
#include "sim/sim_gpio.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "sim/sim_bus.h"
#include "sim/sim_devices.h"
#include "sim/sim_devpage.h"
#include "sim/sim_gpio_model.h"

namespace {

constexpr uint32_t kWdPulse = 1u << 6;
constexpr uint32_t kChipReset = 1u << 7;
constexpr uint32_t kWdOff = 1u << 11;
constexpr uint32_t kIrqBits = 0x3Cu; // input bits 2-5, active low

enum WdState { WD_RUNNING, WD_OFF, WD_FIRED };

struct Gpio {
    std::mutex lock;
    uint32_t regs[SIM_GPIO_LEN / 4] = {};
    unsigned code = 12;
    uint32_t inMask = 0, inValue = 0;
    uint32_t irqAsserted = 0; // bit per line
    sim_gpio_reset_hook hook = nullptr;
    void* hookCtx = nullptr;
    // watchdog
    uint32_t firstMs = 60000, timeoutMs = 1600;
    WdState wd = WD_RUNNING;
    uint64_t deadline = 0; // monotonic ms; 0 = none
    uint32_t toggles = 0;
    bool firstTimeout = true; // no toggle since power-up: the first timeout runs
    bool attached = false;
    // The toggle page (platform/board_dev_wire.h): changes of the pulse line that writers
    // counted there are carried out by the device server before its next call on the
    // device; until then the watchdog takes them from the page.
    SimDevPage page;
    std::mutex foldLock; // one fold at a time, so that the changes keep their order
    // The watchdog's thread sleeps until the deadline; it is woken only when the deadline
    // may have come nearer (switched on, power-up, new timeouts, a toggle during the longer
    // first timeout) or to stop. Any other toggle moves the deadline later, which the
    // sleeper finds when it wakes.
    std::condition_variable wdCond;
    bool wdWake = false;
};

Gpio& g()
{
    static Gpio s;
    return s;
}

uint64_t nowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u;
}

uint64_t deadlineIn(uint32_t ms) { return ms ? nowMs() + ms : 0; }

uint32_t inputsLocked(Gpio& s)
{
    uint32_t w = s.inValue & s.inMask & ~kIrqBits;
    for (int l = 0; l < 4; l++) {
        if (!(s.irqAsserted & (1u << l)))
            w |= 1u << (2 + l);
    }
    return w;
}

uint32_t wordLocked(Gpio& s, uint32_t idx)
{
    if (idx * 4 == SIM_GPIO_IN)
        return inputsLocked(s);
    if (idx * 4 == SIM_GPIO_ID)
        return (s.code & 0xFu) << 8;
    return s.regs[idx];
}

uint32_t pageWord(const uint32_t* w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }

// Changes counted in the toggle page and not yet carried out.
uint32_t pendingLocked(Gpio& s)
{
    uint32_t* page = s.page.words();
    return page ? pageWord(&page[0]) >> 12 : 0;
}

// The deadline the counted changes give (the last one's time plus the timeout); 0 when
// none is counted.
uint64_t pageDeadlineLocked(Gpio& s, uint64_t now)
{
    uint32_t* page = s.page.words();
    if (!page || pendingLocked(s) == 0 || s.timeoutMs == 0)
        return 0;
    uint32_t age = (uint32_t)now - pageWord(&page[1]);
    if ((int32_t)age < 0)
        age = 0; // a time ahead of ours counts as now
    return now - age + s.timeoutMs;
}

// Word 0 of the toggle page as the model stands: the pulse line's level, and whether a
// change may be counted. It may while the watchdog runs past its first timeout (a change
// then only moves the deadline later, which the watchdog finds in the page when it wakes)
// and while it is off. Changes counted and not yet carried out keep their count and the
// level they reached.
void publishLocked(Gpio& s)
{
    uint32_t* page = s.page.words();
    if (!page)
        return;
    bool may = (s.wd == WD_RUNNING && !s.firstTimeout) || s.wd == WD_OFF;
    uint32_t level = (s.regs[SIM_GPIO_OUT / 4] & kWdPulse) ? 1u : 0u;
    uint32_t w = pageWord(&page[0]);
    uint32_t now;
    do {
        uint32_t shown = (w >> 12) ? (w & 1u) : level;
        now = (w & ~0xFFFu) | shown | (may ? BRDW_TOGGLE_KNOWN : 0u);
    } while (!__atomic_compare_exchange_n(&page[0], &w, now, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE));
}

// The watchdog sees every change of the output register.
void outputChangedLocked(Gpio& s, uint32_t before, uint32_t after)
{
    if ((before ^ after) & kWdOff) {
        if (after & kWdOff) {
            if (s.wd == WD_RUNNING)
                s.wd = WD_OFF;
        } else if (s.wd == WD_OFF) {
            s.wd = WD_RUNNING;
            s.firstTimeout = false;
            s.deadline = deadlineIn(s.timeoutMs);
            s.wdCond.notify_all();
        }
    }
    if ((before ^ after) & kWdPulse) {
        s.toggles++;
        if (s.wd == WD_RUNNING) {
            s.firstTimeout = false;
            uint64_t before = s.deadline;
            s.deadline = deadlineIn(s.timeoutMs);
            if (before == 0 || s.deadline < before)
                s.wdCond.notify_all();
        }
    }
    if ((before ^ after) & (kWdOff | kWdPulse))
        publishLocked(s);
}

// The block's first registers as the register window shows them.
void mirror()
{
    Gpio& s = g();
    uint8_t bytes[0x20];
    {
        std::lock_guard<std::mutex> lk(s.lock);
        for (uint32_t i = 0; i < 8; i++) {
            uint32_t w = wordLocked(s, i);
            for (int b = 0; b < 4; b++)
                bytes[i * 4 + b] = (uint8_t)(w >> (8 * b));
        }
    }
    sim_physmem_mirror(SIM_GPIO_BASE, bytes, sizeof bytes);
}

uint32_t gpioRead(void*, uint32_t off, int)
{
    Gpio& s = g();
    std::lock_guard<std::mutex> lk(s.lock);
    uint32_t w = wordLocked(s, off / 4);
    return w >> ((off & 3) * 8);
}

void gpioWrite(void*, uint32_t off, uint32_t value, int width)
{
    Gpio& s = g();
    sim_gpio_reset_hook hook = nullptr;
    void* ctx = nullptr;
    int held = 0;
    {
        std::lock_guard<std::mutex> lk(s.lock);
        uint32_t idx = off / 4;
        if (idx * 4 == SIM_GPIO_IN || idx * 4 == SIM_GPIO_ID)
            return; // read-only
        uint32_t shift = (off & 3) * 8;
        uint32_t mask = width == 4 ? 0xFFFFFFFFu : width == 2 ? 0xFFFFu : 0xFFu;
        if (shift + (uint32_t)width * 8 > 32)
            return; // an access across a word boundary is not decoded
        uint32_t before = s.regs[idx];
        uint32_t after = (before & ~(mask << shift)) | ((value & mask) << shift);
        s.regs[idx] = after;
        if (idx == SIM_GPIO_OUT / 4) {
            outputChangedLocked(s, before, after);
            if ((before ^ after) & kChipReset) {
                hook = s.hook;
                ctx = s.hookCtx;
                held = (after & kChipReset) ? 0 : 1;
            }
        }
    }
    mirror();
    if (hook)
        hook(ctx, held);
}

const sim_bus_ops kGpioOps = {gpioRead, gpioWrite};

// The Ethernet controller: plain registers, enough for register 0 and the dump requests.
std::mutex g_emacLock;
uint32_t g_emac[SIM_EMAC_LEN / 4];

uint32_t emacRead(void*, uint32_t off, int)
{
    std::lock_guard<std::mutex> lk(g_emacLock);
    return g_emac[off / 4] >> ((off & 3) * 8);
}

void emacWrite(void*, uint32_t off, uint32_t value, int width)
{
    std::lock_guard<std::mutex> lk(g_emacLock);
    uint32_t shift = (off & 3) * 8;
    uint32_t mask = width == 4 ? 0xFFFFFFFFu : width == 2 ? 0xFFFFu : 0xFFu;
    if (shift + (uint32_t)width * 8 > 32)
        return;
    g_emac[off / 4] = (g_emac[off / 4] & ~(mask << shift)) | ((value & mask) << shift);
}

const sim_bus_ops kEmacOps = {emacRead, emacWrite};

} // namespace

extern "C" {

void sim_gpio_set_line_irq(int line, int asserted)
{
    if (line < 0 || line > 3)
        return;
    Gpio& s = g();
    {
        std::lock_guard<std::mutex> lk(s.lock);
        if (asserted)
            s.irqAsserted |= 1u << line;
        else
            s.irqAsserted &= ~(1u << line);
    }
    mirror();
}

void sim_gpio_set_reset_hook(sim_gpio_reset_hook hook, void* ctx)
{
    Gpio& s = g();
    std::lock_guard<std::mutex> lk(s.lock);
    s.hook = hook;
    s.hookCtx = ctx;
}

void sim_gpio_set_inputs(uint32_t mask, uint32_t value)
{
    Gpio& s = g();
    {
        std::lock_guard<std::mutex> lk(s.lock);
        s.inMask |= mask;
        s.inValue = (s.inValue & ~mask) | (value & mask);
    }
    mirror();
}

uint32_t sim_gpio_outputs(void)
{
    Gpio& s = g();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.regs[SIM_GPIO_OUT / 4];
}

int sim_gpio_attach(void)
{
    Gpio& s = g();
    {
        std::lock_guard<std::mutex> lk(s.lock);
        if (s.attached)
            return 0;
        s.attached = true;
    }
    int a = sim_bus_attach(SIM_GPIO_BASE, SIM_GPIO_LEN, &kGpioOps, nullptr);
    int b = sim_bus_attach(SIM_EMAC_BASE, SIM_EMAC_LEN, &kEmacOps, nullptr);
    return a == 0 && b == 0 ? 0 : -1;
}

void sim_gpio_set_board_code(unsigned code)
{
    Gpio& s = g();
    {
        std::lock_guard<std::mutex> lk(s.lock);
        s.code = code & 0xFu;
    }
    mirror();
}

unsigned sim_gpio_board_code(void)
{
    Gpio& s = g();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.code;
}

void sim_gpio_power_up(void)
{
    Gpio& s = g();
    sim_gpio_reset_hook hook = nullptr;
    void* ctx = nullptr;
    {
        std::lock_guard<std::mutex> lk(s.lock);
        bool wasReleased = (s.regs[SIM_GPIO_OUT / 4] & kChipReset) != 0;
        std::memset(s.regs, 0, sizeof s.regs);
        s.irqAsserted = 0;
        s.wd = WD_RUNNING;
        s.deadline = deadlineIn(s.firstMs);
        s.toggles = 0;
        s.firstTimeout = true;
        if (uint32_t* page = s.page.words())
            __atomic_store_n(&page[0], 0u, __ATOMIC_SEQ_CST); // changes of the board before
        s.wdCond.notify_all();
        if (wasReleased) {
            hook = s.hook;
            ctx = s.hookCtx;
        }
    }
    {
        std::lock_guard<std::mutex> lk(g_emacLock);
        std::memset(g_emac, 0, sizeof g_emac);
    }
    mirror();
    if (hook)
        hook(ctx, 1);
}

uint32_t sim_gpio_input_word(void)
{
    Gpio& s = g();
    std::lock_guard<std::mutex> lk(s.lock);
    return inputsLocked(s);
}

uint32_t sim_gpio_reg(uint32_t offset)
{
    if (offset >= SIM_GPIO_LEN)
        return 0xFFFFFFFFu;
    Gpio& s = g();
    std::lock_guard<std::mutex> lk(s.lock);
    return wordLocked(s, offset / 4);
}

void sim_wd_set_timeouts(uint32_t firstMs, uint32_t timeoutMs)
{
    Gpio& s = g();
    std::lock_guard<std::mutex> lk(s.lock);
    s.firstMs = firstMs;
    s.timeoutMs = timeoutMs;
    s.wdCond.notify_all();
}

int sim_wd_expired(void)
{
    Gpio& s = g();
    std::lock_guard<std::mutex> lk(s.lock);
    uint64_t n = nowMs();
    if (s.wd != WD_RUNNING || s.deadline == 0 || n < s.deadline || n < pageDeadlineLocked(s, n))
        return 0;
    s.wd = WD_FIRED;
    publishLocked(s);
    return 1;
}

int sim_wd_wait(void)
{
    Gpio& s = g();
    std::unique_lock<std::mutex> lk(s.lock);
    for (;;) {
        if (s.wdWake) {
            s.wdWake = false;
            return 0;
        }
        if (s.wd == WD_RUNNING && s.deadline != 0) {
            uint64_t n = nowMs();
            uint64_t counted = n >= s.deadline ? pageDeadlineLocked(s, n) : 0;
            if (counted > n) {
                s.deadline = counted; // toggled since, as the page counts
                continue;
            }
            if (n >= s.deadline) {
                s.wd = WD_FIRED;
                publishLocked(s);
                return 1;
            }
            s.wdCond.wait_for(lk, std::chrono::milliseconds(s.deadline - n));
        } else {
            s.wdCond.wait(lk);
        }
    }
}

void sim_wd_wake(void)
{
    Gpio& s = g();
    std::lock_guard<std::mutex> lk(s.lock);
    s.wdWake = true;
    s.wdCond.notify_all();
}

void sim_wd_describe(char* out, size_t size)
{
    Gpio& s = g();
    std::lock_guard<std::mutex> lk(s.lock);
    uint32_t toggles = s.toggles + pendingLocked(s);
    if (s.wd == WD_OFF)
        std::snprintf(out, size, "off toggles=%u", toggles);
    else if (s.wd == WD_FIRED)
        std::snprintf(out, size, "fired toggles=%u", toggles);
    else if (s.deadline == 0)
        std::snprintf(out, size, "on remaining_ms=never toggles=%u", toggles);
    else {
        uint64_t n = nowMs();
        uint64_t d = std::max(s.deadline, pageDeadlineLocked(s, n));
        std::snprintf(out, size, "on remaining_ms=%llu toggles=%u", (unsigned long long)(d > n ? d - n : 0), toggles);
    }
}

uint32_t sim_wd_toggles(void)
{
    Gpio& s = g();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.toggles + pendingLocked(s);
}

int sim_gpio_page_open(const char* path)
{
    Gpio& s = g();
    std::lock_guard<std::mutex> lk(s.lock);
    if (!s.page.open(path))
        return -1;
    uint32_t* page = s.page.words();
    __atomic_store_n(&page[2], SIM_GPIO_REQ_WDOG_LOW, __ATOMIC_RELEASE);
    __atomic_store_n(&page[3], SIM_GPIO_REQ_WDOG_HIGH, __ATOMIC_RELEASE);
    publishLocked(s);
    return 0;
}

int sim_gpio_page_slot(uint32_t* offset) { return g().page.slot(offset); }

void sim_gpio_page_done(uint32_t offset) { g().page.done(offset); }

void sim_gpio_page_release(uint32_t offset) { g().page.release(offset); }

void sim_gpio_page_fold(void (*request)(void* ctx, uint32_t req), void* ctx)
{
    Gpio& s = g();
    uint32_t* page = s.page.words();
    if (!page || !request)
        return;
    if ((pageWord(&page[0]) >> 12) == 0)
        return; // nothing counted: the usual case of a call
    std::lock_guard<std::mutex> folding(s.foldLock);
    uint32_t w = pageWord(&page[0]);
    while (!__atomic_compare_exchange_n(&page[0], &w, w & 0xFFFu, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE)) {
    }
    uint32_t changes = w >> 12;
    if (changes == 0)
        return;
    uint32_t last = pageWord(&page[1]);
    // Carried out through the driver, in order: each drives the line to the other level,
    // the last to the level the page counted.
    uint32_t level = (w & 1u) ^ (changes & 1u);
    for (uint32_t i = 0; i < changes; i++) {
        level ^= 1u;
        request(ctx, level ? SIM_GPIO_REQ_WDOG_HIGH : SIM_GPIO_REQ_WDOG_LOW);
    }
    // Each of them moved the deadline from now; the watchdog counts from the last one's time.
    std::lock_guard<std::mutex> lk(s.lock);
    if (s.wd != WD_RUNNING || s.timeoutMs == 0)
        return;
    uint64_t n = nowMs();
    uint32_t age = (uint32_t)n - last;
    if ((int32_t)age < 0)
        age = 0;
    uint64_t d = n - age + s.timeoutMs;
    if (d < s.deadline) {
        s.deadline = d;
        s.wdCond.notify_all();
    }
}

} // extern "C"
