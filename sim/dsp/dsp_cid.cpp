// The DSP model's caller ID: per channel a transmitter and a receiver attached to the audio
// engine as processors.
#include "sim/dsp/dsp_cid.h"

// spandsp's headers need their basic ones first (the umbrella header needs libtiff).
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/logging.h>
#include <spandsp/async.h>
#include <spandsp/complex.h>
#include <spandsp/super_tone_rx.h>
#include <spandsp/tone_generate.h>
#include <spandsp/dtmf.h>
#include <spandsp/power_meter.h>
#include <spandsp/fsk.h>
#include <spandsp/adsi.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "sim/dsp/dsp_audio.h"

namespace {

// The address of an entry is the context its processors are attached with, so an entry must not
// move or be copied elsewhere. A non-null tx or rx means that the matching processor is attached
// or about to be.
struct CidChannel {
    int txStandard = ADSI_STANDARD_CLASS;
    int rxStandard = ADSI_STANDARD_CLASS;
    adsi_tx_state_t* tx = nullptr;
    adsi_rx_state_t* rx = nullptr;
    uint16_t channel = 0;
};

// Taken inside the audio engine's lock by the processors; the rows never hold it while they
// call into the engine.
std::mutex g_lock;
// A std::map keeps its elements in place while others are added, which the processors' context
// pointers depend on. Entries are removed only at power-up.
std::map<uint16_t, CidChannel> g_cid;

void status(const DspCommand& c, DspAnswer& a)
{
    a.send = true;
    a.cls = c.cls;
    a.type = DSP_TYPE_RESPONSE;
    a.fcode = c.fcode;
    a.hasStatus = true;
    a.params = {0};
}

// The command's parameter bytes from record byte 8, as many as its length says.
std::vector<uint8_t> bytesOf(const DspCommand& c)
{
    std::vector<uint8_t> b;
    // The length includes 8 bytes before the parameters: a length of 11 leaves 3 bytes. Each word
    // gives its low byte first, so 0x3231 becomes 0x31, 0x32.
    size_t n = c.length > 8 ? c.length - 8u : 0;
    for (size_t i = 0; i < n && i / 2 < c.params.size(); i++)
        b.push_back((uint8_t)(c.params[i / 2] >> (8 * (i % 2))));
    return b;
}

int standardOf(uint16_t word) { return (word & 0xFF) == 1 ? ADSI_STANDARD_CLIP : ADSI_STANDARD_CLASS; }

void txProc(void* ctx, uint16_t channel, const int16_t*, int16_t* toLine, size_t)
{
    bool done = false;
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = g_cid.find(channel);
        // The engine runs its processors from a copy of the list, and the rows free the
        // transmitter before they detach, so a call can still come once the transmitter is gone.
        // The context is only compared here, never followed.
        if (it == g_cid.end() || !it->second.tx || ctx != &it->second)
            return;
        int16_t amp[TDM_BLOCK];
        int got = adsi_tx(it->second.tx, amp, TDM_BLOCK);
        for (int i = 0; i < got; i++) {
            // Added in 32 bits and clamped, so that loud audio does not wrap round: 30000 + 5000
            // becomes 32767.
            int32_t s = toLine[i] + amp[i];
            toLine[i] = (int16_t)(s > 32767 ? 32767 : s < -32768 ? -32768 : s);
        }
        // Fewer samples than a block mean the message has been sent completely. The last samples
        // are already mixed in above.
        if (got < TDM_BLOCK) {
            adsi_tx_free(it->second.tx);
            it->second.tx = nullptr;
            done = true;
        }
    }
    // Done after g_lock is released. The engine only queues the event during a block, and delivers
    // it once its own lock is free.
    if (done) {
        dsp_audio_detach(channel, txProc, ctx);
        dsp_audio_raise(channel, DSP_CID_DONE, {0});
    }
}

// A received message: its fields become "MMDDHHMM|NUMBER|NAME".
void onMessage(void* user, const uint8_t* msg, int len)
{
    // Called from adsi_rx inside rxProc, so g_lock is already held and must not be taken again
    // here.
    CidChannel* c = static_cast<CidChannel*>(user);
    std::string time, number, name;
    uint8_t type = 0, ftype = 0;
    const uint8_t* body = nullptr;
    int flen = 0;
    // Position -1 asks for the start of the message. The entry without a body carries the message
    // type, the later ones the fields; other field types are skipped and a repeated field keeps
    // its last value.
    for (int pos = -1;;) {
        pos = adsi_next_field(c->rx, msg, len, pos, &ftype, &body, &flen);
        if (pos <= 0 || flen < 0)
            break;
        if (!body) {
            type = ftype;
            continue;
        }
        std::string v(reinterpret_cast<const char*>(body), (size_t)flen);
        if (ftype == 0x01)
            time = v;
        else if (ftype == 0x02)
            number = v;
        else if (ftype == 0x07)
            name = v;
    }
    std::string text = time + "|" + number + "|" + name;
    // The message type is the first word, then the text follows with two characters to a word, low
    // byte first. The text 12| gives 0x3231 and 0x007C, the odd last character having a zero high
    // byte.
    std::vector<uint16_t> w = {type};
    for (size_t i = 0; i < text.size(); i += 2)
        w.push_back((uint16_t)((uint8_t)text[i] | (i + 1 < text.size() ? (uint8_t)text[i + 1] << 8 : 0)));
    dsp_audio_raise(c->channel, DSP_CID_DETECTED, w);
}

void rxProc(void* ctx, uint16_t channel, const int16_t* fromLine, int16_t*, size_t n)
{
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_cid.find(channel);
    if (it == g_cid.end() || !it->second.rx || ctx != &it->second)
        return;
    adsi_rx(it->second.rx, fromLine, (int)n);
}

} // namespace

void dsp_cid_setup(DspDevice&, const DspCommand& c, DspAnswer& a)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        CidChannel& k = g_cid[c.channel];
        k.channel = c.channel;
        // A command without the second word keeps the standard set before. The choice is used when
        // the next transmitter is created; one already sending is not changed.
        if (c.params.size() > 1)
            k.txStandard = standardOf(c.params[1]);
    }
    status(c, a);
}

void dsp_cid_message(DspDevice&, const DspCommand& c, DspAnswer& a)
{
    std::vector<uint8_t> b = bytesOf(c);
    if (c.fcode == 0x8039 && !b.empty())
        b.erase(b.begin()); // the leading byte
    std::string text(b.begin(), b.end());
    // Text without a bar is all number. With bars it splits in the order of onMessage, and a
    // missing second bar leaves the name empty.
    std::string time, number = text, name;
    size_t p1 = text.find('|');
    if (p1 != std::string::npos) {
        time = text.substr(0, p1);
        size_t p2 = text.find('|', p1 + 1);
        number = text.substr(p1 + 1, p2 == std::string::npos ? std::string::npos : p2 - p1 - 1);
        name = p2 == std::string::npos ? "" : text.substr(p2 + 1);
    }
    void* ctx = nullptr;
    {
        std::lock_guard<std::mutex> g(g_lock);
        CidChannel& k = g_cid[c.channel];
        k.channel = c.channel;
        // While a message is still being sent a further one is not taken up, though it is answered
        // with status 0. As ctx stays null then, the processor is not attached twice.
        if (!k.tx) {
            k.tx = adsi_tx_init(nullptr, k.txStandard);
            uint8_t msg[256];
            // Position -1 starts the message with its type. Each call returns the new length,
            // which the next one needs to append its field.
            int len = adsi_add_field(k.tx, msg, -1, CLASS_MDMF_CALLERID, nullptr, 0);
            if (!time.empty())
                len = adsi_add_field(k.tx, msg, len, 0x01, reinterpret_cast<const uint8_t*>(time.data()),
                                     (int)time.size());
            len = adsi_add_field(k.tx, msg, len, 0x02, reinterpret_cast<const uint8_t*>(number.data()),
                                 (int)(number.size() > 20 ? 20 : number.size()));
            if (!name.empty())
                len = adsi_add_field(k.tx, msg, len, 0x07, reinterpret_cast<const uint8_t*>(name.data()),
                                     (int)(name.size() > 20 ? 20 : name.size()));
            adsi_tx_put_message(k.tx, msg, len);
            ctx = &k;
        }
    }
    // Attached only after g_lock is released: the clock thread takes the engine's lock first and
    // g_lock inside it, so the opposite order here could deadlock.
    if (ctx)
        dsp_audio_attach(c.channel, txProc, ctx);
    status(c, a);
}

void dsp_cid_stop(DspDevice&, const DspCommand& c, DspAnswer& a)
{
    void* ctx = nullptr;
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = g_cid.find(c.channel);
        // Stopping raises no DSP_CID_DONE. A block that runs before the detach below finds tx null
        // and adds nothing.
        if (it != g_cid.end() && it->second.tx) {
            adsi_tx_free(it->second.tx);
            it->second.tx = nullptr;
            ctx = &it->second;
        }
    }
    if (ctx)
        dsp_audio_detach(c.channel, txProc, ctx);
    status(c, a);
}

void dsp_cid_detect_setup(DspDevice&, const DspCommand& c, DspAnswer& a)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        CidChannel& k = g_cid[c.channel];
        k.channel = c.channel;
        if (c.params.size() > 1)
            k.rxStandard = standardOf(c.params[1]);
        // Given an existing state, adsi_rx_init restarts it in place, so the attached processor
        // carries on with it.
        if (k.rx) // a running receiver follows the new standard
            adsi_rx_init(k.rx, k.rxStandard, onMessage, &k);
    }
    status(c, a);
}

void dsp_cid_detect_ctrl(DspDevice&, const DspCommand& c, DspAnswer& a)
{
    // Only the value 3 switches detection on; any other value, or no parameter, switches it off.
    // Repeating the present state changes nothing, so at most one receiver is attached.
    bool on = !c.params.empty() && c.params[0] == 3;
    void* attach = nullptr;
    void* detach = nullptr;
    {
        std::lock_guard<std::mutex> g(g_lock);
        CidChannel& k = g_cid[c.channel];
        k.channel = c.channel;
        if (on && !k.rx) {
            k.rx = adsi_rx_init(nullptr, k.rxStandard, onMessage, &k);
            attach = &k;
        } else if (!on && k.rx) {
            adsi_rx_free(k.rx);
            k.rx = nullptr;
            detach = &k;
        }
    }
    if (attach)
        dsp_audio_attach(c.channel, rxProc, attach);
    if (detach)
        dsp_audio_detach(c.channel, rxProc, detach);
    status(c, a);
}

void dsp_cid_power_up()
{
    std::lock_guard<std::mutex> g(g_lock);
    // CidChannel has no destructor, so the spandsp states must be freed before the map is cleared.
    for (auto& e : g_cid) {
        if (e.second.tx)
            adsi_tx_free(e.second.tx);
        if (e.second.rx)
            adsi_rx_free(e.second.rx);
    }
    g_cid.clear();
}
