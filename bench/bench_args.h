// The command line of a benchmark program: "--help" (or "-h") prints its usage and ends it,
// an unknown option or a word it does not take is refused with the usage, and an optional
// count is read whole (a word that is not a positive number is refused, not read as 0).
#ifndef VEXA_BENCH_BENCH_ARGS_H
#define VEXA_BENCH_BENCH_ARGS_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Returns the count given as the only word, or def without one; exits 0 after --help and 2
// on anything else. A program without a count passes def = 0 and gets 0 back.
inline long BenchArgs(int argc, char** argv, const char* usage, long def)
{
    long count = def;
    int words = 0;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        char* end = nullptr;
        long v = a[0] != '-' && def > 0 ? std::strtol(a, &end, 10) : 0;
        if (a[0] == '-' || def <= 0 || words > 0 || end == a || *end != '\0' || v < 1) {
            std::fprintf(stderr, "%s: %s '%s'\n%s", argv[0], a[0] == '-' ? "unknown option" : "unexpected word", a,
                         usage);
            std::exit(2);
        }
        count = v;
        words++;
    }
    return count;
}

#endif
