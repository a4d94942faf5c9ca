// Where a program of the build tree lies as seen from the running program.
#ifndef VEXA_SIM_EXE_PATH_H
#define VEXA_SIM_EXE_PATH_H

#include <unistd.h>

#include <climits>
#include <string>

// rel taken from the folder of the running program (e.g. "/../sim/simboard"), or fallback
// when the running program's path cannot be read.
inline std::string sim_exe_relative(const char* rel, const char* fallback)
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return fallback;
    buf[n] = 0;
    std::string self = buf;
    return self.substr(0, self.rfind('/')) + rel;
}

#endif
