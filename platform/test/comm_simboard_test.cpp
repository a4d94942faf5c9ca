// The console and board services on the simulated board itself: simboard (without a gwapp)
// serves the devices and links its /dev/ttyS0 to this test's pseudo-terminal; this process
// plays the program. Skipped when the build has no simboard.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <sstream>

#include "console_test_board.h"
#include "platform/board_state.h"
#include "platform/board_dev.h"
#include "platform/board_services.h"
#include "platform/comm.h"
#include "platform/li_input.h"
#include "platform/li_print.h"
#include "platform/mt_print.h"

namespace {

using contest::Pty;
using contest::TempRoot;

// Locates the simulator relative to the test binary itself, not the working directory, so the
// tests can be started from anywhere.
std::string simboardPath()
{
    char self[PATH_MAX];
    // readlink adds no terminating NUL; one byte of the buffer is held back so that self[n] stays
    // in range even for the longest result.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "";
    self[n] = '\0';
    std::string dir(self);
    // For a test at /b/test/x this leaves /b/test, and the result is /b/test/../sim/simboard.
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/../sim/simboard";
}

// Gives each test its own simulator process on a fresh root directory, with the pseudo-terminal as
// its serial port. The test reaches the board two ways: through the board library's calls, and
// through ctl(), which asks the simulator directly what it saw.
class OnSimboard : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string exe = simboardPath();
        if (access(exe.c_str(), X_OK) != 0)
            GTEST_SKIP() << "no simboard in this build";
        board_ = fork();
        ASSERT_GE(board_, 0);
        if (board_ == 0) {
            // The watchdog never fires here: the test counts toggles, it does not want resets.
            execl(exe.c_str(), "simboard", "--root", root.root().c_str(), "--no-gwapp", "--no-netns", "--tty",
                  pty.slavePath().c_str(), "--wd-first", "0", "--wd-timeout", "0", static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit keeps the forked copy of the test from running
            // exit handlers or destructors that belong to the parent.
            _exit(127);
        }
        // Waits at most 500 x 10 ms, about 5 s, for the simulator's environment file before the
        // devices are opened. The loop also ends on a timeout, hence the check after it.
        for (int i = 0; i < 500 && access((root.root() + "/sim/env").c_str(), F_OK) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(0, access((root.root() + "/sim/env").c_str(), F_OK)) << "simboard came up";
        devgpio = brd_open("/dev/devgpio", O_RDWR | O_NONBLOCK);
        devBootEnv = brd_open("/dev/bootenv", O_RDWR | O_NONBLOCK);
        ASSERT_GE(devgpio, 0);
        ASSERT_GE(devBootEnv, 0);
        // These are globals that outlive a test, so each test has to start from known values.
        g_bWatchdog = 0;
        g_iTmpVal = 0;
        g_bRestartPending = 0;
    }
    void TearDown() override
    {
        // Closes all channels, whichever the test opened, so that a test that stopped early leaves
        // none open for the next.
        for (int ch = 0; ch < LI_CHANNEL_COUNT; ch++) {
            LI_ClosePrint(ch);
            LI_CloseInput(ch);
        }
        if (devgpio >= 0)
            brd_close(devgpio);
        if (devBootEnv >= 0)
            brd_close(devBootEnv);
        // SetUp may skip or fail before it opens the devices; with -1 here, the TearDown that
        // follows does not close old handles a second time.
        devgpio = devBootEnv = -1;
        // The guard matters: kill with -1 would signal every process this user may signal. Waiting
        // for the child ensures it is gone before the root directory object is destroyed.
        if (board_ > 0) {
            kill(board_, SIGTERM);
            int st;
            waitpid(board_, &st, 0);
        }
    }

    // One command on simboard's control socket; its reply line.
    std::string ctl(const std::string& cmd)
    {
        // Each command uses a connection of its own. If connecting fails, the reply stays empty.
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa;
        memset(&sa, 0, sizeof sa);
        sa.sun_family = AF_UNIX;
        std::string path = root.root() + "/sim/ctl.sock";
        // Copies the path without its NUL; the memset above supplies it.
        memcpy(sa.sun_path, path.c_str(), path.size());
        std::string reply;
        if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            std::string line = cmd + "\n";
            (void)!write(s, line.data(), line.size());
            char c;
            // Stops at the newline, which is not stored, or at end of file or an error.
            while (read(s, &c, 1) == 1 && c != '\n')
                reply.push_back(c);
        }
        close(s);
        return reply;
    }
    unsigned toggles()
    {
        brd_flush(devgpio); // the pulses are posted: let them reach the GPIO block first
        std::string r = ctl("wd");
        // The 8 skipped below is the length of "toggles=", so "toggles=12" yields 12. A reply
        // without the field gives ~0u, which no expected count matches.
        size_t p = r.find("toggles=");
        return p == std::string::npos ? ~0u : static_cast<unsigned>(std::stoul(r.substr(p + 8)));
    }

    // Must stay declared before pty, whose initializer uses it; destruction then runs in the
    // reverse order.
    TempRoot root;
    Pty pty{root.root(), false};
    pid_t board_ = -1;
};

TEST_F(OnSimboard, WatchdogRhythmOnTheGpioBlock)
{
    ASSERT_EQ(0, brd_ioctl(devgpio, 0x50, 0)); // GPIO outputs on: the pulse line starts high
    ASSERT_EQ(0, WatchdogEnable());
    // find() returning 0 means the reply begins with this text.
    EXPECT_EQ(0u, ctl("wd").find("ok on")) << ctl("wd");
    // Baseline taken after enabling, so that toggles made up to this point do not count.
    unsigned before = toggles();
    for (u32 tick = 1; tick <= 30; tick++) {
        TimeCountInterval = tick;
        WatchdogPulse(0);
        unsigned seen = toggles() - before;
        // One toggle for every third tick, by integer division: tick 2 expects 0, tick 3 expects
        // 1, tick 30 expects 10.
        ASSERT_EQ(tick / 3, seen) << "after tick " << tick;
    }
    ASSERT_EQ(0, WatchdogDisable());
    EXPECT_EQ(0u, ctl("wd").find("ok off")) << ctl("wd");
    WatchdogPulse(1);
    WatchdogPulse(1);
    // The 10 toggles of the loop plus the two forced ones.
    EXPECT_EQ(12u, toggles() - before) << "forced pulses toggle also with the watchdog off";
}

TEST_F(OnSimboard, NetworkSettingsRoundTripThroughTheBootEnvironment)
{
    ASSERT_EQ(0, SetLocalNetwork(inet_addr("10.1.2.3"), inet_addr("255.255.0.0"), inet_addr("10.1.0.1")));
    // Asks the simulator for the stored text, so a mistake in the library's own reading cannot
    // hide one in its writing.
    EXPECT_EQ("ok 10.1.2.3", ctl("env ipaddr"));
    EXPECT_EQ("ok 255.255.0.0", ctl("env netmask"));
    EXPECT_EQ("ok 10.1.0.1", ctl("env gatewayip"));
    ASSERT_EQ(0, GetLocalNetInfo());
    // inet_addr yields network byte order, so the globals must hold that order too.
    EXPECT_EQ(inet_addr("10.1.2.3"), g_dwLocalIpAddr);
    EXPECT_EQ(inet_addr("255.255.0.0"), g_dwLocalNetMask);
    EXPECT_EQ(inet_addr("10.1.0.1"), g_dwRouterIpAddr);
}

TEST_F(OnSimboard, MemoryWindowsAreMapped)
{
    ASSERT_EQ(0, BULS_Initialize());
    ASSERT_NE(nullptr, buls_getregmemory_va());
    u32 pa = 0, len = 0;
    ASSERT_EQ(0, getmemorymspnotused(&pa, &len));
    // The window counts as valid from 1 MiB up: a length of 0x100000 expects 1, 0xFFFFF expects 0.
    EXPECT_EQ(len > 0xFFFFF ? 1 : 0, buls_valid_mspmemory());
    EXPECT_EQ(pa, buls_getmspmemory_pa());
}

// The console as the pump drives it: several writers, two channels, one serial port.
TEST_F(OnSimboard, ConsoleTextReachesTheTerminalInOrder)
{
    ASSERT_EQ(0, COMM_Initialize(0));
    LI_PrnInitialize(0);
    LI_InpInitialize();
    ASSERT_EQ(0, LI_OpenPrint(0, 0, 16384, 1));
    ASSERT_EQ(0, LI_OpenInput(0, 0, 1024, 1));
    ASSERT_EQ(0, LI_OpenPrint(1, 0, 32768, 1));

    std::atomic<bool> stop{false};
    // The only thread that moves text and keys between the channels and the port; it sleeps only
    // when there was nothing to print.
    std::thread pump([&] {
        while (!stop) {
            bool wrote = LI_PrintAll();
            LI_PutCharAll();
            if (!wrote)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Stop is set after the writers are joined, so this last drain finds all their text
        // already queued.
        while (LI_PrintAll()) {
        }
    });
    const int kThreads = 3, kLines = 50;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; t++)
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; i++) {
                if (t == 1)
                    vm_printf("[%d/%02d]\n", t, i);
                else
                    mt_printf("[%d/%02d]\n", t, i);
            }
        });
    for (auto& w : writers)
        w.join();

    pty.type("k");
    u8 c = 0;
    int r = -1;
    // Polls for about 2 s at most; a result of 0 means a character was delivered.
    for (int i = 0; i < 2000 && r != 0; i++) {
        r = mt_getchar(&c);
        if (r != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    // Joined before any assertion that can leave the test, since destroying a running std::thread
    // terminates the process.
    pump.join();
    EXPECT_EQ(0, r);
    EXPECT_EQ('k', c) << "a key typed on the terminal reaches the console's input channel";

    // "[0/00]" is 6 characters, and with carriage return and newline 8, so 3 x 50 x 8 = 1200
    // bytes.
    const size_t expect = kThreads * kLines * 8;
    std::string out = pty.waitBytes(expect);
    ASSERT_EQ(expect, out.size());
    std::vector<int> next(kThreads, 0);
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        int t = -1, i = -1;
        // %d reads "08" as decimal 8, where %i would take it as octal.
        ASSERT_EQ(2, sscanf(line.c_str(), "[%d/%d]\r", &t, &i)) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        // Lines of different writers may interleave freely, but each writer's own numbers must
        // rise without gap or repeat.
        EXPECT_EQ(next[static_cast<size_t>(t)], i) << "writer " << t;
        next[static_cast<size_t>(t)] = i + 1;
    }
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(kLines, next[static_cast<size_t>(t)]);
}

} // namespace
