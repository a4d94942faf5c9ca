// Reliable delivery: the transmit buffers in which reliable packets wait for their
// acknowledgement (a static byte ring, then the heap), the retransmission timer callback and
// the first registration of a reliable packet's timer.
#ifndef VEXA_PROTOCOL_PT_PKT_RELIABLE_H
#define VEXA_PROTOCOL_PT_PKT_RELIABLE_H

#include <stddef.h>
#include <stdint.h>

#include "platform/types.h"
#include "protocol/pt_pkt_format.h"

// Retransmission node: the first block of every transmit buffer.
struct PtTxRNode {
    u16 seq;     // MsgSeqNo once registered; 0xFFFF while reserved and after release
    u16 size;    // bytes the buffer occupies
    u16 retries; // resends still allowed
    u16 timeout; // ms of the current wait
    PtTxRNode* prev;
    PtTxRNode* next;
};

// Where and how the packet goes.
struct PtTxSendDesc {
    i32 socket;
    u32 dstIp;   // host order
    u16 dstPort; // host order
    u8 dstMac[6];
    u16 sendFlags;
    u16 pktLen;
};

constexpr u16 PT_TX_SEND_FLAG_MAC = 0x01; // destination MAC known: straight to it
constexpr u16 PT_TX_SEND_FLAG_MC = 0x02;  // to the multicast group

// A transmit buffer: node, send descriptor, then the packet as it goes on the wire.
struct PtTxBufHead {
    PtTxRNode node;
    PtTxSendDesc desc;
};

constexpr u32 PT_TXBUF_ALIGN = alignof(PtTxBufHead) < 4 ? 4 : alignof(PtTxBufHead);
constexpr u32 PT_TXBUF_OVERHEAD = sizeof(PtTxBufHead) + PKT_HEADER_LEN;
constexpr u32 PT_TXBUF_MAX_PAYLOAD = 1024;
constexpr u32 ptPktTxBufSize(u32 payload)
{
    return (payload + PT_TXBUF_OVERHEAD + PT_TXBUF_ALIGN - 1) / PT_TXBUF_ALIGN * PT_TXBUF_ALIGN;
}
constexpr u32 PT_TXBUF_MIN_SIZE = ptPktTxBufSize(0);
constexpr u32 PT_TXBUF_MAX_SIZE = ptPktTxBufSize(PT_TXBUF_MAX_PAYLOAD);
constexpr u32 PT_TX_RING_BYTES = 20480;
constexpr u16 PT_RETX_FIRST_TIMEOUT = 150; // first wait is this + 150 ms
constexpr u16 PT_RETX_MAX_TIMEOUT = 300;
constexpr u16 PT_RETX_RETRIES = 4;
constexpr u16 PT_RETX_STEP = 20;

inline u8* ptPktTxBufPacket(PtTxBufHead* buf) { return reinterpret_cast<u8*>(buf) + sizeof(PtTxBufHead); }

i32 ptPktTxRegTmrAndSendPkt(PtTxBufHead* buf, bool reliable, bool* timerFailed);
i32 ptPktTxReTxTmrCB(u32 timerId, u32 userValue, uintptr_t node);

i32 ptPktTxInitRBuf();
i32 ptPktTxTermRBuf();
// The ptPktTxRBuf operations: each takes the buffers' lock and tries the static ring first,
// then the heap.
PtTxBufHead* ptPktTxRBufReserveSpace(u16 payloadLen);
i32 ptPktTxRBufCancelReservedSpace(PtTxBufHead* buf);
i32 ptPktTxRBufRegisterWithReservedSpace(PtTxBufHead* buf);
PtTxBufHead* ptPktTxRBufInsertNode(PtTxBufHead* buf);
i32 ptPktTxRBufRemoveNode(PtTxBufHead* buf);
i32 ptPktTxRBufRemoveNodeByUITxRBuf(PtTxBufHead* buf);

// For the timer module: a waiting packet's destination, and one more retry for a packet that
// is held back behind another.
u32 ptPktTxRBufNodeDestIP(uintptr_t node);
void ptPktTxRBufNodeAddRetry(uintptr_t node);

// Inspection of the ring for tests: start, drain and fill offsets, registered counts.
struct PtTxRBufStats {
    u32 drain;
    u32 fill;
    u32 ringNodes;
    u32 heapNodes;
};
void ptPktTxRBufGetStats(PtTxRBufStats* stats);
const u8* ptPktTxRBufRingBase();

#endif
