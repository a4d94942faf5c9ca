// Statistics gathering of the main board's network management: the requests, their running
// sums and each port's last sample, so a report needs no history; a sample is one blocking
// DSP query per port. The reports and alarms: gateway/gw_stats_report.cpp; line control:
// gateway/gw_line_ctrl.cpp.
#include "gateway/gw_stats.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "gateway/gw_chan.h"
#include "gateway/gw_globals.h"
#include "gateway/gw_passthru.h"
#include "gateway/gw_port_state.h"
#include "gateway/gw_startup.h"
#include "gateway/gw_stats_report.h"
#include "gateway/ipkts.h"
#include "gateway/ravn_addr.h"
#include "isdn/isdn_ports.h"
#include "isdn/layer3.h"
#include "platform/board_state.h"
#include "platform/mt_print.h"
#include "vdsp/gtl.h"
#include "vdsp/ut_log.h"
#include "vdsp/vcore.h"
#include "vdsp/vdsp_api.h"

// Gathers packet, voice and fax counters for the main board's requests and hands them to the
// report functions. Cmd_Stat_Req starts or stops a request; a start takes a free row of
// NmsStatData, and the row's index also selects its sums in NmsVoiceData or NmsFaxData and its
// previous samples in each port. NMS_SecondStep counts the rows down, and samples and reports
// those that fall due. NMS_PortReleased has to run while the port's connection still stands, or
// its last counts are lost. The console displays at the end query the DSP themselves and leave the
// sums alone.
#define M(p) (0x80000000u >> (p))
// Port 0 is the top bit: port 0 gives 0x80000000, port 2 gives 0x20000000. The masks of the
// records (channel, released) are built and tested with this table only, so the bit order has to
// stay the same for all of them.
const u32 ChannelMask[NMS_STAT_PORTS] = {M(0),  M(1),  M(2),  M(3),  M(4),  M(5),  M(6),  M(7),  M(8),  M(9),  M(10),
                                         M(11), M(12), M(13), M(14), M(15), M(16), M(17), M(18), M(19), M(20), M(21),
                                         M(22), M(23), M(24), M(25), M(26), M(27), M(28), M(29), M(30), M(31)};
#undef M

// A row is free while its used field is 0. Its index is shared with NmsVoiceData, NmsFaxData and
// the ports' PreviousVoiceData and PreviousFaxData, so a row must not move while its request runs.
NmsStatRecord NmsStatData[NMS_STAT_RECORDS];
// One copy for all packet requests: it holds the interface's own running totals, not sums per
// request, so each new reading simply replaces it.
NmsPacketCounters NmsPacketData;
// One row per request, summed over all ports the request covers; the values stand in the order of
// cur in accmulateVoiceStat.
u32 NmsVoiceData[NMS_STAT_RECORDS][NMS_VOICE_VALUES];
u32 NmsFaxData[NMS_STAT_RECORDS][NMS_FAX_VALUES];
// Shared by accmulateFaxStat and dispT38Stat, which each clear and refill it before reading; the
// two must therefore not run at the same time.
static u8 T38Stat[NMS_T38_RESP_LEN];
// getPacketStat opens whatever this points to; the file must have the line format of
// /proc/net/dev.
const char* g_pszNmsNetDevPath = "/proc/net/dev";

// The smaller of the board's port count and the width of ChannelMask, so that a port below this
// bound has a mask bit.
u8 NMS_Ports() { return GW_Ports() < NMS_STAT_PORTS ? GW_Ports() : (u8)NMS_STAT_PORTS; }

// The range test comes first because gw_port is then only asked for a port it has. A negative
// connection id means that the port has no connection.
bool NMS_HasConnection(u32 port) { return port < GW_MAX_PORTS && gw_port(port).g_uiConId >= 0; }

namespace {

constexpr u8 kStatQueryVoice = 14;
constexpr u8 kStatQueryT38 = 15;
constexpr u8 kClassStatistics = 1;
constexpr u16 kPassThruFlags = 0x000B;

#define NLOG(level, ...) UT_LOG(UT_MOD_APP, level, __VA_ARGS__)

// Built byte by byte, so the field may stand at any offset (the fax answer has one at 78) and the
// host's byte order does not matter. The cast before the shift keeps a top byte of 0x80 or more
// out of the sign bit of an int.
u32 le32(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
u16 le16(const u8* p) { return (u16)(p[0] | p[1] << 8); }

// A connection-level statistics query; the length copied into buffer, 0 on failure. The
// answer lands in a buffer as large as a DSP message can be: the library copies nothing
// into one that is too small, which must not pass for an answer of zeros.
u32 queryStat(u8 port, u8 type, u8* buffer, u8 size)
{
    // Without a connection there is no id to address the query to; the 0 returned here makes the
    // callers leave their sums and previous samples untouched.
    if (!buffer || !NMS_HasConnection(port))
        return 0;
    u8 cmd[8] = {8, 0, type, kClassStatistics, 0, 0, 0, 0};
    GtlMsg m{kPassThruFlags, 8, 0, 0, 8, cmd};
    u8 answer[PASSTHRU_AREA_MAX + 8] = {};
    // Goes in as the room in answer and comes back as the length of the reply, which is why it is
    // checked against the buffer again below.
    u32 len = sizeof answer;
    i32 st = VDSP_PassThru((u32)gw_port(port).g_uiConId, VCORE_LEVEL_CONNECTION, &m, nullptr, answer, &len);
    if (st != 0 || len < 5 || len > sizeof answer || answer[0] < 8)
        return 0;
    // A longer answer is cut to the caller's buffer, a shorter one is copied as it is. Callers
    // have to test each field against the returned length before they read it.
    u32 n = len < size ? len : size;
    std::memcpy(buffer, answer, n);
    return n;
}

// Adds the changes of one port's current values to a request's sums (the values themselves
// on the port's first sample, told by the two positions that are never both 0 afterwards).
void accumulate(u32* sums, u32* previous, const u32* current, u32 n, u32 firstA, u32 firstB)
{
    // The DSP's counters run on, so only the growth since the last sample may be added. With a
    // previous value of 100 and a current one of 150 the sum grows by 50; a port seen for the
    // first time with 30 adds all 30.
    bool first = previous[firstA] == 0 && previous[firstB] == 0;
    for (u32 i = 0; i < n; i++) {
        // The unsigned difference stays right when a counter wraps: from 0xFFFFFFF0 to 0x00000010
        // it is 0x20. A value that falls from 40 to 30 likewise lowers the sum by 10.
        sums[i] += first ? current[i] : (u32)(current[i] - previous[i]);
        previous[i] = current[i];
    }
}

// Fills a voice or fax record from its start command (after its MSID and target handling).
void fillRecord(NmsStatRecord& r, const u8* time, const u8* period, u8 item)
{
    // The count arrives high byte first: 0x01 0x02 is 258 reports.
    r.count = (u16)(time[0] << 8 | time[1]);
    r.period = period[0];
    // The period is in units of ten steps of NMS_SecondStep: 6 gives 60 steps. The largest period,
    // 255, gives 2550 and fits the 16-bit timer.
    r.timer = (i16)(r.period * 10);
    r.item = item;
}

// The port list element's ports, in order, up to the first that is not a port of the board.
u32 portListMask(const u8* elements, u16 length, u8 type)
{
    u8 n = 0;
    const u8* list = IPKTS_GetIE(elements, length, type, &n);
    u32 mask = 0;
    for (u8 i = 0; list && i < n; i++) {
        // A bad entry ends the list but keeps the ports before it. On a board with 8 ports the
        // list 0, 2, 9, 3 gives 0xA0000000: ports 0 and 2, while port 3 is not reached.
        if (list[i] >= NMS_Ports())
            break;
        mask |= ChannelMask[list[i]];
        NLOG(6, "selectport(%d)  NmsStatData[index].Channel =%x\r\n", list[i], mask);
    }
    return mask;
}

// A voice or fax start (item 2 or 3).
void startChannelStat(u16 length, const u8* elements, u8 item)
{
    if (!checkStatData(length, elements))
        return;
    const u8* msid = IPKTS_GetIEFixed(elements, length, NMS_IE_MSID, 4);
    const u8* itemIe = IPKTS_GetIEFixed(elements, length, IE_STAT_ITEM, 1);
    const u8* period = IPKTS_GetIEFixed(elements, length, NMS_IE_STAT_PERIOD, 1);
    const u8* time = IPKTS_GetIEFixed(elements, length, NMS_IE_STAT_TIME, 2);
    if (!msid || !itemIe || !period || !time) {
        NLOG(1, "NMS_IE_MSID is missing\r\n");
        return;
    }
    if (item == NMS_ITEM_FAX && itemIe[0] != NMS_ITEM_FAX) {
        NLOG(1, "IE_STAT_ITEM(%x) is invalid\r\n", itemIe[0]);
        return;
    }
    // The row is not reserved by this call: it stays free until used is set below, so a return in
    // between needs no clean-up.
    i32 idx = findStatBuffer();
    if (idx < 0) {
        NLOG(1, "MAXIMUM NMS Stats over\r\n");
        return;
    }
    u8 index = (u8)idx;
    NmsStatRecord& r = NmsStatData[index];
    const u8* target = IPKTS_GetIEFixed(elements, length, NMS_IE_STAT_TARGET, 1);
    if (target) {
        // Tested before anything is written to the row, so a refused target leaves it free.
        if (target[0] > 2) {
            NLOG(1, "NMS_IE_STAT_TARGET(%x) is invalid\r\n", target[0]);
            return;
        }
        // The MSID is kept as its raw four bytes, without byte swapping; stopStatGathering
        // compares the same raw bytes.
        std::memcpy(&r.MSID, msid, 4);
        r.used = 1;
        r.target = target[0];
        NLOG(1, "NMS_IE_STAT_TARGET is %d\r\n", target[0]);
        // Target 1 covers every port, including those without a connection now: they join in once
        // they have one. Targets 0 and 2 take the ports from the list element, and a missing list
        // gives an empty mask.
        if (target[0] == 1)
            r.channel = 0xFFFFFFFFu;
        else
            r.channel = portListMask(elements, length, NMS_IE_STAT_PORTS);
    }
    // The item must be in the record before the row is cleared again, because clearStatBuffer
    // chooses the sums to wipe by it.
    fillRecord(r, time, period, item);
    // The first sample is taken at once, and with no previous values the DSP's current totals go
    // into the sums whole. Without a target the mask is still 0 from findStatBuffer, so no port is
    // queried and the report goes out with empty sums.
    for (u8 p = 0; p < NMS_Ports(); p++) {
        if (!(r.channel & ChannelMask[p]))
            continue;
        if (item == NMS_ITEM_VOICE)
            accmulateVoiceStat(p, index);
        else
            accmulateFaxStat(p, index);
    }
    if (item == NMS_ITEM_VOICE)
        Send_Voice_Stat(index);
    else
        Send_Fax_Stat(index);
    if (!r.used) {
        // without a target the one report was all: nothing is kept
        clearStatBuffer(index);
    }
}

// Brings the sums of one voice or fax request up to date before its report. Each connected port
// costs one blocking DSP query; a port without a connection is passed over, and what it counted
// earlier stays in the sums.
void sampleAll(u8 index)
{
    NmsStatRecord& r = NmsStatData[index];
    for (u8 p = 0; p < NMS_Ports(); p++) {
        if (!(r.channel & ChannelMask[p]) || !NMS_HasConnection(p))
            continue;
        if (r.item == NMS_ITEM_VOICE) {
            NLOG(6, "accmulateVoicestat(port(%d) index(%d))\r\n", p, index);
            accmulateVoiceStat(p, index);
        } else if (r.item == NMS_ITEM_FAX) {
            accmulateFaxStat(p, index);
        }
    }
}

} // namespace

// ---- gathering ----------------------------------------------------------------------------

i32 checkStatData(u16 length, const u8* elements)
{
    // Checks presence and length only, not the values. A start command is refused as a whole when
    // one of the four elements is missing, before a row is looked for.
    if (!IPKTS_GetIEFixed(elements, length, NMS_IE_MSID, 4) || !IPKTS_GetIEFixed(elements, length, IE_STAT_ITEM, 1)) {
        NLOG(1, "NMS_IE_MSID is missing\r\n");
        return 0;
    }
    if (!IPKTS_GetIEFixed(elements, length, NMS_IE_STAT_PERIOD, 1)) {
        NLOG(1, "NMS_IE_STAT_PERIOD is missing\r\n");
        return 0;
    }
    if (!IPKTS_GetIEFixed(elements, length, NMS_IE_STAT_TIME, 2)) {
        NLOG(1, "NMS_IE_STAT_TIME is missing\r\n");
        return 0;
    }
    return 1;
}

// Returns the lowest free row, or -1 when all are taken. The row is cleared again but not marked,
// so the caller has to set used before the next search, or that search returns the same row.
i32 findStatBuffer()
{
    for (u8 i = 0; i < NMS_STAT_RECORDS; i++) {
        if (!NmsStatData[i].used) {
            clearStatBuffer(i);
            return i;
        }
    }
    return -1;
}

void clearStatBuffer(u8 index)
{
    if (index >= NMS_STAT_RECORDS)
        return;
    // Must come before the record itself is wiped: the item tells which sums and previous samples
    // belong to the row. If they were left over, the next request in this row would start with the
    // old sums and take its first sample for a later one.
    switch (NmsStatData[index].item) {
    case NMS_ITEM_PACKET:
        // The data are shared, so this also empties them for another packet request; that one
        // reads them anew before its next report.
        std::memset(&NmsPacketData, 0, sizeof NmsPacketData);
        break;
    case NMS_ITEM_VOICE:
        std::memset(NmsVoiceData[index], 0, sizeof NmsVoiceData[index]);
        // Goes over all mask positions and not just the board's ports or the request's, so no port
        // keeps a previous sample for this row.
        for (u32 p = 0; p < NMS_STAT_PORTS; p++)
            std::memset(gw_port(p).PreviousVoiceData[index], 0, sizeof gw_port(p).PreviousVoiceData[index]);
        break;
    case NMS_ITEM_FAX:
        std::memset(NmsFaxData[index], 0, sizeof NmsFaxData[index]);
        for (u32 p = 0; p < NMS_STAT_PORTS; p++)
            std::memset(gw_port(p).PreviousFaxData[index], 0, sizeof gw_port(p).PreviousFaxData[index]);
        break;
    default:
        break;
    }
    std::memset(&NmsStatData[index], 0, sizeof NmsStatData[index]);
}

// Takes no target: the request is kept in every case and covers the whole interface. The first
// report goes out at once with the counters as they stand.
void startPacketStatGathering(u16 length, const u8* elements)
{
    NLOG(1, "start startPacketStatGathering!!!\n");
    if (!checkStatData(length, elements))
        return;
    const u8* msid = IPKTS_GetIEFixed(elements, length, NMS_IE_MSID, 4);
    const u8* period = IPKTS_GetIEFixed(elements, length, NMS_IE_STAT_PERIOD, 1);
    const u8* time = IPKTS_GetIEFixed(elements, length, NMS_IE_STAT_TIME, 2);
    if (!msid || !period || !time)
        return;
    i32 idx = findStatBuffer();
    if (idx < 0) {
        NLOG(1, "MAXIMUM NMS Stats over\r\n");
        return;
    }
    NmsStatRecord& r = NmsStatData[idx];
    std::memcpy(&r.MSID, msid, 4);
    r.used = 1;
    fillRecord(r, time, period, NMS_ITEM_PACKET);
    // All bits are set, so NMS_PortReleased also marks released ports in this record, though there
    // is nothing to sample for them.
    r.channel = 0xFFFFFFFFu;
    accmulatePacketStat();
    Send_Packet_Stat((u8)idx);
}

void startVoiceStatGathering(u16 length, const u8* elements)
{
    NLOG(1, "start startVoiceStatGathering!!!\n");
    startChannelStat(length, elements, NMS_ITEM_VOICE);
}

void startFaxStatGathering(u16 length, const u8* elements)
{
    NLOG(1, "start startFaxStatGathering!!!\n");
    startChannelStat(length, elements, NMS_ITEM_FAX);
}

// Ends the first request with this MSID. It samples and reports once more before clearing, so the
// counts since the last timed report are not lost; an unknown MSID does nothing and sends nothing.
void stopStatGathering(u16 length, const u8* elements)
{
    NLOG(1, "stop stopStatGathering!!!\n");
    const u8* msid = IPKTS_GetIEFixed(elements, length, NMS_IE_MSID, 4);
    if (!msid) {
        NLOG(1, "NMS_IE_MSID is missing\r\n");
        return;
    }
    for (u8 i = 0; i < NMS_STAT_RECORDS; i++) {
        NmsStatRecord& r = NmsStatData[i];
        if (!r.used || std::memcmp(&r.MSID, msid, 4) != 0)
            continue;
        if (r.item == NMS_ITEM_PACKET) {
            accmulatePacketStat();
            Send_Packet_Stat(i);
        } else {
            sampleAll(i);
            if (r.item == NMS_ITEM_VOICE)
                Send_Voice_Stat(i);
            else
                Send_Fax_Stat(i);
        }
        // Only after the last report, which still needs the record and its sums.
        clearStatBuffer(i);
        return;
    }
}

void accmulatePacketStat() { getPacketStat(); }

u32 getVoiceStat(u8 port, u8* buffer, u8 size) { return queryStat(port, kStatQueryVoice, buffer, size); }

u32 getT38Stat(u8 port, u8* buffer, u8 size) { return queryStat(port, kStatQueryT38, buffer, size); }

// Adds what one port has counted since its last sample to the request's sums. When the DSP gives
// no answer, sums and previous values stay as they are, so the next good sample also covers the
// gap.
void accmulateVoiceStat(u32 port, u8 index)
{
    if (!NMS_HasConnection(port) || port >= NMS_STAT_PORTS)
        return;
    if (index >= NMS_STAT_RECORDS) {
        NLOG(1, "NMS Stats index(%d) over\r\n", index);
        return;
    }
    u8 resp[NMS_VOICE_RESP_MAX] = {};
    u32 n = getVoiceStat((u8)port, resp, sizeof resp);
    if (n == 0)
        return;
    // a short response reads zeros for the words it does not hold
    auto w = [&](u32 k) { return 4 * k + 4 <= n ? le32(resp + 4 * k) : 0u; };
    // Words 39 to 44 are the six counters of discarded packets (see kVoiceNames); the report
    // carries them as one value.
    u32 discarded = 0;
    for (u32 k = 39; k <= 44; k++)
        discarded += w(k);
    // Word k is label k - 4 of kVoiceNames: 14 and 19 are the voice packets sent and received, 16
    // + 21 the comfort noise packets of both directions. The order is the layout of NmsVoiceData
    // and of the previous samples.
    const u32 cur[NMS_VOICE_VALUES] = {w(14), w(19), w(16) + w(21), w(24), w(25), w(26), w(29), discarded};
    // Positions 0 and 1, voice packets sent and received, tell a first sample. Whoever reorders
    // cur has to change them too.
    accumulate(NmsVoiceData[index], gw_port(port).PreviousVoiceData[index], cur, NMS_VOICE_VALUES, 0, 1);
}

// As accmulateVoiceStat, but the T.38 answer has fields of two and four bytes at byte offsets
// instead of a row of words.
void accmulateFaxStat(u32 port, u8 index)
{
    if (!NMS_HasConnection(port) || port >= NMS_STAT_PORTS)
        return;
    if (index >= NMS_STAT_RECORDS) {
        NLOG(1, "NMS Stats index(%d) over\r\n", index);
        return;
    }
    std::memset(T38Stat, 0, sizeof T38Stat);
    u32 n = getT38Stat((u8)port, T38Stat, sizeof T38Stat);
    if (n == 0)
        return;
    // A field that the answer does not hold whole counts as 0: with a length of 58 the field at 52
    // is read, while the one at 56 would end at 60 and gives 0.
    auto f32 = [&](u32 off) { return off + 4 <= n ? le32(T38Stat + off) : 0u; };
    auto f16 = [&](u32 off) { return off + 2 <= n ? (u32)le16(T38Stat + off) : 0u; };
    const u32 cur[NMS_FAX_VALUES] = {f32(36), f32(40), f32(44), f32(48), f32(52), f32(56),
                                     f32(60), f32(64), f16(22), f32(24), f32(28), f32(78)};
    // Positions 0 and 2, packets sent and received (offsets 36 and 44), tell a first sample;
    // position 1 is a duration.
    accumulate(NmsFaxData[index], gw_port(port).PreviousFaxData[index], cur, NMS_FAX_VALUES, 0, 2);
}

// Copies the interface name without leading blanks and returns the text after its colon, or null
// when no colon ends the name. The caller's buffer must hold 128 bytes. From "  eth0: 12 3" it
// takes "eth0" and returns " 12 3".
const char* get_name(char* name, const char* line)
{
    while (*line == ' ' || *line == '\t')
        line++;
    size_t n = 0;
    while (*line && *line != ' ' && *line != '\t' && *line != '\n') {
        if (*line == ':') {
            // "name:digits:" is one name (an alias)
            const char* dots = line + 1;
            while (*dots >= '0' && *dots <= '9')
                dots++;
            // Digits with no second colon are the first counter, not an alias: in "eth0:123 45"
            // the name ends at the colon and 123 is left for the counters. In "eth0:1: 5" the name
            // becomes "eth0:1", and the next pass stops at the second colon.
            if (*dots != ':' || dots == line + 1)
                break;
            while (line < dots && n < 127)
                name[n++] = *line++;
            // The alias did not fit into the 127 characters.
            if (line < dots)
                return nullptr;
            continue;
        }
        if (n >= 127)
            return nullptr; // names of 128 characters or more are not taken
        name[n++] = *line++;
    }
    name[n] = '\0';
    // This refuses the heading lines, whose first word ends at a blank and not at a colon.
    if (*line != ':')
        return nullptr;
    return line + 1;
}

namespace {

// One line of /proc/net/dev (interface name, then the 16 counters) into out.
bool parseNetDevLine(const char* line, NmsPacketCounters* out)
{
    char name[128];
    const char* rest = get_name(name, line);
    if (!rest)
        return false;
    unsigned long long rb = 0, rp = 0, tb = 0, tp = 0;
    unsigned v[12] = {};
    int got = std::sscanf(rest, "%llu%llu%u%u%u%u%u%u%llu%llu%u%u%u%u%u%u", &rb, &rp, &v[0], &v[1], &v[2], &v[3], &v[4],
                          &v[5], &tb, &tp, &v[6], &v[7], &v[8], &v[9], &v[10], &v[11]);
    // All 16 counters or nothing: a line with fewer leaves out unchanged.
    if (got != 16)
        return false;
    // the file has bytes before packets, the table packets before bytes
    out->rxPackets = rp;
    out->rxBytes = rb;
    out->rxErrors = v[0];
    out->rxDrops = v[1];
    out->rxFifo = v[2];
    out->rxFrame = v[3];
    out->rxCompressed = v[4];
    out->rxMulticast = v[5];
    out->txPackets = tp;
    out->txBytes = tb;
    out->txErrors = v[6];
    out->txDrops = v[7];
    out->txFifo = v[8];
    out->txCollisions = v[9];
    out->txCarrier = v[10];
    out->txCompressed = v[11];
    return true;
}

constexpr size_t kNetDevLine = 512; // lines of at most 511 characters

} // namespace

// Reads the counters from a text in memory. The first line that contains eth0 decides the result,
// even when it cannot be parsed; false also when there is no such line.
bool NMS_ParseNetDev(const char* text, NmsPacketCounters* out)
{
    if (!text || !out)
        return false;
    const char* line = text;
    while (*line) {
        const char* end = std::strchr(line, '\n');
        size_t len = end ? (size_t)(end - line) : std::strlen(line);
        char buf[kNetDevLine];
        // A line longer than the buffer loses its tail here, but the search goes on after its real
        // end, so the tail is not taken for a line of its own.
        size_t take = len < sizeof buf - 1 ? len : sizeof buf - 1;
        std::memcpy(buf, line, take);
        buf[take] = '\0';
        if (std::strstr(buf, "eth0"))
            return parseNetDevLine(buf, out);
        if (!end)
            break;
        line = end + 1;
    }
    return false;
}

// Refreshes the shared packet counters. When the file cannot be opened or the eth0 line cannot be
// read, the last good values stay and are reported again.
void getPacketStat()
{
    // The interface counters of the namespace the board runs in, not a board-root file.
    FILE* f = std::fopen(g_pszNmsNetDevPath, "r");
    if (!f)
        return;
    char line[kNetDevLine];
    NmsPacketCounters c;
    bool found = false, ok = false;
    while (!found && std::fgets(line, sizeof line, f)) {
        if (std::strstr(line, "eth0")) {
            found = true;
            ok = parseNetDevLine(line, &c);
        }
    }
    std::fclose(f);
    if (!ok)
        return;
    // Copied in one go and only after a full parse; until then c may hold undefined values.
    NmsPacketData = c;
    NLOG(6, " rx : %llu / %llu / %u\n", (unsigned long long)c.rxPackets, (unsigned long long)c.rxBytes, c.rxDrops);
    NLOG(6, " tx : %llu / %llu / %u\n", (unsigned long long)c.txPackets, (unsigned long long)c.txBytes, c.txDrops);
}

// The timing of all requests: each call is one step of every running timer, so it has to be called
// once a second. A row that falls due is sampled first and reported after, so that the report
// holds the counts up to now.
void NMS_SecondStep()
{
    checkDspAlarm();
    for (u8 i = 0; i < NMS_STAT_RECORDS; i++) {
        NmsStatRecord& r = NmsStatData[i];
        if (!r.used)
            continue;
        // A period of 0 lets the 16-bit timer run through all its values: the next report
        // comes after 65,536 s.
        r.timer = (i16)(u16)((u16)r.timer - 1u);
        if (r.timer != 0)
            continue;
        if (r.item == NMS_ITEM_PACKET) {
            accmulatePacketStat();
            Send_Packet_Stat(i);
        } else if (r.item == NMS_ITEM_VOICE) {
            sampleAll(i);
            Send_Voice_Stat(i);
        } else if (r.item == NMS_ITEM_FAX) {
            sampleAll(i);
            Send_Fax_Stat(i);
        }
        r.timer = (i16)(r.period * 10);
        // With a count of 0 the row ends after its first timed report, since the test then holds
        // at once.
        if (r.report >= r.count)
            clearStatBuffer(i);
    }
}

// Closes the port's share in every request that covers it, so that the counts since the last timed
// sample still reach the sums.
void NMS_PortReleased(u8 port)
{
    GwPort& gwp = gw_port(port);
    if (port >= NMS_STAT_PORTS)
        return;
    for (u8 i = 0; i < NMS_STAT_RECORDS; i++) {
        NmsStatRecord& r = NmsStatData[i];
        if (!r.used || !(r.channel & ChannelMask[port]))
            continue;
        // Works only while the connection id is still valid: both functions return without a query
        // once it is negative.
        if (r.item == NMS_ITEM_VOICE)
            accmulateVoiceStat(port, i);
        else if (r.item == NMS_ITEM_FAX)
            accmulateFaxStat(port, i);
        r.released |= ChannelMask[port];
        // The next connection on this port counts from its own start. With a previous value of 500
        // left standing, a first reading of 20 would add 4294966816 to the sum instead of 20.
        std::memset(gwp.PreviousVoiceData[i], 0, sizeof gwp.PreviousVoiceData[i]);
        std::memset(gwp.PreviousFaxData[i], 0, sizeof gwp.PreviousFaxData[i]);
    }
}

void dispNmsStatBuffer()
{
    for (u8 i = 0; i < NMS_STAT_RECORDS; i++) {
        const NmsStatRecord& r = NmsStatData[i];
        if (!r.used)
            continue;
        NLOG(6, "\r\n");
        NLOG(6, "NmsStatData[%02d].MSID   = %x\r\n", i, r.MSID);
        NLOG(6, "              Target   = %x\r\n", r.target);
        NLOG(6, "              Period   = %d\r\n", r.period);
        NLOG(6, "              Count    = %d\r\n", r.count);
        NLOG(6, "              Report   = %d\r\n", r.report);
        NLOG(6, "              Timer    = %d\r\n", r.timer);
        NLOG(6, "              channel  = %x\r\n", r.channel);
        NLOG(6, "              Type     = %d\r\n", r.item);
        if (r.item == NMS_ITEM_PACKET) {
            NLOG(6, "NmsPacketData[%02d].RxPkts = %llu\r\n", i, (unsigned long long)NmsPacketData.rxPackets);
            NLOG(6, "                  TxPkts = %llu\r\n", (unsigned long long)NmsPacketData.txPackets);
        } else if (r.item == NMS_ITEM_VOICE) {
            NLOG(6, "NmsVoiceData[%02d].RxPkts = %d\r\n", i, (int)NmsVoiceData[i][1]);
            NLOG(6, "                 TxPkts = %d\r\n", (int)NmsVoiceData[i][0]);
        } else if (r.item == NMS_ITEM_FAX) {
            NLOG(6, "NmsFaxData[%02d].RxPkts = %d\r\n", i, (int)NmsFaxData[i][2]);
            NLOG(6, "               TxPkts = %d\r\n", (int)NmsFaxData[i][0]);
        }
        NLOG(6, "\r\n");
    }
    // Four characters for each port, a blank and up to three digits, with some to spare.
    char line[16 + 4 * GW_MAX_PORTS + 8] = "";
    size_t at = 0;
    for (u8 p = 0; p < NMS_Ports(); p++)
        at += (size_t)std::snprintf(line + at, sizeof line - at, " %d", g_oBlkChannel[p]);
    NLOG(1, "\r\n\r\ng_oBlkChannel : %s\r\n\r\n", line);
}

// ---- console displays of one port's DSP statistics ----------------------------------------

namespace {

// Labels of the voice answer's words 4 to 44.
const char* const kVoiceNames[41] = {
    "Call Timer(sec)",
    "Current Playout Delay [to PCM]",
    "Minimum Playout Delay [to PCM]",
    "Maximum Playout Delay [to PCM]",
    "Clock Offset",
    "PeakJitter(ms)",
    "Interpolative Concealment [to PCM]",
    "Silence Concealment [to PCM]",
    "Jitter Buffer Overflow Discard [from IP]",
    "End-point Detection Errors",
    "Number of Tx Voice Packets [to IP]",
    "Number of Tx Signaling Packets [to IP]",
    "Number of Tx Comfort Noise Packets [to IP]",
    "Total Transmit Duration [to IP]",
    "Voice Transmit Duration [to IP]",
    "Number of Rx Voice Packets [from IP]",
    "Number of Rx Signaling Packets [from IP]",
    "Number of Rx Comfort Noise Packets [from IP]",
    "Total Receive Duration [from IP]",
    "Voice Receive Duration [from IP]",
    "Packets Out of Sequence [from IP]",
    "Bad Protocol Headers [from IP]",
    "Late Packets [from IP]",
    "Reserved (Early Packets) always zero.",
    "Number of Rx Voice Octets",
    "Number of Lost Packets [from IP]",
    "Current Transmit Power [to PCM]",
    "Mean Transmit Power [to PCM]",
    "Current Receive Power [from PCM]",
    "Mean Receive Power [from PCM]",
    "Background Noise [from PCM]",
    "ERL Level [from PCM]",
    "ACOM Level [to PCM]",
    "Current Transmit Activity [to PCM]",
    "Current Receive Activity [from PCM]",
    "Discarded Unexpected Packets",
    "Discarded Packets Due to Rx Disabled",
    "Discarded Duplicated Packets",
    "Discarded Packets Due to Incorrect Primary Payload Length (for redundant packets)",
    "Discarded Packets Due to Channel Inactive",
    "Discarded Packets Due to Insufficient Memeory",
};

// Where a value stands in the T.38 answer; size is 2 or 4 bytes, low byte first.
struct T38Field {
    u8 offset;
    u8 size;
    const char* name;
};
// dispT38Stat picks the columns of its live row from here by index (6, 8, 10, 11 and 12), so a new
// entry before those shifts the columns.
const T38Field kT38Fields[] = {
    {14, 4, "Call timer(seconds)"},
    {18, 2, "Current Playout Delay [to PCM]"},
    {20, 2, "Minimum Playout Delay [to PCM]"},
    {22, 2, "Maximum Playout Delay [to PCM]"},
    {24, 4, "Buffer Overflow [from IP]"},
    {28, 4, "Buffer Overflow [to PCM]"},
    {36, 4, "Packets Transmitted [to IP]"},
    {40, 4, "Transmit Duration [to IP]"},
    {44, 4, "Packets Received [from IP]"},
    {48, 4, "Receive Duration [from IP]"},
    {52, 4, "Pages Transmitted [to PCM]"},
    {56, 4, "Pages Received [from PCM]"},
    {60, 4, "Packets Out of sequence [from IP]"},
    {64, 4, "Bad Protocol Headers [from IP]"},
    {68, 2, "Data Pump Mode"},
    {70, 2, "Receive Level"},
    {72, 2, "Phase Jitter"},
    {74, 2, "Frequency Offset"},
    {76, 2, "Eye Quality Monitor"},
    {78, 4, "Packet Loss Concealment [to PCM]"},
    {82, 4, "Tx Byte count"},
    {86, 4, "Rx Byte count"},
    {90, 2, "HS modulation"},
};

const char kRule[] = "--------------------------------------------------------";

// Word k of a voice answer of n bytes, 0 when the answer ends before it: with n = 60, word 14 is
// the last one read.
u32 voiceWord(const u8* resp, u32 n, u32 k) { return 4 * k + 4 <= n ? le32(resp + 4 * k) : 0u; }

// Wider than the discarded value of the reports: besides words 39 to 44 it counts concealment
// (10), jitter buffer overflow (12), late packets (26) and lost packets (29).
u32 dropCount(const u8* resp, u32 n)
{
    u32 d = voiceWord(resp, n, 10) + voiceWord(resp, n, 12) + voiceWord(resp, n, 26) + voiceWord(resp, n, 29);
    for (u32 k = 39; k <= 44; k++)
        d += voiceWord(resp, n, k);
    return d;
}

void oneSecond()
{
    struct timespec t = {1, 0};
    nanosleep(&t, nullptr);
}

} // namespace

// Mode 1 shows a row every second and keeps its caller here until a query fails, for instance when
// the connection ends; any other mode asks once. Nothing is listed when no query was answered.
void dispStat(u8 port, i32 mode)
{
    NLOG(6, "\r\n[STAT] Voice Packet Statistics for Channel %d\r\n", port);
    u8 resp[NMS_VOICE_RESP_MAX];
    u32 n = 0;
    if (mode == 1) {
        NLOG(6, "%s\r\n", kRule);
        NLOG(6, "|  Tx Pkt  | Tx  Cpkt |  Rx Pkt  | Rx  Cpkt | Drop Pkt |\r\n");
        NLOG(6, "%s\r\n", kRule);
        // a live row until the connection stops answering
        for (u32 rows = 1;; rows++) {
            std::memset(resp, 0, sizeof resp);
            u32 got = getVoiceStat(port, resp, sizeof resp);
            if (got == 0)
                break;
            n = got;
            NLOG(6, "| %08u | %08u | %08u | %08u | %08u |\r", voiceWord(resp, n, 14), voiceWord(resp, n, 15),
                 voiceWord(resp, n, 19), voiceWord(resp, n, 20), dropCount(resp, n));
            // The carriage return lets each row overwrite the one before; a line feed after every
            // 60 rows keeps about one row per minute on the screen.
            if (rows % 60 == 0)
                NLOG(6, "\r\n");
            oneSecond();
        }
        NLOG(6, "\r\n%s\r\n", kRule);
        if (n == 0)
            return;
    } else {
        std::memset(resp, 0, sizeof resp);
        n = getVoiceStat(port, resp, sizeof resp);
        if (n == 0)
            return;
    }
    // Stops at the end of a short answer instead of listing zeros. The printed number is k - 3, so
    // word 4 is number 01 and word 44 number 41; the total below follows as 42.
    for (u32 k = 4; k <= 44 && 4 * k + 4 <= n; k++)
        NLOG(6, "%02d. %-82s : %u\r\n", (int)(k - 3), kVoiceNames[k - 4], voiceWord(resp, n, k));
    NLOG(6, "%02d. %-82s : %u\r\n", 42, "Total drop count", dropCount(resp, n));
}

void dispT38Stat(u8 port, i32 mode)
{
    u32 n = 0;
    // Takes n by reference, so it goes by the length of the latest answer, and a field beyond that
    // length shows as 0.
    auto field = [&](const T38Field& f) -> u32 {
        if ((u32)f.offset + f.size > n)
            return 0;
        return f.size == 2 ? le16(T38Stat + f.offset) : le32(T38Stat + f.offset);
    };
    if (mode == 1) {
        NLOG(6, "%s\r\n", kRule);
        NLOG(6, "|  Tx Pkt  | Tx  Page |  Rx Pkt  | Rx  Page | OoS  Pkt |\r\n");
        NLOG(6, "%s\r\n", kRule);
        u32 last = 0;
        for (u32 rows = 1;; rows++) {
            std::memset(T38Stat, 0, sizeof T38Stat);
            n = getT38Stat(port, T38Stat, sizeof T38Stat);
            if (n == 0)
                break;
            last = n;
            NLOG(6, "| %08u | %08u | %08u | %08u | %08u |\r", field(kT38Fields[6]), field(kT38Fields[10]),
                 field(kT38Fields[8]), field(kT38Fields[11]), field(kT38Fields[12]));
            if (rows % 60 == 0)
                NLOG(6, "\n");
            oneSecond();
        }
        NLOG(6, "\r\n%s\r\n", kRule);
        n = last;
        if (n == 0)
            return;
    } else {
        std::memset(T38Stat, 0, sizeof T38Stat);
        n = getT38Stat(port, T38Stat, sizeof T38Stat);
        if (n == 0)
            return;
    }
    for (const T38Field& f : kT38Fields)
        NLOG(6, "%-34s: %u\r\n", f.name, field(f));
}

// Entry point of a statistics command. An indication of 1 starts a request of the given item; any
// other value stops the one with the command's MSID, for which no item is needed.
void Cmd_Stat_Req(u8, const u8* elements, u16 length)
{
    const u8* ind = IPKTS_GetIEFixed(elements, length, NMS_IE_STAT_IND, 1);
    if (!ind) {
        NLOG(1, "NMS_IE_STAT_IND is missing\r\n");
        return;
    }
    if (ind[0] != 1) {
        stopStatGathering(length, elements);
        return;
    }
    const u8* item = IPKTS_GetIEFixed(elements, length, IE_STAT_ITEM, 1);
    if (!item)
        return;
    switch (item[0]) {
    case NMS_ITEM_PACKET:
        startPacketStatGathering(length, elements);
        break;
    case NMS_ITEM_VOICE:
        startVoiceStatGathering(length, elements);
        break;
    case NMS_ITEM_FAX:
        startFaxStatGathering(length, elements);
        break;
    default:
        NLOG(1, "STAT_ITEM(%d) is invalid\r\n", item[0]);
        break;
    }
}
