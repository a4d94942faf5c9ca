// The DSP model's audio engine (dsp_audio.h), on spandsp's G.711 codec, tone generator,
// DTMF receiver and modem connect-tone detectors.
#include "sim/dsp/dsp_audio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

// spandsp's headers need their basic ones first (the umbrella header needs libtiff).
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/logging.h>
#include <spandsp/super_tone_rx.h>
#include <spandsp/g711.h>
#include <spandsp/tone_generate.h>
#include <spandsp/dtmf.h>
#include <spandsp/modem_connect_tones.h>

#include "sim/dsp/dsp_model.h"

namespace {

constexpr uint16_t kToneEvent = 0x800D;
constexpr uint16_t kToneDoneEvent = 0x8010;

struct Event {
    uint16_t channel;
    uint16_t fcode;
    std::vector<uint16_t> words;
};

struct Proc {
    DspAudioProc fn;
    void* ctx;
};

struct Channel {
    uint16_t id = 0;
    int slot = -1;
    bool alaw = true;
    bool detect = true;
    uint64_t samples = 0; // heard since opened: the events' time stamp
    dtmf_rx_state_t* dtmf = nullptr;
    modem_connect_tones_rx_state_t* cng = nullptr;
    modem_connect_tones_rx_state_t* ced = nullptr;
    uint16_t dtmfOn = DSP_TONE_END; // the DTMF digit being heard
    uint16_t faxOn = DSP_TONE_END;  // the fax tone being heard
    // The tone generator: the tone, the segment playing and its generator.
    bool playing = false;
    DspTone tone;
    size_t seg = 0;
    unsigned pass = 0;
    bool segSound = false; // the segment produced samples this pass
    tone_gen_descriptor_t* desc = nullptr;
    tone_gen_state_t* gen = nullptr;
    std::vector<Proc> procs;
    std::vector<Event>* out = nullptr; // events of the block being run
    int16_t ipTone[TDM_BLOCK] = {};    // this block's tone towards IP
    bool ipToneOn = false;
    void freeGen()
    {
        if (gen)
            tone_gen_free(gen);
        if (desc)
            tone_gen_descriptor_free(desc);
        gen = nullptr;
        desc = nullptr;
    }
    ~Channel()
    {
        freeGen();
        if (dtmf)
            dtmf_rx_free(dtmf);
        if (cng)
            modem_connect_tones_rx_free(cng);
        if (ced)
            modem_connect_tones_rx_free(ced);
    }
};

std::recursive_mutex g_lock;
std::map<uint16_t, std::unique_ptr<Channel>> g_channels;
DspAudioEventSink g_sink = nullptr;
DspAudioBlockHook g_blockHook = nullptr;
bool g_listening = false;

void raiseTone(Channel& c, uint16_t tone)
{
    if (!c.out)
        return;
    uint32_t ms = (uint32_t)(c.samples / 8);
    c.out->push_back({c.id, kToneEvent, {tone, (uint16_t)ms, (uint16_t)(ms >> 16), 0}});
}

uint16_t dtmfNumber(int code)
{
    if (code >= '0' && code <= '9')
        return (uint16_t)(code - '0');
    if (code == '*')
        return 10;
    if (code == '#')
        return 11;
    if (code >= 'A' && code <= 'D')
        return (uint16_t)(12 + code - 'A');
    return DSP_TONE_END;
}

// The receivers report the start of a digit with its code and its end with code 0.
void onDtmf(void* user, int code, int, int)
{
    Channel& c = *static_cast<Channel*>(user);
    uint16_t t = code ? dtmfNumber(code) : DSP_TONE_END;
    if (t == c.dtmfOn)
        return;
    if (c.dtmfOn != DSP_TONE_END && t != DSP_TONE_END)
        raiseTone(c, DSP_TONE_END);
    c.dtmfOn = t;
    raiseTone(c, t);
}

void onFaxTone(void* user, int code, int, int)
{
    Channel& c = *static_cast<Channel*>(user);
    uint16_t t = DSP_TONE_END;
    switch (code) {
    case MODEM_CONNECT_TONES_FAX_CNG:
        t = DSP_TONE_CNG;
        break;
    case MODEM_CONNECT_TONES_ANS:
    case MODEM_CONNECT_TONES_ANS_PR:
    case MODEM_CONNECT_TONES_ANSAM:
    case MODEM_CONNECT_TONES_ANSAM_PR:
        t = DSP_TONE_ANS;
        break;
    case MODEM_CONNECT_TONES_FAX_PREAMBLE:
        t = DSP_TONE_V21;
        break;
    default:
        break;
    }
    if (t == c.faxOn)
        return;
    if (c.faxOn != DSP_TONE_END && t != DSP_TONE_END)
        raiseTone(c, DSP_TONE_END);
    c.faxOn = t;
    raiseTone(c, t);
}

int dbm0(uint16_t level) { return (int)std::lround(dsp_level_dbm0(level)); }

void startSegment(Channel& c)
{
    const DspToneSegment& s = c.tone.segs[c.seg];
    c.freeGen();
    c.desc = tone_gen_descriptor_init(nullptr, s.f1, dbm0(s.l1), s.f2, dbm0(s.l2), s.onMs, s.offMs, 0, 0, 0);
    c.gen = c.desc ? tone_gen_init(nullptr, c.desc) : nullptr;
    if (!c.gen)
        c.playing = false;
}

// Fills n samples of the tone (silence where it is off or over); the tone ends after its
// passes, with the complete event.
void playTone(Channel& c, int16_t* amp, size_t n)
{
    size_t at = 0;
    while (c.playing && at < n) {
        int got = c.gen ? tone_gen(c.gen, amp + at, (int)(n - at)) : 0;
        if (got > 0) {
            at += (size_t)got;
            c.segSound = true;
            continue;
        }
        // The segment is over: the next one, the next pass or the end.
        if (++c.seg < c.tone.segs.size()) {
            startSegment(c);
            continue;
        }
        c.seg = 0;
        bool silentPass = !c.segSound;
        c.segSound = false;
        if (silentPass || (c.tone.repeat != DSP_TONE_FOREVER && ++c.pass > c.tone.repeat)) {
            // A pass without any time in it would loop for ever: it ends the tone too.
            c.playing = false;
            if (c.tone.repeat != DSP_TONE_FOREVER && c.out)
                c.out->push_back({c.id, kToneDoneEvent, {c.tone.direction}});
            break;
        }
        startSegment(c);
    }
    for (; at < n; at++)
        amp[at] = 0;
}

void runChannel(Channel& c, std::vector<Event>& events)
{
    uint8_t oct[TDM_BLOCK];
    int16_t in[TDM_BLOCK * 3];
    int16_t out[TDM_BLOCK];
    c.out = &events;
    // Octets heard from the line: a peer a little fast is caught up, a slow one heard as it
    // comes (nothing is padded in, so that detectors hear the line as it was sent).
    size_t heard = c.slot >= 0 ? tdm_bus_dsp_read(c.slot, oct, sizeof oct) : 0;
    size_t more = 0;
    uint8_t extra[TDM_BLOCK * 2];
    if (c.slot >= 0 && tdm_bus_from_line_pending(c.slot) > 4 * TDM_BLOCK)
        more = tdm_bus_dsp_read(c.slot, extra, sizeof extra);
    size_t n = 0;
    for (size_t i = 0; i < heard; i++)
        in[n++] = c.alaw ? alaw_to_linear(oct[i]) : ulaw_to_linear(oct[i]);
    for (size_t i = 0; i < more; i++)
        in[n++] = c.alaw ? alaw_to_linear(extra[i]) : ulaw_to_linear(extra[i]);
    if (n > 0 && c.detect) {
        if (c.dtmf)
            dtmf_rx(c.dtmf, in, (int)n);
        if (c.cng)
            modem_connect_tones_rx(c.cng, in, (int)n);
        if (c.ced)
            modem_connect_tones_rx(c.ced, in, (int)n);
    }
    c.samples += n;
    for (size_t i = 0; i < TDM_BLOCK; i++)
        out[i] = 0;
    c.ipToneOn = false;
    if (c.playing) {
        if (c.tone.direction == 0) {
            playTone(c, out, TDM_BLOCK);
        } else {
            // Towards IP: not on the slot; the media path sends it (dsp_audio_ip_tone).
            playTone(c, c.ipTone, TDM_BLOCK);
            c.ipToneOn = true;
        }
    }
    // A processor may detach itself: the list is run from a copy (kept between blocks, so
    // that a block allocates nothing).
    static thread_local std::vector<Proc> procs;
    procs.assign(c.procs.begin(), c.procs.end());
    for (const Proc& p : procs)
        p.fn(p.ctx, c.id, in, out, n);
    c.out = nullptr;
    if (c.slot < 0)
        return;
    for (size_t i = 0; i < TDM_BLOCK; i++)
        oct[i] = c.alaw ? linear_to_alaw(out[i]) : linear_to_ulaw(out[i]);
    tdm_bus_dsp_write(c.slot, oct, TDM_BLOCK);
}

void onBlock(void*, uint64_t) { dsp_audio_run_block(); }

void defaultSink(uint16_t channel, uint16_t fcode, const std::vector<uint16_t>& words)
{
    dsp_model_raise(1, DSP_CLASS_CONNECTION, DSP_TYPE_EVENT, channel, fcode, words);
}

Channel* find(uint16_t channel)
{
    auto it = g_channels.find(channel);
    return it == g_channels.end() ? nullptr : it->second.get();
}

} // namespace

bool dsp_tone_from_words(const std::vector<uint16_t>& w, DspTone& out)
{
    out = DspTone{};
    if (w.empty())
        return false;
    out.direction = (uint8_t)(w[0] & 1);
    out.repeat = (uint8_t)(w[0] >> 8);
    // Words from record byte 24 on, eight per segment; the command's length says how many.
    for (size_t at = 8; at + 6 <= w.size() && out.segs.size() < 4; at += 8) {
        DspToneSegment s;
        s.f1 = w[at];
        s.l1 = w[at + 1];
        s.f2 = w[at + 2];
        s.l2 = w[at + 3];
        s.onMs = w[at + 4];
        s.offMs = w[at + 5];
        out.segs.push_back(s);
    }
    return !out.segs.empty();
}

void dsp_audio_open(uint16_t channel, uint16_t slot, bool alaw)
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    auto c = std::make_unique<Channel>();
    c->id = channel;
    c->slot = slot < TDM_SLOTS ? (int)slot : -1;
    c->alaw = alaw;
    if (c->slot >= 0) {
        // What the slot held before the channel was there is nobody's: a new channel hears
        // and speaks from now on.
        uint8_t scrap[TDM_BLOCK];
        while (tdm_bus_dsp_read(c->slot, scrap, sizeof scrap) > 0) {
        }
    }
    c->dtmf = dtmf_rx_init(nullptr, nullptr, nullptr);
    if (c->dtmf)
        dtmf_rx_set_realtime_callback(c->dtmf, onDtmf, c.get());
    c->cng = modem_connect_tones_rx_init(nullptr, MODEM_CONNECT_TONES_FAX_CNG, onFaxTone, c.get());
    c->ced = modem_connect_tones_rx_init(nullptr, MODEM_CONNECT_TONES_FAX_CED_OR_PREAMBLE, onFaxTone, c.get());
    g_channels[channel] = std::move(c);
}

void dsp_audio_close(uint16_t channel)
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    g_channels.erase(channel);
}

void dsp_audio_set_law(uint16_t channel, bool alaw)
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    if (Channel* c = find(channel))
        c->alaw = alaw;
}

void dsp_audio_set_detect(uint16_t channel, bool on)
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    if (Channel* c = find(channel))
        c->detect = on;
}

void dsp_audio_tone(uint16_t channel, const DspTone& tone)
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    Channel* c = find(channel);
    if (!c)
        return;
    c->playing = !tone.segs.empty();
    c->tone = tone;
    c->seg = 0;
    c->pass = 0;
    c->segSound = false;
    if (c->playing)
        startSegment(*c);
}

void dsp_audio_tone_off(uint16_t channel)
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    if (Channel* c = find(channel))
        c->playing = false;
}

void dsp_audio_attach(uint16_t channel, DspAudioProc fn, void* ctx)
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    if (Channel* c = find(channel))
        c->procs.push_back({fn, ctx});
}

void dsp_audio_detach(uint16_t channel, DspAudioProc fn, void* ctx)
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    Channel* c = find(channel);
    if (!c)
        return;
    for (size_t i = 0; i < c->procs.size(); i++)
        if (c->procs[i].fn == fn && c->procs[i].ctx == ctx) {
            c->procs.erase(c->procs.begin() + (long)i);
            break;
        }
}

bool dsp_audio_ip_tone(uint16_t channel, int16_t* out)
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    Channel* c = find(channel);
    if (!c || !c->ipToneOn)
        return false;
    std::copy(c->ipTone, c->ipTone + TDM_BLOCK, out);
    return true;
}

std::string dsp_audio_describe(uint16_t channel)
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    Channel* c = find(channel);
    if (!c)
        return "none";
    char b[160];
    std::snprintf(b, sizeof b, "slot=%d law=%s detect=%u heard=%llu tone=%s", c->slot, c->alaw ? "a" : "u",
                  c->detect ? 1u : 0u, (unsigned long long)c->samples,
                  c->playing ? (c->tone.direction == 0 ? "line" : "ip") : "off");
    return b;
}

void dsp_audio_raise(uint16_t channel, uint16_t fcode, const std::vector<uint16_t>& words)
{
    DspAudioEventSink sink;
    {
        std::lock_guard<std::recursive_mutex> g(g_lock);
        Channel* c = find(channel);
        if (c && c->out) {
            c->out->push_back({channel, fcode, words});
            return;
        }
        sink = g_sink ? g_sink : defaultSink;
    }
    sink(channel, fcode, words);
}

void dsp_audio_set_event_sink(DspAudioEventSink sink)
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    g_sink = sink;
}

void dsp_audio_run_block()
{
    std::vector<Event> events;
    DspAudioEventSink sink;
    {
        std::lock_guard<std::recursive_mutex> g(g_lock);
        if (g_blockHook)
            g_blockHook();
        for (auto& e : g_channels)
            runChannel(*e.second, events);
        sink = g_sink ? g_sink : defaultSink;
    }
    for (const Event& e : events)
        sink(e.channel, e.fcode, e.words);
}

void dsp_audio_set_block_hook(DspAudioBlockHook hook)
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    g_blockHook = hook;
}

void dsp_audio_start()
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    if (g_listening)
        return;
    g_listening = true;
    tdm_bus_listen(TDM_PHASE_DSP, onBlock, nullptr);
}

void dsp_audio_power_up()
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    g_channels.clear();
}

void dsp_audio_stop()
{
    tdm_bus_unlisten(onBlock, nullptr);
    std::lock_guard<std::recursive_mutex> g(g_lock);
    g_listening = false;
    g_channels.clear();
}
