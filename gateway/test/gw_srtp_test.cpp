// SRTP of the media streams against simboard's relay device: the context records byte for
// byte, the key choice, the add/replace/delete rules, a refused add left unsaved, and the
// relay's protection checked against ffmpeg's own SRTP both ways.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/gw_params.h"
#include "gateway/gw_relay.h"
#include "gateway/gw_srtp.h"
#include "gateway/gw_startup.h"
#include "platform/board_dev.h"
#include "platform/board_state.h"
#include "sim/sim_test_board.h"
#include "gateway/test/relay_test_util.h"

namespace {

using namespace relay_test;

class Srtp : public RelayBoardTest {
protected:
    void SetUp() override
    {
        RelayBoardTest::SetUp();
        for (u32 p = 0; p < GW_MAX_PORTS; p++)
            std::memset(gw_port(p).g_SavedSrtp, 0, sizeof gw_port(p).g_SavedSrtp);
    }
};

// A call's record for one direction, with the key of the call.
SrtpSetupParams params(u8 port, u32 addr, u16 udpPort, u32 ssrc, u8 keyByte = 0x40)
{
    SrtpSetupParams p{};
    p.port = port;
    p.addr = addr;
    p.udpPort = udpPort;
    p.ssrc = ssrc;
    for (int i = 0; i < 16; i++)
        p.masterKey[i] = (u8)(keyByte + i);
    for (int i = 0; i < 14; i++)
        p.masterSalt[i] = (u8)(0x70 + i);
    return p;
}

std::string addRec(u32 flags, u32 addr, u16 port, u32 ssrc, const SrtpSetupParams& p)
{
    return "ok code=201 len=124 " + le32(flags) + le32(addr) + le16(port) + zeros(2) + le32(0x5038200B) + le16(0x0DC0) +
           zeros(43 - 18) + hex(p.masterKey, 16) + zeros(75 - 59) + hex(p.masterSalt, 14) + zeros(108 - 89) +
           le32(ssrc) + zeros(120 - 112) + le16(0x0080) + zeros(2);
}

std::string delRec(u32 flags, u32 addr, u16 port, u32 ssrc)
{
    return "ok code=201 len=124 " + le32(flags) + le32(addr) + le16(port) + zeros(108 - 10) + le32(ssrc) +
           zeros(124 - 112);
}

std::string b64(const u8* p, size_t n)
{
    std::vector<u8> out(4 * ((n + 2) / 3) + 1);
    int len = EVP_EncodeBlock(out.data(), p, (int)n);
    return std::string((const char*)out.data(), (size_t)len);
}

std::string keySalt64(const SrtpSetupParams& p)
{
    u8 ks[30];
    std::memcpy(ks, p.masterKey, 16);
    std::memcpy(ks + 16, p.masterSalt, 14);
    return b64(ks, 30);
}

u8 alaw(int16_t pcm)
{
    // G.711 A-law encoder (sign, 3-bit segment, 4-bit step), even bits inverted.
    int sign = pcm >= 0 ? 0x80 : 0;
    int mag = pcm >= 0 ? pcm : -pcm - 1;
    if (mag > 32767)
        mag = 32767;
    int seg = 0;
    for (int v = mag >> 8; v; v >>= 1)
        seg++;
    int step = seg ? (mag >> (seg + 3)) & 15 : (mag >> 4) & 15;
    return (u8)((sign | (seg << 4) | step) ^ 0x55);
}

int16_t unalaw(u8 a)
{
    a ^= 0x55;
    int seg = (a >> 4) & 7, step = a & 15;
    int mag = seg ? ((step << 4) + 0x108) << (seg - 1) : (step << 4) + 8;
    return (int16_t)((a & 0x80) ? mag : -mag);
}

// Frequency of a tone from its zero crossings (upward), over the given samples.
double toneHz(const std::vector<int16_t>& s, double rate)
{
    int up = 0;
    size_t first = 0, last = 0;
    for (size_t i = 1; i < s.size(); i++)
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (!up)
                first = i;
            last = i;
            up++;
        }
    return up > 1 ? (up - 1) * rate / (double)(last - first) : 0;
}

} // namespace

TEST_F(Srtp, ContextRecordsByteForByte)
{
    struct Row {
        u8 dir, op;
        u32 ssrc;
        u32 flags;
        bool withSsrc;
    } rows[] = {
        {SRTP_DIR_RX, SRTP_ADD, 0x11223344, 2, true},    {SRTP_DIR_TX, SRTP_ADD, 0xAABBCCDD, 6, true},
        {SRTP_DIR_RX, SRTP_ADD, 0xFFFFFFFF, 0, false},   {SRTP_DIR_TX, SRTP_ADD, 0xFFFFFFFF, 4, false},
        {SRTP_DIR_RX, SRTP_DELETE, 0, 0, false},         {SRTP_DIR_TX, SRTP_DELETE, 0, 4, false},
        {SRTP_DIR_TX, SRTP_DELETE, 0xAABBCCDD, 6, true},
    };
    for (const Row& r : rows) {
        SrtpSetupParams p = params(1, kBoard, 8006, r.ssrc);
        vm_CallSrtpSetup(&p, 1, r.dir, r.op);
        std::string want = r.op == SRTP_ADD ? addRec(r.flags, kBoard, 8006, r.withSsrc ? r.ssrc : 0, p)
                                            : delRec(r.flags, kBoard, 8006, r.withSsrc ? r.ssrc : 0);
        EXPECT_EQ(want, req(1)) << (int)r.dir << "/" << (int)r.op << " " << std::hex << r.ssrc;
    }
}

TEST_F(Srtp, RefusedRequestsAndBadArguments)
{
    // Port 8 of an eight-port board: -99, nothing sent, nothing saved.
    ASSERT_EQ("ok cleared", ctl("relay clear"));
    SrtpSetupParams p = params(8, kBoard, 8034, 1);
    EXPECT_EQ(-99, vm_CallSrtpSetup(&p, 1, SRTP_DIR_RX, SRTP_ADD));
    p.port = 0;
    EXPECT_EQ(-99, vm_CallSrtpSetup(&p, 1, 3, SRTP_ADD));
    EXPECT_EQ("ok count=0 codes=", ctl("relay reqs"));
    EXPECT_EQ(0, CheckSrtpParam(1, 0, &p));
    EXPECT_EQ(0, CheckSrtpParam(1, 3, &p));

    // The relay refuses an all-zero key: -2, and the add is not marked as saved, so the next
    // connect retries it and the disconnect sends no delete.
    SrtpSetupParams z{};
    z.port = 0;
    z.addr = kBoard;
    z.udpPort = 8002;
    z.ssrc = 0x1234;
    EXPECT_EQ(-2, vm_CallSrtpSetup(&z, 1, SRTP_DIR_RX, SRTP_ADD));
    EXPECT_EQ(0u, gw_port(0).g_SavedSrtp[0].useFlag);
    // Without the device the add fails the same way.
    int fd = g_fdIpFilter;
    g_fdIpFilter = -1;
    SrtpSetupParams good = params(0, kBoard, 8002, 0x1234);
    EXPECT_EQ(-2, SrtpSetupContext(0, 1, SRTP_DIR_RX, &good, 0));
    EXPECT_EQ(0u, gw_port(0).g_SavedSrtp[0].useFlag);
    g_fdIpFilter = fd;
    ASSERT_EQ("ok cleared", ctl("relay clear"));
    EXPECT_EQ(0, SrtpSetupContext(0, 1, SRTP_DIR_RX, &good, 0));
    EXPECT_EQ("ok count=1 codes=201", ctl("relay reqs"));
    EXPECT_EQ(1u, gw_port(0).g_SavedSrtp[0].useFlag);
    SrtpDeletePort(0);
}

// A conference port's contexts: the same records in the relay, kept in the port's own saved
// records (streams 0 to 2) and not in the call's.
TEST_F(Srtp, ConferenceContextsKeepTheirOwnRecords)
{
    for (u32 p = 0; p < GW_MAX_PORTS; p++)
        std::memset(gw_port(p).SavedConfSrtp, 0, sizeof gw_port(p).SavedConfSrtp);
    SrtpSetupParams rx = params(2, kBoard, 8010, 0x44444444);
    ASSERT_EQ("ok cleared", ctl("relay clear"));
    EXPECT_EQ(0, vm_ConfSrtpSetup(&rx, 0, SRTP_DIR_RX, SRTP_ADD));
    EXPECT_EQ(addRec(2, kBoard, 8010, 0x44444444, rx), req(1));
    EXPECT_EQ(1u, gw_port(2).SavedConfSrtp[0].useFlag);
    EXPECT_EQ(0u, gw_port(2).g_SavedSrtp[0].useFlag | gw_port(2).g_SavedSrtp[1].useFlag);
    EXPECT_EQ(0, CheckConfSrtpParam(0, SRTP_DIR_RX, &rx));
    EXPECT_EQ(1, CheckSrtpParam(1, SRTP_DIR_RX, &rx)) << "the call's records are apart";
    SrtpSetupParams other = params(2, kBoard, 8010, 0x55555555);
    EXPECT_EQ(1, CheckConfSrtpParam(0, SRTP_DIR_RX, &other));
    EXPECT_EQ(0, CheckConfSrtpParam(0, 3, &other));
    EXPECT_EQ(0, CheckConfSrtpParam(3, SRTP_DIR_RX, &other));

    SrtpSetupParams tx = params(2, kPeer, 9004, 0xFFFFFFFF);
    EXPECT_EQ(0, vm_ConfSrtpSetup(&tx, 2, SRTP_DIR_TX, SRTP_ADD));
    EXPECT_EQ(2u, gw_port(2).SavedConfSrtp[2].useFlag);
    EXPECT_EQ(0, vm_ConfSrtpSetup(&rx, 0, SRTP_DIR_RX, SRTP_DELETE));
    EXPECT_EQ(delRec(2, kBoard, 8010, 0x44444444), req(1));
    EXPECT_EQ(0u, gw_port(2).SavedConfSrtp[0].useFlag);

    // a stream above 2, a bad direction or a port beyond the board: -99, nothing sent
    ASSERT_EQ("ok cleared", ctl("relay clear"));
    EXPECT_EQ(-99, vm_ConfSrtpSetup(&rx, 3, SRTP_DIR_RX, SRTP_ADD));
    EXPECT_EQ(-99, vm_ConfSrtpSetup(&rx, 0, 3, SRTP_ADD));
    SrtpSetupParams far = params(8, kBoard, 8010, 1);
    EXPECT_EQ(-99, vm_ConfSrtpSetup(&far, 0, SRTP_DIR_RX, SRTP_ADD));
    EXPECT_EQ("ok count=0 codes=", ctl("relay reqs"));
    Vdsp_Destroy_SRTPConference(2);
    EXPECT_EQ(2u, gw_port(2).SavedConfSrtp[2].useFlag) << "nothing to release there";

    // the port's destroy forgets the conference records too
    SrtpDeletePort(2);
    EXPECT_EQ(0u, gw_port(2).SavedConfSrtp[2].useFlag);
    ctl("relay clear");
}

TEST_F(Srtp, KeyChoiceByCase)
{
    SrtpSetupParams rec{};
    // No element 0x55: the table by the sum of the two addresses.
    EXPECT_EQ(4, SrtpChooseKey(2, 0x0A000001, 0x0A000002, nullptr, -1, &rec));
    EXPECT_EQ(hex(g_aucSrtpKeyTable[3], 16), hex(rec.masterKey, 16));
    EXPECT_EQ(hex(g_aucSrtpKeyTable[4], 14), hex(rec.masterSalt, 14));
    EXPECT_EQ(1, SrtpChooseKey(2, 0xFFFFFFFF, 1, nullptr, -1, &rec)); // the sum wraps to 0
    // Empty element: the shared media key text.
    std::memset(g_adwIPSecSharedKey, 0, sizeof g_adwIPSecSharedKey);
    std::memcpy(g_adwIPSecSharedKey, "ABCDEFGHIJKLMNOPQRSTUVWX", 24);
    EXPECT_EQ(1, SrtpChooseKey(2, 1, 2, (const u8*)"", 0, &rec));
    EXPECT_EQ(std::string("ABCDEFGHIJKLMNOP"), std::string((const char*)rec.masterKey, 16));
    EXPECT_EQ(std::string("IJKLMNOPQRSTUV"), std::string((const char*)rec.masterSalt, 14));
    // With content: decrypted with the default media key text (triple DES, its first 8 bytes
    // as IV).
    std::memset(g_adwIPSecDefaultKey, 0, sizeof g_adwIPSecDefaultKey);
    std::memcpy(g_adwIPSecDefaultKey, "0123456789abcdefghijklmn", 24);
    u8 plain[24], cipher[24];
    for (int i = 0; i < 24; i++)
        plain[i] = (u8)(0x30 + i);
    const u8* k = (const u8*)g_adwIPSecDefaultKey;
    ASSERT_EQ(0, vm_VpnMakeKey(plain, cipher, 24, k, k, 2, 1));
    ASSERT_NE(hex(plain, 24), hex(cipher, 24));
    EXPECT_EQ(1, SrtpChooseKey(2, 1, 2, cipher, 24, &rec));
    EXPECT_EQ(hex(plain, 16), hex(rec.masterKey, 16));
    EXPECT_EQ(hex(plain + 8, 14), hex(rec.masterSalt, 14));
    // Row 78 carries the chosen key and salt high byte first in words 12..26.
    u16 w[SRTP_ROW78_WORDS];
    SrtpKeyRowWords(2, w);
    EXPECT_EQ(0x0800, w[0]);
    for (int i = 1; i < 12; i++)
        EXPECT_EQ(0, w[i]) << i;
    EXPECT_EQ(0x3031, w[12]);
    EXPECT_EQ(0x3E3F, w[19]);
    EXPECT_EQ(0x3839, w[20]);
    EXPECT_EQ(0x4445, w[26]);
    // An element shorter than key and salt: what it decrypts to, the rest 0 (triple DES in
    // CBC: the leading blocks decrypt alone).
    for (int len : {8, 16}) {
        EXPECT_EQ(1, SrtpChooseKey(2, 1, 2, cipher, len, &rec)) << len;
        u8 want[22] = {0};
        std::memcpy(want, plain, (size_t)len);
        EXPECT_EQ(hex(want, 16), hex(rec.masterKey, 16)) << len;
        EXPECT_EQ(hex(want + 8, 14), hex(rec.masterSalt, 14)) << len;
    }
    // Not whole blocks: nothing decrypts, no key.
    for (int len : {1, 7, 23})
        EXPECT_EQ(0, SrtpChooseKey(2, 1, 2, cipher, len, &rec)) << len;
}

TEST_F(Srtp, ConnectRulesAddKeepReplaceAndDelete)
{
    for (u32 p = 0; p < GW_MAX_PORTS; p++)
        std::memset(gw_port(p).g_SavedSrtp, 0, sizeof gw_port(p).g_SavedSrtp);
    SrtpSetupParams rx = params(1, kBoard, 8006, 0x11111111);
    SrtpSetupParams tx = params(1, kPeer, 9000, 0x22222222);
    ASSERT_EQ("ok cleared", ctl("relay clear"));
    EXPECT_EQ(0, SrtpSetupContext(1, 1, SRTP_DIR_RX, &rx, 1));
    EXPECT_EQ(0, SrtpSetupContext(1, 1, SRTP_DIR_TX, &tx, 1));
    EXPECT_EQ("ok count=2 codes=201,201", ctl("relay reqs"));
    EXPECT_EQ(3u, gw_port(1).g_SavedSrtp[0].useFlag);
    // The same again: left alone.
    ASSERT_EQ("ok cleared", ctl("relay clear"));
    EXPECT_EQ(0, SrtpSetupContext(1, 1, SRTP_DIR_RX, &rx, 1));
    EXPECT_EQ("ok count=0 codes=", ctl("relay reqs"));
    // A changed SSRC: the old one deleted with its saved values, the new one added.
    SrtpSetupParams rx2 = params(1, kBoard, 8006, 0x33333333);
    EXPECT_EQ(1, CheckSrtpParam(1, SRTP_DIR_RX, &rx2));
    EXPECT_EQ(0, SrtpSetupContext(1, 1, SRTP_DIR_RX, &rx2, 1));
    EXPECT_EQ("ok count=2 codes=201,201", ctl("relay reqs"));
    EXPECT_EQ(delRec(2, kBoard, 8006, 0x11111111), req(2));
    EXPECT_EQ(addRec(2, kBoard, 8006, 0x33333333, rx2), req(1));
    // Stream 2 both ways too; destroying the port sends four deletes and forgets them all.
    SrtpSetupParams rxb = params(1, kBoard, 8008, 0xFFFFFFFF), txb = params(1, kPeer, 9002, 0xFFFFFFFF);
    EXPECT_EQ(0, SrtpSetupContext(1, 2, SRTP_DIR_RX, &rxb, 1));
    EXPECT_EQ(0, SrtpSetupContext(1, 2, SRTP_DIR_TX, &txb, 1));
    ASSERT_EQ("ok cleared", ctl("relay clear"));
    SrtpDeletePort(1);
    EXPECT_EQ("ok count=4 codes=201,201,201,201", ctl("relay reqs"));
    EXPECT_EQ(delRec(2, kBoard, 8006, 0x33333333), req(4));
    EXPECT_EQ(delRec(6, kPeer, 9000, 0x22222222), req(3));
    // Saved SSRC of "none" on an add (all ones) goes out as given on the delete.
    EXPECT_EQ(delRec(2, kBoard, 8008, 0xFFFFFFFF), req(2));
    EXPECT_EQ(delRec(6, kPeer, 9002, 0xFFFFFFFF), req(1));
    EXPECT_EQ(0u, gw_port(1).g_SavedSrtp[0].useFlag | gw_port(1).g_SavedSrtp[1].useFlag);
    EXPECT_NE(std::string::npos, ctl("relay stat").find(" srtp=0 ")) << ctl("relay stat");
}

// ffmpeg sends a 1 kHz A-law tone with its own SRTP to the board's port; the relay unprotects
// it and the DSP side receives plain RTP carrying the tone.
TEST_F(Srtp, FfmpegSrtpIntoTheRelayArrivesPlainAtTheDsp)
{
    ASSERT_EQ(0, csp_initRelay(1));
    int dsp = own(udp(kDsp, 8002));
    ASSERT_EQ(0, va_updateRelay(0, htonl(kPeer), htons(9000), kPeerMac, 1, 1, 1, 0xFFFFFFFF));
    SrtpSetupParams rx = params(0, kBoard, 8002, 0xFFFFFFFF, 0x11);
    ASSERT_EQ(0, vm_CallSrtpSetup(&rx, 1, SRTP_DIR_RX, SRTP_ADD));
    std::string cmd = "ffmpeg -nostdin -loglevel error -re -f lavfi -i sine=f=1000:d=1.5:sample_rate=8000 "
                      "-c:a pcm_alaw -ar 8000 -ac 1 -f rtp -srtp_out_suite AES_CM_128_HMAC_SHA1_80 "
                      "-srtp_out_params " +
                      keySalt64(rx) + " 'srtp://10.10.10.253:8002?localaddr=10.10.10.2&pkt_size=200' 2>&1 >/dev/null";
    std::string out;
    std::thread ff([&] { out = run(cmd); });
    std::vector<int16_t> pcm;
    int packets = 0;
    for (;;) {
        Got g = recvOne(dsp, packets ? 1500 : 8000);
        if (!g.ok)
            break;
        ASSERT_GE(g.data.size(), 12u);
        EXPECT_EQ(0x80, g.data[0] & 0xC0);
        EXPECT_EQ(8, g.data[1] & 0x7F); // PCMA, in the clear
        packets++;
        for (size_t i = 12; i < g.data.size(); i++)
            pcm.push_back(unalaw(g.data[i]));
    }
    ff.join();
    EXPECT_EQ("", out);
    EXPECT_GE(packets, 20);
    EXPECT_NEAR(1000.0, toneHz(pcm, 8000), 15.0);
    EXPECT_EQ(0, stat("drop_srtp"));
    std::string t = text("relay_srtp");
    EXPECT_NE(std::string::npos, t.find(" [RX COUNT] address=10.10.10.253 port=8002 packets=")) << t;
    EXPECT_EQ(std::string::npos, t.find(hex(rx.masterKey, 4))) << t;

    // A packet that fails authentication is dropped and counted.
    int peer = own(udp(kPeer, 9000));
    sendTo(peer, kBoard, 8002, rtp(0x5A5A5A5A, 7, 30));
    for (int i = 0; i < 400 && stat("drop_srtp") < 1; i++)
        usleep(5000);
    EXPECT_EQ(1, stat("drop_srtp"));
    EXPECT_FALSE(recvOne(dsp, 200).ok);
    SrtpDeletePort(0);
}

// Plain RTP from the DSP side leaves the relay protected; ffmpeg decodes it with the key into
// a WAV that carries the 1 kHz tone.
TEST_F(Srtp, DspRtpProtectedByTheRelayDecodesInFfmpeg)
{
    ASSERT_EQ(0, csp_initRelay(1));
    int dsp = own(udp(kDsp, 8002));
    ASSERT_EQ(0, va_updateRelay(0, htonl(kPeer), htons(9000), kPeerMac, 1, 2, 1, 0xFFFFFFFF));
    SrtpSetupParams tx = params(0, kPeer, 9000, 0x0BADCAFE, 0x21);
    ASSERT_EQ(0, vm_CallSrtpSetup(&tx, 1, SRTP_DIR_TX, SRTP_ADD));
    std::string dir = board_->root();
    std::string sdp = dir + "/srtp_in.sdp", wav = dir + "/srtp_out.wav";
    {
        std::ofstream f(sdp);
        f << "v=0\r\no=- 0 0 IN IP4 10.10.10.2\r\ns=t\r\nc=IN IP4 10.10.10.2\r\nt=0 0\r\n"
             "m=audio 9000 RTP/SAVP 8\r\na=rtpmap:8 PCMA/8000\r\n"
             "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"
          << keySalt64(tx) << "\r\n";
    }
    std::string cmd = "ffmpeg -nostdin -loglevel error -protocol_whitelist file,udp,rtp,srtp -i " + sdp +
                      " -t 1 -ar 8000 -ac 1 -c:a pcm_s16le -y " + wav + " 2>&1";
    std::atomic<bool> done{false};
    std::string out;
    std::thread ff([&] {
        out = run(cmd);
        done = true;
    });
    // Sends the tone every 20 ms until ffmpeg has its second (at most 10 s).
    double phase = 0;
    for (u16 seq = 0; !done && seq < 500; seq++) {
        std::vector<u8> p = {0x80, 0x08, (u8)(seq >> 8), (u8)seq};
        u32 ts = 160u * seq;
        for (int s = 24; s >= 0; s -= 8)
            p.push_back((u8)(ts >> s));
        for (int s = 24; s >= 0; s -= 8)
            p.push_back((u8)(0x0BADCAFEu >> s));
        for (int i = 0; i < 160; i++) {
            p.push_back(alaw((int16_t)(8000 * std::sin(phase))));
            phase += 2 * M_PI * 1000 / 8000;
        }
        sendTo(dsp, 0x10000001, 50000, p);
        usleep(20000);
    }
    ff.join();
    EXPECT_EQ("", out);
    std::string w = readFile(wav);
    ASSERT_GT(w.size(), 44u + 4000u) << out;
    std::vector<int16_t> pcm((w.size() - 44) / 2);
    std::memcpy(pcm.data(), w.data() + 44, pcm.size() * 2);
    EXPECT_NEAR(1000.0, toneHz(pcm, 8000), 15.0);
    EXPECT_EQ(0, stat("drop_srtp"));
    SrtpDeletePort(0);
}
