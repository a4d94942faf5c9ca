// A console line for the console's unit tests: a private board root, the line table, a TCP
// line interface over a socket pair (the test holds the far end, as a remote terminal
// would), one print and one input channel bound to it, and a pump thread that drains and
// feeds them as the remote-maintenance pump does.
#ifndef VEXA_MANAGEMENT_TEST_CONSOLE_LINE_H
#define VEXA_MANAGEMENT_TEST_CONSOLE_LINE_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "platform/comm.h"
#include "platform/li_input.h"
#include "platform/li_print.h"
#include "platform/test/console_test_board.h"

namespace mnttest {

class ConsoleLine {
public:
    explicit ConsoleLine(i32 channel = 5) : ch(channel)
    {
        COMM_Initialize(0);
        LI_PrnInitialize();
        LI_InpInitialize();
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0)
            return;
        line = COMM_Get_Line_Free();
        i32 fd = fds_[0];
        COMM_Open_Line_IF(line, ETHER_Recv_Char, ETHER_Send_Char, ETHER_Recv_Packet, ETHER_Send_Packet,
                          ETHER_Check_Rx_Bytes, ETHER_Close, &fd, sizeof fd);
        LI_OpenPrint(ch, line, 16384, 1);
        LI_OpenInput(ch, line, 1024, 1);
        reader_ = std::thread([this] {
            // Reads all the time, as a terminal does, so the line never backs up.
            while (!stop_) {
                struct pollfd p = {fds_[1], POLLIN, 0};
                if (poll(&p, 1, 20) <= 0)
                    continue;
                char buf[4096];
                ssize_t n = read(fds_[1], buf, sizeof buf);
                if (n <= 0) {
                    usleep(1000);
                    continue;
                }
                std::lock_guard<std::mutex> g(m_);
                got_.append(buf, (size_t)n);
                lastAt_ = std::chrono::steady_clock::now();
            }
        });
        pump_ = std::thread([this] {
            while (!stop_) {
                LI_PrintAll();
                LI_PutCharAll();
                usleep(500);
            }
        });
    }
    ~ConsoleLine()
    {
        stop_ = true;
        if (pump_.joinable())
            pump_.join();
        if (reader_.joinable())
            reader_.join();
        LI_ClosePrint(ch);
        LI_CloseInput(ch);
        COMM_Close_Line_IF(line);
        if (fds_[1] >= 0)
            close(fds_[1]);
    }
    ConsoleLine(const ConsoleLine&) = delete;
    ConsoleLine& operator=(const ConsoleLine&) = delete;

    bool ok() const { return fds_[1] >= 0 && line >= COMM_LINE_IF_FIRST; }

    // Keys typed on the terminal.
    void type(const std::string& keys) { (void)!write(fds_[1], keys.data(), keys.size()); }

    // What reached the terminal since the last call, once the line has been quiet for quietMs.
    std::string output(int quietMs = 150)
    {
        for (;;) {
            usleep(5000);
            std::lock_guard<std::mutex> g(m_);
            auto quiet = std::chrono::steady_clock::now() - lastAt_;
            if (quiet >= std::chrono::milliseconds(quietMs)) {
                std::string out;
                out.swap(got_);
                return out;
            }
        }
    }

    const i32 ch;
    i32 line = -1;

private:
    contest::TempRoot root_;
    int fds_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread pump_;
    std::thread reader_;
    std::mutex m_;
    std::string got_;
    std::chrono::steady_clock::time_point lastAt_ = std::chrono::steady_clock::now();
};

} // namespace mnttest

#endif
