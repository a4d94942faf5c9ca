// The unit tests' simulated board (sim_test_board.h): a simboard child on its own root.
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/board_dev.h"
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

} // namespace
