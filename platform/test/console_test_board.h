// Helpers of the console and board-service tests: a private board root, a pseudo-terminal
// standing for the serial port, and a small fake of the board's device server that logs
// every request and answers from a script.
#ifndef VEXA_PLATFORM_TEST_CONSOLE_TEST_BOARD_H
#define VEXA_PLATFORM_TEST_CONSOLE_TEST_BOARD_H

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/board_dev_wire.h"
#include "platform/board_root.h"
#include "platform/types.h"

namespace contest {

typedef std::vector<u8> Bytes;

// A fresh board root (with dev/ and sim/), removed at the end.
class TempRoot {
public:
    TempRoot()
    {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vexa-console-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            throw std::runtime_error("mkdtemp");
        root_ = buf.data();
        mkdir((root_ + "/dev").c_str(), 0755);
        mkdir((root_ + "/sim").c_str(), 0755);
        mkdir((root_ + "/etc").c_str(), 0755);
        brd_set_root(root_);
    }
    ~TempRoot()
    {
        brd_set_root("");
        nftw(
            root_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

// A pseudo-terminal whose slave is the board's /dev/ttyS0; a reader thread collects what the
// program writes to the serial port.
class Pty {
public:
    // link: make the board's /dev/ttyS0 a link to the slave (simboard makes its own).
    explicit Pty(const std::string& root, bool link = true)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("posix_openpt");
        slave_ = ptsname(master_);
        // Keep one slave descriptor open so the master never sees a hang-up between opens.
        keep_ = open(slave_.c_str(), O_RDWR | O_NOCTTY);
        if (link) {
            link_ = root + "/dev/ttyS0";
            if (symlink(slave_.c_str(), link_.c_str()) != 0)
                throw std::runtime_error("symlink");
        }
        reader_ = std::thread([this] { run(); });
    }
    ~Pty()
    {
        stop_ = true;
        reader_.join();
        if (!link_.empty())
            unlink(link_.c_str());
        close(keep_);
        close(master_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& slavePath() const { return slave_; }

    // Types text on the terminal (it arrives on the board's serial port).
    void type(const std::string& s) { (void)!write(master_, s.data(), s.size()); }

    std::string output()
    {
        std::lock_guard<std::mutex> g(lock_);
        return out_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(lock_);
        out_.clear();
    }
    // Waits (up to timeoutMs) until the output holds at least n bytes; the output.
    std::string waitBytes(size_t n, int timeoutMs = 5000)
    {
        return waitFor([n](const std::string& s) { return s.size() >= n; }, timeoutMs);
    }
    std::string waitFor(const std::function<bool(const std::string&)>& done, int timeoutMs = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            std::string s = output();
            if (done(s) || std::chrono::steady_clock::now() > end)
                return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    void run()
    {
        char buf[4096];
        while (!stop_) {
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> g(lock_);
                out_.append(buf, static_cast<size_t>(n));
            }
        }
    }

    int master_ = -1;
    int keep_ = -1;
    std::string slave_;
    std::string link_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::string out_;
};

// One request the fake device server saw.
struct DevRequest {
    std::string device; // board path given to brd_open ("" for an Ethernet request)
    u8 op;
    u32 a, b, c;        // request code / argument / ... as carried
    Bytes part1, part2; // record (or ifr) and the buffer it names
};

// A fake of the board's device server on <root>/sim/dev.sock, speaking the device channel.
// Every request is logged; ioctl records are answered by the handler (default: result 0,
// record unchanged). MMAP requests are served from one memory file per physical base.
class FakeDevServer {
public:
    // Rewrites the record parts of a request; returns the driver's result.
    typedef std::function<i32(const DevRequest&, Bytes& part1, Bytes& part2)> Handler;

    explicit FakeDevServer(const std::string& root)
    {
        path_ = root + BRDW_SOCKET;
        listen_ = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un sa;
        memset(&sa, 0, sizeof sa);
        sa.sun_family = AF_UNIX;
        if (path_.size() >= sizeof sa.sun_path)
            throw std::runtime_error("socket path too long");
        memcpy(sa.sun_path, path_.c_str(), path_.size());
        if (bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listen_, 16) != 0)
            throw std::runtime_error("bind dev.sock");
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~FakeDevServer()
    {
        stop_ = true;
        acceptor_.join();
        for (auto& t : conns_)
            t.join();
        close(listen_);
        for (auto& m : mem_)
            close(m.second.fd);
    }
    FakeDevServer(const FakeDevServer&) = delete;
    FakeDevServer& operator=(const FakeDevServer&) = delete;

    void setHandler(Handler h)
    {
        std::lock_guard<std::mutex> g(lock_);
        handler_ = std::move(h);
    }
    std::vector<DevRequest> log()
    {
        std::lock_guard<std::mutex> g(lock_);
        return log_;
    }
    void clearLog()
    {
        std::lock_guard<std::mutex> g(lock_);
        log_.clear();
    }
    // The plain ioctl requests (op IOCTL) seen on a device, in order.
    std::vector<u32> ioctls(const std::string& device)
    {
        std::vector<u32> r;
        for (const auto& q : log())
            if (q.op == BRDW_OP_IOCTL && q.device == device)
                r.push_back(q.a);
        return r;
    }
    // Backing memory of a physical window the program mapped (created at its first MMAP).
    u8* memory(u32 phys)
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = mem_.find(phys);
        return it == mem_.end() ? nullptr : it->second.map;
    }

private:
    struct Mem {
        int fd;
        u8* map;
        size_t len;
    };

    void acceptLoop()
    {
        while (!stop_) {
            struct pollfd p = {listen_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            int c = accept(listen_, nullptr, nullptr);
            if (c >= 0)
                conns_.emplace_back([this, c] { serve(c); });
        }
    }

    void serve(int c)
    {
        std::string device;
        std::vector<u8> in(BRDW_REQ_HDR + BRDW_MAX_DATA);
        while (!stop_) {
            struct pollfd p = {c, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            ssize_t n = recv(c, in.data(), in.size(), 0);
            if (n < static_cast<ssize_t>(BRDW_REQ_HDR))
                break;
            DevRequest q;
            q.device = device;
            q.op = in[0];
            q.a = brdw_get32(&in[4]);
            q.b = brdw_get32(&in[8]);
            q.c = brdw_get32(&in[12]);
            u32 l1 = brdw_get32(&in[16]);
            u32 l2 = brdw_get32(&in[20]);
            if (BRDW_REQ_HDR + l1 + l2 > static_cast<size_t>(n))
                break;
            q.part1.assign(in.begin() + BRDW_REQ_HDR, in.begin() + BRDW_REQ_HDR + l1);
            q.part2.assign(in.begin() + BRDW_REQ_HDR + l1, in.begin() + BRDW_REQ_HDR + l1 + l2);
            if (q.op == BRDW_OP_OPEN) {
                device.assign(q.part1.begin(), q.part1.end());
                q.device = device;
            }
            Bytes r1, r2;
            i32 result = 0;
            u32 aux = 0;
            int passFd = -1;
            Handler h;
            {
                std::lock_guard<std::mutex> g(lock_);
                log_.push_back(q);
                h = handler_;
            }
            if (q.op == BRDW_OP_IOCTL_REC || q.op == BRDW_OP_ETH) {
                r1 = q.part1;
                r2 = q.part2;
                if (h)
                    result = h(q, r1, r2);
            } else if (q.op == BRDW_OP_IOCTL || q.op == BRDW_OP_OPEN) {
                if (h) {
                    Bytes d1, d2;
                    result = h(q, d1, d2);
                }
            } else if (q.op == BRDW_OP_MMAP) {
                passFd = memFor(q.a, q.b);
                if (passFd < 0)
                    result = -22;
            }
            std::vector<u8> out(BRDW_REP_HDR);
            brdw_put32(&out[0], static_cast<u32>(result));
            brdw_put32(&out[4], static_cast<u32>(r1.size()));
            brdw_put32(&out[8], static_cast<u32>(r2.size()));
            brdw_put32(&out[12], aux);
            out.insert(out.end(), r1.begin(), r1.end());
            out.insert(out.end(), r2.begin(), r2.end());
            brdw_send(c, out.data(), out.size(), passFd);
            if (q.op == BRDW_OP_CLOSE)
                break;
        }
        close(c);
    }

    int memFor(u32 phys, u32 len)
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = mem_.find(phys);
        if (it != mem_.end()) {
            Mem& m = it->second;
            if (m.len < len) { // a longer window at the same base: grow the backing file
                munmap(m.map, m.len);
                if (ftruncate(m.fd, len) != 0)
                    return -1;
                void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, m.fd, 0);
                if (p == MAP_FAILED)
                    return -1;
                m.map = static_cast<u8*>(p);
                m.len = len;
            }
            return m.fd;
        }
        int fd = memfd_create("fake-physmem", 0);
        if (fd < 0 || ftruncate(fd, len) != 0)
            return -1;
        void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED)
            return -1;
        mem_[phys] = Mem{fd, static_cast<u8*>(m), len};
        return fd;
    }

    std::string path_;
    int listen_ = -1;
    std::thread acceptor_;
    std::vector<std::thread> conns_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    Handler handler_;
    std::vector<DevRequest> log_;
    std::map<u32, Mem> mem_;
};

inline u32 le32(const Bytes& b, size_t off)
{
    return static_cast<u32>(b[off]) | (static_cast<u32>(b[off + 1]) << 8) | (static_cast<u32>(b[off + 2]) << 16) |
           (static_cast<u32>(b[off + 3]) << 24);
}

} // namespace contest

#endif
