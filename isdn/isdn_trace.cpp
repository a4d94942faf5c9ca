#include "isdn/isdn_trace.h"

#include <pthread.h>
#include <ctime>

#include "management/download.h"

// The trace flags belong to the platform's trace module; until it is linked in they read as
// clear.
extern u8 tr_l1_Flag __attribute__((weak));
extern u8 tr_l2_Flag __attribute__((weak));

u8 ISDN_TraceL1()
{
    return &tr_l1_Flag != nullptr && tr_l1_Flag != 0;
}

u8 ISDN_TraceL2()
{
    return &tr_l2_Flag != nullptr && tr_l2_Flag != 0;
}

u8 ISDN_Downloading()
{
    return g_bDownloading;
}

void ISDN_NameThread(const char* name)
{
    pthread_setname_np(pthread_self(), name);
}

void ISDN_SleepNs(long ns)
{
    timespec ts{ns / 1000000000L, ns % 1000000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}
