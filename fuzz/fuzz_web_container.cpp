// A web-file container as a download or an upload delivers it: the reader unpacks it into a
// scratch board root's /home/http. Entry names must stay inside that folder.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "management/web_files.h"
#include "platform/board_root.h"

namespace {
std::string g_root;

// What the last container left in the folder goes, so that runs do not pile files up.
void EmptyWebFolder() {
    std::string dir = g_root + "/home/http";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") unlink((dir + "/" + n).c_str());
    }
    closedir(d);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A scratch board root under TMPDIR (the run script points it into the build folder).
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vexa-fuzz-web-XXXXXX";
    const char* d = mkdtemp(&tmpl[0]);
    if (d == nullptr) abort();
    g_root = d;
    brd_set_root(g_root);
    mkdir((g_root + "/home").c_str(), 0755);
    mkdir((g_root + "/home/http").c_str(), 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    std::string path = brd_path("/home/webin.bin");
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    if (size) fwrite(data, 1, size, f);
    fclose(f);
    _HttpCommonHtmlProcess("/home/webin.bin");
    EmptyWebFolder();
    return 0;
}
