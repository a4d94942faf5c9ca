// Screening of every received Q.931 message before a state table acts on it: the call
// reference, the port a message belongs to (a SETUP by its channel, anything else by call
// reference, direction and TEI), answers to what belongs to no call, unknown message types,
// and the global call reference (RESTART).
#include "isdn/isdn_ports.h"
#include "isdn/layer3_int.h"

#define CR_FLAG 0x80

static u8 FlowOfFlag(u8 crOctet)
{
    // A reply goes with the inverse flag: flow 1 sets it when the header is written.
    return (crOctet & CR_FLAG) ? L3_FLOW_OUTGOING : L3_FLOW_INCOMING;
}

// Call reference lengths 1 to 15 pass. Length 0, the dummy call reference, carries no value to
// match, and nonzero upper bits do not form a valid length.
u8 L3_CrInformationElementError(const u8* msg)
{
    return (msg[Q931_OFF_CRLEN] == 0 || (msg[Q931_OFF_CRLEN] & 0xF0)) ? 1 : 0;
}

// Drops the direction flag and returns the position after the octet: 0x85 gives reference 5.
u8 L3_TakeCrValueFromMailBox(const u8* msg, u8* cr, u8 pos)
{
    *cr = msg[pos] & 0x7F;
    return static_cast<u8>(pos + 1);
}

// Returns 255 for a malformed reference, leaving *cr untouched, 251 for value 0, the global call
// reference, and 0 for an ordinary one.
u8 L3_CheckCrValueInMsg(u8* cr, const MAILBOX* mb)
{
    if (L3_CrInformationElementError(mb->msg))
        return 255;
    L3_TakeCrValueFromMailBox(mb->msg, cr, Q931_OFF_CR);
    return *cr ? 0 : 251;
}

// The flag is clear in messages from the side that opened the call. The network's messages
// therefore carry 0 on incoming calls and 1 on outgoing ones.
static bool L3_CheckDirection(u8 flow, u8 flag) { return flow == L3_FLOW_INCOMING ? flag == 0 : flag != 0; }

static bool L3_IsCorrectCallReference(u8 /*port*/, const L3_CONTROL_BOX* box, const MAILBOX* mb)
{
    u8 octet = mb->msg[Q931_OFF_CR];
    // The same value can be in use once in each direction: 0x05 belongs to incoming call 5, 0x85
    // to outgoing call 5.
    return L3_CheckDirection(box->flow, octet & CR_FLAG) && box->cr == (octet & 0x7F);
}

static bool L3_IsProperCr(u8 port, const L3_CONTROL_BOX* box, const MAILBOX* mb)
{
    return L3_IsCorrectCallReference(port, box, mb) && box->tei == mb->tei;
}

static u8 L3_GetLineNumberFromMB(u8 line, u8 /*cr*/, const MAILBOX* mb)
{
    for (u8 p = static_cast<u8>(line * 2); p < line * 2 + 2 && p < L3_PortCount(); ++p)
        if (L3_IsProperCr(p, &l3cb[p], mb))
            return p;
    return 255;
}

// Returns 1 when a port of the line already holds this value in this direction. The TEI is left
// out of the comparison.
static u8 L3_InvalidCrValue(u8 line, u8 crOctet)
{
    for (u8 p = static_cast<u8>(line * 2); p < line * 2 + 2 && p < L3_PortCount(); ++p)
        if (L3_CheckDirection(l3cb[p].flow, crOctet & CR_FLAG) && l3cb[p].cr == (crOctet & 0x7F))
            return 1;
    return 0;
}

u8 L3_NT_CheckInvalidCrAndTei(u8 line, u8 cr, u8 tei)
{
    for (u8 p = static_cast<u8>(line * 2); p < line * 2 + 2 && p < L3_PortCount(); ++p)
        if (l3cb[p].cr == cr && l3cb[p].tei == tei)
            return 1;
    return 0;
}

// Returns the B channel, 1 or 2, of the first idle port of the line, or 0 when both are busy or
// the line number is out of range.
static u8 L3_FindAvailableChannel(u8 line)
{
    if (line >= L3_MAX_LINES)
        return 0;
    u8 first = static_cast<u8>(line * 2);
    if (l3cb[first].state == 0)
        return 1;
    if (l3cb[first + 1].state == 0)
        return 2;
    return 0;
}

// Low two bits of the channel identification: 0 is no channel, 1 and 2 are B channels. Value 3,
// any channel, names none, so it returns 255 like a missing element.
u8 L3_NegoBch(u8 /*port*/, const MAILBOX* mb)
{
    int last = L3_LastContentsOctet(mb, IE_CHANNEL_ID, false);
    if (last < 0 || (last & 3) == 3)
        return 255;
    return static_cast<u8>(last & 3);
}

// RELEASE COMPLETE for a SETUP that cannot be taken, on the SETUP's own call reference.
static void L3_SendReleaseCompleteMessage(MAILBOX* mb, u8 cr, u8 cause)
{
    u8 line = mb->line;
    // No port owns this call, so a temporary control box supplies the reference and direction for
    // the reply's header.
    L3_CONTROL_BOX* tmp = L3_GetTmpControlBox();
    tmp->cr = cr;
    tmp->flow = FlowOfFlag(mb->msg[Q931_OFF_CR]);
    // The extension bit is added here, so callers pass the plain cause: 34 becomes 0xA2.
    mb->length = L3_MakeInfoCause(mb->msg, L3_CAUSE_CODING, static_cast<u8>(0x80 | cause), Q931_OFF_IE);
    L3_SendL2Message(L3_GetMyGlobalChannelId(line), tmp, mb, MT_RELEASE_COMPLETE, mb->tei);
}

void L3_SendL2RelCompMsg(u8 port, MAILBOX* mb, u8 cr, u8 cause)
{
    L3_CONTROL_BOX* tmp = L3_GetTmpControlBox();
    tmp->cr = cr;
    tmp->flow = FlowOfFlag(mb->msg[Q931_OFF_CR]);
    mb->length = L3_MakeInfoCause(mb->msg, L3_CAUSE_CODING, static_cast<u8>(0x80 | cause), Q931_OFF_IE);
    L3_SendL2Message(port, tmp, mb, MT_RELEASE_COMPLETE, mb->tei);
}

// STATUS with the busy port's state; it goes on call reference value 0.
static void L3_SendL2StatusMsg(u8 port, MAILBOX* mb, u8 /*cr*/, u8 cause)
{
    L3_CONTROL_BOX* tmp = L3_GetTmpControlBox();
    // The port's state is copied so that flow and reference can be replaced for this reply without
    // disturbing the call that occupies the port.
    L3_CopyCbToTmpCb(tmp, L3_GetControlBoxWithId(port));
    tmp->flow = FlowOfFlag(mb->msg[Q931_OFF_CR]);
    tmp->cr = 0;
    u16 off = L3_MakeInfoCause(mb->msg, L3_CAUSE_CODING, static_cast<u8>(0x80 | cause), Q931_OFF_IE);
    mb->length = L3_MakeInfoCallState(mb->msg, tmp->state & 0x3F, off);
    L3_SendL2Message(port, tmp, mb, MT_STATUS, mb->tei);
}

static int CallStateOf(const MAILBOX* mb)
{
    int last = L3_LastContentsOctet(mb, IE_CALL_STATE, false);
    return last < 0 ? -1 : (last & 0x3F);
}

// Answers a message whose reference belongs to no call. RELEASE COMPLETE gets no reply, as the
// sender has already cleared. A STATUS reporting state 0, or none, needs nothing; with another
// state the sender still has a call, so RELEASE COMPLETE with cause 101 ends it. Other types get
// RELEASE COMPLETE with cause 81, invalid call reference.
static void L3_InvalidCrReceivedProc(MAILBOX* mb, u8 cr)
{
    u8 line = mb->line;
    u8 tei = mb->tei;
    L3_CONTROL_BOX* tmp = L3_GetTmpControlBox();
    tmp->cr = cr;
    tmp->flow = FlowOfFlag(mb->msg[Q931_OFF_CR]);
    tmp->state = 0;
    u8 type = mb->msg[Q931_OFF_TYPE];
    if (type == MT_RELEASE_COMPLETE)
        return;
    if (type == MT_STATUS) {
        int state = CallStateOf(mb);
        if (state <= 0)
            return;
        static const u8 diag[] = {MT_STATUS, 0};
        T_L3_MAILBOX.length = L3_MakeInfoCauseWithDiag(T_L3_MAILBOX.msg, L3_CAUSE_CODING, 0xE5, diag, Q931_OFF_IE);
        L3_SendL2Message(L3_GetMyGlobalChannelId(line), tmp, &T_L3_MAILBOX, MT_RELEASE_COMPLETE, tei);
        return;
    }
    mb->length = L3_MakeInfoCause(mb->msg, L3_CAUSE_CODING, 0xD1, Q931_OFF_IE);
    L3_SendL2Message(L3_GetMyGlobalChannelId(line), tmp, mb, MT_RELEASE_COMPLETE, tei);
}

// Finds the port for a new call from the channel in its SETUP. On success it stores the reference
// in the port's box and returns that box, still in state 0; the SETUP action sets the direction
// and state. nullptr means the SETUP is finished with, whether answered or dropped.
static L3_CONTROL_BOX* ScreenSetup(u8* port, u8 cr, MAILBOX* mb)
{
    u8 line = mb->line;
    u8 crOctet = mb->msg[Q931_OFF_CR];
    if (crOctet & CR_FLAG)
        return nullptr; // a SETUP in our own direction makes no sense: dropped
    int chan = L3_LastContentsOctet(mb, IE_CHANNEL_ID, false);
    if (chan < 0) {
        // Cause 96, mandatory information element missing: without a channel no port can be
        // chosen.
        L3_SendReleaseCompleteMessage(mb, cr, 96);
        return nullptr;
    }
    u8 bch = static_cast<u8>(chan & 3);
    // Value 3 lets us choose the channel. If neither is idle, bch becomes 0 and takes the same
    // refusal as a SETUP offering no channel: cause 34, no circuit or channel available.
    if (bch == 3)
        bch = L3_FindAvailableChannel(line);
    if (bch == 0) {
        L3_SendReleaseCompleteMessage(mb, cr, 34);
        return nullptr;
    }
    u8 p = L3_GetIDFromBchAndLineNum(line, bch);
    if (!L3_IsValidPort(p))
        return nullptr;
    if (g_oBlkChannel[p] == 2) {
        L3_SendReleaseCompleteMessage(mb, cr, 34);
        return nullptr;
    }
    L3_CONTROL_BOX* box = L3_GetControlBoxWithId(p);
    if (box->state == 0) {
        // A second call with the same value and direction on this line could not be told apart by
        // reference, so it is refused with STATUS, cause 81.
        if (L3_InvalidCrValue(line, crOctet)) {
            L3_SendL2StatusMsg(p, mb, cr, 81);
            return nullptr;
        }
        box->cr = cr;
        *port = p;
        return box;
    }
    if (box->cr != cr)
        L3_SendL2StatusMsg(p, mb, cr, 81);
    return nullptr; // a repeated SETUP of the port's own call is ignored
}

// SETUP goes its own way because no port holds its reference yet. *port is written only when a box
// is returned, so the caller must test the result before using it.
L3_CONTROL_BOX* L3_TE_L2MsgPreprocessing(u8* port, u8 cr, MAILBOX* mb)
{
    if (mb->msg[Q931_OFF_TYPE] == MT_SETUP)
        return ScreenSetup(port, cr, mb);
    u8 p = L3_GetLineNumberFromMB(mb->line, cr, mb);
    if (p == 255) {
        L3_InvalidCrReceivedProc(mb, cr);
        return nullptr;
    }
    *port = p;
    return L3_GetControlBoxWithId(p);
}

// Answers a message that does not fit the call state, cause 98 (0xE2). With a call present the
// reply is STATUS with our state, and the call goes on; in U0 it is RELEASE COMPLETE and the port
// is cleared.
void L3_L2UnexpectedMessage(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb)
{
    u8 tei = mb->tei;
    u16 off = L3_MakeInfoCause(mb->msg, L3_CAUSE_CODING, 0xE2, Q931_OFF_IE);
    if (box->state != 0) {
        mb->length = L3_MakeInfoCallState(mb->msg, box->state & 0x3F, off);
        L3_SendL2Message(port, box, mb, MT_STATUS, tei);
        return;
    }
    mb->length = off;
    L3_SendL2Message(port, box, mb, MT_RELEASE_COMPLETE, tei);
    L3_ClearStateNCr(port);
}

// ---- global call reference ------------------------------------------------------------------

// A restarted port only returns to U0 with call reference 0: the main board, told of a call
// that was up, releases what it built for it.
void L3_RestartCall(u8 port, MAILBOX* /*mb*/)
{
    if (!L3_IsValidPort(port))
        return;
    L3_StopAllTimers(port);
    // The report depends on the old state, so it must come before the reset to U0. Restarting a
    // port already in U0 reports nothing.
    if (l3cb[port].state != 0)
        L3_US_RelIndErr(port);
    L3_NextState(port, 0);
    l3cb[port].cr = 0;
}

static void SendRestartAck(u8 line, u8 tei, int chanOctet, u8 cls)
{
    u16 off = Q931_OFF_IE;
    // A negative chanOctet leaves out the channel element, as when the whole interface restarts.
    // Otherwise one octet follows with the extension bit set: channel 2 with the exclusive bit, 2
    // | 8, is sent as 0x8A.
    if (chanOctet >= 0) {
        T_L3_MAILBOX.msg[off++] = IE_CHANNEL_ID;
        T_L3_MAILBOX.msg[off++] = 0x01;
        T_L3_MAILBOX.msg[off++] = static_cast<u8>(0x80 | chanOctet);
    }
    off = L3_MakeInfoRestartIndication(T_L3_MAILBOX.msg, static_cast<u8>(0x80 | cls), off);
    T_L3_MAILBOX.length = off;
    T_L3_MAILBOX.tei = tei;
    L3_SendGlobalL2Message(L3_GetMyGlobalChannelId(line), &T_L3_MAILBOX, MT_RESTART_ACK);
}

static void L3_GlobalRestart(MAILBOX* mb)
{
    u8 line = mb->line;
    u8 tei = mb->tei;
    int ind = L3_LastContentsOctet(mb, IE_RESTART_IND, false);
    if (ind < 0)
        return;
    u8 cls = static_cast<u8>(ind & 7);
    u8 first = static_cast<u8>(line * 2);
    // Class 6 is a single interface and 7 all interfaces; both restart the two ports of this line.
    // Class 0 restarts the indicated channels, and other classes are dropped without an
    // acknowledgement.
    if (cls == 6 || cls == 7) {
        L3_RestartCall(first, mb);
        L3_RestartCall(static_cast<u8>(first + 1), mb);
        SendRestartAck(line, tei, -1, cls);
        return;
    }
    if (cls != 0)
        return;
    int c1 = L3_LastContentsOctet(mb, IE_CHANNEL_ID, false);
    if (c1 < 0)
        return;
    int c2 = L3_LastContentsOctet(mb, IE_CHANNEL_ID, true);
    // Channel bits and the exclusive bit are kept apart because the acknowledgement returns both.
    // With c1 = 0x8A, s1 is 2 and e1 is 8: the line's second port restarts and 0x8A goes back.
    u8 s1 = static_cast<u8>(c1 & 3), e1 = static_cast<u8>(c1 & 8);
    if (s1 == 0)
        return;
    if (s1 == 3) {
        L3_RestartCall(first, mb);
        L3_RestartCall(static_cast<u8>(first + 1), mb);
    } else {
        L3_RestartCall(static_cast<u8>(first + s1 - 1), mb);
        if (c2 >= 0 && ((c2 & 3) == 1 || (c2 & 3) == 2))
            L3_RestartCall(static_cast<u8>(first + (c2 & 3) - 1), mb);
    }
    // Sent after the ports are reset, so the network hears of the restart once it has been carried
    // out. A second channel gets its own acknowledgement.
    SendRestartAck(line, tei, s1 | e1, 0);
    if (c2 >= 0)
        SendRestartAck(line, tei, (c2 & 3) | (c2 & 8), 0);
}

void L3_GlobalCall(MAILBOX* mb)
{
    u8 line = mb->line;
    u8 tei = mb->tei;
    switch (mb->msg[Q931_OFF_TYPE]) {
    case MT_RESTART:
        L3_GlobalRestart(mb);
        break;
    case MT_RESTART_ACK:
        L3_ResetRestartFlag(line);
        break;
    // STATUS is not answered, which keeps two sides from replying to each other's STATUS without
    // end.
    case MT_STATUS:
        break;
    default: {
        L3_CONTROL_BOX* tmp = L3_GetTmpControlBox();
        tmp->flow = FlowOfFlag(mb->msg[Q931_OFF_CR]);
        tmp->cr = 0;
        // State 61 is the restart request state of the global call reference, reported while our
        // own RESTART awaits its acknowledgement; otherwise the state is 0.
        tmp->state = L3_IsSetRestartFlag(line) ? 61 : 0;
        u16 off = L3_MakeInfoCause(T_L3_MAILBOX.msg, L3_CAUSE_CODING, 0xD1, Q931_OFF_IE);
        T_L3_MAILBOX.length = L3_MakeInfoCallState(T_L3_MAILBOX.msg, tmp->state & 0x3F, off);
        L3_SendL2Message(L3_GetMyGlobalChannelId(line), tmp, &T_L3_MAILBOX, MT_STATUS, tei);
        break;
    }
    }
}
