// Parameter store figures on the store a running board has (every key of the table with a
// typical value, about 60): gets, sets and commits per second and bytes written per commit.
// Runs in its own board root under $TMPDIR (or /tmp), removed at the end.
#include "bench/bench_args.h"
#include "platform/board_root.h"
#include "platform/config.h"
#include "platform/param_keys.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

double Seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Bytes this process handed to write calls so far (the kernel's per-process count).
long long WrittenBytes()
{
    FILE* f = std::fopen("/proc/self/io", "r");
    if (!f)
        return -1;
    char line[128];
    long long v = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "wchar: %lld", &v) == 1)
            break;
    std::fclose(f);
    return v;
}

// A typical value for a key of the table.
std::string TypicalValue(const ParKeyInfo& k)
{
    if (k.defaultValue)
        return k.defaultValue;
    switch (k.form) {
    case PAR_FORM_YESNO:
        return "NO";
    case PAR_FORM_CHOICE:
        return std::string(k.choices, std::strcspn(k.choices, "|"));
    case PAR_FORM_DOTTED:
        return "192.168.100.253";
    case PAR_FORM_DECIMAL:
        return "12345";
    case PAR_FORM_MAC_HEX:
        return "001a2b3c4d5e";
    case PAR_FORM_MAC_COLON:
        return "00:1a:2b:3c:4d:5e";
    case PAR_FORM_HEX4:
        return "0003";
    case PAR_FORM_HEX8:
        return "4B56584D";
    case PAR_FORM_BITS6:
        return "101110";
    case PAR_FORM_BITS8:
        return "00000000";
    case PAR_FORM_DIGITS2:
        return "02";
    case PAR_FORM_RESETLOG:
        return "Mon Dec 21 20:32:02 2026  Restart by console";
    case PAR_FORM_TEXT:
        return "vexa_app_v2.17.bin";
    }
    return "x";
}

} // namespace

int main(int argc, char** argv)
{
    BenchArgs(argc, argv,
              "usage: config_bench\n"
              "  Parameter store figures with every key set: gets, sets and commits per second, bytes\n"
              "  written per commit. Runs in a board root of its own under $TMPDIR (or /tmp).\n",
              0);
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vexa-config-bench-XXXXXX";
    std::vector<char> dir(tmpl.begin(), tmpl.end());
    dir.push_back('\0');
    if (!mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    brd_set_root(dir.data());
    ConfigParamInit();

    std::vector<std::string> keys;
    for (u32 i = 0; i < g_nParKeys; ++i) {
        ConfigSetParam(g_aParKeys[i].name, TypicalValue(g_aParKeys[i]).c_str());
        keys.push_back(g_aParKeys[i].name);
    }
    const char* extra[] = {"IF0IPADDRESS_B", "UPGR_LAST", "WEBLANG", "CONSOLE_TIMEOUT"};
    for (const char* e : extra) {
        ConfigSetParam(e, "some value");
        keys.push_back(e);
    }
    ConfigCommit();
    u32 total = 0, used = 0;
    ConfigGetInfo(&total, &used);
    std::printf("store: %zu keys, %u of %u bytes used\n", keys.size(), used, total);

    // Gets, spread over all keys (the last keys of the list are the slowest to find).
    const int kGets = 400000;
    char buf[128];
    int found = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kGets; ++i)
        found += ConfigGetParam(keys[static_cast<size_t>(i) % keys.size()].c_str(), buf, sizeof buf) == CONFIG_OK;
    double s = Seconds(t0);
    std::printf("get:    %10.0f ops/s (%d found)\n", kGets / s, found);

    // Sets that change a value each time (delete and append in the RAM image).
    const int kSets = 200000;
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kSets; ++i)
        ConfigSetParam(keys[static_cast<size_t>(i) % keys.size()].c_str(), (i & 1) ? "10.10.10.2" : "10.10.10.3");
    s = Seconds(t0);
    std::printf("set:    %10.0f ops/s\n", kSets / s);

    // Commits of one changed key each (write, flush to the medium, reload).
    const int kCommits = 300;
    long long w0 = WrittenBytes();
    t0 = std::chrono::steady_clock::now();
    int failed = 0;
    for (int i = 0; i < kCommits; ++i) {
        ConfigSetParam("RESETCOUNT", (i & 1) ? "0001" : "0002");
        failed += ConfigCommit() != 0;
    }
    s = Seconds(t0);
    long long w1 = WrittenBytes();
    std::printf("commit: %10.0f ops/s (%d failed)\n", kCommits / s, failed);
    if (w0 >= 0 && w1 >= 0)
        std::printf("bytes written per commit: %lld\n", (w1 - w0) / kCommits);

    brd_set_root("");
    nftw(
        dir.data(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
    return failed ? 1 : 0;
}
