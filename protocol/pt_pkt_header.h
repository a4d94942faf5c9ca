// Building the header of a packet from an inter-task record: packet type, sender type, the
// one sequence counter, checksum and MAC with the address-value rules.
#ifndef VEXA_PROTOCOL_PT_PKT_HEADER_H
#define VEXA_PROTOCOL_PT_PKT_HEADER_H

#include "platform/types.h"

i32 ptPktTxSetPktHeader(u8* header, const u8* record, u8 flags, u16 ackSeq);
u8 ptPktTxGetHeaderSndrType(const u8* record, u8 flags);
u8 ptPktTxGetHeaderMsgType(const u8* record);
u8 ptPktTxGetHdrMsgTypeGenCmd(u32 sub, u8 sender);
u8 ptPktTxGetHdrMsgTypeGenEvt(u32 sub, u8 sender);
u8 ptPktTxGetHdrMsgTypeGenReq(u32 sub, u8 sender);
u8 ptPktTxGetHdrMsgTypeGenRep(u32 sub, u8 sender);
u8 ptPktTxGetHdrMsgTypeGenCtl(u8 code, u32 sub, u8 sender);
i32 ptPktTxAdjustAckNakMsgLen(const u8* record, u16* payloadLen);
u16 ptPktTxGetNextSeqNoInc();
u16 ptPktTxGetCurMsgSeqNo();
void ptPktTxResetSeqNo(); // protocol start: the first packet carries 1
i32 ptPktTxSetChecksum(u8* packet);
i32 ptPktTxSetMAC(u8* packet, u32 sendOptions);

// Send options of ptPktTxMakeAndSendPkt.
constexpr u32 PT_SENDOPT_MC_SOCKET = 0x01;  // send from the multicast socket
constexpr u32 PT_SENDOPT_STUN_OTHER = 0x08; // acknowledged discovery message named another destination

#endif
