// The S/T line end to end: a scripted network side on the line link against the chip model
// and the driver's layer 1 (activation, deactivation through the T_DR path, cable pulls),
// frames on the D channel both ways, and the line's capture as tshark reads it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "isacmod_board.h"
#include "sim/tdm_bus.h"

using namespace isacmod_test;

namespace {

// The network side of a line: one SOCK_SEQPACKET connection to the board's line socket.
class NtPeer {
public:
    explicit NtPeer(const std::string& path)
    {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        if (connect(fd_, (sockaddr*)&sa, sizeof sa) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~NtPeer() { pull(); }
    bool ok() const { return fd_ >= 0; }
    void pull()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    void send(std::vector<uint8_t> m) { ASSERT_EQ((ssize_t)m.size(), ::send(fd_, m.data(), m.size(), 0)); }
    void info(int i) { send({0x01, (uint8_t)i}); }
    void frame(uint8_t type, const std::vector<uint8_t>& f)
    {
        std::vector<uint8_t> m{type};
        m.insert(m.end(), f.begin(), f.end());
        send(m);
    }
    // The next message within ms; empty on time-out, {0xEE} when the board closed the line.
    std::vector<uint8_t> next(int ms = 3000)
    {
        pollfd p{fd_, POLLIN, 0};
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            sim_irq_run_until_idle(1000);
            if (poll(&p, 1, 1) == 1) {
                std::vector<uint8_t> b(4096);
                ssize_t n = recv(fd_, b.data(), b.size(), 0);
                if (n <= 0)
                    return {0xEE};
                b.resize((size_t)n);
                return b;
            }
            if (std::chrono::steady_clock::now() > end)
                return {};
        }
    }
    // Waits for the INFO the board's chip sends, skipping other messages.
    bool expectInfo(int i)
    {
        for (;;) {
            std::vector<uint8_t> m = next();
            if (m.empty() || m[0] == 0xEE)
                return false;
            if (m.size() == 2 && m[0] == 0x01) {
                if (m[1] == i)
                    return true;
                last_ = m[1];
            }
        }
    }
    int lastOther() const { return last_; }

private:
    int fd_ = -1;
    int last_ = -1;
};

uint8_t state(File& l) { return l.read(0xA3).bytes.at(1); }

std::vector<uint8_t> primitive(File& l)
{
    std::vector<uint8_t> p = l.read(0xA2).bytes;
    return p;
}

// Layer 1's activation request in F3, as the application makes it.
void requestActivation(File& l)
{
    l.setReg(0x21, 0x41);
    l.setReg(0x2E, 0x8E);
    l.write(0xA2, {3}); // F4
}

// The network activates the line: INFO 2 on the chip's INFO 0, INFO 4 on its INFO 3,
// until layer 1 is in F7.
void networkActivates(NtPeer& nt, File& l1)
{
    ASSERT_TRUE(nt.expectInfo(0));
    nt.info(2);
    ASSERT_TRUE(nt.expectInfo(3));
    nt.info(4);
    ASSERT_TRUE(pumpUntil([&] { return state(l1) == 6; }));
}

class LineTest : public ::testing::Test {
protected:
    LineTest() : b(11), g(kGpio), l1(kLineMajor[0]) { b.bringUp(g, {&l1}); }
    Board b;
    File g;
    File l1;
};

TEST_F(LineTest, ActivationAskedByTheTerminalThenDeactivationByTheNetwork)
{
    ASSERT_EQ(2, state(l1)); // F3
    NtPeer nt(b.linePath(0));
    ASSERT_TRUE(nt.ok());
    ASSERT_TRUE(nt.expectInfo(0)); // the chip's current INFO on connecting
    nt.info(0);

    // frames offered before activation are lost on the bus
    nt.frame(0x02, {0x02, 0x01, 0x7F});
    pumpFor(30);
    EXPECT_EQ(std::vector<uint8_t>({0xFF}), l1.read(0xA1).bytes);

    requestActivation(l1);
    ASSERT_TRUE(nt.expectInfo(1));
    nt.info(2);
    ASSERT_TRUE(nt.expectInfo(3));
    ASSERT_TRUE(pumpUntil([&] { return state(l1) == 5; })); // F6
    nt.info(4);
    ASSERT_TRUE(pumpUntil([&] { return state(l1) == 6; }));    // F7
    EXPECT_EQ(std::vector<uint8_t>({0, 0, 0}), primitive(l1)); // PH-AI
    EXPECT_EQ(std::vector<uint8_t>({0xFF}), primitive(l1));
    EXPECT_NE(std::string::npos, kernelLog().find("[DEV_state:F6->F7]\n\r"));
    EXPECT_NE(std::string::npos, kernelLog().find("DEV[#0],[Ec0-INFO 4],\n"));

    // D frames both ways now
    std::vector<uint8_t> ua{0x02, 0x01, 0x73};
    nt.frame(0x02, ua);
    Answer a;
    ASSERT_TRUE(pumpUntil([&] {
        a = l1.read(0xA1);
        return a.bytes.size() > 1;
    }));
    EXPECT_EQ(std::vector<uint8_t>({0, 3, 0xFE, 0x02, 0x01, 0x73}), a.bytes);
    std::vector<uint8_t> iframe = pattern(40, 3);
    ASSERT_EQ(0, l1.write(0xA1, frameCommand(iframe)));
    std::vector<uint8_t> m = nt.next();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(0x02, m[0]);
    EXPECT_EQ(iframe, std::vector<uint8_t>(m.begin() + 1, m.end()));

    // the network deactivates: the driver flags T_DR and stays in F7 until it expires
    nt.info(0);
    ASSERT_TRUE(nt.expectInfo(1)); // INFO 0, then the driver's AR8 asks for activation again
    ASSERT_TRUE(pumpUntil([&] { return l1.read(0xA5).bytes == std::vector<uint8_t>({0, 1, 0}); }));
    EXPECT_EQ(std::vector<uint8_t>({0, 0, 0}), l1.read(0xA5).bytes);
    EXPECT_EQ(6, state(l1));
    ASSERT_EQ(0, l1.write(0xA5, {}));
    EXPECT_EQ(2, state(l1));                                   // F3
    EXPECT_EQ(std::vector<uint8_t>({0, 2, 0}), primitive(l1)); // MPH-DI
    EXPECT_EQ(std::vector<uint8_t>({0, 1, 0}), primitive(l1)); // PH-DI
    ASSERT_TRUE(nt.expectInfo(0));

    // and frames are lost again
    ASSERT_EQ(0, l1.write(0xA1, frameCommand(pattern(5, 1))));
    m = nt.next(300);
    EXPECT_TRUE(m.empty() || m[0] != 0x02);
}

TEST_F(LineTest, NetworkStartsActivationAndTheCableIsPulled)
{
    {
        NtPeer nt(b.linePath(0));
        ASSERT_NO_FATAL_FAILURE(networkActivates(nt, l1));
        EXPECT_EQ(std::vector<uint8_t>({0, 0, 0}), primitive(l1));

        // one peer per line
        NtPeer second(b.linePath(0));
        ASSERT_TRUE(second.ok());
        EXPECT_EQ(std::vector<uint8_t>({0xEE}), second.next());

        // malformed messages are dropped and change nothing
        nt.send({0x01, 5});
        nt.send({0x09, 1, 2});
        nt.send({0x01});
        nt.frame(0x03, pattern(1505, 1));
        nt.send({}); // an empty message is no hang-up
        pumpFor(30);
        sim_linelink_status s;
        sim_linelink_get_status(sim_linelink_of_line(0), &s);
        EXPECT_EQ(5u, s.malformed);
        EXPECT_EQ(1, s.connected);
        EXPECT_EQ(1u, s.refused);
        EXPECT_EQ(6, state(l1));
    }
    // pulled: the chip hears INFO 0; layer 1 goes down only through T_DR
    ASSERT_TRUE(pumpUntil([&] { return l1.read(0xA5).bytes == std::vector<uint8_t>({0, 1, 0}); }));
    EXPECT_EQ(6, state(l1));
    ASSERT_EQ(0, l1.write(0xA5, {}));
    EXPECT_EQ(2, state(l1));
    EXPECT_EQ(std::vector<uint8_t>({0, 2, 0}), primitive(l1));
    EXPECT_EQ(std::vector<uint8_t>({0, 1, 0}), primitive(l1));

    // a deactivation that the network takes back: T_DR expiring afterwards does nothing
    NtPeer nt(b.linePath(0));
    ASSERT_NO_FATAL_FAILURE(networkActivates(nt, l1));
    nt.info(0);
    ASSERT_TRUE(nt.expectInfo(1));
    ASSERT_TRUE(pumpUntil([&] { return l1.read(0xA5).bytes.at(1) == 1; }));
    nt.info(2);
    ASSERT_TRUE(nt.expectInfo(3));
    nt.info(4);
    ASSERT_TRUE(pumpUntil([&] { return state(l1) == 6 && peb3086_of_line(0) && sim_irq_asserted(33) == 0; })) << [&] {
        peb3086_status st{};
        peb3086_get_status(peb3086_of_line(0), &st);
        return "state " + std::to_string(state(l1)) + ", interrupt " + std::to_string(sim_irq_asserted(33)) +
               ", chip tx " + std::to_string(st.tx_info) + " rx " + std::to_string(st.rx_info) + " indication " +
               std::to_string(st.indication) + "\n" + kernelLog();
    }();
    ASSERT_EQ(0, l1.write(0xA5, {}));
    EXPECT_EQ(6, state(l1));
}

// INFO 4's indication arriving while the driver serves another interrupt, right after its
// read of ISTA (no C/I change yet): a read of CIR0 in that pass would take the change unseen;
// the change must stay pending for the next pass, so that layer 1 still reaches F7.
TEST_F(LineTest, IndicationChangedBetweenTheInterruptReadsIsTaken)
{
    NtPeer nt(b.linePath(0));
    ASSERT_TRUE(nt.expectInfo(0));
    nt.info(2);
    ASSERT_TRUE(nt.expectInfo(3));
    ASSERT_TRUE(pumpUntil([&] { return state(l1) == 5; })); // F6
    peb3086_indication_after_read(peb3086_of_line(0), 0x60 /* ISTA */, 0xC /* AI8 */);
    peb3086_raise_causes(peb3086_of_line(0), 0, 0x10); // a D-channel cause: transmit pool ready
    EXPECT_TRUE(pumpUntil([&] { return state(l1) == 6; })) << kernelLog();
}

TEST_F(LineTest, CaptureDecodesAsLapdWithDirections)
{
    std::string pcap = b.root() + "/line1.pcapng";
    ASSERT_EQ(0, sim_linelink_capture(sim_linelink_of_line(0), pcap.c_str()));
    NtPeer nt(b.linePath(0));
    ASSERT_NO_FATAL_FAILURE(networkActivates(nt, l1));

    // SABME from the board (SAPI 0, TEI 0, command), UA from the network
    ASSERT_EQ(0, l1.write(0xA1, frameCommand({0x00, 0x01, 0x7F})));
    std::vector<uint8_t> m = nt.next();
    ASSERT_EQ(std::vector<uint8_t>({0x02, 0x00, 0x01, 0x7F}), m);
    nt.frame(0x02, {0x02, 0x01, 0x73});
    ASSERT_TRUE(pumpUntil([&] { return l1.read(0xA1).bytes.size() > 1; }));
    ASSERT_EQ(0, sim_linelink_capture(sim_linelink_of_line(0), nullptr));

    std::string out = b.root() + "/tshark.txt";
    std::string cmd = "tshark -r '" + pcap +
                      "' -T fields -e frame.packet_flags_direction -e lapd.sapi -e lapd.tei "
                      "-e lapd.cr -e _ws.col.Info > '" +
                      out + "' 2>/dev/null";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    std::ifstream f(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);)
        lines.push_back(line);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(0u, lines[0].find("0x00000002\t0\t0\t")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("SABME")) << lines[0];
    EXPECT_EQ(0u, lines[1].find("0x00000001\t0\t0\t")) << lines[1];
    EXPECT_NE(std::string::npos, lines[1].find("UA")) << lines[1];
}

// Two network frames back to back (an RR and an identity remove right behind it): the
// second comes in after the first has been read out and released, while the chip has no
// other work; both reach the receive ring, each time.
TEST_F(LineTest, FramesBackToBackAllReachTheRing)
{
    NtPeer nt(b.linePath(0));
    ASSERT_NO_FATAL_FAILURE(networkActivates(nt, l1));
    EXPECT_EQ(std::vector<uint8_t>({0, 0, 0}), primitive(l1));
    const std::vector<uint8_t> rr{0x02, 0x81, 0x01, 0x03};
    const std::vector<uint8_t> remove{0xFE, 0xFF, 0x03, 0x0F, 0x00, 0x00, 0x06, 0x81};
    for (int round = 0; round < 20; ++round) {
        nt.frame(0x02, rr);
        nt.frame(0x02, remove);
        std::vector<std::vector<uint8_t>> got;
        // The interrupt is served as soon as it is raised, as on the board.
        pumpUntil([&] {
            Answer a = l1.read(0xA1);
            if (a.bytes.size() > 3)
                got.emplace_back(a.bytes.begin() + 3, a.bytes.end());
            return got.size() >= 2;
        });
        ASSERT_EQ(2u, got.size()) << "round " << round;
        EXPECT_EQ(rr, got[0]);
        EXPECT_EQ(remove, got[1]);
    }
}

// The B-channel controller carries frames on the B channel it is switched to.
TEST(LineB, FramesOnTheSelectedBChannel)
{
    Board b(11);
    File g(kGpio);
    File l1(kLineMajor[0]);
    b.bringUp(g, {&l1}, true); // controller on B1
    NtPeer nt(b.linePath(0));
    ASSERT_NO_FATAL_FAILURE(networkActivates(nt, l1));

    std::vector<uint8_t> up = pattern(300, 5);
    nt.frame(0x04, pattern(20, 1)); // B2: not listened to
    nt.frame(0x03, up);
    Answer a;
    ASSERT_TRUE(pumpUntil([&] {
        a = l1.read(0xA4);
        return a.bytes.size() > 2;
    }));
    ASSERT_EQ(303u, a.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>({1, 44, 0xFE}), std::vector<uint8_t>(a.bytes.begin(), a.bytes.begin() + 3));
    EXPECT_TRUE(std::equal(up.begin(), up.end(), a.bytes.begin() + 3));
    pumpFor(30);
    EXPECT_EQ(std::vector<uint8_t>({0xFF, 0xFF}), l1.read(0xA4).bytes);

    std::vector<uint8_t> down = pattern(100, 9);
    ASSERT_EQ(0, l1.write(0xA3, frameCommand(down)));
    std::vector<uint8_t> m;
    do {
        m = nt.next();
    } while (!m.empty() && m[0] == 0x01);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(0x03, m[0]);
    EXPECT_EQ(down, std::vector<uint8_t>(m.begin() + 1, m.end()));
}

// A B channel is in voice use when the HDLC controller is on the other channel and the
// network sent transparent octets on it; the octets meet the DSP at the channel's time slot.
TEST(LineB, TransparentOctetsOnTheChannelWithoutTheHdlcController)
{
    Board b(11);
    File g(kGpio);
    File l1(kLineMajor[0]);
    b.bringUp(g, {&l1}, true); // controller on B1
    NtPeer nt(b.linePath(0));
    ASSERT_NO_FATAL_FAILURE(networkActivates(nt, l1));
    peb3086* chip = peb3086_of_line(0);
    tdm_bus_power_up();

    nt.frame(0x05, pattern(80, 1));   // B1 carries HDLC: dropped
    nt.frame(0x06, pattern(80, 2));   // B2: slot 1
    nt.frame(0x06, pattern(1025, 3)); // longer than a transparent message may be: dropped
    peb3086_status st{};
    ASSERT_TRUE(pumpUntil([&] {
        peb3086_get_status(chip, &st);
        return st.voice_rx == 80 && st.voice_dropped == 2;
    }));
    EXPECT_EQ(0, st.voice[0]);
    EXPECT_EQ(1, st.voice[1]);
    std::vector<uint8_t> heard(100);
    ASSERT_EQ(80u, tdm_bus_dsp_read(1, heard.data(), heard.size()));
    heard.resize(80);
    EXPECT_EQ(pattern(80, 2), heard);

    // One block: what the DSP wrote on slot 1, then silence where it wrote nothing.
    std::vector<uint8_t> said = pattern(80, 7);
    tdm_bus_dsp_write(1, said.data(), said.size());
    for (int block = 0; block < 2; block++) {
        tdm_bus_run_block((uint64_t)block);
        std::vector<uint8_t> m;
        do {
            m = nt.next();
        } while (!m.empty() && m[0] != 0x06);
        ASSERT_EQ(81u, m.size()) << block;
        std::vector<uint8_t> want = block == 0 ? said : std::vector<uint8_t>(80, 0xD5);
        EXPECT_EQ(want, std::vector<uint8_t>(m.begin() + 1, m.end())) << block;
    }
    EXPECT_EQ(0, st.voice[0]);
}

// Line 1 brought up with both B channels free for voice (no HDLC controller on them),
// before the network side plugs in.
struct VoiceLineUp {
    Board b{11};
    File g{kGpio};
    File l1{kLineMajor[0]};
    VoiceLineUp() { b.bringUp(g, {&l1}); }
};

// ... and the network side has activated it.
class LineVoice : public ::testing::Test, protected VoiceLineUp {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(networkActivates(nt, l1));
        chip = peb3086_of_line(0);
    }
    NtPeer nt{b.linePath(0)};
    peb3086* chip = nullptr;
};

// Both B channels in voice use: one block sends each channel's chunk, B1 before B2; an empty
// message is dropped; messages sent back to back, an oversized one among them, with the
// cable pulled right behind them, all arrive in order before the line goes down.
TEST_F(LineVoice, BothChannelsBackToBackAndTheCablePulledBehind)
{
    sim_linelink_status before{};
    sim_linelink_get_status(sim_linelink_of_line(0), &before);
    tdm_bus_power_up();

    // One block the DSP said on both slots, sent while both channels are in voice use.
    nt.frame(0x05, pattern(1, 0));
    nt.frame(0x06, pattern(1, 0));
    peb3086_status st{};
    ASSERT_TRUE(pumpUntil([&] {
        peb3086_get_status(chip, &st);
        return st.voice[0] && st.voice[1];
    }));
    uint8_t scrap[TDM_QUEUE];
    tdm_bus_dsp_read(0, scrap, sizeof scrap);
    tdm_bus_dsp_read(1, scrap, sizeof scrap);
    std::vector<uint8_t> s1 = pattern(80, 11), s2 = pattern(80, 12);
    tdm_bus_dsp_write(0, s1.data(), s1.size());
    tdm_bus_dsp_write(1, s2.data(), s2.size());
    tdm_bus_run_block(0);
    std::vector<std::vector<uint8_t>> said;
    while (said.size() < 2) {
        std::vector<uint8_t> m = nt.next();
        ASSERT_FALSE(m.empty());
        if (m[0] == 0x05 || m[0] == 0x06)
            said.push_back(m);
    }
    std::vector<uint8_t> want1{0x05}, want2{0x06};
    want1.insert(want1.end(), s1.begin(), s1.end());
    want2.insert(want2.end(), s2.begin(), s2.end());
    EXPECT_EQ(want1, said[0]);
    EXPECT_EQ(want2, said[1]);

    // An empty message is not a pulled cable while the peer is there.
    nt.send({});
    sim_linelink_status ls{};
    ASSERT_TRUE(pumpUntil([&] {
        sim_linelink_get_status(sim_linelink_of_line(0), &ls);
        return ls.malformed == before.malformed + 1;
    }));
    EXPECT_TRUE(ls.connected);

    std::vector<uint8_t> sent1, sent2;
    for (int i = 0; i < 40; i++) {
        std::vector<uint8_t> c1 = pattern(80, (uint8_t)(2 * i + 1)), c2 = pattern(37 + i, (uint8_t)(2 * i + 2));
        nt.frame(0x05, c1);
        nt.frame(0x06, c2);
        sent1.insert(sent1.end(), c1.begin(), c1.end());
        sent2.insert(sent2.end(), c2.begin(), c2.end());
        if (i == 20)
            nt.frame(0x02, pattern(5000, 1)); // longer than any message of the link: malformed
    }
    nt.pull();
    ASSERT_TRUE(pumpUntil([&] {
        sim_linelink_get_status(sim_linelink_of_line(0), &ls);
        return !ls.connected;
    }));
    peb3086_get_status(chip, &st);
    EXPECT_EQ(2u + sent1.size() + sent2.size(), st.voice_rx);
    EXPECT_EQ(before.malformed + 2, ls.malformed);
    std::vector<uint8_t> heard(TDM_QUEUE);
    heard.resize(tdm_bus_dsp_read(0, heard.data(), heard.size()));
    EXPECT_EQ(sent1, heard);
    heard.resize(TDM_QUEUE);
    heard.resize(tdm_bus_dsp_read(1, heard.data(), heard.size()));
    EXPECT_EQ(sent2, heard);
}

// While a call's octets cross, the bus's clock reads the line instead of the link's thread;
// nothing the peer sends is lost, doubled or reordered, and frames and INFO among the octets
// still reach the chip. Some 100 ms without octets give the line back to the thread, and so
// does a clock that stops.
TEST_F(LineVoice, WhileOctetsCrossTheClockReadsTheLineAndGivesItBack)
{
    sim_linelink* link = sim_linelink_of_line(0);
    auto status = [&] {
        sim_linelink_status s{};
        sim_linelink_get_status(link, &s);
        return s;
    };
    tdm_bus_power_up();
    tdm_bus_start();

    const std::vector<uint8_t> rr{0x02, 0x81, 0x01, 0x03};
    std::vector<uint8_t> sent;
    // Paced as a line sends (a chunk every 10 ms), some chunks split in two back to back.
    for (int i = 0; i < 60; i++) {
        std::vector<uint8_t> c = pattern(80, (uint8_t)(i + 1));
        if (i % 7 == 3) {
            nt.frame(0x05, std::vector<uint8_t>(c.begin(), c.begin() + 30));
            nt.frame(0x05, std::vector<uint8_t>(c.begin() + 30, c.end()));
        } else {
            nt.frame(0x05, c);
        }
        sent.insert(sent.end(), c.begin(), c.end());
        if (i == 30)
            nt.frame(0x02, rr);
        if (i == 40)
            nt.info(4); // the INFO it sends already: nothing changes
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(status().clock_reads, 20u);
    peb3086_status st{};
    ASSERT_TRUE(pumpUntil([&] {
        peb3086_get_status(chip, &st);
        return st.voice_rx == sent.size();
    }));
    std::vector<uint8_t> heard(TDM_QUEUE);
    heard.resize(tdm_bus_dsp_read(0, heard.data(), heard.size()));
    EXPECT_EQ(sent, heard);
    Answer a;
    ASSERT_TRUE(pumpUntilFrame(l1, 0, a));
    EXPECT_EQ(rr, std::vector<uint8_t>(a.bytes.begin() + 3, a.bytes.end()));
    EXPECT_EQ(4, st.rx_info);

    // The octets stop: the thread reads the line again, a frame arrives at once.
    ASSERT_TRUE(pumpUntil([&] { return !status().clock_reading; }));
    uint32_t reads = status().clock_reads;
    nt.frame(0x02, rr);
    ASSERT_TRUE(pumpUntilFrame(l1, 0, a));
    EXPECT_EQ(rr, std::vector<uint8_t>(a.bytes.begin() + 3, a.bytes.end()));
    EXPECT_EQ(reads, status().clock_reads);

    // Octets again, then the clock stops under them: the thread takes the line back.
    std::vector<uint8_t> c = pattern(80, 99);
    nt.frame(0x05, c);
    ASSERT_TRUE(pumpUntil([&] { return status().clock_reading; }));
    tdm_bus_stop();
    ASSERT_TRUE(pumpUntil([&] { return !status().clock_reading; }));
    nt.frame(0x02, rr);
    ASSERT_TRUE(pumpUntilFrame(l1, 0, a));
    EXPECT_EQ(rr, std::vector<uint8_t>(a.bytes.begin() + 3, a.bytes.end()));

    // A cable pulled while the clock reads is seen as pulled.
    tdm_bus_start();
    nt.frame(0x05, c);
    ASSERT_TRUE(pumpUntil([&] { return status().clock_reading; }));
    nt.pull();
    ASSERT_TRUE(pumpUntil([&] { return !status().connected; }));
    peb3086_get_status(chip, &st);
    EXPECT_EQ(0, st.rx_info);
    tdm_bus_stop();
}

} // namespace
