// Socket wrappers.
#include "platform/vm_data.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include "platform/netlib.h"

int vm_DataSocket(void) { return socket(AF_INET, SOCK_STREAM, 0); }

// Success gives back fd itself, not the 0 of bind, so a caller must test for -1 rather than for
// zero.
int vm_DataBind(int fd, const VM_DATA_ADDR* addr)
{
    if (!addr)
        return -1;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = addr->family;
    // The record is in host order and the socket address in network order: port 80 is stored as
    // the bytes 00 50.
    sa.sin_port = htons(addr->port);
    sa.sin_addr.s_addr = htonl(addr->address);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0)
        return -1;
    return fd;
}

int vm_DataListen(int fd, int backlog) { return listen(fd, backlog); }

int vm_DataFcntl(int fd, int cmd, int arg) { return fcntl(fd, cmd, arg); }

void vm_DataSleep(u32 ms)
{
    struct timespec ts;
    // 2500 ms becomes 2 s and 500000000 ns; the remainder keeps tv_nsec below one second, as
    // nanosleep demands.
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // nanosleep writes the time still left back into ts, so a signal makes the loop sleep the rest
    // and not the whole time again.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int vm_DataCloseSocket(int fd) { return close(fd); }

int vm_DataIsConnected(int fd)
{
    struct sockaddr_storage peer;
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &len) != 0)
        return 0;
    int err = 0;
    socklen_t elen = sizeof err;
    // Reading SO_ERROR also clears it, so a pending error is reported by this call once and cannot
    // be fetched again afterwards.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0)
        return 0;
    return 1;
}

int vm_DataSelect(int n, fd_set* rd, fd_set* wr, fd_set* ex, u32 t)
{
    struct timeval tv;
    // t counts hundredths of a second: 250 becomes 2 s and 500000 us.
    tv.tv_sec = t / 100;
    tv.tv_usec = static_cast<long>(t % 100) * 10000L;
    return select(n, rd, wr, ex, &tv);
}

int vm_DataRecv(int fd, void* buf, u32 len, int flags)
{
    ssize_t r = recv(fd, buf, len, flags);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return static_cast<int>(r);
}

int vm_DataSend(int fd, const void* buf, u32 len, int flags)
{
    // A peer that went away must not kill the program with SIGPIPE.
    return static_cast<int>(send(fd, buf, len, flags | MSG_NOSIGNAL));
}

int vm_DataAccept(int fd, struct sockaddr* addr, socklen_t* len) { return accept(fd, addr, len); }

int vm_DataReadable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, 0);
    // A signal during the poll counts as nothing to read yet, not as an error.
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    if (n == 0)
        return 0;
    // A hang-up or socket error also gives 1, so that the caller's next read meets it; only a
    // descriptor that is not open gives -1.
    return (p.revents & POLLNVAL) ? -1 : 1;
}

int vm_DataRecvFrom(int fd, void* buf, u32 len, int flags)
{
    // The sender's address is received here and dropped.
    struct sockaddr_storage from;
    socklen_t flen = sizeof from;
    return static_cast<int>(recvfrom(fd, buf, len, flags, reinterpret_cast<struct sockaddr*>(&from), &flen));
}

int vm_DataSendTo(int fd, const void* buf, u32 len, int flags, const struct sockaddr* addr)
{
    // The length is fixed, so addr must point to an IPv4 address.
    return static_cast<int>(sendto(fd, buf, len, flags | MSG_NOSIGNAL, addr, sizeof(struct sockaddr_in)));
}

int vm_DataSendToMac(int fd, const void* buf, u32 len, int flags, const struct sockaddr* addr, const u8 mac[6])
{
    return sendtomac(fd, 0, buf, len, flags, reinterpret_cast<const struct sockaddr_in*>(addr),
                     sizeof(struct sockaddr_in), mac);
}

int vm_DataGetpeername(int fd, struct sockaddr* addr, socklen_t* len) { return getpeername(fd, addr, len); }

int vm_DataAddrCopy(struct sockaddr* dst, const struct sockaddr* src)
{
    memcpy(dst, src, sizeof(struct sockaddr_in));
    return static_cast<int>(sizeof(struct sockaddr_in));
}

int vm_DataSetkeepalive(int fd, int on)
{
    int v = on ? 1 : 0;
    return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v);
}

int vm_DataReuseAddr(int fd)
{
    int v = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, sizeof v);
}
