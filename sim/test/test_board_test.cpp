// The unit tests' simulated board (sim_test_board.h): a simboard child on its own root.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/board_dev.h"
#include "platform/board_dev_wire.h"
#include "platform/board_root.h"
#include "sim/sim_test_board.h"

namespace {

TEST(SimTestBoard, ServesDevicesAndControlCommandsAndRemovesItsRoot)
{
    std::string root;
    {
        SimTestBoard board({"--board-code", "11"});
        ASSERT_TRUE(board.up());
        root = board.root();
        int fd = brd_open("/dev/devgpio", O_RDWR | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        unsigned char id[4] = {0};
        EXPECT_EQ(0, brd_read(fd, id, sizeof id, 16));
        EXPECT_EQ(11, id[0]);
        EXPECT_EQ(0, brd_ioctl(fd, 0x51, 0)); // the pulse line starts low
        EXPECT_EQ(0, brd_ioctl(fd, 0x52, 0));
        EXPECT_EQ("ok on remaining_ms=never toggles=2", board.ctl("wd"));
        brd_close(fd);
        EXPECT_EQ("err unknown command nonsense", board.ctl("nonsense"));
    }
    struct stat st;
    EXPECT_NE(0, stat(root.c_str(), &st));
}

// The board's kernel goes away under open descriptors: every call on them is an error at
// once (EIO), never a wait, and the device nodes are gone.
// True once the process has exited (a zombie or gone).
bool exited(pid_t pid)
{
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    if (!std::getline(st, s))
        return true;
    size_t p = s.rfind(')');
    return p != std::string::npos && p + 2 < s.size() && s[p + 2] == 'Z';
}

// True while some process still holds a socket bound at path (the board's listener, or a
// connection it accepted): a killed process's main thread shows as a zombie while its other
// threads may still be ending, its descriptors still open.
bool socketHeld(const std::string& path)
{
    std::ifstream net("/proc/net/unix");
    for (std::string line; std::getline(net, line);)
        if (line.size() > path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
            return true;
    return false;
}

TEST(SimTestBoard, CallsOnADeadBoardFailWithEio)
{
    SimTestBoard board;
    ASSERT_TRUE(board.up());
    std::ifstream env(board.root() + "/sim/env");
    pid_t pid = -1;
    for (std::string line; std::getline(env, line);)
        if (line.rfind("VEXA_SIMBOARD_PID=", 0) == 0)
            pid = (pid_t)std::atoi(line.c_str() + 18);
    ASSERT_GT(pid, 0);
    int gpio = brd_open("/dev/devgpio", O_RDWR | O_NONBLOCK);
    int led = brd_open("/dev/devled", O_RDWR | O_NONBLOCK);
    int env2 = brd_open("/dev/bootenv", O_RDWR | O_NONBLOCK);
    ASSERT_GE(gpio, 0);
    ASSERT_GE(led, 0);
    ASSERT_GE(env2, 0);
    std::string sock = brd_path(BRDW_SOCKET);
    ASSERT_TRUE(socketHeld(sock)) << "the board listens at " << sock;
    ASSERT_EQ(0, kill(pid, SIGKILL));
    // Its main thread ends first (the fixture reaps it); the descriptors, the listening socket
    // among them, close with its last thread (below). A connection closing alone does not say
    // so: an open that comes between the two is reset, not refused.
    for (int i = 0; i < 2500 && !exited(pid); i++)
        usleep(2000);
    ASSERT_TRUE(exited(pid));
    // The connections are closed.
    int rc = 0;
    for (int i = 0; i < 500 && rc == 0; i++) {
        rc = brd_ioctl(gpio, 0x51, 0);
        usleep(2000);
    }
    ASSERT_EQ(-1, rc);
    unsigned char buf[16] = {0};
    unsigned char rec[12] = {0};
    struct Row {
        const char* name;
        std::function<int()> call;
    } rows[] = {
        {"ioctl", [&] { return brd_ioctl(gpio, 0x52, 0); }},
        {"read", [&] { return brd_read(gpio, buf, sizeof buf, 16); }},
        {"write", [&] { return brd_write(led, buf, 1, 1); }},
        {"record", [&] { return brd_ioctl_rec(env2, 0, rec, sizeof rec); }},
    };
    for (const Row& r : rows) {
        errno = 0;
        EXPECT_EQ(-1, r.call()) << r.name;
        EXPECT_EQ(EIO, errno) << r.name;
    }
    // The device nodes go with the last holder of the board's sockets.
    for (int i = 0; i < 2500 && socketHeld(sock); i++)
        usleep(2000);
    ASSERT_FALSE(socketHeld(sock)) << sock;
    errno = 0;
    EXPECT_EQ(-1, brd_open("/dev/devgpio", O_RDWR));
    EXPECT_EQ(ENOENT, errno);
    brd_close(gpio);
    brd_close(led);
    brd_close(env2);
}

} // namespace
