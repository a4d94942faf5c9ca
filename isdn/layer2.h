// Layer 2 of the ISDN stack: Q.921 LAPD, user side, one data link (SAPI 0) per line.
//
// The thread _lapd_2 (10 ms) serves each line in a fixed order: management records, one
// received frame, expired timers, one I-frame signal, layer 1 indications, one layer 3
// request, internal signals. The state machine is in layer2_fsm.*, the I-frame queue in
// layer2_iqueue.cpp, TEI management in layer2_tei.cpp.
#ifndef VEXA_ISDN_LAYER2_H
#define VEXA_ISDN_LAYER2_H

#include "isacmod/dev_rings.h"
#include "isdn/isdn_prims.h"
#include "isdn/isdn_services.h"
#include "isdn/isdn_timers.h"
#include "platform/types.h"

#define L2_MAX_FRAME 264  // longest frame accepted from the line (N201 + header)
#define L2_MAX_L3_MSG 267 // frames of this many bytes or more never reach layer 3
#define L2_TX_SLOTS 4
#define L2_NO_TEI 0xFF
#define L2_BROADCAST_TEI 127
#define L2_N200 3

enum L2_STATE : u8 {
    L2_TEI_UNASSIGNED = 0,
    L2_ASSIGN_AWAITING_TEI = 1,
    L2_ESTABLISH_AWAITING_TEI = 2,
    L2_TEI_ASSIGNED = 3,
    L2_AWAITING_ESTABLISHMENT = 4,
    L2_AWAITING_RELEASE = 5,
    L2_MULTIPLE_FRAME_ESTABLISHED = 6,
    L2_TIMER_RECOVERY = 7,
    L2_STATE_COUNT = 8,
};

enum L2_EVENT : u8 {
    L2E_I = 0,
    L2E_RR = 1,
    L2E_RNR = 2,
    L2E_REJ = 3,
    L2E_SABME = 4,
    L2E_DM = 5,
    L2E_UI = 6,
    L2E_DISC = 7,
    L2E_UA = 8,
    L2E_FRMR = 9,
    L2E_XID = 10,
    L2E_PERSISTENT_DEACT = 11,
    L2E_DL_ESTABLISH_REQ = 12,
    L2E_DL_RELEASE_REQ = 13,
    L2E_DL_UNIT_DATA_REQ = 14,
    L2E_DL_DATA_REQ = 15,
    L2E_MDL_ASSIGN_REQ = 16,
    L2E_MDL_ERROR_RESP = 17,
    L2E_MDL_REMOVE_REQ = 18,
    L2E_SET_OWN_BUSY = 21,
    L2E_CLEAR_OWN_BUSY = 22,
    L2E_ACK_PENDING = 23,
    L2E_UNDEFINED_CONTROL = 24,
    L2E_I_NOT_PERMITTED = 25,
    L2E_WRONG_SIZE = 26,
    L2E_TOO_LONG = 27,
    L2E_T200_EXPIRY = 28,
    L2E_T203_EXPIRY = 29,
    L2_EVENT_COUNT = 30,
};

// Flag bits of a control block.
#define L2F_OWN_BUSY 0x01
#define L2F_PEER_BUSY 0x02
#define L2F_ACK_PENDING 0x04
#define L2F_REJECT 0x08
#define L2F_L3_INITIATED 0x10
#define L2F_MDL_ID_CHECKED 0x20

typedef struct _l2_retb_node {
    struct _l2_retb_node* next;
    struct _l2_retb_node* previous;
    u16 length;
    u8* data; // heap copy of the last transmitted I frame's information field, or null
} L2_RETB_NODE;

typedef struct {
    u8 line;
    u8 sapi;
    u8 tei;   // L2_NO_TEI, 0 (fixed) or 64..126
    u8 state; // L2_STATE
    u8 vs;
    u8 vr;
    u8 va;
    u8 rc;
    u8 flags;
    u16 ri; // reference number of the TEI procedure in progress, 0 none
    COM_QUEUE iqueue;
    L2_RETB_NODE* retb;
} L2_CB;

typedef struct {
    u8 sapi;
    u8 tei;
    u8 event;
    u8 cr;
    u8 pf;
    u8 nr;
    u8 ns;
} L2_FRAME_INFO;

extern L2_CB l2cb[ISDN_MAX_LINES];
extern DEV_PEB_buf T_L1_PEB_tx_buf[ISDN_MAX_LINES][L2_TX_SLOTS];
extern u8 PebQRear[ISDN_MAX_LINES];
extern u8 PebQFront[ISDN_MAX_LINES];
extern volatile u8 L1_ActFlag;
extern MAILBOX T_L2_MAILBOX;

extern u32 mdl_l2_queue_full_cnt;
extern u32 l2_mdl_queue_full_cnt;
extern u32 l2_itself_queue_full_cnt;
extern u32 l2_l3prim_queue_full_cnt;
extern u32 l2_l3msg_queue_full_cnt;
extern u8 T_L1_PEB_rx_head[ISDN_MAX_LINES];
extern u8 T_L1_PEB_rx_tail[ISDN_MAX_LINES];

// TEI mode per line: 0 fixed, 1 automatic, 0xFF not configured (treated as automatic).
extern volatile u8 g_oL2TeiMode[ISDN_MAX_LINES];

// ---- thread and start ------------------------------------------------------------------
void* _lapd_2(void* arg);
void L2_Initialize();
void L2_InitializeControlBlocks();
void L2_InitializeAPortCBs(u8 line);
void L2_InitCB(L2_CB* cb);
void L2_ReInitializeAPortCBs(u8 line);
void L2_ReInitCB(L2_CB* cb);
// Resets the line's transmit slots. Called by layer 1 too; takes the slot lock.
void L2_InitPEBTxBuffer(u8 line);
// Resets the line's transmit slots but keeps the frame that waits for layer 1's activation
// (the one whose PH-AR is being served), so it still goes out on PH-AI.
void L2_ResetPEBTxBufferKeepPending(u8 line);
void L2_Pass(); // one working pass of _lapd_2 over all lines (exposed for tests)

// ---- control-block accessors -----------------------------------------------------------
L2_CB* L2_GetMyCB(u8 line, u8 tei, u8 sapi);
void L2_SetVS(L2_CB* cb, u8 v);
u8 L2_GetVS(L2_CB* cb);
void L2_SetVR(L2_CB* cb, u8 v);
u8 L2_GetVR(L2_CB* cb);
void L2_SetVA(L2_CB* cb, u8 v);
u8 L2_GetVA(L2_CB* cb);
void L2_SetRC(L2_CB* cb, u8 v);
u8 L2_GetRC(L2_CB* cb);
void L2_SaveTEI(L2_CB* cb, u8 tei);
u8 L2_GetTEI(L2_CB* cb);
void L2_ClearTEI(L2_CB* cb);
u8 L2_State(L2_CB* cb);
u8 L2_NextState(L2_CB* cb, u8 state);
void L2_SetReferenceNumber(L2_CB* cb, u16 ri);
u16 L2_ReferenceNumber(L2_CB* cb);
void L2_ClearReferenceNumber(L2_CB* cb);
void L2_SetOwnReceiverBusy(L2_CB* cb);
void L2_ClearOwnReceiverBusy(L2_CB* cb);
u8 L2_OwnReceiverBusy(L2_CB* cb);
void L2_SetPeerReceiverBusy(L2_CB* cb);
void L2_ClearPeerReceiverBusy(L2_CB* cb);
u8 L2_PeerReceiverBusy(L2_CB* cb);
void L2_SetAcknowledgePending(L2_CB* cb);
void L2_ClearAcknowledgePending(L2_CB* cb);
u8 L2_AcknowledgePending(L2_CB* cb);
void L2_SetRejectException(L2_CB* cb);
void L2_ClearRejectException(L2_CB* cb);
u8 L2_RejectException(L2_CB* cb);
void L2_SetLayer3Initiated(L2_CB* cb);
void L2_ClearLayer3Initiated(L2_CB* cb);
u8 L2_Layer3Initiated(L2_CB* cb);
void L2_SetMdlIdentityChecked(L2_CB* cb);
void L2_ClearMdlIdentityChecked(L2_CB* cb);
u8 L2_MdlIdentityChecked(L2_CB* cb);
void L2_ClearAllMdlIdentityChecked(u8 line);

// ---- frames ----------------------------------------------------------------------------
void L2_GetFrameInformation(u8 line, MAILBOX* mb, L2_FRAME_INFO* info);
u8 L2_GetCmdRespFromMsg(u8 line, const MAILBOX* mb);
u8 L2_GetSAPIFromMsg(u8 line, const MAILBOX* mb);
u8 L2_GetTEIFromMsg(u8 line, const MAILBOX* mb);
void L2_MultiflexProcedure(u8 line, MAILBOX* mb, L2_FRAME_INFO* info);
void L2_PointToPointDataLinkProcedure(u8 line, MAILBOX* mb, L2_FRAME_INFO* info);
void L2_BroadcastDataLinkProcedures(u8 line, MAILBOX* mb, L2_FRAME_INFO* info);
void L2_ServBroadcastUIFrame(u8 line, MAILBOX* mb, L2_FRAME_INFO* info);
u8 L2_HdlcRxProcess(u8 line, MAILBOX* mb);
u8 L2_DequeuePEBRxQueue(u8 line, MAILBOX* mb, u8* status);
u8 L2_CheckPEBRxQueue(u8 line);

void L2_TxICommand(u8 line, L2_CB* cb, u8 p, const MAILBOX* mb);
void L2_TxSupervisoryFrame(u8 line, L2_CB* cb, u8 type, u8 pf, u8 cr);
void L2_TxUnnumberedFrame(u8 line, L2_CB* cb, u8 type, u8 pf, u8 cr);
void L2_BroadcastInformationTransfer(u8 line, u8 sapi, const MAILBOX* request);

// ---- transmit slots and layer 1 --------------------------------------------------------
DEV_PEB_buf* L2_GetAvailablePEBTxBuffer(u8 line);
DEV_PEB_buf* L2_GetPEBTxBufferFront(u8 line);
void L2_TxMessageToL1(u8 line, DEV_PEB_buf* slot);
u8 L2_ActivateReqestAndQueueing(u8 line);
void L2_TxSavedMessageToL1(u8 line);
u8 L2_IsL1Activated(u8 line);
u8 L2_SetL1Activated(u8 line);
u8 L2_ClearL1Activated(u8 line);
u8 L2_SendPrimitiveToL1(u8 line, u8 code);
void L2_ServL1Primitive(u8 line);
void L2_ServL1TaskPrimitive(u8 line);

// ---- layer 3 side ----------------------------------------------------------------------
void L2_ServLayer3Message(u8 line, MAILBOX* request);
void L3_ExtendedPrimitiveProcess(u8 line, MAILBOX* request);
u8 L2_IsBroadCastInformationTransfer(const MAILBOX* request);
u8 L2_SendPrimitiveToL3(u8 line, u8 sapi, u8 tei, u8 code);
u8 L2_SendMessageToL3(u8 line, u8 sapi, u8 tei, MAILBOX* frame, u8 code);

// ---- management entity and itself -------------------------------------------------------
u8 L2_LMESendPrimitiveToL2(u8 line, u8 tei, u8 event, u8 code);
u8 MDL_SendPrimitiveToMDL(u8 line, u8 tei, u8 indication, u8 code);
u8 L2_SendPrimitiveToItself(u8 line, u8 tei, u8 event, u8 code);
void L2_ProcMdlPrimitive(u8 line, u8 tei, u8 event);
void L2_ProcItselfPrimitive(u8 line, u8 tei, u8 event);

// ---- timers ----------------------------------------------------------------------------
void L2_StartTimer(u8 line, u8 key2, u8 id, u8 extra);
void L2_TimeoutManagement();

// Runs the state table for one event on a control block (exposed for the management entity
// and tests). mb/info: the frame or request of the event, or null.
void L2_Dispatch(u8 line, L2_CB* cb, u8 event, MAILBOX* mb, const L2_FRAME_INFO* info);

// ---- I-frame queue and retransmission -----------------------------------------------------
void L2_InitIQUE(L2_CB* cb);
u8 L2_PutInIQueue(L2_CB* cb, const MAILBOX* request);
u8 L2_DiscardIQueue(L2_CB* cb);
void L2_ReInitIQUE(L2_CB* cb);
u8 L2_InitRETB(L2_CB* cb);
u8 L2_ReInitRETB(L2_CB* cb);
u8 L2_SaveToRetransmitBuffer(L2_CB* cb, const MAILBOX* request);
u8 L2_BackTrackAlongIQueue(u8 line, L2_CB* cb);
u8 L2_InitIQUpSiqQueue();
u8 L2_IFrameQueuedUp(u8 line, u8 tei);
u8 L2_CheckIQueue();
u8 L2_GetIQSignal(u8* line, u8* tei);
u8 L2_CheckAvailableToSendIFrame(L2_CB* cb);
u8 L2_IQueueUpService();

// ---- TEI management -----------------------------------------------------------------------
u8 L2_FixedTEIAssignment(u8 line); // also called from the main thread
void L2_InitializeMgmtEntity();
void L2_InitTEIAllocTable(); // every line's allocation table empty (0xFF)
void L2_InitCheckRequest();  // every line's check-request bit cleared
void L2_InitCurTei();        // every line's next TEI to hand out: 64
void L2_InitFixedTEI();
u8 L2_IS_AutoTEIMode(u8 line);
u8 L2_GetFixedTEIValue(u8 line);
void L2_MdlProcessL2Primitive(u8 line, u8 tei, u8 indication, u8 code);
void L2_LayerManagementEntityProcedure(u8 line, MAILBOX* mb);
void L2_MdlTimeoutManagement(const COM_TIMER* entry);
u16 L2_GenerateReferenceNumber(u8 line);
u16 L2_GetReferenceNumberFromMB(const MAILBOX* mb);
void L2_TxMdlUnitDataRequest(u8 line, u16 ri, u8 type, u8 ai);
void L2_TE_MdlAssignIndicationProcedure(u8 line);
void L2_TE_MdlRemoveIndicationProcedure(u8 line);
void L2_MdlErrorIndicationProcedure(u8 line, u8 tei, u8 code);
void L2_MdlTeiIdentityVerifyProcedure(u8 line);
void L2_PrintfL2_MdlErrorString(u8 line, u8 tei, u8 code);
void L2_MonitorIdCommand(u8 line, u8 type, u8 tei);
void L2_MonProcessIdRequest(u8 line);
void L2_MonProcessIdVerify(u8 line, u8 tei);
u8 L2_RemoveTEIOnErrorIndication(u8 line);

// Management entity record of a line (the user side never consults it).
#define MAX_NUM_OF_TE_PER_LINE_L2 8
typedef struct {
    u8 teiTable[MAX_NUM_OF_TE_PER_LINE_L2];
    u8 flags;    // bit 0 check request, bit 2 check response
    u8 checkTei; // TEI under check
    u8 curTei;   // next TEI to hand out, 64..126
} Mgmt_Entity;
Mgmt_Entity* L2_GetMyMMS(u8 line);
void L2_SetMgmtCheckRequest(Mgmt_Entity* m);
void L2_ResetMgmtCheckRequest(Mgmt_Entity* m);
u8 L2_MgmtCheckRequest(Mgmt_Entity* m);
void L2_SetMgmtCheckResponse(Mgmt_Entity* m);
void L2_ResetMgmtCheckResponse(Mgmt_Entity* m);
u8 L2_MgmtCheckResponse(Mgmt_Entity* m);
void L2_SetMgmtCheckTei(Mgmt_Entity* m, u8 tei);
void L2_ResetMgmtCheckTei(Mgmt_Entity* m);
u8 L2_MgmtCheckTei(Mgmt_Entity* m);
u8 L2_MgmtCurTei(Mgmt_Entity* m);
void L2_InitPortTEIAllocTable(Mgmt_Entity* m);

// ---- traces and displays -----------------------------------------------------------------
void L2_Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void L2_PrintfLinestate(u8 line, u8 state, u8 event, u8 action);
void L2_PrintL2();
void L2_PrintfWithLine(u8 line, const char* text);
u8 L2_EnterIfCanIUsePrint();
u8 L2_ExitMonPrint();
void L2_ConsoleOutOutputMessage(u8 line, const char* text);
void mnt_DisplayLayer2State();
void LAYER2_GetState(char* buffer);

#endif
