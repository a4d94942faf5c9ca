// A board for the line driver's tests, in this process: the GPIO block, the driver loaded
// over its chip models and line links, on a board root of its own, with the interrupt in
// deterministic mode (the test runs pending interrupts itself).
#ifndef VEXA_SIM_TEST_ISACMOD_BOARD_H
#define VEXA_SIM_TEST_ISACMOD_BOARD_H

#include <algorithm>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "isacmod/dev_rings.h"
#include "sim/kernel/include/sim_kernel_api.h"
#include "sim/kernel/sim_board_lines.h"
#include "sim/linelink/linelink.h"
#include "sim/peb3086/peb3086.h"
#include "sim/sim_gpio.h"
#include "sim/sim_gpio_model.h"
#include "sim/sim_kdev.h"
#include "sim/sim_kfile.h"
#include "sim/sim_modules.h"

extern "C" {
// The driver's own state, looked at by the tests.
extern u8 DEV_PebQRear[4];
extern u8 DEV_PebQFront[4];
extern DEV_PEB_buf DEV_T_L1_PEB_tx_buf[4][10];
extern u8 DEV_BchQRear[4];
struct dev_drop_counts {
    u32 d_tx_fifo_busy, d_tx_ring_full, d_tx_refused, d_rx_ring_full;
    u32 b_tx_fifo_busy, b_tx_ring_full, b_tx_refused, b_rx_ring_full;
};
extern struct dev_drop_counts DEV_DropCounts[4];
}

namespace isacmod_test {

constexpr unsigned kGpio = 245;
constexpr unsigned kLineMajor[4] = {247, 251, 249, 250};

inline std::string kernelLog()
{
    size_t n = sim_klog_copy(nullptr, 0);
    std::string s(n + 1, '\0');
    sim_klog_copy(&s[0], s.size());
    s.resize(n);
    return s;
}

// Runs pending interrupts until cond holds or 5 s have passed (the chips pace their
// transmitters in real time).
inline bool pumpUntil(const std::function<bool()>& cond)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        sim_irq_run_until_idle(1000);
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
}

// Lets the chips' time pass while interrupts are served.
inline void pumpFor(int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        sim_irq_run_until_idle(1000);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
}

struct Answer {
    long rc = 0;
    std::vector<uint8_t> bytes; // what the driver wrote into the caller's buffer
};

class File {
public:
    explicit File(unsigned major) { rc_ = sim_kfile_open(major, 2, &f_); }
    ~File()
    {
        if (f_)
            sim_kfile_close(f_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool ok() const { return f_ != nullptr; }
    int openResult() const { return rc_; }

    // read(count) into a buffer of cap bytes, prefilled with fill.
    Answer read(size_t count, size_t cap = 2048, std::vector<uint8_t> fill = {})
    {
        std::vector<uint8_t> buf(cap, 0);
        for (size_t i = 0; i < fill.size() && i < cap; i++)
            buf[i] = fill[i];
        sim_ureq r{buf.data(), cap, cap, 0};
        Answer a;
        a.rc = sim_kfile_read(f_, &r, count);
        a.bytes.assign(buf.begin(), buf.begin() + (long)r.filled);
        return a;
    }
    long write(size_t count, std::vector<uint8_t> data)
    {
        sim_ureq r{data.data(), data.size(), data.size(), 0};
        return sim_kfile_write(f_, &r, count);
    }
    long ioctl(unsigned cmd, unsigned long arg = 0) { return sim_kfile_ioctl(f_, nullptr, cmd, arg); }
    uint8_t reg(size_t off)
    {
        Answer a = read(off, 1);
        return a.bytes.empty() ? 0 : a.bytes[0];
    }
    void setReg(size_t off, uint8_t v) { write(off, {v}); }

private:
    sim_kfile* f_ = nullptr;
    int rc_ = 0;
};

// {length high, length low, frame}
inline std::vector<uint8_t> frameCommand(const std::vector<uint8_t>& frame)
{
    std::vector<uint8_t> c(2 + frame.size());
    c[0] = (uint8_t)(frame.size() >> 8);
    c[1] = (uint8_t)(frame.size() & 0xFF);
    std::copy(frame.begin(), frame.end(), c.begin() + 2);
    return c;
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(seed + i * 7);
    return v;
}

// The frames a chip finished sending (its tap runs on the chip's own thread).
class TapLog {
public:
    explicit TapLog(peb3086* chip) : chip_(chip) { peb3086_set_tap(chip, tap, this); }
    ~TapLog() { peb3086_set_tap(chip_, nullptr, nullptr); }
    TapLog(const TapLog&) = delete;
    TapLog& operator=(const TapLog&) = delete;
    std::vector<std::pair<int, std::vector<uint8_t>>> frames()
    {
        std::lock_guard<std::mutex> g(lock_);
        return frames_;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(lock_);
        return frames_.size();
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(lock_);
        frames_.clear();
    }

private:
    static void tap(void* ctx, int, int bch, const uint8_t* d, size_t n)
    {
        TapLog* t = static_cast<TapLog*>(ctx);
        std::lock_guard<std::mutex> g(t->lock_);
        t->frames_.push_back({bch, std::vector<uint8_t>(d, d + n)});
    }
    peb3086* chip_;
    std::mutex lock_;
    std::vector<std::pair<int, std::vector<uint8_t>>> frames_;
};

class Board {
public:
    explicit Board(unsigned code, uint32_t inputs = 0)
    {
        char tmpl[] = "/tmp/vexa-isacmod-XXXXXX";
        if (!mkdtemp(tmpl))
            std::abort();
        root_ = tmpl;
        setenv("VEXA_ROOT", root_.c_str(), 1);
        sim_gpio_attach();
        sim_gpio_set_board_code(code);
        sim_gpio_set_inputs(1u << 18, inputs);
        sim_gpio_power_up();
        sim_irq_set_manual(1);
        sim_klog_clear();
        sim_modules_init();
    }
    ~Board()
    {
        sim_modules_exit();
        sim_board_lines_destroy();
        std::string cmd = "rm -rf '" + root_ + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", root_.c_str());
    }
    const std::string& root() const { return root_; }
    std::string linePath(int line) const { return root_ + "/sim/line" + std::to_string(line + 1) + ".sock"; }

    // What the application's start-up and layer 1 do before frames can move: outputs on
    // (which releases the chips' reset line), the chips' interrupt masks, the handler.
    void bringUp(File& gpio, std::vector<File*> lines, bool bch = false)
    {
        gpio.ioctl(0x50);
        for (File* l : lines) {
            l->setReg(0x2E, 0x1E); // C/I reset, then timing: the chip shows DC
            l->setReg(0x2E, 0x0E);
            l->setReg(0x20, 0x03); // MASKD
            if (bch) {
                l->setReg(0x51, 0x08); // B-channel controller on B1
                l->setReg(0x70, 0x0B); // MASKB
                l->setReg(0x60, 0x6E);
            } else {
                l->setReg(0x60, 0xEE);
            }
        }
        gpio.ioctl(0x60);
        sim_irq_run_until_idle(1000);
    }

private:
    std::string root_;
};

// A D801 board with line 1 brought up, B channel included: the board of the single-line
// frame tests.
struct OneLine {
    Board b{11};
    File g{kGpio};
    File l1{kLineMajor[0]};
    peb3086* chip = nullptr;
    OneLine()
    {
        b.bringUp(g, {&l1}, true);
        chip = peb3086_of_line(0);
    }
};

// The line device's receive command of a channel (0 the D channel, 1 the B channel).
inline size_t rxCommand(int bch) { return bch ? 0xA4 : 0xA1; }

// Pumps until the channel's next frame is read into a (an answer longer than "nothing").
inline bool pumpUntilFrame(File& line, int bch, Answer& a, size_t cap = 2048)
{
    return pumpUntil([&] {
        a = line.read(rxCommand(bch), cap);
        return a.bytes.size() > 2;
    });
}

} // namespace isacmod_test

#endif
