// Inside layer 3: what its modules share (core, screening, the two state tables, the
// indications towards the main board, the displays). Nothing outside isdn/layer3* and
// isdn/l3_* includes this. Every function here runs with the layer 3 lock held.
#ifndef VEXA_ISDN_LAYER3_INT_H
#define VEXA_ISDN_LAYER3_INT_H

#include "isdn/isdn_prims.h"
#include "isdn/isdn_services.h"
#include "isdn/isdn_timers.h"
#include "isdn/layer3.h"
#include "platform/types.h"

// Q.931 octets of a message in a MAILBOX.
#define Q931_PD 0x08
#define Q931_OFF_CRLEN 1
#define Q931_OFF_CR 2
#define Q931_OFF_TYPE 3
#define Q931_OFF_IE 4

// Message types.
#define MT_ALERTING 0x01
#define MT_CALL_PROCEEDING 0x02
#define MT_PROGRESS 0x03
#define MT_SETUP 0x05
#define MT_CONNECT 0x07
#define MT_SETUP_ACK 0x0D
#define MT_CONNECT_ACK 0x0F
#define MT_USER_INFO 0x20
#define MT_SUSPEND_REJ 0x21
#define MT_RESUME_REJ 0x22
#define MT_SUSPEND 0x25
#define MT_RESUME 0x26
#define MT_SUSPEND_ACK 0x2D
#define MT_RESUME_ACK 0x2E
#define MT_DISCONNECT 0x45
#define MT_RESTART 0x46
#define MT_RELEASE 0x4D
#define MT_RESTART_ACK 0x4E
#define MT_RELEASE_COMPLETE 0x5A
#define MT_SEGMENT 0x60
#define MT_FACILITY 0x62
#define MT_NOTIFY 0x6E
#define MT_STATUS_ENQUIRY 0x75
#define MT_CONGESTION 0x79
#define MT_INFORMATION 0x7B
#define MT_STATUS 0x7D

// Element identifiers.
#define IE_BEARER 0x04
#define IE_CAUSE 0x08
#define IE_CALL_STATE 0x14
#define IE_CHANNEL_ID 0x18
#define IE_PROGRESS 0x1E
#define IE_RESTART_IND 0x79

#define L3_IE_ABSENT 0xFFFF // element search: no such element (or it runs past the message)
#define L3_TIMER_KEY2 255   // key 2 of every layer 3 timer
#define L3_EVT_ERROR 0xBA   // layer 3 error event to the main board
#define L3_CAUSE_CODING 0x80

// Row and column tables of both state machines, and their sizes.
#define L3_STATE_NUMBERS 26
#define L3_ROWS 16
#define L3_TE_COLUMNS 22
#define L3_CC_COLUMNS 26
#define L3_TE_ACTIONS 102
#define L3_CC_ACTIONS 120
#define L3_NO_COLUMN 255

extern const u8 L3_USStateConvTbl[L3_STATE_NUMBERS];
extern const u8 L3_TE_MessageTypeConvTbl[L3_TE_COLUMNS];
extern const u8 MP_MessageTypeConvTbl[L3_CC_COLUMNS];
extern const u8 Layer3L2USMessageJumpTable[L3_STATE_NUMBERS][L3_TE_COLUMNS];
extern const u8 Layer3CcUSMessageJumpTable[L3_ROWS][L3_CC_COLUMNS];

u8 L3_TE_ArrangeMessageTo0Base(u8 type); // column of the network-side table, or 255
u8 CC_ArrangeMessageTo0Base(u8 type);    // column of the call-control table, or 255
u8 L3_StateRow(u8 state);                // row of both tables (0 for a number out of range)
// "U10 / DISCONNECT" for traces and test messages (static buffer per thread).
const char* L3_TransitionName(u8 state, u8 type);

typedef void (*L3_ACTION)(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb);
extern const L3_ACTION Layer3L2USMessageFuncTable[L3_TE_ACTIONS];
extern const L3_ACTION Layer3CcUSMessageFuncTable[L3_CC_ACTIONS];

// ---- shared data ----------------------------------------------------------------------------

extern L3_CONTROL_BOX TMP_CB;
extern MAILBOX T_L3_MAILBOX;    // working mailbox: received record, many replies
extern MAILBOX T_TMP_MAILBOX;   // a command of the main board
extern MAILBOX T_L3_TX_MAILBOX; // the Cause message of a SETUP collision
extern u8 EST_STATE[L3_MAX_LINES];
extern u8 T_L3_RESET_FLAG;
extern u8 RelCompRcvd[L3_MAX_PORTS];
extern u16 l2queueingerrcnt[L3_MAX_LINES];
extern u8 CC_evt_buf[4];

typedef struct {
    MAILBOX slot1;
    MAILBOX slot2;
    u8 flags;          // bit 0: slot 1 empty, bit 1: slot 2 empty
    MAILBOX lastSetup; // the port's last outgoing SETUP, sent again at the first T303 expiry
} L3_SAVE_MB;
extern L3_SAVE_MB L3_TEMP_MB[L3_MAX_PORTS];

// ---- numbering and control boxes -------------------------------------------------------------

u8 L3_PortCount(); // MAX_BCH_NUM bounded by the tables
u8 L3_LineCount(); // MAX_LINE_NUM bounded by the tables
u8 L3_IsValidPort(u8 port);
u8 L3_GetIDFromBchAndLineNum(u8 line, u8 bch);
u8 L3_GetMyGlobalChannelId(u8 line);
L3_CONTROL_BOX* L3_GetControlBoxWithId(u8 port);
L3_CONTROL_BOX* L3_NextState(u8 port, u8 state);
L3_CONTROL_BOX* L3_GetCrValue(u8 port);
L3_CONTROL_BOX* L3_GetTmpControlBox();
void L3_CopyCbToTmpCb(L3_CONTROL_BOX* tmp, const L3_CONTROL_BOX* box);
void L3_SetFlow(u8 port, u8 flow);
u8 L3_GetFlow(u8 port);
void L3_SetCr(u8 port, u8 cr);
void L3_SetTEI(u8 port, u8 tei);
u8 L3_GetTEI(u8 port);
u8 L3_CheckLineInUse(u8 line);
void L3_ClearStateNCr(u8 port);
void L3_StoreNextMsgFromMP(u8 port, u8 type);
u8 L3_GetNextMsgFromMP(u8 port);
u8 L3_ClearNextMsgFromMP(u8 port);

void L3_SetLineEstablish(u8 line);
void L3_SetLineRelease(u8 line);
u8 L3_IsLineEstablished(u8 line);
void L3_InitEstState(); // every line's data link down
void L3_SetRestartFlag(u8 line);
void L3_ResetRestartFlag(u8 line);
u8 L3_IsSetRestartFlag(u8 line);
void L3_ResetRelCompRcvd(u8 port);
u8 L3_SetRelCompRcvd(u8 port); // returns the old value
u8 L3_IsRelCompRcvd(u8 port);
u8 IS_ValidAI5Char(u8 ch);
u8 L3_CheckValidCircuitNum(u8 n);
// The decimal number of the BCD digits of a, followed by b's high digit unless it is 0xF.
u16 L3_GetNation(u8 a, u8 b);

// ---- timers (keys port and 255) ------------------------------------------------------------------

void L3_StartTimer(u8 port, u8 id, u8 extra);
void L3_StopTimer(u8 port, u8 id);
void L3_StopAllTimers(u8 port);
u8 L3_IsTimerRunning(u8 port, u8 id);

// ---- sending to layer 2 --------------------------------------------------------------------------

void L3_SendL2Message(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb, u8 type, u8 tei);
void L3_SendL2MessageOnly(u8 port, L3_CONTROL_BOX* box, u8 type, u8 tei);
void L3_SendGlobalL2Message(u8 port, MAILBOX* mb, u8 type);
u8 L3_SendL2Primitive(u8 port, u8 tei, u8 code);
u8 L3_SaveMbAndEstablishReq(u8 port, const MAILBOX* mb);
MAILBOX* L3_GetMySaveMailBox(u8 port);
u8 L3_ProcessSavedMb(u8 port, u8 tei);
void L3_ClearSaveMailBoxInThisLine(u8 line);
void L3_InitSaveMailBox(); // both slots of every port empty
void L3_MakeReleaseCompMessage(u8 port, MAILBOX* mb);

u8 L3_IsFirstMboxSaveEmpty(u8 port);
void L3_SetFirstMboxSaveEmpty(u8 port);
void L3_ResetFirstMboxSaveEmpty(u8 port);
u8 L3_IsSecondMboxSaveEmpty(u8 port);
void L3_SetSecondMboxSaveEmpty(u8 port);
void L3_ResetSecondMboxSaveEmpty(u8 port);

// ---- information elements ----------------------------------------------------------------------

// Offset (from message octet 0) of the first / second element with this identifier, or
// L3_IE_ABSENT; *len gets its length octet. A multi-octet element is found only when its
// contents lie wholly inside the message.
u16 L3_FindInfoElement(const MAILBOX* mb, u8 id, u8* len);
u16 L3_FindNextInfoElement(const MAILBOX* mb, u8 id, u8* len);
// Last contents octet of a found multi-octet element with at least one contents octet, or -1.
int L3_LastContentsOctet(const MAILBOX* mb, u8 id, bool second);
i32 L3_FindInvalidIE(const MAILBOX* mb);
// Octets an element at off occupies, bounded by the message: 1 for a single-octet element,
// length + 2 otherwise; 0 when the element runs past the end (the walk must stop).
u16 L3_ElementSize(const MAILBOX* mb, u16 off);

u16 L3_MakeInfoCause(u8* msg, u8 coding, u8 cause, u16 off);
u16 L3_MakeInfoCauseWithDiag(u8* msg, u8 coding, u8 cause, const u8* diag, u16 off);
u16 L3_MakeInfoCallStatus(u8* msg, u8 state, u16 off);
u16 L3_MakeInfoCallState(u8* msg, u8 state, u16 off);
u16 L3_MakeInfoRestartIndication(u8* msg, u8 cls, u16 off);
u16 L3_MakeInfoChannelId(u8* msg, u8 port, u16 off);
u16 L3_MakeInfoProgressIndicator(u8* msg, u16 off);

// ---- intake and screening --------------------------------------------------------------------------

void L3_TE_ServL2Message(MAILBOX* mb);
void L3_TE_DlUdataDataIndProc(MAILBOX* mb);
void L3_TimeoutManage();
u8 L3_CheckCrValueInMsg(u8* cr, const MAILBOX* mb);
L3_CONTROL_BOX* L3_TE_L2MsgPreprocessing(u8* port, u8 cr, MAILBOX* mb);
void L3_L2UnexpectedMessage(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb);
void L3_GlobalCall(MAILBOX* mb);
void L3_RestartCall(u8 port, MAILBOX* mb);
u8 L3_NegoBch(u8 port, const MAILBOX* mb);

// ---- network side ---------------------------------------------------------------------------------

void L3_TE_TimeOutProcess(const COM_TIMER* entry);

// ---- towards the main board ----------------------------------------------------------------------

void L3_SendInitEvent();
void L3_SendMsgToMP(u8 port, u8 event, u8 a, u8 b);
u8 L3_SendVarMsgToMp(u8 port, MAILBOX* mb);
void L3_SendReject(u8 port, u8 cause);
void L3_US_ServMpMessage(MAILBOX* mb);
void CALL_MakeCauseIE(u8 port, u8 cause, MAILBOX* mb);

void L3_US_RelIndErr(u8 port);
void L3_US_DlEstErr(u8 port);
void L3_US_DlFailInd(u8 port);
void L3_US_StatusIndErr(u8 port);
void L3_US_SetupConfErr(u8 port);

void L3_US_AlertInd(u8 port, MAILBOX* mb);
void L3_US_ProcInd(u8 port, MAILBOX* mb);
void L3_US_DiscInd(u8 port, MAILBOX* mb);
u8 L3_US_SetupInd(u8 port, MAILBOX* mb);
void L3_US_SetupConf(u8 port, MAILBOX* mb);
void L3_US_SetupCompInd(u8 port, MAILBOX* mb);
void L3_US_RejInd(u8 port, MAILBOX* mb);
void L3_US_RelConf(u8 port, MAILBOX* mb);
void L3_US_RelInd(u8 port, MAILBOX* mb);
void L3_US_UserInfoInd(u8 port, MAILBOX* mb);
void L3_US_MoreInfoInd(u8 port, MAILBOX* mb);
void L3_US_ProgInd(u8 port, MAILBOX* mb);
void L3_US_InfoInd(u8 port, MAILBOX* mb);
void L3_US_NotifyInd(u8 port, MAILBOX* mb);
void L3_US_SuspendConf(u8 port);
void L3_US_SuspendConfErr(u8 port);
void L3_US_ResumeConf(u8 port);
void L3_US_ResumeConfErr(u8 port);

// ---- traces ------------------------------------------------------------------------------------------

u8 L3_EnterIfCanIUsePrint();
void L3_ConsoleOutInputMessage(u8 port, u8 cr, u8 state, const MAILBOX* mb);
void L3_ConsoleOutOutputMessage(u8 port, u8 cr, u8 state, const MAILBOX* mb);
void L3_Printf(const char* format, ...);
void L3_Puts(const char* text);
void L3_MonitorSendMessage(u8 port, u8 type);

#endif
