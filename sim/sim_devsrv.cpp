// The device-channel server.
#include "sim/sim_devsrv.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/board_dev_wire.h"
#include "platform/board_dsp_wire.h"
#include "sim/dsp/sim_dsp.h"
#include "sim/relay/sim_relay.h"
#include "sim/sim_devices.h"
#include "sim/sim_gpio_model.h"
#include "sim/sim_kfile.h"
#include "sim/sim_linepage.h"
#include "sim/sim_listener.h"
#include "sim/sim_log.h"

namespace {

// Room of the driver's view of a read buffer: an answer longer than the caller's buffer is
// taken whole here and cut to the caller's size on the way back.
constexpr size_t kReadRoom = 8192;

std::atomic<unsigned long> g_requests{0};
// Guards g_nodes, which sim_devsrv_add_node may change while connection threads look up paths.
std::mutex g_lock;
std::map<std::string, unsigned> g_nodes = {
    {"/dev/devgpio", SIM_MAJOR_GPIO},
    {"/dev/isacmod1", 247},
    {"/dev/isacmod2", 251},
    {"/dev/isacmod3", 249},
    {"/dev/isacmod4", 250},
    {"/dev/devled", SIM_MAJOR_LED},
    {"/dev/bootenv", SIM_MAJOR_BOOTENV},
    {"/dev/mem", SIM_MAJOR_MEM},
    {"/dev/devNetc", SIM_MAJOR_RELAY},
};

// Owns fd: the destructor and the next recvReq close it. Code that gives the descriptor away must
// set fd to -1 first, or it is closed under its new owner.
struct Req {
    uint8_t op = 0;
    bool posted = false; // the caller does not wait: no reply
    uint32_t a = 0, b = 0, c = 0;
    std::vector<uint8_t> d1, d2;
    int fd = -1; // a descriptor passed with the request
    ~Req() { closeFd(); }
    void closeFd()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

bool sendReply(int s, int32_t result, const uint8_t* p1, size_t l1, const uint8_t* p2, size_t l2, uint32_t aux = 0,
               int passFd = -1)
{
    uint8_t hdr[BRDW_REP_HDR];
    brdw_put32(&hdr[0], (uint32_t)result);
    brdw_put32(&hdr[4], (uint32_t)l1);
    brdw_put32(&hdr[8], (uint32_t)l2);
    brdw_put32(&hdr[12], aux);
    // iovec has no const form; the casts are for sending, which reads the parts.
    iovec iov[3] = {{hdr, sizeof hdr}, {const_cast<uint8_t*>(p1), l1}, {const_cast<uint8_t*>(p2), l2}};
    return brdw_sendv(s, iov, 3, passFd);
}

bool sendResult(int s, int32_t result) { return sendReply(s, result, nullptr, 0, nullptr, 0); }

// One message; false at the end of the connection or on a malformed message.
bool recvReq(int s, std::vector<uint8_t>& in, Req& r)
{
    // serveFile reuses one Req for its whole loop, so a descriptor left from the previous message
    // is closed before the next arrives.
    r.closeFd();
    iovec iov{in.data(), in.size()};
    // Room for four descriptors. If more are passed, the kernel sets MSG_CTRUNC and the message is
    // refused below, after those that did arrive have an owner or are closed.
    alignas(cmsghdr) char ctl[CMSG_SPACE(4 * sizeof(int))];
    msghdr mh;
    std::memset(&mh, 0, sizeof mh);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    ssize_t n;
    do {
        // MSG_TRUNC makes the call return the message's full length even when it was cut, so an
        // oversized message shows up as n > in.size().
        n = recvmsg(s, &mh, MSG_TRUNC | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    // Counted before the checks below, so malformed messages are included.
    g_requests++;
    // Keep the first descriptor passed; close any others.
    for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS)
            continue;
        // CMSG_LEN(0) is the header's share of cmsg_len; what remains is descriptors, so 8 bytes
        // with a 4-byte int are two.
        size_t k = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < k; i++) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
            if (r.fd < 0)
                r.fd = fd;
            else
                close(fd);
        }
    }
    if (mh.msg_flags & MSG_CTRUNC)
        return false;
    if ((size_t)n > in.size() || (size_t)n < BRDW_REQ_HDR)
        return false;
    r.op = in[0];
    r.posted = (in[1] & BRDW_REQ_POSTED) != 0;
    r.a = brdw_get32(&in[4]);
    r.b = brdw_get32(&in[8]);
    r.c = brdw_get32(&in[12]);
    uint32_t l1 = brdw_get32(&in[16]), l2 = brdw_get32(&in[20]);
    // The two lengths must account for the payload exactly: with 100 bytes after the header, 60
    // and 40 pass, while 60 and 41 end the connection.
    if ((size_t)l1 + l2 != (size_t)n - BRDW_REQ_HDR)
        return false;
    r.d1.assign(in.begin() + BRDW_REQ_HDR, in.begin() + BRDW_REQ_HDR + l1);
    r.d2.assign(in.begin() + BRDW_REQ_HDR + l1, in.begin() + BRDW_REQ_HDR + l1 + l2);
    return true;
}

// A record and the buffer it names, as one block of user memory (the buffer behind it).
// The memory is the connection's, kept from call to call; only what the driver may see is
// cleared.
struct Block {
    std::vector<uint8_t>& mem;
    sim_ureq req{};
    Block(std::vector<uint8_t>& store, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t room)
        : mem(store)
    {
        // One zero byte is kept behind cap, so text that fills the block still ends. With 10 bytes
        // sent and room 8192, cap is 8192 and bytes 10 to 8192 are cleared, which hides what an
        // earlier call left in the reused memory.
        size_t cap = std::max(room, a.size() + b.size());
        if (mem.size() < cap + 1)
            mem.resize(cap + 1);
        std::copy(a.begin(), a.end(), mem.begin());
        std::copy(b.begin(), b.end(), mem.begin() + (long)a.size());
        std::fill(mem.begin() + (long)(a.size() + b.size()), mem.begin() + (long)cap + 1, 0);
        req.buf = mem.data();
        req.cap = cap;
        req.valid = a.size() + b.size();
        req.filled = 0;
    }
};

void serveEth(int s, Req& r)
{
    std::vector<uint8_t> store;
    Block blk(store, r.d1, r.d2, 0);
    // sim_eth_request finds its memory through the current request. The previous one is put back
    // because blk lives on this stack and must not stay reachable after the return.
    sim_ureq* prev = sim_ureq_get();
    sim_ureq_set(&blk.req);
    long rc = sim_eth_request(r.a, r.d1.size());
    sim_ureq_set(prev);
    // Both parts go back at the lengths they came with, so changes made in place reach the caller.
    sendReply(s, (int32_t)rc, blk.mem.data(), r.d1.size(), blk.mem.data() + r.d1.size(), r.d2.size());
}

// A reply unless the caller posted the call.
struct Replier {
    int s;
    const Req& r;
    bool reply(int32_t result, const uint8_t* p1 = nullptr, size_t l1 = 0, const uint8_t* p2 = nullptr, size_t l2 = 0,
               uint32_t aux = 0, int passFd = -1)
    {
        // A posted call counts as answered, whatever its result.
        return r.posted || sendReply(s, result, p1, l1, p2, l2, aux, passFd);
    }
};

// Callback for sim_gpio_page_fold: turns a counted change back into an ioctl on the open file,
// with argument 0.
void driverRequest(void* f, uint32_t req) { sim_kfile_ioctl(static_cast<sim_kfile*>(f), nullptr, req, 0); }

// repeatSlot: the descriptor's word in the LED device's repeat page, toggleSlot in the GPIO
// device's toggle page (0: none).
void serveFile(int s, sim_kfile* f, unsigned major, std::vector<uint8_t>& in, uint32_t repeatSlot, uint32_t toggleSlot)
{
    Req r;
    std::vector<uint8_t> store; // the driver's view of the caller's memory, kept
    bool lineDevice = false;
    {
        // Asks for a line page just to learn whether this major has one; the descriptor itself is
        // not needed and is closed at once.
        uint32_t off = 0;
        int fd = sim_linepage_slot(major, &off);
        lineDevice = fd >= 0;
        if (fd >= 0)
            close(fd);
    }
    while (recvReq(s, in, r)) {
        Replier out{s, r};
        if (toggleSlot)
            sim_gpio_page_fold(driverRequest, f); // the changes counted before this call
        switch (r.op) {
        case BRDW_OP_CLOSE: {
            int rc = sim_kfile_close(f);
            f = nullptr;
            // Here and in the cases below the page is published before the reply, so a caller
            // whose call has returned finds the page up to date.
            if (lineDevice)
                sim_linepage_publish();
            out.reply(rc);
            return;
        }
        // Messages of a connection are handled in order, so this reply tells the caller that the
        // calls it posted earlier have been carried out.
        case BRDW_OP_SYNC:
            out.reply(0);
            break;
        case BRDW_OP_READ: {
            size_t bufSize = std::min<size_t>(r.b, BRDW_MAX_DATA);
            // The driver gets at least kReadRoom to write into, whatever the caller asked for. If
            // it fills 300 bytes for a 100-byte buffer, 100 go back, while the result stays the
            // driver's own.
            Block blk(store, r.d1, {}, std::max(bufSize, kReadRoom));
            // Block counts every byte sent as valid; for a read this is limited to the size of the
            // caller's buffer.
            blk.req.valid = std::min(bufSize, r.d1.size());
            long rc = sim_kfile_read(f, &blk.req, r.a);
            size_t back = std::min(blk.req.filled, bufSize);
            if (lineDevice)
                sim_linepage_publish();
            out.reply((int32_t)rc, blk.mem.data(), back);
            break;
        }
        case BRDW_OP_WRITE: {
            Block blk(store, r.d1, {}, 0);
            long rc = sim_kfile_write(f, &blk.req, r.a);
            if (lineDevice)
                sim_linepage_publish();
            out.reply((int32_t)rc);
            break;
        }
        case BRDW_OP_IOCTL: {
            long rc = sim_kfile_ioctl(f, nullptr, r.a, r.b);
            if (lineDevice)
                sim_linepage_publish();
            out.reply((int32_t)rc);
            break;
        }
        case BRDW_OP_IOCTL_REC:
        case BRDW_OP_IOCTL_SOCK: {
            if (r.op == BRDW_OP_IOCTL_SOCK && r.fd < 0) {
                out.reply(-EBADF);
                break;
            }
            Block blk(store, r.d1, r.d2, 0);
            // The descriptor reaches the driver through this side slot, not through the record.
            // Finding the slot empty afterwards means the driver now owns it, so r.fd is cleared
            // to keep Req from closing it. The slot is reset so that a later call cannot pick up a
            // stale descriptor.
            sim_kdev_set_passed_fd(r.fd);
            // The argument is the address of the record's copy in this process; the buffer that
            // the record names follows directly behind it.
            long rc = sim_kfile_ioctl(f, &blk.req, r.a, (unsigned long)blk.mem.data());
            int left = sim_kdev_take_passed_fd();
            if (left < 0)
                r.fd = -1; // the driver took it
            sim_kdev_set_passed_fd(-1);
            if (lineDevice)
                sim_linepage_publish();
            out.reply((int32_t)rc, blk.mem.data(), r.d1.size(), blk.mem.data() + r.d1.size(), r.d2.size());
            break;
        }
        case BRDW_OP_MMAP: {
            if (major != SIM_MAJOR_MEM) {
                out.reply(-ENODEV);
                break;
            }
            int fd = -1;
            uint32_t off = 0;
            int rc = sim_physmem_map(sim_kfile_flags(f), r.a, r.b, (int)r.c, &fd, &off);
            // The offset travels in the aux field and the descriptor goes along on success.
            // Passing it gives the receiver its own duplicate, so the local one is closed
            // afterwards.
            out.reply(rc, nullptr, 0, nullptr, 0, off, rc == 0 ? fd : -1);
            if (fd >= 0)
                close(fd);
            break;
        }
        default:
            out.reply(-EINVAL);
            break;
        }
        // Counted after the switch, so the word moves once the call has really run. Calls with a
        // reply are left out, as their caller learns the result directly.
        if (r.posted && repeatSlot)
            sim_led_page_done(repeatSlot);
        if (r.posted && toggleSlot)
            sim_gpio_page_done(toggleSlot);
    }
    // The caller closed its descriptor or died: what it counted, then the driver's release.
    if (f && toggleSlot)
        sim_gpio_page_fold(driverRequest, f);
    // f is still set when the connection ended without a close request; the close case returns
    // before this point, so the file is not released twice.
    if (f)
        sim_kfile_close(f);
    if (lineDevice)
        sim_linepage_publish();
}

void serveConnection(int s)
{
    // Sized for the largest request and handed on to serveFile, so one buffer serves the whole
    // connection.
    std::vector<uint8_t> in(BRDW_REQ_HDR + BRDW_MAX_DATA);
    Req r;
    // The first message decides the connection's use: Ethernet and DSP requests are dispatched
    // once, while an open keeps the connection in serveFile until the file is closed.
    if (recvReq(s, in, r)) {
        if (r.op == BRDW_OP_ETH) {
            serveEth(s, r);
        } else if (r.op == BRDW_OP_DSP_SOCKET) {
            sim_dsp_serve_socket(s, r.a, r.b, r.c);
        } else if (r.op == BRDW_OP_DSP_OPTION) {
            sim_dsp_serve_option(s, r.a, r.b, r.c, r.d1.data(), r.d1.size());
        } else if (r.op == BRDW_OP_OPEN) {
            std::string path(r.d1.begin(), r.d1.end());
            unsigned major = 0;
            {
                std::lock_guard<std::mutex> g(g_lock);
                auto it = g_nodes.find(path);
                if (it != g_nodes.end())
                    major = it->second;
            }
            // Major 0 stands for a path that is not in the table.
            if (!major) {
                sendResult(s, -ENOENT);
            } else {
                sim_kfile* f = nullptr;
                int rc = sim_kfile_open(major, (int)r.a, &f);
                uint32_t off = 0;
                int page = rc < 0 ? -1 : sim_linepage_slot(major, &off);
                if (page >= 0)
                    sim_linepage_publish(); // the open may have emptied the primitive ring
                // The word's offset sits in the upper 16 bits beside the flags: offset 64 adds
                // 0x00400000.
                uint32_t offers = BRDW_OPEN_POSTED | (page >= 0 ? BRDW_OPEN_PAGE | (off << 16) : 0);
                uint32_t repeatSlot = 0, toggleSlot = 0;
                // An open is offered at most one page: the line page first, then the LED page,
                // then the GPIO page, each tried while page is still negative.
                if (rc >= 0 && page < 0 && (page = sim_led_page_slot(major, &off)) >= 0) {
                    repeatSlot = off;
                    offers = BRDW_OPEN_POSTED | BRDW_OPEN_REPEAT | (off << 16);
                }
                if (rc >= 0 && page < 0 && major == SIM_MAJOR_GPIO && (page = sim_gpio_page_slot(&off)) >= 0) {
                    toggleSlot = off;
                    offers = BRDW_OPEN_POSTED | BRDW_OPEN_TOGGLE | (off << 16);
                }
                if (rc < 0) {
                    sendResult(s, rc);
                } else if (!sendReply(s, 0, nullptr, 0, nullptr, 0, offers, page)) {
                    // The caller is gone before serveFile could take over the file, so it is
                    // closed here.
                    sim_kfile_close(f);
                } else {
                    if (page >= 0)
                        close(page);
                    // Marks the descriptor as closed. Otherwise the close at the end would hit the
                    // same number again, which another connection's thread may have been given
                    // meanwhile.
                    page = -1;
                    serveFile(s, f, major, in, repeatSlot, toggleSlot);
                }
                // Freed after serveFile has returned, so no other open gets the word while this
                // one still counts in it.
                if (repeatSlot)
                    sim_led_page_release(repeatSlot);
                if (toggleSlot)
                    sim_gpio_page_release(toggleSlot);
                if (page >= 0)
                    close(page);
            }
        } else {
            sendResult(s, -EBADF);
        }
    }
    close(s);
}

// The channel's socket buffers are sized for the largest message.
void sizeBuffers(int s)
{
    int sz = BRDW_SOCKBUF;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
}

SimListener& listener()
{
    // SOCK_SEQPACKET keeps message boundaries; recvReq relies on one recvmsg yielding exactly one
    // request.
    static SimListener l(SOCK_SEQPACKET, 64, serveConnection, sizeBuffers);
    return l;
}

} // namespace

extern "C" {

void sim_devsrv_add_node(const char* boardPath, unsigned int major)
{
    if (!boardPath)
        return;
    std::lock_guard<std::mutex> g(g_lock);
    g_nodes[boardPath] = major;
}

int sim_devsrv_start(const char* socketPath) { return listener().start(socketPath); }

void sim_devsrv_stop(void) { listener().stop(); }

unsigned long sim_devsrv_requests(void) { return g_requests.load(); }

} // extern "C"
