// The DSP model's audio engine on the TDM bus, block by block without the clock: the slot
// of each line's B channels, a tone's frequencies, level and cadence on its slot and its
// completion after a finite repeat count, DTMF detection (a digit too short to count is
// none), and two channels that keep to their own slots.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/logging.h>
#include <spandsp/super_tone_rx.h>
#include <spandsp/g711.h>
#include <spandsp/tone_generate.h>
#include <spandsp/dtmf.h>

#include "sim/dsp/dsp_audio.h"
#include "sim/tdm_bus.h"

namespace {

struct Ev {
    uint16_t channel, fcode;
    std::vector<uint16_t> words;
};
std::mutex g_lock;
std::vector<Ev> g_events;

void sink(uint16_t channel, uint16_t fcode, const std::vector<uint16_t>& words)
{
    std::lock_guard<std::mutex> l(g_lock);
    g_events.push_back({channel, fcode, words});
}

// dBm0 of freq in x (A-law decoded to 16 bits: 0 dBm0 is 3.14 dB below a full-scale sine).
double levelOf(const std::vector<int16_t>& x, size_t at, size_t n, double freq)
{
    double k = 2 * std::cos(2 * M_PI * freq / 8000.0), s1 = 0, s2 = 0;
    for (size_t i = at; i < at + n; i++) {
        double s = x[i] + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    double p = s1 * s1 + s2 * s2 - k * s1 * s2;
    double amp = 2 * std::sqrt(p > 0 ? p : 0) / (double)n;
    return 20 * std::log10((amp > 1e-9 ? amp : 1e-9) / 32768.0) + 3.14;
}

// [sound, samples] runs of 5 ms pieces.
std::vector<std::pair<bool, size_t>> runs(const std::vector<int16_t>& x)
{
    std::vector<std::pair<bool, size_t>> r;
    for (size_t at = 0; at + 40 <= x.size(); at += 40) {
        double p = 0;
        for (size_t i = at; i < at + 40; i++)
            p += (double)x[i] * x[i];
        bool on = 10 * std::log10(2 * p / 40 / (32768.0 * 32768.0) + 1e-12) + 3.14 > -45;
        if (!r.empty() && r.back().first == on)
            r.back().second += 40;
        else
            r.push_back({on, 40});
    }
    return r;
}

class Audio : public ::testing::Test {
protected:
    void SetUp() override
    {
        tdm_bus_power_up();
        dsp_audio_power_up();
        dsp_audio_set_event_sink(sink);
        std::lock_guard<std::mutex> l(g_lock);
        g_events.clear();
    }
    void TearDown() override
    {
        dsp_audio_power_up();
        dsp_audio_set_event_sink(nullptr);
    }
    // Runs n blocks; what the slots said towards the line, decoded.
    void run(size_t n, std::vector<std::vector<int16_t>>& out, const std::vector<int>& slots)
    {
        out.resize(slots.size());
        for (size_t b = 0; b < n; b++) {
            dsp_audio_run_block();
            for (size_t s = 0; s < slots.size(); s++) {
                uint8_t o[TDM_BLOCK];
                tdm_bus_to_line(slots[s], o, sizeof o);
                for (uint8_t v : o)
                    out[s].push_back(alaw_to_linear(v));
            }
        }
    }
    std::vector<Ev> events()
    {
        std::lock_guard<std::mutex> l(g_lock);
        return g_events;
    }
};

DspTone tone(uint16_t f1, uint16_t l1, uint16_t f2, uint16_t l2, uint16_t on, uint16_t off, uint8_t repeat,
             uint8_t direction = 0)
{
    DspTone t;
    t.direction = direction;
    t.repeat = repeat;
    DspToneSegment s;
    s.f1 = f1, s.l1 = l1, s.f2 = f2, s.l2 = l2, s.onMs = on, s.offMs = off;
    t.segs.push_back(s);
    return t;
}

} // namespace

TEST(TdmSlots, FourTimesTheLinePlusTheChannel)
{
    const struct {
        int line, bch, slot;
    } rows[] = {{0, 1, 0},  {0, 2, 1},  {1, 1, 4},  {1, 2, 5},  {2, 1, 8},  {2, 2, 9},
                {3, 1, 12}, {3, 2, 13}, {4, 1, -1}, {0, 0, -1}, {0, 3, -1}, {-1, 1, -1}};
    for (const auto& r : rows)
        EXPECT_EQ(r.slot, tdm_slot_of(r.line, r.bch)) << "line " << r.line << " B" << r.bch;
}

TEST(TdmSlots, AnIdleSlotGivesTheLineSilenceAndTheQueueIsBounded)
{
    tdm_bus_power_up();
    uint8_t o[TDM_BLOCK];
    EXPECT_EQ(0u, tdm_bus_to_line(4, o, sizeof o));
    for (uint8_t v : o)
        ASSERT_EQ(TDM_IDLE, v);
    std::vector<uint8_t> big(TDM_QUEUE + 100, 1);
    tdm_bus_from_line(4, big.data(), big.size());
    EXPECT_EQ((size_t)TDM_QUEUE, tdm_bus_from_line_pending(4));
    tdm_slot_status st;
    tdm_bus_slot_status(4, &st);
    EXPECT_EQ(100u, st.dropped);
    tdm_bus_from_line(99, big.data(), 10); // no such slot: nothing
    tdm_bus_power_up();
}

// Octets written in pieces of odd sizes come out whole and in order however they fall on
// the slot's queue; a queue overrun keeps the newest octets, in order, and counts the rest.
TEST(TdmSlots, OctetsStayInOrderAcrossTheQueueAndAnOverrunKeepsTheNewest)
{
    tdm_bus_power_up();
    uint8_t next = 0, want = 0;
    std::vector<uint8_t> piece, got(TDM_QUEUE);
    for (int round = 0; round < 400; round++) {
        piece.resize(37 + (size_t)(round * 13) % 150);
        for (uint8_t& v : piece)
            v = next++;
        tdm_bus_dsp_write(5, piece.data(), piece.size());
        size_t n = tdm_bus_to_line(5, got.data(), 29 + (size_t)(round * 7) % 190);
        for (size_t i = 0; i < n; i++)
            ASSERT_EQ(want++, got[i]) << "round " << round << " octet " << i;
    }
    const struct {
        size_t held, more; // octets held, then written at once
    } rows[] = {{0, TDM_QUEUE + 100}, {TDM_QUEUE - 10, 50}, {300, TDM_QUEUE}, {TDM_QUEUE, 1}};
    for (const auto& r : rows) {
        tdm_bus_power_up();
        std::vector<uint8_t> all(r.held + r.more);
        for (size_t i = 0; i < all.size(); i++)
            all[i] = (uint8_t)(i * 7 + 3);
        tdm_bus_from_line(8, all.data(), r.held);
        tdm_bus_from_line(8, all.data() + r.held, r.more);
        size_t kept = std::min(all.size(), (size_t)TDM_QUEUE);
        ASSERT_EQ(kept, tdm_bus_from_line_pending(8)) << r.held << "+" << r.more;
        std::vector<uint8_t> out(TDM_QUEUE + 10);
        out.resize(tdm_bus_dsp_read(8, out.data(), out.size()));
        EXPECT_EQ(std::vector<uint8_t>(all.end() - (long)kept, all.end()), out) << r.held << "+" << r.more;
        tdm_slot_status st;
        tdm_bus_slot_status(8, &st);
        EXPECT_EQ(all.size() - kept, st.dropped) << r.held << "+" << r.more;
    }
    tdm_bus_power_up();
}

TEST_F(Audio, ATonesFrequenciesLevelsCadenceAndItsEnd)
{
    dsp_audio_open(7, 4, true);
    // 400 Hz at -10 dBm0 with 1000 Hz at -20: 100 ms on, 50 off, three passes.
    dsp_audio_tone(7, tone(400, 100, 1000, 200, 100, 50, 2));
    std::vector<std::vector<int16_t>> out;
    run(60, out, {4});
    std::vector<std::pair<bool, size_t>> r = runs(out[0]);
    ASSERT_EQ(6u, r.size()); // three passes, the last pause runs into the silence after
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(i % 2 == 0, r[i].first) << i;
        EXPECT_NEAR(i % 2 == 0 ? 100.0 : 50.0, r[i].second / 8.0, 10.0) << i;
    }
    EXPECT_FALSE(r.back().first);
    EXPECT_NEAR(-10.0, levelOf(out[0], 80, 640, 400), 1.0);
    EXPECT_NEAR(-20.0, levelOf(out[0], 80, 640, 1000), 1.0);
    EXPECT_LT(levelOf(out[0], 80, 640, 700), -40.0);
    std::vector<Ev> ev = events();
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(7, ev[0].channel);
    EXPECT_EQ(0x8010, ev[0].fcode);

    // A tone until stopped sends no completion; tone off ends it.
    dsp_audio_tone(7, tone(400, 100, 0, 0, 20, 20, DSP_TONE_FOREVER));
    out.clear();
    run(50, out, {4});
    dsp_audio_tone_off(7);
    out.clear();
    run(2, out, {4});
    for (int16_t v : out[0])
        ASSERT_EQ(alaw_to_linear(TDM_IDLE), v);
    EXPECT_EQ(1u, events().size());
}

TEST_F(Audio, ATowardsIpIsNotOnTheSlot)
{
    dsp_audio_open(3, 1, true);
    dsp_audio_tone(3, tone(400, 100, 0, 0, 30, 0, 0, 1));
    std::vector<std::vector<int16_t>> out;
    run(10, out, {1});
    EXPECT_LT(levelOf(out[0], 0, 240, 400), -60.0);
    ASSERT_EQ(1u, events().size()); // it played all the same
    EXPECT_EQ(0x8010, events()[0].fcode);
}

TEST_F(Audio, DtmfDigitsAndADigitTooShortToCount)
{
    dsp_audio_open(9, 8, true);
    std::vector<int16_t> amp(8000 * 3);
    dtmf_tx_state_t* t = dtmf_tx_init(nullptr);
    dtmf_tx_set_timing(t, 50, 50);
    dtmf_tx_put(t, "159#", -1);
    int n = dtmf_tx(t, amp.data(), (int)amp.size());
    dtmf_tx_set_timing(t, 10, 100);
    dtmf_tx_put(t, "3", -1);
    n += dtmf_tx(t, amp.data() + n, (int)amp.size() - n);
    dtmf_tx_free(t);
    std::vector<uint8_t> a;
    for (int i = 0; i < n; i++)
        a.push_back(linear_to_alaw(amp[i]));
    a.resize(a.size() + 800, TDM_IDLE);
    std::vector<std::vector<int16_t>> out;
    for (size_t at = 0; at < a.size(); at += TDM_BLOCK) {
        tdm_bus_from_line(8, a.data() + at, std::min<size_t>(TDM_BLOCK, a.size() - at));
        run(1, out, {8});
    }
    std::vector<uint16_t> got;
    for (const Ev& e : events()) {
        EXPECT_EQ(9, e.channel);
        EXPECT_EQ(0x800D, e.fcode);
        got.push_back(e.words.at(0));
    }
    EXPECT_EQ((std::vector<uint16_t>{1, 0xFF, 5, 0xFF, 9, 0xFF, 11, 0xFF}), got);
}

TEST_F(Audio, TwoChannelsKeepToTheirOwnSlots)
{
    dsp_audio_open(1, 0, true);
    dsp_audio_open(2, 5, true);
    dsp_audio_tone(1, tone(500, 100, 0, 0, 1000, 0, DSP_TONE_FOREVER));
    dsp_audio_tone(2, tone(1500, 100, 0, 0, 1000, 0, DSP_TONE_FOREVER));
    std::vector<std::vector<int16_t>> out;
    run(20, out, {0, 5, 4});
    EXPECT_NEAR(-10.0, levelOf(out[0], 400, 800, 500), 1.0);
    EXPECT_LT(levelOf(out[0], 400, 800, 1500), -40.0);
    EXPECT_NEAR(-10.0, levelOf(out[1], 400, 800, 1500), 1.0);
    EXPECT_LT(levelOf(out[1], 400, 800, 500), -40.0);
    for (int16_t v : out[2])
        ASSERT_EQ(alaw_to_linear(TDM_IDLE), v);
}

namespace {

struct Handed {
    std::vector<int16_t> heard;
};

// Keeps what it is handed and says a steady level towards the line, over the whole block.
void handedProc(void* ctx, uint16_t, const int16_t* fromLine, int16_t* toLine, size_t n)
{
    Handed* h = static_cast<Handed*>(ctx);
    h->heard.insert(h->heard.end(), fromLine, fromLine + n);
    for (size_t i = 0; i < TDM_BLOCK; i++)
        toLine[i] = 8000;
}

} // namespace

// A line that is uneven (a block late, then several at once, as after a stall of the board):
// a processor of the channel is handed every sample heard, once and in order, and says a
// whole block towards the line every time.
TEST_F(Audio, AProcessorIsHandedEverySampleHeardWhateverTheLineGaveInABlock)
{
    dsp_audio_open(1, 8, true);
    Handed handed;
    dsp_audio_attach(1, handedProc, &handed);
    const size_t arriving[] = {1, 0, 0, 6, 1, 1, 0, 1, 1, 1, 1, 1};
    std::vector<uint8_t> fed;
    std::vector<int16_t> toLine;
    for (size_t blocks : arriving) {
        std::vector<uint8_t> b;
        for (size_t i = 0; i < blocks * TDM_BLOCK; i++)
            b.push_back((uint8_t)(fed.size() + i)); // every octet another code
        if (!b.empty())
            tdm_bus_from_line(8, b.data(), b.size());
        fed.insert(fed.end(), b.begin(), b.end());
        dsp_audio_run_block();
        uint8_t o[TDM_BLOCK];
        tdm_bus_to_line(8, o, sizeof o);
        for (uint8_t v : o)
            toLine.push_back(alaw_to_linear(v));
    }
    dsp_audio_detach(1, handedProc, &handed);
    // What is not handed yet still waits on the slot, to be heard with the blocks to come.
    size_t waiting = tdm_bus_from_line_pending(8);
    ASSERT_EQ(fed.size(), handed.heard.size() + waiting) << "samples lost on the way";
    std::vector<int16_t> want;
    for (size_t i = 0; i < handed.heard.size(); i++)
        want.push_back(alaw_to_linear(fed[i]));
    EXPECT_EQ(want, handed.heard);
    EXPECT_GT(handed.heard.size(), 10 * TDM_BLOCK) << "the late blocks were not caught up";
    for (size_t i = 0; i < toLine.size(); i++)
        ASSERT_EQ(alaw_to_linear(linear_to_alaw(8000)), toLine[i]) << "sample " << i << " towards the line";
}
