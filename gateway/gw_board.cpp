/*
 * Opens the board's device files at start, keeps their descriptors in globals, and supplies the
 * millisecond sleep that spaces the opens. The open functions return nothing: a failed line, LED,
 * GPIO or boot-environment device is reported on the console and leaves a negative descriptor,
 * which users have to test for. OpenDeviceDriver runs the line, LED and GPIO opens in turn, while
 * VEXA_InitDev separately opens the boot environment and then maps the register window.
 */
#include "gateway/gw_board.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>

#include "gateway/gw_globals.h"
#include "gateway/gw_startup.h"
#include "platform/board_dev.h"
#include "platform/mt_print.h"

char g_REVISION_DATE[20];
char g_ascMSPCode[32];
char g_ascSPUCode[32];
char g_ascT38Code[32];
char sysupstring[50];
static int g_fdPhysRegs = -1;          // /dev/mem, negative when not open
static void* g_basePhysRegs = nullptr; // the 2 MB register window at 0x10000000, or none

namespace {

constexpr u32 kRegWindowPhys = 0x10000000;
constexpr size_t kRegWindowSize = 0x200000;

int openDevice(const char* path) { return brd_open(path, O_RDWR | O_NONBLOCK); }

} // namespace

void msleep(u32 ms)
{
    if (ms == 0)
        return;
    // Whole seconds apart: the nanoseconds must stay below one second (and within a 32-bit
    // long) for any ms.
    struct timespec ts;
    // 2500 ms becomes 2 s and 500000000 ns.
    ts.tv_sec = (time_t)(ms / 1000u);
    ts.tv_nsec = (long)(ms % 1000u) * 1000000L;
    // nanosleep writes the time still to go back into ts, so a sleep broken by a signal continues
    // with the rest instead of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void Board_SetGlobalVar()
{
    memset(g_UTIL_NAME, 0, sizeof g_UTIL_NAME);
    memset(g_TRACE_VERSION, 0, sizeof g_TRACE_VERSION);
    snprintf(g_REVISION_DATE, sizeof g_REVISION_DATE, "%s", "02 APR 2011");
    memset(g_ascMSPCode, 0, sizeof g_ascMSPCode);
    memset(g_ascSPUCode, 0, sizeof g_ascSPUCode);
    memset(g_ascT38Code, 0, sizeof g_ascT38Code);
}

void OpenPebDevDriver(u8 fourLines)
{
    struct Line {
        int* fd;
        const char* path;
        const char* name;
    };
    static const Line kLines[ISDN_MAX_LINES] = {
        {&isacmod1, "/dev/isacmod1", "PEB1"},
        {&isacmod2, "/dev/isacmod2", "PEB2"},
        {&isacmod3, "/dev/isacmod3", "PEB3"},
        {&isacmod4, "/dev/isacmod4", "PEB4"},
    };
    // With fourLines 0 only the first two devices are opened and the other two descriptors keep
    // their values.
    int count = fourLines ? ISDN_MAX_LINES : 2;
    for (int i = 0; i < count; i++) {
        if (i > 0)
            msleep(10);
        *kLines[i].fd = openDevice(kLines[i].path);
        if (*kLines[i].fd < 0)
            mt_printf("device%s file open fail !!! \r\n", kLines[i].name);
    }
}

void OpenLedDevDriver()
{
    devled = openDevice("/dev/devled");
    if (devled < 0)
        mt_printf("################deviceLED file open fail !!! \r\n");
}

void OpenGpioDevDriver()
{
    devgpio = openDevice("/dev/devgpio");
    if (devgpio < 0) {
        mt_printf("deviceGPIO file open fail !!! \r\n");
        return;
    }
    // Needs the open descriptor, hence the return above on failure.
    brd_ioctl(devgpio, GPIO_EN_REG, 0);
}

void OpenDeviceDriver()
{
    OpenPebDevDriver(1);
    msleep(10);
    OpenLedDevDriver();
    msleep(10);
    OpenGpioDevDriver();
}

i32 CreateUartSvcThread() { return 0; }

void VEXA_InitDev()
{
    mt_printf("env device file open\r\n");
    devBootEnv = openDevice("/dev/bootenv");
    // Without the boot environment the function ends here, and the register window stays unmapped
    // as well.
    if (devBootEnv < 0) {
        mt_printf("open fail! err=%d\n\r", devBootEnv);
        return;
    }
    mt_printf("BOOT ENV open SUCCESS!\r\n");
    g_fdPhysRegs = openDevice("/dev/mem");
    if (g_fdPhysRegs >= 0) {
        g_basePhysRegs = brd_mmap_phys(g_fdPhysRegs, kRegWindowPhys, kRegWindowSize, PROT_READ | PROT_WRITE);
    }
}
