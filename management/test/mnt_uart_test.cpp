// Console start-up: the back-up pulser's samples, its bounded pulses against the simulated
// board's watchdog, and the start thread with its gates.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "gateway/gw_globals.h"
#include "management/mnt_task.h"
#include "management/mnt_uart.h"
#include "platform/board_dev.h"
#include "platform/board_services.h"
#include "platform/li_input.h"
#include "platform/li_print.h"
#include "platform/test/console_test_board.h"
#include "sim/sim_test_board.h"

namespace {

TEST(BackupPulser, SamplesPulseAtMost49TimesInARow)
{
    struct Step {
        u32 tick;
        u8 watchdog;
        int repeat;
        int pulses; // expected pulses over the repeats
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"moving main loop: never", {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}}},
        {"stall: 49 pulses, then none", {{5, 1, 1, 0}, {5, 1, 60, 49}}},
        {"a tick during a stall restarts the count", {{5, 1, 1, 0}, {5, 1, 30, 30}, {6, 1, 1, 0}, {6, 1, 60, 49}}},
        {"pulsing off: never", {{5, 0, 1, 0}, {5, 0, 60, 0}}},
        {"pulsing off counts the stall too", {{5, 1, 1, 0}, {5, 0, 40, 0}, {5, 1, 20, 9}}},
        {"the first sample at tick 0 is a stall", {{0, 1, 3, 3}}},
    };
    for (const Case& c : cases) {
        UART_BACKUP st = {0, 0};
        for (const Step& s : c.steps) {
            int n = 0;
            for (int i = 0; i < s.repeat; i++)
                n += uart_BackupSample(&st, s.tick, s.watchdog) ? 1 : 0;
            EXPECT_EQ(s.pulses, n) << c.what << " at tick " << s.tick;
        }
    }
}

TEST(BackupPulser, StalledMainLoopIsCoveredForABoundedTimeThenReset)
{
    SimTestBoard board({"--wd-timeout", "400"});
    ASSERT_TRUE(board.up());
    devgpio = brd_open("/dev/devgpio", O_RDWR | O_NONBLOCK);
    ASSERT_GE(devgpio, 0);
    TimeCountInterval = 1234; // the main loop stands still
    WatchdogEnable();
    u32 before = g_iTmpVal;
    volatile int stop = 0;
    std::thread pulser([&] { uart_BackupLoop(&stop); });
    // 49 pulses 100 ms apart keep the 400 ms watchdog alive for about 5 s, then it resets.
    bool reset = false;
    for (int i = 0; i < 300 && !reset; i++) {
        usleep(50000);
        reset = board.ctl("resets") == "ok 1";
    }
    stop = 1;
    pulser.join();
    EXPECT_TRUE(reset);
    EXPECT_EQ(49u, g_iTmpVal - before);
    g_bWatchdog = 0;
    brd_close(devgpio);
    devgpio = -1;
}

TEST(ConsoleStart, InitTaskOpensChannelsPumpAndGates)
{
    contest::TempRoot root; // no serial port: line 0 reads nothing and drops its output
    // A waiter before the start thread runs is held at the gate and counted.
    auto early = std::async(std::launch::async, [] { return WaitTaskStartEventNormal(); });
    while (uart_GateWaiters(0) < 1)
        usleep(1000);
    EXPECT_EQ(std::future_status::timeout, early.wait_for(std::chrono::milliseconds(100)));
    Init_Task(nullptr);
    ASSERT_EQ(std::future_status::ready, early.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(0, early.get());
    // a waiter that passed is no longer counted
    EXPECT_EQ(0, g_CntWaitInitComp.load());
    EXPECT_EQ(0, g_CntWaitDspDetect.load());
    for (i32 ch = 0; ch < 4; ch++)
        EXPECT_EQ(0, LI_GetPrintLine(ch)) << ch;
    EXPECT_EQ(LI_LINE_CLOSED, LI_GetPrintLine(4));
    EXPECT_EQ(0, LI_GetIputLine(0));
    EXPECT_EQ(0, g_InMntMode);
    // A waiter after the start thread ended passes at once.
    auto late = std::async(std::launch::async, [] { return WaitTaskStartEventNormal() + WaitTaskStartEvent(); });
    ASSERT_EQ(std::future_status::ready, late.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(0, late.get());
    // The pump listens on TCP 5003 and greets a remote user.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(5003);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = false;
    for (int i = 0; i < 100 && !connected; i++) {
        connected = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (!connected)
            usleep(20000);
    }
    ASSERT_TRUE(connected);
    struct timeval tv = {5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[512];
    while (got.find("TCP_PASS : ") == std::string::npos) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    EXPECT_NE(std::string::npos, got.find("remote maintenance\n\r"));
    EXPECT_NE(std::string::npos, got.find("\n\rTCP_PASS : "));
    close(s);
}

} // namespace
