// IPKTS messages: building and queuing every message of the board to the main board, the
// address list that steers it, and the readers of the element lists that arrive.
//
// Send_IPKTS_Msg runs on the main thread, the ISDN threads, the DSP receive thread and the
// power-supply monitor thread: it keeps everything on its own stack and the queue layer
// locks the send. The globals it reads are bytes or aligned words of the main thread.
#include "gateway/ipkts.h"

#include <arpa/inet.h>
#include <string.h>

#include "gateway/gw_globals.h"
#include "gateway/gw_params.h"
#include "gateway/gw_startup.h"
#include "gateway/ravn_addr.h"
#include "platform/mt_print.h"
#include "platform/trace_flags.h"
#include "protocol/pt_msg_record.h"
#include "protocol/pt_msgq.h"

u8 g_blRAVNinNATEnv = 0;
u32 g_bCallIDSend = 0;

namespace {

constexpr u16 kAddrListMax = 18;
// What a type-3 record adds around its two blocks (queue header, sub-message, two lengths).
constexpr u32 kRecordOverhead = PT_MSGQ_HEADER_LEN + 12;

struct CodeName {
    u8 code;
    const char* name;
};

const CodeName kCmdNames[] = {
    {IPKTS_CMD_STATUS_REQ, "STATUS_REQ"},
    {IPKTS_CMD_RESTART, "RESTART"},
    {IPKTS_CMD_IGNORED_02, "IGNORED_02"},
    {IPKTS_CMD_IGNORED_03, "IGNORED_03"},
    {IPKTS_CMD_LED_FLASH, "LED_FLASH"},
    {IPKTS_CMD_TONE_CADENCE, "TONE_CADENCE"},
    {IPKTS_CMD_TONE_FREQUENCY, "TONE_FREQUENCY"},
    {IPKTS_CMD_BOARD_ATTR, "BOARD_ATTR"},
    {IPKTS_CMD_UPGRADE, "UPGRADE"},
    {IPKTS_CMD_IGNORED_09, "IGNORED_09"},
    {IPKTS_CMD_RAVP_INFO, "RAVP_INFO"},
    {IPKTS_CMD_POLLING, "POLLING"},
    {IPKTS_CMD_RAVP_RESTART, "RAVP_RESTART"},
    {IPKTS_CMD_CALLID_SET, "CALLID_SET"},
    {IPKTS_CMD_IGNORED_40, "IGNORED_40"},
    {IPKTS_CMD_IGNORED_41, "IGNORED_41"},
    {IPKTS_CMD_CONNECT_VOICE, "CONNECT_VOICE"},
    {IPKTS_CMD_DISCONNECT_VOICE, "DISCONNECT_VOICE"},
    {IPKTS_CMD_TONE_RING, "TONE_RING"},
    {IPKTS_CMD_SEND_TONE, "SEND_TONE"},
    {IPKTS_CMD_LINE_ATTR, "LINE_ATTR"},
    {IPKTS_CMD_DTMF, "DTMF"},
    {IPKTS_CMD_DTMF_MODE, "DTMF_MODE"},
    {IPKTS_CMD_RTP_BAND, "RTP_BAND"},
    {IPKTS_CMD_ECHO_CANCEL, "ECHO_CANCEL"},
    {IPKTS_CMD_MAC_CHANGE, "MAC_CHANGE"},
    {IPKTS_CMD_FAX_TONE_CTRL, "FAX_TONE_CTRL"},
    {IPKTS_CMD_RAVP_MAC_CHANGE, "RAVP_MAC_CHANGE"},
    {IPKTS_CMD_STAT_REQ, "STAT_REQ"},
    {IPKTS_CMD_LINE_CONTROL, "LINE_CONTROL"},
    {IPKTS_CMD_BCH_QUERY, "BCH_QUERY"},
    {IPKTS_CMD_PPP_START, "PPP_START"},
    {IPKTS_CMD_PPP_STOP, "PPP_STOP"},
    {IPKTS_CMD_PPP_DATA, "PPP_DATA"},
};

const CodeName kEvtNames[] = {
    {IPKTS_EVT_STATUS, "STATUS"},
    {IPKTS_EVT_CABINET_CHECK, "CABINET_CHECK"},
    {IPKTS_EVT_SERVICE_SWITCH, "SERVICE_SWITCH"},
    {IPKTS_EVT_POLLING, "POLLING"},
    {IPKTS_EVT_REGISTRATION, "REGISTRATION"},
    {IPKTS_EVT_FAX_TONE, "FAX_TONE"},
    {IPKTS_EVT_STAT_REPORT, "STAT_REPORT"},
    {IPKTS_EVT_LINE_STATUS, "LINE_STATUS"},
    {IPKTS_EVT_DSP_ALARM, "DSP_ALARM"},
    {IPKTS_EVT_L3_ERROR, "L3_ERROR"},
    {IPKTS_EVT_DTMF_DIGIT, "DTMF_DIGIT"},
    {IPKTS_EVT_BCH_AVAILABLE, "BCH_AVAILABLE"},
    {IPKTS_EVT_BCH_NOT_AVAILABLE, "BCH_NOT_AVAILABLE"},
    {IPKTS_EVT_PPP_DATA, "PPP_DATA"},
};

const char* lookupName(const CodeName* table, size_t n, u8 code)
{
    for (size_t i = 0; i < n; i++)
        if (table[i].code == code)
            return table[i].name;
    return "?";
}

} // namespace

void IPKTS_ReadHeader(const u8* msg, IpktsMsg* out)
{
    memcpy(out->callId, msg, 4);
    out->slot = msg[4];
    out->sender = msg[5];
    out->code = msg[6];
    out->areaLength = (u16)((msg[7] << 8) | msg[8]);
}

void IPKTS_WriteHeader(u8* msg, const IpktsMsg& h)
{
    memcpy(msg, h.callId, 4);
    msg[4] = h.slot;
    msg[5] = h.sender;
    msg[6] = h.code;
    msg[7] = (u8)(h.areaLength >> 8);
    msg[8] = (u8)h.areaLength;
}

void IPKTS_DumpMessage(const u8* msg, u32 n)
{
    char line[80 * 3 + 8];
    size_t used = 0;
    for (u32 i = 0; i < n; i++) {
        if (i % 80 == 0) {
            if (used)
                mt_putstring(line, (u32)used);
            used = 0;
            line[used++] = '\r';
            line[used++] = '\n';
        }
        static const char hex[] = "0123456789abcdef";
        line[used++] = hex[msg[i] >> 4];
        line[used++] = hex[msg[i] & 0x0F];
        line[used++] = ' ';
    }
    if (used)
        mt_putstring(line, (u32)used);
    mt_printf("**\r\n");
}

namespace {

// The destination as a bounded copy: the text may be rewritten by the main thread meanwhile.
void copyText(char* out, size_t size, const char* text)
{
    size_t i = 0;
    if (text)
        for (; i + 1 < size && text[i]; i++)
            out[i] = text[i];
    out[i] = '\0';
}

} // namespace

const char* IPKTS_CmdName(u8 code)
{
    if (code >= IPKTS_CMD_Q931_FIRST && code <= IPKTS_CMD_Q931_LAST)
        return "Q931";
    return lookupName(kCmdNames, sizeof kCmdNames / sizeof kCmdNames[0], code);
}

const char* IPKTS_EvtName(u8 code)
{
    if (code >= 0xA0 && code <= 0xB9)
        return "Q931";
    return lookupName(kEvtNames, sizeof kEvtNames / sizeof kEvtNames[0], code);
}

void MacStrtoHex(u8 out[6], const char* text)
{
    // 12 digits, upper or lower case; nothing is validated (the text comes from this board's
    // own store or from a formatted element), but the walk stops at the text's end and the
    // bytes not given are 0.
    bool ended = text == nullptr;
    for (int i = 0; i < 6; i++) {
        u8 v = 0;
        for (int j = 0; j < 2; j++) {
            char c = ended ? '\0' : text[i * 2 + j];
            if (c == '\0')
                ended = true;
            u8 d;
            if (ended)
                d = 0;
            else if (c < 'A')
                d = (u8)(c - '0');
            else if (c < 'a')
                d = (u8)(c - 'A' + 10);
            else
                d = (u8)(c - 'a' + 10);
            v = (u8)((v << 4) | (d & 0x0F));
        }
        out[i] = v;
    }
}

const u8* SearchIE(const u8* area, u8 type, u16 areaLength)
{
    if (area == nullptr)
        return nullptr;
    u32 off = 0;
    while (off < areaLength) {
        if (area[off] == type)
            return area + off;
        if (area[off] > 127) {
            off += 1;
        } else {
            if (off + 1 >= areaLength)
                break; // no length byte: the element is cut off
            off += (u32)area[off + 1] + 2;
        }
    }
    return nullptr;
}

u16 SearchIELen(const u8* area, u8 type, u16 areaLength)
{
    const u8* ie = SearchIE(area, type, areaLength);
    if (ie == nullptr)
        return 0;
    u32 off = (u32)(ie - area);
    u32 end = type > 127 ? off + 1 : (off + 1 < areaLength ? off + 2 + area[off + 1] : areaLength);
    return (u16)(end > areaLength ? areaLength : end);
}

const u8* IPKTS_GetIE(const u8* area, u16 areaLength, u8 type, u8* len)
{
    const u8* ie = SearchIE(area, type, areaLength);
    if (ie == nullptr || type > 127)
        return nullptr;
    u32 off = (u32)(ie - area);
    if (off + 2 > areaLength || off + 2 + (u32)ie[1] > areaLength)
        return nullptr;
    if (len)
        *len = ie[1];
    return ie + 2;
}

const u8* IPKTS_GetIEFixed(const u8* area, u16 areaLength, u8 type, u8 want)
{
    u8 len = 0;
    const u8* v = IPKTS_GetIE(area, areaLength, type, &len);
    return (v != nullptr && len == want) ? v : nullptr;
}

bool IPKTS_NextIE(const u8* area, u16 areaLength, u16* offset, IpktsIe* out)
{
    if (area == nullptr || offset == nullptr || out == nullptr)
        return false;
    u32 off = *offset;
    if (off + 2 > areaLength)
        return false;
    u32 len = area[off + 1];
    if (off + 2 + len > areaLength) {
        mt_printf("IPKTS element %02x at %u : length %u passes the area's end (%u)\r\n", area[off], (unsigned)off,
                  (unsigned)len, (unsigned)areaLength);
        return false;
    }
    out->type = area[off];
    out->len = (u8)len;
    out->value = area + off + 2;
    *offset = (u16)(off + 2 + len);
    return true;
}

u16 MakeAddInfo_M(u8* out, const char* destination, u16 port)
{
    char text[20];
    copyText(text, sizeof text, destination);
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1)
        return 0;
    u32 host = ntohl(a.s_addr);

    // Values in the machine's own order, as the protocol reads them.
    out[0] = PT_ADDR_IE_IP;
    out[1] = 4;
    memcpy(out + 2, &host, 4);
    out[6] = PT_ADDR_IE_PORT;
    out[7] = 2;
    memcpy(out + 8, &port, 2);
    u16 n = 10;

    // Straight to the main board's MAC only on the local network with a fixed address, and
    // never through the router (the router's MAC would be the right one there).
    if (!g_bRemoteMode && g_blUseDirectSend == 1 && !g_bDhcpMode && g_szRAVPMacAddr[0] != '\0' &&
        host != ntohl(g_dwRouterIpAddr)) {
        out[10] = PT_ADDR_IE_MAC;
        out[11] = 6;
        memcpy(out + 12, g_oRAVPMacAddr, 6);
        n = 18;
        g_bDirectSend = 1;
    }
    return n;
}

void Send_IPKTS_Msg(u32 callId, u8 code, u16 length, const u8* data, const char* destination)
{
    if (length != 0 && data == nullptr) {
        mt_printf("Send_IPKTS_Msg : Evt=%02x without its %u data bytes, dropped\r\n", code, (unsigned)length);
        return;
    }
    u16 slot = g_wSlot;
    u32 withCallId = g_bCallIDSend;
    u32 area = (u32)length + (slot ? 4u : 0u) + (withCallId ? 6u : 0u);
    u32 total = area + IPKTS_HEADER_LEN;
    bool multicast = code == IPKTS_EVT_REGISTRATION && destination == nullptr;
    char dest[20];
    copyText(dest, sizeof dest, destination);

    // The record must hold the address list and the message; a message that does not fit is
    // dropped whole rather than cut.
    if (total + kAddrListMax + kRecordOverhead > PT_MSGQ_MAX_RECORD) {
        mt_printf("Send_IPKTS_Msg : Evt=%02x of %u bytes does not fit a record, dropped\r\n", code, (unsigned)total);
        return;
    }

    u8 msg[IPKTS_MSG_MAX];
    memset(msg, 0, sizeof msg);
    IpktsMsg head;
    memcpy(head.callId, &callId, 4); // byte for byte as the main board gave it
    head.slot = g_oSlot;
    head.sender = IPKTS_SENDER_BOARD;
    head.code = code;
    head.areaLength = (u16)area;
    IPKTS_WriteHeader(msg, head);
    u32 off = IPKTS_HEADER_LEN;
    if (slot) {
        msg[off++] = IPKTS_IE_SLOT;
        msg[off++] = 2;
        msg[off++] = (u8)(slot >> 8);
        msg[off++] = (u8)slot;
    }
    if (length) {
        memcpy(msg + off, data, length);
        off += length;
    }
    if (withCallId) {
        msg[off++] = IPKTS_IE_CALLID_ELEMENT;
        msg[off++] = 4;
        memcpy(msg + off, msg, 4);
        off += 4;
    }

    i32 txq = g_atAppMainMsgQIDs[PT_MSGQ_OBJ_PROT_TX];
    if (multicast) {
        ptMsgQSendMPPPEvtMC(txq, 0, msg, (u16)total);
    } else {
        u8 addr[kAddrListMax];
        u16 addrLen = MakeAddInfo_M(addr, dest, IPKTS_PORT);
        if (addrLen == 0) {
            // An address list from a bad text would send to 255.255.255.255.
            mt_printf("Send_IPKTS_Msg : Evt=%02x without a valid destination (%s), dropped\r\n", code, dest);
            return;
        }
        ptMsgQSendType3Msg(txq, 0, MPPPEvt, PT_SUBMSG_UC_SEND, addr, addrLen, msg, (u16)total);
    }

    if (tr_bt_Flag) {
        mt_printf("[%d] Send_IPKTS_Msg : Evt=%02x, DataLen=%d, Ip=%s\r\n", (int)TimeCountInterval, code, (int)length,
                  multicast ? "" : dest);
        if (code != IPKTS_EVT_PPP_DATA)
            IPKTS_DumpMessage(msg, total);
    }
}

void GW_SendPortEvent(u8 port, u8 code, u16 length, const u8* data)
{
    if (port >= GW_MAX_PORTS || g_oBlkChannel[port] == 2)
        return;
    Send_IPKTS_Msg(gw_port(port).g_dwCallID, code, length, data, g_szRAVPIpAddr);
}
