#include "gateway/gw_reset.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/board_clock.h"
#include "platform/board_services.h"
#include "platform/config.h"
#include "platform/mt_print.h"
#include "platform/param_keys.h"

void (*g_pfnGwRestartWait)() = GW_WaitForWatchdogReset;

void GW_WaitForWatchdogReset()
{
    WatchdogRestartPending();
    g_bWatchdog = 0;
    for (;;)
        pause();
}

void reset_gw(const char* reason)
{
    if (!reason)
        reason = "";
    struct timeval tv;
    brd_gettimeofday(&tv);
    time_t now = tv.tv_sec;
    char when[32];
    if (!ctime_r(&now, when))
        snprintf(when, sizeof when, "%-24s\n", "?");
    char entry[150];
    // The time text is 24 characters; its line feed becomes two blanks.
    snprintf(entry, sizeof entry, "%-24.24s  %s", when, reason);
    mt_printf("  Current Time : %-24.24s", when);

    char cnt[72];
    i32 d = 0;
    if (ConfigGetParam(PAR_RESET_CNT, cnt, sizeof cnt) == CONFIG_OK) {
        mt_printf("   Reset Count :  %s\r\n", cnt);
        d = cnt[0] && cnt[1] ? cnt[1] - '0' : 0;
    } else {
        mt_printf("   Reset Count :  00 \r\n");
    }
    if (d > 4)
        d = 0;
    if (d >= 0) {
        char key[16], next[4];
        snprintf(key, sizeof key, "RESET_0%d", d + 1);
        ConfigSetParam(key, entry);
        if (d < 4)
            snprintf(next, sizeof next, "0%d", d + 1);
        else
            snprintf(next, sizeof next, "00");
        ConfigSetParam(PAR_RESET_CNT, next);
    }
    ConfigCommit();
    WatchdogPulse(1);
    mt_printf("reset_gw called[%s] ~~~~\n", reason);
    // Pulsing off for good: a later WatchdogEnable of another thread (an ARP wait, a shell
    // command) must not bring it back and cancel the reset decided here.
    WatchdogRestartPending();
    g_pfnGwRestartWait();
}
