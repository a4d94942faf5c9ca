// Confined runner of the board's commands (see board_run.h).
//
// With a board root the child first leaves for a mount and a PID namespace of its own, makes
// every mount read-only (recursively) and the board root, bound onto itself, writable again;
// a second child is then process 1 of the new PID namespace, so everything the command
// starts dies with it. A status pipe tells the caller whether confinement held before
// anything ran: a command is never run half-confined.
#include "platform/board_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/board_root.h"

namespace {

// mount_setattr(2) through syscall(): the C library's wrapper and record are newer than
// some tool chains' headers.
struct MountAttr {
    u64 attr_set;
    u64 attr_clr;
    u64 propagation;
    u64 userns_fd;
};
constexpr long kSysMountSetattr = 442; // the same number on every architecture
constexpr u64 kAttrRdonly = 0x1;
constexpr unsigned kAtRecursive = 0x8000;

bool setReadOnly(const char* path, bool ro)
{
    MountAttr a{};
    if (ro)
        a.attr_set = kAttrRdonly;
    else
        a.attr_clr = kAttrRdonly;
    return syscall(kSysMountSetattr, AT_FDCWD, path, kAtRecursive, &a, sizeof a) == 0;
}

struct Job {
    const char* command; // or
    int (*fn)(void*);
    void* arg;
};

[[noreturn]] void refuseChild(int statusFd)
{
    char c = 1;
    if (write(statusFd, &c, 1) < 0) {
    }
    _exit(126);
}

// In the forked child: never returns. statusFd (close-on-exec) gets one byte when the
// confinement failed; it is closed unwritten once the job starts.
[[noreturn]] void runChild(const Job& job, const std::string& root, int statusFd)
{
    auto refuse = [statusFd]() { refuseChild(statusFd); };
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!root.empty()) {
        if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0)
            refuse();
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            refuse();
        if (mount(root.c_str(), root.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            refuse();
        if (!setReadOnly("/", true) || !setReadOnly(root.c_str(), false))
            refuse();
        pid_t init = fork();
        if (init < 0)
            refuse();
        if (init > 0) {
            // Process 1 of the new namespace is the job; this one only hands on its end.
            close(statusFd);
            int st = 0;
            while (waitpid(init, &st, 0) < 0 && errno == EINTR) {
            }
            if (WIFEXITED(st))
                _exit(WEXITSTATUS(st));
            _exit(128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0));
        }
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The namespace's own processes only; a failure leaves the host's list visible
        // (read-only), which confines nothing less.
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
        if (chdir(root.c_str()) != 0)
            refuse();
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (job.fn) {
        close(statusFd);
        _exit(job.fn(job.arg) & 0xFF);
    }
    execl("/bin/sh", "sh", "-c", job.command, (char*)nullptr);
    refuseChild(statusFd); // the status pipe is still open: exec failed
}

i32 run(const Job& job, BrdRunOutput out, void* ctx)
{
    std::string root = brd_root();
    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0)
        return -1;
    int outPipe[2] = {-1, -1};
    if (out && pipe2(outPipe, O_CLOEXEC) != 0) {
        close(status[0]);
        close(status[1]);
        return -1;
    }
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t p = fork();
    if (p == 0) {
        close(status[0]);
        if (devNull >= 0)
            dup2(devNull, 0);
        if (out) {
            dup2(outPipe[1], 1);
            dup2(outPipe[1], 2);
        }
        runChild(job, root, status[1]);
    }
    close(status[1]);
    if (devNull >= 0)
        close(devNull);
    if (out)
        close(outPipe[1]);
    if (p < 0) {
        close(status[0]);
        if (out)
            close(outPipe[0]);
        return -1;
    }
    if (out) {
        char buf[1024];
        for (;;) {
            ssize_t n = read(outPipe[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            out(ctx, buf, (u32)n);
        }
        close(outPipe[0]);
    }
    char failed = 0;
    ssize_t got;
    while ((got = read(status[0], &failed, 1)) < 0 && errno == EINTR) {
    }
    close(status[0]);
    int st = 0;
    while (waitpid(p, &st, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (got == 1)
        return -1;
    return st;
}

} // namespace

i32 brd_run_shell(const char* command, BrdRunOutput out, void* ctx)
{
    if (!command || !*command)
        return -1;
    fflush(stdout);
    return run(Job{command, nullptr, nullptr}, out, ctx);
}

i32 brd_run_confined_fn(int (*fn)(void*), void* arg, BrdRunOutput out, void* ctx)
{
    if (!fn)
        return -1;
    fflush(stdout);
    i32 st = run(Job{nullptr, fn, arg}, out, ctx);
    if (st < 0 || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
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
