// simboard's stand-in for the line driver's GPIO device, until that driver is loaded on the
// board: the same requests on the same GPIO block, through the bus.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "sim/sim_bus.h"
#include "sim/sim_gpio_model.h"
#include "sim/sim_kdev.h"
#include "sim/sim_log.h"
#include "sim/sim_modules.h"

namespace {

// Requests on the device become word reads and writes on the simulated bus, so the GPIO model
// carries out their effects, such as watchdog toggles and the line chips' reset. Open, release and
// write do nothing and keep no state per file. sim_modules_init puts the operations into the
// character-device table, and sim_modules_exit takes them out again.
constexpr unsigned kMajor = 245;
constexpr const char* kName = "devgpio";

uint32_t rd(uint32_t off) { return sim_bus_read(SIM_GPIO_BASE + off, 4); }
void wr(uint32_t off, uint32_t v) { sim_bus_write(SIM_GPIO_BASE + off, v, 4); }
// The model acts on bits that differ from the word before, so setting a bit that is already high
// changes nothing there: 0x51 twice in a row counts as one toggle.
void setBits(uint32_t off, uint32_t bits) { wr(off, rd(off) | bits); }
void clearBits(uint32_t off, uint32_t bits) { wr(off, rd(off) & ~bits); }

int gpioOpen(void*) { return 0; }
int gpioRelease(void*) { return 0; }
long gpioWrite(void*, const char*, size_t) { return 0; }

long gpioRead(void*, char* ubuf, size_t count)
{
    uint8_t head[4];
    sim_user_copy_from(head, ubuf, sizeof head); // zeros when unreadable
    // The buffer's own first bytes choose the answer before count is looked at, so a 16-byte read
    // that starts with EMAC gets the controller's register 0.
    if (std::memcmp(head, "EMAC", 4) == 0) {
        uint32_t v = sim_bus_read(SIM_EMAC_BASE, 4);
        sim_user_copy_to(ubuf, &v, sizeof v);
    } else if (count == 16) {
        // Code 12 stands in the register as 0xC00; shifted right by 8 and masked it gives 12. One
        // byte is stored although 16 were asked for.
        uint8_t id = (uint8_t)((sim_bus_read(SIM_GPIO_BASE + SIM_GPIO_ID, 2) >> 8) & 0xF);
        sim_user_copy_to(ubuf, &id, 1);
    } else {
        uint32_t v = rd(SIM_GPIO_IN);
        sim_user_copy_to(ubuf, &v, sizeof v);
    }
    // The result is 0 even when data was stored; the caller finds it in the buffer.
    return 0;
}

long gpioIoctl(void*, unsigned int cmd, unsigned long)
{
    switch (cmd) {
    case 0x50:
        setBits(SIM_GPIO_DIR, 0xF8C0);
        // 0x90C0 has bits 6 and 7 but not 11: the pulse line goes high and the line chips leave
        // reset, while the watchdog's off bit stays as it was.
        setBits(SIM_GPIO_OUT, 0x90C0);
        setBits(SIM_GPIO_EN, 1);
        sim_klog("GPIO_EN_REG ");
        break;
    case 0x51:
        setBits(SIM_GPIO_OUT, 1u << 6);
        break;
    case 0x52:
        clearBits(SIM_GPIO_OUT, 1u << 6);
        break;
    case 0x53:
        setBits(SIM_GPIO_OUT, 1u << 11);
        break;
    case 0x54:
        clearBits(SIM_GPIO_OUT, 1u << 11);
        break;
    case 0x55:
        setBits(SIM_GPIO_DIR, 1u << 7);
        clearBits(SIM_GPIO_OUT, 1u << 7);
        sim_klog("GPIO_PP_RESET ");
        break;
    case 0x56:
        setBits(SIM_GPIO_DIR, 1u << 7);
        setBits(SIM_GPIO_OUT, 1u << 7);
        sim_klog("GPIO_PP_SET ");
        break;
    default:
        break; // no effect, as on the driver
    }
    return 0;
}

const sim_kdev_ops kOps = {gpioOpen, gpioRelease, gpioRead, gpioWrite, gpioIoctl};

} // namespace

extern "C" {

int sim_gpio_dev_register(void) { return sim_kdev_register(kMajor, kName, &kOps, nullptr); }

void sim_gpio_dev_unregister(void) { sim_kdev_unregister(kMajor, kName); }

// Weak, so a strong definition of the same name elsewhere in the program takes its place at link
// time.
__attribute__((weak)) void sim_modules_init(void)
{
    if (sim_gpio_dev_register() == 0)
        sim_klog("REGISTER device %s OK ", "GPIO");
}

__attribute__((weak)) void sim_modules_exit(void)
{
    sim_gpio_dev_unregister();
    sim_klog("UNREGISTER %s OK", kName);
}

} // extern "C"
