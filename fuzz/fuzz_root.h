// The scratch board root of a fuzz target: a new folder under TMPDIR (the run script points
// it into the build folder) with the given board folders, set as the board root. With fence,
// the root is the folder "root" inside it, so that a name climbing out of the root lands in
// the fence, where the harness can see it.
#ifndef VEXA_FUZZ_FUZZ_ROOT_H
#define VEXA_FUZZ_FUZZ_ROOT_H

#include <stdlib.h>
#include <sys/stat.h>

#include <initializer_list>
#include <string>

#include "platform/board_root.h"

inline std::string FuzzBoardRoot(const char* tag, std::initializer_list<const char*> dirs, std::string* fence = nullptr)
{
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vexa-fuzz-" + tag + "-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr)
        abort();
    std::string root = tmpl;
    if (fence) {
        *fence = tmpl;
        root += "/root";
        mkdir(root.c_str(), 0755);
    }
    for (const char* d : dirs)
        mkdir((root + d).c_str(), 0755);
    brd_set_root(root);
    return root;
}

#endif
