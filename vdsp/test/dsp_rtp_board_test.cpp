// Voice connections' RTP through the library's API against simboard's DSP model, with this
// test in the place of the media relay's DSP side (16.0.0.1): a 1 kHz tone on the line's
// slot arrives as RTP of the ordered coder (G.711 A-law and mu-law, G.729) with the packet
// time and SSRC ordered, checked by frequency and level, and so does a tone played towards
// IP; RTP sent to the DSP is heard on the
// line as the tone, also with packets reordered and lost (concealed and counted); a coder
// the DSP does not have is refused; voice off stops the packets; two connections joined by
// a loopback inside the DSP hear each other without the relay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sim/test/tone_power.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include "sim/sim_test_board.h"
#include "vdsp/test/dsp_board_suite.h"
#include "vdsp/dmgr.h"
#include "vdsp/mspcmds.h"
#include "vdsp/vcore_recplay.h"
#include "vdsp/vdsp_api.h"
#include "vdsp/vdsp_api_media.h"

namespace {

constexpr u32 kRelay = 0x10000001, kDsp = 0x10000002;
constexpr u16 kRelayPort = 50000, kDspPort = 8002;
// -10 dBm0 as a sine's amplitude (0 dBm0 is 3.14 dB below A-law's full scale).
constexpr double kMinus10dBm0 = 32767 * 0.2202;

std::string ctl(const std::string& c) { return DspBoardSuite::board_->ctl(c); }

std::vector<u8> command(u8 cls, u16 fcode, std::vector<u16> words)
{
    std::vector<u8> c = {(u8)(8 + 2 * words.size()), 0, 0, cls, (u8)fcode, (u8)(fcode >> 8), 0, 0};
    for (u16 w : words) {
        c.push_back((u8)w);
        c.push_back((u8)(w >> 8));
    }
    while (c.size() % 4)
        c.push_back(0);
    c.insert(c.end(), {0, 0, 0, 0});
    return c;
}

i32 pass(u32 id, u16 fcode, std::vector<u16> words)
{
    std::vector<u8> f = command(MSP_CLASS_CHANNEL, fcode, words);
    GtlMsg m{3, (u16)f.size(), 0, 0, (u32)f.size(), f.data()};
    return VDSP_PassThru(id, VCORE_LEVEL_CONNECTION, &m, nullptr, nullptr, nullptr);
}

// Voice open as the gateway sends it: operation 1, the first RTP byte and the payload type,
// the SSRC's bytes in network order from record byte 18.
i32 voiceOpen(u32 id, u8 pt, u32 ssrc)
{
    return pass(id, 0x8000,
                {1, (u16)(0x80 | pt << 8), 0, 0, 0, (u16)((ssrc >> 24) | ((ssrc >> 16) & 0xFF) << 8),
                 (u16)(((ssrc >> 8) & 0xFF) | (ssrc & 0xFF) << 8)});
}
// Voice options: the packet time, transmission and reception on, A-law.
i32 voiceOptions(u32 id, u8 ptime) { return pass(id, 0x8001, {(u16)(ptime << 8 | 0x32), 0x3C00, 4, 0, 1}); }

std::string connState(u32 conId)
{
    VdspChannel* c = DMGR_GetConnection(conId);
    return c ? ctl("dsp conn " + std::to_string(c->mspChannel)) : "none";
}
std::string rtpState(u32 conId)
{
    VdspChannel* c = DMGR_GetConnection(conId);
    return c ? ctl("dsp rtp " + std::to_string(c->mspChannel)) : "none";
}
unsigned long counter(const std::string& s, const std::string& name)
{
    size_t at = s.find(" " + name + "=");
    return at == std::string::npos ? 0 : std::strtoul(s.c_str() + at + name.size() + 2, nullptr, 10);
}

int udp(u32 addr, u16 port)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    a.sin_port = htons(port);
    EXPECT_EQ(0, bind(s, (sockaddr*)&a, sizeof a));
    return s;
}

// One datagram within waitMs (a bound on waiting, not a measured figure).
std::vector<u8> recvOne(int s, int waitMs = 3000)
{
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1)
        return {};
    u8 buf[2048];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    return n > 0 ? std::vector<u8>(buf, buf + n) : std::vector<u8>{};
}
void drain(int s)
{
    u8 buf[2048];
    while (recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

int16_t alaw(u8 a)
{
    a ^= 0x55;
    int seg = (a & 0x70) >> 4, t = (a & 0x0F) << 4;
    t = seg == 0 ? t + 8 : seg == 1 ? t + 0x108 : (t + 0x108) << (seg - 1);
    return (int16_t)((a & 0x80) ? t : -t);
}
int16_t ulaw(u8 u)
{
    u = (u8)~u;
    int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
    return (int16_t)((u & 0x80) ? 0x84 - t : t - 0x84);
}
// G.711 A-law of a 16-bit sample (the reference segment search).
u8 toAlaw(int16_t v)
{
    static const int segEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    int x = v >> 3, mask = 0xD5;
    if (x < 0) {
        mask = 0x55;
        x = -x - 1;
    }
    int seg = 0;
    while (seg < 8 && x > segEnd[seg])
        seg++;
    if (seg >= 8)
        return (u8)(0x7F ^ mask);
    int a = seg << 4 | ((seg < 2 ? x >> 1 : x >> seg) & 0x0F);
    return (u8)(a ^ mask);
}

using simtest::powerDb;

std::mutex g_lock;
std::condition_variable g_cv;
std::vector<std::pair<i32, u32>> g_recDone;
void onRecorded(u32, u8, i32 status, void*, u32 length, u32)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_recDone.push_back({status, length});
    g_cv.notify_all();
}

// The A-law samples of recorded frames (8-byte header, data length at byte 6).
std::vector<int16_t> samplesOf(const std::vector<u8>& buf, u32 bytes)
{
    std::vector<int16_t> out;
    for (u32 at = 0; at + 8 <= bytes;) {
        u32 len = (u32)(buf[at + 6] | buf[at + 7] << 8);
        if (len == 0 || at + 8 + len > bytes)
            break;
        for (u32 i = 0; i < len; i++)
            out.push_back(alaw(buf[at + 8 + i]));
        at += (8 + len + 3) & ~3u;
    }
    return out;
}
// The frames of 20 ms that carry sound.
std::vector<int16_t> sounding(const std::vector<int16_t>& b)
{
    std::vector<int16_t> out;
    for (size_t at = 0; at + 160 <= b.size(); at += 160) {
        double e = 0;
        for (size_t i = at; i < at + 160; i++)
            e += (double)b[i] * b[i];
        if (10 * std::log10(e / 160 / (32767.0 * 32767.0) + 1e-12) > -40)
            out.insert(out.end(), b.begin() + (long)at, b.begin() + (long)at + 160);
    }
    return out;
}

class DspRtpBoard : public DspBoardSuite {
protected:
    static void SetUpTestSuite()
    {
        const char* iso = getenv("VEXA_ISOLATED");
        ASSERT_TRUE(iso && std::strcmp(iso, "1") == 0) << "run through cmake/isolate.sh";
        ASSERT_EQ(0, system("ip link set lo up && ip addr add 16.0.0.1/32 dev lo && ip addr add 16.0.0.2/32 dev lo"));
        upBoard();
        startLibrary(5, true);
        const u8 dsp[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E}, relay[6] = {0, 0, 0, 0, 0, 1};
        VdspIpAddrInfo ip{};
        ip.count = 1;
        ip.addrs[0] = htonl(0x0A0A0AFD);
        ASSERT_EQ(0, VDSP_SetEthMac(0, VCORE_LEVEL_DEVICE, dsp, relay, nullptr));
        ASSERT_EQ(0, VDSP_SetDeviceIPAddr(0, &ip, nullptr));
    }

    // Connection 1 on slot 3 with its RTP towards the relay's port; connection 2 on slot 2
    // plays or records what connection 1's line "hears" (the loop joins the two slots; no
    // line uses them, so that no line chip takes their octets).
    void SetUp() override
    {
        ASSERT_EQ(0, VDSP_CreateConnection(0, 1, VDSP_CHNL_VOIP, 3, 0, nullptr, nullptr));
        ASSERT_EQ(0, VDSP_CreateConnection(0, 2, VDSP_CHNL_VOIP, 2, 0, nullptr, nullptr));
        relay_ = udp(kRelay, kRelayPort);
        VdspConnIpParams hdr{htonl(kRelay), kRelayPort, htonl(0x0A0A0AFD), kDspPort};
        ASSERT_EQ(0, VDSP_SetConnIpParams(1, &hdr, nullptr));
    }
    void TearDown() override
    {
        ctl("dsp tdmloop off");
        EXPECT_EQ(0, VDSP_DestroyConnection(1, nullptr));
        EXPECT_EQ(0, VDSP_DestroyConnection(2, nullptr));
        close(relay_);
    }

    // A 1 kHz tone at -10 dBm0 from connection 2 on the line of connection 1.
    void toneOnLine()
    {
        VdspToneDescriptor& t = astCountryInfoList_g[0].tones[0];
        t = VdspToneDescriptor{};
        t.repetitions = 0xFF;
        t.segments = 1;
        t.seg[0] = {1000, 100, 0, 0, 1000, 0};
        ASSERT_EQ(0, VDSP_StartTone(2, 0, 0, 0, nullptr));
        ASSERT_EQ("ok slot 2 to 3", ctl("dsp tdmloop 2 3"));
    }

    // Sends RTP of a 1 kHz tone at -10 dBm0 to the DSP, 20 ms apart, in the order given
    // (packet numbers; missing ones are lost) and records what connection 2 hears from the
    // line for the seconds given (the library's one-second timers: at least seconds - 1,
    // which must cover the 1.5 s sent).
    // The packets of order (-1: none in that slot) every 20 ms; the first leadMs of them at
    // once, so the sender keeps that far ahead of the play-out.
    std::vector<int16_t> sendAndRecord(u8 pt, const std::vector<int>& order, u32 seconds, int leadMs = 0)
    {
        EXPECT_EQ("ok slot 3 to 2", ctl("dsp tdmloop 3 2"));
        std::vector<u8> rec(16000 * seconds + 4096, 0);
        VdspRequest req{7, onRecorded};
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_recDone.clear();
        }
        EXPECT_EQ(-68012, VDSP_StartRecording(2, 0, 8, 1, seconds, rec.data(), (u32)rec.size(), nullptr, &req));
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(kDsp);
        to.sin_port = htons(kDspPort);
        bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel(0);
        std::vector<std::vector<u8>> packets;
        for (int i = 0; i < 100; i++) {
            std::vector<u8> p = {0x80,          pt,   (u8)(i >> 8), (u8)i, 0, 0, (u8)(i * 160 >> 8),
                                 (u8)(i * 160), 0xCA, 0xFE,         0,     1};
            p[4] = (u8)((i * 160) >> 24);
            p[5] = (u8)((i * 160) >> 16);
            for (int f = 0; f < 2; f++) {
                int16_t pcm[80];
                for (int k = 0; k < 80; k++)
                    pcm[k] = (int16_t)std::lround(kMinus10dBm0 *
                                                  std::sin(2 * M_PI * 1000 * (i * 160 + f * 80 + k) / 8000.0));
                if (pt == 18) {
                    u8 b[10], len = 0;
                    bcg729Encoder(enc, pcm, b, &len);
                    p.insert(p.end(), b, b + 10);
                } else {
                    for (int k = 0; k < 80; k++)
                        p.push_back(toAlaw(pcm[k]));
                }
            }
            packets.push_back(p);
        }
        closeBcg729EncoderChannel(enc);
        auto next = std::chrono::steady_clock::now() - std::chrono::milliseconds(leadMs);
        for (int i : order) {
            std::this_thread::sleep_until(next);
            next += std::chrono::milliseconds(20);
            if (i >= 0)
                sendto(s, packets[(size_t)i].data(), packets[(size_t)i].size(), 0, (sockaddr*)&to, sizeof to);
        }
        close(s);
        std::unique_lock<std::mutex> l(g_lock);
        EXPECT_TRUE(g_cv.wait_for(l, std::chrono::seconds(15), [] { return !g_recDone.empty(); }));
        if (g_recDone.empty())
            return {};
        EXPECT_EQ(0, g_recDone[0].first);
        return samplesOf(rec, g_recDone[0].second);
    }

    int relay_ = -1;
};

} // namespace

TEST_F(DspRtpBoard, ToneFromLineArrivesAsRtpOfTheCoder)
{
    struct Case {
        u8 pt, ptime;
        size_t payload;
    } cases[] = {{8, 20, 160}, {0, 30, 240}, {18, 20, 20}, {18, 40, 40}};
    toneOnLine();
    for (const Case& c : cases) {
        u32 ssrc = 0x5A000000u + c.pt * 256 + c.ptime;
        ASSERT_EQ(0, voiceOptions(1, c.ptime));
        ASSERT_EQ(0, voiceOpen(1, c.pt, ssrc));
        drain(relay_);
        // The first packets after the change may still be of the earlier coder: skip them.
        std::vector<std::vector<u8>> got;
        for (int i = 0; i < 200 && got.size() < 40; i++) {
            std::vector<u8> p = recvOne(relay_);
            ASSERT_FALSE(p.empty()) << "pt " << (int)c.pt;
            if ((p[1] & 0x7F) == c.pt && p.size() == 12 + c.payload)
                got.push_back(p);
        }
        ASSERT_EQ(40u, got.size()) << "pt " << (int)c.pt;
        bcg729DecoderChannelContextStruct* dec = initBcg729DecoderChannel();
        std::vector<int16_t> audio;
        for (size_t i = 0; i < got.size(); i++) {
            const std::vector<u8>& p = got[i];
            EXPECT_EQ(0x80, p[0]);
            EXPECT_EQ(ssrc, (u32)p[8] << 24 | (u32)p[9] << 16 | (u32)p[10] << 8 | p[11]);
            if (i > 0) {
                const std::vector<u8>& q = got[i - 1];
                EXPECT_EQ((u16)((q[2] << 8 | q[3]) + 1), (u16)(p[2] << 8 | p[3])) << "sequence";
                u32 ts = (u32)p[4] << 24 | (u32)p[5] << 16 | (u32)p[6] << 8 | p[7];
                u32 tq = (u32)q[4] << 24 | (u32)q[5] << 16 | (u32)q[6] << 8 | q[7];
                EXPECT_EQ(8u * c.ptime, ts - tq) << "timestamp";
            }
            if (c.pt == 18) {
                for (size_t at = 12; at + 10 <= p.size(); at += 10) {
                    int16_t pcm[80];
                    bcg729Decoder(dec, &p[at], 10, 0, 0, 0, pcm);
                    audio.insert(audio.end(), pcm, pcm + 80);
                }
            } else {
                for (size_t at = 12; at < p.size(); at++)
                    audio.push_back(c.pt == 8 ? alaw(p[at]) : ulaw(p[at]));
            }
        }
        closeBcg729DecoderChannel(dec);
        // From the second 100 ms on (the coder settles): -10 dBm0 is about -13 dBFS.
        std::vector<int16_t> tail(audio.begin() + 800, audio.end());
        double p1 = powerDb(tail, 1000);
        EXPECT_NEAR(-13.1, p1, c.pt == 18 ? 4.0 : 2.0) << "pt " << (int)c.pt;
        EXPECT_LT(powerDb(tail, 1400), p1 - 25) << "pt " << (int)c.pt;
    }
    std::string st = rtpState(1);
    EXPECT_GT(counter(st, "sent"), 150u) << st;
    EXPECT_NE(std::string::npos, st.find("remote=16.0.0.1:50000")) << st;
    EXPECT_NE(std::string::npos, st.find("local=8002")) << st;

    // Voice off: the packets stop.
    ASSERT_EQ(0, pass(1, 0x8000, {0}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    drain(relay_);
    EXPECT_TRUE(recvOne(relay_, 300).empty());
}

TEST_F(DspRtpBoard, ToneTowardsIpInTheRtp)
{
    // Nothing on the line; a 1 kHz tone played towards IP on connection 1 is in its packets.
    VdspToneDescriptor& t = astCountryInfoList_g[0].tones[1];
    t = VdspToneDescriptor{};
    t.repetitions = 0xFF;
    t.segments = 1;
    t.seg[0] = {1000, 100, 0, 0, 1000, 0};
    ASSERT_EQ(0, voiceOptions(1, 20));
    ASSERT_EQ(0, voiceOpen(1, 8, 0x44444444));
    ASSERT_EQ(0, VDSP_StartTone(1, 1, 1, 0, nullptr));
    drain(relay_);
    std::vector<int16_t> audio;
    for (int i = 0; i < 30; i++) {
        std::vector<u8> p = recvOne(relay_);
        ASSERT_EQ(172u, p.size());
        if (i >= 5)
            for (size_t at = 12; at < p.size(); at++)
                audio.push_back(alaw(p[at]));
    }
    double p = powerDb(audio, 1000);
    EXPECT_NEAR(-13.1, p, 2.0);
    EXPECT_LT(powerDb(audio, 1400), p - 25);
    ASSERT_EQ(0, VDSP_StopTone(1, 0, nullptr));
}

TEST_F(DspRtpBoard, RtpFromNetworkHeardOnTheLine)
{
    for (u8 pt : {(u8)8, (u8)18}) {
        ASSERT_EQ(0, voiceOptions(1, 20));
        ASSERT_EQ(0, voiceOpen(1, pt, 0x11111111));
        std::vector<int> order;
        for (int i = 0; i < 75; i++)
            order.push_back(i);
        std::vector<int16_t> heard = sounding(sendAndRecord(pt, order, 3));
        EXPECT_GE(heard.size(), 160u * 40) << "at least 800 ms of the tone, pt " << (int)pt;
        double p = powerDb(heard, 1000);
        EXPECT_NEAR(-13.1, p, pt == 18 ? 4.0 : 2.0) << "pt " << (int)pt;
        EXPECT_LT(powerDb(heard, 1400), p - 25) << "pt " << (int)pt;
        std::string st = rtpState(1);
        EXPECT_EQ(0u, counter(st, "lost")) << st;
        EXPECT_EQ(0u, counter(st, "malformed")) << st;
        ASSERT_EQ(0, pass(1, 0x8000, {0}));
    }
    std::string st = rtpState(1);
    EXPECT_EQ(150u, counter(st, "received")) << st;
}

TEST_F(DspRtpBoard, ReorderedAndLostPacketsConcealed)
{
    ASSERT_EQ(0, voiceOptions(1, 20));
    // The adaptive jitter buffer the gateway orders: 20 to 200 ms, starting at 40 ms.
    ASSERT_EQ(0, pass(1, 0x8090, {20, 200, 40, 10000, 0, 500}));
    ASSERT_EQ(0, voiceOpen(1, 8, 0x22222222));
    // Pairs swapped every tenth packet; packets 30, 50 and 51 never come.
    std::vector<int> order;
    for (int i = 0; i < 75; i++)
        order.push_back(i);
    for (int i = 10; i + 1 < 75; i += 10)
        std::swap(order[(size_t)i], order[(size_t)i + 1]);
    order[30] = order[50] = order[51] = -1;
    // A buffer run dry rightly plays silence, not concealment: the sender keeps 300 ms ahead
    // (below the 500 ms at which the buffer drops), so a stall of this thread on a loaded
    // machine leaves frames waiting behind every lost packet.
    std::vector<int16_t> heard = sounding(sendAndRecord(8, order, 3, 300));
    std::string st = rtpState(1);
    EXPECT_EQ(72u, counter(st, "received")) << st;
    EXPECT_EQ(3u, counter(st, "lost")) << st;
    EXPECT_GE(counter(st, "concealed"), 6u) << "two 10 ms frames per lost packet: " << st;
    EXPECT_EQ(0u, counter(st, "late")) << "the swapped ones came within the buffer: " << st;
    // Concealment keeps the tone going: no gap, the frequency and level stay.
    EXPECT_GE(heard.size(), 160u * 60) << "at least 1.2 s of sound";
    double p = powerDb(heard, 1000);
    EXPECT_NEAR(-13.1, p, 3.0);
    EXPECT_LT(powerDb(heard, 1400), p - 20);
}

TEST_F(DspRtpBoard, UnknownCoderRefused)
{
    ASSERT_EQ(0, voiceOpen(1, 8, 0x33333333));
    for (u8 pt : {(u8)4, (u8)3, (u8)97})
        EXPECT_EQ(-7, voiceOpen(1, pt, 0x33333333)) << "pt " << (int)pt;
    std::string st = rtpState(1);
    EXPECT_NE(std::string::npos, st.find("voice=on coder=pcma pt=8")) << "the voice stays as it was: " << st;
    EXPECT_NE(std::string::npos, connState(1).find("8000=1,880,")) << "the words of the refused one are not kept";
}

TEST_F(DspRtpBoard, LocalLoopJoinsTwoConnectionsInsideTheDsp)
{
    // Connections 1 and 2 joined by a VoIP loopback of type 5 (two ports of the board calling
    // each other): a tone connection 1 plays towards IP comes out of connection 2 on its
    // slot, which connection 3 records; nothing goes to the relay.
    for (u32 c : {1u, 2u}) {
        ASSERT_EQ(0, voiceOptions(c, 20));
        ASSERT_EQ(0, voiceOpen(c, 8, 0x55550000u + c));
    }
    ASSERT_EQ(0, VDSP_Loopback(1, 2, 5, nullptr));
    ASSERT_EQ(0, VDSP_CreateConnection(0, 3, VDSP_CHNL_VOIP, 6, 0, nullptr, nullptr));
    ASSERT_EQ("ok slot 2 to 6", ctl("dsp tdmloop 2 6"));
    VdspToneDescriptor& t = astCountryInfoList_g[0].tones[1];
    t = VdspToneDescriptor{};
    t.repetitions = 0xFF;
    t.segments = 1;
    t.seg[0] = {1000, 100, 0, 0, 1000, 0};
    ASSERT_EQ(0, VDSP_StartTone(1, 1, 1, 0, nullptr));
    drain(relay_);
    std::vector<u8> rec(16000 * 3, 0);
    VdspRequest req{9, onRecorded};
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_recDone.clear();
    }
    ASSERT_EQ(-68012, VDSP_StartRecording(3, 0, 8, 1, 2, rec.data(), (u32)rec.size(), nullptr, &req));
    {
        std::unique_lock<std::mutex> l(g_lock);
        ASSERT_TRUE(g_cv.wait_for(l, std::chrono::seconds(15), [] { return !g_recDone.empty(); }));
    }
    std::vector<int16_t> heard = sounding(samplesOf(rec, g_recDone[0].second));
    EXPECT_GE(heard.size(), 160u * 40) << "at least 800 ms of the tone";
    double p = powerDb(heard, 1000);
    EXPECT_NEAR(-13.1, p, 2.0);
    EXPECT_LT(powerDb(heard, 1400), p - 25);
    EXPECT_TRUE(recvOne(relay_, 300).empty()) << "the loop keeps the packets inside";
    std::string s1 = rtpState(1), s2 = rtpState(2);
    EXPECT_GT(counter(s1, "looped"), 50u) << s1;
    EXPECT_EQ(counter(s1, "looped"), counter(s1, "sent")) << s1;
    EXPECT_GT(counter(s2, "received"), 50u) << s2;
    ASSERT_EQ(0, VDSP_StopTone(1, 0, nullptr));
    EXPECT_EQ(0, VDSP_DestroyConnection(3, nullptr));
}

TEST_F(DspRtpBoard, DatagramsThatAreNotItsRtpAreCountedAndDropped)
{
    ASSERT_EQ(0, voiceOptions(1, 20));
    ASSERT_EQ(0, voiceOpen(1, 8, 0x66666666));
    std::vector<u8> good = {0x80, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    good.resize(12 + 160, 0xD5);
    struct Case {
        const char* what;
        std::vector<u8> d;
    };
    std::vector<Case> cases = {
        {"short", {0x80, 8, 0, 1}},
        {"version 1", {0x40, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xD5}},
        {"another payload type", {0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xD5}},
        {"header only", std::vector<u8>(good.begin(), good.begin() + 12)},
        {"CSRCs beyond the end", {0x8F, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xD5, 0xD5}},
        {"extension beyond the end", {0x90, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0xFF, 0xFF, 0xD5}},
        {"extension cut short", {0x90, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE}},
        {"padding longer than the packet", {0xA0, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xD5, 0xFF}},
        {"larger than any datagram the DSP takes", std::vector<u8>(4000, 0x80)},
    };
    cases.back().d[1] = 8;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kDsp);
    to.sin_port = htons(kDspPort);
    for (const Case& c : cases)
        ASSERT_EQ((ssize_t)c.d.size(), sendto(s, c.d.data(), c.d.size(), 0, (sockaddr*)&to, sizeof to)) << c.what;
    ASSERT_EQ((ssize_t)good.size(), sendto(s, good.data(), good.size(), 0, (sockaddr*)&to, sizeof to));
    close(s);
    std::string st;
    for (int i = 0; i < 100 && counter(st, "received") == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        st = rtpState(1);
    }
    EXPECT_EQ(cases.size(), counter(st, "malformed")) << st;
    EXPECT_EQ(1u, counter(st, "received")) << "the good one after them: " << st;
    EXPECT_EQ("ok pong", ctl("ping"));
}
