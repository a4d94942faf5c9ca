// Connect and disconnect of a port's media streams against simboard's relay device and DSP
// model: the relay requests and DSP commands each connect causes, what disconnect and the
// release from layer 3 leave (no relay entry, no DSP connection), refused connects, and the
// destroy's failure count.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/gw_chan.h"
#include "gateway/gw_dsp_callbacks.h"
#include "gateway/gw_dsp_chan.h"
#include "gateway/gw_dsp_init.h"
#include "gateway/gw_params.h"
#include "gateway/gw_passthru.h"
#include "gateway/gw_port_state.h"
#include "gateway/gw_relay.h"
#include "gateway/gw_service.h"
#include "gateway/gw_srtp.h"
#include "gateway/gw_startup.h"
#include "gateway/gw_voice.h"
#include "gateway/ipkts.h"
#include "isdn/isdn_ports.h"
#include "isdn/layer3_int.h"
#include "platform/board_dev.h"
#include "platform/board_services.h"
#include "platform/board_state.h"
#include "platform/li_print.h"
#include "isdn/isdn_upcalls.h"
#include "sim/sim_test_board.h"
#include "vdsp/ut_log.h"
#include "vdsp/vdsp_api.h"
#include "vdsp/vdsp_params.h"

namespace {

typedef std::vector<u8> Bytes;

SimTestBoard* g_board = nullptr;
int g_restartWaits = 0;
void countRestartWait() { ++g_restartWaits; }

const u8 kPeerMac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

// A connect's elements: peer, peer port, stream and direction, peer MAC, then extra ones.
Bytes connect(const char* peer, u16 peerPort, u8 stream, u8 dir, const Bytes& extra = {}, bool mac = true)
{
    u32 a = inet_addr(peer);
    const u8* ab = reinterpret_cast<const u8*>(&a);
    Bytes b = {0x02, 4, ab[0], ab[1], ab[2], ab[3], 0x17, 2, (u8)(peerPort >> 8), (u8)peerPort, 0x1A, 2, stream, dir};
    if (mac) {
        b.insert(b.end(), {0x01, 6});
        b.insert(b.end(), kPeerMac, kPeerMac + 6);
    }
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
}

Bytes streamOnly(u8 stream, u8 dir) { return {0x1A, 2, stream, dir}; }

class Voice : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const char* iso = getenv("VEXA_ISOLATED");
        ASSERT_TRUE(iso && std::strcmp(iso, "1") == 0) << "run through cmake/isolate.sh";
        ASSERT_EQ(0, system("ip link show eth1 >/dev/null 2>&1 || ip link add eth1 type veth peer name dsp0"));
        ASSERT_EQ(0, system("ip addr add 10.10.10.253/24 dev lo && ip addr add 16.0.0.1/32 dev lo"
                            " && ip addr add 16.0.0.2/32 dev lo && ip link set lo multicast on"
                            " && ip route add 224.0.0.0/4 dev lo src 10.10.10.253"));
        g_board = new SimTestBoard();
        ASSERT_TRUE(g_board->up());
        GW_SetBoardSize(4);
        g_dwLocalIpAddr = inet_addr("10.10.10.253");
        g_dwLocalNetMask = inet_addr("255.255.255.0");
        const u8 mac[7] = {0x00, 0x0A, 0x5E, 0x10, 0x0A, 0xFD, 0};
        memcpy(g_oMacAddress, mac, sizeof mac);
        g_uiDspInitResponseTime = 1;
        g_iDspFaultRounds = 0;
        GW_ResetPortState(8);
        startDsp();
        ASSERT_GE(g_fdIpFilter, 0);
        g_pfnGwRestartWait = countRestartWait;
    }
    static void startDsp()
    {
        u8 saved = aucSeverity_g[UT_MOD_APP];
        aucSeverity_g[UT_MOD_APP] = 6;
        Vdsp_Init_Dev();
        aucSeverity_g[UT_MOD_APP] = saved;
    }
    // The DSP library and the relay set up anew, as at power-up.
    static void restartDsp()
    {
        VDSP_Close();
        UT_DeleteAVLTree(pstTree_g);
        pstTree_g = nullptr;
        if (mutex_g) {
            pthread_mutex_destroy(mutex_g);
            free(mutex_g);
        }
        mutex_g = nullptr;
        brd_close(g_fdIpFilter);
        g_fdIpFilter = -1;
        vdsp_resetNIF();
        memset(g_dwMulticastIP, 0, sizeof g_dwMulticastIP);
        startDsp();
    }
    static void TearDownTestSuite()
    {
        if (VDSP_IsStarted())
            VDSP_Close();
        delete g_board;
        g_board = nullptr;
    }
    void SetUp() override
    {
        for (u8 p = 0; p < 8; p++) {
            if (gw_port(p).g_uiConId >= 0)
                Vdsp_Destroy_Channel(p);
            L3_NextState(p, 10); // every port has a call unless a test says otherwise
            gw_port(p).g_dwCallID = 0x01020300u + p;
            gw_port(p).g_oDestroyLineValue = 0;
        }
        g_oDestroyErrCnt = 0;
        g_restartWaits = 0;
        g_bWatchdog = 1;
        ASSERT_EQ("ok cleared", ctl("relay clear"));
        ASSERT_EQ("ok", ctl("dsp rx clear"));
    }
    std::string ctl(const std::string& c) { return g_board->ctl(c); }
    std::string reqs() { return ctl("relay reqs"); }
    std::string rx() { return ctl("dsp rx"); }
    std::string text(const char* name)
    {
        EXPECT_EQ("ok written", ctl("relay sync"));
        return relayFile(name);
    }
    std::string relayFile(const char* name)
    {
        std::string path = g_board->root() + "/proc/driver/" + name;
        FILE* f = fopen(path.c_str(), "r");
        std::string s;
        if (!f)
            return s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        fclose(f);
        return s;
    }
    // "channels=N" of the DSP model: the connections it holds
    std::string channels()
    {
        std::string s = ctl("dsp show");
        size_t at = s.find("channels=");
        return at == std::string::npos ? s : s.substr(at, s.find(' ', at) - at);
    }
    // The DSP channel of a port's connection, as `dsp conn` names it.
    std::string channelOf(u8 port)
    {
        for (int ch = 0; ch < 64; ch++) {
            std::string c = ctl("dsp conn " + std::to_string(ch));
            if (c.find("slot=" + std::to_string(TimeSlot_vexa[port]) + " ") != std::string::npos)
                return std::to_string(ch);
        }
        return "none";
    }
    // The model's channel numbers grow with every creation: they become letters in the order
    // they appear, the device (ffff) stays.
    static std::string lettered(const std::string& s)
    {
        std::vector<std::string> seen;
        std::string out;
        size_t i = 0;
        while (i <= s.size()) {
            size_t end = s.find(' ', i);
            if (end == std::string::npos)
                end = s.size();
            std::string tok = s.substr(i, end - i);
            if (tok.size() > 5 && tok[4] == ':' && tok.substr(0, 4) != "ffff") {
                std::string ch = tok.substr(0, 4);
                size_t k = 0;
                while (k < seen.size() && seen[k] != ch)
                    k++;
                if (k == seen.size())
                    seen.push_back(ch);
                tok = std::string(1, (char)('a' + k)) + tok.substr(4);
            }
            out += (out.empty() ? "" : " ") + tok;
            i = end + 1;
        }
        return out;
    }
    template <typename F>
    static std::string console(F f)
    {
        LI_PrnInitialize(0);
        EXPECT_EQ(0, LI_OpenPrint(0, 2, 16384, 0));
        f();
        std::string s;
        u8 buf[LI_PRN_MSG_MAX];
        int n;
        while ((n = LI_GetStringPrn(0, buf)) > 0)
            s.append(reinterpret_cast<char*>(buf), (size_t)n);
        LI_ClosePrint(0);
        return s;
    }
    int entries()
    {
        std::string t = text("relay_ports");
        int n = 0;
        for (size_t at = t.find("[to-"); at != std::string::npos; at = t.find("[to-", at + 1))
            n++;
        return n;
    }
    void con(u8 port, const Bytes& b) { Dev_Connect_Voice(port, b.data(), (u32)b.size()); }
    void dis(u8 port, const Bytes& b) { Dev_Disconnect_Voice(port, b.data(), (u32)b.size()); }
};

} // namespace

// A connect's elements as the main board sends them.
Bytes ssrc(u8 a, u8 b, u8 c, u8 d) { return {0x52, 4, a, b, c, d}; }
const Bytes kSrtp = {0x56, 1, 0x10, 0x53, 4, 1, 2, 3, 4};
const Bytes kIpsec = {0x56, 1, 0x01, 0x53, 4, 1, 2, 3, 4, 0x54, 1, 1};

// The commands and streams every first connect of a port to a remote peer causes: the
// connection with its commands, voice off twice, IP and Ethernet headers, tone relay off,
// echo canceller, adaptive jitter buffer, voice open and voice options.
const std::string kCreate = "8001,8000,8090,8005,805b,8002,8092,8034,8021";
const std::string kIpPath = "8000,8000,9000,9010,8092,80e3,8090,8000,8001";

TEST_F(Voice, ConnectStepsCauseTheirRelayRequestsAndDspCommands)
{
    struct Row {
        const char* name;
        u8 port;
        Bytes area;
        const char* relay; // codes of the relay requests
        std::string dsp;   // function codes per DSP channel (channels lettered as they appear)
        int entries;       // relay entries standing afterwards, all ports
    } rows[] = {
        {"first receive: connection, entries towards the DSP, IP path", 0,
         connect("10.10.10.2", 9000, 1, 1, ssrc(0x11, 0x22, 0x33, 0x44)), "7,21,8,5,7,21,8,5",
         "ffff:010a,0010 a:" + kCreate + "," + kIpPath, 2},
        {"the same receive again: entries renewed, no second IP path", 0,
         connect("10.10.10.2", 9000, 1, 1, ssrc(0x11, 0x22, 0x33, 0x44)), "6,7,8,6,7,8,7,21,8,5,7,21,8,5", "a:8001", 2},
        {"first transmit: entries towards the peer, voice reopened with its SSRC", 0,
         connect("10.10.10.2", 9000, 1, 2, ssrc(0x55, 0x66, 0x77, 0x88)), "5,5", "a:8000,8000,8001", 4},
        {"another peer: the connection destroyed with its entries and built anew", 0, connect("10.10.10.3", 9000, 1, 1),
         "6,7,8,6,7,8,6,6,5,5", "a:8001,8000 ffff:0011,0010 b:" + kCreate + "," + kIpPath, 2},
        {"transmit to a group: a multicast relay, no entry", 1, connect("239.1.2.3", 7000, 1, 2, {}, false), "3",
         "ffff:0010 a:" + kCreate + "," + kIpPath, 2},
        {"receive from a group: the DSP joins it", 2, connect("239.129.1.1", 7000, 1, 1, {}, false), "3,5",
         "ffff:0010,0111 a:" + kCreate + "," + kIpPath, 3},
        {"the same group on another port: joined already", 3, connect("239.129.1.1", 7000, 1, 1, {}, false), "3,5",
         "ffff:0010 a:" + kCreate + "," + kIpPath, 4},
        {"SRTP: a context in the relay, the DSP's sequence reset", 4, connect("10.10.10.2", 9100, 1, 2, kSrtp),
         "5,5,201", "ffff:0010 a:" + kCreate + ",80e8," + kIpPath, 6},
        {"IPsec: an association for RTP and RTCP", 5, connect("10.10.10.2", 9200, 1, 1, kIpsec), "5,5,101,101",
         "ffff:0010 a:" + kCreate + "," + kIpPath, 8},
        {"local loop, first side: no IP path yet", 6, connect("10.10.10.253", 8030, 1, 1), "5,5",
         "ffff:0010 a:" + kCreate, 10},
        {"local loop, second side: both IP paths and the DSP's loopback", 7, connect("10.10.10.253", 8026, 1, 1), "5,5",
         "ffff:0010 a:" + kCreate + ",8000,9000,9010,8092,8001,8000,8012,8001 b:8000,9000,9010,8092,8001,8000,8012",
         12},
    };
    for (const Row& r : rows) {
        ASSERT_EQ("ok cleared", ctl("relay clear"));
        ASSERT_EQ("ok", ctl("dsp rx clear"));
        con(r.port, r.area);
        EXPECT_EQ(std::string("ok count=") + std::to_string(std::count(r.relay, r.relay + strlen(r.relay), ',') + 1) +
                      " codes=" + r.relay,
                  reqs())
            << r.name;
        EXPECT_EQ("ok " + r.dsp, lettered(rx())) << r.name;
        EXPECT_EQ(r.entries, entries()) << r.name;
        EXPECT_EQ(r.area[12], g_uConnectPort) << r.name;
        EXPECT_EQ(r.port, gw_port(r.port).g_uiConId) << r.name;
        if (r.port == 2) {
            // 239.129.1.1 is received under 01:00:5E:01:01:01
            std::string mcReq = ctl("relay req 2");
            EXPECT_NE(std::string::npos, mcReq.find("01005e010101")) << mcReq;
        }
    }
    // the group's transmit goes straight to 239.1.2.3:7000 from the stream's own port 8006
    std::string mc = ctl("dsp conn " + channelOf(1));
    EXPECT_NE(std::string::npos, mc.find("fd0a,1ef,302,461f,581b,")) << mc;
    std::string all = text("relay_ports");
    EXPECT_NE(std::string::npos, all.find("239.129.1.1:7000")) << all;
    EXPECT_EQ(6, gw_port(7).g_PotsEnable);
    EXPECT_EQ(7, gw_port(6).g_PotsEnable);
    EXPECT_EQ(1, gw_port(6).g_IPEnable);
    EXPECT_EQ(2u, gw_port(4).g_SavedSrtp[0].useFlag & 2);
}

// SRTP on both directions: a context each in the relay; the transmit connect on the set-up IP
// path gives the DSP the call's key (rows 77 and 78, 8200 and 8201) before voice opens again.
TEST_F(Voice, SrtpTransmitAfterReceiveLoadsTheDspKey)
{
    con(0, connect("10.10.10.2", 9000, 1, 1, kSrtp));
    ASSERT_EQ("ok cleared", ctl("relay clear"));
    ASSERT_EQ("ok", ctl("dsp rx clear"));
    Bytes tx = kSrtp;
    Bytes ss = ssrc(0x0A, 0x0B, 0x0C, 0x0D);
    tx.insert(tx.end(), ss.begin(), ss.end());
    con(0, connect("10.10.10.2", 9000, 1, 2, tx));
    EXPECT_EQ("ok count=3 codes=5,5,201", reqs());
    EXPECT_EQ("ok a:80e8,8000,8200,8201,8000,8001", lettered(rx()));
    EXPECT_EQ(3u, gw_port(0).g_SavedSrtp[0].useFlag);
    EXPECT_EQ(0x0A0B0C0Du, gw_port(0).g_SavedSrtp[0].tx.ssrc);
    EXPECT_EQ(0x0B0Au, gw_port(0).g_wPacket_Ssrc_Fifo9);
    EXPECT_EQ(0x0D0Cu, gw_port(0).g_wPacket_Ssrc_Fifo10);
    std::string srtp = text("relay_srtp");
    EXPECT_NE(std::string::npos, srtp.find("TX")) << srtp;
}

// The first transmit of a stream holds transmission for 20 service passes; a later one and a
// disconnect of the only transmit direction set the bit at once.
TEST_F(Voice, FirstTransmitHoldsTwentyTicks)
{
    con(0, connect("10.10.10.2", 9000, 1, 1));
    EXPECT_EQ(0x1438, gw_port(0).g_wPacket_Tx_Fifo4) << "defaults, 20 ms packets, no hold yet";
    con(0, connect("10.10.10.2", 9000, 1, 2));
    EXPECT_EQ(0x0008, gw_port(0).g_wPacket_Tx_Fifo4 & 0x0008);
    EXPECT_EQ(20, gw_port(0).g_wTxDisabled);
    for (int i = 0; i < 19; i++)
        ProcessVEXA();
    EXPECT_EQ(0x0008, gw_port(0).g_wPacket_Tx_Fifo4 & 0x0008);
    ProcessVEXA();
    EXPECT_EQ(0, gw_port(0).g_wPacket_Tx_Fifo4 & 0x0008);
    con(0, connect("10.10.10.2", 9000, 1, 2));
    EXPECT_EQ(0, gw_port(0).g_wPacket_Tx_Fifo4 & 0x0008);
    EXPECT_EQ(0x1400, gw_port(0).g_wPacket_Tx_Fifo4 & 0xFF00) << "packetization 20 ms";
    ASSERT_EQ("ok", ctl("dsp rx clear"));
    dis(0, streamOnly(1, 2));
    EXPECT_EQ(0x0008, gw_port(0).g_wPacket_Tx_Fifo4 & 0x0008);
    EXPECT_EQ(0, gw_port(0).g_wPacket_Rx_Fifo5 & 0x8000) << "receive goes on";
    EXPECT_EQ("ok a:8001", lettered(rx()));
}

// Disconnect takes the stream's entries down and keeps the connection; the release from layer
// 3 destroys it on the next pass with every entry, SRTP context and the multicast relay.
TEST_F(Voice, DisconnectAndReleaseLeaveNoEntryAndNoConnection)
{
    con(0, connect("10.10.10.2", 9000, 1, 1, kSrtp));
    con(0, connect("10.10.10.2", 9000, 1, 2, kSrtp));
    con(1, connect("239.1.2.3", 7000, 1, 1, {}, false));
    EXPECT_EQ(5, entries()) << "RTP and RTCP both ways, RTP only from the group";
    EXPECT_EQ(3u, gw_port(0).g_SavedSrtp[0].useFlag);
    EXPECT_EQ("channels=2", channels());

    dis(0, streamOnly(1, 2));
    EXPECT_EQ(3, entries());
    dis(0, streamOnly(1, 1));
    EXPECT_EQ(1, entries());
    EXPECT_EQ(0u, gw_port(0).g_SavedSrtp[0].useFlag) << "a stream without directions has no SRTP context";
    EXPECT_EQ("channels=2", channels()) << "the connection stays";
    EXPECT_EQ(0, gw_port(0).g_uiConId);

    Gateway_Destroy_Channel(0);
    Gateway_Destroy_Channel(1);
    EXPECT_EQ("channels=2", channels()) << "not before the service pass";
    ASSERT_EQ("ok cleared", ctl("relay clear"));
    ProcessVEXA();
    EXPECT_EQ("channels=0", channels());
    EXPECT_EQ(0, entries());
    EXPECT_NE(std::string::npos, reqs().find(",4")) << "the multicast relay freed: " << reqs();
    EXPECT_EQ(-1, gw_port(0).g_uiConId);
    EXPECT_EQ(-1, gw_port(1).g_uiConId);
    EXPECT_EQ(0, gw_port(0).g_VoiceConnectedChan);
    EXPECT_EQ(0u, gw_port(0).g_dwDestChanIpAddr);
    EXPECT_EQ(0, gw_port(0).g_oDestroyLineValue);
    // the next pass has nothing left to do
    ASSERT_EQ("ok cleared", ctl("relay clear"));
    ASSERT_EQ("ok", ctl("dsp rx clear"));
    Gateway_Destroy_Channel(0);
    ProcessVEXA();
    EXPECT_EQ("ok count=0 codes=", reqs());
    EXPECT_EQ("ok", rx());
    EXPECT_EQ(0, gw_port(0).g_oDestroyLineValue);
}

// Connects that repeat, or name a coder or packet time the board does not know, go through as
// the main board ordered them; the release leaves nothing of them.
TEST_F(Voice, OddConnectsLeakNothingAfterRelease)
{
    struct Row {
        const char* name;
        std::vector<Bytes> connects;
    } rows[] = {
        {"twice in each direction",
         {connect("10.10.10.2", 9000, 1, 1), connect("10.10.10.2", 9000, 1, 1), connect("10.10.10.2", 9000, 1, 2),
          connect("10.10.10.2", 9000, 1, 2)}},
        {"unknown coder and packet time",
         {connect("10.10.10.2", 9000, 1, 1, {0x1B, 1, 99, 0x2C, 1, 255}),
          connect("10.10.10.2", 9000, 1, 2, {0x1B, 1, 99, 0x2C, 1, 255})}},
        {"stream 2 after stream 1", {connect("10.10.10.2", 9000, 1, 1), connect("10.10.10.2", 9000, 2, 2, kSrtp)}},
        {"IPsec on both directions",
         {connect("10.10.10.2", 9000, 1, 1, kIpsec), connect("10.10.10.2", 9000, 1, 2, kIpsec)}},
    };
    for (const Row& r : rows) {
        for (const Bytes& b : r.connects)
            con(2, b);
        EXPECT_EQ(2, gw_port(2).g_uiConId) << r.name;
        EXPECT_EQ("channels=1", channels()) << r.name;
        Gateway_Destroy_Channel(2);
        ProcessVEXA();
        EXPECT_EQ("channels=0", channels()) << r.name;
        EXPECT_EQ(0, entries()) << r.name;
        EXPECT_EQ(0u, gw_port(2).g_SavedSrtp[0].useFlag | gw_port(2).g_SavedSrtp[1].useFlag) << r.name;
        EXPECT_EQ(0u, gw_port(2).g_dwIPSecSPI_Rx[0].spi | gw_port(2).g_dwIPSecSPI_Tx[0].spi) << r.name;
        EXPECT_EQ(0xFF, gw_port(2).g_uSetCodecType) << r.name;
    }
}

// Connects that change nothing: no peer, a bad stream or direction, peer address or port 0
// (with a console line), a port switched to T.38.
TEST_F(Voice, RefusedConnectsLeaveNothing)
{
    struct Row {
        const char* name;
        u8 port;
        Bytes area;
        const char* line; // console line, empty for none
        u8 l3State;
        u8 t38;
    } rows[] = {
        {"no peer address", 0, {0x17, 2, 0x23, 0x28, 0x1A, 2, 1, 1}, "", 10, 0},
        {"no stream", 0, {0x02, 4, 10, 10, 10, 2, 0x17, 2, 0x23, 0x28}, "", 10, 0},
        {"stream 3", 0, connect("10.10.10.2", 9000, 3, 1), "", 10, 0},
        {"direction 3", 0, connect("10.10.10.2", 9000, 1, 3), "direction 3 refused", 10, 0},
        {"peer address 0", 0, connect("0.0.0.0", 9000, 1, 1), "peer address 0 port 9000 refused", 10, 0},
        {"peer port 0", 0, connect("10.10.10.2", 0, 1, 2), "peer address port 0 refused", 10, 0},
        {"no peer port", 0, {0x02, 4, 10, 10, 10, 2, 0x1A, 2, 1, 1}, "port 0 refused", 10, 0},
        {"a cut address", 0, {0x1A, 2, 1, 1, 0x02, 4, 10, 10}, "", 10, 0},
        {"port switched to T.38", 1, connect("10.10.10.2", 9000, 1, 1), "", 10, 1},
        {"port beyond the board", 9, connect("10.10.10.2", 9000, 1, 1), "", 10, 0},
    };
    for (const Row& r : rows) {
        ASSERT_EQ("ok cleared", ctl("relay clear"));
        ASSERT_EQ("ok", ctl("dsp rx clear"));
        u8 p = r.port < 8 ? r.port : 0;
        L3_NextState(p, r.l3State);
        gw_port(p).bAppSwitchToT38 = r.t38;
        std::string out = console([&] { con(r.port, r.area); });
        gw_port(p).bAppSwitchToT38 = 0;
        L3_NextState(p, 10);
        EXPECT_EQ("ok count=0 codes=", reqs()) << r.name;
        EXPECT_EQ("ok", rx()) << r.name;
        EXPECT_EQ(-1, gw_port(p).g_uiConId) << r.name;
        EXPECT_EQ(0u, gw_port(p).g_dwDestChanIpAddr) << r.name;
        EXPECT_EQ(0, gw_port(p).g_VoiceConnectedChan) << r.name;
        if (*r.line)
            EXPECT_NE(std::string::npos, out.find(r.line)) << r.name << ": " << out;
        else
            EXPECT_EQ(std::string::npos, out.find("refused")) << r.name << ": " << out;
    }
    // a disconnect with a bad stream or direction, or of a port without a connection, is harmless
    dis(0, {0x1A, 2, 3, 1});
    dis(0, {0x1A, 2, 1, 7});
    dis(0, streamOnly(1, 1));
    EXPECT_EQ(-1, gw_port(0).g_uiConId);
    EXPECT_EQ("ok", rx());
}

// The main board may connect a port's media before or without an ISDN call: the connect is
// built as with a call, and the disconnects free what it built (relay entries, SRTP contexts,
// IPsec associations); the port's release then destroys the connection.
TEST_F(Voice, ConnectWithoutACallIsBuiltAndFreedByTheDisconnects)
{
    L3_NextState(0, 0);
    L3_NextState(1, 0);
    con(0, connect("10.10.10.2", 9000, 1, 1, kSrtp));
    con(0, connect("10.10.10.2", 9000, 1, 2, kSrtp));
    con(1, connect("10.10.10.2", 9200, 1, 1, kIpsec));
    EXPECT_EQ(0, gw_port(0).g_uiConId);
    EXPECT_EQ(1, gw_port(1).g_uiConId);
    EXPECT_EQ(6, entries());
    EXPECT_EQ(3u, gw_port(0).g_SavedSrtp[0].useFlag);
    EXPECT_NE(0u, gw_port(1).g_dwIPSecSPI_Rx[0].spi);
    std::string st = ctl("relay stat");
    EXPECT_NE(std::string::npos, st.find(" sas=2 srtp=2 ")) << st;

    dis(0, streamOnly(1, 1));
    dis(0, streamOnly(1, 2));
    dis(1, streamOnly(1, 1));
    EXPECT_EQ(0, entries());
    EXPECT_EQ(0u, gw_port(0).g_SavedSrtp[0].useFlag);
    EXPECT_EQ(0u, gw_port(1).g_dwIPSecSPI_Rx[0].spi);
    st = ctl("relay stat");
    EXPECT_NE(std::string::npos, st.find(" entries=0 sas=0 srtp=0 ")) << st;
    EXPECT_EQ("channels=2", channels()) << "the connections stay until the release";

    Gateway_Destroy_Channel(0);
    Gateway_Destroy_Channel(1);
    ProcessVEXA();
    EXPECT_EQ("channels=0", channels());
    EXPECT_EQ(-1, gw_port(0).g_uiConId);
    EXPECT_EQ(-1, gw_port(1).g_uiConId);
}

// SRTP asked for with a key element 0x55: one shorter than key and salt still decrypts and
// protects the stream; one that does not decrypt (not whole cipher blocks) refuses the
// connect with a line rather than letting the stream run in the clear.
TEST_F(Voice, SrtpKeyElementThatDoesNotDecryptRefusesTheConnect)
{
    struct Row {
        const char* name;
        u8 keyLen;
        bool refused;
    } rows[] = {
        {"one block", 8, false},
        {"two blocks", 16, false},
        {"23 bytes", 23, true},
        {"5 bytes", 5, true},
    };
    for (const Row& r : rows) {
        Bytes extra = kSrtp;
        extra.push_back(0x55);
        extra.push_back(r.keyLen);
        for (u8 i = 0; i < r.keyLen; i++)
            extra.push_back((u8)(0xA0 + i));
        ASSERT_EQ("ok cleared", ctl("relay clear"));
        ASSERT_EQ("ok", ctl("dsp rx clear"));
        std::string out = console([&] { con(3, connect("10.10.10.2", 9300, 1, 1, extra)); });
        std::string codes = reqs();
        if (r.refused) {
            EXPECT_NE(std::string::npos, out.find("SRTP key element not readable, refused")) << r.name << ": " << out;
            EXPECT_EQ(std::string::npos, codes.find(",5")) << r.name << ": no relay entry " << codes;
            EXPECT_EQ(std::string::npos, codes.find("201")) << r.name << ": " << codes;
            EXPECT_EQ(-1, gw_port(3).g_uiConId) << r.name;
            EXPECT_EQ(0u, gw_port(3).g_dwDestChanIpAddr) << r.name;
            EXPECT_EQ(0, entries()) << r.name;
            EXPECT_EQ("ok", rx()) << r.name;
        } else {
            EXPECT_EQ(std::string::npos, out.find("refused")) << r.name << ": " << out;
            EXPECT_NE(std::string::npos, codes.find("201")) << r.name << ": " << codes;
            EXPECT_EQ(1u, gw_port(3).g_SavedSrtp[0].useFlag) << r.name;
            EXPECT_EQ(2, entries()) << r.name;
            Vdsp_Destroy_Channel(3);
        }
    }
}

// A failed destroy is counted; the fourth in a row stops the watchdog pulse and waits for the
// restart; a destroy that works in between starts the count again.
TEST_F(Voice, FourFailedDestroysInARowStopThePulse)
{
    ASSERT_EQ("ok", ctl("dsp status 0x11 5"));
    for (u8 p = 0; p < 3; p++) {
        ASSERT_EQ(0, Vdsp_Create_Channel(p));
        EXPECT_NE(0, Vdsp_Destroy_Channel(p));
        EXPECT_EQ(p + 1, g_oDestroyErrCnt);
        EXPECT_EQ(-1, gw_port(p).g_uiConId) << "the port is reset all the same";
    }
    ASSERT_EQ("ok", ctl("dsp status 0x11 off"));
    ASSERT_EQ(0, Vdsp_Create_Channel(3));
    EXPECT_EQ(0, Vdsp_Destroy_Channel(3));
    EXPECT_EQ(0, g_oDestroyErrCnt);
    ASSERT_EQ("ok", ctl("dsp status 0x11 5"));
    for (u8 p = 3; p < 7; p++) {
        ASSERT_EQ(0, Vdsp_Create_Channel(p));
        Vdsp_Destroy_Channel(p);
        EXPECT_EQ(p == 6 ? 1 : 0, g_restartWaits) << (int)p;
        EXPECT_EQ(p == 6 ? 0 : 1, g_bWatchdog) << (int)p;
    }
    EXPECT_EQ(6, gw_port(6).g_uiConId) << "the fourth failure records nothing";
    ASSERT_EQ("ok", ctl("dsp status 0x11 off"));
    // the library still holds what the DSP refused to destroy: the port takes it again
    EXPECT_EQ(VDSP_ERR_INVALID_CONNID, VDSP_CreateConnection(0, 0, VDSP_CHNL_VOIP, 0, 0, nullptr, nullptr));
    Vdsp_Create_Channel(0);
    EXPECT_EQ(0, gw_port(0).g_uiConId);
    gw_port(0).g_uiConId = -1;
    gw_port(6).g_uiConId = -1;
    // a destroy of a port without a connection is no failure
    g_oDestroyErrCnt = 0;
    EXPECT_EQ(0, Vdsp_Destroy_Channel(5));
    EXPECT_EQ(0, g_oDestroyErrCnt);
    restartDsp(); // the model dropped the channels the library kept
    for (u8 p = 0; p < 7; p++) {
        EXPECT_EQ(0, Vdsp_Create_Channel(p)) << (int)p;
        EXPECT_EQ(0, Vdsp_Destroy_Channel(p)) << (int)p;
    }
    EXPECT_EQ("channels=0", channels());
}

// With the console's debug redirection on for the port, a new connection gets the
// redirection commands and its destroy takes them back.
TEST_F(Voice, RedirectionFollowsTheConnection)
{
    gw_port(3).g_udtrace = 1;
    ASSERT_EQ(0, Vdsp_Create_Channel(3));
    gw_port(3).g_udtrace = 0;
    EXPECT_EQ(1, gw_port(3).g_udsetch);
    // voice off, the redirection at device level, TDM (0e01, 0e00) and packet redirection
    // (0803, 0802), the debug words, the diagnostic report, voice open; then rows 69 and 70
    EXPECT_EQ("ok ffff:0010,0001 a:8001,8000,8090,8005,805b,8002,8092,8000,0e01,0e00,0803,0802,1010,1011,1012,00fb,"
              "8000,8034,8021",
              lettered(rx()));
    ASSERT_EQ("ok", ctl("dsp rx clear"));
    EXPECT_EQ(0, Vdsp_Destroy_Channel(3));
    EXPECT_EQ(0, gw_port(3).g_udsetch);
    EXPECT_EQ("ok a:0e01,0e00,0803,0802,1010,1011,1012,00fb,8001,8000 ffff:0011", lettered(rx()));
}

// A transmit connect without the peer's MAC asks it by ARP in the board's subnet and takes
// the router's when that fails or the peer is elsewhere; a group's MAC comes from its address.
TEST_F(Voice, TransmitPeerMacByArpOrTheRouter)
{
    const u8 router[7] = {0x02, 0x52, 0x4F, 0x55, 0x54, 0x45, 0};
    memcpy(g_oRouterMacAddr, router, sizeof router);
    struct Row {
        const char* name;
        const char* peer;
        const char* line; // console line
    } rows[] = {
        {"in the subnet, nobody answers", "10.10.10.77", " Fail gethwaddress1"},
        {"elsewhere", "192.168.5.5", ""},
    };
    u8 port = 0;
    for (const Row& r : rows) {
        ASSERT_EQ("ok cleared", ctl("relay clear"));
        testing::internal::CaptureStdout();
        con(port, connect(r.peer, 9000, 1, 2, {}, false));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string::npos, out.find(r.line)) << r.name << ": " << out;
        std::string add = ctl("relay req 1");
        EXPECT_NE(std::string::npos, add.find("02524f555445")) << r.name << ": " << add;
        EXPECT_EQ(0, memcmp(gw_port(port).g_oDestMacAddress, router, 6)) << r.name;
        EXPECT_EQ(1, g_bWatchdog) << "the watchdog is on again";
        port++;
    }
    memset(g_oRouterMacAddr, 0, sizeof g_oRouterMacAddr);
}
