// Address discovery (STUN-like) and parameter messages as the rest of the protocol sees them.
// Until the discovery procedure is built, discovery stays disabled and sub-control messages
// are dropped where they arrive.
#ifndef VEXA_PROTOCOL_PT_STUN_H
#define VEXA_PROTOCOL_PT_STUN_H

#include <stdint.h>

#include "platform/types.h"

enum PtSTUNState : u32 {
    PT_STUN_ST_DISABLED = 1,
    PT_STUN_ST_IDLE = 2,
    PT_STUN_ST_STEPFAIL = 4,
    PT_STUN_ST_INPROG = 8,
    PT_STUN_ST_SUCCESS = 16,
    PT_STUN_ST_FAILURE = 32,
};

struct PtRxBuffer;

extern u32 g_ulPtSTUNMsgTLVDstIPAddr; // host order
extern u32 g_uiSTUNClientTmrID;

u8 ptPktCmnCheckSTUNEnabled();
i32 ptPktCmnStartSTUNProc(u8 procedure, u32 serverIp, u16 port);
u32 ptPktCmnGetSTUNProcState();
i32 ptPktCmnGetSTUNCurMappedAddr(u32* ip, u16* port);
u8 ptPktCmnCheckSTUNRepPeerNATEnv();
void ptPktCmnInitSTUNVars();
void ptPktCmnInitParamVars();
// TLV lookups in a discovery message's TLV list: offset of the first TLV of the type, or -1.
i32 ptPktCmnGetSTUNTLVTypeIndex(const u8* list, i32 length, u16 type);
// The IPv4 address (as carried, network order) of the address TLV at offset; 0 or -1.
i32 ptPktCmnGetSTUNAddrTLV(const u8* list, i32 length, i32 offset, u32* addrNet);
i32 ptPktRxProcessSubCtlSTUNMsg(PtRxBuffer* slot);
i32 ptPktRxProcessSubCtlParamMsg(PtRxBuffer* slot);
i32 ptPktTxSTUNTmrCB(u32 timerId, u32 userValue, uintptr_t userData);
// The final loss of a Binding Request (its last retransmission wait ran out).
void ptPktTxSTUNBindingLost();

#endif
