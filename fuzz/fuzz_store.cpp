// The parameter store's two files as they may lie on a damaged or forged flash: the input is
// split into the two copies, the store loads them (validation, choice of the newer copy,
// repair of the other) and every record is then read back by index and by name.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzz_root.h"
#include "platform/board_root.h"
#include "platform/config.h"

namespace {

std::string g_root;

void WriteFile(const std::string& path, const uint8_t* data, size_t n)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    if (n)
        fwrite(data, 1, n, f);
    fclose(f);
}

// A store as the tests fill it, both copies written, in the harness's input form.
void WriteSeed(const char* out)
{
    ConfigParamInit();
    const char* kv[][2] = {{"IF0IPADDRESS", "10.10.10.253"}, {"IF0NETMASK", "255.255.255.0"},
                           {"RAVNIP", "10.10.10.2"},         {"MNTPASSWORD", "quvan"},
                           {"PKTMACKEY", "4B56584D"},        {"RESET_CNT", "2"},
                           {"RESET_01", "watchdog"},         {"FTPUSER", "user"}};
    for (auto& p : kv)
        ConfigSetParam(p[0], p[1]);
    ConfigCommit();
    ConfigSetParam("RESET_CNT", "3");
    ConfigCommit();
    std::string files[2];
    for (int i = 0; i < 2; ++i) {
        FILE* f = fopen(brd_path(i == 0 ? "/home/config1" : "/home/config2").c_str(), "rb");
        if (f == nullptr)
            abort();
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof b, f)) > 0)
            files[i].append(b, n);
        fclose(f);
    }
    FILE* f = fopen(out, "wb");
    if (f == nullptr)
        abort();
    u8 len[2] = {(u8)(files[0].size() >> 8), (u8)files[0].size()};
    fwrite(len, 1, 2, f);
    fwrite(files[0].data(), 1, files[0].size(), f);
    fwrite(files[1].data(), 1, files[1].size(), f);
    fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_root = FuzzBoardRoot("store", {"/home"});
    if (const char* out = getenv("VEXA_FUZZ_SEED_OUT")) {
        WriteSeed(out);
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The first two bytes give the length of the first copy; the rest is the second.
    size_t first = (size_t)((data[0] << 8) | data[1]);
    data += 2;
    size -= 2;
    if (first > size)
        first = size;
    WriteFile(brd_path("/home/config1"), data, first);
    WriteFile(brd_path("/home/config2"), data + first, size - first);
    ConfigParamInit();
    char name[256], value[256];
    for (int i = 0; i < 300; ++i) {
        if (ConfigGetParamName(i, name, sizeof name) != CONFIG_OK)
            break;
        ConfigGetParam(name, value, sizeof value);
    }
    u32 total = 0, used = 0;
    ConfigGetInfo(&total, &used);
    return 0;
}
