// The DSP model's command table. One row per command (or family of commands) the DSP
// answers; the first matching row answers. Commands with their own behaviour get a row of
// their own above the general rows at the end.
#include "sim/dsp/dsp_model.h"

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

// A new channel: the lowest free number, after the status word.
void ansCreateChannel(DspDevice& dev, const DspCommand& c, DspAnswer& a)
{
    ansStatus(dev, c, a);
    for (unsigned ch = 0; ch < DSP_CHANNELS; ch++) {
        if (!dev.channelUsed[ch]) {
            dev.channelUsed[ch] = true;
            a.params.push_back((uint16_t)ch);
            return;
        }
    }
    a.params[0] = 1; // no channel left
    a.params.push_back(0);
}

const DspRow kRows[] = {
    {kCreateChannel, DSP_CLASS_DEVICE, DSP_TYPE_COMMAND, ansCreateChannel, "create channel"},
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
