// The simulated board's power cycle and its watchdog supervision.
#include "sim/sim_board.h"

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "sim/dsp/sim_dsp.h"
#include "sim/relay/sim_relay.h"
#include "sim/sim_ctl.h"
#include "sim/sim_ctl_srv.h"
#include "sim/sim_devices.h"
#include "sim/sim_devsrv.h"
#include "sim/sim_gpio.h"
#include "sim/sim_gpio_model.h"
#include "sim/sim_kfile.h"
#include "sim/sim_linepage.h"
#include "sim/sim_log.h"
#include "sim/sim_modules.h"
#include "sim/tdm_bus.h"

namespace {

// Powers up the models, drivers and servers in one process and takes them through a reset when the
// watchdog thread or the reset command asks for one. Start leaves the first program start to
// sim_board_boot. g_resetLock serializes boot and reset and stays held while their hooks run, so a
// hook must not call either of them. The hooks are fetched as a copy, which keeps g_hookLock free
// meanwhile.
std::mutex g_resetLock; // one reset (or the first boot) at a time
bool g_booted = false;  // under g_resetLock: the boot hook ran since power-up
std::mutex g_hookLock;
sim_board_hooks g_hooks{};
std::string g_root;
std::atomic<unsigned> g_resets{0};
std::atomic<bool> g_running{false};
std::thread g_watchdog;

// Tries mkdir at each slash and at the end: "/srv/b" makes "/srv" and then "/srv/b". The empty
// prefix before a leading slash is skipped, and a name that exists already counts as success.
bool mkdirs(const std::string& path)
{
    std::string p;
    for (size_t i = 0; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            if (!p.empty() && mkdir(p.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
        if (i < path.size())
            p += path[i];
    }
    return true;
}

// Runs between unloading and loading the drivers on a reset, and after the models' init calls at
// start, so the drivers load onto freshly powered models.
void powerUpModels()
{
    sim_gpio_power_up();
    sim_eth_power_up();
    sim_led_power_up();
    sim_bootenv_power_up();
    sim_dsp_power_up();
    tdm_bus_power_up();
}

void watchdogLoop()
{
    while (g_running.load()) {
        // g_running is read again after the wait because sim_board_stop also ends it, and that
        // must not cause a reset.
        if (sim_wd_wait() && g_running.load())
            sim_board_reset("watchdog expired");
    }
}

sim_board_hooks hooks()
{
    std::lock_guard<std::mutex> g(g_hookLock);
    return g_hooks;
}

int ctlReset(int, char**, char* reply, size_t size)
{
    // The reset runs inside this call, so the count replied already includes it.
    sim_board_reset("ordered by control command");
    std::snprintf(reply, size, "resets=%u", g_resets.load());
    return 0;
}

int ctlResets(int, char**, char* reply, size_t size)
{
    std::snprintf(reply, size, "%u", g_resets.load());
    return 0;
}

int ctlWd(int, char**, char* reply, size_t size)
{
    sim_wd_describe(reply, size);
    return 0;
}

int ctlGpio(int, char**, char* reply, size_t size)
{
    std::snprintf(reply, size, "out=0x%08x dir=0x%08x en=0x%08x in=0x%08x id=0x%04x", sim_gpio_reg(SIM_GPIO_OUT),
                  sim_gpio_reg(SIM_GPIO_DIR), sim_gpio_reg(SIM_GPIO_EN), sim_gpio_reg(SIM_GPIO_IN),
                  sim_gpio_reg(SIM_GPIO_ID) & 0xFFFF);
    return 0;
}

// "inputs MASK VALUE" (hexadecimal): sets input bits, as a switch or a jumper would.
int ctlInputs(int argc, char** argv, char* reply, size_t size)
{
    if (argc != 3) {
        std::snprintf(reply, size, "usage: inputs MASK VALUE");
        return 1;
    }
    char *e1, *e2;
    unsigned long mask = std::strtoul(argv[1], &e1, 16), value = std::strtoul(argv[2], &e2, 16);
    // Both numbers must be used up to their end: "12g" stops at the g and is refused.
    if (*e1 || *e2 || mask > 0xFFFFFFFFul || value > 0xFFFFFFFFul) {
        std::snprintf(reply, size, "bad number");
        return 1;
    }
    sim_gpio_set_inputs((uint32_t)mask, (uint32_t)value);
    std::snprintf(reply, size, "in=0x%08x", sim_gpio_input_word());
    return 0;
}

int ctlPing(int, char**, char* reply, size_t size)
{
    std::snprintf(reply, size, "pong");
    return 0;
}

} // namespace

extern "C" {

int sim_board_start(const struct sim_board_config* cfg)
{
    // The folders are named root plus "/home" and so on, so an empty root would put them at the
    // top of the host's file system.
    if (!cfg || !cfg->root || !*cfg->root)
        return -1;
    g_root = cfg->root;
    {
        std::lock_guard<std::mutex> g(g_resetLock);
        g_booted = false;
    }
    for (const char* d : {"", "/home", "/home/http", "/etc", "/dev", "/sim", "/proc/driver"}) {
        if (!mkdirs(g_root + d)) {
            std::fprintf(stderr, "simboard: cannot create %s%s: %s\n", g_root.c_str(), d, std::strerror(errno));
            return -1;
        }
    }
    std::string sim = g_root + "/sim";
    if (sim_log_open(sim.c_str(), cfg->echoLog) != 0) {
        std::fprintf(stderr, "simboard: cannot open the logs in %s\n", sim.c_str());
        return -1;
    }
    sim_klog("board power-up (code %u)", cfg->boardCode);
    if (sim_linepage_open((sim + "/lines.page").c_str()) != 0)
        sim_klog("line devices: no answer page, every read is asked");
    if (sim_gpio_attach() != 0)
        sim_klog("bus: GPIO block already attached");
    sim_gpio_set_board_code(cfg->boardCode);
    sim_gpio_set_inputs(cfg->inputMask, cfg->inputValue);
    sim_wd_set_timeouts(cfg->wdFirstMs, cfg->wdTimeoutMs);
    if (sim_gpio_page_open((sim + "/gpio.page").c_str()) != 0)
        sim_klog("GPIO device: no toggle page, every watchdog pulse is a call");
    if (sim_bootenv_init((sim + "/flash.img").c_str()) != 0 || sim_physmem_init((sim + "/physmem.img").c_str()) != 0 ||
        sim_led_init((sim + "/led.page").c_str()) != 0 || sim_eth_init() != 0) {
        std::fprintf(stderr, "simboard: cannot set up the board's devices in %s\n", sim.c_str());
        return -1;
    }
    sim_ctl_register("ping", ctlPing);
    sim_ctl_register("reset", ctlReset);
    sim_ctl_register("resets", ctlResets);
    sim_ctl_register("wd", ctlWd);
    sim_ctl_register("gpio", ctlGpio);
    sim_ctl_register("inputs", ctlInputs);
    sim_dsp_init();
    if (sim_relay_init() != 0)
        sim_klog("relay: device not registered");
    tdm_bus_start();
    powerUpModels();
    sim_modules_init();
    // The sockets open last, so a client finds the models and drivers already up.
    if (sim_devsrv_start((sim + "/dev.sock").c_str()) != 0 || sim_ctl_start((sim + "/ctl.sock").c_str()) != 0) {
        std::fprintf(stderr, "simboard: cannot listen in %s: %s\n", sim.c_str(), std::strerror(errno));
        return -1;
    }
    // Set before the thread starts, else its loop could see false and end at once.
    g_running.store(true);
    g_watchdog = std::thread(watchdogLoop);
    return 0;
}

void sim_board_set_hooks(const struct sim_board_hooks* h)
{
    std::lock_guard<std::mutex> g(g_hookLock);
    g_hooks = h ? *h : sim_board_hooks{};
}

void sim_board_boot(void)
{
    std::lock_guard<std::mutex> g(g_resetLock);
    if (g_booted)
        return;
    sim_board_hooks h = hooks();
    if (h.boot) {
        h.boot(h.ctx);
        // Set only when a hook ran, so a call made before the hooks are set does not use up the
        // first boot.
        g_booted = true;
    }
}

void sim_board_reset(const char* reason)
{
    std::lock_guard<std::mutex> g(g_resetLock);
    sim_log_reset(reason);
    sim_board_hooks h = hooks();
    if (h.halt)
        h.halt(h.ctx);
    // The program is halted before its devices are released. The device locks cover the whole
    // driver reload and are dropped before the boot hook, whose program may open devices again.
    sim_kdev_lock_all();
    sim_kdev_release_all();
    sim_modules_exit();
    powerUpModels();
    sim_modules_init();
    sim_kdev_unlock_all();
    if (h.boot) {
        h.boot(h.ctx);
        g_booted = true;
    }
    // Counted last, so a changed count tells that the boot hook has returned.
    g_resets++;
}

unsigned sim_board_resets(void) { return g_resets.load(); }

void sim_board_stop(void)
{
    // The exchange lets only the first call join. The join comes before the teardown, so no
    // watchdog reset can run into it.
    if (g_running.exchange(false) && g_watchdog.joinable()) {
        sim_wd_wake();
        g_watchdog.join();
    }
    sim_ctl_stop();
    sim_devsrv_stop();
    sim_dsp_stop();
    sim_relay_stop();
    tdm_bus_stop();
    sim_kdev_lock_all();
    sim_kdev_release_all();
    sim_modules_exit();
    sim_kdev_unlock_all();
    sim_linepage_close();
    sim_klog("board power-down");
    sim_log_close();
}

// The pointer holds until the next sim_board_start assigns g_root.
const char* sim_board_root(void) { return g_root.c_str(); }

} // extern "C"
