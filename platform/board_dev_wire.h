// The device channel between the board-device layer (board_dev.cpp) and simboard's device
// server: the message formats of one SOCK_SEQPACKET connection per open device.
//
// The server listens on the board path "/sim/dev.sock". A connection starts with OPEN (one
// per device, kept for the descriptor's life) or carries exactly one ETH request. Each
// request is one message and gets one reply message; closing the connection is the
// driver's release.
//
// Request (24-byte header, little-endian, then the data):
//   0  u8  op            BRDW_OP_*
//   1  u8  flags         BRDW_REQ_POSTED: no reply is sent (the caller does not wait)
//   2  u8  0, 0
//   4  u32 a             OPEN flags; READ/WRITE count; IOCTL*/ETH request; MMAP phys
//   8  u32 b             READ bufSize; IOCTL argument; MMAP length
//  12  u32 c             MMAP protection
//  16  u32 len1          bytes of data block 1: OPEN path, READ buffer, WRITE data, record, ifr
//  20  u32 len2          bytes of data block 2: the buffer a record refers to
// Reply (16-byte header, then the data):
//   0  i32 result        the driver's result, or -errno
//   4  u32 len1          block 1 returned: READ filled bytes, the rewritten record / ifr
//   8  u32 len2          block 2 returned (the record's buffer)
//  12  u32 aux           MMAP: offset of the window in the passed file; OPEN: what the
//                        device offers (BRDW_OPEN_*), with its answer slot's offset in the
//                        passed page in the upper 16 bits
// An MMAP reply passes the file that backs the window with SCM_RIGHTS; an IOCTL_SOCK request
// passes the caller's socket the same way; an OPEN reply with BRDW_OPEN_PAGE passes the
// answer page.
//
// The answer page: a device whose idle reads have no effect on it (a read that finds an
// empty ring, the line state) publishes their answers in a shared page, one 64-byte slot per
// device of 16 little-endian words, so that such a read needs no request at all:
//   word 0     sequence: odd while the server rewrites the slot
//   word 1     generation of the driver: changes when the driver is reloaded (a reset)
//   word 2+2i  entry i: bits 0-15 the read count, bit 16 ready, bits 24-25 answer length
//   word 3+2i  the answer's bytes (first byte lowest)
// An entry not ready (a ring that holds something, a flag that is set) goes through the
// channel as before.
//
// The repeat page: a device whose one-byte writes only set what it shows (the LED pattern)
// takes a write of the byte it already shows as a repeat counted in a shared page, so that
// the write needs no request. Word 0 of the page belongs to the device:
//   bits 0-7   the byte it shows, bit 8 set once a byte was written,
//   bits 12-31 repeats of that byte written since (the server folds them into its record
//              before it carries out the next write, and whenever it reports the record)
// and the word at the OPEN reply's slot offset belongs to the opened descriptor: the posted
// calls the server has carried out on it. A repeat may be counted only when every posted
// call of the descriptor has been carried out (else the device's word may be older than
// a write still in flight), by a compare-and-swap of word 0 that keeps the byte.
//
// The toggle page: a device with a line that two requests drive low and high (the
// watchdog's pulse line) takes a request that changes the line as a change counted in a
// shared page, so that the request needs no message. The device's words:
//   word 0     bit 0 the line's level as counted, bit 8 set while changes may be counted,
//              bits 12-31 changes counted since the server last carried them out
//   word 1     when the last counted change was made, ms of the monotonic clock (low 32 bits)
//   word 2     the request that drives the line low; word 3 the one that drives it high
// and the descriptor's word at the slot offset, as in the repeat page. A change is counted
// only when every posted call of the descriptor has been carried out, with word 1 written
// first and then a compare-and-swap of word 0 that flips bit 0 and adds one change; a
// request that would not change the line, or finds bit 8 clear, is sent. The server carries
// the counted changes out, in order, before any other call on one of the device's
// descriptors; the device's watchdog counts a change from the time in word 1.
#ifndef VEXA_PLATFORM_BOARD_DEV_WIRE_H
#define VEXA_PLATFORM_BOARD_DEV_WIRE_H

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/types.h"

enum BrdWireOp : u8 {
    BRDW_OP_OPEN = 1,
    BRDW_OP_CLOSE = 2,
    BRDW_OP_READ = 3,
    BRDW_OP_WRITE = 4,
    BRDW_OP_IOCTL = 5,
    BRDW_OP_IOCTL_REC = 6,
    BRDW_OP_ETH = 7,
    BRDW_OP_MMAP = 8,
    BRDW_OP_IOCTL_SOCK = 9, // as IOCTL_REC, with the caller's socket passed (SCM_RIGHTS)
    BRDW_OP_SYNC = 10,      // answered once every call sent before it has been carried out
};

constexpr u8 BRDW_REQ_POSTED = 0x01;

// What an opened device offers (low half of the OPEN reply's aux).
constexpr u32 BRDW_OPEN_POSTED = 0x0001; // understands posted calls
constexpr u32 BRDW_OPEN_PAGE = 0x0002;   // publishes idle read answers in the passed page
constexpr u32 BRDW_OPEN_REPEAT = 0x0004; // counts repeated one-byte writes in the passed page
constexpr u32 BRDW_OPEN_TOGGLE = 0x0008; // counts changes of its line in the passed page

constexpr size_t BRDW_PAGE_BYTES = 4096;
constexpr size_t BRDW_PAGE_SLOT = 64;
constexpr u32 BRDW_PAGE_ENTRIES = 7;
constexpr u32 BRDW_PAGE_READY = 0x10000u;
constexpr u32 BRDW_REPEAT_KNOWN = 0x100u;
constexpr u32 BRDW_REPEAT_ONE = 0x1000u;  // one repeat in word 0
constexpr u32 BRDW_REPEAT_MAX = 0xFFFFFu; // repeats word 0 can hold
constexpr u32 BRDW_TOGGLE_KNOWN = 0x100u;
constexpr u32 BRDW_TOGGLE_ONE = 0x1000u;
constexpr u32 BRDW_TOGGLE_MAX = 4096u; // changes counted before one is sent again

constexpr size_t BRDW_REQ_HDR = 24;
constexpr size_t BRDW_REP_HDR = 16;
// Largest data part of one message (a whole 64 KB flash sector with its record fits).
constexpr size_t BRDW_MAX_DATA = 0x10000 + 1024;
// Socket buffers big enough for the largest message.
constexpr int BRDW_SOCKBUF = 4 * 0x10000;

constexpr const char* BRDW_SOCKET = "/sim/dev.sock";

inline void brdw_put32(u8* p, u32 v)
{
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p[2] = (u8)(v >> 16);
    p[3] = (u8)(v >> 24);
}

inline u32 brdw_get32(const u8* p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }

// Sends one whole message gathered from n pieces, with passFd (when not negative) passed
// along by SCM_RIGHTS; false when the message did not go out whole.
inline bool brdw_sendv(int s, const iovec* iov, int count, int passFd)
{
    size_t len = 0;
    for (int i = 0; i < count; i++)
        len += iov[i].iov_len;
    msghdr mh;
    std::memset(&mh, 0, sizeof mh);
    mh.msg_iov = const_cast<iovec*>(iov);
    mh.msg_iovlen = (size_t)count;
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    if (passFd >= 0) {
        std::memset(ctl, 0, sizeof ctl);
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        cmsghdr* cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cm), &passFd, sizeof(int));
    }
    ssize_t n;
    do {
        n = sendmsg(s, &mh, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == (ssize_t)len;
}

inline bool brdw_send(int s, const u8* msg, size_t len, int passFd)
{
    iovec iov{const_cast<u8*>(msg), len};
    return brdw_sendv(s, &iov, 1, passFd);
}

#endif
