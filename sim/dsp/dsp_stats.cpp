/*
 * Keeps voice and fax counters per channel, packs them into the words of the statistics answers,
 * and raises alert indications. The setters write into one map under one lock. An answer takes a
 * copy of the channel's entry, lets the installed source add to that copy, and turns its
 * little-endian bytes into parameter words. The text commands go through the same setters and
 * getter, so "show" gives the kept values without what the source adds.
 */
#include "sim/dsp/dsp_stats.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

constexpr uint8_t kClassAlert = 0x75;
constexpr uint16_t kAlertFcode = 0x0409;

// Guards both the map and the source pointer, and is not recursive.
std::mutex g_lock;
std::map<uint16_t, DspStatsCounters> g_counters;
DspStatsSource g_source = nullptr;

// Byte offsets of the T.38 answer's 2-byte fields; the other fields are 4 bytes.
bool narrow(unsigned off)
{
    for (unsigned n : {18u, 20u, 22u, 68u, 70u, 72u, 74u, 76u, 90u})
        if (n == off)
            return true;
    return false;
}

// Accepts only the first byte of a field, so a write can't start in the middle of one. Offset 16,
// inside the 4-byte field at 14, is refused, and so is 32, which lies in a gap between fields.
bool faxField(unsigned off)
{
    for (unsigned n : {14u, 18u, 20u, 22u, 24u, 28u, 36u, 40u, 44u, 48u, 52u, 56u,
                       60u, 64u, 68u, 70u, 72u, 74u, 76u, 78u, 82u, 86u, 90u})
        if (n == off)
            return true;
    return false;
}

// Indexing the map creates a zeroed entry for a channel not seen before, unlike dsp_stats_get,
// which leaves the map alone.
DspStatsCounters current(uint16_t channel)
{
    DspStatsSource src;
    DspStatsCounters c;
    {
        std::lock_guard<std::mutex> g(g_lock);
        src = g_source;
        c = g_counters[channel];
    }
    // what the source adds is answered, not kept: the kept words stay what was set
    if (src)
        src(channel, c);
    return c;
}

// Bytes of the answer from byte 8 on, as the model's parameter words.
void bytesToParams(const uint8_t* b, unsigned len, DspAnswer& a)
{
    a.params.clear();
    for (unsigned i = 8; i + 1 < len; i += 2)
        a.params.push_back((uint16_t)(b[i] | b[i + 1] << 8));
}

void answerHead(const DspCommand& c, DspAnswer& a)
{
    a.send = true;
    a.cls = c.cls;
    a.type = c.type;
    a.fcode = c.fcode;
    a.hasStatus = true;
}

} // namespace

void dsp_stats_source(DspStatsSource fn)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_source = fn;
}

// Drops only the kept values; the source stays installed and still adds to later answers.
void dsp_stats_clear(uint16_t channel)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_counters.erase(channel);
}

bool dsp_stats_set_voice(uint16_t channel, unsigned word, uint32_t value)
{
    // Words 0 to 3 are not counters: their 16 bytes overlap the 8 that bytesToParams skips, and
    // the answer leaves the rest zero.
    if (word < 4 || word >= DSP_VSTAT_WORDS)
        return false;
    std::lock_guard<std::mutex> g(g_lock);
    g_counters[channel].voice[word] = value;
    return true;
}

bool dsp_stats_add_voice(uint16_t channel, unsigned word, uint32_t delta)
{
    if (word < 4 || word >= DSP_VSTAT_WORDS)
        return false;
    std::lock_guard<std::mutex> g(g_lock);
    g_counters[channel].voice[word] += delta;
    return true;
}

bool dsp_stats_set_fax(uint16_t channel, unsigned offset, uint32_t value)
{
    if (!faxField(offset))
        return false;
    std::lock_guard<std::mutex> g(g_lock);
    uint8_t* p = g_counters[channel].fax + offset;
    // Stored low byte first, as the answer sends it. A value too wide for a 2-byte field loses its
    // upper half: 0x12345 at offset 18 is kept as 0x2345.
    unsigned width = narrow(offset) ? 2 : 4;
    for (unsigned i = 0; i < width; i++)
        p[i] = (uint8_t)(value >> (8 * i));
    return true;
}

DspStatsCounters dsp_stats_get(uint16_t channel)
{
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_counters.find(channel);
    return it == g_counters.end() ? DspStatsCounters{} : it->second;
}

// Voice word w fills bytes 4w to 4w+3, so word 4 set to 0x00012345 goes out as parameter 4 =
// 0x2345 and parameter 5 = 0x0001.
void dsp_stats_voice_answer(DspDevice&, const DspCommand& c, DspAnswer& a)
{
    answerHead(c, a);
    DspStatsCounters k = current(c.channel);
    uint8_t b[4 * DSP_VSTAT_WORDS] = {};
    for (unsigned w = 4; w < DSP_VSTAT_WORDS; w++)
        for (unsigned i = 0; i < 4; i++)
            b[4 * w + i] = (uint8_t)(k.voice[w] >> (8 * i));
    bytesToParams(b, sizeof b, a);
}

void dsp_stats_t38_answer(DspDevice&, const DspCommand& c, DspAnswer& a)
{
    answerHead(c, a);
    DspStatsCounters k = current(c.channel);
    bytesToParams(k.fax, DSP_T38STAT_LEN, a);
}

// The type is always a response here, where answerHead would echo the command's own. A command
// without words raises alert code 0.
void dsp_stats_alert_answer(DspDevice&, const DspCommand& c, DspAnswer& a)
{
    a.send = true;
    a.cls = c.cls;
    a.type = DSP_TYPE_RESPONSE;
    a.fcode = c.fcode;
    a.hasStatus = true;
    a.params = {0};
    // the alert goes out on its own, ahead of the answer
    dsp_stats_raise_alert(c.params.empty() ? 0 : c.params[0]);
}

bool dsp_stats_raise_alert(uint16_t code)
{
    // on the response path (not an event): an indication of the alert class
    return dsp_model_raise(1, kClassAlert, DSP_TYPE_INDICATION, DSP_SUPERVISOR, kAlertFcode, {code});
}

int dsp_stats_ctl(int argc, char** argv, std::string& r)
{
    unsigned long ch = 0;
    const char* usage = "usage: dsp stats CHANNEL clear|show|voice WORD=VALUE...|fax OFFSET=VALUE...";
    if (argc < 2 || !dsp_ctl_number(argv[0], 0xFFFF, ch)) {
        r = usage;
        return 1;
    }
    std::string what = argv[1];
    if (what == "clear") {
        dsp_stats_clear((uint16_t)ch);
        return 0;
    }
    if (what == "show") {
        DspStatsCounters k = dsp_stats_get((uint16_t)ch);
        // Only voice words that are not zero are listed, so an empty reply means that none is set;
        // fax fields do not appear.
        for (unsigned w = 4; w < DSP_VSTAT_WORDS; w++)
            if (k.voice[w])
                r += (r.empty() ? "" : " ") + std::to_string(w) + "=" + std::to_string(k.voice[w]);
        return 0;
    }
    if ((what != "voice" && what != "fax") || argc < 3) {
        r = usage;
        return 1;
    }
    // Pairs take effect one by one, and those before a bad one stay set: "voice 4=10 2=5" stores
    // word 4, then fails with "no such counter 2".
    for (int i = 2; i < argc; i++) {
        std::string t = argv[i];
        size_t eq = t.find('=');
        unsigned long key = 0, value = 0;
        if (eq == std::string::npos || !dsp_ctl_number(t.substr(0, eq).c_str(), 0xFFFF, key) ||
            !dsp_ctl_number(t.substr(eq + 1).c_str(), 0xFFFFFFFFul, value)) {
            r = "bad pair " + t;
            return 1;
        }
        bool ok = what == "voice" ? dsp_stats_set_voice((uint16_t)ch, (unsigned)key, (uint32_t)value)
                                  : dsp_stats_set_fax((uint16_t)ch, (unsigned)key, (uint32_t)value);
        if (!ok) {
            r = "no such counter " + t.substr(0, eq);
            return 1;
        }
    }
    return 0;
}

int dsp_alert_ctl(int argc, char** argv, std::string& r)
{
    unsigned long code = 0;
    if (argc != 1 || !dsp_ctl_number(argv[0], 0xFFFF, code)) {
        r = "usage: dsp alert CODE";
        return 1;
    }
    if (!dsp_stats_raise_alert((uint16_t)code)) {
        r = "no socket registered the device";
        return 1;
    }
    return 0;
}
