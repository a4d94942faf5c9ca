/*
 * Gives the ISDN threads their trace switches, the download state, bounded console output and a
 * sleep.
 */
#include "isdn/isdn_trace.h"

#include <cstdio>
#include <ctime>

#include "platform/board_state.h"
#include "platform/mt_print.h"
#include "platform/trace_flags.h"

u8 ISDN_TraceL1() { return tr_l1_Flag != 0; }

u8 ISDN_TraceL2() { return tr_l2_Flag != 0; }

u8 ISDN_Downloading() { return g_bDownloading; }

void ISDN_TraceVPrint(const char* format, va_list ap)
{
    char text[256];
    vsnprintf(text, sizeof text, format, ap);
    mt_printf("%s", text);
}

void ISDN_SleepNs(long ns)
{
    timespec ts{ns / 1000000000L, ns % 1000000000L};
    // A signal ends nanosleep early; the remainder it writes back is slept next.
    while (nanosleep(&ts, &ts) != 0) {
    }
}
