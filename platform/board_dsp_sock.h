// The board kernel's DSPE socket family (address family 27, raw, protocol 0x889B), through
// which the DSP library reaches the DSP, and the interface queries its adapter makes.
//
// What the calls guarantee, on the board and under simboard alike:
// - brd_dsp_setsockopt with level 269, option 1 registers one device (16-byte record).
// - brd_dsp_sendmsg sends one whole message: the 24-byte socket address as msg_name and up
//   to 11 command buffers of 1508 bytes as the iovec (a shorter buffer goes zero-filled).
// - brd_dsp_recvmsg receives one whole message: the sender's address into msg_name, buffer i
//   into iovec entry i, the count of buffers into the u32 that msg_control points at (with
//   msg_controllen 0); the result is count x 1508. A malformed message is dropped: -1 with
//   errno EBADMSG.
// - The descriptor can be waited on (brd_dsp_wait, poll, select); brd_dsp_close wakes a
//   thread that waits on it or receives from it (its receive returns 0).
// Results are -1 with errno on failure, as for the system calls.
#ifndef VEXA_PLATFORM_BOARD_DSP_SOCK_H
#define VEXA_PLATFORM_BOARD_DSP_SOCK_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

#include "platform/types.h"

#define BRD_DSPE_FAMILY 27
#define BRD_DSPE_PROTOCOL 0x889B
#define BRD_DSPE_SOL 269
#define BRD_DSPE_OPT_REGISTER 1
#define BRD_DSPE_ADDR_LEN 24
#define BRD_DSPE_BUF_LEN 1508
#define BRD_DSPE_MAX_BUFS 11

int brd_dsp_socket(int family, int type, int protocol);
int brd_dsp_setsockopt(int fd, int level, int name, const void* value, size_t len);
ssize_t brd_dsp_sendmsg(int fd, const struct msghdr* mh, int flags);
ssize_t brd_dsp_recvmsg(int fd, struct msghdr* mh, int flags);
// Waits up to timeoutMs for the descriptor to become readable (or closed): 1, 0 on time-out,
// -1 on error.
int brd_dsp_wait(int fd, int timeoutMs);
int brd_dsp_close(int fd);

// The hardware address and the index of a network interface of the board. 0 or -1.
int brd_if_hwaddr(const char* ifName, u8 mac[6]);
int brd_if_index(const char* ifName, u32* index);

#endif
