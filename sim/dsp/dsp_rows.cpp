// The DSP model's command table. One row per command (or family of commands) the DSP
// answers; the first matching row answers. Commands with their own behaviour get a row of
// their own above the general rows at the end.
#include "sim/dsp/dsp_model.h"

#include "sim/dsp/dsp_audio.h"
#include "sim/dsp/dsp_cid.h"
#include "sim/dsp/dsp_conf.h"
#include "sim/dsp/dsp_recplay.h"
#include "sim/dsp/dsp_t38.h"
#include "sim/dsp/dsp_stats.h"
#include "sim/dsp/dsp_rtp.h"

namespace {

constexpr uint16_t kCreateChannel = 0x0010;

// A command of class 2 or 6 is answered with type 2 (a query with type 4), the same class,
// function code and channel, and the status word 0.
void ansStatus(DspDevice&, const DspCommand& c, DspAnswer& a)
{
    a.send = true;
    a.cls = c.cls;
    a.type = c.type == DSP_TYPE_COMMAND ? DSP_TYPE_RESPONSE : DSP_TYPE_QUERY_RESPONSE;
    a.fcode = c.fcode;
    a.hasStatus = true;
    a.params = {0};
}

// Classes other than 2 and 6 answer with the type as sent (never as an event).
void ansEcho(DspDevice&, const DspCommand& c, DspAnswer& a)
{
    a.send = true;
    a.cls = c.cls;
    a.type = c.type == DSP_TYPE_EVENT ? (uint8_t)DSP_TYPE_RESPONSE : c.type;
    a.fcode = c.fcode;
    a.hasStatus = true;
    a.params = {0};
}

void ansNothing(DspDevice&, const DspCommand&, DspAnswer& a) { a.send = false; }

// A new channel: the next free number after the last one given, after the status word, so
// that a channel re-created at once (T.38) gets another number.
void ansCreateChannel(DspDevice& dev, const DspCommand& c, DspAnswer& a)
{
    ansStatus(dev, c, a);
    for (unsigned i = 0; i < DSP_CHANNELS; i++) {
        unsigned ch = (dev.nextChannel + i) % DSP_CHANNELS;
        if (!dev.channelUsed[ch]) {
            dev.channelUsed[ch] = true;
            dev.nextChannel = (ch + 1) % DSP_CHANNELS;
            dev.conn[ch] = DspConnection{};
            dev.conn[ch].type = c.params.empty() ? 0 : c.params[0];
            dev.conn[ch].slot = c.params.size() > 1 ? c.params[1] : 0;
            dsp_rtp_close((uint16_t)ch); // a new life of the number starts without a media path
            dsp_audio_open((uint16_t)ch, dev.conn[ch].slot, true);
            dsp_stats_clear((uint16_t)ch);
            a.params.push_back((uint16_t)ch);
            return;
        }
    }
    a.params[0] = 1; // no channel left
    a.params.push_back(0);
}

// Destroying a channel that was never created (or is gone) is refused with status 1.
void ansDestroyChannel(DspDevice& dev, const DspCommand& c, DspAnswer& a)
{
    ansStatus(dev, c, a);
    uint16_t ch = c.params.empty() ? 0xFFFF : c.params[0];
    if (ch >= DSP_CHANNELS || !dev.channelUsed[ch]) {
        a.params[0] = 1;
        return;
    }
    dev.channelUsed[ch] = false;
    dev.conn[ch] = DspConnection{};
    dsp_t38_stop(ch);
    dsp_rtp_close(ch);
    dsp_audio_close(ch);
    dsp_stats_clear(ch);
}

void ansIpService(DspDevice& dev, const DspCommand& c, DspAnswer& a)
{
    ansStatus(dev, c, a);
    dev.ipService = c.fcode;
}

// The device's network identity (Ethernet header, address or address list) is kept.
void ansIdentity(DspDevice& dev, const DspCommand& c, DspAnswer& a)
{
    ansStatus(dev, c, a);
    dev.identity[c.fcode] = c.params;
}

// A configuration command on a created channel: its words are kept, and the voice path,
// THC mode and loops follow what it says.
void ansConnCommand(DspDevice& dev, const DspCommand& c, DspAnswer& a)
{
    ansStatus(dev, c, a);
    if (c.channel >= DSP_CHANNELS || !dev.channelUsed[c.channel])
        return;
    DspConnection& k = dev.conn[c.channel];
    // A voice open with a coder this DSP cannot run is refused and changes nothing.
    if (c.fcode == 0x8000 && k.type == 2) {
        uint16_t st = dsp_rtp_check_voice_open(c.params);
        if (st) {
            a.params[0] = st;
            return;
        }
    }
    k.params[c.fcode] = c.params;
    uint16_t w0 = c.params.empty() ? 0 : c.params[0];
    switch (c.fcode) {
    case 0x8000:
        k.voice = w0;
        // a FoIP channel relays fax while its voice path is open
        if (k.type == 7 && w0)
            dsp_t38_start(c.channel, k.params[0x8003], k.params[0x9000]);
        else if (k.type == 7)
            dsp_t38_stop(c.channel);
        break;
    case 0x8001:
        dsp_audio_set_law(c.channel, (w0 & 1) == 0); // option o7: 0 A-law, 1 mu-law
        break;
    case 0x8009: {
        DspTone t;
        if (dsp_tone_from_words(c.params, t))
            dsp_audio_tone(c.channel, t);
        break;
    }
    case 0x8014:
        dsp_audio_tone_off(c.channel);
        break;
    case 0x9201:
        k.thc = true;
        break;
    case 0x9200:
        k.loop = w0;
        break;
    case 0x8012:
        k.loopType = w0;
        k.loop = c.params.size() > 1 ? c.params[1] : -1;
        break;
    default:
        break;
    }
    dsp_rtp_update(c.channel, k);
}

const DspRow kRows[] = {
    {0x0000, 1, 14, dsp_stats_voice_answer, "voice statistics query"},
    {0x0000, 1, 15, dsp_stats_t38_answer, "T.38 statistics query"},
    {0x0409, DSP_CLASS_DEVICE, DSP_TYPE_COMMAND, dsp_stats_alert_answer, "alert generation"},
    {kCreateChannel, DSP_CLASS_DEVICE, DSP_TYPE_COMMAND, ansCreateChannel, "create channel"},
    {0x0011, DSP_CLASS_DEVICE, DSP_TYPE_COMMAND, ansDestroyChannel, "destroy channel"},
    {0x0302, DSP_CLASS_DEVICE, DSP_TYPE_COMMAND, ansIpService, "IP service"},
    {0x0500, DSP_CLASS_DEVICE, DSP_TYPE_COMMAND, ansIpService, "alternative IP service"},
    {0x0100, DSP_CLASS_DEVICE, DSP_TYPE_COMMAND, ansIdentity, "device Ethernet header"},
    {0x0303, DSP_CLASS_DEVICE, DSP_TYPE_COMMAND, ansIdentity, "device IP address"},
    {0x010F, DSP_CLASS_DEVICE, DSP_TYPE_COMMAND, ansIdentity, "device IP address list"},
    {0x803A, DSP_CLASS_CONNECTION, DSP_TYPE_COMMAND, dsp_cid_setup, "caller-ID set-up"},
    {0x8039, DSP_CLASS_CONNECTION, DSP_TYPE_COMMAND, dsp_cid_message, "caller-ID message with leading byte"},
    {0x803B, DSP_CLASS_CONNECTION, DSP_TYPE_COMMAND, dsp_cid_message, "caller-ID message"},
    {0x803C, DSP_CLASS_CONNECTION, DSP_TYPE_COMMAND, dsp_cid_stop, "caller-ID stop"},
    {0x80AE, DSP_CLASS_CONNECTION, DSP_TYPE_COMMAND, dsp_cid_detect_setup, "caller-ID detection set-up"},
    {0x80B1, DSP_CLASS_CONNECTION, DSP_TYPE_COMMAND, dsp_cid_detect_ctrl, "caller-ID detection on or off"},
    {0x9400, DSP_CLASS_CONNECTION, DSP_TYPE_COMMAND, dsp_recplay_mode, "channel mode (record, play, stop)"},
    {0x9404, DSP_CLASS_CONNECTION, DSP_TYPE_COMMAND, dsp_recplay_flow, "flow control"},
    {0x9401, DSP_CLASS_CONNECTION, DSP_TYPE_COMMAND, dsp_recplay_host, "media host"},
    {0x9402, DSP_CLASS_CONNECTION, DSP_TYPE_COMMAND, dsp_recplay_chunk, "play data"},
    {0x9403, DSP_CLASS_CONNECTION, DSP_TYPE_COMMAND, dsp_recplay_chunk, "play data, end of frame"},
    {0x9310, DSP_CLASS_DEVICE, DSP_TYPE_COMMAND, dsp_conf_create, "create conference"},
    {0x9311, DSP_CLASS_DEVICE, DSP_TYPE_COMMAND, dsp_conf_destroy, "destroy conference"},
    {0x9312, DSP_CLASS_DEVICE, DSP_TYPE_COMMAND, dsp_conf_create_part, "create participant"},
    {0x9313, DSP_CLASS_DEVICE, DSP_TYPE_COMMAND, dsp_conf_destroy_part, "destroy participant"},
    {0x9314, DSP_CLASS_DEVICE, DSP_TYPE_COMMAND, dsp_conf_mute, "mute participant"},
    {0x9315, DSP_CLASS_DEVICE, DSP_TYPE_COMMAND, dsp_conf_hold, "hold participant"},
    {0x9316, DSP_CLASS_DEVICE, DSP_TYPE_COMMAND, dsp_conf_dts, "conference data-transfer set"},
    {DSP_ANY, DSP_CLASS_CONNECTION, DSP_TYPE_COMMAND, ansConnCommand, "connection configuration"},
    {DSP_ANY, DSP_ANY, DSP_TYPE_INDICATION, ansNothing, "indication (no answer)"},
    {DSP_ANY, DSP_CLASS_BOOT, DSP_ANY, ansNothing, "boot loader (device 0 runs, refuses boot)"},
    {DSP_ANY, DSP_CLASS_CONNECTION, DSP_ANY, ansStatus, "connection command"},
    {DSP_ANY, DSP_CLASS_DEVICE, DSP_ANY, ansStatus, "device command"},
    {DSP_ANY, DSP_ANY, DSP_ANY, ansEcho, "other class"},
};

} // namespace

const DspRow* dsp_rows(size_t* count)
{
    *count = sizeof kRows / sizeof kRows[0];
    return kRows;
}
