// Device nodes made or, on the simulated board, recorded (see board_node.h).
#include "platform/board_node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/board_root.h"

i32 brd_make_node(const char* boardPath, bool block, u8 major, u8 minor)
{
    // Only an absolute path is placed under the board root by brd_path(), so a relative one is
    // refused.
    if (!boardPath || boardPath[0] != '/')
        return -1;
    std::string host = brd_path(boardPath);
    if (brd_root().empty()) {
        mode_t kind = block ? S_IFBLK : S_IFCHR;
        return mknod(host.c_str(), kind | 0660, makedev(major, minor)) == 0 ? 0 : -1;
    }
    char text[32];
    int n = std::snprintf(text, sizeof text, "%s %u %u\n", block ? "block" : "char", (unsigned)major, (unsigned)minor);
    // O_NOFOLLOW refuses a symbolic link as the last component, which could lead out of the board
    // root. An existing record is overwritten, whereas mknod fails on an existing name.
    int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    bool ok = write(fd, text, (size_t)n) == n;
    // close comes first in the expression so that it runs even after a failed write.
    ok = close(fd) == 0 && ok;
    return ok ? 0 : -1;
}
