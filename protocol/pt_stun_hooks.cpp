// Address discovery and parameter messages are not part of this build yet: discovery reports
// itself disabled, and discovery and parameter messages that arrive are dropped.
#include "protocol/pt_stun.h"

#include "protocol/pt_timer.h"

u32 g_ulPtSTUNMsgTLVDstIPAddr = 0;
u32 g_uiSTUNClientTmrID = PT_TMR_INVALID_ID;

u8 ptPktCmnCheckSTUNEnabled() { return 0; }
i32 ptPktCmnStartSTUNProc(u8, u32, u16) { return -1; }
u32 ptPktCmnGetSTUNProcState() { return PT_STUN_ST_DISABLED; }

i32 ptPktCmnGetSTUNCurMappedAddr(u32* ip, u16* port) {
    if (ip) *ip = 0;
    if (port) *port = 0;
    return -1;
}

u8 ptPktCmnCheckSTUNRepPeerNATEnv() { return 0; }
void ptPktCmnInitSTUNVars() { g_uiSTUNClientTmrID = PT_TMR_INVALID_ID; }
void ptPktCmnInitParamVars() {}
i32 ptPktCmnGetSTUNTLVTypeIndex(const u8*, i32, u16) { return -1; }
i32 ptPktCmnGetSTUNAddrTLV(const u8*, i32, i32, u32*) { return -1; }
i32 ptPktRxProcessSubCtlSTUNMsg(PtRxBuffer*) { return -1; }
i32 ptPktRxProcessSubCtlParamMsg(PtRxBuffer*) { return -1; }
i32 ptPktTxSTUNTmrCB(u32, u32, uintptr_t) { return -1; }
void ptPktTxSTUNBindingLost() {}
