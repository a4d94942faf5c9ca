// The board's TDM bus (tdm_bus.h).
//
// Lock order: the bus lock is a leaf; listeners are called with no lock of the bus held, so
// they may take their own locks and call the bus again.
#include "sim/tdm_bus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A slot's octets one way: a ring of TDM_QUEUE octets, the oldest dropped when full.
struct Ring {
    uint8_t buf[TDM_QUEUE];
    size_t head = 0, size = 0; // the oldest octet's place, octets held
    void push(const uint8_t* d, size_t n, uint64_t& dropped)
    {
        if (n >= TDM_QUEUE) {
            // only the newest TDM_QUEUE octets stay
            dropped += size + (n - TDM_QUEUE);
            d += n - TDM_QUEUE;
            n = TDM_QUEUE;
            size = 0;
            head = 0;
        } else if (size + n > TDM_QUEUE) {
            size_t over = size + n - TDM_QUEUE;
            head = (head + over) % TDM_QUEUE;
            size -= over;
            dropped += over;
        }
        size_t at = (head + size) % TDM_QUEUE;
        size_t first = std::min(n, TDM_QUEUE - at);
        std::memcpy(buf + at, d, first);
        std::memcpy(buf, d + first, n - first);
        size += n;
    }
    size_t pop(uint8_t* out, size_t max)
    {
        size_t n = std::min(max, size);
        size_t first = std::min(n, TDM_QUEUE - head);
        std::memcpy(out, buf + head, first);
        std::memcpy(out + first, buf, n - first);
        head = (head + n) % TDM_QUEUE;
        size -= n;
        return n;
    }
};

struct Slot {
    Ring up;   // from the line, towards the DSP
    Ring down; // from the DSP, towards the line
    tdm_slot_status st{};
};

struct Listener {
    int phase;
    tdm_tick_fn fn;
    void* ctx;
};

std::mutex g_lock;
// Held while listeners run: unlisten waits on it, so a listener is never called after it.
std::mutex g_runLock;
Slot g_slots[TDM_SLOTS];
// Never destroyed: the clock thread may still run a block while the program exits.
std::vector<Listener>& g_listeners = *new std::vector<Listener>;

std::mutex g_clockLock;
std::condition_variable g_clockCv;
std::thread g_clock;
bool g_stop = false;
std::atomic<bool> g_running{false};

bool valid(int slot) { return slot >= 0 && slot < TDM_SLOTS; }

// One block: the intake, DSP and line listeners in turn, from one copy of the list taken
// as the block starts (listeners may listen or unlisten), kept between blocks so that a
// block allocates nothing; only the run guard's holder gets here. Never destroyed, as the
// list itself.
void runBlock(uint64_t block)
{
    static std::vector<Listener>& ls = *new std::vector<Listener>;
    {
        std::lock_guard<std::mutex> g(g_lock);
        ls.assign(g_listeners.begin(), g_listeners.end());
    }
    for (int phase : {TDM_PHASE_INTAKE, TDM_PHASE_DSP, TDM_PHASE_LINE})
        for (const Listener& l : ls)
            if (l.phase == phase)
                l.fn(l.ctx, block);
}

// Blocks are due on a fixed grid from the start, so that the rate stays 8000 octets a
// second whatever a tick costs; a clock far behind (a stopped process) skips ahead.
void clockLoop()
{
    Clock::time_point next = Clock::now();
    uint64_t block = 0;
    std::unique_lock<std::mutex> lk(g_clockLock);
    while (!g_stop) {
        next += std::chrono::milliseconds(10);
        if (g_clockCv.wait_until(lk, next, [] { return g_stop; }))
            break;
        lk.unlock();
        {
            std::lock_guard<std::mutex> run(g_runLock);
            runBlock(block);
        }
        block++;
        lk.lock();
        if (Clock::now() - next > std::chrono::milliseconds(200))
            next = Clock::now();
    }
}

} // namespace

int tdm_slot_of(int line, int bch)
{
    if (line < 0 || line > 3 || bch < 1 || bch > 2)
        return -1;
    return 4 * line + bch - 1;
}

void tdm_bus_from_line(int slot, const uint8_t* data, size_t len)
{
    if (!valid(slot) || !data)
        return;
    std::lock_guard<std::mutex> g(g_lock);
    Slot& s = g_slots[slot];
    s.st.from_line += len;
    s.up.push(data, len, s.st.dropped);
}

size_t tdm_bus_to_line(int slot, uint8_t* out, size_t n)
{
    size_t got = 0;
    if (valid(slot)) {
        std::lock_guard<std::mutex> g(g_lock);
        Slot& s = g_slots[slot];
        got = s.down.pop(out, n);
        s.st.to_line += got;
    }
    std::fill(out + got, out + n, (uint8_t)TDM_IDLE);
    return got;
}

size_t tdm_bus_dsp_read(int slot, uint8_t* out, size_t max)
{
    if (!valid(slot) || !out)
        return 0;
    std::lock_guard<std::mutex> g(g_lock);
    Slot& s = g_slots[slot];
    size_t got = s.up.pop(out, max);
    s.st.to_dsp += got;
    return got;
}

void tdm_bus_dsp_write(int slot, const uint8_t* data, size_t len)
{
    if (!valid(slot) || !data)
        return;
    std::lock_guard<std::mutex> g(g_lock);
    Slot& s = g_slots[slot];
    s.st.from_dsp += len;
    s.down.push(data, len, s.st.dropped);
}

size_t tdm_bus_from_line_pending(int slot)
{
    if (!valid(slot))
        return 0;
    std::lock_guard<std::mutex> g(g_lock);
    return g_slots[slot].up.size;
}

void tdm_bus_listen(int phase, tdm_tick_fn fn, void* ctx)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_listeners.push_back({phase, fn, ctx});
}

void tdm_bus_unlisten(tdm_tick_fn fn, void* ctx)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_listeners.erase(std::remove_if(g_listeners.begin(), g_listeners.end(),
                                         [&](const Listener& l) { return l.fn == fn && l.ctx == ctx; }),
                          g_listeners.end());
    }
    std::lock_guard<std::mutex> run(g_runLock); // a block under way ends first
}

void tdm_bus_run_block(uint64_t block)
{
    std::lock_guard<std::mutex> run(g_runLock);
    runBlock(block);
}

void tdm_bus_start(void)
{
    std::lock_guard<std::mutex> g(g_clockLock);
    if (g_clock.joinable())
        return;
    // A program that ends with the clock running stops it first: the lists and models a
    // block reads are destroyed at exit.
    static bool stopAtExit = std::atexit(tdm_bus_stop) == 0;
    (void)stopAtExit;
    g_stop = false;
    g_clock = std::thread(clockLoop);
    g_running = true;
}

void tdm_bus_stop(void)
{
    {
        std::lock_guard<std::mutex> g(g_clockLock);
        g_stop = true;
        g_running = false;
        g_clockCv.notify_all();
    }
    if (g_clock.joinable() && g_clock.get_id() != std::this_thread::get_id())
        g_clock.join();
}

int tdm_bus_clock_running(void) { return g_running ? 1 : 0; }

void tdm_bus_power_up(void)
{
    std::lock_guard<std::mutex> g(g_lock);
    for (Slot& s : g_slots) {
        s.up.head = s.up.size = 0;
        s.down.head = s.down.size = 0;
        s.st = tdm_slot_status{};
    }
}

void tdm_bus_slot_status(int slot, struct tdm_slot_status* out)
{
    if (!out)
        return;
    *out = tdm_slot_status{};
    if (!valid(slot))
        return;
    std::lock_guard<std::mutex> g(g_lock);
    *out = g_slots[slot].st;
}
