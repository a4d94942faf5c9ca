// A container as a download or an upload delivers it: the reader unpacks it into a scratch
// board root, web files (_HttpCommonHtmlProcess) into /home/http or, built with
// FUZZ_PROMPT, voice prompts (QEVPromptProcess) into /nand1/ppt/<sub type>. Entry names
// must stay inside that folder: after every run the harness walks the whole scratch tree
// (inside a fence folder, where a name climbing out of the root would land) and stops on
// anything outside the target folder but the container itself.
//
// Prompt input: byte 0 (its low two bits: the sub type), then the container. Web input: the
// container.
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "management/web_files.h"
#include "fuzz/fuzz_root.h"
#include "platform/board_root.h"

namespace {

std::string g_fence;
std::string g_root;
std::string g_target;            // host path of this run's target folder
std::set<std::string> g_allowed; // the tree's own folders and the container

int checkOne(const char* path, const struct stat*, int, struct FTW*)
{
    std::string p = path;
    bool inside = p.size() > g_target.size() && p.compare(0, g_target.size() + 1, g_target + "/") == 0;
    if (!inside && g_allowed.count(p) == 0) {
        fprintf(stderr, "entry outside the target folder: %s\n", path);
        __builtin_trap();
    }
    return 0;
}

int removeInside(const char* path, const struct stat*, int, struct FTW* w)
{
    if (w->level > 0)
        remove(path);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const auto dirs = {"/home",        "/home/http",   "/nand1",       "/nand1/ppt",
                       "/nand1/ppt/0", "/nand1/ppt/1", "/nand1/ppt/2", "/nand1/ppt/3"};
    g_root = FuzzBoardRoot("container", dirs, &g_fence);
    g_allowed = {g_fence, g_root};
    for (const char* dir : dirs)
        g_allowed.insert(g_root + dir);
    g_allowed.insert(g_root + "/home/in.bin");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
#ifdef FUZZ_PROMPT
    if (size < 1 || size > 65536)
        return 0;
    int sub = data[0] & 3;
    data++;
    size--;
    g_target = g_root + "/nand1/ppt/" + std::to_string(sub);
#else
    if (size > 65536)
        return 0;
    g_target = g_root + "/home/http";
#endif
    FILE* f = fopen(brd_path("/home/in.bin").c_str(), "wb");
    if (f == nullptr)
        return 0;
    if (size)
        fwrite(data, 1, size, f);
    fclose(f);
#ifdef FUZZ_PROMPT
    QEVPromptProcess(sub, "/home/in.bin");
#else
    _HttpCommonHtmlProcess("/home/in.bin");
#endif
    nftw(g_fence.c_str(), checkOne, 16, FTW_PHYS);
    // What the container left goes, so that runs do not pile files up.
    nftw(g_target.c_str(), removeInside, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
