// A console line for the console's unit tests: a private board root, the line table, a TCP
// line interface over a socket pair (the test holds the far end, as a remote terminal
// would), one print and one input channel bound to it, and a pump thread that drains and
// feeds them as the remote-maintenance pump does.
#ifndef VEXA_MANAGEMENT_TEST_CONSOLE_LINE_H
#define VEXA_MANAGEMENT_TEST_CONSOLE_LINE_H

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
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
                std::lock_guard<std::mutex> g(m_);
                if (readAvailable() < 0)
                    usleep(1000);
            }
        });
        pump_ = std::thread([this] {
            while (!stop_) {
                LI_PrintAll();
                LI_PutCharAll();
                passes_++;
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

    // What reached the terminal since the last call, once everything printed so far has
    // arrived: the print queue empty and a whole pump pass after that.
    std::string output()
    {
        Deadline d(10000);
        while (g_PrnDrv[ch].queued.waiting() > 0 && !d.over())
            usleep(500);
        pumpPasses(2, d);
        std::lock_guard<std::mutex> g(m_);
        readAvailable();
        std::string out;
        out.swap(got_);
        return out;
    }

    // Waits until every key typed so far has been taken by the channel's reader and the
    // reader is asking for the next key again (it printed all it had to say about the keys),
    // then returns what reached the terminal. False in *ok when that did not happen within
    // boundMs: the reader is still busy, or it stopped reading, which gone() (when given)
    // tells at once.
    std::string settle(bool* ok = nullptr, int boundMs = 60000, const std::function<bool()>& gone = nullptr)
    {
        Deadline d(boundMs);
        bool taken = false;
        while (!d.over() && !(gone && gone())) {
            if (keysWaiting()) {
                usleep(500);
                continue;
            }
            pumpPasses(2, d); // a key the pump had in hand is queued by now
            if (keysWaiting())
                continue;
            u32 seen = g_InpDrv[ch].emptyReads.load();
            while (g_InpDrv[ch].emptyReads.load() == seen && !d.over() && !(gone && gone()))
                usleep(200);
            taken = g_InpDrv[ch].emptyReads.load() != seen && !keysWaiting();
            if (taken)
                break;
        }
        if (ok)
            *ok = taken;
        return output();
    }

    const i32 ch;
    i32 line = -1;

private:
    struct Deadline {
        explicit Deadline(int ms) : end(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
        bool over() const { return std::chrono::steady_clock::now() >= end; }
        std::chrono::steady_clock::time_point end;
    };
    // Keys typed but not yet taken by the reader: still in the line's socket, or queued.
    bool keysWaiting() const
    {
        int n = 0;
        return (ioctl(fds_[0], FIONREAD, &n) == 0 && n > 0) || g_InpDrv[ch].queued.waiting() > 0;
    }
    void pumpPasses(u32 n, const Deadline& d)
    {
        u32 from = passes_.load();
        while (passes_.load() - from < n && !d.over())
            usleep(200);
    }
    // Appends what the terminal side can read now; the caller holds m_. -1 when the line
    // is gone.
    int readAvailable()
    {
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                got_.append(buf, (size_t)n);
                continue;
            }
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ? -1 : 0;
        }
    }

    contest::TempRoot root_;
    int fds_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread pump_;
    std::thread reader_;
    std::mutex m_;
    std::string got_;
    std::atomic<u32> passes_{0};
};

} // namespace mnttest

#endif
