// Layer 3 towards the main board: its Q.931 commands through the call-control state machine
// (Layer3CcUSMessageJumpTable), the indications that forward the network's messages to it as
// events, the error event 0xBA, and the other entry points of the board (line attributes,
// B-channel availability, fax-tone idle test, forced release).
#include <cstring>

#include "isdn/isdn_ports.h"
#include "isdn/isdn_upcalls.h"
#include "isdn/isdn_lock.h"
#include "isdn/layer2.h"
#include "isdn/layer3_int.h"
#include "platform/mt_print.h"

// Connects the main board with the Q.931 call control of layer 3, in both directions. A command is
// checked and copied into T_TMP_MAILBOX by VEXB_Q931CmdProcess under L3Guard; L3_US_ServMpMessage
// then picks an action by call state and message type, and the action sends the message, handles
// timers and sets the next state. In the other direction the indications forward the network's
// messages as events. The working mailboxes are shared by all ports, so what must outlive a step
// is copied, as the SETUP kept for T303 is.
u8 CC_evt_buf[4];

// Both ends belong to the accepted range of command codes; others are dropped before the lock is
// taken.
#define CMD_FIRST 0xA0
#define CMD_LAST 0xB9
#define CMD_HEADER 3 // code and two length bytes ahead of the Q.931 message type

// ---- events to the main board ---------------------------------------------------------------

void L3_SendMsgToMP(u8 port, u8 event, u8 a, u8 b)
{
    CC_evt_buf[0] = static_cast<u8>(port + 1);
    CC_evt_buf[1] = event;
    CC_evt_buf[2] = a;
    CC_evt_buf[3] = b;
    const u8 data[2] = {a, b};
    VEXB_SendEventToRAVP(port, event, 2, data);
}

// Forwards a network message from its message type on, without the three bytes ahead of it: a
// message of 10 bytes goes up as 7. Empty, too short or oversized messages, and types with no
// event code, are dropped. The result is 0 in every case, so it does not tell whether an event was
// sent.
u8 L3_SendVarMsgToMp(u8 port, MAILBOX* mb)
{
    if (mb->length == 0)
        return 0;
    mb->line = port;
    if (mb->length <= Q931_OFF_TYPE || mb->length > MAILBOX_MSG_MAX)
        return 0;
    u8 event = COM_FindMsgTypeToEvt(mb->msg[Q931_OFF_TYPE]);
    if (event == 0)
        return 0;
    VEXB_SendEventToRAVP(port, event, static_cast<u16>(mb->length - 3), &mb->msg[Q931_OFF_TYPE]);
    return 0;
}

// The first data byte of the error event tells the errors apart: 2 to 5 and 12 here, and 13 for a
// new call on a port that is in use.
void L3_US_RelIndErr(u8 port) { L3_SendMsgToMP(port, L3_EVT_ERROR, 2, 0); }
void L3_US_DlEstErr(u8 port) { L3_SendMsgToMP(port, L3_EVT_ERROR, 3, 0); }
void L3_US_DlFailInd(u8 port) { L3_SendMsgToMP(port, L3_EVT_ERROR, 4, 0); }
void L3_US_StatusIndErr(u8 port) { L3_SendMsgToMP(port, L3_EVT_ERROR, 5, 0); }
void L3_US_SetupConfErr(u8 port) { L3_SendMsgToMP(port, L3_EVT_ERROR, 12, 0); }

// These hooks do nothing; calling them has no effect.
void L3_SendInitEvent() {}
void L3_SendBrdEvtToMP(u8, u8, u8) {}
void SetLineEstCmdReceived(u8) {}
void L3_BoardErrEvt(u8) {}
void L3_PrintVarLenEvtMsg(const u8*, u16) {}
void L3_PrintVarLenCmdMsg(const u8*, u16) {}

// Indices 0 to 9 give the digits, 10 gives the star and 11 the hash sign. The terminating zero is
// not counted, so 12 and above return 0.
char L3_GetAscii(u8 index)
{
    static const char digits[] = "01234567890*#";
    return index < sizeof digits - 1 ? digits[index] : 0;
}

// Answers with RELEASE COMPLETE for the listed causes only; any other cause sends nothing. The
// port's state and call reference are not changed here, and the caller must hold the layer 3 lock
// because T_L3_MAILBOX is shared.
void L3_SendReject(u8 port, u8 cause)
{
    switch (cause) {
    case 17:
    case 21:
    case 26:
    case 65:
    case 81:
    case 88:
    case 96:
        break;
    default:
        return;
    }
    if (!L3_IsValidPort(port))
        return;
    // The top bit marks the last byte of the cause element, so cause 17 is sent as 0x91 and cause
    // 88 as 0xD8.
    L3_CONTROL_BOX* box = L3_GetControlBoxWithId(port);
    T_L3_MAILBOX.length =
        L3_MakeInfoCause(T_L3_MAILBOX.msg, L3_CAUSE_CODING, static_cast<u8>(0x80 | cause), Q931_OFF_IE);
    L3_SendL2Message(port, box, &T_L3_MAILBOX, MT_RELEASE_COMPLETE, box->tei);
}

// ---- element walks of the indications ------------------------------------------------------------
//
// Each indication walks the elements it expects through their step functions; none keeps
// anything, so a walk only has to end. Sizes come from L3_ElementSize, which never steps past
// the message, so a length octet cannot run a walk over the end or hold it in place.

typedef u16 (*L3_ELEMENT_STEP)(u8 port, const MAILBOX* mb, u16 off);

static u16 Size(const MAILBOX* mb, u16 off) { return L3_ElementSize(mb, off); }

// Every step made here returns just the element's size and ignores the port. The names tell the
// tables apart for the reader, but do not change the walk.
#define L3_STEP(name) \
    static u16 name(u8, const MAILBOX* mb, u16 off) { return Size(mb, off); }
L3_STEP(L3_BearerCapability)
L3_STEP(L3_ChennelIdentifier)
L3_STEP(L3_Facility)
L3_STEP(L3_ProgressIndicator)
L3_STEP(L3_NetworkSpecificFacility)
L3_STEP(L3_Display)
L3_STEP(L3_KeypadFacility)
L3_STEP(L3_CallingPartyNumber)
L3_STEP(L3_CallingPartySubaddress)
L3_STEP(L3_CalledPartyNumber)
L3_STEP(L3_CalledPartySubaddress)
L3_STEP(L3_TransitNetworkSelection)
L3_STEP(L3_LowLayerCompatibility)
L3_STEP(L3_HighLayerCompatibility)
L3_STEP(L3_DateTime)
L3_STEP(L3_MoreData)
L3_STEP(L3_Cause)
L3_STEP(L3_NotificationIndicator)
L3_STEP(L3_UnusedInThisMessage)
#undef L3_STEP

static u16 L3_UserUser(u8 /*port*/, const MAILBOX* mb, u16 off, u8 /*code*/) { return Size(mb, off); }
// L3_UserUser takes one argument more than L3_ELEMENT_STEP allows, so this adapter supplies it
// from the mailbox.
static u16 L3_UserUserStep(u8 port, const MAILBOX* mb, u16 off) { return L3_UserUser(port, mb, off, mb->code); }

// Pairs an element identifier with the step that handles it in one kind of message.
struct ElementStep {
    u8 id;
    L3_ELEMENT_STEP step;
};

// Starts behind the message type and lets each step say how far to move. The end is the message
// length, cut to the mailbox size so that a wrong length cannot lead outside the buffer. If a
// table held an identifier twice, the later entry would win, as the search does not stop at the
// first match.
static void WalkElements(u8 port, const MAILBOX* mb, const ElementStep* steps, size_t n)
{
    u16 end = mb->length <= MAILBOX_MSG_MAX ? mb->length : MAILBOX_MSG_MAX;
    u16 off = Q931_OFF_IE;
    while (off < end) {
        // An element the table does not list is stepped over like the others, so the walk goes on
        // to those behind it.
        L3_ELEMENT_STEP step = L3_UnusedInThisMessage;
        for (size_t i = 0; i < n; ++i)
            if (steps[i].id == mb->msg[off])
                step = steps[i].step;
        u16 size = step(port, mb, off);
        // A size of 0 would keep the offset where it is and loop forever, so it ends the walk.
        if (size == 0)
            break;
        off = static_cast<u16>(off + size);
    }
}

// Takes the element count from sizeof, so steps must be a real array; a pointer would give a wrong
// count.
#define WALK(port, mb, steps) WalkElements(port, mb, steps, sizeof(steps) / sizeof(steps[0]))

// Adding or removing an entry in these tables changes which step runs, not how far the walk moves,
// since listed and unlisted elements are measured by the same function.
static const ElementStep kSetupSteps[] = {
    {0x04, L3_BearerCapability},      {0x18, L3_ChennelIdentifier},       {0x1C, L3_Facility},
    {0x1E, L3_ProgressIndicator},     {0x20, L3_NetworkSpecificFacility}, {0x28, L3_Display},
    {0x2C, L3_KeypadFacility},        {0x6C, L3_CallingPartyNumber},      {0x6D, L3_CallingPartySubaddress},
    {0x70, L3_CalledPartyNumber},     {0x71, L3_CalledPartySubaddress},   {0x78, L3_TransitNetworkSelection},
    {0x7C, L3_LowLayerCompatibility}, {0x7D, L3_HighLayerCompatibility},  {0x7E, L3_UserUserStep},
    {0xA1, L3_UnusedInThisMessage},
};
static const ElementStep kConnectSteps[] = {
    {0x18, L3_ChennelIdentifier}, {0x1C, L3_Facility}, {0x1E, L3_ProgressIndicator},
    {0x28, L3_Display},           {0x29, L3_DateTime}, {0x7C, L3_LowLayerCompatibility},
    {0x7E, L3_UserUserStep},
};
static const ElementStep kConnAckSteps[] = {{0x18, L3_ChennelIdentifier}, {0x28, L3_Display}};
static const ElementStep kReleaseSteps[] = {
    {0x08, L3_Cause},
    {0x1C, L3_Facility},
    {0x28, L3_Display},
    {0x7E, L3_UserUserStep},
};
static const ElementStep kUserInfoSteps[] = {{0x7E, L3_UserUserStep}, {0xA0, L3_MoreData}};
static const ElementStep kMoreInfoSteps[] = {
    {0x18, L3_ChennelIdentifier},
    {0x1E, L3_ProgressIndicator},
    {0x28, L3_Display},
};
static const ElementStep kProgressSteps[] = {
    {0x08, L3_Cause},
    {0x1E, L3_ProgressIndicator},
    {0x28, L3_Display},
    {0x7E, L3_UserUserStep},
};
static const ElementStep kInfoSteps[] = {
    {0x08, L3_Cause},          {0x1A, L3_UnusedInThisMessage}, {0x28, L3_Display},
    {0x2C, L3_KeypadFacility}, {0x70, L3_CalledPartyNumber},   {0xA1, L3_UnusedInThisMessage},
};
static const ElementStep kNotifySteps[] = {{0x27, L3_NotificationIndicator}, {0x28, L3_Display}};

// ---- indications ------------------------------------------------------------------------------

void L3_US_AlertInd(u8 port, MAILBOX* mb) { L3_SendVarMsgToMp(port, mb); }
void L3_US_ProcInd(u8 port, MAILBOX* mb) { L3_SendVarMsgToMp(port, mb); }
void L3_US_DiscInd(u8 port, MAILBOX* mb) { L3_SendVarMsgToMp(port, mb); }

// Returns 1 even when the message was not forwarded, so the result does not confirm that the board
// got an event.
u8 L3_US_SetupInd(u8 port, MAILBOX* mb)
{
    WALK(port, mb, kSetupSteps);
    L3_SendVarMsgToMp(port, mb);
    return 1;
}

void L3_US_SetupConf(u8 port, MAILBOX* mb)
{
    WALK(port, mb, kConnectSteps);
    L3_SendVarMsgToMp(port, mb);
}

void L3_US_SetupCompInd(u8 port, MAILBOX* mb)
{
    WALK(port, mb, kConnAckSteps);
    L3_SendVarMsgToMp(port, mb);
}

void L3_US_RejInd(u8 port, MAILBOX* mb)
{
    WALK(port, mb, kReleaseSteps);
    L3_SendVarMsgToMp(port, mb);
}

void L3_US_RelConf(u8 port, MAILBOX* mb)
{
    WALK(port, mb, kReleaseSteps);
    L3_SendVarMsgToMp(port, mb);
}

// Also accepts an empty mailbox: the walk is skipped, and L3_SendVarMsgToMp then returns without
// an event.
void L3_US_RelInd(u8 port, MAILBOX* mb)
{
    if (mb->length != 0)
        WALK(port, mb, kReleaseSteps);
    L3_SendVarMsgToMp(port, mb);
}

void L3_US_UserInfoInd(u8 port, MAILBOX* mb)
{
    WALK(port, mb, kUserInfoSteps);
    L3_SendVarMsgToMp(port, mb);
}

void L3_US_MoreInfoInd(u8 port, MAILBOX* mb)
{
    WALK(port, mb, kMoreInfoSteps);
    L3_SendVarMsgToMp(port, mb);
}

void L3_US_ProgInd(u8 port, MAILBOX* mb)
{
    WALK(port, mb, kProgressSteps);
    L3_SendVarMsgToMp(port, mb);
}

void L3_US_InfoInd(u8 port, MAILBOX* mb)
{
    WALK(port, mb, kInfoSteps);
    L3_SendVarMsgToMp(port, mb);
}

// NOTIFY is walked but not passed on: the main board has no use for it.
void L3_US_NotifyInd(u8 port, MAILBOX* mb) { WALK(port, mb, kNotifySteps); }

// No event goes to the main board for these outcomes.
void L3_US_SuspendConf(u8) {}
void L3_US_SuspendConfErr(u8) {}
void L3_US_ResumeConf(u8) {}
void L3_US_ResumeConfErr(u8) {}
void L3_US_SetupCompIndErr(u8) {}
void L3_US_RelConfErr(u8 port, MAILBOX* mb) { L3_SendVarMsgToMp(port, mb); }

// Ends a call without a release message from the network: a RELEASE COMPLETE is made locally and
// forwarded as if it had been received, so the main board sees a normal end. The port is cleared
// only after that.
void L3_US_NoEstReleaseConf(u8 port, MAILBOX* mb)
{
    L3_MakeReleaseCompMessage(port, mb);
    L3_US_RelConf(port, mb);
    L3_ClearStateNCr(port);
}

// ---- call-control actions -----------------------------------------------------------------------

void CALL_MakeCauseIE(u8 /*port*/, u8 cause, MAILBOX* mb)
{
    mb->length = L3_MakeInfoCause(mb->msg, L3_CAUSE_CODING, static_cast<u8>(0x80 | cause), Q931_OFF_IE);
}

namespace {

void Send(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb, u8 type) { L3_SendL2Message(port, box, mb, type, box->tei); }

// Fills the table slots that have no action of their own; the command is logged, and neither state
// nor timers change.
void L3_CcUSReserved(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb)
{
    L3_Printf("L3: port %d %s ignored", port, L3_TransitionName(box->state, mb->msg[Q931_OFF_TYPE]));
}

void L3_U6U9CcAlertMsg001(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb)
{
    Send(port, box, mb, MT_ALERTING);
    L3_NextState(port, 7);
}

// T302 belongs to state 25, so it is stopped before the port leaves it; otherwise it would expire
// during a later state. The other actions for state 25 stop it for the same reason.
void L3_U25CcAlertMsg002(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb)
{
    L3_StopTimer(port, T302);
    Send(port, box, mb, MT_ALERTING);
    L3_NextState(port, 7);
}

void L3_U6CcCallProcMsg005(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb)
{
    Send(port, box, mb, MT_CALL_PROCEEDING);
    L3_NextState(port, 9);
}

void L3_U25CcCallProcMsg006(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb)
{
    L3_StopTimer(port, T302);
    Send(port, box, mb, MT_CALL_PROCEEDING);
    L3_NextState(port, 9);
}

// Sends PROGRESS without a state change.
void L3_U7U9ProgMsg009(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb) { Send(port, box, mb, MT_PROGRESS); }

void L3_U25ProgMsg010(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb)
{
    L3_StopTimer(port, T302);
    Send(port, box, mb, MT_PROGRESS);
}

void L3_U0CcSetupMsg014(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb)
{
    u8 line = static_cast<u8>(port / 2);
    L3_GetCrValue(port);
    box->flow = L3_FLOW_OUTGOING;
    // Asked while this port is still in state 0, so that the answer concerns a call that was there
    // before; the LED is switched on only when there was none.
    bool lineWasBusy = L3_CheckLineInUse(line) != 0;
    // Kept for the repeat at the first T303 expiry.
    MAILBOX* keep = &L3_TEMP_MB[port].lastSetup;
    // Copies the mailbox header and only the message bytes in use, at most a full mailbox. The
    // copy belongs to the port because mb is the shared mailbox, which the next command of any
    // port overwrites.
    memcpy(keep, mb, offsetof(MAILBOX, msg) + (mb->length <= MAILBOX_MSG_MAX ? mb->length : MAILBOX_MSG_MAX));
    Send(port, box, mb, MT_SETUP);
    if (!lineWasBusy) {
        COM_TurnOnLineLED(line, 2);
        COM_FlushLED();
    }
    L3_StartTimer(port, T303, 0);
    L3_NextState(port, 1);
}

// Clears the old call with cause 31 and waits for the network in state 11 under T305. It builds
// the message in T_L3_TX_MAILBOX, since the command's own mailbox holds the new SETUP.
void CollisionDisconnect(u8 port, L3_CONTROL_BOX* box)
{
    CALL_MakeCauseIE(port, 31, &T_L3_TX_MAILBOX);
    Send(port, box, &T_L3_TX_MAILBOX, MT_DISCONNECT);
    L3_StartTimer(port, T305, 0);
    L3_NextState(port, 11);
}

// The main board's new call meets a call the port already has: the old call is cleared.
void L3_UxxCcSetupMsg015(u8 port, L3_CONTROL_BOX* box, MAILBOX*)
{
    mt_printf("L3:%d notU0(S%d)->MakeLineToIdle\r\n", port, box->state);
    mt_printf("L3:");
    for (u8 p = 0; p < L3_MAX_PORTS; ++p)
        mt_printf("#%d-S%d# ", p, l3cb[p].state);
    mt_printf("\r\n");
    // The new SETUP is not sent in any of these cases. States with a running timer stop it first,
    // so that it cannot expire once the port is in state 11.
    switch (box->state) {
    // Nothing is sent in these states: 0 has no call, and the others are left to run on as they
    // are.
    case 0:
    case 11:
    case 15:
    case 17:
    case 19:
        break;
    case 1:
        L3_StopTimer(port, T303);
        CollisionDisconnect(port, box);
        break;
    case 2:
        L3_StopTimer(port, T304);
        CollisionDisconnect(port, box);
        break;
    case 3:
        L3_StopTimer(port, T310);
        CollisionDisconnect(port, box);
        break;
    // A call that was offered but not yet answered is refused with cause 17, user busy, and the
    // port returns to state 0 without waiting for the network.
    case 6:
        CALL_MakeCauseIE(port, 17, &T_L3_TX_MAILBOX);
        Send(port, box, &T_L3_TX_MAILBOX, MT_RELEASE_COMPLETE);
        // Only the state and the call reference go back; the main board, told of the
        // collision, releases what it built for the call.
        L3_NextState(port, 0);
        box->cr = 0;
        mt_printf("L3:%d DSCtoRCOMP&RACK\r\n", port);
        break;
    case 8:
        L3_StopTimer(port, T313);
        CollisionDisconnect(port, box);
        break;
    case 25:
        L3_StopTimer(port, T302);
        CollisionDisconnect(port, box);
        break;
    // The remaining states have no timer to stop here, so they go straight to the disconnect.
    default:
        CollisionDisconnect(port, box);
        break;
    }
    // Sent in every case, including those that sent nothing to the network, because the board must
    // learn that its new call was not started.
    L3_SendMsgToMP(port, L3_EVT_ERROR, 13, 0);
}

// Answers the call and waits in state 8 under T313 for the network's acknowledgement.
void L3_U6_7U9CcConnMsg017(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb)
{
    Send(port, box, mb, MT_CONNECT);
    L3_StartTimer(port, T313, 0);
    L3_NextState(port, 8);
}

void L3_U25CcConnMsg018(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb)
{
    L3_StopTimer(port, T302);
    L3_U6_7U9CcConnMsg017(port, box, mb);
}

// Moves an offered call to state 25, where T302 limits the wait for further digits.
void L3_U6CcSetupAckMsg021(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb)
{
    Send(port, box, mb, MT_SETUP_ACK);
    L3_StartTimer(port, T302, 0);
    L3_NextState(port, 25);
}

void L3_U1_4CcConnectAckMsg024(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb)
{
    // The board's CONNECT ACK goes out only while the port is waiting for it. The mark is cleared
    // after sending, so a second one is dropped without a message or a state change.
    if (box->next_msg_from_mp != MT_CONNECT_ACK)
        return;
    Send(port, box, mb, MT_CONNECT_ACK);
    L3_ClearNextMsgFromMP(port);
    L3_NextState(port, 10);
}

// Clears a call on the board's order, with the elements the board supplied. The timer of the state
// being left is stopped before T305 starts; 255 stands for no timer to stop.
void Disconnect(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb, u8 stop)
{
    if (stop != 255)
        L3_StopTimer(port, stop);
    Send(port, box, mb, MT_DISCONNECT);
    L3_StartTimer(port, T305, 0);
    L3_NextState(port, 11);
}

// Each variant differs only in the timer it stops: T303 for state 1, T304 for 2, T310 for 3, T313
// for 8 and T302 for 25. States 4, 7, 9 and 10 pass 255.
void L3_U4U7U9U10CcDiscMsg042(u8 p, L3_CONTROL_BOX* b, MAILBOX* m) { Disconnect(p, b, m, 255); }
void L3_U1CcDiscMsg043(u8 p, L3_CONTROL_BOX* b, MAILBOX* m) { Disconnect(p, b, m, T303); }
void L3_U2CcDiscMsg044(u8 p, L3_CONTROL_BOX* b, MAILBOX* m) { Disconnect(p, b, m, T304); }
void L3_U3CcDiscMsg045(u8 p, L3_CONTROL_BOX* b, MAILBOX* m) { Disconnect(p, b, m, T310); }
void L3_U8CcDiscMsg046(u8 p, L3_CONTROL_BOX* b, MAILBOX* m) { Disconnect(p, b, m, T313); }
void L3_U25CcDiscMsg047(u8 p, L3_CONTROL_BOX* b, MAILBOX* m) { Disconnect(p, b, m, T302); }

// T308 supervises the wait in state 19 for the network's RELEASE COMPLETE.
void L3_U11_12CcRelMsg054(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb)
{
    Send(port, box, mb, MT_RELEASE);
    L3_StartTimer(port, T308, 0);
    L3_NextState(port, 19);
}

// RELEASE COMPLETE expects no answer, so no timer is started and the port is cleared at once. It
// is sent first, because sending still needs the control box of the call.
void L3_U11CcRelCompMsg067(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb)
{
    Send(port, box, mb, MT_RELEASE_COMPLETE);
    L3_ClearStateNCr(port);
}

void L3_U6CcRelCompMsg068(u8 p, L3_CONTROL_BOX* b, MAILBOX* m) { L3_U11CcRelCompMsg067(p, b, m); }
void L3_UxxCcRelCompMsg069(u8 p, L3_CONTROL_BOX* b, MAILBOX* m) { L3_U11CcRelCompMsg067(p, b, m); }
// This and the next two pass the message on and change neither state nor timers.
void L3_UxxCcFacilityMsg078(u8 p, L3_CONTROL_BOX* b, MAILBOX* m) { Send(p, b, m, MT_FACILITY); }
void L3_U10CcNotifyMsg080(u8 p, L3_CONTROL_BOX* b, MAILBOX* m) { Send(p, b, m, MT_NOTIFY); }
void L3_U2_4U7_12U19CcInfoMsg092(u8 p, L3_CONTROL_BOX* b, MAILBOX* m) { Send(p, b, m, MT_INFORMATION); }

// Only logs the command; the main board gets no event for it.
void L3_CcUSUnexpectedMessage(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb)
{
    L3_Printf("L3: port %d state %d unexpected command %02x", port, box->state, mb->msg[Q931_OFF_TYPE]);
}

// Guards the jump table lookup: a state or message type without a row or column must not index it.
u8 L3_US_CheckMPMessage(u8 row, u8 column, u8 /*port*/) { return (row < L3_ROWS && column < L3_CC_COLUMNS) ? 1 : 0; }

} // namespace

// Short names for runs of unused slots, which keep the table below readable; they are undefined
// again right after it.
#define R L3_CcUSReserved
#define R5 R, R, R, R, R
#define R10 R5, R5
// The position is the action number and matches the number that ends the function's name:
// L3_U4U7U9U10CcDiscMsg042 sits in slot 42. Inserting or removing an entry shifts all that follow
// and breaks the jump table's numbers. A slot left without an entry would be null, and the
// dispatcher calls it without a test.
const L3_ACTION Layer3CcUSMessageFuncTable[L3_CC_ACTIONS] = {
    /*   0 */ R,
    L3_U6U9CcAlertMsg001,
    L3_U25CcAlertMsg002,
    R,
    R,
    /*   5 */ L3_U6CcCallProcMsg005,
    L3_U25CcCallProcMsg006,
    R,
    R,
    L3_U7U9ProgMsg009,
    /*  10 */ L3_U25ProgMsg010,
    R,
    R,
    R,
    L3_U0CcSetupMsg014,
    /*  15 */ L3_UxxCcSetupMsg015,
    R,
    L3_U6_7U9CcConnMsg017,
    L3_U25CcConnMsg018,
    R,
    /*  20 */ R,
    L3_U6CcSetupAckMsg021,
    R,
    R,
    L3_U1_4CcConnectAckMsg024,
    /*  25 */ R5,
    /*  30 */ R10,
    /*  40 */ R,
    R,
    L3_U4U7U9U10CcDiscMsg042,
    L3_U1CcDiscMsg043,
    L3_U2CcDiscMsg044,
    /*  45 */ L3_U3CcDiscMsg045,
    L3_U8CcDiscMsg046,
    L3_U25CcDiscMsg047,
    R,
    R,
    /*  50 */ R,
    R,
    R,
    R,
    L3_U11_12CcRelMsg054,
    /*  55 */ R5,
    /*  60 */ R,
    R,
    R,
    R,
    R,
    /*  65 */ R,
    R,
    L3_U11CcRelCompMsg067,
    L3_U6CcRelCompMsg068,
    L3_UxxCcRelCompMsg069,
    /*  70 */ R5,
    /*  75 */ R,
    R,
    R,
    L3_UxxCcFacilityMsg078,
    R,
    /*  80 */ L3_U10CcNotifyMsg080,
    R,
    R,
    R,
    R,
    /*  85 */ R5,
    /*  90 */ R,
    R,
    L3_U2_4U7_12U19CcInfoMsg092,
    R,
    R,
    /*  95 */ R5,
    /* 100 */ R10,
    /* 110 */ R10,
};
#undef R10
#undef R5
#undef R

// Turns message type into a column and call state into a row, reads the action number from the
// jump table and calls that action. The caller must hold the layer 3 lock, since the actions
// change control boxes, timers and shared mailboxes.
void L3_US_ServMpMessage(MAILBOX* mb)
{
    u8 port = mb->line;
    if (!L3_IsValidPort(port) || mb->code != MAILBOX_Q931_COMMAND)
        return;
    L3_CONTROL_BOX* box = L3_GetControlBoxWithId(port);
    u8 column = CC_ArrangeMessageTo0Base(mb->msg[Q931_OFF_TYPE]);
    // Tested apart from the range check, so that a type no column exists for is logged instead of
    // dropped in silence.
    if (column == L3_NO_COLUMN) {
        L3_CcUSUnexpectedMessage(port, box, mb);
        return;
    }
    u8 row = L3_StateRow(box->state);
    if (!L3_US_CheckMPMessage(row, column, port))
        return;
    u8 action = Layer3CcUSMessageJumpTable[row][column];
    // Numbers beyond the function table are dropped without a trace.
    if (action < L3_CC_ACTIONS)
        Layer3CcUSMessageFuncTable[action](port, box, mb);
}

// ---- entry points of the application ---------------------------------------------------------

void VEXB_Q931CmdProcess(u8 port, u16 length, const u8* msg, size_t msgBytes)
{
    // At least one byte must be there, as the command code is read next.
    if (msg == nullptr || msgBytes < 1 || !L3_IsValidPort(port))
        return;
    u8 code = msg[0];
    if (code < CMD_FIRST || code > CMD_LAST) {
        L3_BoardErrEvt(code);
        return;
    }
    // The message type must be there, every byte must have been received, and the Q.931
    // message must fit the information field of one layer 2 frame.
    size_t total = static_cast<size_t>(length) + CMD_HEADER;
    // A length of 10 needs 13 received bytes. The sum is made in size_t, so 65535 gives 65538 and
    // fails the test, where 16 bits would wrap to 2 and pass.
    if (length < 1 || total > msgBytes || total > COM_QUEUE_MSG_MAX)
        return;
    // Taken before the mailbox is touched, because T_TMP_MAILBOX is shared, and held until the
    // action has finished.
    L3Guard guard;
    // Clears only the fields ahead of msg; bytes behind the copied message keep old contents, so
    // length alone tells where the message ends.
    memset(&T_TMP_MAILBOX, 0, offsetof(MAILBOX, msg));
    T_TMP_MAILBOX.length = static_cast<u16>(total);
    T_TMP_MAILBOX.line = port;
    memcpy(T_TMP_MAILBOX.msg, msg, total);
    // L3_US_ServMpMessage ignores a mailbox that does not carry this code.
    T_TMP_MAILBOX.code = MAILBOX_Q931_COMMAND;
    L3_US_ServMpMessage(&T_TMP_MAILBOX);
}

// Derives the received size from length itself, so the test against the received bytes always
// passes here. Only the frame size limit still applies.
void VEXB_Q931CmdProcess(u8 port, u16 length, const u8* msg)
{
    VEXB_Q931CmdProcess(port, length, msg, static_cast<size_t>(length) + CMD_HEADER);
}

void VEXB_SetLineAttributes(u8 port, u16 length, const u8* msg, size_t msgBytes)
{
    // The test for more than three bytes also keeps the subtraction below from wrapping around to
    // a huge size.
    if (msg == nullptr || !L3_IsValidPort(port) || msgBytes <= CMD_HEADER || length < 1)
        return;
    // Elements from IPKTS byte 9 (msg[3]); only what was received is read.
    size_t avail = msgBytes - CMD_HEADER;
    // The smaller of the claimed and the received size counts: with length 20 but only 10 bytes
    // received, 7 element bytes are read.
    if (avail > length)
        avail = length;
    const u8* el = msg + CMD_HEADER;
    size_t pos = 0;
    // Tag and length byte must both lie inside; a single byte left at the end is ignored.
    while (pos + 1 < static_cast<size_t>(length) && pos + 1 < avail) {
        u8 tag = el[pos];
        u8 len = el[pos + 1];
        // The value byte needs its own test, because the loop condition covers only the tag and
        // the length. If the element appears more than once, the last one decides.
        if (tag == 0x3D && len >= 1 && pos + 2 < avail) {
            u8 line = static_cast<u8>(port / 2);
            // Only the value 1 selects automatic; every other value means fixed. The mode belongs
            // to the line, so either of its two ports sets it for both.
            if (el[pos + 2] == 1) {
                g_oL2TeiMode[line] = 1;
                mt_printf("****** AutoTeiMode Circuit base %d\r\n", port);
            } else {
                g_oL2TeiMode[line] = 0;
                mt_printf("****** FixedTeiMode Circuit base %d\r\n", port);
            }
        }
        // Moves by at least two bytes even for an empty element, so the loop always ends. A length
        // that points past the end ends it too.
        pos += static_cast<size_t>(len) + 2;
    }
}

void VEXB_SetLineAttributes(u8 port, u16 length, const u8* msg)
{
    VEXB_SetLineAttributes(port, length, msg, static_cast<size_t>(length) + CMD_HEADER);
}

u8 VEXB_BchannelIsAvailable(u8 /*port*/) { return 1; }

u8 VEXB_BchannelIsInused(u8 port)
{
    if (!L3_IsValidPort(port))
        return 0;
    u8 next = static_cast<u8>(port + 1);
    return (l3cb[port].state != 0 || (L3_IsValidPort(next) && l3cb[next].state != 0)) ? 1 : 0;
}

// A port that is not on the board also counts as idle, since L3_GetState reports 0 for it.
u32 CheckIdleStateToServiceFaxTone(u8 port) { return L3_GetState(port) == 0 ? 1 : 0; }

// Sends RELEASE COMPLETE whatever the state, and does not wait for the network. It returns the
// port number in every case, so the result does not show whether anything was released.
u32 ISDN_ForcedCallRelease(u8 port)
{
    if (!L3_IsValidPort(port))
        return port;
    L3Guard guard;
    L3_CONTROL_BOX* box = L3_GetControlBoxWithId(port);
    // 0x90 is cause 16, normal clearing, with the top bit set that marks the last byte of the
    // element.
    T_L3_MAILBOX.length = L3_MakeInfoCause(T_L3_MAILBOX.msg, L3_CAUSE_CODING, 0x90, Q931_OFF_IE);
    L3_SendL2Message(port, box, &T_L3_MAILBOX, MT_RELEASE_COMPLETE, box->tei);
    // Cleared after sending, because the message is addressed with the control box of the call
    // that ends.
    L3_ClearStateNCr(port);
    return port;
}
