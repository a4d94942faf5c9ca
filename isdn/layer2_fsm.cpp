// The data-link state machine of layer 2 (Q.921 user side, k = 1, N200 = 3).
//
// Rows of L2_JumpTable are states, columns events; an entry is the number of the action
// routine in L2_PTPDLPMessageFuncTable, 0 = nothing happens. Responses go out with C/R = 1,
// commands with C/R = 0.
#include "isdn/layer2_fsm.h"

#include "isdn/isdn_timers.h"

// Runs the data-link state machine: a received frame, a layer 3 or MDL primitive, an internal
// event or a timer expiry is an event, and the entry at its state and event gives the number of
// the routine to run. The routines read and change the link's L2_CB, whose V(S), V(A), V(R), retry
// count, flags, queue and TEI are the shared state. They send frames and primitives, set timers
// and name the next state themselves. Shared procedures at the end handle establishment, enquiry,
// acknowledgement and retransmission, and leave the state change to their callers. Messages to
// layer 3 and timer calls read the TEI, so it is cleared last.
const char* const L2_StateNames[L2_STATE_COUNT] = {
    "TEI unassigned",         "assign awaiting TEI", "establish awaiting TEI",     "TEI assigned",
    "awaiting establishment", "awaiting release",    "multiple frame established", "timer recovery",
};

// The order is that of the columns of L2_JumpTable. Events 19 and 20 have zero in all eight rows,
// so they get plain numbers as names.
const char* const L2_EventNames[L2_EVENT_COUNT] = {
    "I",
    "RR",
    "RNR",
    "REJ",
    "SABME",
    "DM",
    "UI",
    "DISC",
    "UA",
    "FRMR",
    "XID",
    "persistent deactivation",
    "DL-ESTABLISH-REQUEST",
    "DL-RELEASE-REQUEST",
    "DL-UNIT-DATA-REQUEST",
    "DL-DATA-REQUEST",
    "MDL-ASSIGN-REQUEST",
    "MDL-ERROR-RESPONSE",
    "MDL-REMOVE-REQUEST",
    "event 19",
    "event 20",
    "set own receiver busy",
    "clear own receiver busy",
    "acknowledge pending",
    "undefined control field",
    "I field not permitted",
    "wrong size",
    "too long",
    "T200 expiry",
    "T203 expiry",
};

// The index is the MDL error code itself, MDL_ERR_NONE to MDL_ERR_O, so the strings must stay in
// the order of that enum.
const char* const L2_MdlErrorString[16] = {
    "No Error",
    "Receipt of unsolicited response: A-Supervisory (F=1)",
    "Receipt of unsolicited response: B-DM (F=1)",
    "Receipt of unsolicited response: C-UA (F=1)",
    "Receipt of unsolicited response: D-UA (F=0)",
    "Receipt of unsolicited response: E-DM (F=0)",
    "Peer Initiated re-establ.: F-SABME",
    "Unsuccessful retransmission (N200 times): G-SABME",
    "Unsuccessful retransmission (N200 times): H-DISC",
    "Unsuccessful retransmission (N200 times): I-Status enquiry",
    "Other: J-N(R) error",
    "Other: K-Recoipt of FRMR response",
    "Other: L-Receipt of frame with undefined control field",
    "Other: M-Receipt of I field not permitted",
    "Other: N-Receipt of frame with wrong size",
    "Other: O-N201 error",
};

// clang-format off
const u8 L2_JumpTable[L2_STATE_COUNT * L2_EVENT_COUNT] = {
 // I  RR RNR REJ SAB DM  UI DISC UA FRMR XID PDe ERq RRq UDq DDq MAs MEr MRm 19 20 SOB COB AcP UCF INP WSz TLg 200 203
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, 56,  0, 69,  0, 78,  0, 90, 0, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0, // 0 TEI unassigned
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, 48, 57,  0, 70,  0, 79, 82,  0, 0, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0, // 1 assign awaiting TEI
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, 49,  0,  0, 71,  0, 80, 83,  0, 0, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0, // 2 establish awaiting TEI
    0,  0,  0,  0, 14, 20, 26, 28, 35,  0,  0, 50, 58, 63, 72,  0,  0, 84, 85, 0, 0,  0,  0,  0, 99,102,105,108,  0,  0, // 3 TEI assigned
    0,  0,  0,  0, 15, 21, 26, 29, 36,  0,  0, 51, 59, 64, 72, 75,  0,  0, 86, 0, 0,  0,  0,  0, 99,102,105,108,110,  0, // 4 awaiting establishment
    0,  0,  0,  0, 16, 22,  0, 30, 37,  0,  0, 52,  0,  0,  0,  0,  0,  0, 87, 0, 0,  0,  0,  0, 99,102,105,108,111,  0, // 5 awaiting release
    2,  5,  8, 11, 17, 23, 26, 31, 38, 41,  0, 54, 60, 65, 72, 76,  0,  0, 88, 0, 0, 92, 94, 96, 98,101,104,107,112,115, // 6 multiple frame established
    3,  6,  9,  6, 18, 24, 26, 32, 38, 41,  0, 53, 60, 66, 72, 76,  0,  0, 89, 0, 0, 92, 94, 96, 98,101,104,107,113,  0, // 7 timer recovery
};
// clang-format on

namespace {

// Control field values with the P/F bit clear; the send routines get that bit as a separate
// argument.
constexpr u8 RR = 0x01, RNR = 0x05, REJ = 0x09;
constexpr u8 SABME = 0x6F, DM = 0x0F, DISC = 0x43, UA = 0x63;
constexpr u8 RESPONSE = 1, COMMAND = 0;

// Reads the TEI at the moment of the call, so it has to run before L2_ClearTEI.
void toL3(u8 line, L2_CB* cb, u8 code) { L2_SendPrimitiveToL3(line, 0, cb->tei, code); }

void mdlError(u8 line, L2_CB* cb, u8 code) { MDL_SendPrimitiveToMDL(line, cb->tei, MDL_ERROR_INDICATION, code); }

// Timers are keyed by line, TEI and timer id. A timer must therefore be stopped while cb still
// holds the TEI it was started with.
void startT(u8 line, L2_CB* cb, u8 id, u8 extra) { L2_StartTimer(line, cb->tei, id, extra); }

void restartT(u8 line, L2_CB* cb, u8 id) { COM_RestartTimer(&L2_TmrBlk, line, cb->tei, id); }

void stopT(u8 line, L2_CB* cb, u8 id) { COM_DeleteTimer(&L2_TmrBlk, line, cb->tei, id); }

// Wakes the sender after an acknowledgement or the end of a busy condition, when frames held in
// the queue may be able to go. An empty queue posts nothing.
void signalIfQueued(u8 line, L2_CB* cb)
{
    if (COM_CheckQ(&cb->iqueue))
        L2_IFrameQueuedUp(line, cb->tei);
}

void zeroVariables(L2_CB* cb) { cb->vs = cb->va = cb->vr = 0; }

// Every routine that takes an N(R) asks this before it moves V(A); a value outside the outstanding
// range means the two ends disagree about the numbering.
u8 nrValid(L2_CB* cb, const L2_FRAME_INFO* info) { return L2_Between(cb->va, info->nr, cb->vs); }

// Re-establishment after an error in states 6 and 7.
void reEstablish(u8 line, L2_CB* cb, u8 mdl)
{
    // The order matters in two places: L2_EstablishDataLink resets the retry count before T200
    // runs in the new state, and the layer 3 flag is cleared so that the coming UA is not reported
    // as a confirm of a request layer 3 never made.
    L2_ReInitRETB(cb);
    mdlError(line, cb, mdl);
    L2_EstablishDataLink(line, cb);
    L2_ClearLayer3Initiated(cb);
    L2_NextState(cb, L2_AWAITING_ESTABLISHMENT);
}

// L2_NRErrorRecovery starts the new SABME exchange but sets no state, so the change to state 4 has
// to follow it here.
void nrErrorTo4(u8 line, L2_CB* cb)
{
    L2_NRErrorRecovery(line, cb);
    L2_NextState(cb, L2_AWAITING_ESTABLISHMENT);
}

void removeTrace(u8 line, L2_CB* cb) { L2_Printf("chn=%d, ID REMOVED:%d\r\n", line, cb->tei); }

// The end of every TEI removal: the link has no TEI, and nothing of the old link's numbering
// survives into the next one.
void teiRemoved(L2_CB* cb)
{
    // Call this after the traces, primitives and timer stops of a removal, because those still
    // need the old TEI.
    L2_NextState(cb, L2_TEI_UNASSIGNED);
    L2_ClearTEI(cb);
    zeroVariables(cb);
    cb->rc = 0;
}

// All action routines share the signature of L2_ACTION, so that the table can hold them. L2_UNUSED
// only silences warnings for parameters a routine leaves alone, and does no harm where they are
// used.
#define L2_ACT(name) void name(u8 line, L2_CB* cb, MAILBOX* mb, const L2_FRAME_INFO* info)
#define L2_UNUSED (void)line, (void)cb, (void)mb, (void)info

// Fills the unassigned numbers. No entry of L2_JumpTable holds one of them, so this trace means
// that the number came from somewhere else.
L2_ACT(L2_Reserved)
{
    L2_UNUSED;
    L2_Printf("L2#%d Reserved\n\r", line);
}

// Entry 0: the table's "nothing happens"; unlike the reserved entries it leaves no trace.
L2_ACT(L2_NoAction000) { L2_UNUSED; }

// Accepts a null info and then prints TEI 0. The routines for received frames that look at the P/F
// bit or N(R) read info unchecked, so such an event must come with one.
L2_ACT(L2_UnexpectedMessage001)
{
    L2_UNUSED;
    L2_Printf("L2#%d ID%02d-Unexpected Message\r\n", line, info ? info->tei : 0);
}

// The received data is dealt with first and N(R) second, so an in-sequence frame still reaches
// layer 3 when its N(R) is wrong and the link is about to be re-established.
L2_ACT(L2_L1MfeICommand002)
{
    L2_UNUSED;
    L2_MfeTrICommandCommonModule(line, cb, mb, info);
    if (!nrValid(cb, info)) {
        nrErrorTo4(line, cb);
        return;
    }
    if (!L2_PeerReceiverBusy(cb)) {
        // With V(A) = 4 and V(S) = 5, N(R) = 5 acknowledges everything: T200 stops and the idle
        // timer T203 takes over. N(R) = 4 brings nothing new and leaves T200 running. A value
        // strictly between the two is a partial acknowledgement, for which T200 starts afresh.
        if (info->nr == cb->vs) {
            cb->va = info->nr;
            stopT(line, cb, T200);
            restartT(line, cb, T203);
        } else if (info->nr != cb->va) {
            cb->va = info->nr;
            restartT(line, cb, T200);
        }
    } else {
        // While the peer is busy the acknowledgement counts but the timers stay as they are,
        // because T200 is what leads to the next enquiry.
        cb->va = info->nr;
    }
    signalIfQueued(line, cb);
}

L2_ACT(L2_L1TrICommand003)
{
    L2_UNUSED;
    L2_MfeTrICommandCommonModule(line, cb, mb, info);
    if (nrValid(cb, info))
        cb->va = info->nr;
    else
        nrErrorTo4(line, cb);
}

L2_ACT(L2_L1MfeRr005)
{
    L2_UNUSED;
    // The busy mark goes first, so that the wake-up at the end finds the peer ready even if this
    // RR acknowledges nothing new.
    L2_ClearPeerReceiverBusy(cb);
    L2_RrRnrRejCommon1(line, cb, info);
    if (!nrValid(cb, info)) {
        nrErrorTo4(line, cb);
        return;
    }
    if (info->nr == cb->vs) {
        cb->va = info->nr;
        stopT(line, cb, T200);
        startT(line, cb, T203, 0);
    } else if (info->nr != cb->va) {
        cb->va = info->nr;
        restartT(line, cb, T200);
    }
    signalIfQueued(line, cb);
}

// Timer recovery, RR/REJ/RNR: busyRestart selects the RNR variant (restart T200 instead of
// stop T200 / start T203 on a final response).
void timerRecoverySupervisory(u8 line, L2_CB* cb, const L2_FRAME_INFO* info, bool rnr)
{
    // A command from the peer is not the answer to our enquiry. It gets its reply if P = 1 and its
    // N(R) is used, but the link stays in timer recovery.
    if (info->cr) { // command
        if (info->pf)
            L2_EnquiryResponse(line, cb);
        if (nrValid(cb, info))
            cb->va = info->nr;
        else
            nrErrorTo4(line, cb);
        return;
    }
    // F = 1 answers the enquiry and shows what the peer has received. With V(S) = 5, N(R) = 4
    // means that frame 4 was lost and is sent again; N(R) = 5 means that only the acknowledgement
    // was lost, and nothing is repeated.
    if (info->pf) { // response with F = 1
        if (!nrValid(cb, info)) {
            nrErrorTo4(line, cb);
            return;
        }
        cb->va = info->nr;
        if (rnr) {
            // The peer is still busy, so T200 keeps running and its expiry will poll again; T203
            // would watch an idle link, which this is not.
            restartT(line, cb, T200);
        } else {
            stopT(line, cb, T200);
            startT(line, cb, T203, 0);
        }
        L2_InvokeRetransmission(line, cb, info->nr);
        L2_NextState(cb, L2_MULTIPLE_FRAME_ESTABLISHED);
        return;
    }
    // Without F = 1 the acknowledgement is accepted, yet the enquiry remains open and T200 goes
    // on.
    if (nrValid(cb, info))
        cb->va = info->nr;
    else
        nrErrorTo4(line, cb);
}

L2_ACT(L2_L1TrRrRej006012)
{
    L2_UNUSED;
    L2_ClearPeerReceiverBusy(cb);
    timerRecoverySupervisory(line, cb, info, false);
}

L2_ACT(L2_L1MfeRnr008)
{
    L2_UNUSED;
    L2_SetPeerReceiverBusy(cb);
    L2_RrRnrRejCommon1(line, cb, info);
    if (!nrValid(cb, info)) {
        nrErrorTo4(line, cb);
        return;
    }
    // T200 replaces T203 while the peer is busy. Its expiry leads to an enquiry, so a lost RR at
    // the end of the busy period cannot block the link for good.
    cb->va = info->nr;
    stopT(line, cb, T203);
    startT(line, cb, T200, cb->rc);
    signalIfQueued(line, cb);
}

L2_ACT(L2_L1TrRnr009)
{
    L2_UNUSED;
    L2_SetPeerReceiverBusy(cb);
    timerRecoverySupervisory(line, cb, info, true);
}

L2_ACT(L2_L1MfeRej011)
{
    L2_UNUSED;
    L2_ClearPeerReceiverBusy(cb);
    L2_RrRnrRejCommon1(line, cb, info);
    if (!nrValid(cb, info)) {
        nrErrorTo4(line, cb);
        return;
    }
    // V(A) moves to N(R) before V(S) is taken back to it, which keeps V(A) from lying behind a
    // frame the peer has already accepted.
    cb->va = info->nr;
    stopT(line, cb, T200);
    startT(line, cb, T203, 0);
    L2_InvokeRetransmission(line, cb, info->nr);
    signalIfQueued(line, cb);
}

// The peer opens the link and is accepted at once, without asking layer 3. The variables are
// zeroed before layer 3 hears of it, so that numbering starts at 0 in both directions.
L2_ACT(L2_L1TaSabme014)
{
    L2_UNUSED;
    L2_TxUnnumberedFrame(line, cb, UA, info->pf, RESPONSE);
    L2_ClearExceptionConditions(cb);
    zeroVariables(cb);
    toL3(line, cb, DL_ESTABLISH_INDICATION);
    startT(line, cb, T203, 0);
    L2_NextState(cb, L2_MULTIPLE_FRAME_ESTABLISHED);
}

// Both ends have sent SABME. The peer's is answered, but the state and T200 stay, because our own
// SABME still needs its UA.
L2_ACT(L2_L1AeSabme015)
{
    L2_UNUSED;
    L2_TxUnnumberedFrame(line, cb, UA, info->pf, RESPONSE);
}

// A release is under way, so the request to establish is refused with DM and the wait for the
// answer to DISC goes on.
L2_ACT(L2_L1ArSabme016)
{
    L2_UNUSED;
    L2_TxUnnumberedFrame(line, cb, DM, info->pf, RESPONSE);
}

void peerReEstablish(u8 line, L2_CB* cb, const L2_FRAME_INFO* info)
{
    L2_TxUnnumberedFrame(line, cb, UA, info->pf, RESPONSE);
    L2_ClearExceptionConditions(cb);
    mdlError(line, cb, MDL_ERR_F);
    // This comparison must come before zeroVariables, which would make the two equal. With V(S) =
    // 5 and V(A) = 4 a frame is unacknowledged and may be lost, so the queue is dropped and layer
    // 3 is told. With both at 5 nothing was in transit: the queue is kept and layer 3 hears
    // nothing.
    if (cb->vs != cb->va) {
        L2_DiscardIQueue(cb);
        toL3(line, cb, DL_ESTABLISH_INDICATION);
    }
    stopT(line, cb, T200);
    startT(line, cb, T203, 0);
    zeroVariables(cb);
}

L2_ACT(L2_L1MfeSabme017)
{
    L2_UNUSED;
    peerReEstablish(line, cb, info);
    // The queue survives the reset when nothing was outstanding, so its frames need a new wake-up
    // under the new numbering.
    signalIfQueued(line, cb);
}

L2_ACT(L2_L1TrSabme018)
{
    L2_UNUSED;
    peerReEstablish(line, cb, info);
    L2_NextState(cb, L2_MULTIPLE_FRAME_ESTABLISHED);
}

L2_ACT(L2_L1TaDm020)
{
    L2_UNUSED;
    // DM with F = 0 invites us to establish the link, whereas F = 1 would answer a command that is
    // not open in this state, and is ignored.
    if (info->pf || !L2_AbleToEstablish(line))
        return;
    L2_EstablishDataLink(line, cb);
    L2_SetLayer3Initiated(cb);
    L2_NextState(cb, L2_AWAITING_ESTABLISHMENT);
}

L2_ACT(L2_L1AeDm021)
{
    L2_UNUSED;
    // Our SABME went out with P = 1, so only a DM with F = 1 is its refusal; any other leaves T200
    // to repeat the SABME.
    if (!info->pf)
        return;
    L2_DiscardIQueue(cb);
    toL3(line, cb, DL_RELEASE_INDICATION);
    stopT(line, cb, T200);
    L2_NextState(cb, L2_TEI_ASSIGNED);
}

L2_ACT(L2_L1ArDm022)
{
    L2_UNUSED;
    // DM with F = 1 answers our DISC: the peer is already disconnected, which serves as well as a
    // UA, so layer 3 gets its confirm.
    if (!info->pf)
        return;
    toL3(line, cb, DL_RELEASE_CONFIRM);
    stopT(line, cb, T200);
    L2_NextState(cb, L2_TEI_ASSIGNED);
}

L2_ACT(L2_L1MfeDm023)
{
    L2_UNUSED;
    // F = 1 answers nothing we asked in this state and is merely reported; F = 0 says that the
    // peer has left multiple frame operation, so the link is set up again.
    if (info->pf) {
        mdlError(line, cb, MDL_ERR_B);
        return;
    }
    reEstablish(line, cb, MDL_ERR_E);
}

L2_ACT(L2_L1TrDm024)
{
    L2_UNUSED;
    // Here an enquiry with P = 1 is open, so a DM with F = 1 is to be believed too. Both values
    // re-establish the link and differ only in the error code.
    reEstablish(line, cb, info->pf ? MDL_ERR_B : MDL_ERR_E);
}

L2_ACT(L2_L1Rel1UiCommand026)
{
    L2_UNUSED;
    L2_SendMessageToL3(line, 0, cb->tei, mb, DL_UNIT_DATA_INDICATION);
}

L2_ACT(L2_L1TaDisc028)
{
    L2_UNUSED;
    L2_TxUnnumberedFrame(line, cb, DM, info->pf, RESPONSE);
}

L2_ACT(L2_L1AeDisc029)
{
    L2_UNUSED;
    // The peer's DISC is refused with DM, but our own SABME is still open, so the state and T200
    // are left as they are.
    L2_TxUnnumberedFrame(line, cb, DM, info->pf, RESPONSE);
}

L2_ACT(L2_L1ArDisc030)
{
    L2_UNUSED;
    // Both ends are releasing. The peer gets its UA and we go on waiting for ours, with T200 still
    // running.
    L2_TxUnnumberedFrame(line, cb, UA, info->pf, RESPONSE);
}

L2_ACT(L2_L1MfeDisc031)
{
    L2_UNUSED;
    // The waiting frames and the retransmission buffer belong to the link that ends here; kept,
    // they could go out on the next one.
    L2_DiscardIQueue(cb);
    L2_ReInitRETB(cb);
    L2_TxUnnumberedFrame(line, cb, UA, info->pf, RESPONSE);
    toL3(line, cb, DL_RELEASE_INDICATION);
    stopT(line, cb, T200);
    stopT(line, cb, T203);
    L2_NextState(cb, L2_TEI_ASSIGNED);
}

L2_ACT(L2_L1TrDisc032)
{
    L2_UNUSED;
    L2_DiscardIQueue(cb);
    L2_ReInitRETB(cb);
    L2_TxUnnumberedFrame(line, cb, UA, info->pf, RESPONSE);
    toL3(line, cb, DL_RELEASE_INDICATION);
    stopT(line, cb, T200);
    L2_NextState(cb, L2_TEI_ASSIGNED);
}

L2_ACT(L2_L1TaUa035)
{
    L2_UNUSED;
    mdlError(line, cb, info->pf ? MDL_ERR_C : MDL_ERR_D);
}

L2_ACT(L2_L1AeUa036)
{
    L2_UNUSED;
    // A UA with F = 0 cannot answer a SABME sent with P = 1. It is reported, and T200 keeps the
    // attempt alive.
    if (!info->pf) {
        mdlError(line, cb, MDL_ERR_D);
        return;
    }
    if (L2_Layer3Initiated(cb)) {
        toL3(line, cb, DL_ESTABLISH_CONFIRM);
        L2_Printf("chn=%d, DL_ESTABLISH_CONFIRM(tei:%d)\r\n", line, cb->tei);
    } else {
        // The re-establishment was our own, so layer 3 is told only if data may be lost. V(S) and
        // V(A) still hold the old link's values here, which is why they are zeroed further down.
        if (cb->vs != cb->va) {
            L2_DiscardIQueue(cb);
            toL3(line, cb, DL_ESTABLISH_INDICATION);
            L2_Printf("chn=%d, DL_ESTABLISH_INDIICATION(tei:%d)\r\n", line, cb->tei);
        }
        L2_Printf("chn=%d, UA Error (tei:%d)\r\n", line, cb->tei);
    }
    stopT(line, cb, T200);
    startT(line, cb, T203, 0);
    zeroVariables(cb);
    L2_NextState(cb, L2_MULTIPLE_FRAME_ESTABLISHED);
}

L2_ACT(L2_L1ArUa037)
{
    L2_UNUSED;
    if (!info->pf) {
        mdlError(line, cb, MDL_ERR_D);
        return;
    }
    toL3(line, cb, DL_RELEASE_CONFIRM);
    stopT(line, cb, T200);
    L2_NextState(cb, L2_TEI_ASSIGNED);
}

L2_ACT(L2_L1MfeTrUa038)
{
    L2_UNUSED;
    mdlError(line, cb, info->pf ? MDL_ERR_C : MDL_ERR_D);
}

L2_ACT(L2_L1MfeTrFrmr041)
{
    L2_UNUSED;
    reEstablish(line, cb, MDL_ERR_K);
}

// Layer 3 is not told, since no establish request is waiting in this state; in state 2 one is, and
// routine 049 reports the release.
L2_ACT(L2_L1AaPersistentDeactivation048)
{
    L2_UNUSED;
    L2_NextState(cb, L2_TEI_UNASSIGNED);
}

L2_ACT(L2_L1EatPersistentDeactivation049)
{
    L2_UNUSED;
    toL3(line, cb, DL_RELEASE_INDICATION);
    L2_NextState(cb, L2_TEI_UNASSIGNED);
}

L2_ACT(L2_L1TaPersistentDeactivation050) { L2_UNUSED; }

L2_ACT(L2_L1AePersistentDeactivation051)
{
    L2_UNUSED;
    L2_DiscardIQueue(cb);
    toL3(line, cb, DL_RELEASE_INDICATION);
    stopT(line, cb, T200);
    L2_NextState(cb, L2_TEI_ASSIGNED);
}

L2_ACT(L2_L1ArPersistentDeactivation052)
{
    L2_UNUSED;
    toL3(line, cb, DL_RELEASE_CONFIRM);
    stopT(line, cb, T200);
    L2_NextState(cb, L2_TEI_ASSIGNED);
}

L2_ACT(L2_L1TrPersistentDeactivation053)
{
    L2_UNUSED;
    L2_DiscardIQueue(cb);
    L2_ReInitRETB(cb);
    toL3(line, cb, DL_RELEASE_INDICATION);
    stopT(line, cb, T200);
    L2_NextState(cb, L2_TEI_ASSIGNED);
}

L2_ACT(L2_L1MfePersistentDeactivation054)
{
    L2_UNUSED;
    L2_DiscardIQueue(cb);
    L2_ReInitRETB(cb);
    toL3(line, cb, DL_RELEASE_INDICATION);
    stopT(line, cb, T200);
    stopT(line, cb, T203);
    L2_NextState(cb, L2_TEI_ASSIGNED);
}

// There is no TEI yet, so MDL is asked for one with TEI 0 in the primitive. State 2 remembers the
// request, and routine 080 sends the SABME once the TEI has been assigned.
L2_ACT(L2_L3TuDlEstablishRequest056)
{
    L2_UNUSED;
    MDL_SendPrimitiveToMDL(line, 0, MDL_ASSIGN_INDICATION, 0);
    L2_NextState(cb, L2_ESTABLISH_AWAITING_TEI);
    L2_Printf("id=%d, L2_L3TuDlEstablishRequest056:%d, %d , %d\r\n", line, 0, 0, 0);
}

// A TEI has already been asked for, so changing the state is enough to make the assignment lead on
// to establishment.
L2_ACT(L2_L3AaDlEstablishRequest057)
{
    L2_UNUSED;
    L2_NextState(cb, L2_ESTABLISH_AWAITING_TEI);
}

L2_ACT(L2_L3TaDlEstablishRequest058)
{
    L2_UNUSED;
    L2_EstablishDataLink(line, cb);
    L2_SetLayer3Initiated(cb);
    L2_NextState(cb, L2_AWAITING_ESTABLISHMENT);
}

// A SABME is already out and no second one is sent. Setting the flag turns its UA into a confirm
// for layer 3.
L2_ACT(L2_L3AeDlEstablishRequest059)
{
    L2_UNUSED;
    L2_DiscardIQueue(cb);
    L2_SetLayer3Initiated(cb);
}

L2_ACT(L2_L3MfeTrDlEstablishRequest060)
{
    L2_UNUSED;
    L2_DiscardIQueue(cb);
    L2_EstablishDataLink(line, cb);
    L2_ReInitRETB(cb);
    L2_SetLayer3Initiated(cb);
    L2_NextState(cb, L2_AWAITING_ESTABLISHMENT);
}

// The link is already down, so the release is confirmed at once, with no DISC.
L2_ACT(L2_L3TaDlReleaseRequest063)
{
    L2_UNUSED;
    toL3(line, cb, DL_RELEASE_CONFIRM);
}

L2_ACT(L2_L3AeDlReleaseRequest064) { L2_UNUSED; }

L2_ACT(L2_L3MfeDlReleaseRequest065)
{
    L2_UNUSED;
    L2_DiscardIQueue(cb);
    // The count must be 0 before T200 starts, because routine 111 compares it with L2_N200 to
    // decide how often DISC is repeated.
    cb->rc = 0;
    L2_ReInitRETB(cb);
    L2_TxUnnumberedFrame(line, cb, DISC, 1, COMMAND);
    stopT(line, cb, T203);
    restartT(line, cb, T200);
    L2_NextState(cb, L2_AWAITING_RELEASE);
}

L2_ACT(L2_L3TrDlReleaseRequest066)
{
    L2_UNUSED;
    L2_DiscardIQueue(cb);
    L2_ReInitRETB(cb);
    cb->rc = 0;
    L2_TxUnnumberedFrame(line, cb, DISC, 1, COMMAND);
    restartT(line, cb, T200);
    L2_NextState(cb, L2_AWAITING_RELEASE);
}

L2_ACT(L2_L3TuDlUnitDataRequest069)
{
    L2_UNUSED;
    MDL_SendPrimitiveToMDL(line, 0, MDL_ASSIGN_INDICATION, 0);
    L2_NextState(cb, L2_ASSIGN_AWAITING_TEI);
}

L2_ACT(L2_L3AaDlUnitDataRequest070)
{
    L2_UNUSED;
    L2_NextState(cb, L2_ASSIGN_AWAITING_TEI);
}

L2_ACT(L2_L3EatDlUnitDataRequest071)
{
    L2_UNUSED;
    L2_NextState(cb, L2_ESTABLISH_AWAITING_TEI);
}

L2_ACT(L2_L3Rel1DlUnitDataRequest072) { L2_UNUSED; }

L2_ACT(L2_L3AeDlDataRequest075)
{
    L2_UNUSED;
    if (!L2_Layer3Initiated(cb) || !mb)
        return;
    L2_PutInIQueue(cb, mb);
    L2_IFrameQueuedUp(line, cb->tei);
}

L2_ACT(L2_L3MfeTrDlDataRequest076)
{
    L2_UNUSED;
    // A request without a mailbox is dropped. Otherwise the frame is queued before the wake-up, so
    // that the sender finds it.
    if (!mb)
        return;
    L2_PutInIQueue(cb, mb);
    L2_IFrameQueuedUp(line, cb->tei);
}

// Only the state changes here, since no establish request is pending; compare routine 080, which
// goes straight on to SABME.
L2_ACT(L2_MdlTuMdlAssignRequest078)
{
    L2_UNUSED;
    L2_NextState(cb, L2_TEI_ASSIGNED);
}

L2_ACT(L2_MdlAaMdlAssignRequest079)
{
    L2_UNUSED;
    L2_NextState(cb, L2_TEI_ASSIGNED);
}

L2_ACT(L2_MdlEatMdlAssignRequest080)
{
    L2_UNUSED;
    L2_EstablishDataLink(line, cb);
    L2_SetLayer3Initiated(cb);
    L2_NextState(cb, L2_AWAITING_ESTABLISHMENT);
}

L2_ACT(L2_MdlAaMdlErrorResponse082)
{
    L2_UNUSED;
    L2_NextState(cb, L2_TEI_UNASSIGNED);
    L2_ClearTEI(cb);
}

L2_ACT(L2_MdlEatMdlErrorResponse083)
{
    L2_UNUSED;
    // Layer 3 must hear of the failed establishment while cb still has its TEI, so this comes
    // before L2_ClearTEI.
    toL3(line, cb, DL_RELEASE_INDICATION);
    L2_NextState(cb, L2_TEI_UNASSIGNED);
    L2_ClearTEI(cb);
}

L2_ACT(L2_MdlTaMdlErrorResponse084)
{
    L2_UNUSED;
    L2_NextState(cb, L2_TEI_UNASSIGNED);
    L2_ClearTEI(cb);
}

L2_ACT(L2_MdlTaMdlRemoveRequest085)
{
    L2_UNUSED;
    removeTrace(line, cb);
    teiRemoved(cb);
}

L2_ACT(L2_MdlAeMdlRemoveRequest086)
{
    L2_UNUSED;
    removeTrace(line, cb);
    // The queue, the message to layer 3 and T200 are settled under the old TEI; teiRemoved then
    // wipes it.
    L2_DiscardIQueue(cb);
    toL3(line, cb, DL_RELEASE_INDICATION);
    stopT(line, cb, T200);
    teiRemoved(cb);
}

L2_ACT(L2_MdlArMdlRemoveRequest087)
{
    L2_UNUSED;
    removeTrace(line, cb);
    toL3(line, cb, DL_RELEASE_CONFIRM);
    stopT(line, cb, T200);
    teiRemoved(cb);
}

L2_ACT(L2_MdlMfeMdlRemoveRequest088)
{
    L2_UNUSED;
    removeTrace(line, cb);
    L2_DiscardIQueue(cb);
    L2_ReInitRETB(cb);
    toL3(line, cb, DL_RELEASE_INDICATION);
    stopT(line, cb, T200);
    stopT(line, cb, T203);
    teiRemoved(cb);
}

L2_ACT(L2_MdlTrMdlRemoveRequest089)
{
    L2_UNUSED;
    removeTrace(line, cb);
    L2_DiscardIQueue(cb);
    L2_ReInitRETB(cb);
    toL3(line, cb, DL_RELEASE_INDICATION);
    stopT(line, cb, T200);
    teiRemoved(cb);
}

L2_ACT(L2_MdlTuMdlRemoveRequest090) { L2_UNUSED; }

L2_ACT(L2_SelfMfeTrSetOwnReceiverBusy092)
{
    L2_UNUSED;
    // A repeated request sends no second RNR; the peer hears of the change once.
    if (L2_OwnReceiverBusy(cb))
        return;
    L2_SetOwnReceiverBusy(cb);
    L2_TxSupervisoryFrame(line, cb, RNR, 0, RESPONSE);
    // The RNR carries the acknowledgement as well, so a separate RR is no longer needed.
    L2_ClearAcknowledgePending(cb);
}

L2_ACT(L2_SelfMfeTrClearOwnReceiverBusy094)
{
    L2_UNUSED;
    if (!L2_OwnReceiverBusy(cb))
        return;
    L2_ClearOwnReceiverBusy(cb);
    L2_TxSupervisoryFrame(line, cb, RR, 0, RESPONSE);
    L2_ClearAcknowledgePending(cb);
}

L2_ACT(L2_SelfMfeTrAcknowledgePending096)
{
    L2_UNUSED;
    if (!L2_AcknowledgePending(cb))
        return;
    L2_ClearAcknowledgePending(cb);
    L2_TxSupervisoryFrame(line, cb, RR, 0, RESPONSE);
}

// The eight error routines from here on come in pairs: the first of a pair serves states 6 and 7
// and re-establishes the link, the second serves states 3 to 5, where no multiple frame operation
// can be damaged, and just reports the code.
L2_ACT(L2_L1Rel2ControlFieldError098)
{
    L2_UNUSED;
    reEstablish(line, cb, MDL_ERR_L);
}
L2_ACT(L2_L1Rel3ControlFieldError099)
{
    L2_UNUSED;
    mdlError(line, cb, MDL_ERR_L);
}
L2_ACT(L2_L1Rel2InfoNotPermitted101)
{
    L2_UNUSED;
    reEstablish(line, cb, MDL_ERR_M);
}
L2_ACT(L2_L1Rel3InfoNotPermitted102)
{
    L2_UNUSED;
    mdlError(line, cb, MDL_ERR_M);
}
L2_ACT(L2_L1Rel2IncorrectLength104)
{
    L2_UNUSED;
    reEstablish(line, cb, MDL_ERR_N);
}
L2_ACT(L2_L1Rel3IncorrectLength105)
{
    L2_UNUSED;
    mdlError(line, cb, MDL_ERR_N);
}
L2_ACT(L2_L1Rel2IFrameTooLong107)
{
    L2_UNUSED;
    reEstablish(line, cb, MDL_ERR_O);
}
L2_ACT(L2_L1Rel3IFrameTooLong108)
{
    L2_UNUSED;
    mdlError(line, cb, MDL_ERR_O);
}

L2_ACT(L2_AeTimerT200Expiry110)
{
    L2_UNUSED;
    // L2_EstablishDataLink sent the first SABME with a count of 0. With N200 = 3 it is repeated at
    // counts 0, 1 and 2, and the expiry at 3 gives up: four SABMEs in all.
    if (cb->rc < L2_N200) {
        ++cb->rc;
        L2_TxUnnumberedFrame(line, cb, SABME, 1, COMMAND);
        startT(line, cb, T200, cb->rc);
        return;
    }
    L2_DiscardIQueue(cb);
    mdlError(line, cb, MDL_ERR_G);
    toL3(line, cb, DL_RELEASE_INDICATION);
    L2_NextState(cb, L2_TEI_ASSIGNED);
}

L2_ACT(L2_ArTimerT200Expiry111)
{
    L2_UNUSED;
    // The count works as in routine 110: one DISC from the release request and three repeats, then
    // the link is treated as released without an answer.
    if (cb->rc < L2_N200) {
        ++cb->rc;
        L2_TxUnnumberedFrame(line, cb, DISC, 1, COMMAND);
        startT(line, cb, T200, cb->rc);
        return;
    }
    mdlError(line, cb, MDL_ERR_H);
    toL3(line, cb, DL_RELEASE_INDICATION);
    L2_NextState(cb, L2_TEI_ASSIGNED);
}

L2_ACT(L2_MfeTimerT200Expiry112)
{
    L2_UNUSED;
    // The first enquiry counts as an attempt, so the count is 1 on entry to state 7. Routine 113
    // sends two more at 1 and 2, and re-establishes the link at 3.
    cb->rc = 0;
    L2_TransmitEnquiry(line, cb);
    ++cb->rc;
    L2_NextState(cb, L2_TIMER_RECOVERY);
}

L2_ACT(L2_TrTimerT200Expiry113)
{
    L2_UNUSED;
    if (cb->rc < L2_N200) {
        L2_TransmitEnquiry(line, cb);
        ++cb->rc;
        L2_NextState(cb, L2_TIMER_RECOVERY);
        return;
    }
    reEstablish(line, cb, MDL_ERR_I);
}

L2_ACT(L2_MfeTimerT203Expiry115)
{
    L2_UNUSED;
    L2_TransmitEnquiry(line, cb);
    // After an idle period the first enquiry is not counted: routine 113 can send three more
    // before it gives up, where a T200 expiry in state 6 leaves two.
    cb->rc = 0;
    L2_NextState(cb, L2_TIMER_RECOVERY);
}

} // namespace

// Kept for the table's completeness; no entry selects them.
void L2_SelfAaUIFrameQueuedUp078(u8, L2_CB*, MAILBOX*, const L2_FRAME_INFO*) {}
void L2_SelfEatUIFrameQueuedUp079(u8, L2_CB*, MAILBOX*, const L2_FRAME_INFO*) {}

#define R L2_Reserved
// A routine's position is its number, so a slot may be replaced but not removed or inserted. In
// state 6 the T200 expiry is column 28: entry 6 * 30 + 28 = 208 of L2_JumpTable holds 112, which
// selects L2_MfeTimerT200Expiry112 here.
const L2_ACTION L2_PTPDLPMessageFuncTable[L2_ACTION_COUNT] = {
    /*   0 */ L2_NoAction000,
    L2_UnexpectedMessage001,
    L2_L1MfeICommand002,
    L2_L1TrICommand003,
    R,
    /*   5 */ L2_L1MfeRr005,
    L2_L1TrRrRej006012,
    R,
    L2_L1MfeRnr008,
    L2_L1TrRnr009,
    /*  10 */ R,
    L2_L1MfeRej011,
    L2_L1TrRrRej006012,
    R,
    L2_L1TaSabme014,
    /*  15 */ L2_L1AeSabme015,
    L2_L1ArSabme016,
    L2_L1MfeSabme017,
    L2_L1TrSabme018,
    R,
    /*  20 */ L2_L1TaDm020,
    L2_L1AeDm021,
    L2_L1ArDm022,
    L2_L1MfeDm023,
    L2_L1TrDm024,
    /*  25 */ R,
    L2_L1Rel1UiCommand026,
    R,
    L2_L1TaDisc028,
    L2_L1AeDisc029,
    /*  30 */ L2_L1ArDisc030,
    L2_L1MfeDisc031,
    L2_L1TrDisc032,
    R,
    R,
    /*  35 */ L2_L1TaUa035,
    L2_L1AeUa036,
    L2_L1ArUa037,
    L2_L1MfeTrUa038,
    R,
    /*  40 */ R,
    L2_L1MfeTrFrmr041,
    R,
    R,
    R,
    /*  45 */ R,
    R,
    R,
    L2_L1AaPersistentDeactivation048,
    L2_L1EatPersistentDeactivation049,
    /*  50 */ L2_L1TaPersistentDeactivation050,
    L2_L1AePersistentDeactivation051,
    L2_L1ArPersistentDeactivation052,
    L2_L1TrPersistentDeactivation053,
    L2_L1MfePersistentDeactivation054,
    /*  55 */ R,
    L2_L3TuDlEstablishRequest056,
    L2_L3AaDlEstablishRequest057,
    L2_L3TaDlEstablishRequest058,
    L2_L3AeDlEstablishRequest059,
    /*  60 */ L2_L3MfeTrDlEstablishRequest060,
    R,
    R,
    L2_L3TaDlReleaseRequest063,
    L2_L3AeDlReleaseRequest064,
    /*  65 */ L2_L3MfeDlReleaseRequest065,
    L2_L3TrDlReleaseRequest066,
    R,
    R,
    L2_L3TuDlUnitDataRequest069,
    /*  70 */ L2_L3AaDlUnitDataRequest070,
    L2_L3EatDlUnitDataRequest071,
    L2_L3Rel1DlUnitDataRequest072,
    R,
    R,
    /*  75 */ L2_L3AeDlDataRequest075,
    L2_L3MfeTrDlDataRequest076,
    R,
    L2_MdlTuMdlAssignRequest078,
    L2_MdlAaMdlAssignRequest079,
    /*  80 */ L2_MdlEatMdlAssignRequest080,
    R,
    L2_MdlAaMdlErrorResponse082,
    L2_MdlEatMdlErrorResponse083,
    L2_MdlTaMdlErrorResponse084,
    /*  85 */ L2_MdlTaMdlRemoveRequest085,
    L2_MdlAeMdlRemoveRequest086,
    L2_MdlArMdlRemoveRequest087,
    L2_MdlMfeMdlRemoveRequest088,
    L2_MdlTrMdlRemoveRequest089,
    /*  90 */ L2_MdlTuMdlRemoveRequest090,
    R,
    L2_SelfMfeTrSetOwnReceiverBusy092,
    R,
    L2_SelfMfeTrClearOwnReceiverBusy094,
    /*  95 */ R,
    L2_SelfMfeTrAcknowledgePending096,
    R,
    L2_L1Rel2ControlFieldError098,
    L2_L1Rel3ControlFieldError099,
    /* 100 */ R,
    L2_L1Rel2InfoNotPermitted101,
    L2_L1Rel3InfoNotPermitted102,
    R,
    L2_L1Rel2IncorrectLength104,
    /* 105 */ L2_L1Rel3IncorrectLength105,
    R,
    L2_L1Rel2IFrameTooLong107,
    L2_L1Rel3IFrameTooLong108,
    R,
    /* 110 */ L2_AeTimerT200Expiry110,
    L2_ArTimerT200Expiry111,
    L2_MfeTimerT200Expiry112,
    L2_TrTimerT200Expiry113,
    R,
    /* 115 */ L2_MfeTimerT203Expiry115,
};
#undef R

// ---- shared procedures -------------------------------------------------------------------

void L2_ClearExceptionConditions(L2_CB* cb)
{
    L2_ClearPeerReceiverBusy(cb);
    L2_ClearRejectException(cb);
    L2_ClearOwnReceiverBusy(cb);
    L2_ClearAcknowledgePending(cb);
}

// Sends SABME with P = 1 and lets T200 watch for the answer in place of T203. The caller has to
// set the next state and the layer 3 flag, which decide how that answer is read.
void L2_EstablishDataLink(u8 line, L2_CB* cb)
{
    L2_ClearExceptionConditions(cb);
    cb->rc = 0;
    L2_TxUnnumberedFrame(line, cb, SABME, 1, COMMAND);
    restartT(line, cb, T200);
    stopT(line, cb, T203);
}

void L2_NRErrorRecovery(u8 line, L2_CB* cb)
{
    L2_ReInitRETB(cb);
    mdlError(line, cb, MDL_ERR_J);
    L2_EstablishDataLink(line, cb);
    L2_ClearLayer3Initiated(cb);
}

// Answers a poll with F = 1 and tells the peer whether we can receive. The reply also
// acknowledges, hence the pending mark is cleared.
L2_CB* L2_EnquiryResponse(u8 line, L2_CB* cb)
{
    L2_TxSupervisoryFrame(line, cb, L2_OwnReceiverBusy(cb) ? RNR : RR, 1, RESPONSE);
    L2_ClearAcknowledgePending(cb);
    return cb;
}

void L2_TransmitEnquiry(u8 line, L2_CB* cb)
{
    L2_TxSupervisoryFrame(line, cb, L2_OwnReceiverBusy(cb) ? RNR : RR, 1, COMMAND);
    L2_ClearAcknowledgePending(cb);
    // T200 is started with the count as it stands before the caller raises it.
    startT(line, cb, T200, cb->rc);
}

void L2_InvokeRetransmission(u8 line, L2_CB* cb, u8 nr)
{
    while (cb->vs != nr) {
        // Adding 127 modulo 128 steps back by one without going below zero: V(S) = 0 becomes 127,
        // and 5 becomes 4.
        cb->vs = (u8)((cb->vs + 127) & 0x7F);
        if (!L2_BackTrackAlongIQueue(line, cb))
            L2_Printf("L2#%d ID%d Back Tracking Error\r\n", line, cb->tei);
        L2_IFrameQueuedUp(line, cb->tei);
        // The retransmission buffer holds one frame (k = 1): one step back at most.
        break;
    }
}

u8 L2_AbleToEstablish(u8) { return 1; }

// Tests V(A) <= N(R) <= V(S) on the circle of 128 numbers by lifting values that have wrapped past
// V(A). For va = 126, nr = 1, vs = 2 it compares 126 <= 129 <= 130 and accepts. For va = 5, nr =
// 4, vs = 6, nr becomes 132, which is above 6, and is rejected. With va equal to vs only that same
// value passes.
u8 L2_Between(u8 va, u8 nr, u8 vs)
{
    u16 n = nr < va ? nr + 128 : nr;
    u16 s = vs < va ? vs + 128 : vs;
    return (va <= n && n <= s) ? 1 : 0;
}

void L2_RrRnrRejCommon1(u8 line, L2_CB* cb, const L2_FRAME_INFO* info)
{
    // A received command has C/R = 1, the reverse of what we send. With P = 1 it must be answered;
    // a response with F = 1 is an error in state 6, where no enquiry is open. With the bit clear
    // there is nothing to do.
    if (info->cr && info->pf)
        L2_EnquiryResponse(line, cb);
    else if (!info->cr && info->pf)
        mdlError(line, cb, MDL_ERR_A);
}

void L2_MfeTrICommandCommonModule(u8 line, L2_CB* cb, MAILBOX* mb, const L2_FRAME_INFO* info)
{
    // The frame is discarded and V(R) stays, so the peer has to send it again later. A poll still
    // gets its answer, an RNR. The caller goes on to use the N(R) even so.
    if (L2_OwnReceiverBusy(cb)) {
        if (info->pf) {
            L2_TxSupervisoryFrame(line, cb, RNR, 1, RESPONSE);
            L2_ClearAcknowledgePending(cb);
        }
        return;
    }
    if (info->ns == cb->vr) {
        // V(R) advances before any RR is sent, since the send call gets no N(R) of its own and has
        // cb to take it from. After 127 it returns to 0.
        cb->vr = (u8)((cb->vr + 1) & 0x7F);
        L2_ClearRejectException(cb);
        L2_SendMessageToL3(line, 0, cb->tei, mb, DL_DATA_INDICATION);
        if (info->pf) {
            L2_TxSupervisoryFrame(line, cb, RR, 1, RESPONSE);
            L2_ClearAcknowledgePending(cb);
        } else if (!L2_AcknowledgePending(cb)) {
            // Without a poll the RR is put off, so that a frame going out meanwhile can carry the
            // acknowledgement; the flag keeps a second event from being posted. It is set after
            // the post, which relies on the event being handled later: handled inside the call,
            // routine 096 would find it clear and send nothing.
            L2_SendPrimitiveToItself(line, cb->tei, L2E_ACK_PENDING, 0);
            L2_SetAcknowledgePending(cb);
        }
        return;
    }
    // One REJ is enough for a gap. With V(R) = 5, frame 6 draws a REJ and frame 7 is dropped
    // silently unless it polls; the arrival of frame 5 ends the exception.
    if (L2_RejectException(cb)) {
        if (info->pf) {
            L2_TxSupervisoryFrame(line, cb, RR, 1, RESPONSE);
            L2_ClearAcknowledgePending(cb);
        }
        return;
    }
    L2_SetRejectException(cb);
    // The REJ takes its F bit from the received P bit, so it also answers a poll.
    L2_TxSupervisoryFrame(line, cb, REJ, info->pf, RESPONSE);
    L2_ClearAcknowledgePending(cb);
}
