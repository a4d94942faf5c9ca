// The line driver through its devices: module start and end, the GPIO device, the command
// protocol of the line devices, frame chunking both ways and the receive rings.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "isacmod_board.h"

using namespace isacmod_test;

namespace {

int count(const std::string& log, const std::string& text)
{
    int n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + text.size()))
        n++;
    return n;
}

TEST(IsacmodModule, StartAndEndByBoardCode)
{
    struct Row {
        unsigned code;
        uint32_t inputs;
        const char* idText;
        int lines;
    } rows[] = {
        {11, 0, "DSP_D801 :B \n", 2},
        {12, 0, "DSP_D805 :C \n", 4},
        {12, 1u << 18, "DSP_D805 :C \n", 4},
        {7, 0, "DSP_UNKNOWN :7 \n", 4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("board code " + std::to_string(r.code));
        {
            Board b(r.code, r.inputs);
            std::string log = kernelLog();
            EXPECT_EQ(1, count(log, "REGISTER device GPIO OK \n"));
            EXPECT_EQ(1, count(log, r.idText));
            // emac, gpio, then the lines are mapped in this order in the bus window
            EXPECT_EQ(1, count(log, "\nBASE : map nand memory 1 = e3100000\n"));
            EXPECT_EQ(1, count(log, "\nBASE : map nand memory 1 = e3200000\n"));
            EXPECT_EQ(1, count(log, "\nBASE : map nand memory 2 = e3300000\n"));
            EXPECT_EQ(0, count(log, "cannot map"));
            const char* names[] = {"PEB1", "PEB2", "PEB3", "PEB4"};
            for (int l = 0; l < 4; l++) {
                bool served = l < r.lines;
                EXPECT_EQ(served ? 1 : 0, count(log, std::string("REGISTER device ") + names[l] + " OK \n"))
                    << names[l];
                File f(kLineMajor[l]);
                EXPECT_EQ(served, f.ok()) << names[l];
            }
            File g(kGpio);
            EXPECT_TRUE(g.ok());
            sim_klog_clear();
        }
        std::string log = kernelLog();
        for (const char* n : {"devgpio", "isacmod1", "isacmod2", "isacmod3", "isacmod4"})
            EXPECT_EQ(1, count(log, std::string("UNREGISTER ") + n + " OK\n")) << n;
        EXPECT_LT(log.find("UNREGISTER devgpio"), log.find("UNREGISTER isacmod1"));
        EXPECT_LT(log.find("UNREGISTER isacmod2"), log.find("UNREGISTER isacmod3"));
        File gone(kGpio);
        EXPECT_FALSE(gone.ok());
    }
}

// A device whose major is taken is reported and the start goes on: every taken major is
// named, the other devices serve, and module end leaves the taken majors to their holders.
TEST(IsacmodModule, TakenMajorsAreReportedAndTheStartGoesOn)
{
    static int opens = 0;
    static const sim_kdev_ops other = {[](void*) {
                                           opens++;
                                           return 0;
                                       },
                                       nullptr, nullptr, nullptr, nullptr};
    struct Row {
        const char* what;
        unsigned code;
        std::vector<unsigned> taken;
        std::vector<const char*> registered; // start messages expected
        int lines;                           // lines served (state F2 readable)
    } rows[] = {
        {"line 2 taken", 12, {251}, {"GPIO", "PEB1", "PEB3", "PEB4"}, 4},
        {"lines 2 and 3 taken", 12, {251, 249}, {"GPIO", "PEB1", "PEB4"}, 4},
        // no identification without the GPIO window: four lines, also on a two-line board
        {"GPIO taken", 11, {245}, {"PEB1", "PEB2", "PEB3", "PEB4"}, 4},
    };
    const struct {
        unsigned major;
        const char* name;
        const char* label;
    } devices[] = {{245, "devgpio", "GPIO"},
                   {247, "isacmod1", "PEB1"},
                   {251, "isacmod2", "PEB2"},
                   {249, "isacmod3", "PEB3"},
                   {250, "isacmod4", "PEB4"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        for (unsigned m : r.taken)
            ASSERT_EQ(0, sim_kdev_register(m, "other", &other, nullptr));
        opens = 0;
        {
            Board b(r.code);
            std::string log = kernelLog();
            for (const auto& d : devices) {
                bool taken = std::find(r.taken.begin(), r.taken.end(), d.major) != r.taken.end();
                bool expect = std::find_if(r.registered.begin(), r.registered.end(), [&](const char* l) {
                                  return std::string(l) == d.label;
                              }) != r.registered.end();
                std::string refused = "unable to get major " + std::to_string(d.major) + " for " + d.name + " \n";
                EXPECT_EQ(taken ? 1 : 0, count(log, refused)) << d.name;
                EXPECT_EQ(expect ? 1 : 0, count(log, std::string("REGISTER device ") + d.label + " OK \n")) << d.name;
                File f(d.major);
                EXPECT_TRUE(f.ok()) << d.name << ": ours or its holder's";
            }
            EXPECT_EQ(r.taken.size(), (size_t)opens) << "a taken major still reaches its holder";
            for (int l = 0; l < 4; l++) {
                if (std::find(r.taken.begin(), r.taken.end(), kLineMajor[l]) != r.taken.end())
                    continue;
                File line(kLineMajor[l]);
                Answer a = line.read(0xA3, 3);
                ASSERT_EQ(3u, a.bytes.size()) << "line " << l + 1;
                EXPECT_EQ(l < r.lines ? 1 : 0, a.bytes[1]) << "line " << l + 1 << " starts in F2";
            }
            sim_klog_clear();
        }
        std::string log = kernelLog();
        for (const auto& d : devices)
            EXPECT_EQ(1, count(log, std::string("UNREGISTER ") + d.name + " OK\n")) << d.name;
        for (unsigned m : r.taken) {
            opens = 0;
            File f(m);
            EXPECT_TRUE(f.ok()) << m << " left to its holder";
            EXPECT_EQ(1, opens);
            EXPECT_EQ(0, sim_kdev_unregister(m, "other"));
        }
        File gone(247);
        EXPECT_FALSE(gone.ok()) << "our own devices are released";
    }
}

TEST(IsacmodGpio, ReadsAndRequests)
{
    Board b(12);
    File g(kGpio);
    ASSERT_TRUE(g.ok());
    EXPECT_NE(std::string::npos, kernelLog().find("devgpio Open\n"));

    Answer id = g.read(16, 8);
    ASSERT_EQ(1u, id.bytes.size());
    EXPECT_EQ(12, id.bytes[0]);

    sim_gpio_set_inputs(0x00040700u, 0x00040500u);
    Answer in = g.read(8, 8);
    ASSERT_EQ(4u, in.bytes.size());
    uint32_t word;
    std::memcpy(&word, in.bytes.data(), 4);
    EXPECT_EQ(sim_gpio_input_word(), word);
    EXPECT_EQ(0x00040500u, word & 0x00040700u);

    EXPECT_EQ(0, g.ioctl(0x72, 0x12345678));
    for (size_t cnt : {16u, 17u}) {
        Answer emac = g.read(cnt, 8, {'E', 'M', 'A', 'C'});
        ASSERT_EQ(4u, emac.bytes.size()) << cnt;
        std::memcpy(&word, emac.bytes.data(), 4);
        EXPECT_EQ(0x12345678u, word) << cnt;
    }

    struct Row {
        unsigned req;
        uint32_t set, clear; // output bits expected set / clear afterwards
        const char* text;
    } rows[] = {
        {0x50, 0x90C0, 0, "GPIO_EN_REG \n"},  {0x52, 0, 1u << 6, nullptr},
        {0x51, 1u << 6, 0, nullptr},          {0x53, 1u << 11, 0, nullptr},
        {0x54, 0, 1u << 11, nullptr},         {0x55, 0, 1u << 7, "GPIO_PP_RESET \n"},
        {0x56, 1u << 7, 0, "GPIO_PP_SET \n"}, {0x76, 0xE000, 0, nullptr},
        {0x75, 0, 0xE000, nullptr},           {0x71, 0, 0, nullptr},
    };
    for (const Row& r : rows) {
        sim_klog_clear();
        EXPECT_EQ(0, g.ioctl(r.req)) << std::hex << r.req;
        uint32_t out = sim_gpio_outputs();
        EXPECT_EQ(r.set, out & r.set) << std::hex << r.req;
        EXPECT_EQ(0u, out & r.clear) << std::hex << r.req;
        if (r.text) {
            EXPECT_EQ(1, count(kernelLog(), r.text)) << r.text;
        }
    }
    EXPECT_EQ(0xF8C0u, sim_gpio_reg(0x04) & 0xF8C0u);
    EXPECT_EQ(1u, sim_gpio_reg(0x0C) & 1u);

    sim_klog_clear();
    EXPECT_EQ(0, g.ioctl(0x73, 0));
    EXPECT_EQ(1, count(kernelLog(), "\nBase+0x0000 = 0x12345678\n"));
    for (unsigned long off : {0x1FDul, 0x200ul, 0xFFFFFFFFul})
        EXPECT_NE(0, g.ioctl(0x73, off)) << off;
    EXPECT_EQ(1, count(kernelLog(), "\nBase+"));

    // the handler is installed once however often it is asked for
    sim_klog_clear();
    EXPECT_EQ(0, g.ioctl(0x60));
    EXPECT_EQ(0, g.ioctl(0x60));
    EXPECT_EQ(1, sim_irq_handlers(33));
    EXPECT_EQ(1, count(kernelLog(), "PEB PRI IRQ, starting...\n"));
}

// Requests for the handler from two openers at once still install it once.
TEST(IsacmodGpio, HandlerRequestedFromTwoOpenersAtOnceIsInstalledOnce)
{
    for (int round = 0; round < 100; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        Board b(11);
        File g1(kGpio), g2(kGpio);
        std::atomic<int> ready{0};
        auto ask = [&](File* g) {
            ready++;
            while (ready.load() < 2) {
            }
            g->ioctl(0x60);
        };
        std::thread t1(ask, &g1), t2(ask, &g2);
        t1.join();
        t2.join();
        ASSERT_EQ(1, sim_irq_handlers(33));
        ASSERT_EQ(1, count(kernelLog(), "PEB PRI IRQ, starting...\n"));
    }
}

TEST(IsacmodLine, CommandTable)
{
    Board b(12);
    File g(kGpio);
    File l2(kLineMajor[1]);
    ASSERT_TRUE(l2.ok());
    b.bringUp(g, {&l2});
    EXPECT_NE(std::string::npos, kernelLog().find("isacmod2 Open\n"));

    struct ReadRow {
        size_t cnt;
        std::vector<uint8_t> answer;
    } reads[] = {
        {0xA1, {0xFF}},       {0xA2, {0xFF}},    {0xA3, {1, 2, 0}}, // line 1 in F3 after the chip showed DC
        {0xA4, {0xFF, 0xFF}}, {0xA5, {0, 0, 0}},
    };
    for (const ReadRow& r : reads) {
        Answer a = l2.read(r.cnt, 2048);
        EXPECT_EQ(0, a.rc) << std::hex << r.cnt;
        EXPECT_EQ(r.answer, a.bytes) << std::hex << r.cnt;
    }

    sim_klog_clear();
    EXPECT_EQ(0, l2.write(0xA2, {5}));
    EXPECT_EQ(std::vector<uint8_t>({1, 5, 0}), l2.read(0xA3).bytes);
    EXPECT_EQ(1, count(kernelLog(), "[DEV_state_a2:F6]\n\r"));
    EXPECT_EQ(0, l2.write(0xA2, {40}));
    EXPECT_EQ(1, count(kernelLog(), "[DEV_state_a2:ERR]\n\r"));

    // register access inside the window; offsets beyond it are refused
    EXPECT_EQ(0, l2.write(0x3A, {0x5A}));
    EXPECT_EQ(0x5A, l2.reg(0x3A));
    EXPECT_EQ(0, l2.write(0x1FF, {1}));
    for (size_t off : {0x200ul, 0x1000ul, (size_t)-1}) {
        EXPECT_EQ(-EINVAL, l2.read(off).rc) << off;
        EXPECT_TRUE(l2.read(off).bytes.empty()) << off;
        EXPECT_EQ(-EINVAL, l2.write(off, {1})) << off;
    }
    EXPECT_EQ(0, l2.ioctl(0x1234));

    // write 0xA4 gives up the B-channel frames waiting both ways
    std::vector<uint8_t> f = pattern(20, 1);
    peb3086_inject_frame(peb3086_of_line(1), 1, f.data(), f.size());
    l2.setReg(0x70, 0x0B);
    l2.setReg(0x60, 0x6E);
    pumpFor(30);
    EXPECT_EQ(0, l2.write(0xA4, {}));
    EXPECT_EQ(std::vector<uint8_t>({0xFF, 0xFF}), l2.read(0xA4).bytes);
}

// Frames sent in 32-byte chunks: at most 32 bytes go out with one end-of-frame command and no
// ring slot; longer ones leave the rest in the slot for the interrupt.
TEST(IsacmodLine, TransmitChunking)
{
    OneLine t;
    File& l1 = t.l1;
    peb3086* chip = t.chip;
    TapLog sent(chip);

    struct Row {
        int bch;
        size_t len;
        int xtf; // continuation commands expected on the chip
    } rows[] = {
        {0, 1, 0},   {0, 32, 0}, {0, 33, 1}, {0, 64, 1},    {0, 65, 2},    {0, 264, 8},
        {0, 266, 8}, {1, 32, 0}, {1, 33, 1}, {1, 1504, 46}, {1, 1536, 47},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("bch " + std::to_string(r.bch) + " length " + std::to_string(r.len));
        sent.clear();
        peb3086_reglog_clear(chip);
        uint8_t rearBefore = r.bch ? DEV_BchQRear[0] : DEV_PebQRear[0];
        std::vector<uint8_t> frame = pattern(r.len, (uint8_t)r.len);
        ASSERT_EQ(0, l1.write(r.bch ? 0xA3 : 0xA1, frameCommand(frame)));
        uint8_t rearAfter = r.bch ? DEV_BchQRear[0] : DEV_PebQRear[0];
        EXPECT_EQ(r.len > 32, rearAfter != rearBefore);
        if (!r.bch && r.len == 33) {
            const DEV_PEB_buf& s = DEV_T_L1_PEB_tx_buf[0][rearBefore];
            EXPECT_EQ(DEV_SLOT_BUSY, s.status);
            EXPECT_EQ(32, s.addr);
            EXPECT_EQ(1, s.length);
        }
        ASSERT_TRUE(pumpUntil([&] { return sent.size() > 0; }));
        EXPECT_EQ(r.bch, sent.frames()[0].first);
        EXPECT_EQ(frame, sent.frames()[0].second);
        std::vector<peb3086_regop> ops(4096);
        ops.resize(peb3086_reglog(chip, ops.data(), ops.size()));
        int xtf = 0, xme = 0;
        uint16_t cmdr = r.bch ? 0x71 : 0x21;
        for (const peb3086_regop& op : ops) {
            if (op.write && op.offset == cmdr && op.value == 0x08)
                xtf++;
            if (op.write && op.offset == cmdr && op.value == 0x0A)
                xme++;
        }
        EXPECT_EQ(r.xtf, xtf);
        EXPECT_EQ(1, xme);
    }

    // longer than a slot: refused before anything is copied
    sent.clear();
    EXPECT_EQ(-EINVAL, l1.write(0xA1, frameCommand(pattern(267, 1))));
    EXPECT_EQ(-EINVAL, l1.write(0xA3, frameCommand(pattern(1537, 1))));
    EXPECT_EQ(-EINVAL, l1.write(0xA1, {0, 0}));
    EXPECT_EQ(-EFAULT, l1.write(0xA1, {0, 10, 1, 2, 3})); // header promises more than given
    EXPECT_EQ(1u + 2u, DEV_DropCounts[0].d_tx_refused);
    EXPECT_EQ(1u, DEV_DropCounts[0].b_tx_refused);
    pumpFor(50);
    EXPECT_EQ(0u, sent.size());
}

// A frame written while a long one is still going out waits for it instead of joining it.
TEST(IsacmodLine, FramesWrittenDuringALongFrameAreQueued)
{
    Board b(11);
    File g(kGpio);
    File l1(kLineMajor[0]);
    b.bringUp(g, {&l1});
    peb3086* chip = peb3086_of_line(0);
    TapLog sent(chip);

    std::vector<std::vector<uint8_t>> frames = {pattern(100, 1), pattern(50, 2), pattern(10, 3), pattern(70, 4)};
    for (const auto& f : frames)
        ASSERT_EQ(0, l1.write(0xA1, frameCommand(f)));
    ASSERT_TRUE(pumpUntil([&] { return sent.size() >= frames.size(); }));
    std::vector<std::vector<uint8_t>> got;
    for (auto& f : sent.frames())
        got.push_back(f.second);
    EXPECT_EQ(frames, got);

    // two short frames back to back: the second waits for the first to leave the FIFO
    sent.clear();
    ASSERT_EQ(0, l1.write(0xA1, frameCommand(pattern(20, 5))));
    ASSERT_EQ(0, l1.write(0xA1, frameCommand(pattern(21, 6))));
    ASSERT_TRUE(pumpUntil([&] { return sent.size() >= 2; }));
    EXPECT_EQ(pattern(20, 5), sent.frames()[0].second);
    EXPECT_EQ(pattern(21, 6), sent.frames()[1].second);

    // a chip that never frees its FIFO: the wait gives up, the frame is dropped and counted
    g.ioctl(0x55); // the chip held in reset never shows its FIFO writable
    uint32_t before = DEV_DropCounts[0].d_tx_fifo_busy;
    EXPECT_EQ(-EBUSY, l1.write(0xA1, frameCommand(pattern(5, 7))));
    EXPECT_EQ(before + 1, DEV_DropCounts[0].d_tx_fifo_busy);
}

// A transmitter reset part-way through a long frame loses that frame whole: its remaining
// chunks do not go out as a frame of their own, and the frames queued behind it still do.
TEST(IsacmodLine, TransmitterResetMidFrameGivesTheFrameUp)
{
    OneLine t;
    File& l1 = t.l1;
    peb3086* chip = t.chip;
    TapLog sent(chip);

    struct Row {
        const char* what;
        int bch;
        std::function<void()> reset;
    } rows[] = {
        {"INFO 4 resets the D controller", 0,
         [&] {
             peb3086_force_indication(chip, 0xC);
             sim_irq_run_pending();
         }},
        {"the application resets the D controller", 0, [&] { l1.setReg(0x21, 0x41); }},
        {"the application resets the B controller", 1, [&] { l1.setReg(0x71, 0x41); }},
        // A receive overflow resets the whole controller, its transmitter included.
        {"an RFO resets the D controller", 0,
         [&] {
             peb3086_raise_causes(chip, 0, 0x20);
             sim_irq_run_pending();
         }},
        {"an RFO resets the B controller", 1,
         [&] {
             peb3086_raise_causes(chip, 1, 0x20);
             sim_irq_run_pending();
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        sent.clear();
        std::vector<uint8_t> cut = pattern(200, 0x11), after = pattern(40, 0x22);
        ASSERT_EQ(0, l1.write(r.bch ? 0xA3 : 0xA1, frameCommand(cut)));
        ASSERT_EQ(0, l1.write(r.bch ? 0xA3 : 0xA1, frameCommand(after))); // queued behind it
        ASSERT_EQ(1, sim_irq_run_pending());                              // the second chunk
        r.reset();
        ASSERT_TRUE(pumpUntil([&] { return sent.size() > 0; }));
        pumpFor(r.bch ? 20 : 60);
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(after, sent.frames()[0].second);
    }
}

struct RxRow {
    int bch;
    size_t len;
    uint8_t hdr0;
    uint8_t status;
    size_t delivered; // frame bytes in the answer
};

TEST(IsacmodLine, ReceiveChunkingAndLimits)
{
    OneLine t;
    File& l1 = t.l1;
    peb3086* chip = t.chip;

    const RxRow rows[] = {
        {0, 1, 0, 0xFE, 1},       {0, 31, 0, 0xFE, 31},     {0, 32, 0, 0xFE, 32},      {0, 33, 0, 0xFE, 33},
        {0, 255, 0, 0xFE, 255},   {0, 256, 1, 0xFE, 256},   {0, 264, 1, 0xFE, 264},    {0, 265, 1, 0x01, 265},
        {0, 300, 1, 0x01, 266},   {1, 1, 0, 0xFE, 1},       {1, 16, 0, 0xFE, 16},      {1, 17, 0, 0xFE, 17},
        {1, 1504, 5, 0xFE, 1504}, {1, 1505, 5, 0x01, 1505}, {1, 0x6A0, 5, 0x01, 1536},
    };
    for (const RxRow& r : rows) {
        SCOPED_TRACE("bch " + std::to_string(r.bch) + " length " + std::to_string(r.len));
        std::vector<uint8_t> frame = pattern(r.len, (uint8_t)(r.len * 3));
        peb3086_inject_frame(chip, r.bch, frame.data(), frame.size());
        Answer a;
        ASSERT_TRUE(pumpUntilFrame(l1, r.bch, a, 3 + 1536));
        ASSERT_EQ(3 + r.delivered, a.bytes.size());
        EXPECT_EQ(r.hdr0, a.bytes[0]);
        EXPECT_EQ((uint8_t)(r.len & 0xFF), a.bytes[1]);
        EXPECT_EQ(r.status, a.bytes[2]);
        if (r.status == 0xFE) {
            EXPECT_TRUE(std::equal(frame.begin(), frame.end(), a.bytes.begin() + 3));
        }
    }
}

// A bad frame's mark stays with it: the next frame in the same slot is judged on its own.
TEST(IsacmodLine, BadFramesDoNotMarkTheNext)
{
    OneLine t;
    File& l1 = t.l1;
    peb3086* chip = t.chip;

    struct Row {
        const char* what;
        int bch;
        size_t badLen;
    } rows[] = {{"D overlong", 0, 300}, {"D short", 0, 10}, {"B overlong", 1, 1600}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        peb3086_damage_next(chip, r.bch ? PEB3086_MSG_B1 : PEB3086_MSG_D);
        std::vector<uint8_t> bad = pattern(r.badLen, 9), good = pattern(12, 4);
        peb3086_inject_frame(chip, r.bch, bad.data(), bad.size());
        peb3086_inject_frame(chip, r.bch, good.data(), good.size());
        Answer a;
        ASSERT_TRUE(pumpUntilFrame(l1, r.bch, a, 3 + 1536));
        ASSERT_EQ(15u, a.bytes.size());
        EXPECT_EQ(0xFE, a.bytes[2]);
        EXPECT_TRUE(std::equal(good.begin(), good.end(), a.bytes.begin() + 3));
        EXPECT_EQ(r.bch ? std::vector<uint8_t>({0xFF, 0xFF}) : std::vector<uint8_t>({0xFF}),
                  l1.read(rxCommand(r.bch)).bytes);
    }
}

// A receiver reset while a frame is half read loses that frame: the next one is stored from
// the start of the slot, not behind the bytes already taken of the lost one.
TEST(IsacmodLine, ReceiverResetMidFrameStartsTheNextFrameClean)
{
    OneLine t;
    File& l1 = t.l1;
    peb3086* chip = t.chip;

    struct Row {
        const char* what;
        int bch;
        std::function<void()> reset;
    } rows[] = {
        {"INFO 4 resets the D controller", 0,
         [&] {
             peb3086_force_indication(chip, 0xC);
             sim_irq_run_pending();
         }},
        {"AR in F7 resets the D controller", 0,
         [&] {
             l1.write(0xA2, {6});
             peb3086_force_indication(chip, 0x8);
             sim_irq_run_pending();
         }},
        {"the application resets the D controller", 0, [&] { l1.setReg(0x21, 0x41); }},
        {"the application resets the B controller", 1, [&] { l1.setReg(0x71, 0x41); }},
        // A transmit underrun resets the whole controller, its receiver included.
        {"an XDU resets the D controller", 0,
         [&] {
             peb3086_raise_causes(chip, 0, 0x04);
             sim_irq_run_pending();
         }},
        {"an XDU resets the B controller", 1,
         [&] {
             peb3086_raise_causes(chip, 1, 0x04);
             sim_irq_run_pending();
         }},
        {"an RFO resets the D controller", 0,
         [&] {
             peb3086_raise_causes(chip, 0, 0x20);
             sim_irq_run_pending();
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> lost = pattern(r.bch ? 40 : 70, 0x30), next = pattern(10, 0x90);
        peb3086_inject_frame(chip, r.bch, lost.data(), lost.size());
        ASSERT_EQ(1, sim_irq_run_pending()); // the first pool only
        r.reset();
        peb3086_inject_frame(chip, r.bch, next.data(), next.size());
        Answer a;
        ASSERT_TRUE(pumpUntilFrame(l1, r.bch, a, 3 + 1536));
        ASSERT_EQ(13u, a.bytes.size());
        EXPECT_EQ(0xFE, a.bytes[2]);
        EXPECT_EQ(next, std::vector<uint8_t>(a.bytes.begin() + 3, a.bytes.end()));
        EXPECT_GT(3u, l1.read(rxCommand(r.bch)).bytes.size());
    }
}

// A reader that falls behind loses the newest frames, never the ones waiting.
TEST(IsacmodLine, FullReceiveRingDropsTheNewest)
{
    OneLine t;
    File& l1 = t.l1;
    peb3086* chip = t.chip;

    struct Row {
        int bch;
        int sent, kept;
    } rows[] = {{0, 12, 9}, {1, 7, 4}};
    for (const Row& r : rows) {
        SCOPED_TRACE("bch " + std::to_string(r.bch));
        for (int i = 0; i < r.sent; i++) {
            std::vector<uint8_t> f = pattern(20, (uint8_t)i);
            peb3086_inject_frame(chip, r.bch, f.data(), f.size());
            pumpFor(5);
        }
        pumpFor(50);
        for (int i = 0; i < r.kept; i++) {
            Answer a = l1.read(rxCommand(r.bch));
            ASSERT_EQ(23u, a.bytes.size()) << i;
            EXPECT_EQ(pattern(20, (uint8_t)i), std::vector<uint8_t>(a.bytes.begin() + 3, a.bytes.end())) << i;
        }
        EXPECT_GT(3u, l1.read(rxCommand(r.bch)).bytes.size());
        EXPECT_EQ((uint32_t)(r.sent - r.kept),
                  r.bch ? DEV_DropCounts[0].b_rx_ring_full : DEV_DropCounts[0].d_rx_ring_full);
        // and the ring works on afterwards
        std::vector<uint8_t> f = pattern(5, 0x77);
        peb3086_inject_frame(chip, r.bch, f.data(), f.size());
        Answer a;
        ASSERT_TRUE(pumpUntilFrame(l1, r.bch, a));
        EXPECT_EQ(8u, a.bytes.size());
    }
}

// An answer that does not fit the caller's buffer is dropped; the read took effect.
TEST(IsacmodLine, ShortReaderBufferDropsTheAnswer)
{
    Board b(11);
    File g(kGpio);
    File l1(kLineMajor[0]);
    b.bringUp(g, {&l1});
    std::vector<uint8_t> f = pattern(40, 1);
    peb3086_inject_frame(peb3086_of_line(0), 0, f.data(), f.size());
    pumpFor(50);
    Answer a = l1.read(0xA1, 10);
    EXPECT_EQ(0, a.rc);
    EXPECT_GT(10u, a.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>({0xFF}), l1.read(0xA1, 10).bytes);
}

} // namespace

namespace {

// The chip keeps causes latched while they are masked and raises them when unmasked.
TEST(IsacmodChip, MaskedCausesStayLatched)
{
    Board b(11);
    File g(kGpio);
    File l1(kLineMajor[0]);
    b.bringUp(g, {&l1});
    l1.setReg(0x60, 0xFF);
    std::vector<uint8_t> f = pattern(10, 1);
    peb3086_inject_frame(peb3086_of_line(0), 0, f.data(), f.size());
    pumpFor(20);
    EXPECT_EQ(0, sim_irq_asserted(33));
    EXPECT_EQ(0, l1.reg(0x60)); // ISTA shows no masked cause
    EXPECT_EQ(std::vector<uint8_t>({0xFF}), l1.read(0xA1).bytes);
    l1.setReg(0x60, 0xEE);
    EXPECT_EQ(1, sim_irq_asserted(33));
    Answer a;
    ASSERT_TRUE(pumpUntil([&] {
        a = l1.read(0xA1);
        return a.bytes.size() > 1;
    }));
    EXPECT_EQ(13u, a.bytes.size());
    EXPECT_EQ(0, sim_irq_asserted(33));
}

} // namespace
