// Console shell commands of the board run confined on the simulated board; the message-queue limit
// is only ever raised, in the program's own IPC namespace.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/wait.h>

#include "platform/board_run.h"
#include "platform/test/console_test_board.h"

namespace {

// The shell's exit status, or -1 when it could not be run.
int shellExit(const char* command)
{
    int st = brd_run_shell(command, nullptr, nullptr);
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string readFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST(BoardShell, RunsInTheBoardRootWithTheHostReadOnly)
{
    contest::TempRoot root;
    std::string host = "/tmp/vexa-shell-test-" + std::to_string(getpid());
    std::string cmd = "touch made_here; echo $$ > pid; (touch " + host +
                      " || echo refused > host) 2>/dev/null; ls /proc | grep -c '^[0-9]' > procs";
    EXPECT_EQ(0, shellExit(cmd.c_str()));
    EXPECT_TRUE(exists(root.root() + "/made_here")) << "the board root is the working directory";
    EXPECT_EQ("1\n", readFile(root.root() + "/pid")) << "the first process of its own PID namespace";
    EXPECT_EQ("refused\n", readFile(root.root() + "/host"));
    EXPECT_FALSE(exists(host)) << "the host's files are read-only";
    EXPECT_LE(std::stoi(readFile(root.root() + "/procs")), 4) << "its own /proc shows only its processes";
}

TEST(BoardShell, ExitStatusIsReturned)
{
    contest::TempRoot root;
    EXPECT_EQ(3, shellExit("exit 3"));
    EXPECT_EQ(-1, shellExit(nullptr));
}

TEST(BoardShell, MessageQueueLimitIsOnlyRaised)
{
    // Only in an IPC namespace of the test's own (CTest's isolation), never the host's.
    if (!getenv("VEXA_ISOLATED"))
        GTEST_SKIP() << "not isolated";
    FILE* f = fopen("/proc/sys/kernel/msgmni", "w");
    ASSERT_NE(nullptr, f);
    fputs("16", f);
    fclose(f);
    EXPECT_EQ(0, brd_raise_msgmni(32));
    EXPECT_EQ("32\n", readFile("/proc/sys/kernel/msgmni"));
    EXPECT_EQ(0, brd_raise_msgmni(8));
    EXPECT_EQ("32\n", readFile("/proc/sys/kernel/msgmni"));
}

} // namespace
