// TEI management of layer 2 (the user side's layer management entity, SAPI 63).
//
// Everything runs on the layer 2 thread except L2_FixedTEIAssignment, which the main thread
// also calls for the main board's line attributes; it writes one TEI byte and one record of
// the leaf-locked ring MDLTOL2Q.
#include <cstring>

#include "isdn/isdn_ports.h"
#include "isdn/isdn_trace.h"
#include "isdn/layer2.h"
#include "isdn/layer2_fsm.h"
#include "platform/mt_print.h"

// Obtains, checks and gives up the TEI of each line. Management frames enter through
// L2_LayerManagementEntityProcedure, indications of the link state machine through
// L2_MdlProcessL2Primitive and T202 expiries through L2_MdlTimeoutManagement; results go back to
// layer 2 as MDL primitives. An automatic line asks the network for a TEI and accepts only an
// answer with the reference number it stored, while a fixed line assigns itself a TEI at once.
// This table selects between the two: 0 is fixed, 1 automatic, and 0xFF not configured yet.
volatile u8 g_oL2TeiMode[ISDN_MAX_LINES] = {0xFF, 0xFF, 0xFF, 0xFF};

namespace {

Mgmt_Entity g_mgmt[ISDN_MAX_LINES];
u8 L2_TeiRemoval = 0xFF;

// TEI management message types.
constexpr u8 ID_REQUEST = 1, ID_ASSIGNED = 2, ID_DENIED = 3, ID_CHECK_REQUEST = 4, ID_CHECK_RESPONSE = 5, ID_REMOVE = 6,
             ID_VERIFY = 7;
constexpr u8 TEI_MGMT_FRAME = 8; // bytes of a TEI management frame

// The smaller of the two limits, so loops over the board's lines cannot index past the per-line
// tables.
u8 lineCount() { return MAX_LINE_NUM < ISDN_MAX_LINES ? MAX_LINE_NUM : ISDN_MAX_LINES; }

// The reference number is stored in the control block because the answer is matched against it.
// T202 runs under key 0 and carries in its extra value how many requests went out before this one,
// which L2_MgmtT202Out counts on. The trace format must take a line and a reference number, in
// that order.
void sendIdRequest(u8 line, L2_CB* cb, u8 tries, const char* trace)
{
    u16 ri = L2_GenerateReferenceNumber(line);
    L2_SetReferenceNumber(cb, ri);
    L2_TxMdlUnitDataRequest(line, ri, ID_REQUEST, L2_BROADCAST_TEI);
    L2_StartTimer(line, 0, T202, tries);
    L2_Printf(trace, line, ri);
}

void L2_TE_IdentityAssignedProcess(u8 line, L2_CB* cb, const MAILBOX* mb)
{
    // An answer to an earlier request, or one meant for another terminal on the bus, carries a
    // different number and is ignored.
    if (L2_GetReferenceNumberFromMB(mb) != cb->ri)
        return;
    u8 ai = mb->msg[7] >> 1;
    // Byte 7 holds the TEI above an extension bit: 0x81 gives 64 and 0xFD gives 126, the ends of
    // the automatic range, while 0xFF gives the broadcast value 127. A value outside the range
    // leaves T202 running, so the request is repeated at its expiry.
    if (ai < 64 || ai > 126) {
        L2_Printf("chn= %d MDL Unknown LME Identifier(%02d)\r\n", line, mb->msg[3]);
        return;
    }
    COM_DeleteTimer(&L2_TmrBlk, line, 0, T202);
    L2_ClearReferenceNumber(cb);
    // Saved ahead of the primitive, so that the control block already has the TEI when layer 2
    // handles the assignment.
    L2_SaveTEI(cb, ai);
    L2_LMESendPrimitiveToL2(line, ai, MDL_ASSIGN_REQUEST, 0);
    L2_Printf("chn =%d ID ASSIGNED:%d\r\n", line, ai);
}

void L2_TE_IdentityDeniedProcess(u8 line, L2_CB* cb, const MAILBOX* mb)
{
    if (L2_GetReferenceNumberFromMB(mb) != cb->ri)
        return;
    if ((mb->msg[7] >> 1) == L2_BROADCAST_TEI)
        L2_Printf("chn=%d MDL No TEI value available\r\n", line);
    // T202 is not stopped here, so its expiry still sends the next request, with a new reference
    // number, until the three tries are used up.
    L2_ClearReferenceNumber(cb);
}

bool addressedToUs(const L2_CB* cb, u8 ai)
{
    // The broadcast value addresses every terminal, otherwise the TEI must be our own.
    if (ai != L2_BROADCAST_TEI && ai != cb->tei)
        return false;
    return cb->state >= L2_TEI_ASSIGNED; // no TEI in use in states 0 to 2
}

void L2_TE_IdentityCheckRequestProcess(u8 line, L2_CB* cb, const MAILBOX* mb)
{
    if (!addressedToUs(cb, mb->msg[7] >> 1))
        return;
    u16 ri = L2_GenerateReferenceNumber(line);
    L2_SetReferenceNumber(cb, ri);
    L2_TxMdlUnitDataRequest(line, ri, ID_CHECK_RESPONSE, cb->tei);
    L2_Printf("chn=%d ID CHECK RESPONSE:%d\r\n", line, cb->tei);
}

void L2_TE_IdentityRemoveProcess(u8 line, L2_CB* cb, const MAILBOX* mb)
{
    if (!addressedToUs(cb, mb->msg[7] >> 1))
        return;
    // Served at once rather than queued for the next pass: until then the block would keep
    // the removed TEI, and a layer 3 request of this same pass would go out on it with the
    // old link's sequence numbers. A network that restarts removes every TEI just as the
    // main board may be ordering a call.
    L2_Dispatch(line, cb, MDL_REMOVE_REQUEST, nullptr, nullptr);
}

// Reads bytes 3 to 7 of the frame without a length test; the caller has already made sure that
// eight bytes are there. The line must be a valid index of l2cb.
void L2_TE_MDLMessageProcess(u8 line, MAILBOX* mb)
{
    L2_CB* cb = &l2cb[line];
    if (mb->msg[3] != 0x0F) {
        L2_Printf("chn=%d, User:MDL Unknown LME Identifier(%02d)\r\n", line, mb->msg[3]);
        return;
    }
    u8 type = mb->msg[6];
    switch (type) {
    // These three types go from the user to the network, so on this side they are only logged.
    case ID_REQUEST:
    case ID_CHECK_RESPONSE:
    case ID_VERIFY:
        L2_Printf("chn=%d, User:MDL Incompatable message type(%02d)\r\n", line, type);
        break;
    case ID_ASSIGNED:
        L2_TE_IdentityAssignedProcess(line, cb, mb);
        break;
    case ID_DENIED:
        L2_TE_IdentityDeniedProcess(line, cb, mb);
        break;
    case ID_CHECK_REQUEST:
        L2_TE_IdentityCheckRequestProcess(line, cb, mb);
        break;
    case ID_REMOVE:
        L2_TE_IdentityRemoveProcess(line, cb, mb);
        break;
    default:
        break;
    }
}

// The second key tells the two uses of T202 apart: 0 for identity requests, 2 for verify. Requests
// start with extra 0, the first two expiries repeat them with 1 and 2, and the third reports
// MDL_ERROR_RESPONSE, so three requests go out in all. A verify is repeated once, then reported in
// the same way.
void L2_MgmtT202Out(const COM_TIMER* entry)
{
    u8 line = entry->key1;
    L2_CB* cb = &l2cb[line];
    if (entry->key2 == 0) {
        u8 sent = (u8)(entry->extra + 1);
        if (sent < 3) {
            sendIdRequest(line, cb, sent, "chn= %d, ID REQUEST:%X\r\n");
        } else {
            L2_LMESendPrimitiveToL2(line, 255, MDL_ERROR_RESPONSE, 0);
            L2_ClearReferenceNumber(cb);
        }
    } else if (entry->key2 == 2) {
        if (entry->extra == 0) {
            L2_TxMdlUnitDataRequest(line, 0, ID_VERIFY, cb->tei);
            L2_StartTimer(line, 2, T202, 1);
            L2_Printf("chn=%d, ID VERIFY:%d\r\n", line, cb->tei);
        } else {
            L2_LMESendPrimitiveToL2(line, 255, MDL_ERROR_RESPONSE, 0);
        }
    }
}

} // namespace

// Sleeps 50 ms, once, on a line that is still unconfigured, which holds up the calling thread. If
// the mode is still 0xFF afterwards, that value is returned, and being nonzero it makes callers
// treat the line as automatic. Lines from 4 on count as automatic without a look at the table.
u8 L2_IS_AutoTEIMode(u8 line)
{
    if (line >= 4)
        return 1;
    u8 mode = g_oL2TeiMode[line];
    if (mode == 0xFF) {
        ISDN_SleepNs(50000000L); // not configured yet: the main board has not told us
        mode = g_oL2TeiMode[line];
    }
    return mode;
}

u8 L2_GetFixedTEIValue(u8) { return 0; }

// Returns 1 only when the TEI was assigned; an automatic line is left untouched. The TEI is saved
// before the primitive is sent, as for one assigned by the network.
u8 L2_FixedTEIAssignment(u8 line)
{
    if (line >= 4 || L2_IS_AutoTEIMode(line))
        return 0;
    L2_SaveTEI(&l2cb[line], L2_GetFixedTEIValue(line));
    L2_LMESendPrimitiveToL2(line, 0, MDL_ASSIGN_REQUEST, 0);
    mt_printf("L2_FixedTEIAssignment \r\n");
    return 1;
}

// Each unconfigured line adds the 50 ms wait of L2_IS_AutoTEIMode, so four of them take about 200
// ms.
void L2_InitFixedTEI()
{
    for (u8 line = 0; line < lineCount(); ++line)
        L2_FixedTEIAssignment(line);
}

void L2_InitTEIAllocTable()
{
    for (u8 line = 0; line < lineCount(); ++line)
        L2_InitPortTEIAllocTable(&g_mgmt[line]);
}

void L2_InitCheckRequest()
{
    for (u8 line = 0; line < lineCount(); ++line)
        L2_ResetMgmtCheckRequest(&g_mgmt[line]);
}

void L2_InitCurTei()
{
    for (u8 line = 0; line < lineCount(); ++line)
        g_mgmt[line].curTei = 64;
}

void L2_InitializeMgmtEntity()
{
    L2_InitTEIAllocTable();
    L2_InitCheckRequest();
    L2_InitCurTei();
}

u16 L2_GenerateReferenceNumber(u8 line) { return (u16)((line | ((TIME_TICK_10ms & 0xFFFF) * 8)) & 0xFFFF); }

// High byte first: bytes 0x12 and 0x34 give 0x1234.
u16 L2_GetReferenceNumberFromMB(const MAILBOX* mb) { return (u16)(mb->msg[4] * 256 + mb->msg[5]); }

void L2_LayerManagementEntityProcedure(u8 line, MAILBOX* mb)
{
    if (mb->length < TEI_MGMT_FRAME)
        return; // too short to hold Ri, type and Ai
    L2_TE_MDLMessageProcess(line, mb);
}

// Automatic lines start with a try count of 0 and get their TEI later, from the network's answer;
// fixed lines are assigned before this returns.
void L2_TE_MdlAssignIndicationProcedure(u8 line)
{
    if (line >= 4)
        return;
    if (L2_IS_AutoTEIMode(line)) {
        sendIdRequest(line, &l2cb[line], 0, "chn=%d, ID REQUEST:%X\r\n");
        return;
    }
    L2_FixedTEIAssignment(line);
    mt_printf("L2_TE_MdlAssignIndicationProcedure \r\n");
}

// Passes the removal on as a primitive, unlike a remove order from the network, which is
// dispatched on the spot. A line without a TEI has nothing to remove.
void L2_TE_MdlRemoveIndicationProcedure(u8 line)
{
    if (line >= 4)
        return;
    L2_CB* cb = &l2cb[line];
    if (cb->state >= L2_TEI_ASSIGNED)
        L2_LMESendPrimitiveToL2(line, cb->tei, MDL_REMOVE_REQUEST, 0);
}

void L2_MdlErrorIndicationProcedure(u8 line, u8 tei, u8 code)
{
    if (code == MDL_ERR_NONE)
        return;
    // These four codes cost an automatic line its TEI; on a fixed line they are only logged. The
    // mode is tested last, so its possible 50 ms wait is met only for these codes.
    if ((code == MDL_ERR_C || code == MDL_ERR_D || code == MDL_ERR_G || code == MDL_ERR_H) && L2_IS_AutoTEIMode(line))
        L2_TE_MdlRemoveIndicationProcedure(line);
    L2_PrintfL2_MdlErrorString(line, tei, code);
}

void L2_MdlProcessL2Primitive(u8 line, u8 tei, u8 indication, u8 code)
{
    switch (indication) {
    case MDL_ASSIGN_INDICATION:
        L2_TE_MdlAssignIndicationProcedure(line);
        break;
    case MDL_ERROR_INDICATION:
        L2_MdlErrorIndicationProcedure(line, tei, code);
        break;
    case MDL_REMOVE_INDICATION:
        L2_TE_MdlRemoveIndicationProcedure(line);
        break;
    default:
        break;
    }
}

void L2_MdlTimeoutManagement(const COM_TIMER* entry)
{
    if (entry->id == T202)
        L2_MgmtT202Out(entry);
    else
        L2_Printf("chn=%d, Illigal Timer(%d) Expired\r\n", entry->key1, entry->id);
}

// Starts the verify under timer key 2 with extra 0, which lets L2_MgmtT202Out repeat it once. The
// reference number sent is 0, and the stored one is left alone.
void L2_MdlTeiIdentityVerifyProcedure(u8 line)
{
    if (line >= 4)
        return;
    L2_CB* cb = &l2cb[line];
    L2_TxMdlUnitDataRequest(line, 0, ID_VERIFY, cb->tei);
    L2_StartTimer(line, 2, T202, 0);
    L2_Printf("chn=%d, ID VERIFY:%d\r\n", line, cb->tei);
}

u8 L2_RemoveTEIOnErrorIndication(u8 line) { return (u8)(L2_TeiRemoval & (1u << (line & 7))); }

void L2_PrintfL2_MdlErrorString(u8 line, u8 tei, u8 code)
{
    // The code indexes a table of texts, so values from 16 on print an empty text instead.
    L2_Printf("chn=%d TEI:%d-%s]\r\n", line, tei, code < 16 ? L2_MdlErrorString[code] : "");
}

// Maintenance hooks (nothing in the board calls them).
void L2_MonProcessIdRequest(u8 line)
{
    if (line < (MAX_PORT_NUM < ISDN_MAX_LINES ? MAX_PORT_NUM : ISDN_MAX_LINES))
        L2_TE_MdlAssignIndicationProcedure(line);
}

// Does nothing, so the verify command of L2_MonitorIdCommand has no effect.
void L2_MonProcessIdVerify(u8, u8) {}

void L2_MonitorIdCommand(u8 line, u8 type, u8 tei)
{
    if (type == ID_REQUEST)
        L2_MonProcessIdRequest(line);
    else if (type == ID_VERIFY)
        L2_MonProcessIdVerify(line, tei);
}

// ---- management entity record ----------------------------------------------------------

Mgmt_Entity* L2_GetMyMMS(u8 line) { return &g_mgmt[line % ISDN_MAX_LINES]; }
// Bit 0 of flags marks a check request and bit 2 a check response; each setter changes its own bit
// and keeps the others.
void L2_SetMgmtCheckRequest(Mgmt_Entity* m) { m->flags = (u8)(m->flags | 0x01); }
void L2_ResetMgmtCheckRequest(Mgmt_Entity* m) { m->flags = (u8)(m->flags & ~0x01); }
u8 L2_MgmtCheckRequest(Mgmt_Entity* m) { return (m->flags & 0x01) ? 1 : 0; }
void L2_SetMgmtCheckResponse(Mgmt_Entity* m) { m->flags = (u8)(m->flags | 0x04); }
void L2_ResetMgmtCheckResponse(Mgmt_Entity* m) { m->flags = (u8)(m->flags & ~0x04); }
u8 L2_MgmtCheckResponse(Mgmt_Entity* m) { return (m->flags & 0x04) ? 1 : 0; }
void L2_SetMgmtCheckTei(Mgmt_Entity* m, u8 tei) { m->checkTei = tei; }
// 0xFF cannot be a TEI, which has seven bits, so it can stand for no value.
void L2_ResetMgmtCheckTei(Mgmt_Entity* m) { m->checkTei = 0xFF; }
u8 L2_MgmtCheckTei(Mgmt_Entity* m) { return m->checkTei; }

// Returns the current value and then steps it through 64 to 126: after 126 is handed out the next
// call gives 64 again.
u8 L2_MgmtCurTei(Mgmt_Entity* m)
{
    u8 tei = m->curTei;
    m->curTei = (u8)(tei >= 126 ? 64 : tei + 1);
    return tei;
}

void L2_InitPortTEIAllocTable(Mgmt_Entity* m) { std::memset(m->teiTable, 0xFF, sizeof m->teiTable); }
