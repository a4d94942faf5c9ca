// The network-side state machine: the actions that a Q.931 message from the network runs
// once the screen has found its port (selected by Layer3L2USMessageJumpTable), and the
// actions of the layer 3 timer expiries.
#include "isdn/layer3_int.h"

namespace {

// Message of type `type` with only a Cause element, built in the working mailbox.
void SendWithCause(u8 port, L3_CONTROL_BOX* box, u8 type, u8 causeOctet)
{
    // Q931_OFF_IE is where the first element goes, and the returned end offset serves directly as
    // the message length. causeOctet must already carry the extension bit: cause 102 is passed as
    // 0x80 | 102 = 0xE6. T_L3_MAILBOX is shared, so its contents hold only until the next message
    // is built in it.
    T_L3_MAILBOX.length = L3_MakeInfoCause(T_L3_MAILBOX.msg, L3_CAUSE_CODING, causeOctet, Q931_OFF_IE);
    L3_SendL2Message(port, box, &T_L3_MAILBOX, type, box->tei);
}

// Cause #101 with the STATUS message type as diagnostic.
u16 MakeCause101(u8* msg)
{
    static const u8 diag[] = {MT_STATUS, 0};
    // 0xE5 is 0x80 | 101, message not compatible with call state.
    return L3_MakeInfoCauseWithDiag(msg, L3_CAUSE_CODING, 0xE5, diag, Q931_OFF_IE);
}

// Ends the action without a state change and without sending CONNECT ACKNOWLEDGE from here; the
// expected message type is handed to L3_StoreNextMsgFromMP instead.
void AwaitConnectAck(u8 port) { L3_StoreNextMsgFromMP(port, MT_CONNECT_ACK); }
void AwaitReleaseComplete(u8 port) { L3_StoreNextMsgFromMP(port, MT_RELEASE_COMPLETE); }

// ---- actions --------------------------------------------------------------------------------

void L3_L2USReserved(u8, L3_CONTROL_BOX*, MAILBOX*) { L3_Puts("L3: reserved network-side action"); }

void L3_U1L2Alert001(u8 port, L3_CONTROL_BOX*, MAILBOX* mb)
{
    // T303 guards the unanswered SETUP. Its handler ignores an expiry outside U1, but a timer left
    // running could still hit a later call on this port while that one waits in U1.
    L3_StopTimer(port, T303);
    L3_US_AlertInd(port, mb);
    L3_NextState(port, 4);
}

void L3_U2U3L2Alert002(u8 port, L3_CONTROL_BOX*, MAILBOX* mb)
{
    // T310 has done its work once the network alerts. Left running it outlives the call
    // (clearing keeps timers) and would disconnect a later call on the port caught in U3.
    L3_StopTimer(port, T310);
    L3_US_AlertInd(port, mb);
    L3_NextState(port, 4);
}

// The network has accepted the SETUP, so the guard passes from T303 to T310, which covers the wait
// in U3 for alerting or an answer.
void L3_U1L2CallProc005(u8 port, L3_CONTROL_BOX*, MAILBOX* mb)
{
    L3_StopTimer(port, T303);
    L3_US_ProcInd(port, mb);
    // The third argument comes back as the entry's extra field on expiry. T303 and T308 use it to
    // tell a first expiry (0) from a second (1); the T310 handler does not read it.
    L3_StartTimer(port, T310, 0);
    L3_NextState(port, 3);
}

void L3_U2L2CallProc006(u8 port, L3_CONTROL_BOX*, MAILBOX* mb)
{
    L3_US_ProcInd(port, mb);
    L3_NextState(port, 3);
}

// PROGRESS leaves the call in U2 but ends its T304 supervision, so a call that is making progress
// is not disconnected for lack of further answers.
void L3_U2L2Prog009(u8 port, L3_CONTROL_BOX*, MAILBOX* mb)
{
    L3_StopTimer(port, T304);
    L3_US_ProgInd(port, mb);
}

void L3_U3L2Prog010(u8 port, L3_CONTROL_BOX*, MAILBOX* mb)
{
    // Without this stop, the expiry would find the port still in U3 and disconnect a call that is
    // progressing.
    L3_StopTimer(port, T310);
    L3_US_ProgInd(port, mb);
}

void L3_U4L2Prog011(u8 port, L3_CONTROL_BOX*, MAILBOX* mb) { L3_US_ProgInd(port, mb); }

// The screen has already chosen the port and stored the call reference in its box. This action
// fixes the call's direction, checks the elements, and moves to U6 only if L3_US_SetupInd accepts
// the call; otherwise the port is cleared again.
void L3_U0L2Setup014(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb)
{
    u8 line = static_cast<u8>(port / 2);
    if (!L3_CheckLineInUse(line)) {
        COM_TurnOnLineLED(line, 2);
        COM_FlushLED();
    }
    // Later messages are matched to the port by this direction as well as by the reference value.
    // ScreenSetup drops a SETUP whose flag is set, so one that came through it gives
    // L3_FLOW_INCOMING.
    box->flow = (mb->msg[Q931_OFF_CR] & 0x80) ? L3_FLOW_OUTGOING : L3_FLOW_INCOMING;
    if (L3_FindInvalidIE(mb) != 0) {
        // 0xE0 is 0x80 | 96, mandatory information element missing. The refusal overwrites the
        // received SETUP and goes out before the port is cleared, while the box still holds the
        // call's reference.
        mb->length = L3_MakeInfoCause(mb->msg, L3_CAUSE_CODING, 0xE0, Q931_OFF_IE);
        L3_SendL2Message(port, box, mb, MT_RELEASE_COMPLETE, box->tei);
        L3_ClearStateNCr(port);
        return;
    }
    if (L3_US_SetupInd(port, mb))
        L3_NextState(port, 6);
    else
        L3_ClearStateNCr(port);
}

// The call is answered straight from U1, with no proceeding or alerting before it. The state does
// not advance here; that is left to the step that AwaitConnectAck prepares.
void L3_U1L2Conn017(u8 port, L3_CONTROL_BOX*, MAILBOX* mb)
{
    L3_StopTimer(port, T303);
    L3_US_SetupConf(port, mb);
    AwaitConnectAck(port);
}

void L3_U2U3U4L2Conn018(u8 port, L3_CONTROL_BOX*, MAILBOX* mb)
{
    // T310 ends with the call's answer as with its alerting (it would outlive the call).
    L3_StopTimer(port, T310);
    L3_US_SetupConf(port, mb);
    AwaitConnectAck(port);
}

void L3_U1L2SetupAck021(u8 port, L3_CONTROL_BOX*, MAILBOX* mb)
{
    // Even ports carry B channel 1, odd ports channel 2: port 4 gives 1, port 5 gives 2.
    u8 own = (port & 1) ? 2 : 1;
    // The call must stay on the channel its port stands for. L3_NegoBch returns 255 for a missing
    // or "any channel" identification and 0 for "no channel", so these fail the comparison too.
    if (L3_NegoBch(port, mb) != own) {
        L3_US_SetupConfErr(port);
        L3_ClearStateNCr(port);
        return;
    }
    L3_StopTimer(port, T303);
    L3_US_MoreInfoInd(port, mb);
    L3_NextState(port, 2);
}

// The network has confirmed our CONNECT, so T313 has nothing left to guard and the call becomes
// active in U10.
void L3_U8L2ConnAck024(u8 port, L3_CONTROL_BOX*, MAILBOX* mb)
{
    L3_StopTimer(port, T313);
    L3_US_SetupCompInd(port, mb);
    L3_NextState(port, 10);
}

void L3_U10L2UserInfo027(u8 port, L3_CONTROL_BOX*, MAILBOX* mb) { L3_US_UserInfoInd(port, mb); }

// A refused suspend leaves the call as it was: the port goes back to U10 and the call carries on.
void L3_U15L2SuspendRej30(u8 port, L3_CONTROL_BOX*, MAILBOX*)
{
    L3_StopTimer(port, T319);
    L3_US_SuspendConfErr(port);
    L3_NextState(port, 10);
}

// Unlike a refused suspend, a refused resume leaves no call to go back to, so the port is cleared.
void L3_U17L2ResumeRej033(u8 port, L3_CONTROL_BOX*, MAILBOX*)
{
    L3_StopTimer(port, T318);
    L3_US_ResumeConfErr(port);
    L3_ClearStateNCr(port);
}

// The network now holds the suspended call, so the port is freed here and a later resume starts
// from a fresh state.
void L3_U15L2SuspendAck036(u8 port, L3_CONTROL_BOX*, MAILBOX*)
{
    L3_StopTimer(port, T319);
    L3_US_SuspendConf(port);
    L3_ClearStateNCr(port);
}

void L3_U17L2ResumeAck039(u8 port, L3_CONTROL_BOX*, MAILBOX*)
{
    L3_StopTimer(port, T318);
    L3_US_ResumeConf(port);
    L3_NextState(port, 10);
}

void L3_PrintDiscCause(u8, MAILBOX*) {}

void L3_U3L2Disc042(u8 port, L3_CONTROL_BOX*, MAILBOX* mb)
{
    L3_PrintDiscCause(port, mb);
    // The T322 handler restarts its own timer for as long as the port is in U3, so leaving U3 is
    // the moment to end it.
    L3_StopTimer(port, T322);
    L3_StopTimer(port, T310); // the call leaves U3: its T310 must not meet a later call
    L3_US_DiscInd(port, mb);
    L3_NextState(port, 12);
}

void L3_U8L2Disc043(u8 port, L3_CONTROL_BOX*, MAILBOX* mb)
{
    L3_StopTimer(port, T313);
    L3_US_DiscInd(port, mb);
    L3_NextState(port, 12);
}

// Both sides sent DISCONNECT at about the same time. Ours is already out, so the network's counts
// as the answer: RELEASE follows at once, with T308 guarding the wait in U19, and no new
// disconnect indication is raised.
void L3_U11L2Disc044(u8 port, L3_CONTROL_BOX* box, MAILBOX*)
{
    L3_StopTimer(port, T305);
    L3_SendL2MessageOnly(port, box, MT_RELEASE, box->tei);
    L3_StartTimer(port, T308, 0);
    L3_NextState(port, 19);
}

void L3_U15L2Disc045(u8 port, L3_CONTROL_BOX*, MAILBOX* mb)
{
    L3_StopTimer(port, T319);
    L3_US_DiscInd(port, mb);
    L3_NextState(port, 12);
}

// The resume attempt ends without a disconnect indication. The end of the call is reported from
// U19 instead, by L3_US_RelConf when the network releases or by L3_US_RelInd after the second T308
// expiry.
void L3_U17L2Disc046(u8 port, L3_CONTROL_BOX* box, MAILBOX*)
{
    L3_StopTimer(port, T318);
    L3_SendL2MessageOnly(port, box, MT_RELEASE, box->tei);
    L3_StartTimer(port, T308, 0);
    L3_NextState(port, 19);
}

// Nothing to do: in U19 our RELEASE is already sent and T308 repeats it if needed.
void L3_U19L2Disc047(u8, L3_CONTROL_BOX*, MAILBOX*) {}

void L3_U25L2Disc048(u8 port, L3_CONTROL_BOX*, MAILBOX* mb)
{
    L3_StopTimer(port, T302);
    L3_US_DiscInd(port, mb);
    L3_NextState(port, 12);
}

void L3_UxxL2Disc049(u8 port, L3_CONTROL_BOX*, MAILBOX* mb)
{
    L3_US_DiscInd(port, mb);
    L3_NextState(port, 12);
}

void L3_U0U1U12L2Disc050(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb) { L3_UxxL2Disc049(port, box, mb); }

void L3_UxxL2Restart051(u8 port, L3_CONTROL_BOX*, MAILBOX* mb)
{
    // Clearing the port does not stop its timers, so they are stopped first; one left over could
    // act on the next call.
    L3_StopAllTimers(port);
    L3_ClearStateNCr(port);
    L3_US_RelInd(port, mb);
}

// No call exists, yet RELEASE is still answered, because a network that gets no RELEASE COMPLETE
// repeats its RELEASE.
void L3_U0L2Rel054(u8 port, L3_CONTROL_BOX* box, MAILBOX*)
{
    L3_SendL2MessageOnly(port, box, MT_RELEASE_COMPLETE, box->tei);
    L3_ClearStateNCr(port);
}

// Common part of the RELEASE actions: stops the timer that guards the state being left, reports
// the release, and leaves the port uncleared while RELEASE COMPLETE is still to be sent. A stop
// value of 255 means there is no timer to stop.
void RelAwait(u8 port, u8 stop, MAILBOX* mb)
{
    if (stop != 255)
        L3_StopTimer(port, stop);
    L3_US_RelInd(port, mb);
    AwaitReleaseComplete(port);
}

void L3_U1L2Rel055(u8 port, L3_CONTROL_BOX*, MAILBOX* mb) { RelAwait(port, T303, mb); }
void L3_U3L2Rel056(u8 port, L3_CONTROL_BOX*, MAILBOX* mb)
{
    L3_StopTimer(port, T310); // the call leaves U3: its T310 must not meet a later call
    RelAwait(port, T322, mb);
}
void L3_U8L2Rel057(u8 port, L3_CONTROL_BOX*, MAILBOX* mb) { RelAwait(port, T313, mb); }
void L3_U11L2Rel058(u8 port, L3_CONTROL_BOX*, MAILBOX* mb) { RelAwait(port, T305, mb); }
void L3_U12L2Rel059(u8 port, L3_CONTROL_BOX*, MAILBOX* mb) { RelAwait(port, 255, mb); }
void L3_U15L2Rel060(u8 port, L3_CONTROL_BOX*, MAILBOX* mb) { RelAwait(port, T319, mb); }
void L3_U17L2Rel061(u8 port, L3_CONTROL_BOX*, MAILBOX* mb) { RelAwait(port, T318, mb); }
void L3_U25L2Rel063(u8 port, L3_CONTROL_BOX*, MAILBOX* mb) { RelAwait(port, T302, mb); }
void L3_UxxL2Rel064(u8 port, L3_CONTROL_BOX*, MAILBOX* mb) { RelAwait(port, 255, mb); }

// Both sides sent RELEASE. That completes the clearing, so no RELEASE COMPLETE is awaited: T308
// ends, mb is rebuilt as the release result for L3_US_RelConf, and the port is freed.
void L3_U19L2Rel062(u8 port, L3_CONTROL_BOX*, MAILBOX* mb)
{
    L3_StopTimer(port, T308);
    L3_MakeReleaseCompMessage(port, mb);
    L3_US_RelConf(port, mb);
    L3_ClearStateNCr(port);
}

void L3_U0L2RelComp067(u8, L3_CONTROL_BOX*, MAILBOX*) {}

// Counterpart of RelAwait for RELEASE COMPLETE. That message needs no answer, so the port is
// cleared at once. 255 again means no timer.
void RelClear(u8 port, u8 stop, MAILBOX* mb)
{
    if (stop != 255)
        L3_StopTimer(port, stop);
    L3_US_RelInd(port, mb);
    L3_ClearStateNCr(port);
}

// RELEASE COMPLETE as the first answer to our SETUP means that the network refused the call, so it
// is reported through L3_US_RejInd rather than as the release of an existing call.
void L3_U1L2RelComp068(u8 port, L3_CONTROL_BOX*, MAILBOX* mb)
{
    L3_StopTimer(port, T303);
    L3_US_RejInd(port, mb);
    L3_ClearStateNCr(port);
}

void L3_U3L2RelComp069(u8 port, L3_CONTROL_BOX*, MAILBOX* mb)
{
    L3_StopTimer(port, T310); // cleared in U3: its T310 must not meet a later call
    RelClear(port, T322, mb);
}
void L3_U8L2RelComp070(u8 port, L3_CONTROL_BOX*, MAILBOX* mb) { RelClear(port, T313, mb); }
void L3_U11L2RelComp071(u8 port, L3_CONTROL_BOX*, MAILBOX* mb) { RelClear(port, T305, mb); }
void L3_U15U17L2RelComp072(u8 port, L3_CONTROL_BOX*, MAILBOX* mb) { RelClear(port, T319, mb); }
void L3_U25L2RelComp074(u8 port, L3_CONTROL_BOX*, MAILBOX* mb) { RelClear(port, T302, mb); }
void L3_UxxL2RelComp075(u8 port, L3_CONTROL_BOX*, MAILBOX* mb) { RelClear(port, 255, mb); }

// The normal end of clearing: our RELEASE has been answered, so the result is reported as a
// confirmation, not as an indication.
void L3_U19L2RelComp073(u8 port, L3_CONTROL_BOX*, MAILBOX* mb)
{
    L3_StopTimer(port, T308);
    L3_US_RelConf(port, mb);
    L3_ClearStateNCr(port);
}

void L3_UxxL2Facility078(u8 port, L3_CONTROL_BOX*, MAILBOX* mb) { L3_SendVarMsgToMp(port, mb); }
void L3_U10U11L2Notify080(u8 port, L3_CONTROL_BOX*, MAILBOX* mb) { L3_US_NotifyInd(port, mb); }
void L3_U15L2Notify081(u8 port, L3_CONTROL_BOX*, MAILBOX* mb) { L3_US_NotifyInd(port, mb); }
void L3_U0L2StatusEnq084(u8, L3_CONTROL_BOX*, MAILBOX*) {}

void L3_UxxL2StatusEnq085(u8 port, L3_CONTROL_BOX* box, MAILBOX*)
{
    // 0x9E is 0x80 | 30, response to STATUS ENQUIRY. The returned offset is where the Call state
    // element must follow.
    u16 off = L3_MakeInfoCause(T_L3_MAILBOX.msg, L3_CAUSE_CODING, 0x9E, Q931_OFF_IE);
    T_L3_MAILBOX.length = L3_MakeInfoCallState(T_L3_MAILBOX.msg, box->state & 0x3F, off);
    L3_SendL2Message(port, box, &T_L3_MAILBOX, MT_STATUS, box->tei);
}

void L3_U15L2Info090(u8 port, L3_CONTROL_BOX*, MAILBOX* mb) { L3_US_InfoInd(port, mb); }

void L3_U25L2Info091(u8 port, L3_CONTROL_BOX*, MAILBOX* mb)
{
    L3_US_InfoInd(port, mb);
    // T302 measures the gap between digits, so each INFORMATION message gives the sender a full
    // new interval.
    COM_RestartTimer(&L3_TmrBlk, port, L3_TIMER_KEY2, T302);
}

void L3_U2_4U7_12U19L2Info092(u8 port, L3_CONTROL_BOX*, MAILBOX* mb) { L3_US_InfoInd(port, mb); }

// Returns the call state the network reports, or -1 when the element is missing. The mask drops
// the two coding standard bits, leaving values 0 to 63.
int StatusCallState(const MAILBOX* mb)
{
    int last = L3_LastContentsOctet(mb, IE_CALL_STATE, false);
    return last < 0 ? -1 : (last & 0x3F);
}

void L3_U0L2Status096(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb)
{
    int cs = StatusCallState(mb);
    // A missing state gives nothing to act on, and 0 agrees with our own U0. Anything above 0
    // means that the network still holds a call we do not know, and RELEASE COMPLETE ends it
    // there.
    if (cs <= 0)
        return;
    mb->length = MakeCause101(mb->msg);
    L3_SendL2Message(port, box, mb, MT_RELEASE_COMPLETE, box->tei);
}

void L3_U3L2Status097(u8 port, L3_CONTROL_BOX*, MAILBOX* mb)
{
    // Only a reported state 0 matters here: the network no longer has the call. A missing element
    // (-1) or another state leaves the call in U3.
    if (StatusCallState(mb) != 0)
        return;
    L3_US_StatusIndErr(port);
    L3_StopTimer(port, T322);
    L3_ClearStateNCr(port);
}

void L3_U19L2Status098(u8 port, L3_CONTROL_BOX*, MAILBOX* mb)
{
    // In U19 a network state of 0 is as good as a RELEASE COMPLETE, so clearing finishes here;
    // other states leave T308 running.
    if (StatusCallState(mb) != 0)
        return;
    L3_StopTimer(port, T308);
    L3_US_StatusIndErr(port);
    L3_ClearStateNCr(port);
}

// Compares the two sides' view of the call. With the port in U10, a missing state or 10 changes
// nothing, 0 clears the port because the network has lost the call, and 4 is a mismatch: RELEASE
// with cause 101 goes out, T308 starts and the port waits in U19.
void L3_UxxL2Status099(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb)
{
    int cs = StatusCallState(mb);
    if (cs < 0)
        return;
    if (cs == 0) {
        L3_US_StatusIndErr(port);
        L3_ClearStateNCr(port);
        return;
    }
    if (cs == (box->state & 0x3F))
        return;
    T_L3_MAILBOX.length = MakeCause101(T_L3_MAILBOX.msg);
    L3_SendL2Message(port, box, &T_L3_MAILBOX, MT_RELEASE, box->tei);
    L3_StartTimer(port, T308, 0);
    L3_US_StatusIndErr(port);
    L3_NextState(port, 19);
}

} // namespace

// Not in the table: INFORMATION in U0, U1, U6 and U17 reaches action 0 through it.
void L3_U0U1U6U17L2Info088(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb) { L3_L2UnexpectedMessage(port, box, mb); }
void L3_InvalidIEProcess(u8 port, L3_CONTROL_BOX*, MAILBOX*) { L3_ClearStateNCr(port); }

#define R L3_L2USReserved
// Indexed by the action number that the jump table yields, so position is what counts. The number
// ending each action's name is its index, as with L3_U0L2Status096 at 96. Unused numbers keep a
// reserved entry; removing one would shift every action after it.
const L3_ACTION Layer3L2USMessageFuncTable[L3_TE_ACTIONS] = {
    /*   0 */ L3_L2UnexpectedMessage,
    L3_U1L2Alert001,
    L3_U2U3L2Alert002,
    R,
    R,
    /*   5 */ L3_U1L2CallProc005,
    L3_U2L2CallProc006,
    R,
    R,
    L3_U2L2Prog009,
    /*  10 */ L3_U3L2Prog010,
    L3_U4L2Prog011,
    R,
    R,
    L3_U0L2Setup014,
    /*  15 */ R,
    R,
    L3_U1L2Conn017,
    L3_U2U3U4L2Conn018,
    R,
    /*  20 */ R,
    L3_U1L2SetupAck021,
    R,
    R,
    L3_U8L2ConnAck024,
    /*  25 */ R,
    R,
    L3_U10L2UserInfo027,
    R,
    R,
    /*  30 */ L3_U15L2SuspendRej30,
    R,
    R,
    L3_U17L2ResumeRej033,
    R,
    /*  35 */ R,
    L3_U15L2SuspendAck036,
    R,
    R,
    L3_U17L2ResumeAck039,
    /*  40 */ R,
    R,
    L3_U3L2Disc042,
    L3_U8L2Disc043,
    L3_U11L2Disc044,
    /*  45 */ L3_U15L2Disc045,
    L3_U17L2Disc046,
    L3_U19L2Disc047,
    L3_U25L2Disc048,
    L3_UxxL2Disc049,
    /*  50 */ L3_U0U1U12L2Disc050,
    L3_UxxL2Restart051,
    R,
    R,
    L3_U0L2Rel054,
    /*  55 */ L3_U1L2Rel055,
    L3_U3L2Rel056,
    L3_U8L2Rel057,
    L3_U11L2Rel058,
    L3_U12L2Rel059,
    /*  60 */ L3_U15L2Rel060,
    L3_U17L2Rel061,
    L3_U19L2Rel062,
    L3_U25L2Rel063,
    L3_UxxL2Rel064,
    /*  65 */ R,
    R,
    L3_U0L2RelComp067,
    L3_U1L2RelComp068,
    L3_U3L2RelComp069,
    /*  70 */ L3_U8L2RelComp070,
    L3_U11L2RelComp071,
    L3_U15U17L2RelComp072,
    L3_U19L2RelComp073,
    L3_U25L2RelComp074,
    /*  75 */ L3_UxxL2RelComp075,
    R,
    R,
    L3_UxxL2Facility078,
    R,
    /*  80 */ L3_U10U11L2Notify080,
    L3_U15L2Notify081,
    R,
    R,
    L3_U0L2StatusEnq084,
    /*  85 */ L3_UxxL2StatusEnq085,
    R,
    R,
    R,
    R,
    /*  90 */ L3_U15L2Info090,
    L3_U25L2Info091,
    L3_U2_4U7_12U19L2Info092,
    R,
    R,
    /*  95 */ R,
    L3_U0L2Status096,
    L3_U3L2Status097,
    L3_U19L2Status098,
    L3_UxxL2Status099,
    /* 100 */ R,
    R,
};
#undef R

// ---- timer expiries ---------------------------------------------------------------------------

namespace {

// Overlap receiving ran out of time: clear the call as Q.931 does (DISCONNECT #102, T305,
// U11), so that the port does not stay in U25 with nothing left to move it.
void L3_UST302Timeout(const COM_TIMER* e)
{
    u8 port = e->key1;
    L3_CONTROL_BOX* box = L3_GetControlBoxWithId(port);
    if (box->state != 25)
        return;
    // The state stays U25 and no timer runs: the network's answer to the DISCONNECT, or the
    // main board, clears the call.
    SendWithCause(port, box, MT_DISCONNECT, 0xE6);
}

// Gives the network two chances to answer SETUP. The first expiry resends it and starts T303 with
// extra 1; the second gives up, sends RELEASE COMPLETE, reports the failed setup and frees the
// port.
void L3_UST303Timeout(const COM_TIMER* e)
{
    u8 port = e->key1;
    L3_CONTROL_BOX* box = L3_GetControlBoxWithId(port);
    // An expiry may arrive after the call has moved on, so it counts only while the port is still
    // in the state the timer guards.
    if (box->state != 1)
        return;
    if (e->extra == 0) {
        // The resend uses the SETUP saved for this port, since the shared working mailbox may have
        // been reused since.
        L3_SendL2Message(port, box, &L3_TEMP_MB[port].lastSetup, MT_SETUP, box->tei);
        L3_StartTimer(port, T303, 1);
        return;
    }
    L3_SendL2MessageOnly(port, box, MT_RELEASE_COMPLETE, box->tei);
    L3_US_SetupConfErr(port);
    L3_ClearStateNCr(port);
}

// Shared by T304, T310 and T313. It starts orderly clearing rather than freeing the port:
// DISCONNECT goes out, T305 guards U11, and the failure is reported at once without waiting for
// the network.
void DisconnectOnTimeout(u8 port, L3_CONTROL_BOX* box, u8 causeOctet)
{
    SendWithCause(port, box, MT_DISCONNECT, causeOctet);
    L3_StartTimer(port, T305, 0);
    L3_NextState(port, 11);
    L3_US_SetupConfErr(port);
}

void L3_UST304Timeout(const COM_TIMER* e)
{
    L3_CONTROL_BOX* box = L3_GetControlBoxWithId(e->key1);
    // 0x9C is 0x80 | 28, invalid number format (address incomplete).
    if (box->state == 2)
        DisconnectOnTimeout(e->key1, box, 0x9C);
}

// DISCONNECT went unanswered, so clearing moves on by itself to RELEASE. 0x90 is 0x80 | 16, normal
// call clearing.
void L3_UST305Timeout(const COM_TIMER* e)
{
    u8 port = e->key1;
    L3_CONTROL_BOX* box = L3_GetControlBoxWithId(port);
    if (box->state != 11)
        return;
    SendWithCause(port, box, MT_RELEASE, 0x90);
    L3_StartTimer(port, T308, 0);
    L3_NextState(port, 19);
}

// RELEASE is sent once more after the first expiry. After the second the port is freed without the
// network's answer, and a locally built release message stands in for it in the indication.
void L3_UST308Timeout(const COM_TIMER* e)
{
    u8 port = e->key1;
    L3_CONTROL_BOX* box = L3_GetControlBoxWithId(port);
    if (box->state != 19)
        return;
    if (e->extra == 0) {
        SendWithCause(port, box, MT_RELEASE, 0x90);
        L3_StartTimer(port, T308, 1);
        return;
    }
    L3_MakeReleaseCompMessage(port, &T_L3_MAILBOX);
    L3_US_RelInd(port, &T_L3_MAILBOX);
    L3_ClearStateNCr(port);
}

void L3_UST309Timeout(const COM_TIMER* e)
{
    u8 port = e->key1;
    if (L3_GetControlBoxWithId(port)->state != 10)
        return;
    L3_ClearStateNCr(port);
    L3_US_DlFailInd(port);
}

void L3_UST310Timeout(const COM_TIMER* e)
{
    L3_CONTROL_BOX* box = L3_GetControlBoxWithId(e->key1);
    if (box->state == 3)
        DisconnectOnTimeout(e->key1, box, 0x9C);
}

void L3_UST313Timeout(const COM_TIMER* e)
{
    L3_CONTROL_BOX* box = L3_GetControlBoxWithId(e->key1);
    // 0xE6 is 0x80 | 102, recovery on timer expiry: our CONNECT was not acknowledged.
    if (box->state == 8)
        DisconnectOnTimeout(e->key1, box, 0xE6);
}

void L3_UST316Timeout(const COM_TIMER*) { L3_Puts("L3: T316 expired"); }

// The resume went unanswered. The port passes through U19 so that the network can release its
// side, and the end of the call is reported from there.
void L3_UST318Timeout(const COM_TIMER* e)
{
    u8 port = e->key1;
    L3_CONTROL_BOX* box = L3_GetControlBoxWithId(port);
    if (box->state != 17)
        return;
    SendWithCause(port, box, MT_RELEASE, 0xE6);
    L3_NextState(port, 19);
    L3_StartTimer(port, T308, 0);
}

// No answer to the suspend request leaves the call where it was, active in U10.
void L3_UST319Timeout(const COM_TIMER* e)
{
    if (L3_GetControlBoxWithId(e->key1)->state == 15)
        L3_NextState(e->key1, 10);
}

// Repeats STATUS ENQUIRY for as long as the port is in U3, restarting T322 after each one. An
// expiry in another state ends the cycle.
void L3_UST322Timeout(const COM_TIMER* e)
{
    u8 port = e->key1;
    L3_CONTROL_BOX* box = L3_GetControlBoxWithId(port);
    if (box->state != 3)
        return;
    L3_SendL2MessageOnly(port, box, MT_STATUS_ENQUIRY, box->tei);
    L3_StartTimer(port, T322, 0);
}

} // namespace

void L3_TE_TimeOutProcess(const COM_TIMER* entry)
{
    // The handlers use key1 as a port number to fetch a control box, so an entry with an invalid
    // port must stop here.
    if (!L3_IsValidPort(entry->key1))
        return;
    L3_Printf("L3: port %d %s expired", entry->key1, entry->id < TIMER_COUNT ? TCONST_NAME[entry->id] : "?");
    switch (entry->id) {
    case T302:
        L3_UST302Timeout(entry);
        break;
    case T303:
        L3_UST303Timeout(entry);
        break;
    case T304:
        L3_UST304Timeout(entry);
        break;
    case T305:
        L3_UST305Timeout(entry);
        break;
    case T308:
        L3_UST308Timeout(entry);
        break;
    case T309:
        L3_UST309Timeout(entry);
        break;
    case T310:
        L3_UST310Timeout(entry);
        break;
    case T313:
        L3_UST313Timeout(entry);
        break;
    case T316:
        L3_UST316Timeout(entry);
        break;
    case T318:
        L3_UST318Timeout(entry);
        break;
    case T319:
        L3_UST319Timeout(entry);
        break;
    case T322:
        L3_UST322Timeout(entry);
        break;
    default:
        break; // T306, T312 and the other layers' timers
    }
}
