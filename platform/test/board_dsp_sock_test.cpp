// The DSPE socket family's client side under a board root: what travels to the device
// server, what the receive call makes of what comes back (a malformed message is dropped),
// and that closing the socket wakes a waiting receiver. The server is a small fake here.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/board_dev_wire.h"
#include "platform/board_dsp_sock.h"
#include "platform/board_dsp_wire.h"
#include "platform/board_root.h"

namespace {

class FakeServer {
public:
    FakeServer()
    {
        char tmpl[] = "/tmp/vexa-dsp-sock-XXXXXX";
        root_ = mkdtemp(tmpl);
        mkdir((root_ + "/sim").c_str(), 0755);
        std::string path = root_ + "/sim/dev.sock";
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, path.c_str(), path.size());
        // A SEQPACKET socket keeps message boundaries, so one recv returns one whole request or
        // frame.
        lsn_ = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        bind(lsn_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(lsn_, 8);
        brd_set_root(root_);
    }
    ~FakeServer()
    {
        brd_set_root("");
        close(lsn_);
        if (data_ >= 0)
            close(data_);
        std::string cmd = "rm -rf '" + root_ + "'";
        (void)system(cmd.c_str());
    }
    // Accepts one connection and reads its first request; replies result and aux.
    std::vector<u8> serveOne(i32 result, u32 aux, int* keep = nullptr)
    {
        int c = accept(lsn_, nullptr, nullptr);
        // Must be larger than the longest request expected, because recv cuts off what does not
        // fit.
        std::vector<u8> in(70000);
        ssize_t n = recv(c, in.data(), in.size(), 0);
        in.resize(n > 0 ? (size_t)n : 0);
        u8 rep[BRDW_REP_HDR] = {};
        brdw_put32(rep, (u32)result);
        brdw_put32(rep + 12, aux);
        // MSG_NOSIGNAL turns a client that has already gone into an error return instead of a
        // SIGPIPE that would end the test program.
        send(c, rep, sizeof rep, MSG_NOSIGNAL);
        if (keep)
            *keep = c;
        else
            close(c);
        return in;
    }
    int lsn_ = -1, data_ = -1;
    std::string root_;
};

// A frame message as the server sends it.
std::vector<u8> frame(u32 count, u32 buffers, u8 type = BRDW_DSP_FRAME)
{
    // The size follows buffers while the header carries count, so a test can make the two
    // disagree.
    std::vector<u8> m(BRDW_DSP_HDR + buffers * BRDW_DSP_BUF, 0);
    m[0] = type;
    brdw_put32(&m[4], count);
    for (size_t i = 0; i < BRDW_DSP_ADDR; i++)
        m[8 + i] = (u8)(0xA0 + i);
    // Marks each buffer with its number from 1 in its first byte, so that the receiver's order can
    // be checked.
    for (u32 b = 0; b < buffers; b++)
        m[BRDW_DSP_HDR + b * BRDW_DSP_BUF] = (u8)(b + 1);
    return m;
}

} // namespace

TEST(BoardDspSock, SocketOptionAndSendTravelToTheServer)
{
    FakeServer srv;
    int fd = -1;
    std::thread t([&] {
        // The 77 returned here as aux must come back in the option request below, which shows that
        // the client uses it to name the socket.
        std::vector<u8> req = srv.serveOne(0, 77, &srv.data_);
        ASSERT_GE(req.size(), BRDW_REQ_HDR);
        EXPECT_EQ(BRDW_OP_DSP_SOCKET, req[0]);
        EXPECT_EQ(27u, brdw_get32(&req[4]));
        EXPECT_EQ(0x889Bu, brdw_get32(&req[12]));
    });
    fd = brd_dsp_socket(27, SOCK_RAW, 0x889B);
    t.join();
    ASSERT_GE(fd, 0);

    u8 opt[16] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0, 0, 5, 0, 0, 0, 1};
    std::vector<u8> optReq;
    std::thread o([&] { optReq = srv.serveOne(-ENOPROTOOPT, 0); });
    EXPECT_EQ(-1, brd_dsp_setsockopt(fd, 269, 2, opt, sizeof opt));
    // Checked before the join, because that call could change errno. The server's negative result
    // must arrive as -1 with the positive code in errno.
    EXPECT_EQ(ENOPROTOOPT, errno);
    o.join();
    ASSERT_EQ(BRDW_REQ_HDR + 16, optReq.size());
    EXPECT_EQ(BRDW_OP_DSP_OPTION, optReq[0]);
    EXPECT_EQ(77u, brdw_get32(&optReq[4]));
    EXPECT_EQ(269u, brdw_get32(&optReq[8]));
    EXPECT_EQ(2u, brdw_get32(&optReq[12]));
    EXPECT_EQ(0, std::memcmp(opt, &optReq[BRDW_REQ_HDR], 16));

    u8 addr[24];
    for (int i = 0; i < 24; i++)
        addr[i] = (u8)i;
    u8 b1[BRDW_DSP_BUF], b2[10];
    std::memset(b1, 0x11, sizeof b1);
    std::memset(b2, 0x22, sizeof b2);
    iovec iov[12];
    // All twelve entries point to real memory, so the case with twelve buffers is refused for its
    // count and not for a bad pointer.
    for (auto& v : iov)
        v = {b1, sizeof b1};
    iov[1] = {b2, sizeof b2};
    msghdr mh{};
    mh.msg_name = addr;
    mh.msg_namelen = sizeof addr;
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    // The result counts the caller's bytes, the full buffer plus 10, although two full-size
    // buffers travel.
    EXPECT_EQ((ssize_t)(BRDW_DSP_BUF + 10), brd_dsp_sendmsg(fd, &mh, MSG_DONTWAIT));
    std::vector<u8> in(BRDW_DSP_MAX_MSG);
    ASSERT_EQ((ssize_t)(BRDW_DSP_HDR + 2 * BRDW_DSP_BUF), recv(srv.data_, in.data(), in.size(), 0));
    EXPECT_EQ(BRDW_DSP_FRAME, in[0]);
    EXPECT_EQ(2u, brdw_get32(&in[4]));
    EXPECT_EQ(0, std::memcmp(addr, &in[8], 24));
    EXPECT_EQ(0x11, in[BRDW_DSP_HDR + BRDW_DSP_BUF - 1]);
    EXPECT_EQ(0x22, in[BRDW_DSP_HDR + BRDW_DSP_BUF + 9]);
    EXPECT_EQ(0, in[BRDW_DSP_HDR + BRDW_DSP_BUF + 10]); // a short buffer goes zero-filled

    const struct {
        const char* name;
        size_t iovlen;
        bool withName;
        int err;
    } refused[] = {
        {"twelve buffers", 12, true, EMSGSIZE},
        {"no buffers", 0, true, EMSGSIZE},
        {"no address", 1, false, EDESTADDRREQ},
    };
    for (const auto& r : refused) {
        msghdr bad = mh;
        bad.msg_iovlen = r.iovlen;
        bad.msg_iov = iov;
        // Gives the second buffer its full size again, so that each case differs from a valid
        // message in one point.
        iov[1] = {b1, sizeof b1};
        if (!r.withName)
            bad.msg_name = nullptr;
        EXPECT_EQ(-1, brd_dsp_sendmsg(fd, &bad, 0)) << r.name;
        EXPECT_EQ(r.err, errno) << r.name;
    }
    EXPECT_EQ(0, brd_dsp_close(fd));
    EXPECT_EQ(-1, brd_dsp_sendmsg(fd, &mh, 0));
    EXPECT_EQ(EBADF, errno);
}

TEST(BoardDspSock, ReceiveScattersBuffersAndDropsMalformedMessages)
{
    FakeServer srv;
    std::thread t([&] { srv.serveOne(0, 5, &srv.data_); });
    int fd = brd_dsp_socket(27, SOCK_RAW, 0x889B);
    t.join();
    ASSERT_GE(fd, 0);

    std::vector<std::vector<u8>> bad = {
        frame(0, 1),            // no buffers
        frame(12, 12),          // too many
        frame(2, 1),            // the count and the size disagree
        frame(1, 1, 9),         // not a frame
        {BRDW_DSP_FRAME, 0, 0}, // shorter than a header
    };
    // All the bad messages are queued before the good one, so the good one can be received only
    // after each bad one has been taken off the queue.
    for (const auto& m : bad)
        ASSERT_EQ((ssize_t)m.size(), send(srv.data_, m.data(), m.size(), 0));
    std::vector<u8> good = frame(2, 2);
    ASSERT_EQ((ssize_t)good.size(), send(srv.data_, good.data(), good.size(), 0));

    static u8 bufs[11][BRDW_DSP_BUF];
    iovec iov[11];
    for (int i = 0; i < 11; i++)
        iov[i] = {bufs[i], BRDW_DSP_BUF};
    u8 addr[24] = {};
    u32 count = 0;
    msghdr mh{};
    mh.msg_name = addr;
    mh.msg_namelen = sizeof addr;
    mh.msg_iov = iov;
    mh.msg_iovlen = 11;
    // The receive call reports the number of buffers through this pointer, though msg_controllen
    // is 0.
    mh.msg_control = &count;
    mh.msg_controllen = 0;
    // Each malformed message uses up one call and gives EBADMSG, so a caller can simply go on
    // receiving.
    for (size_t i = 0; i < bad.size(); i++) {
        EXPECT_EQ(-1, brd_dsp_recvmsg(fd, &mh, MSG_TRUNC)) << "message " << i;
        EXPECT_EQ(EBADMSG, errno) << "message " << i;
    }
    EXPECT_EQ((ssize_t)(2 * BRDW_DSP_BUF), brd_dsp_recvmsg(fd, &mh, MSG_TRUNC));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(0xA0, addr[0]);
    // The address has 24 bytes counting up from 0xA0, so the last one is 0xA0 + 23 = 0xB7.
    EXPECT_EQ(0xB7, addr[23]);
    EXPECT_EQ(1, bufs[0][0]);
    EXPECT_EQ(2, bufs[1][0]);
    EXPECT_EQ(0, brd_dsp_close(fd));
}

TEST(BoardDspSock, ClosingTheSocketWakesAWaitingReceiver)
{
    FakeServer srv;
    std::thread t([&] { srv.serveOne(0, 5, &srv.data_); });
    int fd = brd_dsp_socket(27, SOCK_RAW, 0x889B);
    t.join();
    ASSERT_GE(fd, 0);
    // Starts with a value that differs from the 1 expected later, so a receiver that never stored
    // its result would show.
    int woke = -2;
    std::thread rx([&] { woke = brd_dsp_wait(fd, 20000); });
    // Gives the other thread time to enter the wait; otherwise the socket might be closed before
    // anyone waits on it.
    usleep(100 * 1000);
    EXPECT_EQ(0, brd_dsp_close(fd));
    rx.join();
    EXPECT_EQ(1, woke); // woken, not timed out
}

TEST(BoardDspSock, NoFamilyWithoutItsServer)
{
    FakeServer srv;
    close(srv.lsn_);
    unlink((srv.root_ + "/sim/dev.sock").c_str());
    // Keeps the destructor from closing a descriptor number that may have been given out again
    // since.
    srv.lsn_ = -1;
    EXPECT_EQ(-1, brd_dsp_socket(27, SOCK_RAW, 0x889B));
    EXPECT_EQ(EAFNOSUPPORT, errno);
    EXPECT_EQ(-1, brd_dsp_socket(2, SOCK_RAW, 0x889B));
    EXPECT_EQ(EAFNOSUPPORT, errno);
    // The wrong socket type gives its own error although no server is there, so the type must be
    // checked before the server is tried.
    EXPECT_EQ(-1, brd_dsp_socket(27, SOCK_DGRAM, 0x889B));
    EXPECT_EQ(EPROTONOSUPPORT, errno);
}
