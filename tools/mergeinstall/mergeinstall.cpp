// mergeinstall: installs a merged firmware file on the board whose root VEXA_ROOT names,
// through the board's own installer (DeMergeFile), as a finished download would. Prints the
// installer's console text, then "result N" (1 installed, 0 failed, -2 board issue).
//
//   mergeinstall [--issue N] [--remove] [--dir DIR] FILE
//
// FILE and DIR are board paths (DIR defaults to "/home/http"); --issue is the board issue
// the installer checks against (default 0); --remove removes FILE afterwards. Run it in the
// board's network namespace, so that script members run there.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "gateway/gw_startup.h"
#include "management/merge_file.h"
#include "platform/li_print.h"

namespace {
void drain()
{
    u8 buf[LI_PRN_MSG_MAX];
    int n;
    while ((n = LI_GetStringPrn(0, buf)) > 0)
        fwrite(buf, 1, (size_t)n, stdout);
    fflush(stdout);
}
} // namespace

int main(int argc, char** argv)
{
    std::string dir = "/home/http", file;
    int issue = 0;
    bool remove = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--issue" && i + 1 < argc)
            issue = std::atoi(argv[++i]);
        else if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--remove")
            remove = true;
        else if (a == "--help" || a == "-h" || !file.empty()) {
            std::fprintf(stderr, "usage: mergeinstall [--issue N] [--remove] [--dir DIR] FILE\n");
            return a == "--help" || a == "-h" ? 0 : 2;
        } else
            file = a;
    }
    if (file.empty()) {
        std::fprintf(stderr, "usage: mergeinstall [--issue N] [--remove] [--dir DIR] FILE\n");
        return 2;
    }
    // Without a board root the board paths would be this machine's own /etc and /home.
    const char* root = std::getenv("VEXA_ROOT");
    if (!root || !*root) {
        std::fprintf(stderr, "mergeinstall: VEXA_ROOT must name the board root\n");
        return 2;
    }
    // Print channels of its own, never those of a gwapp that shares this IPC space.
    if (unshare(CLONE_NEWIPC) != 0)
        std::fprintf(stderr, "mergeinstall: no IPC namespace of its own\n");
    g_oBoardIssue = (u8)issue;
    LI_PrnInitialize(0);
    LI_OpenPrint(0, 2, 65536, 0);
    std::atomic<bool> done{false};
    std::thread pump([&] {
        while (!done) {
            drain();
            usleep(5000);
        }
    });
    i32 r = DeMergeFile(dir.c_str(), file.c_str(), remove ? 1 : 0);
    done = true;
    pump.join();
    drain();
    std::printf("result %d\n", (int)r);
    LI_ClosePrint(0);
    return 0;
}
