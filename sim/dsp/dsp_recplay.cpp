// The DSP model's record and play: a recorder and a player attached per channel to the
// audio engine.
#include "sim/dsp/dsp_recplay.h"

// spandsp's headers need their basic ones first (the umbrella header needs libtiff).
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/dsp/dsp_audio.h"
#include "sim/dsp/dsp_rtp.h"

namespace {

constexpr size_t kFrameSamples = 160;
constexpr size_t kHeader = 8;
constexpr size_t kPlayMax = 8000 * 30; // octets a channel keeps to play (30 s)

struct RecPlay {
    bool recording = false;
    bool playing = false;
    bool alaw = true;
    uint16_t code = 0;
    uint32_t frameNo = 0;
    std::vector<uint8_t> rec;      // octets of the frame being recorded
    std::vector<uint8_t> incoming; // the frame being received in chunks
    std::deque<uint8_t> play;      // octets still to play
    // converting (media host 1): the codings' codes, and G.729's decoder and encoder
    bool converting = false;
    uint16_t inCode = 0, outCode = 0;
    std::shared_ptr<DspRtpCodec> g729in, g729out;
};

// The media host each channel was given (0x9401): 1 makes play mode a conversion.
std::map<uint16_t, uint16_t> g_host;

constexpr uint16_t kCodeUlaw = 4, kCodeAlaw = 5, kCodeG729 = 8;
constexpr uint16_t kCannotConvert = 7;
constexpr size_t kFirstChunk = 240, kChunk = 244; // frame bytes per data event

bool convertible(uint16_t code) { return code == kCodeUlaw || code == kCodeAlaw || code == kCodeG729; }

// A frame's data in one coding to the other (G.729 in 10-byte frames of 80 samples; a last
// part of a G.729 frame's worth of samples is padded with silence).
std::vector<uint8_t> convert(RecPlay& r, const uint8_t* d, size_t n)
{
    std::vector<int16_t> pcm;
    if (r.inCode == kCodeG729) {
        int16_t f[DSP_RTP_FRAME];
        for (size_t i = 0; i + 10 <= n; i += 10)
            if (r.g729in->decode(d + i, 10, f))
                pcm.insert(pcm.end(), f, f + DSP_RTP_FRAME);
    } else {
        for (size_t i = 0; i < n; i++)
            pcm.push_back(r.inCode == kCodeAlaw ? alaw_to_linear(d[i]) : ulaw_to_linear(d[i]));
    }
    std::vector<uint8_t> out;
    if (r.outCode == kCodeG729) {
        pcm.resize((pcm.size() + DSP_RTP_FRAME - 1) / DSP_RTP_FRAME * DSP_RTP_FRAME, 0);
        r.g729out->encode(pcm.data(), pcm.size(), out);
    } else {
        for (int16_t v : pcm)
            out.push_back(r.outCode == kCodeAlaw ? linear_to_alaw(v) : linear_to_ulaw(v));
    }
    return out;
}

struct Event {
    uint16_t fcode;
    std::vector<uint16_t> words;
};

// The converted frame as the host takes a recording: header and data in data events, four
// zero bytes before the first chunk.
std::vector<Event> frameEvents(uint16_t code, uint32_t frameNo, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> f = {(uint8_t)code,           (uint8_t)(code >> 8),       (uint8_t)frameNo,
                              (uint8_t)(frameNo >> 8), (uint8_t)(frameNo >> 16),   (uint8_t)(frameNo >> 24),
                              (uint8_t)data.size(),    (uint8_t)(data.size() >> 8)};
    f.insert(f.end(), data.begin(), data.end());
    std::vector<Event> ev;
    for (size_t at = 0; at < f.size();) {
        size_t room = at == 0 ? kFirstChunk : kChunk;
        size_t n = f.size() - at < room ? f.size() - at : room;
        std::vector<uint8_t> b(at == 0 ? 4 : 0, 0);
        b.insert(b.end(), f.begin() + (long)at, f.begin() + (long)(at + n));
        at += n;
        Event e{at >= f.size() ? DSP_SYNC_EOF : DSP_SYNC_DATA, {}};
        for (size_t i = 0; i < b.size(); i += 2)
            e.words.push_back((uint16_t)(b[i] | (i + 1 < b.size() ? b[i + 1] << 8 : 0)));
        ev.push_back(e);
    }
    return ev;
}

// Taken inside the audio engine's lock by the processors; the rows never hold it while they
// call into the engine.
std::mutex g_lock;
std::map<uint16_t, RecPlay> g_rp;

void status(const DspCommand& c, DspAnswer& a, uint16_t st = 0)
{
    a.send = true;
    a.cls = c.cls;
    a.type = DSP_TYPE_RESPONSE;
    a.fcode = c.fcode;
    a.hasStatus = true;
    a.params = {st};
}

void proc(void*, uint16_t channel, const int16_t* fromLine, int16_t* toLine, size_t n)
{
    std::vector<uint16_t> event;
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = g_rp.find(channel);
        if (it == g_rp.end())
            return;
        RecPlay& r = it->second;
        // What was received plays out, also after the stop: the host stops once it sent all.
        {
            for (size_t i = 0; i < TDM_BLOCK && !r.play.empty(); i++) {
                uint8_t o = r.play.front();
                r.play.pop_front();
                int32_t s = toLine[i] + (r.alaw ? alaw_to_linear(o) : ulaw_to_linear(o));
                toLine[i] = (int16_t)(s > 32767 ? 32767 : s < -32768 ? -32768 : s);
            }
        }
        if (r.recording) {
            for (size_t i = 0; i < n; i++)
                r.rec.push_back(r.alaw ? linear_to_alaw(fromLine[i]) : linear_to_ulaw(fromLine[i]));
            if (r.rec.size() >= kFrameSamples) {
                std::vector<uint8_t> b(4, 0);
                uint8_t h[kHeader] = {
                    (uint8_t)r.code,           (uint8_t)(r.code >> 8),       (uint8_t)r.frameNo,
                    (uint8_t)(r.frameNo >> 8), (uint8_t)(r.frameNo >> 16),   (uint8_t)(r.frameNo >> 24),
                    (uint8_t)kFrameSamples,    (uint8_t)(kFrameSamples >> 8)};
                b.insert(b.end(), h, h + kHeader);
                b.insert(b.end(), r.rec.begin(), r.rec.begin() + kFrameSamples);
                r.rec.erase(r.rec.begin(), r.rec.begin() + kFrameSamples);
                r.frameNo++;
                for (size_t i = 0; i < b.size(); i += 2)
                    event.push_back((uint16_t)(b[i] | (i + 1 < b.size() ? b[i + 1] << 8 : 0)));
            }
        }
    }
    if (!event.empty())
        dsp_audio_raise(channel, DSP_SYNC_EOF, event);
}

uint16_t param(const DspCommand& c, size_t i) { return i < c.params.size() ? c.params[i] : 0; }

// A chunk of a frame the host plays: joined; a whole frame plays towards the line, or is
// converted into the events given back.
void chunk(const DspCommand& c, DspAnswer& a, std::vector<Event>& events)
{
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_rp.find(c.channel);
    if (it == g_rp.end() || !it->second.playing) {
        status(c, a, 1); // not playing
        return;
    }
    RecPlay& r = it->second;
    size_t n = c.length > 8 ? c.length - 8u : 0;
    std::vector<uint8_t> b;
    for (size_t i = 0; i < n && i / 2 < c.params.size(); i++)
        b.push_back((uint8_t)(c.params[i / 2] >> (8 * (i % 2))));
    size_t from = r.incoming.empty() ? 4 : 0; // a frame's first chunk: four zero bytes first
    if (b.size() > from)
        r.incoming.insert(r.incoming.end(), b.begin() + (long)from, b.end());
    if (c.fcode == DSP_SYNC_EOF) {
        if (r.incoming.size() >= kHeader) {
            size_t len = (size_t)(r.incoming[6] | r.incoming[7] << 8);
            size_t have = r.incoming.size() - kHeader;
            if (len > have)
                len = have;
            if (r.converting)
                events = frameEvents(r.outCode, r.frameNo++, convert(r, r.incoming.data() + kHeader, len));
            else
                for (size_t i = 0; i < len && r.play.size() < kPlayMax; i++)
                    r.play.push_back(r.incoming[kHeader + i]);
        }
        r.incoming.clear();
    }
    status(c, a);
}

} // namespace

void dsp_recplay_mode(DspDevice& dev, const DspCommand& c, DspAnswer& a)
{
    uint8_t mode = (uint8_t)param(c, 0);
    bool attach = false, detach = false;
    {
        std::lock_guard<std::mutex> g(g_lock);
        bool had = g_rp.count(c.channel) > 0;
        RecPlay& r = g_rp[c.channel];
        r.code = (uint16_t)(param(c, 0) >> 8);
        if (c.channel < DSP_CHANNELS && dev.channelUsed[c.channel]) {
            auto v = dev.conn[c.channel].params.find(0x8001);
            r.alaw = v == dev.conn[c.channel].params.end() || v->second.empty() || (v->second[0] & 1) == 0;
        }
        if (mode == 1) {
            r.recording = true;
            r.rec.clear();
            r.frameNo = 0;
        } else if (mode == 2) {
            auto h = g_host.find(c.channel);
            r.converting = h != g_host.end() && h->second == 1;
            if (r.converting) {
                r.inCode = r.code;
                r.outCode = (uint16_t)(param(c, 1) >> 8);
                if (!convertible(r.inCode) || !convertible(r.outCode)) {
                    r.converting = false;
                    if (!had)
                        g_rp.erase(c.channel);
                    status(c, a, kCannotConvert);
                    return;
                }
                r.g729in = r.inCode == kCodeG729 ? std::make_shared<DspRtpCodec>(DSP_PT_G729) : nullptr;
                r.g729out = r.outCode == kCodeG729 ? std::make_shared<DspRtpCodec>(DSP_PT_G729) : nullptr;
                r.frameNo = 0;
            }
            r.playing = true;
        } else {
            r.converting = false;
            r.g729in.reset();
            r.g729out.reset();
            r.recording = false;
            r.playing = false;
            r.incoming.clear();
            detach = had && r.play.empty();
        }
        attach = mode != 0 && !had && !r.converting;
        if (detach || (!had && mode == 0))
            g_rp.erase(c.channel);
    }
    if (attach)
        dsp_audio_attach(c.channel, proc, nullptr);
    if (detach)
        dsp_audio_detach(c.channel, proc, nullptr);
    status(c, a);
}

void dsp_recplay_flow(DspDevice&, const DspCommand& c, DspAnswer& a) { status(c, a); }

void dsp_recplay_chunk(DspDevice&, const DspCommand& c, DspAnswer& a)
{
    std::vector<Event> events;
    chunk(c, a, events);
    // raised outside the lock (the audio engine takes it the other way round), and before
    // the answer, which goes out when this row returns
    for (const Event& e : events)
        dsp_audio_raise(c.channel, e.fcode, e.words);
}

void dsp_recplay_host(DspDevice&, const DspCommand& c, DspAnswer& a)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_host[c.channel] = param(c, 0);
    status(c, a);
}

void dsp_recplay_power_up()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_rp.clear();
    g_host.clear();
}
