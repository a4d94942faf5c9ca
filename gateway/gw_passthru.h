// The application's prepared DSP commands: a table of ready command messages for the
// library's pass-through request, named by row number, the few stand-alone commands beside
// it (debug redirection, gains, roll-over counter), and the functions that patch and send
// them. The table is a const template: every send patches a copy of its row, so two threads
// sending the same row never see each other's words.
#ifndef VEXA_GATEWAY_GW_PASSTHRU_H
#define VEXA_GATEWAY_GW_PASSTHRU_H

#include "gateway/gw_globals.h"
#include "gateway/gw_port.h"
#include "platform/types.h"

#define PASSTHRU_ROWS 91
#define PASSTHRU_AREA_MAX 1500
#define PASSTHRU_REDIRECT_ROWS 3
#define PASSTHRU_GAIN_LEVELS 48 // gain indexes 0 to 47

// Row numbers the other parts of the application name.
enum {
    PT_TDM_REDIRECT_ON = 0,
    PT_TDM_REDIRECT_OFF = 1,
    PT_TDM_REDIRECT2_ON = 2,
    PT_TDM_REDIRECT2_OFF = 3,
    PT_VOICE_OPEN = 6,
    PT_VOICE_OFF = 7,
    PT_VOICE_OPTIONS = 8,
    PT_TONE_RELAY_OFF = 11,
    PT_MULTICAST_DEFAULT = 21,
    PT_MULTICAST_PAGING = 23,
    PT_PACKET_RULE = 33,
    PT_TS_MODE = 34,
    PT_ECHO_ON = 35,
    PT_ECHO_OFF = 36,
    PT_VOIP_LOOP_ON = 39,
    PT_VOIP_LOOP_OFF = 40,
    PT_CONSOLE_GAIN = 43,
    PT_PKT_REDIRECT_ON = 44,
    PT_PKT_REDIRECT_OFF = 45,
    PT_PKT_REDIRECT2_ON = 46,
    PT_PKT_REDIRECT2_OFF = 47,
    PT_DEBUG_1010 = 48,
    PT_DEBUG_1011 = 49,
    PT_DEBUG_1012 = 50,
    PT_DTMF_MODE_ON = 55,
    PT_DTMF_MODE_OFF = 56,
    PT_DIAG_REPORT_ON = 59,
    PT_DIAG_REPORT_OFF = 60,
    PT_PHY_SETUP = 62,
    PT_DEFAULT_DEST = 65,
    PT_DEFAULT_PKT_DEST = 66,
    PT_NET_ITF_SELECT = 67,
    PT_CONN_CREATE_A = 69,
    PT_CONN_CREATE_B = 70,
    PT_JITTER_ADAPTIVE = 71,
    PT_TONE_BIT0_SET = 72,
    PT_TONE_BIT0_CLEAR = 73,
    PT_TONE_16_CLEAR = 74,
    PT_TONE_16_SET = 75,
    PT_DEVICE_QUERY = 76,
    PT_SRTP_SETUP = 77,
    PT_SRTP_KEY = 78,
    PT_ECHO2_OFF_FAX = 79,
    PT_ECHO_FAX = 80,
    PT_JITTER_FAX = 81,
    PT_JITTER_MODEM = 82,
    PT_FEATURE_CONTROL = 83,
    PT_ECHO2_ON = 84,
    PT_ECHO2_OFF = 85,
    PT_FAX_SETUP = 87,
    PT_FAX_OPTIONS = 88,
    PT_FAX_LEVEL = 89,
};

// One prepared command: the first twelve bytes are a GtlMsg's (flags, length, channel,
// spare, command-area size); the area holds one command with the host-order header
// (length, index, type, class, function code, 0) and its parameter words.
typedef struct {
    u16 flags;
    u16 length;
    u16 channel; // 0 connection level, 0xFFFF device level
    u16 spare;
    u32 areaSize;
    u8 area[PASSTHRU_AREA_MAX];
} PassThruCmd;

// The prepared rows, and the connection-level gain (0x8005: receive word, transmit word) and
// echo-canceller gain (0x8008: one word) commands; every send patches a copy.
extern const PassThruCmd (&g_stPassThruCmds)[PASSTHRU_ROWS];
extern const PassThruCmd g_stConDevGainCmd;
extern const PassThruCmd g_stConDevECGainCmd;

extern u32 g_uiDevID; // the DSP device of every device-level call
extern u8 g_ud_dir;   // the redirection command the application sends (Redirect_Cmd row)
extern u8 loop_back_mode;

// Gains: signed level words by gain index (a port's current levels: gateway/gw_port.h).
extern const i16 g_GainLevel[PASSTHRU_GAIN_LEVELS];

// ---- building a copy ---------------------------------------------------------------------

// A copy of table row `row` with the start-time settings applied (row 71 word 2 the network
// jitter, row 84 word 0 the dual filter's mode word); false for a row beyond the table.
bool PassThru_GetRow(u8 row, PassThruCmd* out);
// A copy of a redirection row (0 to 2); false beyond.
bool PassThru_GetRedirect(u8 row, PassThruCmd* out);
// Keeps parameter word n of row `row` at value in every later copy of the row (until the
// program ends): the console's lasting patches. False for a row or word the row lacks.
bool PassThru_KeepWord(u8 row, u8 n, u16 value);
// The same for redirection row `row` (0 to 2): the console's redirection targets.
bool PassThru_KeepRedirectWord(u8 row, u8 n, u16 value);
// Parameter word n of a copy; false when the command's length byte does not cover it.
bool PassThru_SetWord(PassThruCmd* cmd, u8 n, u16 value);
bool PassThru_GetWord(const PassThruCmd* cmd, u8 n, u16* value);
// A row copy as Set_PassThru_Cmd patches it for the port (rows 6, 8, 72 to 75; the tone
// rows also store the port's new tone word). False for a bad row or port.
bool PassThru_PatchForPort(u8 port, u8 row, PassThruCmd* out);

// ---- sending (blocking VDSP_PassThru, no request block, no reply buffer) ----------------

// A prepared command on connection conId (level 0) or at device level on g_uiDevID.
i32 PassThru_SendConn(u32 conId, const PassThruCmd* cmd);
i32 PassThru_SendDevice(const PassThruCmd* cmd);

// Creates the port's connection when it has none, patches the row for the port, sends it.
i32 Set_PassThru_Cmd(u8 port, u8 row);
// The row unpatched on a connection.
i32 Set_PassThru_Cmd_ConID(u32 conId, u8 row);
// The row at device level.
i32 Set_PassThru_Cmd_Device(u8 row);
// The row at device level with its first `count` parameter words replaced by `words`
// (the relay's packet rule and destination rows). VDSP_STATUS_INVALID_PARAM when the row
// does not hold that many words.
i32 Set_PassThru_Cmd_DeviceWords(u8 row, const u16* words, u8 count);
// The row on a connection with its first `count` parameter words replaced.
i32 Set_PassThru_Cmd_ConIDWords(u32 conId, u8 row, const u16* words, u8 count);
// The row at device level eight times, word 0 = time slot 0 to 7.
i32 Set_PassThru_TSMode(u8 row);
i32 Set_PassThru_Gain(u8 port, u8 gain);
i32 Set_PassThru_TxGain(u8 port, u8 gain, u8 keep);
i32 Set_PassThru_ECGain(u8 port, u8 gain);
i32 Set_PassThru_Redirect(u8 row);
i32 Set_PassThru_PCMLaw(u8 row);
i32 Set_PassThru_DeviceType(u8 row);
i32 VDSP_RTP_Seq_Set(u8 port, u32 conId);
void SetBchannelLoopBack();
void ReSetBchannelLoopBack(u8 port);

#endif
