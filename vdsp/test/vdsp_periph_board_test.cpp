// Conferences and caller ID through the library's API against simboard's DSP model: a
// conference of three TDM-side participants with mute, hold and destruction; caller ID sent
// on one connection, looped by the line to another that detects it with its number, name and
// time; a recording of a tone played back and recorded again.
#include <gtest/gtest.h>

#include "sim/test/tone_power.h"

#include <chrono>
#include <cmath>
#include <vector>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>

#include "sim/sim_test_board.h"
#include "vdsp/test/dsp_board_suite.h"
#include "vdsp/dmgr.h"
#include "vdsp/vcore_cid.h"
#include "vdsp/vcore_conf.h"
#include "vdsp/vcore_recplay.h"
#include "vdsp/vdsp_api_media.h"
#include "vdsp/vdsp_api.h"

namespace {

std::string ctl(const std::string& c) { return DspBoardSuite::board_->ctl(c); }

std::mutex g_lock;
std::condition_variable g_cv;
std::string g_detected;
u16 g_detectedType = 0;

void onEvent(VdspEventCode code, VdspEventRecord* r)
{
    if (code != VDSP_CALLERID_DETECT_EVENT)
        return;
    std::string t(reinterpret_cast<const char*>(r->callerId.text), r->callerId.textLength);
    while (!t.empty() && t.back() == 0)
        t.pop_back();
    std::lock_guard<std::mutex> g(g_lock);
    g_detected = t;
    g_detectedType = r->callerId.word8;
    g_cv.notify_all();
}

std::condition_variable g_recCv;
std::vector<std::pair<i32, u32>> g_recDone; // status, bytes recorded

void onRecorded(u32, u8, i32 status, void*, u32 length, u32)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_recDone.push_back({status, length});
    g_recCv.notify_all();
}

bool waitRecorded(size_t n)
{
    std::unique_lock<std::mutex> l(g_lock);
    return g_recCv.wait_for(l, std::chrono::seconds(15), [n] { return g_recDone.size() >= n; });
}

// The decoded A-law samples of the recorded frames (8-byte header, data length at byte 6,
// frames 4-byte aligned), and how many frames there were.
std::vector<int16_t> samplesOf(const std::vector<u8>& buf, u32 bytes, u32* frames)
{
    std::vector<int16_t> out;
    *frames = 0;
    for (u32 at = 0; at + 8 <= bytes;) {
        u32 len = (u32)(buf[at + 6] | buf[at + 7] << 8);
        if (len == 0 || at + 8 + len > bytes)
            break;
        for (u32 i = 0; i < len; i++) {
            // A-law expansion (G.711)
            u8 a = buf[at + 8 + i] ^ 0x55;
            int seg = (a & 0x70) >> 4, t = (a & 0x0F) << 4;
            t = seg == 0 ? t + 8 : seg == 1 ? t + 0x108 : (t + 0x108) << (seg - 1);
            out.push_back((int16_t)((a & 0x80) ? t : -t));
        }
        (*frames)++;
        at += (8 + len + 3) & ~3u;
    }
    return out;
}

using simtest::powerDb;

std::string connState(u32 conId)
{
    VdspChannel* c = DMGR_GetConnection(conId);
    return c ? ctl("dsp conn " + std::to_string(c->mspChannel)) : "none";
}

class Periph : public DspBoardSuite {
protected:
    static void SetUpTestSuite()
    {
        upBoard();
        startLibrary(5, true);
    }
};

} // namespace

TEST_F(Periph, ConferenceOfThree)
{
    VdspConfOptions o{1, 1};
    ASSERT_EQ(0, VDSP_CreateConference(0, 5, &o, 1, nullptr, nullptr));
    VdspConference* conf = DMGR_GetConfById(5);
    ASSERT_NE(nullptr, conf);
    EXPECT_LT(conf->mspConfNo, 64);
    const u16 slots[] = {2, 3, 6};
    u16 msp[3];
    for (u32 i = 0; i < 3; i++) {
        ASSERT_EQ(0, VDSP_CreateTdmSideParticipant(5, 51 + i, slots[i], 0, nullptr, nullptr)) << "member " << i;
        VdspChannel* p = DMGR_GetConnection(51 + i);
        ASSERT_NE(nullptr, p);
        msp[i] = p->mspChannel;
        EXPECT_LT(msp[i], 128);
        EXPECT_NE(std::string::npos, connState(51 + i).find("slot=" + std::to_string(slots[i]) + " voice=10"))
            << connState(51 + i);
    }
    EXPECT_EQ(0, VDSP_MuteParticipant(52, 1, nullptr));
    EXPECT_EQ(0, VDSP_PutParticipantOnHold(53, 2, 51, nullptr));
    EXPECT_EQ(0, VDSP_PutParticipantOnHold(53, 0, 0, nullptr));
    EXPECT_EQ(0, VDSP_DestroyParticipant(52, nullptr));
    EXPECT_EQ("ok free", ctl("dsp conn " + std::to_string(msp[1])));
    EXPECT_EQ(0, VDSP_DestroyConference(5, nullptr));
    EXPECT_EQ(nullptr, DMGR_GetConfById(5));
    for (u16 m : msp)
        EXPECT_EQ("ok free", ctl("dsp conn " + std::to_string(m)));
    // The DSP's number is free again.
    ASSERT_EQ(0, VDSP_CreateConference(0, 6, &o, 0, nullptr, nullptr));
    EXPECT_EQ(0, VDSP_DestroyConference(6, nullptr));
}

TEST_F(Periph, CallerIdSentAndDetected)
{
    ASSERT_EQ(0, VDSP_CreateConnection(0, 61, VDSP_CHNL_VOIP, 2, 0, nullptr, nullptr));
    ASSERT_EQ(0, VDSP_CreateConnection(0, 62, VDSP_CHNL_VOIP, 3, 0, nullptr, onEvent));
    ASSERT_EQ(1, DMGR_GetDevice(0)->spuState) << "the SPU feature came with the first creation";
    ASSERT_EQ("ok slot 2 to 3", ctl("dsp tdmloop 2 3"));
    ASSERT_EQ(0, VDSP_EnableCIDDetection(62, 0, 1, nullptr));
    // Generation ends with the DSP's generation-done event.
    ASSERT_EQ(0, VDSP_StartCallerId(61, "12261530|5551234|ALICE", 0, 0, nullptr));
    {
        std::unique_lock<std::mutex> l(g_lock);
        ASSERT_TRUE(g_cv.wait_for(l, std::chrono::seconds(10), [] { return !g_detected.empty(); }));
        EXPECT_EQ("12261530|5551234|ALICE", g_detected);
        EXPECT_EQ(0x80, g_detectedType);
    }
    EXPECT_EQ(0, VDSP_StopCallerId(61, nullptr));
    EXPECT_EQ(0, VDSP_EnableCIDDetection(62, 0, 0, nullptr));
    EXPECT_EQ("ok", ctl("dsp tdmloop off"));
    EXPECT_EQ(0, VDSP_DestroyConnection(61, nullptr));
    EXPECT_EQ(0, VDSP_DestroyConnection(62, nullptr));
}

TEST_F(Periph, RecordingPlaysBack)
{
    ASSERT_EQ(0, VDSP_CreateConnection(0, 71, VDSP_CHNL_VOIP, 2, 0, nullptr, nullptr));
    ASSERT_EQ(0, VDSP_CreateConnection(0, 72, VDSP_CHNL_VOIP, 3, 0, nullptr, nullptr));
    ASSERT_EQ("ok slot 2 to 3", ctl("dsp tdmloop 2 3"));
    // A steady 1 kHz tone at -10 dBm0 from connection 71 reaches 72's line.
    VdspToneDescriptor& t = astCountryInfoList_g[0].tones[0];
    t = VdspToneDescriptor{};
    t.repetitions = 0xFF;
    t.segments = 1;
    t.seg[0] = {1000, 100, 0, 0, 1000, 0};
    ASSERT_EQ(0, VDSP_StartTone(71, 0, 0, 0, nullptr));

    std::vector<u8> first(32768, 0), second(65536, 0);
    VdspRequest req{1, onRecorded};
    ASSERT_EQ(-68012, VDSP_StartRecording(72, 0, 8, 1, 2, first.data(), (u32)first.size(), nullptr, &req));
    ASSERT_TRUE(waitRecorded(1));
    ASSERT_EQ(0, g_recDone[0].first);
    u32 frames = 0;
    std::vector<int16_t> a = samplesOf(first, g_recDone[0].second, &frames);
    // The one-second timers fire on their thread's next tick: 2 s last at least 1 s.
    EXPECT_GE(frames, 50u) << "at least 1 s in 20 ms frames";
    // The loop's first block may be silence: the tone counts from the second frame on.
    std::vector<int16_t> a2(a.size() > 320 ? a.begin() + 320 : a.end(), a.end());
    double p1 = powerDb(a2, 1000);
    EXPECT_GT(p1, -25.0);
    EXPECT_LT(powerDb(a2, 1700), p1 - 30);
    EXPECT_EQ(VDSP_STATUS_NO_RECORDING, VDSP_StopRecording(72));

    // The tone stops; what was recorded plays on 71 and is recorded again on 72.
    ASSERT_EQ(0, VDSP_StopTone(71, 0, nullptr));
    req.requestId = 2;
    ASSERT_EQ(-68012, VDSP_StartRecording(72, 0, 8, 1, 4, second.data(), (u32)second.size(), nullptr, &req));
    ASSERT_EQ(0, VDSP_StartPlaying(71, 0, 8, 1, 10, first.data(), g_recDone[0].second, nullptr));
    EXPECT_EQ(VDSP_STATUS_NO_PLAYBACK, VDSP_StopPlaying(71));
    ASSERT_TRUE(waitRecorded(2));
    ASSERT_EQ(0, g_recDone[1].first);
    std::vector<int16_t> b = samplesOf(second, g_recDone[1].second, &frames);
    // The playback lies within the second recording, with silence around it: its frames are
    // the ones that carry sound.
    std::vector<int16_t> played;
    for (size_t at = 0; at + 160 <= b.size(); at += 160) {
        double e = 0;
        for (size_t i = at; i < at + 160; i++)
            e += (double)b[i] * b[i];
        if (10 * std::log10(e / 160 / (32767.0 * 32767.0) + 1e-12) > -40)
            played.insert(played.end(), b.begin() + (long)at, b.begin() + (long)at + 160);
    }
    EXPECT_GE(played.size(), 160u * 15) << "at least 300 ms played back";
    double p2 = powerDb(played, 1000);
    EXPECT_NEAR(p1, p2, 3.0) << "level of the tone played back";
    EXPECT_LT(powerDb(played, 1700), p2 - 30);

    EXPECT_EQ("ok", ctl("dsp tdmloop off"));
    EXPECT_EQ(0, VDSP_DestroyConnection(71, nullptr));
    EXPECT_EQ(0, VDSP_DestroyConnection(72, nullptr));
}

namespace {

// Frames of 20 ms as recorded: header (coding code, frame number, data length), data, 4-byte
// aligned; the data of each frame decoded to samples by the given expansion.
std::vector<u8> framesOf(u16 code, const std::vector<std::vector<u8>>& data)
{
    std::vector<u8> b;
    for (u32 i = 0; i < data.size(); i++) {
        const std::vector<u8>& d = data[i];
        u8 h[8] = {(u8)code, (u8)(code >> 8), (u8)i, (u8)(i >> 8), 0, 0, (u8)d.size(), (u8)(d.size() >> 8)};
        b.insert(b.end(), h, h + 8);
        b.insert(b.end(), d.begin(), d.end());
        b.resize((b.size() + 3) & ~(size_t)3, 0);
    }
    return b;
}

// The frames of a converted buffer: their codes and data.
std::vector<std::pair<u16, std::vector<u8>>> framesIn(const std::vector<u8>& b, u32 bytes)
{
    std::vector<std::pair<u16, std::vector<u8>>> out;
    for (u32 at = 0; at + 8 <= bytes;) {
        u32 len = (u32)(b[at + 6] | b[at + 7] << 8);
        if (len == 0 || at + 8 + len > bytes)
            break;
        out.push_back({(u16)(b[at] | b[at + 1] << 8), std::vector<u8>(b.begin() + at + 8, b.begin() + at + 8 + len)});
        at += (8 + len + 3) & ~3u;
    }
    return out;
}

constexpr u8 kUlaw = 0, kAlaw = 8, kG729 = 18; // codec numbers; DSP codes 4, 5 and 8

} // namespace

// Speech converted by the DSP from one coding to another keeps the tone: A-law to mu-law
// sample for sample in level, A-law to G.729 and back within the coder's loss.
TEST_F(Periph, SpeechConvertsBetweenCodings)
{
    ASSERT_EQ(0, VDSP_CreateConnection(0, 75, VDSP_CHNL_VOIP, 6, 0, nullptr, nullptr));
    std::vector<std::vector<u8>> alaw(15);
    std::vector<int16_t> tone;
    for (u32 f = 0; f < alaw.size(); f++)
        for (u32 i = 0; i < 160; i++) {
            int16_t v = (int16_t)(10000 * std::sin(2 * 3.14159265358979 * 1000 * (f * 160 + i) / 8000.0));
            tone.push_back(v);
            alaw[f].push_back(linear_to_alaw(v));
        }
    const std::vector<u8> in = framesOf(5, alaw);
    auto convert = [&](const std::vector<u8>& input, u8 from, u8 to, std::vector<u8>& out) {
        size_t before = g_recDone.size();
        VdspRequest req{(u32)(20 + before), onRecorded};
        EXPECT_EQ(-68012, VDSP_ConvertHostSpeechData(75, input.data(), (u32)input.size(), from, out.data(),
                                                     (u32)out.size(), to, &req));
        EXPECT_TRUE(waitRecorded(before + 1));
        EXPECT_EQ(0, g_recDone[before].first);
        return framesIn(out, g_recDone[before].second);
    };

    std::vector<u8> ulawBuf(8192);
    auto ulaw = convert(in, kAlaw, kUlaw, ulawBuf);
    ASSERT_EQ(alaw.size(), ulaw.size());
    std::vector<int16_t> back;
    for (auto& f : ulaw) {
        EXPECT_EQ(4, f.first);
        ASSERT_EQ(160u, f.second.size());
        for (u8 o : f.second)
            back.push_back(ulaw_to_linear(o));
    }
    EXPECT_NEAR(powerDb(tone, 1000), powerDb(back, 1000), 0.5);

    std::vector<u8> g729Buf(4096);
    auto g729 = convert(in, kAlaw, kG729, g729Buf);
    ASSERT_EQ(alaw.size(), g729.size());
    std::vector<std::vector<u8>> g729Data;
    for (auto& f : g729) {
        EXPECT_EQ(8, f.first);
        EXPECT_EQ(20u, f.second.size()) << "two G.729 frames of 10 ms";
        g729Data.push_back(f.second);
    }
    std::vector<u8> alawBuf(8192);
    auto again = convert(framesOf(8, g729Data), kG729, kAlaw, alawBuf);
    ASSERT_EQ(alaw.size(), again.size());
    std::vector<int16_t> heard;
    for (size_t f = 3; f < again.size(); f++) // the coder settles in its first frames
        for (u8 o : again[f].second)
            heard.push_back(alaw_to_linear(o));
    std::vector<int16_t> sent(tone.begin() + 3 * 160, tone.end());
    EXPECT_NEAR(powerDb(sent, 1000), powerDb(heard, 1000), 4.0);
    EXPECT_LT(powerDb(heard, 1700), powerDb(heard, 1000) - 20);

    // Refused before anything is sent: no such connection, a coding the device lacks, no
    // input or no room for a frame.
    std::vector<u8> small(4);
    EXPECT_EQ(-68002, VDSP_ConvertHostSpeechData(99, in.data(), (u32)in.size(), kAlaw, ulawBuf.data(),
                                                 (u32)ulawBuf.size(), kUlaw, nullptr));
    EXPECT_EQ(-68004, VDSP_ConvertHostSpeechData(75, in.data(), (u32)in.size(), 40, ulawBuf.data(), (u32)ulawBuf.size(),
                                                 kUlaw, nullptr));
    EXPECT_EQ(-68004,
              VDSP_ConvertHostSpeechData(75, nullptr, 0, kAlaw, ulawBuf.data(), (u32)ulawBuf.size(), kUlaw, nullptr));
    EXPECT_EQ(-68004, VDSP_ConvertHostSpeechData(75, in.data(), (u32)in.size(), kAlaw, small.data(), (u32)small.size(),
                                                 kUlaw, nullptr));
    ASSERT_EQ(0, VDSP_DestroyConnection(75, nullptr));
}
