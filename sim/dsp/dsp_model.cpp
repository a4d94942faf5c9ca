// The DSP model's frame: parsing, answering by the command table, the answer clock that
// keeps answers in order (also late ones), the received log and the test controls.
#include "sim/dsp/dsp_model.h"
#include "sim/dsp/dsp_svc.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "sim/dsp/dsp_audio.h"
#include "sim/dsp/dsp_boot.h"
#include "sim/dsp/dsp_cid.h"
#include "sim/dsp/dsp_conf.h"
#include "sim/dsp/dsp_recplay.h"
#include "sim/dsp/dsp_rtp.h"
#include "sim/dsp/dsp_setup.h"
#include "sim/dsp/dsp_stats.h"
#include "sim/dsp/dsp_t38.h"
#include "sim/sim_log.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReceivedMax = 1024;
constexpr uint16_t kLinkEvent = 0x9333;

struct Received {
    uint16_t channel;
    uint16_t fcode;
};

struct Pending {
    Clock::time_point due;
    unsigned sockId;
    std::shared_ptr<DspFrame> frame;
};

// The counters run down as messages use them up, and 0 means off. The status overrides and the
// link flag hold until they are changed or the model is powered up again.
struct Controls {
    unsigned mute = 0;
    unsigned late = 0;
    unsigned lateMs = 0;
    unsigned twice = 0;
    std::map<uint16_t, unsigned> muteChannel; // per channel: the next N messages of it
    unsigned wrongFcode = 0;
    unsigned wrongType = 0;
    std::map<uint16_t, uint16_t> status;
    std::map<uint16_t, unsigned> silent; // per function code: the next N messages holding it
    bool linkUp = true;
};

std::mutex g_lock; // the device, the controls and the log
DspDevice g_dev;
Controls g_ctl;
std::deque<Received> g_received;

std::mutex g_clockLock; // the pending answers
std::condition_variable g_clockCv;
std::deque<Pending> g_pending;
// The latest due time handed out so far; schedule never goes below it.
Clock::time_point g_lastDue;
bool g_clockStop = false;
std::thread g_clock;

uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
void put16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// Answers leave in the order they were made: a late one holds back those behind it.
void schedule(unsigned sockId, std::shared_ptr<DspFrame> f, unsigned delayMs)
{
    std::lock_guard<std::mutex> g(g_clockLock);
    Clock::time_point due = Clock::now() + std::chrono::milliseconds(delayMs);
    // An answer made at 0 ms with a 500 ms delay is due at 500; one made at 10 ms without delay is
    // moved to 500 too. Due times in the queue therefore never fall, and clockLoop needs to look
    // only at the front.
    if (due < g_lastDue)
        due = g_lastDue;
    g_lastDue = due;
    g_pending.push_back({due, sockId, std::move(f)});
    g_clockCv.notify_all();
}

void clockLoop()
{
    std::unique_lock<std::mutex> lk(g_clockLock);
    while (!g_clockStop) {
        // Both waits go back to the loop's test instead of trusting the wake, which may come
        // early, or because of a stop or a new entry.
        if (g_pending.empty()) {
            g_clockCv.wait(lk);
            continue;
        }
        Pending& p = g_pending.front();
        if (Clock::now() < p.due) {
            g_clockCv.wait_until(lk, p.due);
            continue;
        }
        Pending out = std::move(p);
        g_pending.pop_front();
        // The entry is already out of the queue, so the lock can be dropped while sending and
        // other threads can go on queueing answers.
        lk.unlock();
        dsp_svc_note_sent();
        dsp_family_send(out.sockId, *out.frame);
        lk.lock();
    }
}

// Answers pass the asking host's MAC, which becomes the destination; messages nobody asked for
// pass null and leave it zero. The source is device 0 in both cases.
void fillAddress(DspFrame& f, const uint8_t* hostMac, uint32_t ifIndex, uint16_t kind, uint16_t channel)
{
    std::memset(f.addr, 0, sizeof f.addr);
    put16(f.addr, DSP_FAMILY);
    f.addr[2] = 0x88;
    f.addr[3] = 0x9B;
    std::memcpy(f.addr + DSP_SA_IFINDEX, &ifIndex, 4);
    if (hostMac)
        std::memcpy(f.addr + DSP_SA_DST, hostMac, 6);
    std::memcpy(f.addr + DSP_SA_SRC, DSP_DEVICE0_MAC, 6);
    put16(f.addr + DSP_SA_KIND, kind);
    put16(f.addr + DSP_SA_CHANNEL, channel);
}

} // namespace

bool dsp_parse_buffer(const uint8_t* b, uint16_t channel, DspCommand& out)
{
    out = DspCommand{};
    out.index = b[0];
    out.length = b[1];
    out.cls = b[2];
    out.type = b[3];
    out.fcode = get16(b + 4);
    out.channel = channel;
    uint16_t words = get16(b + 6);
    // The word count covers the bytes from b8 on. This bound keeps the parameter reads below
    // inside the buffer, as the last one ends at byte 8 + 2 x words.
    if (8u + 2u * words > DSP_BUF_LEN)
        return false;
    // Parameters follow the reserved word; the length byte says how many there are (a
    // boot-loader command has length 0 and is taken by its word count).
    size_t n = words > 0 ? words - 1u : 0;
    // The word count includes padding, the length does not. One parameter gives length 10 and word
    // count 3: the count alone would allow two parameters, the length cuts that to one. Lengths 1
    // to 7 cannot hold a record header and give no parameters.
    if (out.length >= 8) {
        size_t byLength = (out.length - 8u) / 2u;
        if (byLength < n)
            n = byLength;
    } else if (out.length != 0) {
        n = 0;
    }
    for (size_t i = 0; i < n && i < DSP_MAX_PARAMS; i++)
        out.params.push_back(get16(b + 10 + 2 * i));
    return true;
}

void dsp_write_buffer(uint8_t* b, uint8_t index, const DspAnswer& a)
{
    std::memset(b, 0, DSP_BUF_LEN);
    // 123 parameters make a length of 254; one more would make 256, which is 0 in a byte.
    // Parameters beyond that are cut off.
    size_t n = a.params.size() < 123 ? a.params.size() : 123; // the length is one byte
    unsigned len = 8 + 2 * (unsigned)n;
    unsigned rounded = (len + 3) & ~3u;
    b[0] = index;
    b[1] = (uint8_t)len;
    b[2] = a.cls;
    b[3] = a.type;
    put16(b + 4, a.fcode);
    put16(b + 6, (uint16_t)((rounded - 6) / 2));
    for (size_t i = 0; i < n; i++)
        put16(b + 10 + 2 * i, a.params[i]);
}

const DspRow* dsp_find_row(const DspCommand& cmd)
{
    // The service table is searched first, so its rows win over the general ones, and within a
    // table the earlier row wins. DSP_ANY is negative and the row's fields are signed and wider
    // than the command's, so no real code can be mistaken for it.
    for (auto table : {dsp_svc_rows, dsp_rows}) {
        size_t n = 0;
        const DspRow* rows = table(&n);
        for (size_t i = 0; i < n; i++) {
            const DspRow& r = rows[i];
            if ((r.fcode == DSP_ANY || r.fcode == cmd.fcode) && (r.cls == DSP_ANY || r.cls == cmd.cls) &&
                (r.type == DSP_ANY || r.type == cmd.type))
                return &r;
        }
    }
    return nullptr;
}

void dsp_model_send(unsigned sockId, std::shared_ptr<DspFrame> f) { schedule(sockId, std::move(f), 0); }

// Builds one answer message for the whole command message: each command runs its row and adds at
// most one buffer, so the answer never has more buffers than the question. The test controls then
// decide whether, when and how often it is queued.
void dsp_model_receive(unsigned sockId, const DspFrame& in)
{
    static const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const bool broadcast = std::memcmp(in.addr + DSP_SA_DST, kBroadcast, 6) == 0;
    // The boot devices see the message before the link test, so a link that is down does not stop
    // them.
    if (dsp_boot_receive(sockId, in)) {
        dsp_svc_note_received(broadcast, false);
        return;
    }
    uint16_t channel = get16(in.addr + DSP_SA_CHANNEL);
    uint32_t ifIndex;
    std::memcpy(&ifIndex, in.addr + DSP_SA_IFINDEX, 4);
    auto out = std::make_shared<DspFrame>();
    fillAddress(*out, in.addr + DSP_SA_SRC, ifIndex, 1, channel);
    unsigned delay = 0, times = 1;
    bool silent = false;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (!g_ctl.linkUp)
            return; // lost on the link
        for (uint32_t i = 0; i < in.count; i++) {
            DspCommand cmd;
            // Commands ahead of the malformed one have already run and are in the log; their
            // effects stay, only their answers are lost.
            if (!dsp_parse_buffer(in.bufs[i], channel, cmd)) {
                sim_klog("dsp: command %u of a message is malformed, message dropped", i);
                dsp_svc_note_received(broadcast, true);
                return;
            }
            if (g_received.size() >= kReceivedMax)
                g_received.pop_front();
            g_received.push_back({channel, cmd.fcode});
            if (channel == DSP_SUPERVISOR)
                dsp_setup_note(cmd);
            // counted once per message, however many of its commands carry the code
            auto si = g_ctl.silent.find(cmd.fcode);
            // When a message holds several silenced codes, only the first one found uses up a
            // count. The commands still run, so the host sees a lost answer and not a lost
            // command.
            if (si != g_ctl.silent.end() && !silent) {
                if (--si->second == 0)
                    g_ctl.silent.erase(si);
                silent = true;
            }
            const DspRow* row = dsp_find_row(cmd);
            DspAnswer a;
            if (row)
                row->answer(g_dev, cmd, a);
            if (!a.send)
                continue;
            // Looked up by the true function code, before the wrong-code control below shifts it.
            auto st = g_ctl.status.find(a.fcode);
            if (st != g_ctl.status.end() && a.hasStatus && !a.params.empty())
                a.params[0] = st->second;
            if (g_ctl.wrongFcode > 0)
                a.fcode = (uint16_t)(a.fcode + 1);
            if (g_ctl.wrongType > 0 && a.type == DSP_TYPE_RESPONSE)
                a.type = DSP_TYPE_QUERY_RESPONSE;
            dsp_write_buffer(out->bufs[out->count++], cmd.index, a);
        }
        dsp_svc_note_received(broadcast, false);
        // Every buffer of the message was altered, but the message counts once. This comes before
        // the muting, so a message whose answer is then withheld uses up a count too.
        if (out->count > 0 && g_ctl.wrongFcode > 0)
            g_ctl.wrongFcode--;
        if (out->count > 0 && g_ctl.wrongType > 0)
            g_ctl.wrongType--;
        if (silent)
            return;
        // Silencing, channel mute and general mute are tried in this order and each one returns,
        // so a message uses up at most one of the two mutes. Messages without an answer count for
        // the mutes, as the empty test comes later, but not for late or twice.
        auto mc = g_ctl.muteChannel.find(channel);
        if (mc != g_ctl.muteChannel.end()) {
            if (--mc->second == 0)
                g_ctl.muteChannel.erase(mc);
            return;
        }
        if (g_ctl.mute > 0) {
            g_ctl.mute--;
            return;
        }
        if (out->count == 0)
            return;
        if (g_ctl.late > 0) {
            g_ctl.late--;
            delay = g_ctl.lateMs;
        }
        if (g_ctl.twice > 0) {
            g_ctl.twice--;
            times = 2;
        }
    }
    // Both copies share one frame and one delay; the second goes out right behind the first.
    for (unsigned t = 0; t < times; t++)
        schedule(sockId, out, delay);
}

void dsp_model_mute(unsigned messages)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_ctl.mute = messages;
}

void dsp_model_mute_channel(uint16_t channel, unsigned messages)
{
    std::lock_guard<std::mutex> g(g_lock);
    // A zero must not stay in the map: the receiver decrements before it tests, so 0 would wrap
    // round and mute the channel for billions of messages.
    if (messages)
        g_ctl.muteChannel[channel] = messages;
    else
        g_ctl.muteChannel.erase(channel);
}

void dsp_model_wrong(bool fcode, unsigned messages)
{
    std::lock_guard<std::mutex> g(g_lock);
    (fcode ? g_ctl.wrongFcode : g_ctl.wrongType) = messages;
}

// Goes straight to the queue, so the mute, late and wrong controls do not touch it, though it
// still waits behind a late answer queued earlier.
bool dsp_model_answer(uint16_t channel, uint16_t fcode, uint8_t index, const std::vector<uint16_t>& params)
{
    std::vector<DspRegistration> regs = dsp_family_registered(DSP_DEVICE0_MAC);
    DspAnswer a;
    a.send = true;
    a.cls = channel == DSP_SUPERVISOR ? DSP_CLASS_DEVICE : DSP_CLASS_CONNECTION;
    a.type = DSP_TYPE_RESPONSE;
    a.fcode = fcode;
    a.params = params.empty() ? std::vector<uint16_t>{0} : params;
    // Each registration needs a frame of its own because the interface index is part of the
    // address.
    for (const DspRegistration& r : regs) {
        auto f = std::make_shared<DspFrame>();
        fillAddress(*f, nullptr, r.ifIndex, 1, channel);
        dsp_write_buffer(f->bufs[0], index, a);
        f->count = 1;
        schedule(r.sockId, f, 0);
    }
    return !regs.empty();
}

void dsp_model_late(unsigned ms, unsigned messages)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_ctl.lateMs = ms;
    g_ctl.late = messages;
}

void dsp_model_twice(unsigned messages)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_ctl.twice = messages;
}

void dsp_model_silent(uint16_t fcode, unsigned messages)
{
    std::lock_guard<std::mutex> g(g_lock);
    // Erased on zero for the same reason as in dsp_model_mute_channel.
    if (messages)
        g_ctl.silent[fcode] = messages;
    else
        g_ctl.silent.erase(fcode);
}

void dsp_model_status(uint16_t fcode, uint16_t status, bool set)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (set)
        g_ctl.status[fcode] = status;
    else
        g_ctl.status.erase(fcode);
}

// Takes no g_lock and ignores the link flag, which is how the link-down event itself gets out.
bool dsp_model_raise(uint16_t kind, uint8_t cls, uint8_t type, uint16_t channel, uint16_t fcode,
                     const std::vector<uint16_t>& params)
{
    std::vector<DspRegistration> regs = dsp_family_registered(DSP_DEVICE0_MAC);
    DspAnswer a;
    a.send = true;
    a.cls = cls;
    a.type = type;
    a.fcode = fcode;
    a.params = params;
    for (const DspRegistration& r : regs) {
        auto f = std::make_shared<DspFrame>();
        fillAddress(*f, nullptr, r.ifIndex, kind, channel);
        dsp_write_buffer(f->bufs[0], 0, a);
        f->count = 1;
        schedule(r.sockId, f, 0);
    }
    return !regs.empty();
}

void dsp_model_link(bool up)
{
    // Going up, the flag is set before the event, so a host that reacts to the event at once is
    // heard. Going down, the event is queued first and reception ends after it. Repeating the
    // current state raises nothing, and answers already queued still leave.
    bool was;
    {
        std::lock_guard<std::mutex> g(g_lock);
        was = g_ctl.linkUp;
        if (up)
            g_ctl.linkUp = true;
    }
    if (was != up)
        dsp_model_raise(1, DSP_CLASS_DEVICE, DSP_TYPE_EVENT, DSP_SUPERVISOR, kLinkEvent, {(uint16_t)(up ? 1 : 0)});
    std::lock_guard<std::mutex> g(g_lock);
    if (!up)
        g_ctl.linkUp = false;
}

std::string dsp_model_received(int channel)
{
    std::lock_guard<std::mutex> g(g_lock);
    std::vector<std::pair<uint16_t, std::string>> groups;
    for (const Received& r : g_received) {
        // A negative channel selects all; the supervisor has to be asked for as 0xFFFF, since -1
        // is not taken as its number.
        if (channel >= 0 && r.channel != (uint16_t)channel)
            continue;
        char code[8];
        std::snprintf(code, sizeof code, "%04x", r.fcode);
        std::string* s = nullptr;
        // Groups stand in the order their channels first appear in the log, and codes in order of
        // arrival, repeats included.
        for (auto& e : groups)
            if (e.first == r.channel)
                s = &e.second;
        if (!s) {
            groups.push_back({r.channel, ""});
            s = &groups.back().second;
        } else {
            *s += ",";
        }
        *s += code;
    }
    std::string out;
    for (const auto& e : groups) {
        char ch[8];
        std::snprintf(ch, sizeof ch, "%04x", e.first);
        if (!out.empty())
            out += " ";
        out += channel >= 0 ? e.second : std::string(ch) + ":" + e.second;
    }
    return out;
}

void dsp_model_clear_received()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_received.clear();
}

std::string dsp_model_describe()
{
    std::lock_guard<std::mutex> g(g_lock);
    unsigned channels = 0;
    for (bool u : g_dev.channelUsed)
        channels += u ? 1 : 0;
    char b[256];
    std::snprintf(b, sizeof b,
                  "mac=00:1a:1b:1c:1d:1e sockets=%u registered=%zu link=%s mute=%u late=%u/%ums "
                  "twice=%u status=%zu channels=%u received=%zu muted-channels=%zu wrong=%u/%u",
                  dsp_family_socket_count(), dsp_family_registered(DSP_DEVICE0_MAC).size(),
                  g_ctl.linkUp ? "up" : "down", g_ctl.mute, g_ctl.late, g_ctl.lateMs, g_ctl.twice, g_ctl.status.size(),
                  channels, g_received.size(), g_ctl.muteChannel.size(), g_ctl.wrongFcode, g_ctl.wrongType);
    return b;
}

std::string dsp_model_connection(uint16_t channel)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (channel == DSP_SUPERVISOR) {
        // The device itself: its IP service and the network identity it was given.
        char d[64];
        std::snprintf(d, sizeof d, "device ipservice=%04x", g_dev.ipService);
        std::string r = d;
        for (const auto& p : g_dev.identity) {
            std::snprintf(d, sizeof d, " %04x=", p.first);
            r += d;
            for (size_t i = 0; i < p.second.size(); i++) {
                std::snprintf(d, sizeof d, "%s%x", i ? "," : "", p.second[i]);
                r += d;
            }
        }
        return r;
    }
    // The supervisor was handled above because its number lies far beyond the array; other numbers
    // out of range read as free.
    if (channel >= DSP_CHANNELS || !g_dev.channelUsed[channel])
        return "free";
    const DspConnection& c = g_dev.conn[channel];
    char b[96];
    std::snprintf(b, sizeof b, "type=%u slot=%u voice=%u thc=%u loop=%d looptype=%u", c.type, c.slot, c.voice,
                  c.thc ? 1u : 0u, (int)c.loop, c.loopType);
    std::string r = b;
    r += " audio: " + dsp_audio_describe(channel) + " rtp: " + dsp_rtp_describe(channel);
    std::string fax = dsp_t38_describe(channel);
    if (!fax.empty())
        r += " " + fax;
    r += " words:";
    for (const auto& p : c.params) {
        std::snprintf(b, sizeof b, " %04x=", p.first);
        r += b;
        for (size_t i = 0; i < p.second.size(); i++) {
            std::snprintf(b, sizeof b, "%s%x", i ? "," : "", p.second[i]);
            r += b;
        }
    }
    return r;
}

namespace {

// A channel's statistics answer adds the media path's own counts to the words kept for it
// (zero from the channel's creation, or what a test set).
void statsOfTheMediaPath(uint16_t channel, DspStatsCounters& k)
{
    DspRtpCounters r;
    if (!dsp_rtp_counters(channel, r))
        return;
    // Added and not assigned, so a value set by a test stays as an offset: 5 set and 100 sent read
    // as 105.
    k.voice[DSP_VS_TX_VOICE] += (uint32_t)r.sent;
    k.voice[DSP_VS_RX_VOICE] += (uint32_t)r.received;
    k.voice[DSP_VS_RX_OCTETS] += (uint32_t)r.receivedOctets;
    k.voice[DSP_VS_LOST] += (uint32_t)r.lost;
    k.voice[DSP_VS_LATE] += (uint32_t)r.late;
    k.voice[DSP_VS_BAD_HEADER] += (uint32_t)r.malformed;
    k.voice[DSP_VS_INTERP_CONCEAL] += (uint32_t)r.concealed;
}

} // namespace

void dsp_model_start()
{
    std::lock_guard<std::mutex> g(g_clockLock);
    // A second start is ignored while the clock thread exists. dsp_model_stop joins it, after
    // which the model can be started again.
    if (g_clock.joinable())
        return;
    g_clockStop = false;
    g_clock = std::thread(clockLoop);
    dsp_stats_source(statsOfTheMediaPath);
    dsp_audio_start();
}

void dsp_model_power_up()
{
    dsp_rtp_power_up();
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_dev = DspDevice{};
        // This also puts the link back up, without a link event.
        g_ctl = Controls{};
        g_received.clear();
        dsp_setup_clear();
        dsp_t38_stop_all();
        dsp_audio_power_up();
    }
    dsp_svc_power_up();
    dsp_boot_power_up();
    dsp_conf_power_up();
    dsp_cid_power_up();
    dsp_recplay_power_up();
    // Emptied last, so that messages queued during the resets above are dropped with the older
    // ones. One that clockLoop has already taken out may still be sent.
    std::lock_guard<std::mutex> g(g_clockLock);
    g_pending.clear();
}

// Ends T.38 and audio before the clock thread. Answers still queued are not sent by the stop, but
// they stay in the queue.
void dsp_model_stop()
{
    dsp_t38_stop_all();
    dsp_audio_stop();
    {
        // The flag changes under the lock so that clockLoop cannot miss the wake between its test
        // and its wait. The lock is released before the join, because the thread needs it to leave
        // the wait.
        std::lock_guard<std::mutex> g(g_clockLock);
        g_clockStop = true;
        g_clockCv.notify_all();
    }
    if (g_clock.joinable())
        g_clock.join();
}
