// The DSP model's record and play: a recorder and a player attached per channel to the
// audio engine.
#include "sim/dsp/dsp_recplay.h"

// spandsp's headers need their basic ones first (the umbrella header needs libtiff).
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>

#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "sim/dsp/dsp_audio.h"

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
};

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
            r.playing = true;
        } else {
            r.recording = false;
            r.playing = false;
            r.incoming.clear();
            detach = had && r.play.empty();
        }
        attach = mode != 0 && !had;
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
            for (size_t i = 0; i < len && i < have && r.play.size() < kPlayMax; i++)
                r.play.push_back(r.incoming[kHeader + i]);
        }
        r.incoming.clear();
    }
    status(c, a);
}

void dsp_recplay_power_up()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_rp.clear();
}
