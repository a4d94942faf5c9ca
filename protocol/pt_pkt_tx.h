// The transmit path: inter-task records become packets, sent over the protocol's sockets or
// straight to a known MAC address through the raw frame sender.
#ifndef VEXA_PROTOCOL_PT_PKT_TX_H
#define VEXA_PROTOCOL_PT_PKT_TX_H

#include <atomic>

#include "platform/types.h"
#include "protocol/pt_pkt_reliable.h"

extern i32 g_siPktTxSocket;
extern i32 g_siPktTxMCSocket;
extern std::atomic<bool> g_blPktTxThreadActive; // written by the thread, read by start and stop

i32 ptPktTxSetIPToSValue(u8 tos);
i32 ptPktTxSetIPToSValueAll(u32 value);
u16 ptPktTxGetSigPort();

i32 ptPktTxInitialize(void* arg);
i32 ptPktTxTerminate();
// The transmit thread waits this long at most for its queue before it looks again.
constexpr u32 PT_PKT_TX_WAIT_US = 2000;
i32 ptPktTxMsgQProcess();
i32 ptPktTxProcessRcvMsg(const u8* record, i32 length);
i32 ptPktTxMakeAndSendPkt(const u8* record, u8 flags, u32 sendOptions);
i32 ptPktTxSetDestAddr(PtTxSendDesc* desc, const u8* record, u8 flags, u32 sendOptions);
i32 ptPktTxSendPkt(PtTxBufHead* buf);
PtTxBufHead* ptPktTxPreparePktBuf(u16 payloadLen, bool reliable);
i32 ptPktTxCancelPktBuf(PtTxBufHead* buf, bool reliable);
i32 ptPktTxFinalizePktBuf(PtTxBufHead* buf, bool reliable);
i32 ptPktTxGetIEFieldIndex(const u8* list, i32 length, u8 type);
const u8* ptPktTxGetIEFieldPtr(const u8* list, i32 length, u8 type);
i32 ptPktTxSendTermThread();
i32 ptPktTxSendDummyMultiCastPkt(i32 sock);
i32 ptPktTxSendDummyLoopBackPkt(i32 sock);

// The send lock: one packet is made and sent at a time (also by the retransmission callback).
void ptPktTxLockSend();
void ptPktTxUnlockSend();

#endif
