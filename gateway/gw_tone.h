// Call progress tones, DTMF and echo control of the ports: the main board's tone tables
// (cadence 0x05, frequency 0x06) written into country 0 of the DSP library's tone table,
// after which the board counts as configured; tones and rings towards the line (0x44), DTMF
// towards the IP side (0x45) and towards the line (0x47, queued, one digit per tick), the
// DTMF transport mode (0x48), codec and packetization (0x49) and the echo canceller, fax and
// modem handling (0x4D). Main thread only, except where a function says otherwise.
#ifndef VEXA_GATEWAY_GW_TONE_H
#define VEXA_GATEWAY_GW_TONE_H

#include "gateway/gw_chan.h"
#include "gateway/gw_globals.h"
#include "gateway/gw_port.h"
#include "gateway/gw_voice.h"
#include "platform/types.h"

#define GW_TONE_RECORDS 82 // tone numbers of the main board, 0..81
#define GW_TONE_SEGMENTS 4
#define GW_TONE_LEVELS 47     // level indexes 0..46
#define GW_TONE_MAX_FREQ 4000 // Hz, the highest frequency the DSP plays
#define GW_TONE_MAX_LEVEL 692 // the highest level word the DSP takes
#define GW_DTMF_FIRST_TONE 65 // tone ids of the 16 DTMF tones: 65..80
#define GW_DTMF_LAST_TONE 80

// Segment words: frequency 1, unused, frequency 2, unused, on time, off time.
enum { TSEG_F1 = 0, TSEG_F2 = 2, TSEG_ON = 4, TSEG_OFF = 5, TSEG_WORDS = 6 };

struct GwToneRecord {
    u8 repeat;   // 0xFF endless
    u8 segments; // 1..4
    u16 seg[GW_TONE_SEGMENTS][TSEG_WORDS];
};

extern GwToneRecord axToneGenParams[GW_TONE_RECORDS];

// The voice path's settings these commands read (g_oVad, g_uConnectPort, g_ModemFlag) are
// the voice channels': gateway/gw_voice.h and gateway/gw_chan.h.

// ---- tone tables ----------------------------------------------------------------------------

// message starts at the code byte; length counts the bytes from the code byte on.
void PSTN_SetToneCadence(u8 port, const u8* message, u32 length);
void PSTN_SetToneFrequency(u8 port, const u8* message, u32 length);
void IPKTS_Cadence_Setup(u8 first, const u8* records, u8 count);
void IPKTS_Frequency_Setup(const u8* entries, u8 count);
// Writes the first `count` tone records into country 0 of the library. A tone asking for a
// frequency above 4,000 Hz is refused with a console line (its entry stays as it was); a
// level index past the level table is taken as the table's last, with a console line.
// Returns true.
bool _ConfigureIPKTS_RingTone(i32 count);
// Forgets the tables received so far: a new registration asks for them again.
void GW_ToneTablesForget();

// Handlers of the board's table and line messages that have nothing to do on this board (the
// board and line attributes are taken by the command dispatch); nothing calls them.
void PSTN_SetBoardAttributes(u8 port, const u8* message, u32 length);
void PSTN_SetLineAttributes(u8 port, const u8* message, u32 length);
// Walks a tone or ring command's element list (stopping at a cut element) and changes nothing.
void PSTN_ToneRingCmdSvc(u8 port, const u8* area, u32 length);

// ---- commands during calls (area: the element area after the header) ------------------------

// A ring order; the board has nothing to do for it.
void QUDG_RingCommand(u8 port, const u8* area, u32 length);
// The receive gain of a port with a connection from a gain element (type, length, value): its
// first value byte is the gain index. Nothing for a port without a connection.
void Cur_Voicetone_Level(u8 port, const u8* ie);

void Dev_Tone_Ring(u32 port, const u8* area, u32 length);
void Dev_Send_Tone(u32 port, const u8* area, u32 length);
void Dev_Dtmf_Cmd(u32 port, const u8* area, u32 length);
void Set_Dtmf_Mode(u32 port, const u8* area, u32 length);
void Dev_Rtp_Band(u32 port, const u8* area, u32 length);
void Set_Echo_Cancel(u32 port, const u8* area, u32 length);

// The next queued digit of the port towards the line; the service pass calls it for every
// port that plays none.
void Dev_Cmd_Dtmf(u8 port);

// Plays tone id `tone` of country 0 on the port's connection (created when missing):
// direction 0 towards the line, 1 towards the IP side. Also the console's thread.
i32 Vdsp_Start_Tone(u8 port, u8 tone, u8 direction);
i32 Vdsp_Stop_Tone(u8 port);
// The level words of a DTMF tone (ids 65..80) for the port and direction.
void SetOneDTMF_PCMConfigureLevel(u8 port, u8 tone, u8 direction);
// The on time of the 16 DTMF tones in country 0 (the console's "dtmfd").
void GW_SetDtmfOnTime(u16 ms);

// The echo command of a port switched to fax handling: fax echo or echo off, by the dual
// filter setting.
u8 GW_FaxEchoRow();
u8 GW_EchoOffRow();

#endif
