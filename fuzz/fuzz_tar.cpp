// A tar member of a merged firmware file as the installer unpacks it: the archive is written
// to a scratch board root and extracted into its /out folder. Whatever the headers say
// (names, links, long-name and pax records, sizes), nothing may appear outside /out; the
// harness looks after every run and stops on anything else in the root.
#include <dirent.h>
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "management/merge_file.h"
#include "fuzz/fuzz_root.h"
#include "platform/board_root.h"

namespace {

std::string g_fence; // the folder around the root: a link up one level lands here
std::string g_root;

int removeOne(const char* path, const struct stat*, int, struct FTW*)
{
    remove(path);
    return 0;
}

// The root holds the archive and /out alone and its fence the root alone, or an entry got
// out.
void checkFolder(const std::string& dir, const char* a, const char* b)
{
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        abort();
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && n != a && n != b) {
            fprintf(stderr, "entry outside the target folder: %s\n", n.c_str());
            __builtin_trap();
        }
    }
    closedir(d);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_root = FuzzBoardRoot("tar", {}, &g_fence);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 262144)
        return 0;
    std::string out = g_root + "/out";
    mkdir(out.c_str(), 0755);
    FILE* f = fopen((g_root + "/tar.in").c_str(), "wb");
    if (f == nullptr)
        return 0;
    if (size)
        fwrite(data, 1, size, f);
    fclose(f);
    MergeUntar("/tar.in", "/out");
    checkFolder(g_root, "tar.in", "out");
    checkFolder(g_fence, "root", "root");
    nftw(out.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
