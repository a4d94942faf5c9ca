// The data-link state machine of layer 2: the state table (8 states x 30 events -> action
// number), the table of 116 numbered action routines, and the names of states, events and
// MDL errors for traces, displays and test failures.
#ifndef VEXA_ISDN_LAYER2_FSM_H
#define VEXA_ISDN_LAYER2_FSM_H

#include "isdn/layer2.h"

#define L2_ACTION_COUNT 116

typedef void (*L2_ACTION)(u8 line, L2_CB* cb, MAILBOX* mb, const L2_FRAME_INFO* info);

extern const u8 L2_JumpTable[L2_STATE_COUNT * L2_EVENT_COUNT];
extern const L2_ACTION L2_PTPDLPMessageFuncTable[L2_ACTION_COUNT];

extern const char* const L2_StateNames[L2_STATE_COUNT];
extern const char* const L2_EventNames[L2_EVENT_COUNT];
extern const char* const L2_MdlErrorString[16];

// MDL error codes (Q.921's A to O).
enum L2_MDL_ERROR : u8 {
    MDL_ERR_NONE = 0,
    MDL_ERR_A = 1,
    MDL_ERR_B = 2,
    MDL_ERR_C = 3,
    MDL_ERR_D = 4,
    MDL_ERR_E = 5,
    MDL_ERR_F = 6,
    MDL_ERR_G = 7,
    MDL_ERR_H = 8,
    MDL_ERR_I = 9,
    MDL_ERR_J = 10,
    MDL_ERR_K = 11,
    MDL_ERR_L = 12,
    MDL_ERR_M = 13,
    MDL_ERR_N = 14,
    MDL_ERR_O = 15,
};

// Shared procedures of the action routines.
void L2_EstablishDataLink(u8 line, L2_CB* cb);
void L2_ClearExceptionConditions(L2_CB* cb);
void L2_NRErrorRecovery(u8 line, L2_CB* cb);
L2_CB* L2_EnquiryResponse(u8 line, L2_CB* cb);
void L2_TransmitEnquiry(u8 line, L2_CB* cb);
void L2_InvokeRetransmission(u8 line, L2_CB* cb, u8 nr);
u8 L2_AbleToEstablish(u8 line);
u8 L2_Between(u8 va, u8 nr, u8 vs);
void L2_RrRnrRejCommon1(u8 line, L2_CB* cb, const L2_FRAME_INFO* info);
void L2_MfeTrICommandCommonModule(u8 line, L2_CB* cb, MAILBOX* mb, const L2_FRAME_INFO* info);

#endif
