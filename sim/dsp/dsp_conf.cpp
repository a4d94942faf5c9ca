// The DSP model's conferences: their records, the command rows and the mixing processor
// attached to each TDM-side participant's channel in the audio engine.
#include "sim/dsp/dsp_conf.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "sim/dsp/dsp_audio.h"
#include "sim/dsp/dsp_rtp.h"

namespace {

constexpr uint16_t kNoSlot = 0xFFFF; // an IP-side participant hears and speaks on no slot

// A participant's state. last holds the newest samples heard from its line and lastLen how many of
// them count, 0 until the first block arrives. source is read only while hold is 2.
struct Member {
    bool tdm = false;
    bool muted = false;
    uint16_t hold = 0;
    uint16_t source = 0;
    int16_t last[TDM_BLOCK] = {};
    size_t lastLen = 0;
};

// The map holds a channel once per conference, and an unused conference has no members.
struct Conf {
    bool used = false;
    std::map<uint16_t, Member> members; // by channel
};

// Taken inside the audio engine's lock by the mixer; the rows never hold it while they
// call into the engine.
std::mutex g_lock;
Conf g_conf[DSP_CONFS];

// Fills the common answer. It replaces params, so rows that return a second word must push it
// after this call: a successful create gives {0, number}.
void status(const DspCommand& c, DspAnswer& a, uint16_t st)
{
    a.send = true;
    a.cls = c.cls;
    a.type = DSP_TYPE_RESPONSE;
    a.fcode = c.fcode;
    a.hasStatus = true;
    a.params = {st};
}

// A missing word reads as 0xFFFF, which fails the checks on conference number, role and hold
// state.
uint16_t param(const DspCommand& c, size_t i) { return i < c.params.size() ? c.params[i] : 0xFFFF; }

// Packs both numbers into the pointer itself, so there is nothing to free: conference 3, channel 5
// gives 0x00030005. Attach and detach must build the same value.
void* ctxOf(uint16_t conf, uint16_t channel) { return (void*)(uintptr_t)((uint32_t)conf << 16 | channel); }

// Stores this member's block, then adds the stored blocks of the others onto toLine, without
// clearing what is already there.
void mix(void* ctx, uint16_t channel, const int16_t* fromLine, int16_t* toLine, size_t n)
{
    uint16_t no = (uint16_t)((uintptr_t)ctx >> 16);
    std::lock_guard<std::mutex> g(g_lock);
    if (no >= DSP_CONFS)
        return;
    Conf& cf = g_conf[no];
    auto me = cf.members.find(channel);
    // A member is erased from its record before the mixer is detached, so a call in between ends
    // here.
    if (me == cf.members.end())
        return;
    // The latest block heard is what the others hear of this member.
    size_t keep = n < TDM_BLOCK ? n : TDM_BLOCK;
    // Done before the hold and mute checks, so the block is current when either state ends. With n
    // ten samples over TDM_BLOCK, the first ten are skipped.
    std::memcpy(me->second.last, fromLine + (n - keep), keep * sizeof(int16_t));
    me->second.lastLen = keep;
    if (me->second.hold == 1)
        return;
    for (const auto& o : cf.members) {
        const Member& m = o.second;
        if (o.first == channel || !m.tdm || m.muted || m.hold == 1)
            continue;
        // A source that is itself muted or in hold 1 was already skipped above, so the listener
        // then hears nothing.
        if (me->second.hold == 2 && o.first != me->second.source)
            continue;
        for (size_t i = 0; i < TDM_BLOCK && i < m.lastLen; i++) {
            // The sum needs 32 bits: 30000 + 10000 is 40000, which is clamped to 32767 instead of
            // wrapping to a negative sample.
            int32_t s = toLine[i] + m.last[i];
            toLine[i] = (int16_t)(s > 32767 ? 32767 : s < -32768 ? -32768 : s);
        }
    }
}

// Must be called without g_lock, since it calls into the engine, whose lock the mixer already
// holds when it takes g_lock. The channel number is freed last, after its media is closed.
void closeMember(DspDevice& dev, uint16_t no, uint16_t ch)
{
    dsp_audio_detach(ch, mix, ctxOf(no, ch));
    dsp_rtp_close(ch);
    dsp_audio_close(ch);
    if (ch < DSP_CHANNELS) {
        dev.channelUsed[ch] = false;
        dev.conn[ch] = DspConnection{};
    }
}

} // namespace

// Takes the lowest free number. A failure also carries 0 as second word, which is a valid number,
// so only the status tells them apart.
void dsp_conf_create(DspDevice&, const DspCommand& c, DspAnswer& a)
{
    std::lock_guard<std::mutex> g(g_lock);
    for (uint16_t no = 0; no < DSP_CONFS; no++) {
        if (!g_conf[no].used) {
            g_conf[no] = Conf{};
            g_conf[no].used = true;
            status(c, a, 0);
            a.params.push_back(no);
            return;
        }
    }
    status(c, a, 1); // no conference left
    a.params.push_back(0);
}

// Copies the channels and clears the record under the lock, then closes them after releasing it.
void dsp_conf_destroy(DspDevice& dev, const DspCommand& c, DspAnswer& a)
{
    uint16_t no = param(c, 0);
    std::vector<uint16_t> left;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (no >= DSP_CONFS || !g_conf[no].used) {
            status(c, a, 1);
            return;
        }
        for (const auto& m : g_conf[no].members)
            left.push_back(m.first);
        g_conf[no] = Conf{};
    }
    for (uint16_t ch : left)
        closeMember(dev, no, ch);
    status(c, a, 0);
}

// Role 0 is the TDM side on the given slot, role 1 the IP side. Status 1 means a bad conference or
// role.
void dsp_conf_create_part(DspDevice& dev, const DspCommand& c, DspAnswer& a)
{
    uint16_t role = param(c, 0), slot = param(c, 1), no = param(c, 2);
    uint16_t ch = 0xFFFF;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (no >= DSP_CONFS || !g_conf[no].used || role > 1) {
            status(c, a, 1);
            a.params.push_back(0);
            return;
        }
        for (uint16_t i = 0; i < DSP_PARTICIPANT_CHANNELS && ch == 0xFFFF; i++)
            if (!dev.channelUsed[i])
                ch = i;
        if (ch == 0xFFFF) {
            status(c, a, 2); // no channel left
            a.params.push_back(0);
            return;
        }
        Member m;
        m.tdm = role == 0;
        g_conf[no].members[ch] = m;
        // Claimed under the same lock as the search, so two creations cannot pick the same
        // channel. The member is also recorded before the mixer is attached, so the first block
        // finds it.
        dev.channelUsed[ch] = true;
        dev.conn[ch] = DspConnection{};
        dev.conn[ch].type = 2;
        dev.conn[ch].slot = role == 0 ? slot : kNoSlot;
    }
    dsp_rtp_close(ch); // a new life of the number starts without a media path
    dsp_audio_open(ch, role == 0 ? slot : kNoSlot, true);
    if (role == 0)
        dsp_audio_attach(ch, mix, ctxOf(no, ch));
    status(c, a, 0);
    a.params.push_back(ch);
}

// Needs no check of used, because an unused conference has no members to find.
void dsp_conf_destroy_part(DspDevice& dev, const DspCommand& c, DspAnswer& a)
{
    uint16_t ch = param(c, 0), no = param(c, 1);
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (no >= DSP_CONFS || !g_conf[no].members.count(ch)) {
            status(c, a, 1);
            return;
        }
        g_conf[no].members.erase(ch);
    }
    closeMember(dev, no, ch);
    status(c, a, 0);
}

void dsp_conf_mute(DspDevice&, const DspCommand& c, DspAnswer& a)
{
    uint16_t ch = param(c, 0), no = param(c, 1);
    std::lock_guard<std::mutex> g(g_lock);
    // The g_conf[0] iterator is only a placeholder for a number out of range; the next line tests
    // the range first and never compares it.
    auto it = no < DSP_CONFS ? g_conf[no].members.find(ch) : g_conf[0].members.end();
    if (no >= DSP_CONFS || it == g_conf[no].members.end()) {
        status(c, a, 1);
        return;
    }
    it->second.muted = param(c, 2) != 0;
    status(c, a, 0);
}

void dsp_conf_hold(DspDevice&, const DspCommand& c, DspAnswer& a)
{
    uint16_t ch = param(c, 0), no = param(c, 1), state = param(c, 2);
    std::lock_guard<std::mutex> g(g_lock);
    auto it = no < DSP_CONFS ? g_conf[no].members.find(ch) : g_conf[0].members.end();
    if (no >= DSP_CONFS || it == g_conf[no].members.end() || state > 2) {
        status(c, a, 1);
        return;
    }
    it->second.hold = state;
    // The source is not checked for membership; state 2 with an unknown source hears nobody.
    it->second.source = param(c, 3);
    status(c, a, 0);
}

// Changes nothing: it only answers whether the conference exists.
void dsp_conf_dts(DspDevice&, const DspCommand& c, DspAnswer& a)
{
    uint16_t no = param(c, 0);
    std::lock_guard<std::mutex> g(g_lock);
    status(c, a, no < DSP_CONFS && g_conf[no].used ? 0 : 1);
}

void dsp_conf_power_up()
{
    std::lock_guard<std::mutex> g(g_lock);
    for (Conf& c : g_conf)
        c = Conf{};
}
