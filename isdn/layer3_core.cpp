// Layer 3 core: the thread, the control boxes, the data links of the lines, sending to
// layer 2 (and keeping messages while a line's data link comes up), the element builders and
// the element search. The two state tables, the screen and the main board's side build on it.
#include <cstring>

#include "isdn/isdn_ports.h"
#include "isdn/isdn_upcalls.h"
#include "isdn/isdn_lock.h"
#include "isdn/isdn_trace.h"
#include "isdn/layer3_int.h"
#include "isdn/timer_task.h"

// Runs an ISDN layer 3 from one polling thread: each pass takes at most one record from layer 2,
// then serves the expired timers. A data record is screened, matched to a port's control box and
// dispatched through a table indexed by call state and message type, while a link record walks
// both ports of its line. Outgoing messages are queued to layer 2, or kept per port while the line
// is down and sent once the link is confirmed. The control boxes, link flags, kept messages and
// working mailbox are shared globals, so start-up and each pass hold the layer 3 lock.
L3_CONTROL_BOX l3cb[L3_MAX_PORTS];
L3_CONTROL_BOX TMP_CB;
MAILBOX T_L3_MAILBOX;
MAILBOX T_TMP_MAILBOX;
MAILBOX T_L3_TX_MAILBOX;
// Set to 1 by an establish indication or confirmation and to 0 by a release indication;
// QueueOrKeep reads it to choose between sending and keeping.
u8 EST_STATE[L3_MAX_LINES];
u8 T_L3_RESET_FLAG;
u8 RelCompRcvd[L3_MAX_PORTS];
// Counts messages that did not reach the layer 2 queue, either because the queue refused them or
// because their length was out of range.
u16 l2queueingerrcnt[L3_MAX_LINES];
// A set flag bit means an empty slot, so the zeroed memory at program start reads as both slots in
// use until L3_InitSaveMailBox has run.
L3_SAVE_MB L3_TEMP_MB[L3_MAX_PORTS];

#define SAVE_SLOT1_EMPTY 0x01
#define SAVE_SLOT2_EMPTY 0x02

// ---- numbering --------------------------------------------------------------------------------

u8 L3_PortCount() { return MAX_BCH_NUM < L3_MAX_PORTS ? MAX_BCH_NUM : L3_MAX_PORTS; }

u8 L3_LineCount() { return MAX_LINE_NUM < L3_MAX_LINES ? MAX_LINE_NUM : L3_MAX_LINES; }

u8 L3_IsValidPort(u8 port) { return port < L3_PortCount() ? 1 : 0; }

u8 L3_GetIDFromBchAndLineNum(u8 line, u8 bch) { return static_cast<u8>(line * 2 + bch - 1); }

u8 L3_GetMyGlobalChannelId(u8 line) { return static_cast<u8>((line & 0x7F) * 2); }

// ---- control boxes ----------------------------------------------------------------------------

L3_CONTROL_BOX* L3_GetControlBoxWithId(u8 port) { return &l3cb[port % L3_MAX_PORTS]; }

u8 L3_GetState(u8 port)
{
    // An invalid port reads as 0, the same value as an idle one, so the caller cannot tell the two
    // apart.
    if (!L3_IsValidPort(port))
        return 0;
    return l3cb[port].state;
}

L3_CONTROL_BOX* L3_NextState(u8 port, u8 state)
{
    L3_CONTROL_BOX* box = L3_GetControlBoxWithId(port);
    box->state = state;
    return box;
}

L3_CONTROL_BOX* L3_GetCrValue(u8 port)
{
    L3_CONTROL_BOX* box = L3_GetControlBoxWithId(port);
    // Gives each port its own nonzero reference: port 0 gets 4, port 3 gets 19. Bit 7 must stay
    // free, because L3_SendL2Message uses it as the direction flag.
    box->cr = static_cast<u8>(5 * port + 4);
    return box;
}

// Hands out one shared box, so a second call resets what an earlier caller still points to. flow
// is not reset and keeps its last value, and L3_SendL2Message reads it.
L3_CONTROL_BOX* L3_GetTmpControlBox()
{
    TMP_CB.state = 0;
    TMP_CB.cr = 0;
    TMP_CB.tei = 255;
    TMP_CB.spare = 0;
    return &TMP_CB;
}

void L3_CopyCbToTmpCb(L3_CONTROL_BOX* tmp, const L3_CONTROL_BOX* box) { tmp->state = box->state; }

void L3_SetFlow(u8 port, u8 flow) { L3_GetControlBoxWithId(port)->flow = flow; }
u8 L3_GetFlow(u8 port) { return L3_GetControlBoxWithId(port)->flow; }
void L3_SetCr(u8 port, u8 cr) { L3_GetControlBoxWithId(port)->cr = cr; }
void L3_SetTEI(u8 port, u8 tei) { L3_GetControlBoxWithId(port)->tei = tei; }
u8 L3_GetTEI(u8 port) { return L3_GetControlBoxWithId(port)->tei; }

u8 L3_CheckLineInUse(u8 line)
{
    // The array bound is checked rather than L3_LineCount, which is enough to keep the reads below
    // inside l3cb for a line beyond the configured ones.
    if (line >= L3_MAX_LINES)
        return 0;
    u8 first = static_cast<u8>(line * 2);
    return (l3cb[first].state != 0 || l3cb[first + 1].state != 0) ? 1 : 0;
}

void L3_StoreNextMsgFromMP(u8 port, u8 type) { L3_GetControlBoxWithId(port)->next_msg_from_mp = type; }
u8 L3_GetNextMsgFromMP(u8 port) { return L3_GetControlBoxWithId(port)->next_msg_from_mp; }

u8 L3_ClearNextMsgFromMP(u8 port)
{
    L3_GetControlBoxWithId(port)->next_msg_from_mp = 0;
    return 0;
}

void L3_ResetRelCompRcvd(u8 port) { RelCompRcvd[port % L3_MAX_PORTS] = 0; }

// Back to U0. Running timers of the port are left in the pool: each expiry looks at the
// port's state and does nothing outside the state it supervises.
void L3_ClearStateNCr(u8 port)
{
    if (port >= L3_MAX_PORTS)
        return;
    L3_CONTROL_BOX* box = &l3cb[port];
    box->state = 0;
    box->cr = 0;
    box->next_msg_from_mp = 0;
    L3_ResetRelCompRcvd(port);
    u8 line = static_cast<u8>(port / 2);
    if (!L3_CheckLineInUse(line)) {
        COM_TurnOffLineLED(line, 2);
        COM_FlushLED();
    }
    Gateway_Destroy_Channel(port);
}

// ---- per-line flags ---------------------------------------------------------------------------

void L3_SetLineEstablish(u8 line) { EST_STATE[line % L3_MAX_LINES] = 1; }
void L3_SetLineRelease(u8 line) { EST_STATE[line % L3_MAX_LINES] = 0; }
u8 L3_IsLineEstablished(u8 line) { return line < L3_MAX_LINES ? EST_STATE[line] : 0; }

void L3_InitEstState()
{
    for (u8 l = 0; l < L3_LineCount(); ++l)
        EST_STATE[l] = 0;
}

void L3_SetRestartFlag(u8 line)
{
    if (line < 8)
        T_L3_RESET_FLAG = static_cast<u8>(T_L3_RESET_FLAG | (1u << line));
}

void L3_ResetRestartFlag(u8 line)
{
    if (line < 8)
        T_L3_RESET_FLAG = static_cast<u8>(T_L3_RESET_FLAG & ~(1u << line));
}

u8 L3_IsSetRestartFlag(u8 line) { return (line < 8 && (T_L3_RESET_FLAG & (1u << line))) ? 1 : 0; }

// ---- timers -----------------------------------------------------------------------------------

void L3_StartTimer(u8 port, u8 id, u8 extra) { COM_AssignTimer(&L3_TmrBlk, port, L3_TIMER_KEY2, id, extra); }

void L3_StopTimer(u8 port, u8 id) { COM_DeleteTimer(&L3_TmrBlk, port, L3_TIMER_KEY2, id); }

void L3_StopAllTimers(u8 port) { COM_DeleteAllTimer(&L3_TmrBlk, port, L3_TIMER_KEY2); }

u8 L3_IsTimerRunning(u8 port, u8 id) { return COM_IsTimerRunning(&L3_TmrBlk, port, L3_TIMER_KEY2, id); }

void L3_TimeoutManage()
{
    COM_TIMER entry;
    // Empties the whole queue of expired timers in one pass. The handler works on the local copy,
    // so the block is already back in the pool when the handler starts a timer of its own.
    while (COM_GetTimerBlock(&L3_TmrBlk, &entry)) {
        COM_MoveToTimerPoolFromTOutQ(&L3_TmrBlk);
        L3_TE_TimeOutProcess(&entry);
    }
}

// ---- kept messages ----------------------------------------------------------------------------

u8 L3_IsFirstMboxSaveEmpty(u8 port) { return (L3_TEMP_MB[port % L3_MAX_PORTS].flags & SAVE_SLOT1_EMPTY) ? 1 : 0; }
void L3_SetFirstMboxSaveEmpty(u8 port) { L3_TEMP_MB[port % L3_MAX_PORTS].flags |= SAVE_SLOT1_EMPTY; }
void L3_ResetFirstMboxSaveEmpty(u8 port)
{
    L3_TEMP_MB[port % L3_MAX_PORTS].flags &= static_cast<u8>(~SAVE_SLOT1_EMPTY);
}
u8 L3_IsSecondMboxSaveEmpty(u8 port) { return (L3_TEMP_MB[port % L3_MAX_PORTS].flags & SAVE_SLOT2_EMPTY) ? 1 : 0; }
void L3_SetSecondMboxSaveEmpty(u8 port) { L3_TEMP_MB[port % L3_MAX_PORTS].flags |= SAVE_SLOT2_EMPTY; }
void L3_ResetSecondMboxSaveEmpty(u8 port)
{
    L3_TEMP_MB[port % L3_MAX_PORTS].flags &= static_cast<u8>(~SAVE_SLOT2_EMPTY);
}

static void CopyKeptMailbox(MAILBOX* to, const MAILBOX* from)
{
    // A mailbox copied onto itself needs no work, and memcpy must not be given overlapping areas.
    if (to == from)
        return;
    // The length is cut to the buffer size before it is stored, so a kept message never claims
    // more octets than were copied.
    u16 len = from->length <= MAILBOX_MSG_MAX ? from->length : MAILBOX_MSG_MAX;
    to->code = from->code;
    to->line = from->line;
    to->carried = from->carried;
    to->length = len;
    to->sapi = from->sapi;
    to->tei = from->tei;
    memcpy(to->msg, from->msg, len);
}

// Marks the slot as used before it is filled, so the caller has to write a message into it before
// L3_ProcessSavedMb looks at the flags.
MAILBOX* L3_GetMySaveMailBox(u8 port)
{
    L3_SAVE_MB* save = &L3_TEMP_MB[port % L3_MAX_PORTS];
    if (L3_IsFirstMboxSaveEmpty(port)) {
        L3_ResetFirstMboxSaveEmpty(port);
        return &save->slot1;
    }
    if (L3_IsSecondMboxSaveEmpty(port)) {
        L3_ResetSecondMboxSaveEmpty(port);
        return &save->slot2;
    }
    // Both in use: the oldest kept message gives way to the new one.
    CopyKeptMailbox(&save->slot1, &save->slot2);
    // Slot 2 stays marked as used; its old contents have moved to slot 1, so with A and B kept, a
    // new C leaves B and C.
    return &save->slot2;
}

u8 L3_SaveMbAndEstablishReq(u8 port, const MAILBOX* mb)
{
    MAILBOX* slot = L3_GetMySaveMailBox(port);
    // The message is copied, so the caller may reuse its mailbox at once. It leaves later, when
    // the establish confirmation reaches L3_ProcessSavedMb.
    CopyKeptMailbox(slot, mb);
    L3_SendL2Primitive(port, 255, DL_ESTABLISH_REQUEST);
    return 0;
}

static u8 SendKept(u8 port, MAILBOX* slot, u8 tei)
{
    // The TEI stored when the message was kept may be out of date, so the one from the
    // confirmation replaces it.
    slot->tei = tei;
    u8 line = slot->line;
    if (line >= L3_MAX_LINES || !COM_AddQ(&L3TOL2Q[line], slot, slot->length)) {
        if (line < L3_MAX_LINES)
            ++l2queueingerrcnt[line];
        // The caller leaves the slot marked as used after this 0, so the message is still there
        // for the next confirmation.
        return 0;
    }
    L3_ConsoleOutOutputMessage(port, l3cb[port % L3_MAX_PORTS].cr, l3cb[port % L3_MAX_PORTS].state, slot);
    return 1;
}

u8 L3_ProcessSavedMb(u8 port, u8 tei)
{
    L3_SAVE_MB* save = &L3_TEMP_MB[port % L3_MAX_PORTS];
    if (!L3_IsFirstMboxSaveEmpty(port)) {
        // If slot 1 cannot be queued, slot 2 is not tried, so the newer message does not overtake
        // the older one. The function returns 0 on every path, so its result does not tell whether
        // anything was sent.
        if (!SendKept(port, &save->slot1, tei))
            return 0;
        L3_SetFirstMboxSaveEmpty(port);
    }
    if (!L3_IsSecondMboxSaveEmpty(port)) {
        if (!SendKept(port, &save->slot2, tei))
            return 0;
        L3_SetSecondMboxSaveEmpty(port);
    }
    return 0;
}

void L3_ClearSaveMailBoxInThisLine(u8 line)
{
    // Only the flags change. lastSetup has no flag and survives, which L3_TE_L2LinkRelInd needs
    // when it sends the SETUP again after this call.
    for (u8 p = static_cast<u8>(line * 2); p < line * 2 + 2 && p < L3_MAX_PORTS; ++p) {
        L3_SetFirstMboxSaveEmpty(p);
        L3_SetSecondMboxSaveEmpty(p);
    }
}

void L3_InitSaveMailBox()
{
    for (u8 p = 0; p < L3_PortCount(); ++p) {
        L3_SetFirstMboxSaveEmpty(p);
        L3_SetSecondMboxSaveEmpty(p);
    }
}

// ---- sending to layer 2 -----------------------------------------------------------------------

static void WriteHeader(MAILBOX* mb, u8 port, u8 crOctet, u8 type)
{
    // Fills octets 0 to 3 and the routing fields, but neither length nor tei. Elements start at
    // octet 4, so a caller can build them first and add the header afterwards.
    mb->code = DL_DATA_REQUEST;
    mb->line = static_cast<u8>(port / 2);
    mb->sapi = 0;
    mb->msg[0] = Q931_PD;
    mb->msg[Q931_OFF_CRLEN] = 1;
    mb->msg[Q931_OFF_CR] = crOctet;
    mb->msg[Q931_OFF_TYPE] = type;
}

// Queues a complete message for the line of its line field, or keeps it while the link is down.
static void QueueOrKeep(u8 port, MAILBOX* mb, const L3_CONTROL_BOX* dumpBox)
{
    u8 line = mb->line;
    if (line >= L3_MAX_LINES)
        return;
    // Fewer than 4 octets would not even hold the header. The check comes before the link test, so
    // a message of unusable length is not kept either.
    if (mb->length < Q931_OFF_IE || mb->length > COM_QUEUE_MSG_MAX) {
        ++l2queueingerrcnt[line]; // a layer 2 frame cannot carry it
        return;
    }
    if (!L3_IsLineEstablished(line)) {
        L3_SaveMbAndEstablishReq(port, mb);
        return;
    }
    if (!COM_AddQ(&L3TOL2Q[line], mb, mb->length)) {
        ++l2queueingerrcnt[line];
        return;
    }
    if (dumpBox)
        L3_ConsoleOutOutputMessage(port, dumpBox->cr, dumpBox->state, mb);
}

void L3_SendL2Message(u8 port, L3_CONTROL_BOX* box, MAILBOX* mb, u8 type, u8 tei)
{
    // Bit 7 tells whose call reference it is: clear when sent by the side that chose it, set when
    // sent back to that side. Reference 4 goes out as 0x84 on an incoming call and as 0x04 on an
    // outgoing one.
    u8 crOctet = box->flow == L3_FLOW_INCOMING ? static_cast<u8>(box->cr | 0x80) : static_cast<u8>(box->cr & 0x7F);
    WriteHeader(mb, port, crOctet, type);
    mb->tei = tei;
    QueueOrKeep(port, mb, box);
}

void L3_SendL2MessageOnly(u8 port, L3_CONTROL_BOX* box, u8 type, u8 tei)
{
    // Builds in the working mailbox, so the header of a received message still held there is
    // overwritten; read what is needed from it first.
    T_L3_MAILBOX.length = Q931_OFF_IE;
    L3_SendL2Message(port, box, &T_L3_MAILBOX, type, tei);
}

void L3_SendGlobalL2Message(u8 port, MAILBOX* mb, u8 type)
{
    u8 line = static_cast<u8>(port / 2);
    // The global call reference has the value 0, so only the flag bit varies: clear while the
    // line's restart flag is set, otherwise set. tei is not touched, so the caller has to have
    // filled it in.
    WriteHeader(mb, port, L3_IsSetRestartFlag(line) ? 0x00 : 0x80, type);
    QueueOrKeep(port, mb, nullptr);
}

// Built in a mailbox of its own, not in the working mailbox, so that a request sent while a
// received message or a reply is still being worked on leaves that message intact.
u8 L3_SendL2Primitive(u8 port, u8 tei, u8 code)
{
    u8 line = static_cast<u8>(port / 2);
    if (line >= L3_MAX_LINES)
        return 0;
    MAILBOX prim;
    // Only the fields in front of msg are cleared; with length 0 the message buffer is not meant
    // to be read.
    memset(&prim, 0, offsetof(MAILBOX, msg));
    prim.code = code;
    prim.line = line;
    prim.length = 0;
    prim.tei = tei;
    if (!COM_AddQ(&L3TOL2Q[line], &prim, 0)) {
        ++l2queueingerrcnt[line];
        return 0;
    }
    return 1;
}

void L3_MakeReleaseCompMessage(u8 /*port*/, MAILBOX* mb)
{
    // Sets just the type and the bare header length; the other header octets are written when the
    // message is sent.
    mb->msg[Q931_OFF_TYPE] = MT_RELEASE_COMPLETE;
    mb->length = Q931_OFF_IE;
}

// ---- information elements ---------------------------------------------------------------------

static u16 MsgLength(const MAILBOX* mb) { return mb->length <= MAILBOX_MSG_MAX ? mb->length : MAILBOX_MSG_MAX; }

u16 L3_ElementSize(const MAILBOX* mb, u16 off)
{
    u16 end = MsgLength(mb);
    if (off >= end)
        return 0;
    // An identifier with bit 7 set is a complete element in one octet and has no length octet.
    if (mb->msg[off] & 0x80)
        return 1;
    if (off + 1 >= end)
        return 0;
    // Adds the identifier and length octets to the contents: 08 02 80 90 gives 4. In a message of
    // 10 octets the same element at offset 7 would end at 11, so the result is 0.
    u16 size = static_cast<u16>(mb->msg[off + 1] + 2);
    return off + size <= end ? size : 0;
}

static u16 FindNth(const MAILBOX* mb, u8 id, u8* len, int nth)
{
    u16 end = MsgLength(mb);
    u16 off = Q931_OFF_IE;
    while (off < end) {
        u16 size = L3_ElementSize(mb, off);
        if (size == 0)
            break; // runs past the message: nothing behind it can be trusted
        // nth counts down only on a matching identifier, because && skips the decrement for the
        // others; nth 2 therefore passes over the first match.
        if (mb->msg[off] == id && --nth == 0) {
            // For a single-octet element this is merely the octet that follows it, not a length.
            // len is left unchanged when nothing is found.
            if (len)
                *len = off + 1 < end ? mb->msg[off + 1] : 0;
            return off;
        }
        off = static_cast<u16>(off + size);
    }
    return L3_IE_ABSENT;
}

u16 L3_FindInfoElement(const MAILBOX* mb, u8 id, u8* len) { return FindNth(mb, id, len, 1); }

u16 L3_FindNextInfoElement(const MAILBOX* mb, u8 id, u8* len) { return FindNth(mb, id, len, 2); }

int L3_LastContentsOctet(const MAILBOX* mb, u8 id, bool second)
{
    u8 len = 0;
    u16 off = FindNth(mb, id, &len, second ? 2 : 1);
    // Single-octet elements are refused because their len is not a length, and empty ones because
    // the index below would land on the length octet.
    if (off == L3_IE_ABSENT || (id & 0x80) || len == 0)
        return -1;
    // Contents start at off + 2, so an element at 4 with length 2 has its last octet at 7.
    return mb->msg[off + 1 + len];
}

// Returns 0 when a bearer element is seen and no identifier from 0 to 3 turns up before the walk
// ends, otherwise -1. An element running past the end stops the walk without being an error by
// itself.
i32 L3_FindInvalidIE(const MAILBOX* mb)
{
    u16 end = MsgLength(mb);
    u16 off = Q931_OFF_IE;
    bool bearer = false;
    while (off < end) {
        u8 id = mb->msg[off];
        if ((id & 0xFC) == 0)
            return -1;
        if (id == IE_BEARER)
            bearer = true;
        u16 size = L3_ElementSize(mb, off);
        if (size == 0)
            break;
        off = static_cast<u16>(off + size);
    }
    return bearer ? 0 : -1;
}

// Writes four octets and returns the offset behind them, which serves as the next element's offset
// or as the message length. The cause is stored as given, so the caller supplies its top bit, as
// in 0xA9.
u16 L3_MakeInfoCause(u8* msg, u8 coding, u8 cause, u16 off)
{
    msg[off] = IE_CAUSE;
    msg[off + 1] = 0x02;
    msg[off + 2] = coding;
    msg[off + 3] = cause;
    return static_cast<u16>(off + 4);
}

u16 L3_MakeInfoCauseWithDiag(u8* msg, u8 coding, u8 cause, const u8* diag, u16 off)
{
    u16 n = 0;
    // diag must end in a zero octet. The bound leaves room for the closing zero written below,
    // provided off + 4 itself lies inside the buffer.
    while (diag[n] != 0 && off + 4 + n + 1 < MAILBOX_MSG_MAX)
        ++n;
    msg[off] = IE_CAUSE;
    msg[off + 1] = static_cast<u8>(2 + n);
    msg[off + 2] = coding;
    msg[off + 3] = cause;
    memcpy(&msg[off + 4], diag, n);
    // This zero is in neither the length octet nor the returned offset, so a following element
    // overwrites it. With off 4 and three diagnostic octets, the length octet is 5 and both the
    // zero and the returned offset are at 11.
    msg[off + 4 + n] = 0;
    return static_cast<u16>(off + 4 + n);
}

// An element of one content octet at off; the offset behind it.
static u16 MakeOneOctetIe(u8* msg, u8 ie, u8 value, u16 off)
{
    msg[off] = ie;
    msg[off + 1] = 0x01;
    msg[off + 2] = value;
    return static_cast<u16>(off + 3);
}

u16 L3_MakeInfoCallStatus(u8* msg, u8 state, u16 off) { return MakeOneOctetIe(msg, IE_CALL_STATE, state, off); }

u16 L3_MakeInfoCallState(u8* msg, u8 state, u16 off) { return L3_MakeInfoCallStatus(msg, state, off); }

u16 L3_MakeInfoRestartIndication(u8* msg, u8 cls, u16 off) { return MakeOneOctetIe(msg, IE_RESTART_IND, cls, off); }

u16 L3_MakeInfoChannelId(u8* msg, u8 port, u16 off)
{
    // The low two bits select the B channel: even ports are the line's first, odd ports its
    // second.
    return MakeOneOctetIe(msg, IE_CHANNEL_ID, (port & 1) ? 0x8A : 0x89, off);
}

u16 L3_MakeInfoProgressIndicator(u8* msg, u16 off)
{
    msg[off] = IE_PROGRESS;
    msg[off + 1] = 0x02;
    msg[off + 2] = 0x81;
    msg[off + 3] = 0x82;
    return static_cast<u16>(off + 4);
}

// ---- data links -------------------------------------------------------------------------------

static void L3_TE_L2LinkEstInd(u8 port, L3_CONTROL_BOX* box)
{
    if (box->state != 2 && box->state != 25)
        return;
    if (box->state == 25)
        L3_StopTimer(port, T302);
    // The network restarted the link under an overlap dialogue: its digits may be lost.
    T_L3_MAILBOX.length = L3_MakeInfoCause(T_L3_MAILBOX.msg, L3_CAUSE_CODING, 0xA9, Q931_OFF_IE);
    // The caller has already marked the line as established, so this DISCONNECT goes to the queue
    // instead of being kept.
    L3_SendL2Message(port, box, &T_L3_MAILBOX, MT_DISCONNECT, 255);
    L3_StartTimer(port, T305, 0);
    L3_US_DlEstErr(port);
    L3_NextState(port, 11);
}

static void L3_L2LinkEstConf(u8 port, L3_CONTROL_BOX* box, u8 tei)
{
    // The link is back in time for the active call, so the timer bounding the outage must not run
    // on and end it.
    if (box->state == 10)
        L3_StopTimer(port, T309);
    L3_ProcessSavedMb(port, tei);
}

static void L3_TE_L2LinkRelInd(u8 port, L3_CONTROL_BOX* box)
{
    switch (box->state) {
    case 0:
        break;
    case 1:
        // The SETUP has had no answer yet and may never have reached the network: a network
        // that restarts removes every TEI just as its line comes up. It waits for a new link
        // and goes out on it once; T303 still bounds the call.
        L3_SendL2Message(port, box, &L3_TEMP_MB[port].lastSetup, MT_SETUP, box->tei);
        // The line is already marked as released, so QueueOrKeep stores the SETUP and requests the
        // link. SendKept later replaces the TEI given here.
        break;
    case 2:
        L3_US_SetupConfErr(port);
        L3_ClearStateNCr(port);
        break;
    case 25:
        L3_StopTimer(port, T302);
        L3_US_SetupConfErr(port);
        L3_ClearStateNCr(port);
        break;
    case 10:
        // An active call survives a short loss of the link while T309 runs.
        if (!L3_IsTimerRunning(port, T309))
            L3_StartTimer(port, T309, 0);
        L3_SendL2Primitive(port, 255, DL_ESTABLISH_REQUEST);
        break;
    default:
        // The upper side is told before L3_ClearStateNCr, while the box still holds the call's
        // state and reference.
        L3_StopAllTimers(port);
        L3_US_RelIndErr(port);
        L3_ClearStateNCr(port);
        break;
    }
}

static bool LinePorts(u8 line, u8* first)
{
    if (line >= L3_LineCount())
        return false;
    *first = static_cast<u8>(line * 2);
    return true;
}

static void L3_TE_DlEstablishInd(u8 line, MAILBOX* mb)
{
    u8 first;
    if (!LinePorts(line, &first))
        return;
    L3_SetLineEstablish(line);
    u8 tei = mb->tei; // read once: the replies below are built in the same mailbox
    for (u8 p = first; p < first + 2; ++p) {
        l3cb[p].tei = tei;
        L3_TE_L2LinkEstInd(p, &l3cb[p]);
    }
}

static void L3_TE_DlEstablishConf(u8 line, MAILBOX* mb)
{
    u8 first;
    if (!LinePorts(line, &first))
        return;
    L3_SetLineEstablish(line);
    u8 tei = mb->tei;
    for (u8 p = first; p < first + 2; ++p) {
        l3cb[p].tei = tei;
        L3_L2LinkEstConf(p, &l3cb[p], tei);
    }
}

static void L3_TE_DlReleaseInd(u8 line, MAILBOX* /*mb*/)
{
    u8 first;
    if (!LinePorts(line, &first))
        return;
    L3_SetLineRelease(line);
    // Must come before the ports are handled: a port in state 1 keeps its SETUP again there, and
    // clearing afterwards would throw it away.
    L3_ClearSaveMailBoxInThisLine(line);
    for (u8 p = first; p < first + 2; ++p)
        L3_TE_L2LinkRelInd(p, &l3cb[p]);
}

// ---- intake -----------------------------------------------------------------------------------

void L3_TE_ServL2Message(MAILBOX* mb)
{
    switch (mb->code) {
    case DL_UNIT_DATA_INDICATION:
    case DL_DATA_INDICATION:
        L3_TE_DlUdataDataIndProc(mb);
        break;
    case DL_ESTABLISH_INDICATION:
        L3_TE_DlEstablishInd(mb->line, mb);
        break;
    case DL_ESTABLISH_CONFIRM:
        L3_TE_DlEstablishConf(mb->line, mb);
        break;
    case DL_RELEASE_INDICATION:
        L3_TE_DlReleaseInd(mb->line, mb);
        break;
    default:
        break;
    }
}

void L3_TE_DlUdataDataIndProc(MAILBOX* mb)
{
    // The message type is octet 3, so at least four octets are needed before it can be read.
    if (mb->length <= 3 || mb->length > MAILBOX_MSG_MAX || mb->msg[0] != Q931_PD)
        return;
    if (mb->line >= L3_LineCount())
        return;
    u8 cr = 0;
    u8 crCheck = L3_CheckCrValueInMsg(&cr, mb);
    if (crCheck == 255)
        return;
    // 251 marks the global call reference, which belongs to the line and not to a call, so no
    // control box is looked up.
    if (crCheck == 251) {
        L3_GlobalCall(mb);
        return;
    }
    u8 port = 0;
    L3_CONTROL_BOX* box = L3_TE_L2MsgPreprocessing(&port, cr, mb);
    if (!box)
        return;
    L3_ConsoleOutInputMessage(port, cr, box->state, mb);
    // Read before the action runs, since actions may build their reply in the mailbox that holds
    // this message.
    u8 type = mb->msg[Q931_OFF_TYPE];
    u8 column = L3_TE_ArrangeMessageTo0Base(type);
    if (column == L3_NO_COLUMN) {
        L3_L2UnexpectedMessage(port, box, mb);
        return;
    }
    u8 row = L3_StateRow(box->state);
    u8 action = Layer3L2USMessageJumpTable[row][column];
    L3_Printf("%s", L3_TransitionName(box->state, type));
    // A table entry of L3_TE_ACTIONS or more selects no handler, and the message is dropped in
    // that state.
    if (action < L3_TE_ACTIONS)
        Layer3L2USMessageFuncTable[action](port, box, mb);
}

// ---- start and thread -------------------------------------------------------------------------

void L3_InitCallPara()
{
    COM_DiscardQ(&CCTOMPVARQ);
    COM_DiscardQ(&MPTOCCVARQ);
}

void L3_Initialize()
{
    L3Guard guard;
    for (u8 p = 0; p < L3_PortCount(); ++p) {
        // Also switches off the line LEDs. A leftover state on a line's second port can keep the
        // LED on at the first port, but clearing the second one puts it out.
        L3_ClearStateNCr(p);
        l3cb[p].tei = 255;
        l3cb[p].next_msg_from_mp = 0;
    }
    L3_InitEstState();
    L3_InitSaveMailBox();
    for (u8 l = 0; l < L3_LineCount(); ++l)
        COM_DiscardQ(&L3TOL2Q[l]);
}

void L3_PassStep()
{
    L3Guard guard;
    // One record per pass, so with the 10 ms sleep at most about 100 a second are handled; the
    // rest wait in the queue.
    if (COM_DeleteQ(&L2TOL3Q, &T_L3_MAILBOX))
        L3_TE_ServL2Message(&T_L3_MAILBOX);
    L3_TimeoutManage();
    MAILBOX dropped;
    // Takes one record per pass off this queue and discards it unread.
    COM_DeleteQ(&MPTOCCVARQ, &dropped);
}

void L3_ThreadStep()
{
    // During a download neither messages nor timers are served; timers that expired meanwhile are
    // handled in the first pass afterwards.
    if (!ISDN_Downloading())
        L3_PassStep();
}

void* _layer_3(void* /*arg*/)
{
    // The control boxes and save flags have to be set up before the first pass reads them. The
    // lock is taken inside the steps and not held across the sleep, so other threads can get in.
    L3_Initialize();
    L3_InitCallPara();
    L3_InitializeTone();
    L3_SendInitEvent();
    for (;;) {
        L3_ThreadStep();
        ISDN_SleepNs(10 * 1000 * 1000);
    }
    return nullptr;
}

// ---- kept for callers that name them; nothing in the layer calls them -----------------------

u8 IS_ValidAI5Char(u8 /*ch*/) { return 1; }
u8 L3_CheckValidCircuitNum(u8 /*n*/) { return 1; }

u16 L3_GetNation(u8 a, u8 b)
{
    // With a 0x26 and b 0x2F this gives 26, then 262; with b 0xFF it stays 26. The digits are not
    // checked to be 0 to 9.
    u16 n = static_cast<u16>((a >> 4) * 10 + (a & 0x0F));
    if ((b >> 4) != 0x0F)
        n = static_cast<u16>(n * 10 + (b >> 4));
    return n;
}

u8 L3_SetRelCompRcvd(u8 port)
{
    // Returning the old value lets a caller see whether this is the first time: 0 once, then 1
    // until L3_ClearStateNCr resets it.
    u8 old = RelCompRcvd[port % L3_MAX_PORTS];
    RelCompRcvd[port % L3_MAX_PORTS] = 1;
    return old;
}

u8 L3_IsRelCompRcvd(u8 port) { return RelCompRcvd[port % L3_MAX_PORTS]; }
