// Two fax calls at once through the board's DSP model, driven by the application's own
// switch-over: ports 2 and 3 hold voice connections whose time slots hear each other (as the
// two ends of a call across the board would); a V.21 fax tone command on each switches both
// to T.38, their set-up threads point them at the relay's DSP side and are joined, and a page
// sent by a T.38 terminal behind port 2 arrives whole at a T.38 terminal behind port 3,
// through both ports' T.38 gateways and the audio between them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "gateway/gw_dsp_callbacks.h"
#include "gateway/gw_fax.h"
#include "gateway/gw_port_state.h"
#include "gateway/gw_relay.h"
#include "gateway/gw_startup.h"
#include "gateway/ipkts.h"
#include "isdn/layer3.h"
#include "platform/board_state.h"
#include "sim/dsp/dsp_fax_page.h"
#include "sim/dsp/dsp_t38_term.h"
#include "sim/sim_test_board.h"
#include "vdsp/dmgr.h"
#include "vdsp/ut_log.h"
#include "vdsp/vdsp_api.h"
#include "vdsp/vdsp_api_media.h"

namespace {

// Takes a fax tone on two ports through to a page delivered at the far side. Fax_Tone_Control
// starts each switch-over, the ports raise g_FaxIPUDPFlag when their set-up is finished, and
// General_Gateway_SetFaxIPUDP then completes the step; event codes sent on the way are gathered in
// g_events. Two T.38 terminals next take the relay's addresses and exchange the page with the DSP
// model while Capture records their packets for tshark. The fixture must have the connections, the
// looped time slots and the replaced event sender in place before the first tone command.
SimTestBoard* g_board = nullptr;
std::vector<u8> g_events;
pthread_mutex_t g_evLock = PTHREAD_MUTEX_INITIALIZER;

// Replaces the fax code's event sender and keeps the code of one-byte events, ignoring other
// lengths. The lock allows calls from more than one thread.
void event(u32, u8, u16 length, const u8* data, const char*)
{
    pthread_mutex_lock(&g_evLock);
    if (length == 1)
        g_events.push_back(data[0]);
    pthread_mutex_unlock(&g_evLock);
}

constexpr u32 kRelay = 0x10000001, kDsp = 0x10000002;
// Indexed by port minus 2, in host byte order.
const u16 kOwnPort[2] = {9002, 9004}; // the ports' own RTP ports (the DSP's receive ports)

class FaxBoard : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const char* iso = getenv("VEXA_ISOLATED");
        ASSERT_TRUE(iso && std::strcmp(iso, "1") == 0) << "run through cmake/isolate.sh";
        // The parts are chained, so one failure fails the whole command. Adding an address that
        // already exists is an error, so this needs a fresh network namespace, whereas the eth1
        // pair is created only if missing.
        ASSERT_EQ(0, system("ip link set lo up && ip addr add 16.0.0.1/32 dev lo && ip addr add 16.0.0.2/32 dev lo"
                            " && (ip link show eth1 >/dev/null 2>&1 || ip link add eth1 type veth peer name dsp0)"));
        g_board = new SimTestBoard();
        ASSERT_TRUE(g_board->up());
    }
    static void TearDownTestSuite()
    {
        delete g_board;
        g_board = nullptr;
    }
    void SetUp() override
    {
        // The whole table is saved and one entry replaced; the other functions stay the real ones,
        // and TearDown restores the copy.
        saved_ = g_faxLib;
        g_faxLib.sendEvent = event;
        GW_SetBoardSize(4);
        GW_ResetPortState(GW_MAX_PORTS);
        if (!pstTree_g)
            pstTree_g = UT_CreateAVLTree();
        sev_ = aucSeverity_g[UT_MOD_APP];
        aucSeverity_g[UT_MOD_APP] = 6;
        g_T38Enable = 1;
        g_uConnectPort = 1;
        ASSERT_EQ(0, VDSP_Init());
        ASSERT_EQ(0, VDSP_OpenDevice(0, nullptr));
        const u8 dsp[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E}, relay[6] = {0, 0, 0, 0, 0, 1};
        VdspIpAddrInfo ip{};
        ip.count = 1;
        ip.addrs[0] = inet_addr("10.10.10.253");
        ASSERT_EQ(0, VDSP_SetEthMac(0, VCORE_LEVEL_DEVICE, dsp, relay, nullptr));
        ASSERT_EQ(0, VDSP_SetDeviceIPAddr(0, &ip, nullptr));
        g_dwLocalIpAddr = inet_addr("10.10.10.253");
        for (u8 i = 0; i < 2; i++) {
            u8 port = (u8)(2 + i);
            // slots 2 and 3: no line uses them
            ASSERT_EQ(0, VDSP_CreateConnection(0, port, VDSP_CHNL_VOIP, (u16)(2 + i), 0, nullptr, nullptr));
            gw_port(port).g_uiConId = port;
            // Kept in network byte order in the port state, unlike kOwnPort.
            gw_port(port).g_wLocalRTPPort[0] = htons(kOwnPort[i]);
            l3cb[port].state = 10;
        }
        // What the model plays into slot 2 is heard on slot 3 and the other way round. Without
        // this the two T.38 gateways could not hear each other's modem signals.
        ASSERT_EQ("ok slot 2 to 3 and back", g_board->ctl("dsp tdmloop 2 3 both"));
    }
    void TearDown() override
    {
        g_board->ctl("dsp tdmloop off");
        for (u8 port : {2, 3}) {
            VDSP_DestroyConnection(port, nullptr);
            l3cb[port].state = 0;
            gw_port(port).g_uiConId = -1;
        }
        VDSP_Close();
        aucSeverity_g[UT_MOD_APP] = sev_;
        g_faxLib = saved_;
    }
    // Looks every 10 ms, 100 times per second of the limit, so 20 seconds are 2000 rounds. The
    // last look after the loop catches a condition that came true during the final sleep.
    static bool waitFor(bool (*pred)(), int seconds)
    {
        for (int i = 0; i < seconds * 100; i++) {
            if (pred())
                return true;
            usleep(10000);
        }
        return pred();
    }
    GwFaxLib saved_{};
    u8 sev_ = 6;
};

// The UDP frames to or from the relay side's ports, as they cross lo (each once).
class Capture {
public:
    // If the raw socket cannot be opened, no thread is started and ok() returns false. The two
    // ports are compared in host byte order.
    Capture(u16 a, u16 b) : a_(a), b_(b)
    {
        fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (fd_ >= 0)
            th_ = std::thread([this] { run(); });
    }
    ~Capture() { stop(); }
    bool ok() const { return fd_ >= 0; }
    // The thread is joined before its descriptor is closed, so it does not poll a closed one.
    // Calling this again, as the destructor does, finds nothing to join or close. The frame list
    // has no lock, so count() and write() are for use after this.
    void stop()
    {
        stop_ = true;
        if (th_.joinable())
            th_.join();
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    // A pcap file of what was captured (Ethernet frames).
    bool write(const std::string& path) const
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f)
            return false;
        // The pcap file header in host byte order: the magic number, version 2.4 (major in the low
        // half, which comes first on a little-endian machine), two zero words, the largest packet
        // length, and link type 1 for Ethernet.
        u32 hdr[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
        std::fwrite(hdr, 4, 6, f);
        for (const auto& fr : frames_) {
            // Timestamps are left at zero; the captured and the original length are equal, as
            // frames are written as received.
            u32 rec[4] = {0, 0, (u32)fr.size(), (u32)fr.size()};
            std::fwrite(rec, 4, 4, f);
            std::fwrite(fr.data(), 1, fr.size(), f);
        }
        std::fclose(f);
        return true;
    }
    size_t count() const { return frames_.size(); }

private:
    void run()
    {
        u8 buf[2048];
        // The frame limit bounds the memory used, and the 100 ms poll bounds how long stop() waits
        // for the thread.
        while (!stop_.load() && frames_.size() < 20000) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            sockaddr_ll from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, (sockaddr*)&from, &fl);
            // 42 bytes are 14 of Ethernet, 20 of IPv4 and 8 of UDP; a failed receive gives -1 and
            // is skipped by the same test. Bytes 12 and 13 must be 08 00 for IPv4, and byte 23,
            // the protocol field at 14 + 9, must be 17 for UDP. Loopback shows a packet once going
            // out and once coming in, so the outgoing copy is dropped.
            if (n < 42 || from.sll_pkttype == PACKET_OUTGOING || buf[12] != 8 || buf[13] != 0 || buf[23] != 17)
                continue;
            // The ports follow a 20-byte IPv4 header without options, high byte first: 0x23 and
            // 0x2A give 0x232A, which is 9002.
            u16 sp = (u16)(buf[34] << 8 | buf[35]), dp = (u16)(buf[36] << 8 | buf[37]);
            if (sp == a_ || dp == a_ || sp == b_ || dp == b_)
                frames_.emplace_back(buf, buf + n);
        }
    }
    u16 a_, b_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread th_;
    std::vector<std::vector<u8>> frames_;
};

// Returns what the command prints, or an empty string if it cannot be started, which then fails
// the comparison with a count.
std::string run(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char b[512];
    while (fgets(b, sizeof b, p))
        out += b;
    pclose(p);
    return out;
}

// Returns an empty string on failure, which the caller checks.
std::string tmpDir()
{
    char t[] = "/tmp/vexa-fax-XXXXXX";
    return mkdtemp(t) ? std::string(t) : std::string();
}

} // namespace

TEST_F(FaxBoard, TwoPortsSwitchToT38AndCarryAPageBetweenThem)
{
    testing::internal::CaptureStdout();
    for (u8 port : {2, 3}) {
        u8 code = eLOCAL_V21;
        Fax_Tone_Control(port, &code, 1);
    }
    // both switch-overs complete, their set-up threads enable the fax connections and are
    // joined by the service pass's step
    ASSERT_TRUE(
        waitFor([] { return gw_port(2).g_FaxIPUDPFlag.load() == 1 && gw_port(3).g_FaxIPUDPFlag.load() == 1; }, 20));
    // No service pass runs in this test, so its step is called by hand once both flags are up; it
    // puts them back to 0.
    General_Gateway_SetFaxIPUDP(2);
    General_Gateway_SetFaxIPUDP(3);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, gw_port(2).g_FaxIPUDPFlag.load());
    EXPECT_EQ(0, gw_port(3).g_FaxIPUDPFlag.load());
    EXPECT_NE(std::string::npos, out.find("Enabled Connection: 2")) << out;
    EXPECT_NE(std::string::npos, out.find("Enabled Connection: 3")) << out;
    // Compares the whole list, so a missing, repeated or additional one-byte event on either port
    // fails.
    EXPECT_EQ((std::vector<u8>{GW_FAX_SWITCHED, GW_FAX_SWITCHED}), g_events);
    for (u8 port : {2, 3}) {
        VdspChannel* c = DMGR_GetConnection(port);
        ASSERT_NE(nullptr, c);
        EXPECT_EQ(VDSP_CHNL_FOIP, c->channelType);
        // The model knows the connection by the DSP's channel number, not by the port number.
        std::string conn = g_board->ctl("dsp conn " + std::to_string(c->mspChannel));
        char want[64];
        snprintf(want, sizeof want, "port=%u dest=%u", kOwnPort[port - 2], csp_getRelayPort(port, 0, 0));
        EXPECT_NE(std::string::npos, conn.find(want)) << conn;
        EXPECT_NE(std::string::npos, conn.find(" 8003=2300,ff,0")) << "the fax options as sent: " << conn;
    }

    std::string dir = tmpDir();
    ASSERT_FALSE(dir.empty());
    const std::string sent = dir + "/sent.tif", received = dir + "/received.tif";
    DspFaxRows page = dsp_fax_test_page(200);
    ASSERT_TRUE(dsp_fax_write_page(sent, page));
    DspT38TermOptions a, b;
    a.calling = true;
    a.txFile = sent;
    a.localIp = kRelay;
    // Each terminal sits where the relay would be for its port: it receives on the relay port the
    // DSP was told to send to, and sends to the port's own receive port, 9002 here and 9004 for
    // the other.
    a.localPort = csp_getRelayPort(2, 0, 0);
    a.peerIp = kDsp;
    a.peerPort = kOwnPort[0];
    b.rxFile = received;
    b.localIp = kRelay;
    b.localPort = csp_getRelayPort(3, 0, 0);
    b.peerIp = kDsp;
    b.peerPort = kOwnPort[1];
    // Started before the terminals, so that their first packets are captured too.
    Capture cap(a.localPort, b.localPort);
    ASSERT_TRUE(cap.ok());
    DspT38Term from(a), to(b);
    std::string why;
    // The receiving end is started first, so it is listening when the sender begins.
    ASSERT_TRUE(to.start(why)) << why;
    ASSERT_TRUE(from.start(why)) << why;
    // The receiver gets the long limit for the whole transfer; once it is done the sender should
    // have little left to do.
    EXPECT_TRUE(to.wait(90));
    EXPECT_TRUE(from.wait(10));
    from.stop();
    to.stop();
    cap.stop();
    EXPECT_EQ(0, to.result()) << "T.30 completion code";
    EXPECT_EQ(0, from.result()) << "T.30 completion code";
    EXPECT_EQ(1, to.pages());
    EXPECT_EQ(0u, to.malformed());
    EXPECT_EQ(0u, from.malformed());
    DspFaxRows got = dsp_fax_read_page(received);
    EXPECT_EQ(page, got) << "the page as it was sent";

    // tshark takes every packet on both ports for T.38 over UDPTL, none malformed
    const std::string pcap = dir + "/t38.pcap";
    ASSERT_TRUE(cap.write(pcap));
    EXPECT_GT(cap.count(), 50u);
    std::string decode = "tshark -n -r " + pcap + " -d udp.port==" + std::to_string(a.localPort) +
                         ",t38 -d udp.port==" + std::to_string(b.localPort) + ",t38";
    // These ports are not known to tshark as T.38, hence the decode options. Each matching packet
    // prints one line, so the line count must equal the number of captured frames.
    EXPECT_EQ(std::to_string(cap.count()) + "\n", run(decode + " -Y t38 2>/dev/null | wc -l"));
    EXPECT_EQ("0\n", run(decode + " -Y _ws.malformed 2>/dev/null | wc -l"));
    // Packets addressed to the terminal's port come from the DSP side, so a count above zero shows
    // that traffic was not one-way.
    EXPECT_NE("0\n",
              run(decode + " -Y 't38 && udp.dstport == " + std::to_string(a.localPort) + "' 2>/dev/null | wc -l"))
        << "packets from the model";
    unlink(pcap.c_str());
    unlink(sent.c_str());
    unlink(received.c_str());
    // rmdir succeeds on an empty directory only, so the three files are removed first.
    rmdir(dir.c_str());
}

// The tone command still marks the port through bAppModeChange, but the model's receive report
// must read exactly as before and the channel must remain a voice channel.
TEST_F(FaxBoard, WithT38DisabledNothingReachesTheDsp)
{
    g_T38Enable = 0;
    std::string before = g_board->ctl("dsp rx");
    testing::internal::CaptureStdout();
    u8 code = eLOCAL_V21;
    Fax_Tone_Control(2, &code, 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(1, gw_port(2).bAppModeChange);
    EXPECT_EQ(before, g_board->ctl("dsp rx"));
    EXPECT_EQ(VDSP_CHNL_VOIP, DMGR_GetConnection(2)->channelType);
}
