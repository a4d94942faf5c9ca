// Caller ID in the DSP model, driven on the TDM bus without its clock: one channel sends the
// message towards its line, the line loops it to a second channel that detects it; both
// standards, the number, name and time arrive, and the sender reports generation done.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/dsp/dsp_audio.h"
#include "sim/dsp/dsp_cid.h"
#include "sim/dsp/dsp_model.h"
#include "sim/tdm_bus.h"

namespace {

// One event as the sink received it. In a DSP_CID_DETECTED event the first word is the message
// type and the text follows from the second.
struct Seen {
    uint16_t channel;
    uint16_t fcode;
    std::vector<uint16_t> words;
};
// Guards g_events. The mutex is not recursive and sink() takes it, so a test must not hold it
// while it runs an audio block.
std::mutex g_lock;
std::vector<Seen> g_events;

void sink(uint16_t channel, uint16_t fcode, const std::vector<uint16_t>& words)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_events.push_back({channel, fcode, words});
}

// Returns the first match, or null. The caller must hold g_lock, and the pointer is good only
// until g_events changes, since a push or clear may invalidate it.
const Seen* find(uint16_t channel, uint16_t fcode)
{
    for (const Seen& s : g_events)
        if (s.channel == channel && s.fcode == fcode)
            return &s;
    return nullptr;
}

// Calls the command's table row directly. Length 0 means whole words, 8 + 2 per parameter; a text
// of odd size needs its own length, as 3 bytes fill two words but count 11, not 12.
DspAnswer run(DspDevice& dev, uint16_t channel, uint16_t fcode, std::vector<uint16_t> params, uint8_t length = 0)
{
    DspCommand c;
    c.cls = DSP_CLASS_CONNECTION;
    c.type = DSP_TYPE_COMMAND;
    c.fcode = fcode;
    c.channel = channel;
    c.params = params;
    c.length = length ? length : (uint8_t)(8 + 2 * params.size());
    DspAnswer a;
    const DspRow* row = dsp_find_row(c);
    if (row)
        row->answer(dev, c, a);
    return a;
}

// A message command's words: the text's bytes, two a word, low byte first.
std::vector<uint16_t> words(const std::string& bytes)
{
    std::vector<uint16_t> w;
    for (size_t i = 0; i < bytes.size(); i += 2)
        w.push_back((uint16_t)((uint8_t)bytes[i] | (i + 1 < bytes.size() ? (uint8_t)bytes[i + 1] << 8 : 0)));
    return w;
}

// Undoes words(): 0x4241 gives "AB". Trailing zeros go, because an odd text is padded with one.
std::string textOf(const Seen& s)
{
    std::string t;
    for (size_t i = 1; i < s.words.size(); i++) {
        t += (char)(s.words[i] & 0xFF);
        t += (char)(s.words[i] >> 8);
    }
    while (!t.empty() && t.back() == 0)
        t.pop_back();
    return t;
}

} // namespace

TEST(DspCallerId, SentOnOneLineDetectedOnAnother)
{
    // The wanted text differs from the sent one where the ETSI leading byte is not reported, and
    // where a bare number comes back between empty time and name fields.
    const struct {
        const char* name;
        uint16_t standard; // byte 260 of the generation record, byte 0 of the detection one
        uint16_t fcode;    // message command
        std::string text;
        std::string want;
    } rows[] = {
        {"Bellcore, mode 0", 0, 0x803B, "12261530|5551234|ALICE", "12261530|5551234|ALICE"},
        {"ETSI, mode 1 with its leading byte", 1, 0x8039, std::string("\x01") + "01010830|0301234567|BOB",
         "01010830|0301234567|BOB"},
        {"number alone", 0, 0x803B, "4711", "|4711|"},
    };
    for (const auto& r : rows) {
        tdm_bus_power_up();
        dsp_audio_power_up();
        dsp_cid_power_up();
        dsp_audio_set_event_sink(sink);
        {
            std::lock_guard<std::mutex> g(g_lock);
            // Left in place, the previous row's events would satisfy find() and end the loop after
            // its first block.
            g_events.clear();
        }
        auto dev = std::make_unique<DspDevice>();
        const uint16_t tx = 3, rx = 4;
        dsp_audio_open(tx, 0, true);
        dsp_audio_open(rx, 1, true);
        // The receiver is set up before the message command, so detection is already on when the
        // first signal arrives.
        ASSERT_EQ(0, run(*dev, rx, 0x80AE, {0x0201, r.standard}).params[0]) << r.name;
        ASSERT_EQ(0, run(*dev, rx, 0x80B1, {3}).params[0]) << r.name;
        ASSERT_EQ(0, run(*dev, tx, 0x803A, {0x0801, r.standard}).params[0]) << r.name;
        ASSERT_EQ(0, run(*dev, tx, r.fcode, words(r.text), (uint8_t)(8 + r.text.size())).params[0]) << r.name;
        bool both = false;
        for (int b = 0; b < 300 && !both; b++) { // at most 3 s of line time
            dsp_audio_run_block();
            uint8_t oct[TDM_BLOCK];
            size_t n = tdm_bus_to_line(0, oct, sizeof oct);
            (void)n;
            tdm_bus_from_line(1, oct, sizeof oct);
            std::lock_guard<std::mutex> g(g_lock);
            both = find(tx, DSP_CID_DONE) && find(rx, DSP_CID_DETECTED);
        }
        // Held to the end of the row because d points into g_events.
        std::lock_guard<std::mutex> g(g_lock);
        ASSERT_NE(nullptr, find(tx, DSP_CID_DONE)) << r.name << ": generation done";
        const Seen* d = find(rx, DSP_CID_DETECTED);
        ASSERT_NE(nullptr, d) << r.name << ": detected";
        EXPECT_EQ(0x80, d->words[0]) << r.name << ": a multiple-data caller-ID message";
        EXPECT_EQ(r.want, textOf(*d)) << r.name;
        EXPECT_EQ(nullptr, find(tx, DSP_CID_DETECTED)) << r.name << ": the sender detects nothing";
    }
    dsp_audio_set_event_sink(nullptr);
    dsp_audio_power_up();
}

TEST(DspCallerId, DetectionOffHearsNothing)
{
    tdm_bus_power_up();
    dsp_audio_power_up();
    dsp_cid_power_up();
    dsp_audio_set_event_sink(sink);
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_events.clear();
    }
    auto dev = std::make_unique<DspDevice>();
    dsp_audio_open(3, 0, true);
    dsp_audio_open(4, 1, true);
    run(*dev, 4, 0x80B1, {3});
    // Detection is switched on and then off again, so this covers the switching off and not just a
    // channel never enabled.
    run(*dev, 4, 0x80B1, {1});
    run(*dev, 3, 0x803A, {0x0801, 0});
    std::string t = "12261530|5551234|ALICE";
    run(*dev, 3, 0x803B, words(t), (uint8_t)(8 + t.size()));
    for (int b = 0; b < 300; b++) {
        dsp_audio_run_block();
        uint8_t oct[TDM_BLOCK];
        tdm_bus_to_line(0, oct, sizeof oct);
        tdm_bus_from_line(1, oct, sizeof oct);
        std::lock_guard<std::mutex> g(g_lock);
        if (find(3, DSP_CID_DONE))
            break;
    }
    // Another 200 ms for a late detection to show up before its absence is judged.
    for (int b = 0; b < 20; b++)
        dsp_audio_run_block();
    std::lock_guard<std::mutex> g(g_lock);
    // Without this check a sender that never sent would pass the test too.
    EXPECT_NE(nullptr, find(3, DSP_CID_DONE));
    EXPECT_EQ(nullptr, find(4, DSP_CID_DETECTED));
    dsp_audio_set_event_sink(nullptr);
    dsp_audio_power_up();
}
