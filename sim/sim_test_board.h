// A simulated board for unit tests of product code (header only; tests of any folder may
// include it). It runs this build's simboard as a child process on a fresh board root, in
// the test's own namespaces (CTest runs every test program isolated), with no gwapp and a
// watchdog that never expires unless the arguments say otherwise, and points the
// board-device layer at it (brd_set_root). The destructor stops the board and removes the
// root.
//
//     SimTestBoard board;                       // or SimTestBoard board({"--board-code", "11"});
//     ASSERT_TRUE(board.up());
//     int fd = brd_open("/dev/devgpio", O_RDWR);
//     ...
//     EXPECT_EQ("ok eth0=0xa064 wan0=none", board.ctl("vlan"));
//
// Control commands (reply "ok ..." or "err ..."): help, ping, gpio, inputs MASK VALUE, wd,
// reset, resets, led [clear], vlan, registry, revision, timediff, env [NAME], dsp SUB (the
// DSP model: dsp help), and those the line driver's models add. The DSP socket family needs
// an eth1 in the test's namespace (the test makes it; simboard does only in its own).
#ifndef VEXA_SIM_SIM_TEST_BOARD_H
#define VEXA_SIM_SIM_TEST_BOARD_H

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/board_root.h"
#include "sim/sim_exe_path.h"

class SimTestBoard {
public:
    explicit SimTestBoard(const std::vector<std::string>& extraArgs = {})
    {
        char tmpl[] = "/tmp/vexa-unit-board-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        root_ = tmpl;
        std::vector<std::string> args = {simboardPath(), "--root",     root_, "--no-netns",   "--no-gwapp", "--tty",
                                         "/dev/null",    "--wd-first", "0",   "--wd-timeout", "0"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::vector<char*> av;
        for (std::string& a : args)
            av.push_back(&a[0]);
        av.push_back(nullptr);
        std::string out = root_ + "/simboard.out";
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            int in = open("/dev/null", O_RDONLY);
            if (in >= 0)
                dup2(in, 0);
            execv(av[0], av.data());
            _exit(127);
        }
        if (pid_ < 0)
            return;
        std::string env = root_ + "/sim/env";
        for (int i = 0; i < 1000 && !up_; i++) {
            struct stat st;
            if (stat(env.c_str(), &st) == 0)
                up_ = true;
            else if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            } else {
                timespec t{0, 10 * 1000 * 1000};
                nanosleep(&t, nullptr);
            }
        }
        if (up_)
            brd_set_root(root_);
    }

    ~SimTestBoard()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            for (int i = 0; i < 500 && waitpid(pid_, &st, WNOHANG) == 0; i++) {
                timespec t{0, 10 * 1000 * 1000};
                nanosleep(&t, nullptr);
            }
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
        }
        if (!root_.empty()) {
            std::string cmd = "rm -rf '" + root_ + "'";
            int rc = system(cmd.c_str());
            (void)rc;
        }
    }

    SimTestBoard(const SimTestBoard&) = delete;
    SimTestBoard& operator=(const SimTestBoard&) = delete;

    bool up() const { return up_; }
    const std::string& root() const { return root_; }

    // One control command; the whole reply line ("ok ..." / "err ..."), "" when unreachable.
    std::string ctl(const std::string& command) const
    {
        sockaddr_un sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sun_family = AF_UNIX;
        std::string path = root_ + "/sim/ctl.sock";
        if (path.size() >= sizeof sa.sun_path)
            return "";
        std::memcpy(sa.sun_path, path.c_str(), path.size());
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return "";
        std::string reply;
        if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            std::string line = command + "\n";
            if (send(s, line.data(), line.size(), MSG_NOSIGNAL) == (ssize_t)line.size()) {
                char c;
                while (recv(s, &c, 1, 0) == 1 && c != '\n')
                    reply += c;
            }
        }
        close(s);
        return reply;
    }

private:
    static std::string simboardPath()
    {
        const char* env = getenv("VEXA_SIMBOARD");
        if (env && *env)
            return env;
        return sim_exe_relative("/../sim/simboard", "simboard");
    }

    std::string root_;
    pid_t pid_ = -1;
    bool up_ = false;
};

#endif
