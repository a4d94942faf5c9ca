// Thin socket wrappers of the management services' TCP listener and clients, and their
// millisecond sleep. Results are those of the system calls unless said otherwise.
#ifndef VEXA_PLATFORM_VM_DATA_H
#define VEXA_PLATFORM_VM_DATA_H

#include <sys/select.h>
#include <sys/socket.h>

#include "platform/types.h"

// Address record of vm_DataBind: port and address in host byte order.
struct VM_DATA_ADDR {
    u16 family;
    u16 port;
    u32 address;
};

int vm_DataSocket(void);                           // TCP socket, IPv4
int vm_DataBind(int fd, const VM_DATA_ADDR* addr); // fd on success, -1 on failure
int vm_DataListen(int fd, int backlog);
int vm_DataFcntl(int fd, int cmd, int arg);
void vm_DataSleep(u32 ms);
int vm_DataCloseSocket(int fd);
int vm_DataIsConnected(int fd); // 1 has a peer and no socket error
// select with a time-out of t x 10 ms (t 0: return at once)
int vm_DataSelect(int n, fd_set* rd, fd_set* wr, fd_set* ex, u32 t);
int vm_DataRecv(int fd, void* buf, u32 len, int flags); // EAGAIN is returned as 0
int vm_DataSend(int fd, const void* buf, u32 len, int flags);
int vm_DataAccept(int fd, struct sockaddr* addr, socklen_t* len);
// 1 when fd has something to read (a listener: a connection waits), 0 when not, -1 on
// error; never waits.
int vm_DataReadable(int fd);
int vm_DataRecvFrom(int fd, void* buf, u32 len, int flags);
int vm_DataSendTo(int fd, const void* buf, u32 len, int flags, const struct sockaddr* addr);
// Sends through the raw frame sender straight to mac, on eth0.
int vm_DataSendToMac(int fd, const void* buf, u32 len, int flags, const struct sockaddr* addr, const u8 mac[6]);
int vm_DataGetpeername(int fd, struct sockaddr* addr, socklen_t* len);
int vm_DataAddrCopy(struct sockaddr* dst, const struct sockaddr* src); // 16 bytes; returns 16
int vm_DataSetkeepalive(int fd, int on);
// SO_REUSEADDR: a listener can bind again while connections of an earlier run linger.
int vm_DataReuseAddr(int fd);

#endif
