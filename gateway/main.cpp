// gwapp's start-up, as far as the board is brought up yet: the LED and GPIO devices, the
// GPIO outputs, the board identification, and the 10 ms main loop that keeps the hardware
// watchdog pulsed (the line toggles on every third tick).
#include <fcntl.h>
#include <time.h>

#include <cstdio>

#include "gateway/gw_globals.h"
#include "platform/board_dev.h"

namespace {

constexpr unsigned long kGpioEnReg = 0x50;
constexpr unsigned long kGpioWdogHigh = 0x51;
constexpr unsigned long kGpioWdogLow = 0x52;
constexpr size_t kReadBoardId = 16;

void sleepTick(timespec& next)
{
    next.tv_nsec += 10 * 1000 * 1000;
    if (next.tv_nsec >= 1000000000L) {
        next.tv_nsec -= 1000000000L;
        next.tv_sec++;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
    }
}

} // namespace

int main()
{
    devled = brd_open("/dev/devled", O_RDWR | O_NONBLOCK);
    devgpio = brd_open("/dev/devgpio", O_RDWR | O_NONBLOCK);
    if (devgpio < 0)
        std::printf("devgpio file open fail !!! \r\n");
    brd_ioctl(devgpio, kGpioEnReg, 0);

    // Cleared first: a buffer that starts with "EMAC" would read the Ethernet controller.
    u8 id[4] = {0, 0, 0, 0};
    brd_read(devgpio, id, sizeof id, kReadBoardId);
    std::printf("Board identification : %u\r\n", id[0]);
    std::fflush(stdout);

    u32 pulses = 0;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        TimeCountInterval++;
        if (TimeCountInterval % 3 == 0) {
            pulses++;
            brd_ioctl(devgpio, (pulses & 1) ? kGpioWdogLow : kGpioWdogHigh, 0);
        }
        std::fflush(stdout);
        sleepTick(next);
    }
}
