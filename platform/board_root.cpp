/*
 * Keeps one process-wide root, read from the environment on first use and replaceable by
 * brd_set_root, and prefixes it to absolute paths. Trailing slashes are cut, so "/sim/" and
 * "/dev/x" give "/sim/dev/x".
 */
#include "platform/board_root.h"

#include <cstdlib>

namespace {
std::string& rootRef()
{
    static std::string root = [] {
        const char* env = std::getenv("VEXA_ROOT");
        std::string r = env ? env : "";
        while (r.size() > 1 && r.back() == '/')
            r.pop_back();
        return r;
    }();
    return root;
}
} // namespace

const std::string& brd_root() { return rootRef(); }

void brd_set_root(const std::string& root)
{
    std::string r = root;
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    rootRef() = r;
}

std::string brd_path(const std::string& boardPath)
{
    if (boardPath.empty() || boardPath[0] != '/' || rootRef().empty())
        return boardPath;
    return rootRef() + boardPath;
}
