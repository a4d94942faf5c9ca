// Layer 2 frame layer: the thread, the control blocks, the receive path (parser and
// router), the frame builders, the transmit slots, and the glue to layer 1, layer 3, the
// management entity and the layer 2 timers.
//
// Serialisation: the layer 2 thread owns the control blocks. The layer 1 thread resets a
// line's transmit slots; that reset and every build-and-send of a frame hold the line's slot
// lock (taken before any ring or queue leaf lock, never the other way round). The main
// thread's fixed TEI assignment writes one TEI byte and one record of the leaf-locked ring
// MDLTOL2Q; the displays read single state bytes.
#include "isdn/layer2.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "isdn/isdn_ports.h"
#include "isdn/isdn_trace.h"
#include "isdn/layer2_fsm.h"
#include "isdn/peb_task.h"
#include "platform/mt_print.h"

// One block per line, found by index, so a line carries a single TEI at a time.
L2_CB l2cb[ISDN_MAX_LINES];
// Ring of frames under construction. A slot is DEV_SLOT_BUSY only while its frame waits for the
// line's activation; a frame for an active line goes straight to the driver and leaves its slot
// free.
DEV_PEB_buf T_L1_PEB_tx_buf[ISDN_MAX_LINES][L2_TX_SLOTS];
// Rear is the slot where the next frame is built and front the frame kept for activation; equal
// values mean that none waits. Both run from 0 to 3.
u8 PebQRear[ISDN_MAX_LINES];
u8 PebQFront[ISDN_MAX_LINES];
// One bit per line, set on PH-AI and cleared on PH-DI. It decides whether L2_TxMessageToL1 writes
// a frame to the driver or keeps it.
volatile u8 L1_ActFlag;
// Shared work area of the layer 2 thread: received frames, requests from layer 3 and the
// primitives of L2_SendPrimitiveToL3 all use it. A handler that was given this mailbox must be
// done with its header fields before it sends a primitive up.
MAILBOX T_L2_MAILBOX;

// These counters rise when a record or message could not be queued and was lost.
u32 mdl_l2_queue_full_cnt;
u32 l2_mdl_queue_full_cnt;
u32 l2_itself_queue_full_cnt;
u32 l2_l3prim_queue_full_cnt;
u32 l2_l3msg_queue_full_cnt;
// Receive ring indices on this side of the line device. The ring itself lives in the driver
// (a read answers 0xFF when it is empty), so nothing here moves them.
u8 T_L1_PEB_rx_head[ISDN_MAX_LINES];
u8 T_L1_PEB_rx_tail[ISDN_MAX_LINES];

namespace {

// Recursive because the frame builders hold the lock while L2_TxMessageToL1 takes it again. A
// plain mutex would deadlock there.
std::recursive_mutex& slotLock(u8 line)
{
    static std::recursive_mutex locks[ISDN_MAX_LINES];
    return locks[line % ISDN_MAX_LINES];
}

// Indexed by the state number, so the order must follow the layer 2 states.
const char* const kConsoleText[L2_STATE_COUNT] = {
    "TEI Unassigned",         "Assign Awaiting TEI", "Establish Awaiting TEI",     "TEI Assigned",
    "Awaiting Establishment", "Awaiting Release",    "Multiple Frame Established", "Timer Recovery",
};

u8 lineCount() { return MAX_LINE_NUM < ISDN_MAX_LINES ? MAX_LINE_NUM : ISDN_MAX_LINES; }

u8 portCount() { return MAX_PORT_NUM < ISDN_MAX_LINES ? MAX_PORT_NUM : ISDN_MAX_LINES; }

// The head must be a format that takes the line and the length. length is the frame's real size
// and shown the number of bytes held in memory, so an overlong frame prints its true length with a
// shortened dump. The text is built here because ISDN_TraceVPrint stops at 255 characters.
void printFrame(const char* head, u8 line, const u8* bytes, u16 length, u16 shown)
{
    if (!ISDN_TraceL2())
        return;
    char text[48 + 2 * L2_MAX_FRAME + 4];
    int n = snprintf(text, sizeof text, head, line, length);
    for (u16 i = 0; i < shown && n + 3 < (int)sizeof text; ++i)
        n += snprintf(text + n, sizeof text - n, "%02x", bytes[i]);
    snprintf(text + n, sizeof text - n, "\r\n");
    mt_printf("%s", text);
}

void L2_TxDisplayFrame(u8 line, const DEV_PEB_buf* slot)
{
    u16 len = slot->length < DEV_DFRAME_MAX ? slot->length : DEV_DFRAME_MAX;
    printFrame("L2[%d]< [len = %d]  ", line, slot->buf, slot->length, len);
}

void L2_DisplayFrame(u8 line, const MAILBOX* mb)
{
    u16 len = mb->length < L2_MAX_FRAME ? mb->length : L2_MAX_FRAME;
    printFrame("L2[%d]> [len = %d]  ", line, mb->msg, mb->length, len);
}

// The caller must hold the line's slot lock. Only the ring state is cleared; old bytes and lengths
// stay in the buffers.
void resetSlotsLocked(u8 line)
{
    PebQFront[line] = 0;
    PebQRear[line] = 0;
    for (int i = 0; i < L2_TX_SLOTS; ++i) {
        T_L1_PEB_tx_buf[line][i].status = DEV_SLOT_FREE;
        T_L1_PEB_tx_buf[line][i].addr = 0;
    }
}

} // namespace

void L2_Printf(const char* format, ...)
{
    if (!ISDN_TraceL2())
        return;
    va_list ap;
    va_start(ap, format);
    ISDN_TraceVPrint(format, ap);
    va_end(ap);
}

void L2_PrintfLinestate(u8 line, u8 state, u8 event, u8 action)
{
    L2_Printf("chn=%d [%d,%d-%d]\r\n", line, state, event, action);
}

void L2_PrintL2() { L2_Printf("L2:"); }

void L2_PrintfWithLine(u8 line, const char* text) { L2_Printf("chn=%d%s", line, text); }

u8 L2_EnterIfCanIUsePrint() { return ISDN_TraceL2(); }

u8 L2_ExitMonPrint() { return 0; }

void L2_ConsoleOutOutputMessage(u8, const char*) {}

// ---- control blocks --------------------------------------------------------------------

L2_CB* L2_GetMyCB(u8 line, u8 tei, u8)
{
    // A TEI of 255 matches whatever the block holds; any other value must equal the block's TEI,
    // else the result is null.
    if (line >= 4)
        return nullptr;
    if (tei == 255 || l2cb[line].tei == tei)
        return &l2cb[line];
    return nullptr;
}

void L2_SetVS(L2_CB* cb, u8 v) { cb->vs = v; }
u8 L2_GetVS(L2_CB* cb) { return cb->vs; }
void L2_SetVR(L2_CB* cb, u8 v) { cb->vr = v; }
u8 L2_GetVR(L2_CB* cb) { return cb->vr; }
void L2_SetVA(L2_CB* cb, u8 v) { cb->va = v; }
u8 L2_GetVA(L2_CB* cb) { return cb->va; }
void L2_SetRC(L2_CB* cb, u8 v) { cb->rc = v; }
u8 L2_GetRC(L2_CB* cb) { return cb->rc; }
void L2_SaveTEI(L2_CB* cb, u8 tei) { cb->tei = tei; }
u8 L2_GetTEI(L2_CB* cb) { return cb->tei; }
void L2_ClearTEI(L2_CB* cb) { cb->tei = L2_NO_TEI; }
u8 L2_State(L2_CB* cb) { return cb->state; }
void L2_SetReferenceNumber(L2_CB* cb, u16 ri) { cb->ri = ri; }
u16 L2_ReferenceNumber(L2_CB* cb) { return cb->ri; }
void L2_ClearReferenceNumber(L2_CB* cb) { cb->ri = 0; }

// Generates a set, a clear and a test function for each flag, for example L2_SetRejectException,
// L2_ClearRejectException and L2_RejectException. The test returns 0 or 1, whatever the bit's
// position.
#define L2_FLAG_OPS(Name, bit)                                               \
    void L2_Set##Name(L2_CB* cb) { cb->flags = (u8)(cb->flags | (bit)); }    \
    void L2_Clear##Name(L2_CB* cb) { cb->flags = (u8)(cb->flags & ~(bit)); } \
    u8 L2_##Name(L2_CB* cb) { return (cb->flags & (bit)) ? 1 : 0; }
L2_FLAG_OPS(OwnReceiverBusy, L2F_OWN_BUSY)
L2_FLAG_OPS(PeerReceiverBusy, L2F_PEER_BUSY)
L2_FLAG_OPS(AcknowledgePending, L2F_ACK_PENDING)
L2_FLAG_OPS(RejectException, L2F_REJECT)
L2_FLAG_OPS(Layer3Initiated, L2F_L3_INITIATED)
L2_FLAG_OPS(MdlIdentityChecked, L2F_MDL_ID_CHECKED)
#undef L2_FLAG_OPS

void L2_ClearAllMdlIdentityChecked(u8 line)
{
    if (line < ISDN_MAX_LINES)
        L2_ClearMdlIdentityChecked(&l2cb[line]);
}

u8 L2_NextState(L2_CB* cb, u8 state)
{
    cb->state = state;
    if (L2_CheckAvailableToSendIFrame(cb) && COM_CheckQ(&cb->iqueue))
        L2_IFrameQueuedUp(cb->line, cb->tei);
    return 0;
}

void L2_InitCB(L2_CB* cb)
{
    cb->sapi = 0;
    cb->tei = L2_NO_TEI;
    cb->vs = cb->vr = cb->va = cb->rc = 0;
    cb->flags = 0;
    cb->ri = 0;
    // The queue must be set up before L2_NextState, which looks into it.
    L2_InitIQUE(cb);
    L2_InitRETB(cb);
    L2_NextState(cb, L2_TEI_UNASSIGNED);
}

void L2_InitializeAPortCBs(u8 line)
{
    // Set before L2_InitCB, which reaches L2_NextState and there uses cb->line.
    l2cb[line].line = line;
    L2_InitCB(&l2cb[line]);
}

void L2_InitializeControlBlocks()
{
    for (u8 line = 0; line < portCount(); ++line)
        L2_InitializeAPortCBs(line);
}

void L2_ReInitCB(L2_CB* cb)
{
    cb->tei = L2_NO_TEI;
    cb->vs = cb->vr = cb->va = cb->rc = 0;
    // Unlike L2_InitCB, this keeps the L2F_MDL_ID_CHECKED flag, and it leaves the SAPI alone.
    cb->flags = (u8)(cb->flags & L2F_MDL_ID_CHECKED);
    cb->ri = 0;
    L2_ReInitIQUE(cb);
    L2_ReInitRETB(cb);
    L2_NextState(cb, L2_TEI_UNASSIGNED);
}

void L2_ReInitializeAPortCBs(u8 line)
{
    if (line < ISDN_MAX_LINES)
        L2_ReInitCB(&l2cb[line]);
}

void L2_Initialize()
{
    L2_InitializeMgmtEntity();
    L2_InitializeControlBlocks();
    for (u8 line = 0; line < portCount(); ++line)
        L2_InitPEBTxBuffer(line);
}

// ---- transmit slots ----------------------------------------------------------------------

void L2_InitPEBTxBuffer(u8 line)
{
    if (line >= 4)
        return;
    // Layer 1's timer handlers call this from their own thread; the lock keeps the reset out of
    // the middle of a frame being built and sent.
    std::lock_guard<std::recursive_mutex> guard(slotLock(line));
    resetSlotsLocked(line);
}

// Empties the ring but saves the frame that waits for activation, moving it to slot 0. With front
// 2 and rear 3, slot 2 is copied, all slots are freed, and the copy returns with front 0 and rear
// 1.
void L2_ResetPEBTxBufferKeepPending(u8 line)
{
    if (line >= 4)
        return;
    std::lock_guard<std::recursive_mutex> guard(slotLock(line));
    u8 front = PebQFront[line];
    if (front == PebQRear[line]) {
        resetSlotsLocked(line);
        return;
    }
    // A full copy is needed because the reset frees every slot; it also brings back the busy
    // status.
    DEV_PEB_buf kept = T_L1_PEB_tx_buf[line][front];
    resetSlotsLocked(line);
    T_L1_PEB_tx_buf[line][0] = kept;
    PebQRear[line] = 1;
}

DEV_PEB_buf* L2_GetAvailablePEBTxBuffer(u8 line)
{
    // Returns the slot at rear without reserving it, so the caller must hold the slot lock until
    // the frame is sent. The mask 3 fits a ring of exactly four slots.
    return &T_L1_PEB_tx_buf[line % ISDN_MAX_LINES][PebQRear[line % ISDN_MAX_LINES] & 3];
}

DEV_PEB_buf* L2_GetPEBTxBufferFront(u8 line)
{
    DEV_PEB_buf* slot = &T_L1_PEB_tx_buf[line % ISDN_MAX_LINES][PebQFront[line % ISDN_MAX_LINES] & 3];
    return slot->status == DEV_SLOT_BUSY ? slot : nullptr;
}

u8 L2_IsL1Activated(u8 line) { return (u8)(L1_ActFlag & (1u << (line & 7))); }

u8 L2_SetL1Activated(u8 line)
{
    // Atomic, so that changing one line's bit cannot lose a change to another's.
    __atomic_or_fetch(&L1_ActFlag, (u8)(1u << (line & 7)), __ATOMIC_RELAXED);
    return 0;
}

u8 L2_ClearL1Activated(u8 line)
{
    __atomic_and_fetch(&L1_ActFlag, (u8) ~(1u << (line & 7)), __ATOMIC_RELAXED);
    return 0;
}

u8 L2_SendPrimitiveToL1(u8 line, u8 code)
{
    if (line >= 4)
        return 0;
    return BRI_FixLenEnqueue(&L2TOL1Q[line], line, code, 0, 0);
}

// On an inactive line, asks layer 1 for activation and keeps the frame just built at rear; returns
// 1 if it was kept. The caller holds the slot lock.
u8 L2_ActivateReqestAndQueueing(u8 line)
{
    if (L2_IsL1Activated(line))
        return 0;
    L2_SendPrimitiveToL1(line, PH_AR);
    // Front jumps to the new frame, so only the newest one survives until activation. With front 0
    // and rear 1, a second frame built in slot 1 gives front 1 and rear 2, and the one in slot 0
    // is never sent.
    PebQFront[line] = PebQRear[line];
    T_L1_PEB_tx_buf[line][PebQFront[line]].status = DEV_SLOT_BUSY;
    PebQRear[line] = (u8)((PebQRear[line] + 1) & 3);
    L2_Printf("chn=%d, L2_ActivateReqestAndQueueing R:%d F:%d", line, PebQRear[line], PebQFront[line]);
    return 1;
}

// The slot must be the one at rear: if the line is inactive, the queueing step keeps the rear slot
// without looking at this pointer.
void L2_TxMessageToL1(u8 line, DEV_PEB_buf* slot)
{
    if (line >= 4)
        return;
    std::lock_guard<std::recursive_mutex> guard(slotLock(line));
    if (L2_ActivateReqestAndQueueing(line))
        return;
    u16 len = slot->length;
    // A frame that is too long for the driver is dropped without a trace.
    if (len > DEV_DFRAME_MAX)
        return;
    u8 out[2 + DEV_DFRAME_MAX];
    // The driver expects the length in two bytes, high byte first: 260 becomes 1 and 4. This form
    // holds for lengths below 512.
    out[0] = len >= 256 ? 1 : 0;
    out[1] = (u8)(len & 0xFF);
    std::memcpy(out + 2, slot->buf, len);
    PEB_task_tx_data_write(PEB_WR_DFRAME, out, (size_t)len + 2, line);
}

// Sends the frame kept for activation. The caller must have set the line's active bit first,
// otherwise L2_TxMessageToL1 would only keep the frame again and repeat PH_AR.
void L2_TxSavedMessageToL1(u8 line)
{
    if (line >= 4)
        return;
    std::lock_guard<std::recursive_mutex> guard(slotLock(line));
    if (PebQFront[line] == PebQRear[line])
        return;
    L2_Printf("chn=%d, L2_TxSavedMessageToL1 R:%d F:%d", line, PebQRear[line], PebQFront[line]);
    // Rear goes back to front, which empties the ring and makes the kept slot the rear slot that
    // L2_TxMessageToL1 requires.
    PebQRear[line] = PebQFront[line];
    DEV_PEB_buf* slot = &T_L1_PEB_tx_buf[line][PebQRear[line]];
    slot->status = DEV_SLOT_FREE;
    L2_TxMessageToL1(line, slot);
}

// ---- frame builders ----------------------------------------------------------------------

void L2_TxICommand(u8 line, L2_CB* cb, u8 p, const MAILBOX* mb)
{
    if (line >= lineCount()) {
        L2_Printf("L2#%d, I_wrong port\r\n", line);
        return;
    }
    // Leaves room for two address and two control octets before the data.
    if (mb->length > DEV_DFRAME_MAX - 4)
        return;
    // Held from choosing the slot to sending it; a reset by layer 1 in between would move rear
    // away from the slot being filled.
    std::lock_guard<std::recursive_mutex> guard(slotLock(line));
    DEV_PEB_buf* slot = L2_GetAvailablePEBTxBuffer(line);
    // The C/R bit stays 0, which marks a command from the user side.
    slot->buf[0] = (u8)(cb->sapi << 2);
    // The low bit ends the address field: TEI 64 becomes 0x81.
    slot->buf[1] = (u8)(cb->tei << 1 | 1);
    // N(S) is V(S) and N(R) is V(R): with vs 5, vr 3 and p 1 the octets are 0x0A and 0x07. V(S) is
    // not advanced here; that is left to the caller.
    slot->buf[2] = (u8)(cb->vs << 1);
    slot->buf[3] = (u8)(cb->vr << 1 | (p & 1));
    std::memcpy(slot->buf + 4, mb->msg, mb->length);
    slot->length = (u16)(4 + mb->length);
    L2_TxDisplayFrame(line, slot);
    L2_TxMessageToL1(line, slot);
}

void L2_TxSupervisoryFrame(u8 line, L2_CB* cb, u8 type, u8 pf, u8 cr)
{
    if (line >= lineCount()) {
        L2_Printf("L2#%d, S_wrong port\r\n", line);
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(slotLock(line));
    DEV_PEB_buf* slot = L2_GetAvailablePEBTxBuffer(line);
    // From the user side, cr 0 makes the frame a command and cr 1 a response.
    slot->buf[0] = (u8)(cb->sapi << 2 | (cr & 1) << 1);
    slot->buf[1] = (u8)(cb->tei << 1 | 1);
    // type is the complete first control octet, for example 0x01 for RR.
    slot->buf[2] = type;
    slot->buf[3] = (u8)(cb->vr << 1 | (pf & 1));
    slot->length = 4;
    L2_TxDisplayFrame(line, slot);
    L2_TxMessageToL1(line, slot);
}

void L2_TxUnnumberedFrame(u8 line, L2_CB* cb, u8 type, u8 pf, u8 cr)
{
    if (line >= lineCount()) {
        L2_Printf("L2#%d, U_wrong port\r\n", line);
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(slotLock(line));
    DEV_PEB_buf* slot = L2_GetAvailablePEBTxBuffer(line);
    slot->buf[0] = (u8)(cb->sapi << 2 | (cr & 1) << 1);
    slot->buf[1] = (u8)(cb->tei << 1 | 1);
    // The P/F bit is bit 4 of the only control octet: SABME, 0x6F, becomes 0x7F when pf is 1.
    slot->buf[2] = (u8)(type | (pf & 1) << 4);
    slot->length = 3;
    L2_TxDisplayFrame(line, slot);
    L2_TxMessageToL1(line, slot);
}

void L2_BroadcastInformationTransfer(u8 line, u8 sapi, const MAILBOX* request)
{
    if (line >= 4)
        return;
    // Broadcast data is discarded on an inactive line; unlike the other frames it neither waits
    // for an activation nor asks for one.
    if (!L2_IsL1Activated(line)) {
        L2_Printf("chn=%d, Discard DL_UNIT_DATA_REQUEST - L1 Not actived\r\n", line);
        return;
    }
    if (request->length > DEV_DFRAME_MAX - 3)
        return;
    std::lock_guard<std::recursive_mutex> guard(slotLock(line));
    DEV_PEB_buf* slot = L2_GetAvailablePEBTxBuffer(line);
    slot->buf[0] = (u8)(sapi << 2);
    // 0xFF is the broadcast TEI 127 with the address end bit, and 0x03 is the control octet of a
    // UI frame.
    slot->buf[1] = 0xFF;
    slot->buf[2] = 0x03;
    std::memcpy(slot->buf + 3, request->msg, request->length);
    slot->length = (u16)(3 + request->length);
    L2_TxDisplayFrame(line, slot);
    L2_TxMessageToL1(line, slot);
}

void L2_TxMdlUnitDataRequest(u8 line, u16 ri, u8 type, u8 ai)
{
    if (line >= 4)
        return;
    std::lock_guard<std::recursive_mutex> guard(slotLock(line));
    DEV_PEB_buf* slot = L2_GetAvailablePEBTxBuffer(line);
    // A TEI management message: SAPI 63, TEI 127, a UI control octet, the management entity
    // identifier 0x0F, the reference number with its high byte first, the message type, and the
    // action indicator with its end bit. An ai of 127 ends the frame with 0xFF. On an inactive
    // line the frame is kept and activation requested.
    const u8 frame[8] = {0xFC, 0xFF, 0x03, 0x0F, (u8)(ri >> 8), (u8)(ri & 0xFF), type, (u8)(ai << 1 | 1)};
    std::memcpy(slot->buf, frame, sizeof frame);
    slot->length = sizeof frame;
    L2_TxDisplayFrame(line, slot);
    L2_TxMessageToL1(line, slot);
}

// ---- receive path ------------------------------------------------------------------------

u8 L2_GetCmdRespFromMsg(u8, const MAILBOX* mb) { return (mb->msg[0] >> 1) & 1; }
u8 L2_GetSAPIFromMsg(u8, const MAILBOX* mb) { return mb->msg[0] >> 2; }
u8 L2_GetTEIFromMsg(u8, const MAILBOX* mb) { return mb->msg[1] >> 1; }

u8 L2_CheckPEBRxQueue(u8 line)
{
    if (line >= ISDN_MAX_LINES)
        return 0;
    return T_L1_PEB_rx_tail[line] != T_L1_PEB_rx_head[line] ? 1 : 0;
}

// Takes one frame from the driver; returns 0 if there is none. The answer holds two length bytes,
// a status byte and the frame from byte 3 on.
u8 L2_DequeuePEBRxQueue(u8 line, MAILBOX* mb, u8* status)
{
    // Cleared, so that an answer shorter than its header says never hands on stale bytes.
    u8 buf[PEB_DFRAME_READ_MAX] = {};
    PEB_task_read(PEB_RD_DFRAME, buf, sizeof buf, line);
    if (buf[0] == 0xFF)
        return 0;
    // High byte first, as on the transmit side: 1 and 4 mean 260 bytes.
    u16 length = buf[0] ? (u16)(buf[0] * 256 + buf[1]) : buf[1];
    if (length == 0)
        return 0;
    mb->length = length;
    // Only the copy is cut. mb->length keeps the real size, by which L2_HdlcRxProcess recognises
    // an overlong frame. PEB_DFRAME_READ_MAX must be at least L2_MAX_FRAME + 3 for this copy.
    u16 copy = length < L2_MAX_FRAME ? length : L2_MAX_FRAME;
    std::memcpy(mb->msg, buf + 3, copy);
    *status = buf[2];
    return 1;
}

// Splits the address and control octets into fields and turns the frame type into a state machine
// event. The caller makes sure that at least three bytes are present.
void L2_GetFrameInformation(u8 line, MAILBOX* mb, L2_FRAME_INFO* info)
{
    u16 len = mb->length;
    info->sapi = mb->msg[0] >> 2;
    info->cr = (mb->msg[0] >> 1) & 1;
    info->tei = mb->msg[1] >> 1;
    u8 c1 = mb->msg[2];
    // A frame of three bytes has no second control octet; nothing stale is read for it.
    u8 c2 = len >= 4 ? mb->msg[3] : 0;
    info->nr = 0;
    info->ns = 0;
    info->pf = 0;
    if ((c1 & 3) == 1) {
        info->nr = c2 >> 1;
        info->pf = c2 & 1;
        // For example, 0x01 followed by 0x07 is RR with N(R) 3 and P/F 1.
        info->event = c1 == 0x01 ? L2E_RR : c1 == 0x05 ? L2E_RNR : c1 == 0x09 ? L2E_REJ : L2E_UNDEFINED_CONTROL;
        // Tested last, so that a wrong size overrides the type found above.
        if (len != 4)
            info->event = L2E_WRONG_SIZE;
    } else if ((c1 & 3) == 3) {
        info->pf = (c1 >> 4) & 1;
        // Masks out the P/F bit, so 0x7F and 0x6F both select SABME.
        u8 m = c1 & 0xEF;
        switch (m) {
        case 0x6F:
            // In frames from the network C/R 1 marks a command, so SABME needs it set, while DM
            // and UA, being responses, need it clear. Size is judged before direction.
            info->event = len != 3 ? L2E_WRONG_SIZE : !info->cr ? L2E_UNDEFINED_CONTROL : L2E_SABME;
            break;
        case 0x0F:
            info->event = len != 3 ? L2E_WRONG_SIZE : info->cr ? L2E_UNDEFINED_CONTROL : L2E_DM;
            break;
        case 0x03:
            // No size test, since a UI frame carries data of varying length.
            info->event = !info->cr ? L2E_UNDEFINED_CONTROL : L2E_UI;
            break;
        case 0x43:
            info->event = len != 3 ? L2E_WRONG_SIZE : !info->cr ? L2E_UNDEFINED_CONTROL : L2E_DISC;
            break;
        case 0x63:
            info->event = len != 3 ? L2E_WRONG_SIZE : info->cr ? L2E_UNDEFINED_CONTROL : L2E_UA;
            break;
        case 0x87:
            info->event = info->cr ? L2E_UNDEFINED_CONTROL : L2E_FRMR;
            break;
        case 0xAF:
            info->event = L2E_XID;
            break;
        default:
            info->event = L2E_UNDEFINED_CONTROL;
            break;
        }
    } else {
        if (!info->cr) {
            info->event = L2E_UNDEFINED_CONTROL;
        } else {
            info->event = L2E_I;
            info->ns = c1 >> 1;
            info->nr = c2 >> 1;
            info->pf = c2 & 1;
        }
    }
    L2_DisplayFrame(line, mb);
}

void L2_ServBroadcastUIFrame(u8 line, MAILBOX* mb, L2_FRAME_INFO* info)
{
    mb->code = DL_UNIT_DATA_INDICATION;
    mb->line = line;
    mb->sapi = info->sapi;
    mb->tei = L2_BROADCAST_TEI;
    // Three bytes are address and control only, so there is nothing to hand up.
    if (mb->length <= 3)
        return;
    if (mb->length >= L2_MAX_L3_MSG) {
        L2_Printf("chn=%d, Discard UDATA because exceed MAX frame length\r\n", line);
        return;
    }
    // Start position 3 leaves out the frame's header; layer 3 receives the bytes behind it.
    COM_AddQWithStartPos(&L2TOL3Q, mb, mb->length, 3);
}

void L2_BroadcastDataLinkProcedures(u8 line, MAILBOX* mb, L2_FRAME_INFO* info)
{
    if (info->event == L2E_UI)
        L2_ServBroadcastUIFrame(line, mb, info);
}

void L2_PointToPointDataLinkProcedure(u8 line, MAILBOX* mb, L2_FRAME_INFO* info)
{
    L2_CB* cb = &l2cb[line];
    // Other terminals on the same bus have their own TEIs; their frames stop here and never reach
    // this line's state machine.
    if (cb->tei != info->tei) {
        L2_Printf("chn=%d, TE:Received unknown TEI from L1(%d)\r\n", line, info->tei);
        return;
    }
    L2_Dispatch(line, cb, info->event, mb, info);
}

void L2_MultiflexProcedure(u8 line, MAILBOX* mb, L2_FRAME_INFO* info)
{
    // Tested before the TEI, because management frames also use the broadcast TEI and would
    // otherwise be taken for layer 3 data.
    if (info->sapi == 63) {
        L2_LayerManagementEntityProcedure(line, mb);
    } else if (info->sapi != 0) {
        L2_Printf("chn=%d, \aNot Implemented SAPI (value=%d)\r\n", line, info->sapi);
    } else if (info->tei == L2_BROADCAST_TEI) {
        L2_BroadcastDataLinkProcedures(line, mb, info);
    } else {
        L2_PointToPointDataLinkProcedure(line, mb, info);
    }
}

// Returns 1 if the driver delivered a frame, even one that is then discarded, and 0 if there was
// none.
u8 L2_HdlcRxProcess(u8 line, MAILBOX* mb)
{
    u8 status = DEV_SLOT_FREE;
    if (!L2_DequeuePEBRxQueue(line, mb, &status))
        return 0;
    L2_FRAME_INFO info{};
    if (mb->length > L2_MAX_FRAME) {
        // Parsed for its fields and the trace only; the data link treats it as an N201 error.
        L2_GetFrameInformation(line, mb, &info);
        // Set after the parser, which has filled event from the control octets.
        info.event = L2E_TOO_LONG;
        L2_Dispatch(line, &l2cb[line], info.event, mb, &info);
        return 1;
    }
    // The driver's status byte is not looked at: frames whose check failed on the line never
    // reach the ring, and a frame marked too long is longer than 264 bytes (above).
    // Too short to carry an address and a control field: the parser would read bytes of an
    // earlier frame.
    if (mb->length < 3)
        return 1;
    if ((mb->msg[2] & 1) == 0 && mb->length < 4)
        return 1; // an I frame without its second control octet
    L2_GetFrameInformation(line, mb, &info);
    L2_MultiflexProcedure(line, mb, &info);
    return 1;
}

// ---- layer 1 indications -----------------------------------------------------------------

void L2_ServL1Primitive(u8 line)
{
    // The preset 0xFF stands for "no indication" if the read stores nothing. These indications
    // come from the driver; those of the layer 1 thread arrive through L2_ServL1TaskPrimitive.
    u8 buf[4] = {0xFF, 0, 0, 0};
    PEB_task_read(PEB_RD_PRIMITIVE, buf, sizeof buf, line);
    if (buf[0] == 0xFF || buf[0] >= 4)
        return;
    u8 l = buf[0];
    switch (buf[1]) {
    case PH_AI:
        L2_Printf("chn=%d, PH-AI[PEB]\r\n", l);
        L2_FixedTEIAssignment(l);
        // Must come before the saved frame is sent, because L2_TxMessageToL1 tests this bit.
        L2_SetL1Activated(l);
        L2_TxSavedMessageToL1(l);
        break;
    case PH_DI:
        L2_Printf("chn=%d, PH-DI\r\n", l);
        // A frame still waiting is dropped with the line, so that it cannot go out at some later
        // activation.
        L2_InitPEBTxBuffer(l);
        L2_Dispatch(l, &l2cb[l], L2E_PERSISTENT_DEACT, nullptr, nullptr);
        // Cleared after the dispatch: a frame sent by the action still goes to the driver and does
        // not ask for a new activation.
        L2_ClearL1Activated(l);
        break;
    case MPH_DI:
        L2_Printf("chn=%d, MPH-DI\r\n", l);
        break;
    default:
        break;
    }
}

void L2_ServL1TaskPrimitive(u8 line)
{
    if (!BRI_CheckCmd(&L1TOL2Q[line]))
        return;
    u8 rec[4];
    BRI_Get4ByteFromHDLCQueue(&L1TOL2Q[line], rec);
    u8 l = rec[0];
    if (l >= 4)
        return;
    switch (rec[1]) {
    case PH_AI:
        L2_Printf("chn=%d, PH-AI[task]\r\n", l);
        L2_FixedTEIAssignment(l);
        L2_SetL1Activated(l);
        L2_TxSavedMessageToL1(l);
        break;
    case PH_DI:
        L2_Printf("chn=%d, PH-DI[task]\r\n", l);
        // The slots are not emptied here. L1_ToutT3 did so before it queued PH_DI, and a frame
        // kept since then still waits for its activation.
        L2_Dispatch(l, &l2cb[l], L2E_PERSISTENT_DEACT, nullptr, nullptr);
        L2_Printf("\r\n");
        L2_ClearL1Activated(l);
        break;
    case MPH_DI:
        L2_Printf("chn=%d, MPH-DI[task]\r\n", l);
        break;
    default:
        break;
    }
}

// ---- layer 3 side ------------------------------------------------------------------------

u8 L2_IsBroadCastInformationTransfer(const MAILBOX* request) { return request->tei == L2_BROADCAST_TEI ? 1 : 0; }

void L3_ExtendedPrimitiveProcess(u8 line, MAILBOX* request)
{
    if (request->code == DL_L1_BUSMODE_3)
        L2_SendPrimitiveToL1(line, L1_BUSMODE_3);
    else if (request->code == DL_L1_BUSMODE_4)
        L2_SendPrimitiveToL1(line, L1_BUSMODE_4);
}

void L2_ServLayer3Message(u8 line, MAILBOX* request)
{
    if (line >= lineCount()) {
        L2_Printf("chn=%d, unacceptable port#\r\n", line);
        return;
    }
    u8 code = request->code;
    // An accepted code is later used unchanged as the event number in L2_Dispatch, so layer 3's
    // request codes and the state machine's events share one numbering.
    if (code < 12 || code >= 30) {
        L2_Printf("chn=%d, Unknown primitive from L3 (%02d)#\r\n", line, code);
        return;
    }
    // Bus mode requests concern layer 1 only and leave before the TEI is looked at.
    if (code == DL_L1_BUSMODE_3 || code == DL_L1_BUSMODE_4) {
        L3_ExtendedPrimitiveProcess(line, request);
        return;
    }
    // Has to precede the block lookup, which would find no block with the broadcast TEI. Whatever
    // its code, such a request is sent as a UI frame.
    if (L2_IsBroadCastInformationTransfer(request)) {
        L2_BroadcastInformationTransfer(line, 0, request);
        return;
    }
    L2_CB* cb = L2_GetMyCB(line, request->tei, 0);
    if (!cb) {
        L2_Printf("chn=%d, Received unknown TEI from L3(%d)\r\n", line, request->tei);
        return;
    }
    L2_Dispatch(line, cb, code, request, nullptr);
}

u8 L2_SendPrimitiveToL3(u8 line, u8 sapi, u8 tei, u8 code)
{
    // Overwrites the shared mailbox, including its length, even if the caller is still handling a
    // message in it.
    MAILBOX* mb = &T_L2_MAILBOX;
    mb->code = code;
    mb->line = line;
    mb->carried = 0;
    mb->sapi = sapi;
    mb->tei = tei;
    mb->length = 0;
    u8 ok = COM_AddQ(&L2TOL3Q, mb, 0);
    if (!ok)
        ++l2_l3prim_queue_full_cnt;
    return ok;
}

u8 L2_SendMessageToL3(u8 line, u8 sapi, u8 tei, MAILBOX* frame, u8 code)
{
    if (frame->length >= L2_MAX_L3_MSG) {
        L2_Printf("id=%d, ID%d ERROR Inconc I_F ", line, tei);
        return 0;
    }
    frame->code = code;
    frame->line = line;
    frame->sapi = sapi;
    frame->tei = tei;
    u16 skip = code == DL_UNIT_DATA_INDICATION ? 3 : 4;
    u8 ok = COM_AddQWithStartPos(&L2TOL3Q, frame, frame->length, skip);
    if (!ok)
        ++l2_l3msg_queue_full_cnt;
    return ok;
}

// ---- management entity and itself -------------------------------------------------------

u8 L2_LMESendPrimitiveToL2(u8 line, u8 tei, u8 event, u8 code)
{
    // The line is tested first, so a bad one never indexes the queue array; it counts as a loss
    // just like a full queue.
    if (line >= 4 || !BRI_FixLenEnqueue(&MDLTOL2Q[line], line, tei, event, code)) {
        ++mdl_l2_queue_full_cnt;
        return 0;
    }
    return 1;
}

u8 MDL_SendPrimitiveToMDL(u8 line, u8 tei, u8 indication, u8 code)
{
    if (line >= 4 || !BRI_FixLenEnqueue(&MDLPRIMQ[line], line, tei, indication, code)) {
        ++l2_mdl_queue_full_cnt;
        return 0;
    }
    return 1;
}

// Defers an event: L2_Pass dispatches it later, after the running action has finished, and not
// nested inside it. The last argument is ignored and 0 is queued in its place.
u8 L2_SendPrimitiveToItself(u8 line, u8 tei, u8 event, u8)
{
    if (line >= 4 || !BRI_FixLenEnqueue(&L2TOITSELFQ[line], line, tei, event, 0)) {
        ++l2_itself_queue_full_cnt;
        return 0;
    }
    return 1;
}

void L2_ProcMdlPrimitive(u8 line, u8, u8 event)
{
    if (line >= 4)
        return;
    // The TEI is ignored on purpose of the lookup: the event reaches the line's block even while
    // that has no TEI.
    L2_Dispatch(line, &l2cb[line], event, nullptr, nullptr);
}

void L2_ProcItselfPrimitive(u8 line, u8 tei, u8 event)
{
    L2_CB* cb = L2_GetMyCB(line, tei, 0);
    // 255 would match any block in L2_GetMyCB, so it is refused here. An event queued under a TEI
    // that has since changed is dropped as well.
    if (!cb || tei == 255) {
        L2_Printf("id=%d, Critical Error: L2_ProcItselfPrimitive(%d)\r\n", line, tei);
        return;
    }
    L2_Dispatch(line, cb, event, nullptr, nullptr);
}

// ---- dispatch and timers -----------------------------------------------------------------

void L2_Dispatch(u8 line, L2_CB* cb, u8 event, MAILBOX* mb, const L2_FRAME_INFO* info)
{
    if (cb->state >= L2_STATE_COUNT || event >= L2_EVENT_COUNT)
        return;
    // The table is flat with one row of L2_EVENT_COUNT actions per state, so event 5 in state 2 is
    // entry 2 * L2_EVENT_COUNT + 5. The cell is the index of the action function.
    u8 action = L2_JumpTable[cb->state * L2_EVENT_COUNT + event];
    L2_PrintfLinestate(line, cb->state, event, action);
    // mb and info are null for timer, management and layer 1 events, and info is null for layer 3
    // requests; an action may use them only for events that bring them.
    L2_PTPDLPMessageFuncTable[action](line, cb, mb, info);
}

void L2_StartTimer(u8 line, u8 key2, u8 id, u8 extra)
{
    if (line >= portCount())
        return;
    // Deleting first makes this a restart, so the same line, key and id never run twice.
    COM_DeleteTimer(&L2_TmrBlk, line, key2, id);
    COM_AssignTimer(&L2_TmrBlk, line, key2, id, extra);
}

void L2_TimeoutManagement()
{
    COM_TIMER t;
    while (COM_GetTimerBlock(&L2_TmrBlk, &t)) {
        // The block is returned before the event is dispatched, so the action can start timers
        // again; t is a copy.
        COM_MoveToTimerPoolFromTOutQ(&L2_TmrBlk);
        if (t.key1 >= portCount()) {
            L2_Printf("L2#t.id=%d, Unknown port\r\n", t.key1);
            continue;
        }
        u8 event;
        if (t.id == T200) {
            event = L2E_T200_EXPIRY;
        } else if (t.id == T203) {
            event = L2E_T203_EXPIRY;
        } else if (t.id == T201 || t.id == T202) {
            L2_MdlTimeoutManagement(&t);
            // A management timer ends this round; timers that expired behind it wait for the next
            // call, which L2_Pass makes for each line.
            return;
        } else {
            continue;
        }
        L2_CB* cb = &l2cb[t.key1];
        // key2 is the TEI under which the timer was started. If the block has another one by now,
        // the expiry belongs to the old link and is ignored.
        if (cb->tei != t.key2) {
            L2_Printf("timerb.id=%d, Unknown TEI Timeout\r\n", t.key1);
            continue;
        }
        L2_Printf("timerb.tid=%d, TEI :%d Timeout\n", t.id, t.key2);
        L2_Dispatch(t.key1, cb, event, nullptr, nullptr);
    }
}

// ---- the thread --------------------------------------------------------------------------

void L2_Pass()
{
    u8 rec[4];
    for (u8 line = 0; line < lineCount(); ++line) {
        // Each queue gives up at most one record per line and pass, so one busy line cannot hold
        // up the others.
        if (BRI_CheckCmd(&MDLTOL2Q[line])) {
            BRI_Get4ByteFromHDLCQueue(&MDLTOL2Q[line], rec);
            L2_ProcMdlPrimitive(rec[0], rec[1], rec[2]);
        }
        if (BRI_CheckCmd(&MDLPRIMQ[line])) {
            BRI_Get4ByteFromHDLCQueue(&MDLPRIMQ[line], rec);
            L2_MdlProcessL2Primitive(rec[0], rec[1], rec[2], rec[3]);
        }
        // Received frames and layer 3 requests share T_L2_MAILBOX, so this frame must be fully
        // handled, or copied to a queue, before the layer 3 step further down overwrites it.
        L2_HdlcRxProcess(line, &T_L2_MAILBOX);
        L2_TimeoutManagement();
        // Comes after reception and timeouts, and so sees the states they leave behind.
        if (L2_CheckIQueue())
            L2_IQueueUpService();
        L2_ServL1Primitive(line);
        L2_ServL1TaskPrimitive(line);
        // The line is taken from the message itself, and L2_ServLayer3Message checks it before
        // use.
        if (COM_CheckQ(&L3TOL2Q[line]) && COM_DeleteQ(&L3TOL2Q[line], &T_L2_MAILBOX))
            L2_ServLayer3Message(T_L2_MAILBOX.line, &T_L2_MAILBOX);
        if (BRI_CheckCmd(&L2TOITSELFQ[line])) {
            BRI_Get4ByteFromHDLCQueue(&L2TOITSELFQ[line], rec);
            L2_ProcItselfPrimitive(rec[0], rec[1], rec[2]);
        }
    }
}

void* _lapd_2(void*)
{
    L2_Initialize();
    // Must follow L2_Initialize, which sets every TEI to L2_NO_TEI and would wipe one assigned
    // earlier.
    L2_InitFixedTEI();
    for (;;) {
        if (!ISDN_Downloading())
            L2_Pass();
        // With one frame read per line and pass, this pause also limits how fast a line's received
        // frames are taken over.
        ISDN_SleepNs(10000000L);
    }
    return nullptr;
}

// ---- displays ----------------------------------------------------------------------------

void mnt_DisplayLayer2State()
{
    for (u8 i = 0; i < lineCount(); ++i) {
        // Copied once, because the layer 2 thread may change the state between the range test and
        // the lookup.
        u8 s = l2cb[i].state;
        mt_printf("Port %d : %s\r\n", i + 1, s < L2_STATE_COUNT ? kConsoleText[s] : "Invalid State");
    }
}

// Appends to buffer, which must already hold a terminated string. A line adds up to 9 + 26 + 4 =
// 39 characters for a one-digit port; the caller provides the room.
void LAYER2_GetState(char* buffer)
{
    for (u8 i = 0; i < lineCount(); ++i) {
        char scratch[16];
        snprintf(scratch, sizeof scratch, "Port %d : ", i + 1);
        strcat(buffer, scratch);
        u8 s = l2cb[i].state;
        strcat(buffer, s < L2_STATE_COUNT ? kConsoleText[s] : "Invalid State");
        strcat(buffer, "<BR>");
    }
}
