// Shell commands and kernel settings of the board.
#include "platform/board_shell.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/board_root.h"

extern char** environ;

namespace {

// Only system calls from here on: the caller has other threads.
void resetSignals()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
}

[[noreturn]] void execShell(const char* command)
{
    const char* argv[] = {"sh", "-c", command, nullptr};
    execve("/bin/sh", const_cast<char* const*>(argv), environ);
    _exit(127);
}

// In a fresh child: own mount and PID namespaces, everything read-only but the board root.
[[noreturn]] void runConfined(const char* root, const char* command)
{
    if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0)
        _exit(126);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        _exit(126);
    // The board root becomes a mount of its own, so that it can stay writable.
    if (mount(root, root, nullptr, MS_BIND | MS_REC, nullptr) != 0)
        _exit(126);
    struct mount_attr ro;
    memset(&ro, 0, sizeof ro);
    ro.attr_set = MOUNT_ATTR_RDONLY;
    if (mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &ro, sizeof ro) != 0)
        _exit(126);
    struct mount_attr rw;
    memset(&rw, 0, sizeof rw);
    rw.attr_clr = MOUNT_ATTR_RDONLY;
    if (mount_setattr(AT_FDCWD, root, AT_RECURSIVE, &rw, sizeof rw) != 0)
        _exit(126);
    pid_t p = fork();
    if (p < 0)
        _exit(126);
    if (p == 0) {
        // The first process of the new PID namespace: its own /proc, ends with its parent
        // (which waits for it; its pid is not visible from in here).
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            _exit(126);
        if (chdir(root) != 0)
            _exit(126);
        execShell(command);
    }
    int st = 0;
    while (waitpid(p, &st, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0));
}

} // namespace

int brd_shell_run(const char* command)
{
    if (!command)
        return -1;
    std::string root = brd_root();
    fflush(stdout);
    fflush(stderr);
    pid_t parent = getpid();
    pid_t p = fork();
    if (p < 0)
        return -1;
    if (p == 0) {
        // A board reset (gwapp killed) ends the command too.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(126);
        resetSignals();
        if (!root.empty())
            runConfined(root.c_str(), command);
        execShell(command);
    }
    int st = 0;
    while (waitpid(p, &st, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int brd_raise_msgmni(int n)
{
    const char* path = "/proc/sys/kernel/msgmni";
    FILE* f = fopen(path, "r");
    if (!f)
        return -1;
    int cur = -1;
    int got = fscanf(f, "%d", &cur);
    fclose(f);
    if (got != 1)
        return -1;
    if (cur >= n)
        return 0;
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[16];
    int len = snprintf(text, sizeof text, "%d", n);
    int rc = write(fd, text, (size_t)len) == len ? 0 : -1;
    close(fd);
    return rc;
}
