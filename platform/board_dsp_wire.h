// The DSP socket family on the device channel (board_dev_wire.h): how a DSPE socket of the
// board kernel travels to simboard.
//
// A socket is one SOCK_SEQPACKET connection whose first request is DSP_SOCKET (a = family,
// b = type, c = protocol); the reply's aux is the socket's token. From then on the
// connection carries frame messages in both directions, no replies:
//   0  u8  BRDW_DSP_FRAME
//   1  u8  0, 0, 0
//   4  u32 count of command buffers, 1..11
//   8  24 bytes the DSPE socket address (destination when sent, sender when received)
//  32  count x 1508 bytes the command buffers
// An option request is one connection of its own: DSP_OPTION, a = token, b = level,
// c = option name, block 1 = the option's value; the reply's result is 0 or -errno.
#ifndef VEXA_PLATFORM_BOARD_DSP_WIRE_H
#define VEXA_PLATFORM_BOARD_DSP_WIRE_H

#include <cstddef>

#include "platform/types.h"

enum BrdDspWireOp : u8 {
    BRDW_OP_DSP_SOCKET = 20,
    BRDW_OP_DSP_OPTION = 21,
};

constexpr u8 BRDW_DSP_FRAME = 1;
constexpr size_t BRDW_DSP_HDR = 32;
constexpr size_t BRDW_DSP_ADDR = 24;
constexpr size_t BRDW_DSP_BUF = 1508;
constexpr u32 BRDW_DSP_MAX_BUFS = 11;
constexpr size_t BRDW_DSP_MAX_MSG = BRDW_DSP_HDR + BRDW_DSP_MAX_BUFS * BRDW_DSP_BUF;

#endif
