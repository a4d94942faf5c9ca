// A small stand-in for simboard's device server, for tests that reach the LED and GPIO
// devices through the board-device layer: it serves "<root>/sim/dev.sock" in a fresh board
// root, records every write per device path and answers reads of the GPIO input word.
#ifndef VEXA_ISDN_TEST_L3_FAKE_BOARD_H
#define VEXA_ISDN_TEST_L3_FAKE_BOARD_H

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/board_dev_wire.h"
#include "platform/board_root.h"
#include "platform/types.h"

// Runs a small device server inside the test process: the constructor builds a temporary board
// root, points the board-device layer at it and starts an accepting thread, which gives each
// connection a serving thread of its own. A connection names its device with an open request, and
// its later writes are filed under that path. The test thread takes them with TakeWrites, so the
// recorded writes are shared under one mutex. Connections must be closed by their clients before
// the object is destroyed, because the destructor joins the serving threads.
class FakeBoard {
public:
    FakeBoard()
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/vexa-l3board-XXXXXX";
        root_ = mkdtemp(tmpl);
        // bind creates the socket file but not its directory, which must therefore exist first.
        mkdir((root_ + "/sim").c_str(), 0700);
        brd_set_root(root_);
        std::string path = brd_path(BRDW_SOCKET);
        listen_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un sa;
        memset(&sa, 0, sizeof sa);
        sa.sun_family = AF_UNIX;
        // The memset above leaves the last byte zero, so a path cut to this size stays terminated.
        strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(listen_, 8);
        acceptor_ = std::thread([this] { Accept(); });
    }

    ~FakeBoard()
    {
        stop_ = true;
        // Wakes the thread blocked in accept, which then fails and ends the loop.
        shutdown(listen_, SHUT_RDWR);
        close(listen_);
        acceptor_.join();
        // conns_ grows only in the acceptor, already joined here, so this loop needs no lock.
        for (std::thread& t : conns_)
            t.join();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        brd_set_root("");
    }

    // GPIO input word answered to reads on "/dev/devgpio" (little-endian, four bytes).
    void SetGpioInput(u32 word) { gpio_ = word; }

    // Bytes written to a device (all writes, in order), taken out.
    std::vector<std::vector<u8>> TakeWrites(const std::string& dev)
    {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<std::vector<u8>> out;
        // The swap leaves an empty list, so the next call returns only later writes.
        out.swap(writes_[dev]);
        return out;
    }

private:
    void Accept()
    {
        while (!stop_) {
            int c = accept(listen_, nullptr, nullptr);
            if (c < 0)
                return;
            std::lock_guard<std::mutex> g(lock_);
            conns_.emplace_back([this, c] { Serve(c); });
        }
    }

    void Reply(int c, i32 result, const std::vector<u8>& part1)
    {
        std::vector<u8> out(BRDW_REP_HDR + part1.size());
        brdw_put32(&out[0], static_cast<u32>(result));
        brdw_put32(&out[4], static_cast<u32>(part1.size()));
        if (!part1.empty())
            memcpy(&out[BRDW_REP_HDR], part1.data(), part1.size());
        send(c, out.data(), out.size(), MSG_NOSIGNAL);
    }

    void Serve(int c)
    {
        std::string dev;
        std::vector<u8> in(BRDW_REQ_HDR + BRDW_MAX_DATA);
        for (;;) {
            ssize_t n = recv(c, in.data(), in.size(), 0);
            // A closed connection gives 0 and an error -1; the cast keeps the comparison signed so
            // that -1 counts as short.
            if (n < (ssize_t)BRDW_REQ_HDR)
                break;
            u8 op = in[0];
            u32 a = brdw_get32(&in[4]);
            u32 len1 = brdw_get32(&in[16]);
            const u8* d1 = &in[BRDW_REQ_HDR];
            if (op == BRDW_OP_OPEN) {
                dev.assign(reinterpret_cast<const char*>(d1), len1);
                Reply(c, 0, {});
            } else if (op == BRDW_OP_WRITE) {
                {
                    std::lock_guard<std::mutex> g(lock_);
                    writes_[dev].emplace_back(d1, d1 + len1);
                }
                Reply(c, 0, {});
            } else if (op == BRDW_OP_READ && dev == "/dev/devgpio" && a != 16) {
                // One copy of the atomic word, so all four bytes agree: 0x1234 goes out as 34 12
                // 00 00.
                u32 w = gpio_;
                Reply(
                    c, 0,
                    {static_cast<u8>(w), static_cast<u8>(w >> 8), static_cast<u8>(w >> 16), static_cast<u8>(w >> 24)});
            } else {
                Reply(c, 0, {});
            }
        }
        close(c);
    }

    std::string root_;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<u32> gpio_{0};
    std::thread acceptor_;
    std::vector<std::thread> conns_;
    // Guards writes_ and, while the acceptor runs, conns_.
    std::mutex lock_;
    std::map<std::string, std::vector<std::vector<u8>>> writes_;
};

#endif
