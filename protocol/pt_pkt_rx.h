// The receive side of the packet protocol: its two sockets (UDP 5588 and the group
// 239.20.19.50:6254), its queue "/msg/protrx", a one-slot receive buffer and the receive
// thread, on which every datagram, every acknowledgement and every protocol timer is handled.
#ifndef VEXA_PROTOCOL_PT_PKT_RX_H
#define VEXA_PROTOCOL_PT_PKT_RX_H

#include <netinet/in.h>

#include <atomic>

#include "platform/types.h"
#include "protocol/pt_pkt_format.h"

// One receive buffer slot.
struct PtRxBuffer {
    i32 descriptor;     // the socket it came from; -1 while free
    sockaddr_in source; // network order, as the socket layer gives it
    socklen_t sourceLen;
    u8 data[PKT_MAX_DATAGRAM];
    i32 length; // -1 while free
};

// The receive buffer pool: one datagram is read, handled and released before the next.
constexpr u32 PT_RX_BUF_COUNT = 1;
// Datagrams failing validation that one pass drops before it gives the queue and timers
// their turn; and the receive buffer asked for each socket (a burst of about 500 full ones).
constexpr u32 PT_RX_DROPS_PER_PASS = 64;
constexpr u32 PT_RX_SOCKET_BUFFER = 1024 * 1024;

extern i32 g_siPktRxSocket;
extern i32 g_siPktRxMCSocket;
extern std::atomic<bool> g_blPktRxThreadActive; // written by the thread, read by start and stop

i32 ptPktRxInitialize(u32 flags);
i32 ptPktRxTerminate();
i32 ptPktRxInitRcvSocket(u16 port);
void ptPktRxTermRcvSocket();
i32 ptPktRxInitRcvMCSocket();
void ptPktRxTermRcvMCSocket();
void ptPktRxMCSocketAddMembership();
void ptPktRxMCSocketDropMembership();
u16 ptPktRxGetSigPort();
i32 ptPktRxSendTermThread();
i32 ptPktRxMsgQProcess();
i32 ptPktRxProcessRcvMsg(const u8* record, i32 length);
void ptPktRxSelectProcess();
i32 ptPktRxRcvProcess(i32 descriptor);
// One datagram read from the socket and handled: -1 no free slot, 0 nothing to read, 1 one
// read; *valid tells whether it passed ownership and validation checks.
i32 ptPktRxRcvOne(i32 descriptor, bool* valid);
// Reads datagrams until one passed validation and was handled (true), the socket is empty or
// PT_RX_DROPS_PER_PASS + 1 were dropped (false).
bool ptPktRxReadUntilValid(i32 descriptor);
// The receive side's queue handles: "/msg/protrx" for receiving, "/msg/prottx",
// "/msg/appmain" and "/msg/appsub1" for sending; a handle that failed stays -1.
void ptPktRxInitMsgQueues();
void ptPktRxTermMsgQueues();
void ptPktRxInitRcvBuffer();
i32 ptPktRxGetFreeBufIndex(); // -1 when no slot is free
PtRxBuffer* ptPktRxGetFreeBufPtr();
i32 ptPktRxReleaseBufPtr(PtRxBuffer* slot);
i32 ptPktRxReleaseBufIndex(i32 index); // -1 for an index outside the pool

// Receive and dispatch of one datagram.
// *valid (when given) is set when the datagram was ours and passed validation.
i32 ptPktRxProcessPkt(PtRxBuffer* slot, bool* valid = nullptr);
bool ptPktRxCheckMCPktOwnership(const PtRxBuffer* slot);
bool ptPktRxCheckPktValidity(const PtRxBuffer* slot);
// Turns the header's 16-bit fields (payload length, MsgSeqNo, acknowledged seq, Checksum,
// MAC) to host order in place; what the dispatch hands on reads them so. -1 for a slot
// shorter than a header.
i32 ptPktRxConvHdrNetToHost(PtRxBuffer* slot);
u16 ptPktRxMakeAddrInfo(u8* out, const PtRxBuffer* slot);
// The sub-control payload length of a received slot whose header is in host order: the bytes
// after the header, bounded by both the datagram and the header's length field; -1 when under
// the 2-byte kind and type.
i32 ptPktRxSubCtlPayloadLen(const PtRxBuffer* slot);
i32 ptPktRxSendToApp(u8 code, u32 sub, const u8* payload, u16 len);
i32 ptPktRxHandleForTest(PtRxBuffer* slot); // the dispatch on a slot filled by a test

// Duplicate check (source address and port in network order).
void ptPktRxInitDChk();
void ptPktRxTermDChk();
bool ptPktRxCheckDupMsg(u32 srcAddrNet, u16 srcPortNet, u16 seq, u16 checksum);
i16 ptPktRxGetHashIndex(u32 srcAddrNet);
// Inspection for tests: nodes in use in bucket b (head included when filled), static nodes free.
u32 ptPktRxDChkCount(i16 bucket);
u32 ptPktRxDChkStcFree();

// Queue handles of the receive side (by queue object).
i32 ptPktRxQueueHandle(u32 object);

#endif
