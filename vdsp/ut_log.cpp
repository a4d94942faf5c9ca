#include "vdsp/ut_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "vdsp/ut_util.h"

volatile u8 aucSeverity_g[UT_MOD_COUNT] = {6, 6, 6, 6, 6, 6};
SSem pstDebugSem_g = nullptr;

namespace {

// Serialises changes of the severity table before the library's log is started (the
// application sets its own entry at start-up); readers take no lock (byte stores).
std::mutex& debugLock()
{
    static std::mutex m;
    return m;
}

// Holds the library's debug semaphore once the log is started, the start-up lock before.
class DebugGuard {
public:
    DebugGuard() : sem_(pstDebugSem_g)
    {
        if (sem_)
            UT_SemWait(sem_, UT_WAIT_FOREVER);
        else
            debugLock().lock();
    }
    ~DebugGuard()
    {
        if (sem_)
            UT_SemPost(sem_);
        else
            debugLock().unlock();
    }
    DebugGuard(const DebugGuard&) = delete;
    DebugGuard& operator=(const DebugGuard&) = delete;

private:
    SSem sem_;
};

void printLine(const char* format, va_list ap)
{
    char line[UT_LOG_MAX_LINE + 1];
    int n = vsnprintf(line, sizeof line, format, ap);
    if (n < 0 || n > UT_LOG_MAX_LINE)
        return;
    // one output call per line, so lines of different threads never interleave
    fwrite(line, 1, (size_t)n, stdout);
}

struct Preset {
    u8 api, engine, transport, util;
};

const Preset kPresets[7] = {
    {6, 6, 6, 6}, // library silent
    {1, 6, 6, 6}, // API traces
    {1, 3, 6, 6}, // API traces and engine message dumps
    {1, 1, 6, 6}, // API and engine traces
    {1, 1, 1, 6}, // API, engine and transport traces
    {1, 6, 6, 1}, // API and utility traces
    {1, 1, 1, 1}, // all library traces
};

} // namespace

i32 UT_InitLog()
{
    if (!pstDebugSem_g)
        pstDebugSem_g = UT_SemInit(1);
    return 0;
}

i32 UT_CloseLog()
{
    SSem s = pstDebugSem_g;
    pstDebugSem_g = nullptr;
    UT_SemDestroy(s);
    return 0;
}

void UT_VxLog(u32, u32, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    printLine(format, ap);
    va_end(ap);
}

void UT_ErrorLog(u32, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    printLine(format, ap);
    va_end(ap);
}

void UT_SetDebugLevel(u8 preset, u8 level)
{
    DebugGuard g;
    if (preset < 7) {
        aucSeverity_g[UT_MOD_API] = kPresets[preset].api;
        aucSeverity_g[UT_MOD_ENGINE] = kPresets[preset].engine;
        aucSeverity_g[UT_MOD_TRANSPORT] = kPresets[preset].transport;
        aucSeverity_g[UT_MOD_UTIL] = kPresets[preset].util;
        aucSeverity_g[UT_MOD_PRESET] = level;
    } else if (preset == 7) {
        if (level == 6) {
            aucSeverity_g[UT_MOD_APP] = 6;
            UT_VxLog(UT_MOD_APP, 6, " [FALSE]\n");
        } else if (level == 1) {
            aucSeverity_g[UT_MOD_APP] = 1;
            UT_VxLog(UT_MOD_APP, 6, " [TRUE]\n");
        }
    }
}
