// Tones, DTMF and echo control of the ports (see gw_tone.h). A tone of the main board's
// tables that the DSP cannot play is refused alone; the others are entered and the board
// becomes configured.
#include "gateway/gw_tone.h"

#include <cstdio>
#include <cstring>

#include "gateway/board_cmds.h"
#include "gateway/gw_chan.h"
#include "gateway/gw_dsp_callbacks.h"
#include "gateway/gw_params.h"
#include "gateway/gw_passthru.h"
#include "gateway/gw_port_state.h"
#include "gateway/gw_relay.h"
#include "gateway/gw_service.h"
#include "gateway/ipkts.h"
#include "platform/mt_print.h"
#include "vdsp/ut_log.h"
#include "vdsp/vdsp_api.h"
#include "vdsp/vdsp_api_media.h"
#include "vdsp/vdsp_params.h"

// Staging area for the main board's tables: cadence messages fill the times and repeats, frequency
// messages the frequencies. Nothing reaches the library's table until _ConfigureIPKTS_RingTone
// copies it.
GwToneRecord axToneGenParams[GW_TONE_RECORDS];
// Shared by both table kinds: cadence blocks add to it and a frequency table replaces it.
static u8 g_oCadenceLen = 0; // tone records received
static u8 g_oSetCadence = 0; // table kinds complete since the last application (bit 0 cadence, bit 1 frequency)

// 402 at index 0, 10 less per index down to 62 at index 34, then 62.
const u16 g_sToneLevelTbl[GW_TONE_LEVELS] = {402, 392, 382, 372, 362, 352, 342, 332, 322, 312, 302, 292,
                                             282, 272, 262, 252, 242, 232, 222, 212, 202, 192, 182, 172,
                                             162, 152, 142, 132, 122, 112, 102, 92,  82,  72,  62,  62,
                                             62,  62,  62,  62,  62,  62,  62,  62,  62,  62,  62};

// The library's country whose tone table the board's tables fill and whose tones it plays.
const u32 eCountry = 0;

namespace {

constexpr u8 kIeCadence = 0x13;
constexpr u8 kIeFrequency = 0x16;
constexpr u8 kIeGain = 0x19;
constexpr u8 kIeDirection = 0x1A;
constexpr u8 kIeCodec = 0x1B;
constexpr u8 kIeTone = 0x1C;
constexpr u8 kIeDtmfMode = 0x0A;
constexpr u8 kIePacketization = 0x2C;
constexpr u8 kRecordBytes = 10;
constexpr u8 kKindCadence = 1;
constexpr u8 kKindFrequency = 2;
// Index 17 of the level table is 402 - 170 = 232.
constexpr u8 kDefaultToneLevel = 17;
constexpr u16 kDigitSendTicks = 20;
constexpr u16 kTxOffTicks = 15;
// The first DTMF frequency takes its level two entries before the index, so a smaller index would
// read ahead of the table.
constexpr u8 kMinDtmfLevel = 2;
constexpr u8 kMaxDtmfLevel = GW_TONE_LEVELS - 1;

// Every tone's level index starts at 17 until the board attributes say otherwise.
struct ToneLevelDefaults {
    // A static object's constructor fills the table during static initialisation, so no start-up
    // call is needed.
    ToneLevelDefaults()
    {
        for (u16& v : g_sIPKTSToneRingTbl)
            v = kDefaultToneLevel;
    }
} s_toneLevelDefaults;

// Takes the full 32-bit number so that callers test it before narrowing to u8; a port of 256 would
// otherwise pass as port 0.
bool portOk(u32 port) { return port < GW_MAX_PORTS && port < GW_VOICE_PORTS; }

// A request the library has accepted but not finished counts as sent.
bool ok(i32 st) { return st == 0 || st == VDSP_STATUS_IN_PROGRESS; }

// The port's connection, created when missing, with the port's event callback, so that the
// tones it detects reach the service pass.
void ensureConnection(u8 port, const char* logLine)
{
    GwPort& gwp = gw_port(port);
    // A negative id means no connection. An existing one is left as it is and its callback is not
    // registered again.
    if (gwp.g_uiConId >= 0)
        return;
    Vdsp_Create_Channel(port);
    UT_LOG(UT_MOD_APP, 1, logLine, port);
    // The id is read again because the creation may have failed, and the callback table has its
    // own limit besides the port limits.
    if (gwp.g_uiConId >= 0 && port < GW_EVENT_SLOTS)
        VDSP_RegisterEventCallback((u32)gwp.g_uiConId, 0, apfnConnEventCallbacks_vexa[port]);
}

// The level word of a segment half: none for a frequency of 0.
u16 levelFor(u16 freq, u16 index) { return freq ? g_sToneLevelTbl[index] : 0; }

// Completes one table kind; with both in, the tables go to the library.
void tableComplete(u8 kind)
{
    // Cadence sets 1 and frequency sets 2, in either order; only 3 goes on. The same kind arriving
    // twice leaves the value unchanged and keeps waiting for the other.
    g_oSetCadence |= kind;
    if (g_oSetCadence != (kKindCadence | kKindFrequency))
        return;
    // Cleared before the tables are applied, so the next application needs both kinds again.
    g_oSetCadence = 0;
    if (!_ConfigureIPKTS_RingTone(g_oCadenceLen))
        return;
    g_bSetCadence = 1;
    g_wRAVPPolling = 0;
    g_iRetryCnt = 0;
    printf("Process_IPKTS_Msg : g_bSetCadence >>> TRUE\r\n");
    gw_port(0).g_aucSoftRestartChan = 0;
}

// The element at the start of a table message: its value and length, or null when the
// message is shorter than the element says.
const u8* tableElement(const char* name, const u8* message, u32 length, u8* len)
{
    // Five bytes come before the value: the callers check the element type at offset 3, and the
    // length stands at offset 4.
    if (length < 5) {
        mt_printf("%s : message of %u bytes, no table, dropped\r\n", name, (unsigned)length);
        return nullptr;
    }
    *len = message[4];
    // The length byte must fit what was received: a length of 21 needs a message of at least 26
    // bytes. Longer messages pass and their tail is ignored.
    if ((u32)*len + 5 > length) {
        mt_printf("%s : table of %u bytes, %u received, dropped\r\n", name, (unsigned)*len, (unsigned)(length - 5));
        return nullptr;
    }
    return message + 5;
}

} // namespace

// ---- tone tables ----------------------------------------------------------------------------

void IPKTS_Cadence_Setup(u8 first, const u8* records, u8 count)
{
    // The sum is formed in 32 bits so it cannot wrap, and records beyond the table are dropped.
    // Callers may therefore pass an unclamped count.
    for (u8 i = 0; i < count && (u32)first + i < GW_TONE_RECORDS; i++) {
        // A record is a time unit, a repeat count and pairs of on and off times; its ten bytes
        // leave room for four pairs.
        const u8* r = records + (u32)i * kRecordBytes;
        GwToneRecord& t = axToneGenParams[first + i];
        u8 unit = r[0];
        // The record says count + 1; a 0 there means a single pass, not an endless tone.
        t.repeat = r[1] == 0xFF ? 0xFF : (r[1] ? (u8)(r[1] - 1) : 0);
        t.segments = 0;
        for (u8 k = 0; k < GW_TONE_SEGMENTS; k++) {
            u8 on = r[2 + 2 * k], off = r[3 + 2 * k];
            // An on time of 0 ends the list, so a later pair behind it is not used.
            if (on == 0)
                break;
            // Both factors are bytes, so the largest product, 255 * 255 = 65025, still fits 16
            // bits. A unit of 10 with an on time of 40 gives 400.
            t.seg[k][TSEG_ON] = (u16)(unit * on);
            t.seg[k][TSEG_OFF] = (u16)(unit * off);
            t.segments++;
        }
        // A tone has at least one segment, even when its first on time is 0.
        if (t.segments == 0)
            t.segments = 1;
    }
}

// Each entry is two 16-bit frequencies, high byte first: 0x01, 0xB8 is 440. The pair is copied
// into every segment, because the cadence table alone decides how many segments count. The times
// written by IPKTS_Cadence_Setup are left alone, so the two tables may arrive in either order.
void IPKTS_Frequency_Setup(const u8* entries, u8 count)
{
    for (u8 t = 0; t < count && t < GW_TONE_RECORDS; t++) {
        u16 f1 = (u16)((entries[4 * t] << 8) | entries[4 * t + 1]);
        u16 f2 = (u16)((entries[4 * t + 2] << 8) | entries[4 * t + 3]);
        for (u8 k = 0; k < GW_TONE_SEGMENTS; k++) {
            axToneGenParams[t].seg[k][TSEG_F1] = f1;
            axToneGenParams[t].seg[k][TSEG_F2] = f2;
        }
    }
}

void PSTN_SetToneCadence(u8 port, const u8* message, u32 length)
{
    (void)port;
    // The length is tested before the type byte is read. A message of another type is passed over
    // silently, while a damaged table is logged.
    if (message == nullptr || length < 4 || message[3] != kIeCadence)
        return;
    u8 len = 0;
    const u8* v = tableElement("PSTN_SetToneCadence", message, length, &len);
    if (v == nullptr)
        return;
    if (len < 1) {
        mt_printf("PSTN_SetToneCadence : table without its block flag, dropped\r\n");
        return;
    }
    u8 flag = v[0];
    // The block flag takes one byte and an incomplete last record is dropped: lengths 21 and 25
    // both give two records.
    u8 n = (u8)((len - 1) / kRecordBytes);
    const u8* records = v + 1;
    // A flag of exactly 1 starts the table over. Any other flag with bit 0 or 1 set, such as 0x02
    // or 0x81, appends behind the records already in, and bit 7 then marks the last block. A flag
    // with both low bits clear changes nothing.
    if (flag == 1) {
        g_oCadenceLen = n > GW_TONE_RECORDS ? GW_TONE_RECORDS : n;
        IPKTS_Cadence_Setup(0, records, n);
    } else if (flag & 0x03) {
        u8 first = g_oCadenceLen;
        // The count stops at the table size; once the table is full, first equals that size and
        // the setup below writes nothing.
        u32 total = (u32)first + n;
        g_oCadenceLen = (u8)(total > GW_TONE_RECORDS ? GW_TONE_RECORDS : total);
        IPKTS_Cadence_Setup(first, records, n);
        if (flag & 0x80)
            tableComplete(kKindCadence);
    }
}

void PSTN_SetToneFrequency(u8 port, const u8* message, u32 length)
{
    (void)port;
    if (message == nullptr || length < 4 || message[3] != kIeFrequency)
        return;
    u8 len = 0;
    const u8* v = tableElement("PSTN_SetToneFrequency", message, length, &len);
    if (v == nullptr)
        return;
    u8 n = (u8)(len / 4);
    // Replaces the count left by the cadence blocks, so when this table completes the pair, the
    // number of its entries decides how many tones are applied.
    g_oCadenceLen = n > GW_TONE_RECORDS ? GW_TONE_RECORDS : n;
    IPKTS_Frequency_Setup(v, n);
    // A frequency table has no block flag: one message is the whole table.
    tableComplete(kKindFrequency);
}

// Copies the first count staged tones into the library's country table, adding the levels. The
// count is clamped at both ends, and a refused tone does not change the result.
bool _ConfigureIPKTS_RingTone(i32 count)
{
    if (count < 0)
        count = 0;
    if (count > GW_TONE_RECORDS)
        count = GW_TONE_RECORDS;
    printf("ConfigureIPKTS_RingTone : Cnt=%d\r\n", (int)count);
    printf("g_sToneLevelTbl : ");
    for (i32 t = 0; t < count; t++) {
        const GwToneRecord& r = axToneGenParams[t];
        u16 index = g_sIPKTSToneRingTbl[t];
        // One tone the DSP cannot play does not keep the others out: it keeps its last entry.
        bool tooHigh = false;
        // Only the segments in use are tested.
        for (u8 k = 0; k < r.segments && k < GW_TONE_SEGMENTS; k++)
            if (r.seg[k][TSEG_F1] > GW_TONE_MAX_FREQ || r.seg[k][TSEG_F2] > GW_TONE_MAX_FREQ)
                tooHigh = true;
        if (tooHigh) {
            mt_printf("ConfigureIPKTS_RingTone : tone %d asks for a frequency above %u Hz: tone refused\r\n", (int)t,
                      (unsigned)GW_TONE_MAX_FREQ);
            continue;
        }
        // The level index comes from a table filled elsewhere, so it is bounded before levelFor
        // reads with it; the last entry, 62, is taken instead.
        if (index >= GW_TONE_LEVELS) {
            mt_printf("ConfigureIPKTS_RingTone : tone %d has level index %u, beyond the level table: %u taken\r\n",
                      (int)t, (unsigned)index, (unsigned)(GW_TONE_LEVELS - 1));
            index = GW_TONE_LEVELS - 1;
        }
        VdspToneDescriptor& d = astCountryInfoList_g[eCountry].tones[t];
        d.repetitions = r.repeat;
        d.segments = r.segments;
        // All segments are copied and d.segments tells how many count. A single 440 Hz tone at
        // index 17 gets level1 232 and level2 0.
        for (u8 k = 0; k < GW_TONE_SEGMENTS; k++) {
            VdspToneSegment& s = d.seg[k];
            s.freq1 = r.seg[k][TSEG_F1];
            s.level1 = levelFor(s.freq1, index);
            s.freq2 = r.seg[k][TSEG_F2];
            s.level2 = levelFor(s.freq2, index);
            s.onMs = r.seg[k][TSEG_ON];
            s.offMs = r.seg[k][TSEG_OFF];
        }
        printf("%d, ", (int)index);
    }
    printf("\r\n");
    return true;
}

// Drops the progress of a half-received pair, so the next application needs both kinds again. The
// staged records and the library's table keep their contents.
void GW_ToneTablesForget()
{
    g_oSetCadence = 0;
    g_oCadenceLen = 0;
}

void PSTN_SetBoardAttributes(u8 port, const u8* message, u32 length)
{
    (void)port;
    (void)message;
    (void)length;
}

void PSTN_SetLineAttributes(u8 port, const u8* message, u32 length)
{
    (void)port;
    (void)message;
    (void)length;
}

void PSTN_ToneRingCmdSvc(u8 port, const u8* area, u32 length)
{
    (void)port;
    if (!area)
        return;
    u16 n = length > 0xFFFF ? 0xFFFF : (u16)length;
    u16 off = 0;
    IpktsIe ie;
    while (IPKTS_NextIE(area, n, &off, &ie)) {
    }
}

void QUDG_RingCommand(u8 port, const u8* area, u32 length)
{
    (void)port;
    (void)area;
    (void)length;
}

void Cur_Voicetone_Level(u8 port, const u8* ie)
{
    // ie points at the whole element, with its length at 1 and its value at 2, unlike the value
    // pointers IPKTS_GetIE gives the other commands. No connection is created just to set a gain.
    if (!portOk(port) || !ie || ie[1] < 1 || gw_port(port).g_uiConId < 0)
        return;
    Set_PassThru_Gain(port, ie[2]);
}

// ---- tones ----------------------------------------------------------------------------------

void SetOneDTMF_PCMConfigureLevel(u8 port, u8 tone, u8 direction)
{
    // Only the DTMF tones are levelled here; others keep the levels _ConfigureIPKTS_RingTone gave
    // them.
    if (tone < GW_DTMF_FIRST_TONE || tone > GW_DTMF_LAST_TONE || !portOk(port))
        return;
    // A signed sum: a gain that lowers the level past the table's end stays at its quiet end
    // instead of wrapping round to the loud one. Both directions stay within the level table
    // (the IP side's index comes from the main board's attributes unchecked).
    i32 index =
        direction == 1 ? (i32)g_oDefaultRTP_HDTMFLevel : (i32)g_sIPKTSToneRingTbl[tone] + gw_port(port).g_IncGain;
    // With the ring table at 17 and a port gain of 3 the index is 20. A sum of 54 is held at 46, a
    // sum of -5 at 2.
    if (index < kMinDtmfLevel)
        index = kMinDtmfLevel;
    if (index > kMaxDtmfLevel)
        index = kMaxDtmfLevel;
    if (direction != 1)
        UT_LOG(UT_MOD_APP, 1, "DTMF_PCMConfigureLevel : port=%d, dtmf=%d, CurGain=%d, DtmfGain=%d\n", port, tone,
               (int)gw_port(port).g_IncGain, (int)index);
    VdspToneSegment& s = astCountryInfoList_g[eCountry].tones[tone].seg[0];
    // The second frequency takes the indexed level and the first the one two steps louder: index
    // 20 gives 202 and 222. At the lower bound of 2 the first reads entry 0.
    s.level2 = g_sToneLevelTbl[index];
    s.level1 = g_sToneLevelTbl[index - 2];
}

i32 Vdsp_Start_Tone(u8 port, u8 tone, u8 direction)
{
    GwPort& gwp = gw_port(port);
    if (!portOk(port))
        return VDSP_STATUS_INVALID_PARAM;
    ensureConnection(port, "Process_IPKTS_Msg : Vdsp_Create_Channel : %d ****************************** \n");
    // The tone descriptors are shared by all ports, so each start writes the levels for its own
    // port and direction just before the request.
    SetOneDTMF_PCMConfigureLevel(port, tone, direction);
    // without a connection the library refuses the request and says so
    i32 st = VDSP_StartTone(gwp.g_uiConId >= 0 ? (u32)gwp.g_uiConId : (u32)port, direction, tone, eCountry, nullptr);
    if (ok(st))
        UT_LOG(UT_MOD_APP, 1, "The Tone Start Command send success\n");
    else
        UT_LOG(UT_MOD_APP, 1, "Error in sending Commands thru VDSP_StartTone\n");
    return st;
}

i32 Vdsp_Stop_Tone(u8 port)
{
    GwPort& gwp = gw_port(port);
    // Without a connection there is nothing to stop, which counts as success.
    if (!portOk(port) || gwp.g_uiConId < 0)
        return 0;
    i32 st = VDSP_StopTone((u32)gwp.g_uiConId, 0, nullptr);
    if (ok(st))
        UT_LOG(UT_MOD_APP, 1, "The Tone Stop Command send success\n");
    else
        UT_LOG(UT_MOD_APP, 1, "Error in sending Commands thru VDSP_StopTone\n");
    return st;
}

// Changes the shared descriptors and so applies to every port. Only the first segment is touched,
// the same one SetOneDTMF_PCMConfigureLevel levels.
void GW_SetDtmfOnTime(u16 ms)
{
    for (u8 t = GW_DTMF_FIRST_TONE; t <= GW_DTMF_LAST_TONE; t++)
        astCountryInfoList_g[eCountry].tones[t].seg[0].onMs = ms;
}

// ---- commands during calls ------------------------------------------------------------------

void Dev_Tone_Ring(u32 port, const u8* area, u32 length)
{
    if (!portOk(port) || area == nullptr)
        return;
    u16 len = (u16)(length > 0xFFFF ? 0xFFFF : length);
    const u8* g = IPKTS_GetIEFixed(area, len, kIeGain, 1);
    // A missing gain element means gain 0, while a missing tone element ends the command.
    u8 gain = g ? g[0] : 0;
    const u8* t = IPKTS_GetIEFixed(area, len, kIeTone, 2);
    if (t == nullptr) {
        mt_printf("Dev_Tone_Ring [port=%u] : no tone element, ignored\r\n", (unsigned)port);
        return;
    }
    // The first byte is the tone number and the second switches it on or off.
    u8 tone = t[0];
    if (tone >= 128)
        return;
    u8 p = (u8)port;
    if (t[1]) {
        // The connection comes first, so that the gain is set on a port that has one, where the
        // creation succeeds.
        ensureConnection(p, "put_keyset_tx_queue : Vdsp_Create_Channel : %d ****************************** \n");
        Set_PassThru_Gain(p, gain);
        // A repeated request for the tone already marked only updates the gain; restarting it
        // would break its cadence. The value 0 stands for no tone.
        if (tone != gw_port(p).g_AudioToneIPKTS) {
            UT_LOG(UT_MOD_APP, 1, "Dev_Tone_Ring : %d ****************************** \n", tone);
            gw_port(p).g_AudioToneIPKTS = tone;
            Vdsp_Start_Tone(p, tone, 0);
        }
    } else if (gw_port(p).g_AudioToneIPKTS) {
        // Reached only while a tone is marked, so a second stop request sends nothing to the DSP.
        gw_port(p).g_AudioToneIPKTS = 0;
        Vdsp_Stop_Tone(p);
    }
}

void Dev_Send_Tone(u32 port, const u8* area, u32 length)
{
    if (!portOk(port) || area == nullptr)
        return;
    u8 dl = 0;
    const u8* d = IPKTS_GetIE(area, (u16)(length > 0xFFFF ? 0xFFFF : length), kIeTone, &dl);
    if (d == nullptr || dl < 1) {
        mt_printf("Dev_Send_Tone [port=%u] : no digit element, ignored\r\n", (unsigned)port);
        return;
    }
    UT_LOG(UT_MOD_APP, 1, "Dev_Send_Tone : port:%d, dtmf=%d **************\n", (int)port, d[0]);
    // Digit codes 1 to 13 become tones 65 to 77. Direction 1 makes the level come from the default
    // RTP level instead of the port's gain.
    if (d[0] >= 1 && d[0] <= 13)
        Vdsp_Start_Tone((u8)port, (u8)(64 + d[0]), 1);
}

// Only queues the digit; Dev_Cmd_Dtmf takes it out and plays it. g_bToneGenCom counts the waiting
// digits, g_bToneGenStart is the write position and g_bToneGenLast the read position of the ring.
void Dev_Dtmf_Cmd(u32 port, const u8* area, u32 length)
{
    if (!portOk(port) || area == nullptr)
        return;
    u8 dl = 0;
    const u8* d = IPKTS_GetIE(area, (u16)(length > 0xFFFF ? 0xFFFF : length), kIeTone, &dl);
    if (d == nullptr || dl < 1) {
        mt_printf("Dev_Dtmf_Cmd [port=%u] : no digit element, ignored\r\n", (unsigned)port);
        return;
    }
    UT_LOG(UT_MOD_APP, 1, "Dev_Dtmf_Cmd : port:%d, dtmf=%d **************\n", (int)port, d[0] - 1);
    if (d[0] < 1 || d[0] > 13)
        return;
    // A full queue refuses the digit: overwriting would play the digits out of order.
    if (gw_port(port).g_bToneGenCom >= GW_DTMF_QUEUE) {
        mt_printf("Dev_Dtmf_Cmd [port=%u] : %d digits wait already, digit %d refused\r\n", (unsigned)port,
                  GW_DTMF_QUEUE, d[0]);
        return;
    }
    gw_port(port).g_bToneGenCom++;
    // The write position may rest at the queue's size after the last slot was filled, so it is
    // wrapped before use.
    if (gw_port(port).g_bToneGenStart >= GW_DTMF_QUEUE)
        gw_port(port).g_bToneGenStart = 0;
    // Stored from 0, so codes 1 to 13 become 0 to 12 and can be added to the first DTMF tone
    // number.
    gw_port(port).g_bToneGenDigit[gw_port(port).g_bToneGenStart] = (u8)(d[0] - 1);
    gw_port(port).g_bToneGenStart++;
}

// Plays one digit per call, the oldest waiting. With an empty queue it leaves the port unchanged.
void Dev_Cmd_Dtmf(u8 port)
{
    GwPort& gwp = gw_port(port);
    if (!portOk(port) || gwp.g_bToneGenCom == 0)
        return;
    // Lowering the count gives the slot free for Dev_Dtmf_Cmd. The digit is still read intact as
    // long as both run in the same thread.
    gwp.g_bToneGenCom--;
    gwp.g_bOnToneGen.store(1, std::memory_order_release);
    if (gwp.g_bToneGenLast >= GW_DTMF_QUEUE)
        gwp.g_bToneGenLast = 0;
    u8 digit = gwp.g_bToneGenDigit[gwp.g_bToneGenLast];
    gwp.g_bToneGenLast++;
    if (gwp.g_bToneGenLast >= GW_DTMF_QUEUE)
        gwp.g_bToneGenLast = 0;
    // the own digit is not reported back while it plays
    gwp.g_wDigitSendTime = kDigitSendTicks;
    Vdsp_Start_Tone(port, (u8)(GW_DTMF_FIRST_TONE + digit), 0);
    gwp.g_wTxDisabled = kTxOffTicks;
    // Bit 3 is set in the transmit word before PT_VOICE_OPTIONS is issued, the same order
    // Dev_Rtp_Band keeps for its words.
    gwp.g_wPacket_Tx_Fifo4 |= 0x0008;
    Set_PassThru_Cmd(port, PT_VOICE_OPTIONS);
}

void Set_Dtmf_Mode(u32 port, const u8* area, u32 length)
{
    if (!portOk(port) || area == nullptr)
        return;
    u8 vl = 0;
    const u8* v = IPKTS_GetIE(area, (u16)(length > 0xFFFF ? 0xFFFF : length), kIeDtmfMode, &vl);
    if (v == nullptr || vl < 1) {
        mt_printf("Set_Dtmf_Mode [port=%u] : no mode element, ignored\r\n", (unsigned)port);
        return;
    }
    // Any value but 0 switches the mode on. Each direction issues both of its rows, so that the
    // mode and tone bit 0 change together.
    if (v[0]) {
        Set_PassThru_Cmd((u8)port, PT_DTMF_MODE_ON);
        Set_PassThru_Cmd((u8)port, PT_TONE_BIT0_SET);
    } else {
        Set_PassThru_Cmd((u8)port, PT_DTMF_MODE_OFF);
        Set_PassThru_Cmd((u8)port, PT_TONE_BIT0_CLEAR);
    }
}

void Dev_Rtp_Band(u32 port, const u8* area, u32 length)
{
    if (!portOk(port) || area == nullptr)
        return;
    u16 len = (u16)(length > 0xFFFF ? 0xFFFF : length);
    u8 l = 0;
    const u8* v = IPKTS_GetIE(area, len, kIeDirection, &l);
    // The direction is the element's second byte; a missing or one-byte element counts as 0, the
    // transmit side.
    u8 direction = (v && l >= 2) ? v[1] : 0;
    v = IPKTS_GetIE(area, len, kIeCodec, &l);
    // Missing elements fall back to the board's settings: the base codec, then a packetization
    // chosen by the codec that results.
    u8 codec = (v && l >= 1) ? v[0] : g_oBaseCodec;
    v = IPKTS_GetIE(area, len, kIePacketization, &l);
    u8 pkt = (v && l >= 1) ? v[0] : (codec == 4 ? g_o723Packetizaton : g_o711Packetizaton);
    u8 p = (u8)port;
    // Voice is switched off before a codec change and opened again after the new options. With the
    // same codec only the options are sent, and the voice path stays open.
    bool changed = codec != gw_port(p).g_uSetCodecType;
    if (changed)
        Set_PassThru_Cmd(p, PT_VOICE_OFF);
    // The codec goes in the high byte: codec 4 gives 0x0480.
    gw_port(p).g_wPacket_Codec_Fifo5 = (u16)(codec * 256 + 0x80);
    // Each request rewrites one side's word only. On the transmit side a packetization of 20 with
    // g_oVad at 1 gives 0x1400 + 0x40 + 0x30 = 0x1470, plus the bits of g_TDMCodec. The word is
    // replaced as a whole, so the bit Dev_Cmd_Dtmf added is not carried over.
    if (direction == 1)
        gw_port(p).g_wPacket_Rx_Fifo5 = 0x7C00;
    else
        gw_port(p).g_wPacket_Tx_Fifo4 = (u16)(g_TDMCodec | g_oVad * 64 | pkt * 256 | 0x30);
    Set_PassThru_Cmd(p, PT_VOICE_OPTIONS);
    if (changed) {
        // The new codec is recorded before the open command is issued and is what the next request
        // is compared with.
        gw_port(p).g_uSetCodecType = codec;
        Set_PassThru_Cmd(p, PT_VOICE_OPEN);
    }
}

// With the dual filter enabled the echo commands have rows of their own; both helpers keep that
// choice in one place.
u8 GW_EchoOffRow() { return g_DualFilterEnabled ? PT_ECHO2_OFF : PT_ECHO_OFF; }
u8 GW_FaxEchoRow() { return g_DualFilterEnabled ? PT_ECHO2_OFF_FAX : PT_ECHO_FAX; }

namespace {

// Fax echo handling by the fax echo setting.
void faxEcho(u8 p)
{
    // g_bEchoCancelDisabled follows the row sent. The last branch of Set_Echo_Cancel reads it to
    // decide whether the canceller must be switched on again.
    if (g_FaxEchocan) {
        gw_port(p).g_bEchoCancelDisabled = 0;
        Set_PassThru_Cmd(p, GW_FaxEchoRow());
    } else {
        gw_port(p).g_bEchoCancelDisabled = 1;
        Set_PassThru_Cmd(p, GW_EchoOffRow());
    }
}

} // namespace

void Set_Echo_Cancel(u32 port, const u8* area, u32 length)
{
    if (!portOk(port) || area == nullptr)
        return;
    // The area is two plain bytes, kind and value, not a list of elements, so the length is
    // checked here.
    if (length < 2) {
        mt_printf("Set_Echo_Cancel [port=%u] : %u bytes, no kind and value, ignored\r\n", (unsigned)port,
                  (unsigned)length);
        return;
    }
    u8 kind = area[0], value = area[1];
    u8 p = (u8)port;
    if (kind == 3) {
        // The flag outlasts this command: no branch here clears it, and later fax requests of kind
        // 1 with value 0 look at it.
        gw_port(p).g_ModemFlag = 1;
        gw_port(p).g_bEchoCancelDisabled = 1;
        UT_LOG(UT_MOD_APP, 1, "\r\necho_cancel :: MODEM_VOIP_JB_OPT case 42\n");
        gw_port(p).g_bNonAdaptJitterSet = 1;
        Set_PassThru_Cmd(p, PT_JITTER_MODEM);
        Set_PassThru_Cmd(p, GW_EchoOffRow());
    } else if (kind == 1 && value == 0) {
        gw_port(p).g_bNonAdaptJitterSet = 1;
        // A port marked as modem stays with the modem settings: the fax request repeats the modem
        // rows and leaves before any fax or T.38 row is sent.
        if (gw_port(p).g_ModemFlag) {
            Set_PassThru_Cmd(p, PT_JITTER_MODEM);
            Set_PassThru_Cmd(p, GW_EchoOffRow());
            return;
        }
        Set_PassThru_Cmd(p, PT_JITTER_FAX);
        if (g_T38Enable) {
            va_updateRealyClearSSRC(p, g_uConnectPort);
            Set_PassThru_Cmd(p, PT_TONE_16_SET);
        }
        faxEcho(p);
    } else if (kind == 1 && g_T38Enable) {
        // With T.38 enabled a value other than 0 sends the same jitter, tone and echo rows as
        // value 0, but leaves out the relay update and does not touch g_bNonAdaptJitterSet.
        Set_PassThru_Cmd(p, PT_JITTER_FAX);
        Set_PassThru_Cmd(p, PT_TONE_16_SET);
        faxEcho(p);
    } else if (kind == 1) {
        gw_port(p).g_bNonAdaptJitterSet = 0;
        // The canceller is switched on only if it was marked off, so repeating the request sends
        // no further command.
        if (gw_port(p).g_bEchoCancelDisabled) {
            gw_port(p).g_bEchoCancelDisabled = 0;
            Set_PassThru_Cmd(p, g_DualFilterEnabled ? PT_ECHO2_ON : PT_ECHO_ON);
        }
    }
}
