// Reports of the main board's network management: the statistics reports of the running
// requests, the line status, and the DSP alarm table with its alarm events. Everything runs
// in the main thread except saveDspAlarm, which the DSP library's receive thread calls.
#include "gateway/gw_stats_report.h"

#include <cstdio>
#include <cstring>

#include "gateway/gw_chan.h"
#include "gateway/gw_passthru.h"
#include "gateway/gw_port.h"
#include "gateway/ipkts.h"
#include "gateway/ravn_addr.h"
#include "isdn/isdn_ports.h"
#include "isdn/layer3.h"
#include "platform/board_state.h"
#include "vdsp/gtl.h"
#include "vdsp/ut_log.h"
#include "vdsp/vcore.h"
#include "vdsp/vdsp_api.h"

// Every log line of this file goes to the application module, so a call gives only the level and
// the text.
#define NLOG(level, ...) UT_LOG(UT_MOD_APP, level, __VA_ARGS__)

DspAlarmEntry DspAlarm[NMS_ALARMS];

namespace {

constexpr u16 kAlertFcode = 0x0409;
constexpr u16 kPassThruFlags = 0x000B;

// Host2Net gets the value's own bytes and writes them most significant first. The copy is
// bytewise, so p needs no alignment.
void put32(u8* p, u32 v) { Host2Net(p, reinterpret_cast<const u8*>(&v), 4); }

void put64(u8* p, u64 v) { Host2Net(p, reinterpret_cast<const u8*>(&v), 8); }

// The record's report number advances only after a report was built and handed over; an index or
// item out of range leaves it alone.
void sendReport(u8 index)
{
    // Room for the longest report: 18 bytes of leading elements and 80 bytes of packet counters.
    u8 list[98];
    u16 n = NMS_BuildStatReport(index, list);
    if (n == 0)
        return;
    Send_IPKTS_Msg(gw_port(0).g_dwCallID, NMS_EVT_STAT_REPORT, n, list, g_szRAVPIpAddr);
    NmsStatData[index].report++;
}

} // namespace

// ---- alarms -------------------------------------------------------------------------------

u32 saveDspAlarm(u8 type, u8 source, u16 value)
{
    // Takes the first free slot. The test and the mark are separate steps, so this holds for one
    // calling thread only.
    for (DspAlarmEntry& e : DspAlarm) {
        // Pairs with the release store in clearDspAlarm: a slot seen as free has its old fields
        // already zeroed.
        if (e.pending.load(std::memory_order_acquire))
            continue;
        // the fields first, then the mark the main thread looks for
        e.type = type;
        e.source = source;
        e.value = value;
        e.pending.store(1, std::memory_order_release);
        return 1;
    }
    // All ten slots are waiting: the new alarm is dropped and the caller gets 0.
    return 0;
}

void clearDspAlarm(u8 index)
{
    if (index >= NMS_ALARMS)
        return;
    DspAlarmEntry& e = DspAlarm[index];
    e.type = 0;
    e.source = 0;
    e.value = 0;
    // The mark falls last. Were it cleared first, the receive thread could refill the slot and
    // have its new fields zeroed.
    e.pending.store(0, std::memory_order_release);
}

// Alarms leave in slot order, not strictly in order of arrival: one saved in slot 0 just behind
// the scan waits for the next pass, while a later one in slot 2 may still go in this pass.
void checkDspAlarm()
{
    for (u8 i = 0; i < NMS_ALARMS; i++) {
        DspAlarmEntry& e = DspAlarm[i];
        if (!e.pending.load(std::memory_order_acquire))
            continue;
        // The slot stays marked until its fields have been read for sending, so saveDspAlarm
        // cannot overwrite them meanwhile.
        Send_DSPAlarm(e.type, (u8)e.source, e.value);
        clearDspAlarm(i);
    }
}

// ---- reports ------------------------------------------------------------------------------

void Host2Net(u8* destination, const u8* source, u32 size)
{
    // Any other size leaves the destination untouched. The two areas must not overlap, since the
    // reversal would read bytes it has already overwritten.
    if (!destination || !source || (size != 2 && size != 4 && size != 8))
        return;
    // the board is little-endian (ARM and the host alike): reversing gives network order
    for (u32 i = 0; i < size; i++)
        destination[i] = source[size - 1 - i];
}

u16 NMS_BuildStatReport(u8 index, u8* out)
{
    if (index >= NMS_STAT_RECORDS || !out)
        return 0;
    const NmsStatRecord& r = NmsStatData[index];
    u8 dataLen;
    switch (r.item) {
    case NMS_ITEM_PACKET:
        // Four 64-bit counters make 32 bytes and twelve 32-bit ones make 48.
        dataLen = 80;
        break;
    case NMS_ITEM_VOICE:
        dataLen = 4 * NMS_VOICE_VALUES;
        break;
    case NMS_ITEM_FAX:
        dataLen = 4 * NMS_FAX_VALUES;
        break;
    default:
        return 0;
    }
    out[0] = NMS_IE_MSID;
    out[1] = 4;
    // Copied without reversal: the record keeps these bytes in the order they were received.
    std::memcpy(out + 2, &r.MSID, 4);
    out[6] = IE_STAT_ITEM;
    out[7] = 1;
    out[8] = r.item;
    out[9] = NMS_IE_STAT_PERIOD;
    out[10] = 1;
    out[11] = r.period;
    out[12] = NMS_IE_STAT_TIME;
    out[13] = 2;
    out[14] = (u8)(r.report >> 8);
    out[15] = (u8)r.report;
    out[16] = NMS_IE_STAT_DATA;
    out[17] = dataLen;
    u8* d = out + 18;
    if (r.item == NMS_ITEM_PACKET) {
        // One set of packet counters serves all requests, whereas the voice and fax values are
        // kept in a row per request.
        const NmsPacketCounters& c = NmsPacketData;
        put64(d + 0, c.rxPackets);
        put64(d + 8, c.rxBytes);
        const u32 rx[6] = {c.rxErrors, c.rxDrops, c.rxFifo, c.rxFrame, c.rxCompressed, c.rxMulticast};
        for (u32 i = 0; i < 6; i++)
            put32(d + 16 + 4 * i, rx[i]);
        // The receive half fills 16 + 6 * 4 = 40 bytes, so the transmit half starts at 40.
        put64(d + 40, c.txPackets);
        put64(d + 48, c.txBytes);
        const u32 tx[6] = {c.txErrors, c.txDrops, c.txFifo, c.txCollisions, c.txCarrier, c.txCompressed};
        for (u32 i = 0; i < 6; i++)
            put32(d + 56 + 4 * i, tx[i]);
    } else if (r.item == NMS_ITEM_VOICE) {
        for (u32 i = 0; i < NMS_VOICE_VALUES; i++)
            put32(d + 4 * i, NmsVoiceData[index][i]);
    } else {
        for (u32 i = 0; i < NMS_FAX_VALUES; i++)
            put32(d + 4 * i, NmsFaxData[index][i]);
    }
    return (u16)(18 + dataLen);
}

// The three senders are interchangeable: the item in the record, not the function called, decides
// the layout.
void Send_Packet_Stat(u8 index) { sendReport(index); }
void Send_Voice_Stat(u8 index) { sendReport(index); }
void Send_Fax_Stat(u8 index) { sendReport(index); }

void Send_DSPAlarm(u8 type, u8 source, u16 value)
{
    // Three elements of type, length and value; the 16-bit value goes high byte first, so 0x1234
    // ends the list as 3, 2, 0x12, 0x34.
    const u8 list[10] = {1, 1, type, 2, 1, source, 3, 2, (u8)(value >> 8), (u8)value};
    Send_IPKTS_Msg(gw_port(0).g_dwCallID, NMS_EVT_DSP_ALARM, sizeof list, list, g_szRAVPIpAddr);
}

i32 makeAlertIND(u16 code)
{
    // Here 16-bit fields go low byte first, the reverse of the reports: the function code 0x0409
    // is stored as 09 04 in bytes 4 and 5, and code follows in bytes 8 and 9.
    u8 cmd[12] = {10, 0, 0, 6, (u8)kAlertFcode, (u8)(kAlertFcode >> 8), 0, 0, (u8)code, (u8)(code >> 8), 0, 0};
    GtlMsg m{kPassThruFlags, 10, 0, 0, 10, cmd};
    i32 st = VDSP_PassThru(g_uiDevID, VCORE_LEVEL_DEVICE, &m, nullptr, nullptr, nullptr);
    if (st != 0)
        NLOG(1, "Alert Generation fail.!!!\r\n");
    return st;
}
