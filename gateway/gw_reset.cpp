// Recorded restart with its reset history.
#include "gateway/gw_reset.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "gateway/gw_service.h"
#include "platform/board_services.h"
#include "platform/config.h"
#include "platform/mt_print.h"

void reset_gw(const char* reason)
{
    if (reason == nullptr)
        reason = "";
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t t = tv.tv_sec;
    char when[32];
    struct tm tmv;
    if (localtime_r(&t, &tmv) == nullptr || asctime_r(&tmv, when) == nullptr)
        snprintf(when, sizeof when, "%s", "?");
    when[strcspn(when, "\n")] = '\0';
    char entry[150];
    snprintf(entry, sizeof entry, "%-24s  %s", when, reason);
    mt_printf("  Current Time : %-24s\n", when);

    char cnt[16] = "";
    int d = 0;
    if (ConfigGetParam("RESET_CNT", cnt, sizeof cnt) == CONFIG_OK && cnt[0] != '\0') {
        mt_printf("   Reset Count :  %s\r\n", cnt);
        d = cnt[1] - '0';
    } else {
        mt_printf("   Reset Count :  00 \r\n");
    }
    if (d > 4)
        d = 0;
    if (d >= 0) {
        char key[16];
        snprintf(key, sizeof key, "RESET_0%d", d + 1);
        ConfigSetParam(key, entry);
        char next[4];
        snprintf(next, sizeof next, "0%d", d == 4 ? 0 : d + 1);
        ConfigSetParam("RESET_CNT", next);
    }
    ConfigCommit();
    WatchdogPulse(1);
    mt_printf("reset_gw called[%s] ~~~~\n", reason);
    printf("reset_gw called[%s] ~~~~\n", reason);
    fflush(stdout);
    g_bWatchdog = 0;
    g_pfnGwRestartWait();
}
