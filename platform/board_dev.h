// The board-device layer: the one seam between product code and the board's drivers.
//
// Product code opens, reads, writes, controls and closes the board's device nodes
// ("/dev/devgpio", "/dev/isacmod1", "/dev/devled", "/dev/bootenv", "/dev/devNetc", ...) and
// makes the board kernel's private socket requests only through these functions. Underneath,
// on this host, each open device is one Unix-socket connection to simboard, which runs the
// board's drivers; on the real board the same calls are plain system calls.
//
// The calls carry the driver's semantics exactly: on the line devices the count of a read or
// write is a command code, not a length; a driver's answer may fill more of the caller's
// buffer than the count says (copy_to_user), so every read names the buffer's real size and
// an answer longer than that is cut, never written past it.
//
// A read that would find nothing (an empty ring, the line state) may be answered by simboard
// without a round trip, from a page in which it publishes the answers such reads would get.
//
// Results: what the driver returned (0 for the line and GPIO devices), or -1 with errno set
// (EBADF bad descriptor, EINVAL bad argument, EIO the board connection closed or failed).
#ifndef VEXA_PLATFORM_BOARD_DEV_H
#define VEXA_PLATFORM_BOARD_DEV_H

#include <cstddef>

#include "platform/types.h"

// Opens a board device node (a board path such as "/dev/isacmod1"); flags as for open(2)
// (O_RDWR, O_NONBLOCK). Returns a descriptor (>= 0) or -1 with errno (ENOENT no such device).
int brd_open(const char* boardPath, int flags);

// Closes a descriptor of brd_open (the driver's release runs). 0 or -1.
int brd_close(int fd);

// read(fd, buf, count) of the driver: count is passed to the driver unchanged; the driver's
// answer is copied into buf, at most bufSize bytes. Returns the driver's result.
// *filled (when given) receives how many bytes the driver wrote into the buffer.
int brd_read(int fd, void* buf, size_t bufSize, size_t count, size_t* filled = nullptr);

// write(fd, buf, count) of the driver: count is passed unchanged; the driver may read up to
// dataLen bytes of buf (its copy_from_user beyond them reads as a fault). Returns the
// driver's result.
int brd_write(int fd, const void* buf, size_t dataLen, size_t count);

// ioctl(fd, request, arg) with an integer argument. Returns the driver's result.
int brd_ioctl(int fd, unsigned long request, unsigned long arg);

// brd_write and brd_ioctl for calls whose result the caller does not look at (an LED
// pattern, a watchdog pulse): under simboard they are sent without waiting for the driver,
// and reach it in order with every other call on the descriptor. 0, or -1 with errno when
// the call could not be sent (the driver's own result is not reported). A one-byte write of
// the byte a device already shows is only counted in its repeat page when it offers one.
int brd_write_posted(int fd, const void* buf, size_t dataLen, size_t count);
int brd_ioctl_posted(int fd, unsigned long request, unsigned long arg);
// Returns once every posted call on fd has been carried out by the driver. 0 or -1.
int brd_flush(int fd);

// ioctl(fd, request, &record): the driver reads and may rewrite the record of recLen bytes,
// which is copied back into rec. When the record refers to a further buffer of the caller
// (a flash sector transfer, a registry name), that buffer travels with the request as
// extra/extraLen and is copied back too; the record's own address field is not used for it.
int brd_ioctl_rec(int fd, unsigned long request, void* rec, size_t recLen, void* extra = nullptr, size_t extraLen = 0);

// ioctl(fd, request, &record) for a request that hands the driver one of the caller's
// sockets (the kernel then takes the socket itself, as the relay's bind request does): under
// simboard sock travels with the request as a descriptor (SCM_RIGHTS); on the board the
// record already names it. The record is copied back as with brd_ioctl_rec.
int brd_ioctl_sock(int fd, unsigned long request, int sock, void* rec, size_t recLen);

// A private request of the board kernel's Ethernet driver (0x8939, 0x89F1, 0x89F2, 0x89F9,
// 0x89FA, 0x89FB): ifr is the 16-byte interface name followed by the request's data
// (ifrLen bytes in all, rewritten by the driver); extra is the buffer that the data's
// address field names (registry names, DSP memory records), copied back too.
int brd_eth_ioctl(unsigned long request, void* ifr, size_t ifrLen, void* extra = nullptr, size_t extraLen = 0);

// As brd_eth_ioctl, made on a socket the caller opened for the request (the library's
// packet datagram socket): on the board the request is an ioctl on that socket; under
// simboard the socket is only the caller's proof that it could open one.
int brd_eth_ioctl_on(int sock, unsigned long request, void* ifr, size_t ifrLen, void* extra = nullptr,
                     size_t extraLen = 0);

// Physical memory through "/dev/mem" (a descriptor of brd_open): maps length bytes at the
// page-aligned physical address phys, shared, with prot as for mmap(2) (PROT_READ and
// optionally PROT_WRITE). Under simboard the windows it serves are the register window
// (0x10000000, 2 MB) and the two DSP memory areas that request 0x89FB reports, backed by a
// file of the board root, never by host memory. Returns the address, or nullptr with errno
// (EINVAL outside every window or not aligned, EBADF, EIO).
void* brd_mmap_phys(int fd, u32 phys, size_t length, int prot);
// Unmaps a window of brd_mmap_phys. 0 or -1.
int brd_munmap_phys(void* addr, size_t length);

// A new connection to simboard's device server (for the board kernel's socket families,
// board_dsp_sock.cpp): a descriptor, or -1 with errno (ENOENT no server). Only with a root.
int brd_dev_connect();

#endif
