// The simulated board's kernel log and reset log.
#include "sim/sim_log.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace {
// Guards everything below; put() and sinceStart() expect the caller to hold it.
std::mutex g_lock;
FILE* g_klog = nullptr;
FILE* g_reset = nullptr;
int g_echo = 0;
timespec g_start{};
// Kept between calls, so a line that arrives in several raw pieces is stamped once, at its first
// character.
bool g_atLineStart = true;

double sinceStart()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 5.9 s to 7.1 s gives 2 - 0.8 = 1.2.
    return (double)(now.tv_sec - g_start.tv_sec) + (double)(now.tv_nsec - g_start.tv_nsec) / 1e9;
}

// Writes text, stamping each line as the kernel log does.
void put(const char* text)
{
    for (const char* p = text; *p; p++) {
        if (g_atLineStart) {
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "[%10.6f] ", sinceStart());
            if (g_klog)
                std::fputs(stamp, g_klog);
            if (g_echo)
                std::fputs(stamp, stderr);
            g_atLineStart = false;
        }
        if (g_klog)
            std::fputc(*p, g_klog);
        if (g_echo)
            std::fputc(*p, stderr);
        if (*p == '\n')
            g_atLineStart = true;
    }
    // Flushed after each text, so the file is current even if the process dies.
    if (g_klog)
        std::fflush(g_klog);
}
} // namespace

extern "C" {

int sim_log_open(const char* dir, int echo)
{
    std::lock_guard<std::mutex> g(g_lock);
    clock_gettime(CLOCK_MONOTONIC, &g_start);
    g_echo = echo;
    std::string d = dir ? dir : ".";
    // A repeated open keeps the files already open but restarts the stamps from zero. The "e"
    // keeps the descriptor out of programs started later.
    if (!g_klog)
        g_klog = std::fopen((d + "/kernel.log").c_str(), "ae");
    if (!g_reset)
        g_reset = std::fopen((d + "/resets.log").c_str(), "ae");
    return g_klog && g_reset ? 0 : -1;
}

void sim_log_close(void)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_klog)
        std::fclose(g_klog);
    if (g_reset)
        std::fclose(g_reset);
    g_klog = g_reset = nullptr;
}

void sim_klog_raw(const char* text)
{
    if (!text)
        return;
    std::lock_guard<std::mutex> g(g_lock);
    put(text);
}

void sim_klog(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(g_lock);
    // Ends a raw line still unfinished, so this message starts on a stamped line of its own.
    if (!g_atLineStart)
        put("\n");
    put(buf);
    // n is the length before truncation: a 1500-character text leaves its last character at
    // buf[1022]. An empty text still gives a stamped blank line.
    if (n <= 0 || buf[(n < (int)sizeof buf ? n : (int)sizeof buf - 1) - 1] != '\n')
        put("\n");
}

void sim_log_reset(const char* reason)
{
    char when[64];
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm t;
    gmtime_r(&now.tv_sec, &t);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &t);
    // Must come before the lock below: sim_klog takes g_lock itself, and the mutex is not
    // recursive.
    sim_klog("board reset: %s", reason ? reason : "");
    std::lock_guard<std::mutex> g(g_lock);
    if (g_reset) {
        std::fprintf(g_reset, "%s %.3f reset: %s\n", when, sinceStart(), reason ? reason : "");
        std::fflush(g_reset);
    }
}

} // extern "C"
