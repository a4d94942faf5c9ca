// The console's tools and the command history.
#include "management/mnt_tools.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "management/mnt_cmd.h"
#include "management/mnt_maint.h"
#include "management/mnt_task.h"
#include "platform/config.h"
#include "platform/mt_print.h"
#include "platform/param_keys.h"

namespace {

[[maybe_unused]] void sleepUs(long us)
{
    struct timespec t = {us / 1000000L, (us % 1000000L) * 1000L};
    nanosleep(&t, nullptr);
}

} // namespace

i32 bt_tolower(i32 c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

u32 bt_hexatoi(const char* text)
{
    u32 v = 0;
    for (const char* p = text; *p; p++) {
        i32 c = bt_tolower((unsigned char)*p);
        if (c >= '0' && c <= '9')
            v += (u32)(c - '0');
        else if (c >= 'a' && c <= 'z')
            v += (u32)(c - 'a' + 10);
        else
            break;
        i32 n = (unsigned char)p[1];
        if (!n)
            break;
        n = bt_tolower(n);
        if (!((n >= '0' && n <= '9') || (n >= 'a' && n <= 'z')))
            break;
        v <<= 4;
    }
    return v;
}

void mnt_KstackProc(PAR_ARGUMENTS* args)
{
    if (args->argc < 1)
        return;
    const char* w = args->argv[0];
    if (w[0] == '!' && args->argc == 1) {
        const char* p = w + 1;
        if (*p < '0' || *p > '9')
            return;
        i32 n = 0;
        for (; *p >= '0' && *p <= '9' && n < 1000; p++)
            n = n * 10 + (*p - '0');
        char line[PAR_LINE_MAX + 1];
        line[0] = '\0';
        if (hist_get(&k_stack, n, line) > 0 && line[0]) {
            par_clear(args);
            memcpy(args->line, line, strlen(line) + 1);
            hist_cmd = 1;
        }
        return;
    }
    if (args->argc > 1 && strcmp(args->argv[1], "reset") == 0) {
        hist_init(&k_stack);
        return;
    }
    if (args->argc == 1)
        hist_print(&k_stack, mt_printf);
}

void mnt_ClearWebPw(PAR_ARGUMENTS*)
{
    mt_printf("Are you sure to clear Web Password? (y/n) : ");
    i32 k = mnt_WaitKey();
    mt_printf("%c\n\r", k < 0 ? ' ' : (char)k);
    if (k != 'y' && k != 'Y') {
        mt_printf("Operation is cancelled\n\r");
        return;
    }
    // The web server asks for no password while its check value is missing.
    ConfigSetParam(PAR_PWVAL, "");
    ConfigCommit();
    mt_printf("Web password cleared successfully\n\r");
}
