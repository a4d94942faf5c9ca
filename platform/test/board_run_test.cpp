// The board's command runner: output, status, and confinement with a board root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/board_root.h"
#include "platform/board_run.h"

namespace {

// Checks that the board's command runner hands back output through a callback and status as its
// return value, for shell commands and for plain C functions, with and without a board root.
// Collect appends each piece of output to the std::string given as context. The fixture makes a
// fresh directory for every test, but a test has to select it itself with brd_set_root; TearDown
// sets the root back to empty because that setting outlives the test.
void Collect(void* ctx, const char* text, u32 n) { static_cast<std::string*>(ctx)->append(text, n); }

class BoardRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vexa-run-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root_ = tmpl;
        mkdir((root_ + "/home").c_str(), 0755);
    }
    void TearDown() override
    {
        brd_set_root("");
        // The sibling path is removed too, because a command that did get out of the root would
        // have left a file there.
        int rc = system(("rm -rf '" + root_ + "' '" + root_ + "-outside'").c_str());
        (void)rc;
    }
    std::string root_;
};

TEST_F(BoardRun, OutputAndStatus)
{
    for (bool confined : {false, true}) {
        SCOPED_TRACE(confined ? "confined" : "plain");
        brd_set_root(confined ? root_ : "");
        std::string out;
        i32 st = brd_run_shell("echo one; echo two >&2; exit 3", Collect, &out);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(3, WEXITSTATUS(st));
        EXPECT_EQ("one\ntwo\n", out);
        EXPECT_EQ(-1, brd_run_shell("", Collect, &out));
        EXPECT_EQ(-1, brd_run_shell(nullptr, Collect, &out));
    }
}

TEST_F(BoardRun, ConfinedToTheBoardRoot)
{
    brd_set_root(root_);
    std::string out;
    // The shell handles redirections from left to right, so its complaint about the refused file
    // already goes to /dev/null and stays out of the collected text.
    std::string cmd = "pwd; echo in > home/f && echo wrote; echo out 2>/dev/null > '" + root_ +
                      "-outside' || echo refused; echo $$; ps -e -o pid= | wc -l";
    i32 st = brd_run_shell(cmd.c_str(), Collect, &out);
    ASSERT_TRUE(WIFEXITED(st));
    // In the root, which is writable; the host is not; the shell is process 1 of its own
    // PID namespace and sees only its own processes.
    EXPECT_EQ(root_ + "\nwrote\nrefused\n1\n", out.substr(0, out.rfind('\n', out.size() - 2) + 1));
    // Starting at size() - 2 skips the final line feed, so rfind finds the one before the last
    // line; atoi skips that one and reads the process count.
    EXPECT_LE(std::atoi(out.substr(out.rfind('\n', out.size() - 2)).c_str()), 4);
    std::ifstream f(root_ + "/home/f");
    std::string got;
    f >> got;
    EXPECT_EQ("in", got);
    struct stat s;
    EXPECT_NE(0, stat((root_ + "-outside").c_str(), &s));
}

int WriteMarker(void* arg)
{
    const char* path = static_cast<const char*>(arg);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Returning 7 for a refused open and 5 for success lets the caller tell the two apart by
    // status alone.
    if (fd < 0)
        return 7;
    close(fd);
    return 5;
}

int Say(void*) { return write(1, "said\n", 5) == 5 ? 0 : 1; }

TEST_F(BoardRun, FunctionRunsConfined)
{
    brd_set_root(root_);
    std::string inside = root_ + "/home/m", outside = root_ + "-outside";
    EXPECT_EQ(5, brd_run_confined_fn(WriteMarker, const_cast<char*>(inside.c_str()), nullptr, nullptr));
    EXPECT_EQ(7, brd_run_confined_fn(WriteMarker, const_cast<char*>(outside.c_str()), nullptr, nullptr));
    std::string out;
    EXPECT_EQ(0, brd_run_confined_fn(Say, nullptr, Collect, &out));
    EXPECT_EQ("said\n", out);
    struct stat s;
    EXPECT_EQ(0, stat(inside.c_str(), &s));
    EXPECT_NE(0, stat(outside.c_str(), &s));
    EXPECT_EQ(-1, brd_run_confined_fn(nullptr, nullptr, nullptr, nullptr));
}

} // namespace
