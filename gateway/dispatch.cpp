// Dispatch of the main board's messages: one record of the application queue is checked
// (sender, kind, lengths), the command's port found by its call ID, and the command handed to
// its handler through the table below. Main thread only.
#include "gateway/dispatch.h"

#include <string.h>

#include "gateway/board_cmds.h"
#include "gateway/gw_fax.h"
#include "gateway/gw_globals.h"
#include "gateway/gw_params.h"
#include "gateway/gw_startup.h"
#include "gateway/gw_tone.h"
#include "gateway/gw_line_ctrl.h"
#include "gateway/gw_stats.h"
#include "gateway/gw_upcalls.h"
#include "gateway/gw_voice.h"
#include "gateway/ipkts.h"
#include "isdn/bchhdlc.h"
#include "isdn/layer2.h"
#include "isdn/layer3.h"
#include "platform/mt_print.h"
#include "platform/trace_flags.h"
#include "protocol/pt_msg_record.h"
#include "protocol/pt_msgq.h"

namespace {

// Compared byte for byte with the call ID as it stands in the message, so the order of these bytes
// is the order on the wire. A message carrying them goes to port 0 whatever call ID that port
// holds.
const u8 kPort0Marker[4] = {0xAA, 0xBB, 0xCC, 0xDD};

// Asked afresh for each message whose row has needsConfigured set. Until both flags are exactly 1
// such a command is dropped, not kept for later.
bool configured() { return g_bSetCallID == 1 && g_bSetCadence == 1; }

// ---- handlers ---------------------------------------------------------------------------

void hStatus(const IpktsCmdCtx&) { Status_IPKTS_Msg(); }
// The port is 0 here whatever call ID came, because Process_IPKTS_Msg skips the lookup for this
// code.
void hRestart(const IpktsCmdCtx& c) { Cmd_Restart(c.port, c.area, c.areaLen); }
// The rows with this handler are needed although it does nothing: a code without a row would reach
// layer 3 through kLayer3Row.
void hIgnore(const IpktsCmdCtx&) {}

void hLedFlash(const IpktsCmdCtx& c)
{
    // The order is the second area byte, so an area of 0 or 1 bytes would make the read below go
    // past its end.
    if (c.areaLen < 2) {
        mt_printf("IPKTS LED_FLASH [port=%d] : %u area bytes, no order byte\r\n", c.port, (unsigned)c.areaLen);
        return;
    }
    Cmd_Led_Flash(c.area[1]);
}

// No port is handed on, but the call ID must still belong to one, or the command is dropped before
// it gets here.
void hBoardAttr(const IpktsCmdCtx& c) { VEXB_SetBoardAttributes(c.areaLen, c.code); }
void hUpgrade(const IpktsCmdCtx& c) { Cmd_Upgrade(c.area, c.areaLen); }
void hRavpInfo(const IpktsCmdCtx& c) { Parse_RAVP_Info_Set(c.port, c.areaLen, c.area); }
void hPolling(const IpktsCmdCtx& c) { Cmd_Polling(c.port, c.area, c.areaLen); }
void hRavpRestart(const IpktsCmdCtx& c) { RAVP_Restart(c.port, c.area, c.areaLen); }
// Runs with port 0, since the lookup is skipped for this code too. The slot from the message
// header goes along, which no other handler here passes on.
void hCallIdSet(const IpktsCmdCtx& c) { CallID_Set_Ack(c.port, c.slot, c.area, c.areaLen); }

void hLineAttr(const IpktsCmdCtx& c)
{
    // The last argument counts from the code byte: one code byte, two length bytes and the area,
    // so an area of 10 bytes gives 13.
    VEXB_SetLineAttributes(c.port, c.areaLen, c.code, (size_t)c.areaLen + 3);
    G_link_est_start = 1;
    // B channel 1 of a line in fixed TEI mode starts the line's TEI 0, once
    if (c.port % 2 == 0) {
        u8 line = (u8)(c.port / 2);
        // The range test comes first because it guards both table reads. The flag leaves 0xFF
        // after the assignment, so a repeated attribute command for the same port does not assign
        // the TEI again.
        if (line < ISDN_MAX_LINES && g_oL2TeiMode[line] == 0 && g_oL2TeiModeFlag[line] == 0xFF) {
            L2_FixedTEIAssignment(line);
            g_oL2TeiModeFlag[line] = 0;
        }
    }
}

void hMacChange(const IpktsCmdCtx& c) { Mac_Change(c.area, c.areaLen); }
void hRavpMacChange(const IpktsCmdCtx& c) { Set_CMMac_Change(c.port, c.area, c.areaLen); }

void hBchQuery(const IpktsCmdCtx& c)
{
    // The answer goes to the asking port as one of two event codes and carries no area, hence
    // length 0 and a null pointer.
    VEXB_SendEventToRAVP(
        c.port, VEXB_BchannelIsAvailable(c.port) ? IPKTS_EVT_BCH_AVAILABLE : IPKTS_EVT_BCH_NOT_AVAILABLE, 0, nullptr);
}

// g_PPPch holds a single port for the whole board, so a start on another port replaces it.
void hPppStart(const IpktsCmdCtx& c)
{
    ppp_enable(c.port, c.areaLen, c.code);
    g_PPPch = c.port;
}

void hPppStop(const IpktsCmdCtx& c) { ppp_disable(c.port, c.areaLen, c.code); }

void hPppData(const IpktsCmdCtx& c)
{
    // An empty area has no first byte to test, and areaLen - 1 taken as size_t would wrap to a
    // huge count. With an area of 0x0123 bytes the last piece is passed as length bytes 0x01 and
    // 0x23, followed by 290 data bytes.
    if (c.areaLen < 1) {
        mt_printf("IPKTS PPP_DATA [port=%d] : empty area\r\n", c.port);
        return;
    }
    // the first area byte says whether more of the frame follows; the length counts it
    if (c.area[0] == 1)
        ppp_store_data_to_tmpbuf(c.port, c.areaLen, c.area + 1, (size_t)c.areaLen - 1);
    else
        ppp_xferdata(c.port, (u8)(c.areaLen >> 8), (u8)c.areaLen, c.area + 1, (size_t)c.areaLen - 1);
}

void hFaxTone(const IpktsCmdCtx& c) { Fax_Tone_Control(c.port, c.area, c.areaLen); }
void hConnectVoice(const IpktsCmdCtx& c) { Dev_Connect_Voice(c.port, c.area, c.areaLen); }
void hDisconnectVoice(const IpktsCmdCtx& c) { Dev_Disconnect_Voice(c.port, c.area, c.areaLen); }

// Layer 3 gets the message from its code byte on, because the shared row does not tell which code
// led here.
void hQ931(const IpktsCmdCtx& c) { VEXB_Q931CmdProcess(c.port, c.areaLen, c.code, (size_t)c.areaLen + 3); }

// Tone tables take the message from its code byte; the call commands their element area.
void hToneCadence(const IpktsCmdCtx& c) { PSTN_SetToneCadence(c.port, c.code, (u32)c.areaLen + 3); }
void hToneFrequency(const IpktsCmdCtx& c) { PSTN_SetToneFrequency(c.port, c.code, (u32)c.areaLen + 3); }
// This handler, hSendTone and hDtmf are the ones whose rows ask for configured().
void hToneRing(const IpktsCmdCtx& c) { Dev_Tone_Ring(c.port, c.area, c.areaLen); }
void hSendTone(const IpktsCmdCtx& c) { Dev_Send_Tone(c.port, c.area, c.areaLen); }
void hDtmf(const IpktsCmdCtx& c) { Dev_Dtmf_Cmd(c.port, c.area, c.areaLen); }
void hDtmfMode(const IpktsCmdCtx& c) { Set_Dtmf_Mode(c.port, c.area, c.areaLen); }
void hRtpBand(const IpktsCmdCtx& c) { Dev_Rtp_Band(c.port, c.area, c.areaLen); }
void hEchoCancel(const IpktsCmdCtx& c) { Set_Echo_Cancel(c.port, c.area, c.areaLen); }

void hStatReq(const IpktsCmdCtx& c) { Cmd_Stat_Req(c.port, c.area, c.areaLen); }
void hLineControl(const IpktsCmdCtx& c) { Cmd_Line_Control(c.port, c.area, c.areaLen); }

// Turns the handler's identifier into the row's name, so the text cannot drift from the function
// that is called.
#define ROW(code, fn, needsConfig) \
    {                              \
        code, #fn, fn, needsConfig \
    }

// Searched from the top and the first match wins, so a second row for the same code would never
// run.
const IpktsCmdRow kCmdTable[] = {
    ROW(IPKTS_CMD_STATUS_REQ, hStatus, false),
    ROW(IPKTS_CMD_RESTART, hRestart, false),
    ROW(IPKTS_CMD_IGNORED_02, hIgnore, false),
    ROW(IPKTS_CMD_IGNORED_03, hIgnore, false),
    ROW(IPKTS_CMD_LED_FLASH, hLedFlash, false),
    ROW(IPKTS_CMD_TONE_CADENCE, hToneCadence, false),
    ROW(IPKTS_CMD_TONE_FREQUENCY, hToneFrequency, false),
    ROW(IPKTS_CMD_BOARD_ATTR, hBoardAttr, false),
    ROW(IPKTS_CMD_UPGRADE, hUpgrade, false),
    ROW(IPKTS_CMD_IGNORED_09, hIgnore, false),
    ROW(IPKTS_CMD_RAVP_INFO, hRavpInfo, false),
    ROW(IPKTS_CMD_POLLING, hPolling, false),
    ROW(IPKTS_CMD_RAVP_RESTART, hRavpRestart, false),
    ROW(IPKTS_CMD_CALLID_SET, hCallIdSet, false),
    ROW(IPKTS_CMD_IGNORED_40, hIgnore, false),
    ROW(IPKTS_CMD_IGNORED_41, hIgnore, false),
    ROW(IPKTS_CMD_CONNECT_VOICE, hConnectVoice, false),
    ROW(IPKTS_CMD_DISCONNECT_VOICE, hDisconnectVoice, false),
    ROW(IPKTS_CMD_TONE_RING, hToneRing, true),
    ROW(IPKTS_CMD_SEND_TONE, hSendTone, true),
    ROW(IPKTS_CMD_LINE_ATTR, hLineAttr, false),
    ROW(IPKTS_CMD_DTMF, hDtmf, true),
    ROW(IPKTS_CMD_DTMF_MODE, hDtmfMode, false),
    ROW(IPKTS_CMD_RTP_BAND, hRtpBand, false),
    ROW(IPKTS_CMD_ECHO_CANCEL, hEchoCancel, false),
    ROW(IPKTS_CMD_MAC_CHANGE, hMacChange, false),
    ROW(IPKTS_CMD_FAX_TONE_CTRL, hFaxTone, false),
    ROW(IPKTS_CMD_RAVP_MAC_CHANGE, hRavpMacChange, false),
    ROW(IPKTS_CMD_STAT_REQ, hStatReq, false),
    ROW(IPKTS_CMD_LINE_CONTROL, hLineControl, false),
    ROW(IPKTS_CMD_BCH_QUERY, hBchQuery, false),
    ROW(IPKTS_CMD_PPP_START, hPppStart, false),
    ROW(IPKTS_CMD_PPP_STOP, hPppStop, false),
    ROW(IPKTS_CMD_PPP_DATA, hPppData, false),
};

// Q.931 messages and every code without a row go to layer 3.
const IpktsCmdRow kLayer3Row = ROW(0, hQ931, false);

#undef ROW

// The port of a command by its call ID; -1 when the call ID belongs to no port.
int portOfCallId(const u8* callId)
{
    // Tested before the ports' own call IDs, so the marker works even while port 0 has none
    // assigned.
    if (memcmp(callId, kPort0Marker, 4) == 0)
        return 0;
    u8 n = GW_Ports();
    // The bytes of g_dwCallID are compared as they lie in memory, so they must be stored in
    // message order. If two ports held the same call ID, the lower port would get the command.
    for (u8 p = 0; p < n; p++)
        if (memcmp(callId, &gw_port(p).g_dwCallID, 4) == 0)
            return p;
    return -1;
}

void traceReceived(u8 port, u8 code, u16 areaLen, const u8* msg)
{
    // These two codes stay out of the trace even when it is switched on.
    if (!tr_bt_Flag || code == IPKTS_CMD_RAVP_RESTART || code == IPKTS_CMD_PPP_DATA)
        return;
    mt_printf("\n[%d] Process_IPKTS_Msg [port=%d] : CmdEvt=%02x,len=%d\r\n", (int)TimeCountInterval, port, code,
              areaLen);
    if (code != IPKTS_CMD_CONNECT_VOICE) {
        // The dump ends with the announced area; bytes received after it are not shown.
        IPKTS_DumpMessage(msg, (u32)areaLen + IPKTS_HEADER_LEN);
        return;
    }
    // a connect carries the media keys and SPIs: the trace shows them zeroed
    static u8 copy[IPKTS_HEADER_LEN + 0x10000];
    // Only the copy is redacted, since the handler still needs the real keys from msg. The buffer
    // has room for the largest u16 area, 65535 bytes; being static it stays off the stack, but two
    // threads must not trace at once.
    memcpy(copy, msg, IPKTS_HEADER_LEN);
    GW_RedactConnectArea(msg + IPKTS_HEADER_LEN, areaLen, copy + IPKTS_HEADER_LEN);
    IPKTS_DumpMessage(copy, (u32)areaLen + IPKTS_HEADER_LEN);
}

} // namespace

// The result is never null, so callers may use the row without a test.
const IpktsCmdRow* IPKTS_LookupCmd(u8 code)
{
    for (const IpktsCmdRow& r : kCmdTable)
        if (r.code == code)
            return &r;
    return &kLayer3Row;
}

// The checks run from the outside in, each making the next read possible: queue header, sender and
// kind, parameter length, message header, area length. Only then come the port, the trace, the
// configuration gate and the handler. A message that fails a check is dropped and this function
// sends no answer.
void Process_IPKTS_Msg(const u8* record, i32 length)
{
    if (record == nullptr || length < (i32)PT_MSGQ_HEADER_LEN)
        return;
    u8 sender = 0, kind = 0;
    u16 paramLen = 0;
    ptMsgQReadHeaderAll(record, &sender, &kind, &paramLen);
    // Only main-board commands, requests and replies that the protocol's receive side passed
    // on; whatever else lands in the queue is not a main-board message.
    if (sender != PT_MSGQ_OBJ_PROT_RX || (kind != MPPPCmd && kind != MPPPReq && kind != MPPPRep))
        return;
    // Must come before ptMsgQGetParamType3, which is given the record without its length and so
    // cannot check this itself.
    if ((i32)paramLen + (i32)PT_MSGQ_HEADER_LEN > length) {
        mt_printf("Process_IPKTS_Msg : record of %d bytes announces %u, dropped\r\n", (int)length,
                  (unsigned)paramLen + PT_MSGQ_HEADER_LEN);
        return;
    }
    u8* msg = nullptr;
    u16 msgLen = 0;
    if (ptMsgQGetParamType3(record, nullptr, nullptr, nullptr, &msg, &msgLen) != 0 || msg == nullptr) {
        mt_printf("Process_IPKTS_Msg : unreadable record, dropped\r\n");
        return;
    }
    // IPKTS_ReadHeader is not told the length either, so a whole header must be there first.
    if (msgLen < IPKTS_HEADER_LEN) {
        mt_printf("Process_IPKTS_Msg : message of %u bytes has no header, dropped\r\n", (unsigned)msgLen);
        return;
    }
    IpktsMsg head;
    IPKTS_ReadHeader(msg, &head);
    u8 code = head.code;
    u16 areaLen = head.areaLength;
    // Handlers rely on this test: all areaLen bytes lie inside the received message. Extra bytes
    // behind the area are accepted and ignored. The subtraction in the trace cannot go below zero
    // after the check above.
    if ((u32)areaLen + IPKTS_HEADER_LEN > msgLen) {
        mt_printf("Process_IPKTS_Msg : CmdEvt=%02x area of %u bytes, %u received, dropped\r\n", code, (unsigned)areaLen,
                  (unsigned)(msgLen - IPKTS_HEADER_LEN));
        return;
    }

    // These three codes run as port 0 without a lookup. A command that assigns a call ID could
    // otherwise only reach a port that already had it.
    int port = 0;
    if (code != IPKTS_CMD_RESTART && code != IPKTS_CMD_RAVP_RESTART && code != IPKTS_CMD_CALLID_SET) {
        port = portOfCallId(head.callId);
        if (port < 0)
            return; // a call ID of no port of this board
    }

    // Traced ahead of the configuration test, so a command refused there still shows up.
    traceReceived((u8)port, code, areaLen, msg);

    const IpktsCmdRow* row = IPKTS_LookupCmd(code);
    if (row->needsConfigured && !configured())
        return;
    IpktsCmdCtx ctx;
    ctx.port = (u8)port;
    ctx.slot = head.slot;
    // The code byte is at offset 6 with two length bytes behind it, then the area; handlers that
    // pass the message from here therefore add 3 to areaLen.
    ctx.code = msg + 6;
    ctx.area = msg + IPKTS_HEADER_LEN;
    ctx.areaLen = areaLen;
    // The context lives on this stack frame and points into the message, so a handler that needs
    // data after it returns has to copy it.
    row->handler(ctx);
}
