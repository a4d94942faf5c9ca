// IPKTS messages to and from the main board, registration and polling, and the dispatch of
// the main board's commands.
#ifndef VEXA_GATEWAY_IPKTS_H
#define VEXA_GATEWAY_IPKTS_H

#include "platform/types.h"

#define IPKTS_PORT 5588              // the main board's protocol port
#define IPKTS_REG_CALLID 0xFEFEFEFEu // call identifier of registrations and unset ports

#include <cstring>

#include "gateway/gw_globals.h"
#include "gateway/gw_port.h"

// A u32 kept in network order as its four wire bytes (element values of addresses).
inline u32 IPKTS_GetNet32(const u8* p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}
inline void IPKTS_PutNet32(u8* p, u32 netOrder) { memcpy(p, &netOrder, 4); }

extern u8 g_blRAVNinNATEnv; // the main board itself sits behind a NAT

// Messages.
void Send_IPKTS_Msg(u32 callId, u8 code, u16 length, const u8* data, const char* destination);
void MacStrtoHex(u8 out[6], const char* text);
const u8* SearchIE(const u8* area, u8 type, u16 areaLength);

// Registration and polling.
void Process_VexaRegIPKTS();
void Reg_IPKTS_Msg(u8 unicast, u8 startPoint);
void Multicast_Membership_Drop_Add(u32 group);
void Polling_Ack(u8 port);
void Polling_Event();

// Dispatch of one record of the application queue (a main-board message in block 2).
void Process_IPKTS_Msg(const u8* record, i32 length);

// ---- message layout -----------------------------------------------------------------------
//
// Header: call ID (4 bytes, opaque), slot, 2 (every message the board sends), code, length of
// the element area (big-endian); then the elements. An element is type, length, value; a type
// above 127 is a single byte (only SearchIE knows that).

#define IPKTS_HEADER_LEN 9
#define IPKTS_MSG_MAX 1024   // largest message in either direction
#define IPKTS_SENDER_BOARD 2 // byte 5 of every message the board sends

// The header of a message in either direction, as read from and written to its 9 bytes
// (IPKTS_ReadHeader, IPKTS_WriteHeader); the element area follows it.
struct IpktsMsg {
    u8 callId[4];   // opaque: the board sends a port's call ID byte for byte as it came
    u8 slot;        // on send g_oSlot; on receive the main board's slot of the message
    u8 sender;      // IPKTS_SENDER_BOARD in every message the board sends
    u8 code;        // IpktsCmdEvt
    u16 areaLength; // big-endian on the wire
};

// msg holds at least IPKTS_HEADER_LEN bytes.
void IPKTS_ReadHeader(const u8* msg, IpktsMsg* out);
void IPKTS_WriteHeader(u8* msg, const IpktsMsg& h);

// The code set: commands of the main board and events of the board share one byte.
enum IpktsCmdEvt : u8 {
    // commands (main board to board)
    IPKTS_CMD_STATUS_REQ = 0x00,
    IPKTS_CMD_RESTART = 0x01,
    IPKTS_CMD_IGNORED_02 = 0x02,
    IPKTS_CMD_IGNORED_03 = 0x03,
    IPKTS_CMD_LED_FLASH = 0x04,
    IPKTS_CMD_TONE_CADENCE = 0x05,
    IPKTS_CMD_TONE_FREQUENCY = 0x06,
    IPKTS_CMD_BOARD_ATTR = 0x07,
    IPKTS_CMD_UPGRADE = 0x08,
    IPKTS_CMD_IGNORED_09 = 0x09,
    IPKTS_CMD_RAVP_INFO = 0x0A,
    IPKTS_CMD_POLLING = 0x1D,
    IPKTS_CMD_RAVP_RESTART = 0x1E,
    IPKTS_CMD_CALLID_SET = 0x1F,
    IPKTS_CMD_IGNORED_40 = 0x40,
    IPKTS_CMD_IGNORED_41 = 0x41,
    IPKTS_CMD_CONNECT_VOICE = 0x42,
    IPKTS_CMD_DISCONNECT_VOICE = 0x43,
    IPKTS_CMD_TONE_RING = 0x44,
    IPKTS_CMD_SEND_TONE = 0x45,
    IPKTS_CMD_LINE_ATTR = 0x46,
    IPKTS_CMD_DTMF = 0x47,
    IPKTS_CMD_DTMF_MODE = 0x48,
    IPKTS_CMD_RTP_BAND = 0x49,
    IPKTS_CMD_ECHO_CANCEL = 0x4D,
    IPKTS_CMD_MAC_CHANGE = 0x56,
    IPKTS_CMD_FAX_TONE_CTRL = 0x60,
    IPKTS_CMD_RAVP_MAC_CHANGE = 0x70,
    IPKTS_CMD_STAT_REQ = 0x90,
    IPKTS_CMD_LINE_CONTROL = 0x91,
    IPKTS_CMD_Q931_FIRST = 0xA0,
    IPKTS_CMD_Q931_LAST = 0xB9,
    IPKTS_CMD_BCH_QUERY = 0xBB,
    IPKTS_CMD_PPP_START = 0xBE,
    IPKTS_CMD_PPP_STOP = 0xBF,
    IPKTS_CMD_PPP_DATA = 0xC0,

    // events (board to main board)
    IPKTS_EVT_STATUS = 0x00,
    IPKTS_EVT_CABINET_CHECK = 0x01,
    IPKTS_EVT_SERVICE_SWITCH = 0x07,
    IPKTS_EVT_POLLING = 0x1D,
    IPKTS_EVT_REGISTRATION = 0x1F,
    IPKTS_EVT_FAX_TONE = 0x4A,
    IPKTS_EVT_STAT_REPORT = 0x90,
    IPKTS_EVT_LINE_STATUS = 0x91,
    IPKTS_EVT_DSP_ALARM = 0x92,
    IPKTS_EVT_L3_ERROR = 0xBA,
    IPKTS_EVT_DTMF_DIGIT = 0xBB,
    IPKTS_EVT_BCH_AVAILABLE = 0xBC,
    IPKTS_EVT_BCH_NOT_AVAILABLE = 0xBD,
    IPKTS_EVT_PPP_DATA = 0xC0,
};

// Element types of the board-level messages.
enum IpktsIeType : u8 {
    IPKTS_IE_MAC = 0x01,
    IPKTS_IE_IP = 0x02,
    UXT_IE_CALL_ID = 0x03,
    IPKTS_IE_PRIV_NETMASK = 0x04,
    IPKTS_IE_PRIV_NET = 0x05,
    IPKTS_IE_MODULE_TYPE = 0x06,
    IPKTS_IE_UDP_PORT = 0x07,
    IPKTS_IE_PORT_COUNT = 0x08,
    IPKTS_IE_RAVN_NAT = 0x09,
    IPKTS_IE_SW_VERSION = 0x0C,
    IPKTS_IE_LOCAL_FLAGS = 0x0E,
    IPKTS_IE_NATION = 0x12,
    IPKTS_IE_RTP_PORTS = 0x17,
    IPKTS_IE_RTCP_PORTS = 0x18,
    IPKTS_IE_TONE_LEVELS = 0x19,
    IPKTS_IE_BASE_CODEC = 0x1B,
    IPKTS_IE_DATE_TIME = 0x1D,
    IPKTS_IE_RAVP_MAC = 0x23,
    IPKTS_IE_RAVP_IP = 0x24,
    IPKTS_IE_RAVP_NETMASK = 0x26,
    UXT_IE_DTMF_SEND = 0x28,
    IPKTS_IE_RESET_COUNT = 0x2B,
    IPKTS_IE_PACKETIZATION = 0x2C,
    IPKTS_IE_ADDRESSED_BY = 0x2D,
    IPKTS_IE_DTMF_LEVELS = 0x2F,
    IPKTS_IE_START_POINT = 0x32,
    IPKTS_IE_DEFAULT_ADDR = 0x33,
    IPKTS_IE_SW_DATE = 0x37,
    IPKTS_IE_GATEWAY = 0x38,
    IPKTS_IE_TEI_MODE = 0x3D,
    IPKTS_IE_REMOTE_MODE = 0x3F,
    IPKTS_IE_43 = 0x43,
    IPKTS_IE_CODEC_PACKETIZATION = 0x47,
    IPKTS_IE_SLOT = 0x48,
    IPKTS_IE_MAC_RANGE = 0x49,
    IPKTS_IE_MAPPED_IP = 0x4C,
    IPKTS_IE_MAPPED_PORT = 0x4D,
    IPKTS_IE_56 = 0x56,
    IPKTS_IE_DSCP = 0x59,
    IPKTS_IE_CALLID_ELEMENT = 0x60,
    IPKTS_IE_PRIV2_NET = 0x63,
    IPKTS_IE_PRIV2_NETMASK = 0x64,
    IPKTS_IE_CALLS_UP = 0x77,
    IPKTS_IE_CONTAINER = 0x7F,
};

// Sub-elements of the container element 0x7F.
enum IpktsSubIe : u8 {
    IPKTS_SUB_T38 = 1,
    IPKTS_SUB_STATUS = 3,
    IPKTS_SUB_CABINET_CHECK = 6,
    IPKTS_SUB_PSU_TEXT = 7,
    IPKTS_SUB_CABINET_NUMBER = 8,
};

// The board trace's dump of a message: "%02x " per byte, a line break before every 80th byte,
// then "**".
void IPKTS_DumpMessage(const u8* msg, u32 n);

// Names for traces and test failures ("?" for a code without a name).
const char* IPKTS_CmdName(u8 code);
const char* IPKTS_EvtName(u8 code);

// ---- sending ------------------------------------------------------------------------------

extern u32 g_bCallIDSend; // every message ends with the call-ID element 0x60

// The address list of a unicast record: IPv4 and port (10 bytes), and the main board's MAC
// when direct sending applies (18 bytes). 0 when destination is not a dotted IPv4 address.
u16 MakeAddInfo_M(u8* out, const char* destination, u16 port);
// Offset just behind the first element of that type, 0 when there is none.
u16 SearchIELen(const u8* area, u8 type, u16 areaLength);

// An event of a port to the main board with the port's call ID; nothing leaves the board for
// a blocked port (g_oBlkChannel 2) or a port outside the tables. Callable from any thread.
void GW_SendPortEvent(u8 port, u8 code, u16 length, const u8* data);

// ---- reading elements -----------------------------------------------------------------------

// The value of the first element of that type (found as SearchIE finds it) whose value lies
// wholly inside the area; *len gets the value length. Null when absent or cut off.
const u8* IPKTS_GetIE(const u8* area, u16 areaLength, u8 type, u8* len);
// The value of an element of exactly `want` bytes; null when absent, cut off or of another
// length.
const u8* IPKTS_GetIEFixed(const u8* area, u16 areaLength, u8 type, u8 want);

// Element walker of the handlers (step: length + 2, no single-byte types). Each call gives
// the next element whose value lies inside the area; false at the end or at an element cut
// off by the area's end (the rest is not looked at).
struct IpktsIe {
    u8 type;
    u8 len;
    const u8* value;
};
bool IPKTS_NextIE(const u8* area, u16 areaLength, u16* offset, IpktsIe* out);

// ---- registration and polling ---------------------------------------------------------------

extern u32 g_dwPrivateIpAddr; // the main board's private network (network order)
extern u32 g_dwPrivateNetMaskAddr;
extern u32 g_dw2ndPrivateIpAddr;
extern u32 g_dw2ndPrivateNetMaskAddr;

void CallID_Set_Ack(u8 port, u8 slot, const u8* elements, u16 length);
void Parse_CallID_Set(u8 port, u16 length, const u8* elements);
void Status_IPKTS_Msg();
void Cmd_Polling(u8 port, const u8* elements, u16 length);

#endif
