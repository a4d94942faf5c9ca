// The DSP model's media path without sockets: the coders keep a tone's frequency and level,
// the RTP sender's packets (sizes by coder and packet time, sequence numbers, timestamps,
// marker, SSRC), the voice open's coder check, the jitter buffer's settings from its words
// and its play-out of streams in order, reordered, with losses, late packets, a sequence
// wrap and a sender that stops.
#include <gtest/gtest.h>

#include "sim/test/tone_power.h"

#include <cmath>
#include <vector>

#include "sim/dsp/dsp_rtp.h"

namespace {

std::vector<int16_t> tone(size_t n, double hz, double amp, size_t from = 0)
{
    std::vector<int16_t> x(n);
    for (size_t i = 0; i < n; i++)
        x[i] = (int16_t)std::lround(amp * std::sin(2 * M_PI * hz * (double)(from + i) / 8000.0));
    return x;
}

using simtest::powerDb;

uint16_t seqOf(const std::vector<uint8_t>& p) { return (uint16_t)(p[2] << 8 | p[3]); }
uint32_t tsOf(const std::vector<uint8_t>& p)
{
    return (uint32_t)p[4] << 24 | (uint32_t)p[5] << 16 | (uint32_t)p[6] << 8 | p[7];
}

// Packets of a 1 kHz tone at -10 dBFS, blocks 10 ms each.
std::vector<std::vector<uint8_t>> sendTone(DspRtpSender& s, size_t blocks, size_t from = 0)
{
    std::vector<std::vector<uint8_t>> out;
    for (size_t b = 0; b < blocks; b++) {
        std::vector<int16_t> x = tone(DSP_RTP_FRAME, 1000, 10362, (from + b) * DSP_RTP_FRAME);
        s.block(x.data(), out);
    }
    return out;
}

std::vector<uint16_t> voiceOpen(uint8_t pt, uint32_t ssrc)
{
    return {1,
            (uint16_t)(0x80 | pt << 8),
            0,
            0,
            0,
            (uint16_t)((ssrc >> 24) | ((ssrc >> 16) & 0xFF) << 8),
            (uint16_t)(((ssrc >> 8) & 0xFF) | (ssrc & 0xFF) << 8)};
}

} // namespace

TEST(DspRtpCodec, ToneKeepsFrequencyAndLevel)
{
    for (uint8_t pt : {DSP_PT_PCMA, DSP_PT_PCMU, DSP_PT_G729}) {
        DspRtpCodec enc(pt), dec(pt);
        std::vector<int16_t> in = tone(8000, 1000, 10362), out;
        for (size_t at = 0; at < in.size(); at += DSP_RTP_FRAME) {
            std::vector<uint8_t> c;
            enc.encode(in.data() + at, DSP_RTP_FRAME, c);
            ASSERT_EQ(pt == DSP_PT_G729 ? 10u : 80u, c.size());
            int16_t pcm[DSP_RTP_FRAME];
            ASSERT_TRUE(dec.decode(c.data(), c.size(), pcm));
            out.insert(out.end(), pcm, pcm + DSP_RTP_FRAME);
        }
        // G.729 needs a few frames to settle: measured from the second 100 ms on.
        std::vector<int16_t> tail(out.begin() + 800, out.end()), ref(in.begin() + 800, in.end());
        double p = powerDb(tail, 1000);
        EXPECT_NEAR(powerDb(ref, 1000), p, 2.0) << "pt " << (int)pt;
        EXPECT_LT(powerDb(tail, 1500), p - 25) << "pt " << (int)pt;
        int16_t pcm[DSP_RTP_FRAME];
        uint8_t odd[7] = {};
        EXPECT_FALSE(dec.decode(odd, sizeof odd, pcm)) << "a frame of the wrong size, pt " << (int)pt;
    }
}

TEST(DspRtpSender, PacketsByCoderAndPacketTime)
{
    struct Case {
        uint8_t pt;
        unsigned ptime, payload, perBlocks;
    } cases[] = {
        {DSP_PT_PCMA, 20, 160, 2}, {DSP_PT_PCMU, 30, 240, 3}, {DSP_PT_PCMA, 10, 80, 1},
        {DSP_PT_G729, 20, 20, 2},  {DSP_PT_G729, 30, 30, 3},  {DSP_PT_G729, 25, 30, 3}, // G.729: whole frames
        {DSP_PT_PCMA, 5, 40, 1},   {DSP_PT_PCMA, 0, 160, 2},                            // 0: the default 20 ms
    };
    for (const Case& c : cases) {
        DspRtpSender s(0xFFFE, 0xFFFFFF00u);
        s.configure(c.pt, 0x80, 0x11223344, c.ptime);
        std::vector<std::vector<uint8_t>> p = sendTone(s, 12);
        size_t want = 12 * (c.ptime == 5 ? 2 : 1) / c.perBlocks;
        ASSERT_EQ(want, p.size()) << "pt " << (int)c.pt << " ptime " << c.ptime;
        unsigned samples = c.pt == DSP_PT_G729 ? c.payload * 8 : c.payload;
        for (size_t i = 0; i < p.size(); i++) {
            ASSERT_EQ(12u + c.payload, p[i].size());
            EXPECT_EQ(0x80, p[i][0]);
            EXPECT_EQ((i == 0 ? 0x80 : 0) | c.pt, p[i][1]) << "marker only on the first";
            EXPECT_EQ((uint16_t)(0xFFFE + i), seqOf(p[i])) << "sequence runs on over the wrap";
            EXPECT_EQ((uint32_t)(0xFFFFFF00u + i * samples), tsOf(p[i]));
            EXPECT_EQ(0x11, p[i][8]);
            EXPECT_EQ(0x44, p[i][11]);
        }
    }
}

TEST(DspRtpSender, RestartMarksAndKeepsNumbering)
{
    DspRtpSender s(100, 8000);
    s.configure(DSP_PT_PCMA, 0x80, 7, 20);
    std::vector<std::vector<uint8_t>> a = sendTone(s, 4);
    s.restart();
    std::vector<std::vector<uint8_t>> b = sendTone(s, 4);
    ASSERT_EQ(2u, a.size());
    ASSERT_EQ(2u, b.size());
    EXPECT_EQ(0x88, b[0][1]) << "a new talk spurt is marked";
    EXPECT_EQ(0x08, b[1][1]);
    EXPECT_EQ(102, seqOf(b[0]));
    EXPECT_EQ(8000u + 320, tsOf(b[0]));
    // Another coder: the numbers run on, the payload follows the coder.
    s.configure(DSP_PT_G729, 0x80, 7, 20);
    std::vector<std::vector<uint8_t>> c = sendTone(s, 2);
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(104, seqOf(c[0]));
    EXPECT_EQ(32u, c[0].size());
}

TEST(DspRtpVoiceOpen, CoderCheck)
{
    struct Case {
        std::vector<uint16_t> words;
        uint16_t status;
    } cases[] = {
        {voiceOpen(DSP_PT_PCMA, 1), 0},
        {voiceOpen(DSP_PT_PCMU, 1), 0},
        {voiceOpen(DSP_PT_G729, 1), 0},
        {voiceOpen(4, 1), DSP_STATUS_CODER_UNSUPPORTED},  // G.723.1
        {voiceOpen(97, 1), DSP_STATUS_CODER_UNSUPPORTED}, // dynamic
        {{1}, DSP_STATUS_CODER_UNSUPPORTED},              // no coder at all
        {{0}, 0},                                         // voice off names none
        {{}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.status, dsp_rtp_check_voice_open(c.words)) << (c.words.size() > 1 ? c.words[1] : 0);
}

TEST(DspJitterBuffer, SettingsFromWords)
{
    std::vector<uint16_t> adaptive = {0x14, 0xC8, 0x28, 0x2710, 0, 0x1F4}, fax = {60, 60, 60, 10000, 0, 500},
                          forced = {20, 200, 40, 10000, 1, 100}, shortW = {1, 2};
    DspJbSettings a = dsp_jb_settings(&adaptive), f = dsp_jb_settings(&fax), x = dsp_jb_settings(&forced),
                  d = dsp_jb_settings(nullptr), s = dsp_jb_settings(&shortW);
    EXPECT_FALSE(a.fixed);
    EXPECT_EQ(20u, a.minMs);
    EXPECT_EQ(200u, a.maxMs);
    EXPECT_EQ(40u, a.startMs);
    EXPECT_EQ(500u, a.dropMs);
    EXPECT_TRUE(f.fixed) << "smallest and largest delay equal";
    EXPECT_EQ(60u, f.startMs);
    EXPECT_TRUE(x.fixed) << "the fixed flag";
    EXPECT_EQ(200u, x.dropMs) << "never dropped below the largest delay";
    EXPECT_FALSE(d.fixed);
    EXPECT_EQ(40u, d.startMs);
    EXPECT_EQ(d.startMs, s.startMs) << "too few words: the defaults";
}

namespace {

// A stream of 20 ms A-law packets of a tone, pushed by a schedule: per 10 ms block the
// packets (by number) that arrive in it.
struct JbRun {
    DspRtpCounters c;
    std::vector<DspJitterBuffer::Out> outs;
    std::vector<int16_t> played;
};

JbRun play(const DspJbSettings& s, const std::vector<std::vector<int>>& arrivals, size_t blocks, uint16_t seq0 = 1000)
{
    DspRtpSender tx(seq0, 160000);
    tx.configure(DSP_PT_PCMA, 0x80, 5, 20);
    std::vector<std::vector<uint8_t>> pk = sendTone(tx, 2 * 64);
    DspJitterBuffer jb(DSP_PT_PCMA);
    jb.configure(s);
    JbRun r;
    for (size_t b = 0; b < blocks; b++) {
        if (b < arrivals.size())
            for (int i : arrivals[b]) {
                const std::vector<uint8_t>& p = pk[(size_t)i];
                jb.push(seqOf(p), tsOf(p), p.data() + 12, p.size() - 12);
            }
        int16_t pcm[DSP_RTP_FRAME];
        r.outs.push_back(jb.pop(pcm));
        r.played.insert(r.played.end(), pcm, pcm + DSP_RTP_FRAME);
    }
    r.c = jb.counters();
    return r;
}

// Packet i arrives in block 2i (a steady 20 ms sender), with the changes given.
std::vector<std::vector<int>> steady(int packets)
{
    std::vector<std::vector<int>> a((size_t)(2 * packets + 2));
    for (int i = 0; i < packets; i++)
        a[(size_t)(2 * i)].push_back(i);
    return a;
}

size_t count(const JbRun& r, DspJitterBuffer::Out o)
{
    size_t n = 0;
    for (DspJitterBuffer::Out x : r.outs)
        n += x == o;
    return n;
}

} // namespace

TEST(DspJitterBuffer, SteadyStreamPlaysEveryFrame)
{
    JbRun r = play(DspJbSettings{}, steady(40), 100);
    EXPECT_EQ(40u, r.c.received);
    EXPECT_EQ(0u, r.c.lost);
    EXPECT_EQ(0u, r.c.late);
    EXPECT_EQ(0u, r.c.concealed);
    EXPECT_EQ(80u, count(r, DspJitterBuffer::FRAME));
    // The tone comes out as it went in.
    std::vector<int16_t> mid(r.played.begin() + 800, r.played.begin() + 4800);
    EXPECT_GT(powerDb(mid, 1000), -14.0);
    EXPECT_LT(powerDb(mid, 1500), powerDb(mid, 1000) - 30);
    // Then the sender stopped: silence, not endless concealment.
    EXPECT_EQ(DspJitterBuffer::SILENCE, r.outs.back());
}

TEST(DspJitterBuffer, ReorderedLostAndLate)
{
    struct Case {
        const char* what;
        std::vector<std::vector<int>> arrivals;
        uint64_t received, lost, late, concealedAtLeast, concealedAtMost;
    };
    std::vector<Case> cases;
    {
        // Pairs swapped within the buffer's depth: nothing lost or concealed.
        std::vector<std::vector<int>> a = steady(40);
        for (int i = 4; i + 1 < 40; i += 6) {
            a[(size_t)(2 * i)] = {i + 1};
            a[(size_t)(2 * i + 2)] = {i};
        }
        cases.push_back({"reordered", a, 40, 0, 0, 0, 0});
    }
    {
        // Packets 10 and 20 never come: two frames each concealed.
        std::vector<std::vector<int>> a = steady(40);
        a[20].clear();
        a[40].clear();
        cases.push_back({"lost", a, 38, 2, 0, 4, 4});
    }
    {
        // Packet 15 comes 200 ms after its time: late, and its frames were concealed.
        std::vector<std::vector<int>> a = steady(40);
        a[30].clear();
        a[50].push_back(15);
        cases.push_back({"late", a, 40, 0, 1, 2, 2});
    }
    for (const Case& c : cases) {
        DspJbSettings s;
        s.fixed = true; // a fixed buffer: the counts do not depend on adaptation
        s.startMs = 40;
        JbRun r = play(s, c.arrivals, 100);
        EXPECT_EQ(c.received, r.c.received) << c.what;
        EXPECT_EQ(c.lost, r.c.lost) << c.what;
        EXPECT_EQ(c.late, r.c.late) << c.what;
        EXPECT_GE(r.c.concealed, c.concealedAtLeast) << c.what;
        EXPECT_LE(r.c.concealed, c.concealedAtMost) << c.what;
    }
}

TEST(DspJitterBuffer, SequenceWrapAndAdaptiveGrowth)
{
    // Across the wrap of the sequence number nothing counts as lost.
    JbRun w = play(DspJbSettings{}, steady(40), 100, 65530);
    EXPECT_EQ(0u, w.c.lost);
    EXPECT_EQ(0u, w.c.concealed);
    // An adaptive buffer grows after a late packet, a fixed one keeps its depth.
    std::vector<std::vector<int>> a = steady(60);
    a[20].clear();
    a[30].push_back(10);
    DspJbSettings adaptive, fixed;
    fixed.fixed = true;
    for (const DspJbSettings& s : {adaptive, fixed}) {
        JbRun r = play(s, a, 140);
        EXPECT_EQ(1u, r.c.late) << s.fixed;
    }
    DspRtpSender tx(1, 0);
    tx.configure(DSP_PT_PCMA, 0x80, 5, 20);
    std::vector<std::vector<uint8_t>> pk = sendTone(tx, 120);
    DspJitterBuffer jb(DSP_PT_PCMA);
    jb.configure(adaptive);
    unsigned before = jb.targetFrames();
    int16_t pcm[DSP_RTP_FRAME];
    for (size_t b = 0; b < 60; b++) {
        if (b % 2 == 0 && b / 2 != 10)
            jb.push(seqOf(pk[b / 2]), tsOf(pk[b / 2]), pk[b / 2].data() + 12, 160);
        if (b == 30)
            jb.push(seqOf(pk[10]), tsOf(pk[10]), pk[10].data() + 12, 160);
        jb.pop(pcm);
    }
    EXPECT_EQ(before + 1, jb.targetFrames());
}

TEST(DspJitterBuffer, G729FramesAndBadPayloads)
{
    DspRtpSender tx(1, 0);
    tx.configure(DSP_PT_G729, 0x80, 5, 20);
    std::vector<std::vector<uint8_t>> pk = sendTone(tx, 80);
    DspJitterBuffer jb(DSP_PT_G729);
    std::vector<int16_t> out;
    int16_t pcm[DSP_RTP_FRAME];
    for (size_t b = 0; b < 80; b++) {
        if (b % 2 == 0 && b / 2 != 20) { // one packet lost
            EXPECT_TRUE(jb.push(seqOf(pk[b / 2]), tsOf(pk[b / 2]), pk[b / 2].data() + 12, 20));
        }
        jb.pop(pcm);
        out.insert(out.end(), pcm, pcm + DSP_RTP_FRAME);
    }
    EXPECT_EQ(1u, jb.counters().lost);
    EXPECT_EQ(2u, jb.counters().concealed);
    std::vector<int16_t> mid(out.begin() + 1600, out.begin() + 4800);
    EXPECT_GT(powerDb(mid, 1000), -16.0);
    uint8_t junk[13] = {};
    EXPECT_FALSE(jb.push(100, 0, junk, sizeof junk)) << "not whole G.729 frames";
    EXPECT_FALSE(jb.push(100, 0, junk, 0)) << "empty";
    EXPECT_EQ(2u, jb.counters().malformed);
}

TEST(DspJitterBuffer, EarlierPacketBeforeThePlayOutStartsIsPlayed)
{
    // Packet 1 comes before packet 0: both are played, nothing lingers behind.
    std::vector<std::vector<int>> a = steady(20);
    a[0] = {1};
    a[2] = {0, 2};
    a[4].clear();
    DspJbSettings s;
    s.fixed = true;
    JbRun r = play(s, a, 60);
    EXPECT_EQ(0u, r.c.lost);
    EXPECT_EQ(0u, r.c.late);
    EXPECT_EQ(0u, r.c.concealed);
    EXPECT_EQ(40u, count(r, DspJitterBuffer::FRAME));
    EXPECT_EQ(DspJitterBuffer::SILENCE, r.outs.back()) << "the buffer ran dry, nothing stale left";
}

TEST(DspJitterBuffer, SenderJumpAndReset)
{
    DspRtpSender a(100, 1000), b(40000, 900000000u);
    a.configure(DSP_PT_PCMA, 0x80, 5, 20);
    b.configure(DSP_PT_PCMA, 0x80, 6, 20);
    std::vector<std::vector<uint8_t>> pa = sendTone(a, 20), pb = sendTone(b, 20);
    DspJitterBuffer jb(DSP_PT_PCMA);
    int16_t pcm[DSP_RTP_FRAME];
    size_t frames = 0;
    for (const auto* pk : {&pa, &pb})
        for (size_t i = 0; i < pk->size(); i++) {
            const std::vector<uint8_t>& p = (*pk)[i];
            jb.push(seqOf(p), tsOf(p), p.data() + 12, p.size() - 12);
            for (int k = 0; k < 2; k++)
                frames += jb.pop(pcm) == DspJitterBuffer::FRAME;
        }
    // Another sequence and timestamp far away: a new start, not 40,000 packets lost.
    EXPECT_EQ(0u, jb.counters().lost);
    EXPECT_EQ(20u, jb.counters().received);
    EXPECT_GE(frames, 30u);
    jb.reset();
    EXPECT_EQ(DspJitterBuffer::SILENCE, jb.pop(pcm));
    EXPECT_EQ(0u, jb.depthFrames());
    EXPECT_EQ(20u, jb.counters().received) << "the counters stay";
}

TEST(DspJitterBuffer, G711OfAnyPacketTime)
{
    // 5 ms packets (40 octets) fill the 10 ms frames by their timestamps.
    DspRtpSender tx(1, 0);
    tx.configure(DSP_PT_PCMU, 0x80, 5, 5);
    std::vector<std::vector<uint8_t>> pk = sendTone(tx, 40);
    ASSERT_EQ(80u, pk.size());
    DspJitterBuffer jb(DSP_PT_PCMU);
    std::vector<int16_t> out;
    int16_t pcm[DSP_RTP_FRAME];
    for (size_t b = 0; b < 40; b++) {
        for (size_t i = 2 * b; i < 2 * b + 2; i++)
            EXPECT_TRUE(jb.push(seqOf(pk[i]), tsOf(pk[i]), pk[i].data() + 12, 40));
        if (jb.pop(pcm) == DspJitterBuffer::FRAME)
            out.insert(out.end(), pcm, pcm + DSP_RTP_FRAME);
    }
    EXPECT_EQ(0u, jb.counters().concealed);
    ASSERT_GE(out.size(), 30u * DSP_RTP_FRAME);
    EXPECT_GT(powerDb(out, 1000), -14.0);
    EXPECT_LT(powerDb(out, 1500), powerDb(out, 1000) - 30);
}

TEST(DspJitterBuffer, AdaptiveShrinksAfterQuietPeriod)
{
    // 40 ms start, 100 ms without a late packet: one frame less, and one dropped to get there.
    DspJbSettings s;
    s.adaptMs = 100;
    s.minMs = 20;
    JbRun r = play(s, steady(40), 90);
    EXPECT_EQ(0u, r.c.late);
    EXPECT_GE(r.c.dropped, 1u);
    EXPECT_LE(r.c.dropped, 2u) << "down to the smallest delay, no further";
    EXPECT_EQ(0u, r.c.concealed);
}
