// The DSPE socket family. Without a board root the calls are the board kernel's own system
// calls; with one, each socket is a connection to simboard's device server carrying whole
// messages (board_dsp_wire.h), so the descriptor itself can be polled.
#include "platform/board_dsp_sock.h"

#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/board_dev.h"
#include "platform/board_dev_wire.h"
#include "platform/board_dsp_wire.h"
#include "platform/board_root.h"

namespace {

bool simulated() { return !brd_root().empty(); }

// Guards g_tokens. An entry lives from a successful brd_dsp_socket to brd_dsp_close; the option,
// send, receive and close calls refuse a descriptor without one with EBADF.
std::mutex g_lock;
std::map<int, u32> g_tokens; // simulated sockets and their tokens

bool tokenOf(int fd, u32* token)
{
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_tokens.find(fd);
    if (it == g_tokens.end())
        return false;
    *token = it->second;
    return true;
}

// One request on s and its reply header: the result, or -errno; aux receives the reply's
// aux word. EIO when the connection failed.
int request(int s, u8 op, u32 a, u32 b, u32 c, const void* data, size_t len, u32* aux)
{
    // The vector starts zeroed, so the flags byte msg[1] stays 0: the request is not a posted one
    // and a reply can be waited for.
    std::vector<u8> msg(BRDW_REQ_HDR + len);
    msg[0] = op;
    brdw_put32(&msg[4], a);
    brdw_put32(&msg[8], b);
    brdw_put32(&msg[12], c);
    brdw_put32(&msg[16], (u32)len);
    brdw_put32(&msg[20], 0);
    if (len)
        std::memcpy(&msg[BRDW_REQ_HDR], data, len);
    if (!brdw_send(s, msg.data(), msg.size(), -1))
        return -EIO;
    u8 rep[BRDW_REP_HDR + 64];
    ssize_t n;
    do {
        n = recv(s, rep, sizeof rep, 0);
    } while (n < 0 && errno == EINTR);
    // Zero (connection closed) and a reply shorter than its header both end here, so the fields
    // read below were really received.
    if (n < (ssize_t)BRDW_REP_HDR)
        return -EIO;
    if (aux)
        *aux = brdw_get32(&rep[12]);
    return (i32)brdw_get32(&rep[0]);
}

} // namespace

int brd_dsp_socket(int family, int type, int protocol)
{
    if (!simulated())
        return socket(family, type | SOCK_CLOEXEC, protocol);
    if (family != BRD_DSPE_FAMILY) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    // Only the low four bits name the socket kind; flags such as SOCK_CLOEXEC sit above them and
    // must not make the comparison fail.
    if ((type & 0xF) != SOCK_RAW || protocol != BRD_DSPE_PROTOCOL) {
        errno = EPROTONOSUPPORT;
        return -1;
    }
    int s = brd_dev_connect();
    if (s < 0) {
        errno = EAFNOSUPPORT; // no such family on this board
        return -1;
    }
    u32 token = 0;
    // This has to be the first request on the connection, which afterwards carries only frames.
    // The token returned in aux lets later option requests name this socket.
    int rc = request(s, BRDW_OP_DSP_SOCKET, (u32)family, (u32)type, (u32)protocol, nullptr, 0, &token);
    if (rc < 0) {
        // Close before setting errno, since close may overwrite it.
        close(s);
        errno = -rc;
        return -1;
    }
    std::lock_guard<std::mutex> g(g_lock);
    g_tokens[s] = token;
    return s;
}

int brd_dsp_setsockopt(int fd, int level, int name, const void* value, size_t len)
{
    if (!simulated())
        return setsockopt(fd, level, name, value, (socklen_t)len);
    u32 token;
    if (!tokenOf(fd, &token)) {
        errno = EBADF;
        return -1;
    }
    // A null value is accepted with length 0, because request() then copies nothing.
    if ((!value && len) || len > 256) {
        errno = EINVAL;
        return -1;
    }
    // The option travels on a connection of its own: on fd its reply would arrive among the
    // incoming frames. The token tells the server which socket is meant.
    int s = brd_dev_connect();
    if (s < 0) {
        errno = EIO;
        return -1;
    }
    int rc = request(s, BRDW_OP_DSP_OPTION, token, (u32)level, (u32)name, value, len, nullptr);
    close(s);
    if (rc < 0) {
        errno = -rc;
        return -1;
    }
    return 0;
}

ssize_t brd_dsp_sendmsg(int fd, const struct msghdr* mh, int flags)
{
    if (!simulated())
        return sendmsg(fd, mh, flags);
    u32 token;
    if (!tokenOf(fd, &token)) {
        errno = EBADF;
        return -1;
    }
    if (!mh || !mh->msg_name || mh->msg_namelen < BRDW_DSP_ADDR) {
        errno = EDESTADDRREQ;
        return -1;
    }
    if (mh->msg_iovlen < 1 || mh->msg_iovlen > BRDW_DSP_MAX_BUFS || !mh->msg_iov) {
        errno = EMSGSIZE;
        return -1;
    }
    size_t count = mh->msg_iovlen, total = 0;
    // Each iovec entry fills exactly one command buffer; entries are neither joined nor split, so
    // one above 1508 bytes is refused before anything is sent.
    for (size_t i = 0; i < count; i++) {
        if (mh->msg_iov[i].iov_len > BRDW_DSP_BUF || (!mh->msg_iov[i].iov_base && mh->msg_iov[i].iov_len)) {
            errno = EMSGSIZE;
            return -1;
        }
        total += mh->msg_iov[i].iov_len;
    }
    // Zero filling pads short entries. Buffer i starts at 32 + i * 1508, so buffer 2 starts at
    // 3048.
    std::vector<u8> msg(BRDW_DSP_HDR + count * BRDW_DSP_BUF, 0);
    msg[0] = BRDW_DSP_FRAME;
    brdw_put32(&msg[4], (u32)count);
    std::memcpy(&msg[8], mh->msg_name, BRDW_DSP_ADDR);
    for (size_t i = 0; i < count; i++)
        if (mh->msg_iov[i].iov_len)
            std::memcpy(&msg[BRDW_DSP_HDR + i * BRDW_DSP_BUF], mh->msg_iov[i].iov_base, mh->msg_iov[i].iov_len);
    ssize_t n;
    do {
        // Of the caller's flags only MSG_DONTWAIT is passed on. MSG_NOSIGNAL makes a closed
        // connection an EPIPE error instead of a SIGPIPE.
        n = send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | (flags & MSG_DONTWAIT));
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    if ((size_t)n != msg.size()) {
        errno = EIO;
        return -1;
    }
    // The result counts the caller's bytes, not the padding: entries of 100 and 1508 bytes return
    // 1608 although 3048 went out.
    return (ssize_t)total;
}

ssize_t brd_dsp_recvmsg(int fd, struct msghdr* mh, int flags)
{
    if (!simulated())
        return recvmsg(fd, mh, flags);
    u32 token;
    if (!tokenOf(fd, &token)) {
        errno = EBADF;
        return -1;
    }
    if (!mh) {
        errno = EINVAL;
        return -1;
    }
    // One byte more than the largest valid message (16620), so an oversized one shows in the
    // length even if it was cut.
    std::vector<u8> in(BRDW_DSP_MAX_MSG + 1);
    ssize_t n;
    do {
        n = recv(fd, in.data(), in.size(), MSG_TRUNC | (flags & MSG_DONTWAIT));
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return n;
    // A message simboard got wrong is dropped whole; the caller sees a failed receive.
    u32 count = n >= (ssize_t)BRDW_DSP_HDR ? brdw_get32(&in[4]) : 0;
    // The count is range-checked before it enters the size formula, and the length must match
    // exactly: two buffers mean 3048 bytes. A message shorter than the header has count 0 and
    // fails too.
    if ((size_t)n > in.size() - 1 || in[0] != BRDW_DSP_FRAME || count < 1 || count > BRDW_DSP_MAX_BUFS ||
        (size_t)n != BRDW_DSP_HDR + count * BRDW_DSP_BUF) {
        errno = EBADMSG;
        return -1;
    }
    // Copies what fits but reports the full address length, so the caller can tell that its name
    // buffer was too small.
    if (mh->msg_name) {
        size_t k = mh->msg_namelen < BRDW_DSP_ADDR ? mh->msg_namelen : BRDW_DSP_ADDR;
        std::memcpy(mh->msg_name, &in[8], k);
        mh->msg_namelen = BRDW_DSP_ADDR;
    }
    // Buffers beyond the caller's iovec are dropped but still counted: three received into two
    // entries return 4524 with MSG_TRUNC set.
    for (size_t i = 0; i < count && i < mh->msg_iovlen; i++) {
        size_t k = mh->msg_iov[i].iov_len < BRDW_DSP_BUF ? mh->msg_iov[i].iov_len : BRDW_DSP_BUF;
        if (k && mh->msg_iov[i].iov_base)
            std::memcpy(mh->msg_iov[i].iov_base, &in[BRDW_DSP_HDR + i * BRDW_DSP_BUF], k);
    }
    // msg_control is used as a plain pointer to a u32, not as a control-message buffer, so it must
    // be null or point at four writable bytes.
    if (mh->msg_control)
        std::memcpy(mh->msg_control, &count, sizeof count);
    mh->msg_flags = count > mh->msg_iovlen ? MSG_TRUNC : 0;
    return (ssize_t)(count * BRDW_DSP_BUF);
}

int brd_dsp_wait(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return -1;
    // A hang-up or error also counts as ready; the next receive then reports it.
    return r > 0 ? 1 : 0;
}

int brd_dsp_close(int fd)
{
    if (simulated()) {
        std::lock_guard<std::mutex> g(g_lock);
        // The entry goes before the descriptor is closed: afterwards another thread could get the
        // same number for a new socket, and its token would be erased.
        if (g_tokens.erase(fd) == 0) {
            errno = EBADF;
            return -1;
        }
    }
    // Wakes a thread that waits on the socket or receives from it.
    shutdown(fd, SHUT_RDWR);
    return close(fd);
}

namespace {

// The datagram socket serves only as a handle for the ioctl. The query goes to the running kernel
// even when a board root is set.
int ifRequest(const char* ifName, unsigned long request, struct ifreq* ifr)
{
    // A name that does not fit is refused, as a shortened one could match another interface.
    if (!ifName || std::strlen(ifName) >= IFNAMSIZ) {
        errno = EINVAL;
        return -1;
    }
    std::memset(ifr, 0, sizeof *ifr);
    std::strncpy(ifr->ifr_name, ifName, IFNAMSIZ - 1);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    int rc = ioctl(s, request, ifr);
    // Keeps the ioctl's errno across close.
    int e = errno;
    close(s);
    errno = e;
    return rc < 0 ? -1 : 0;
}

} // namespace

int brd_if_hwaddr(const char* ifName, u8 mac[6])
{
    struct ifreq ifr;
    if (!mac || ifRequest(ifName, SIOCGIFHWADDR, &ifr) != 0)
        return -1;
    std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

int brd_if_index(const char* ifName, u32* index)
{
    struct ifreq ifr;
    if (!index || ifRequest(ifName, SIOCGIFINDEX, &ifr) != 0)
        return -1;
    *index = (u32)ifr.ifr_ifindex;
    return 0;
}
