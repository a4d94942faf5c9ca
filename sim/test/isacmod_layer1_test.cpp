// The driver's layer 1 under the chip's C/I indications: state changes, primitives towards
// layer 2, the T_DR flag and expiry, the RSY mark and the choice of the clock source line.
#include <gtest/gtest.h>

#include "isacmod_board.h"

using namespace isacmod_test;

namespace {

enum : uint8_t { F1 = 0, F2, F3, F4, F5, F6, F7, F8 };
enum : uint8_t { DR = 0x0, RES = 0x1, SLIP = 0x3, RSY = 0x4, PU = 0x7, AR = 0x8, AI8 = 0xC, AI10 = 0xD, DC = 0xF };

std::vector<uint8_t> drainPrimitives(File& l)
{
    std::vector<uint8_t> codes;
    for (;;) {
        std::vector<uint8_t> p = l.read(0xA2).bytes;
        if (p.size() != 3)
            return codes;
        codes.push_back(p[1]);
    }
}

void indicate(int line, uint8_t code)
{
    peb3086_force_indication(peb3086_of_line(line), code);
    sim_irq_run_until_idle(1000);
}

TEST(IsacmodLayer1, IndicationSequences)
{
    struct Row {
        const char* name;
        uint8_t start;
        std::vector<uint8_t> indications;
        uint8_t end;
        std::vector<uint8_t> primitives; // 0 PH-AI, 1 PH-DI, 2 MPH-DI
        uint8_t tdrFlag;
    } rows[] = {
        {"INFO 4 in F3 activates", F3, {AI8}, F7, {0}, 0},
        {"INFO 4 in F1 only resets the controller", F1, {AI8}, F1, {}, 0},
        {"INFO 4 in F7 changes nothing", F7, {AI10}, F7, {}, 0},
        {"INFO 4 in F5", F5, {AI8}, F7, {0}, 0},
        {"AR in F4 synchronises", F4, {AR}, F6, {}, 0},
        {"AR in F7 falls back to F6", F7, {AR}, F6, {}, 0},
        {"AR in F1 is ignored", F1, {AR}, F1, {}, 0},
        {"DR in F7 only flags T_DR", F7, {DR}, F7, {}, 1},
        {"DR in F8 only flags T_DR", F8, {DR}, F8, {}, 1},
        {"DR in F6 deactivates", F6, {DR}, F3, {2, 1}, 0},
        {"PU in F2", F2, {PU}, F3, {}, 0},
        {"PDn in F7 deactivates", F7, {DC}, F3, {2, 1}, 0},
        {"PU in F4 changes nothing", F4, {PU}, F4, {}, 0},
        {"RSY in F4", F4, {RSY}, F5, {}, 0},
        {"two RSY in F6 lose framing", F6, {RSY, RSY}, F8, {}, 0},
        {"one RSY in F7 is a slip", F7, {RSY}, F7, {}, 0},
        {"INFO 4 (AI8) keeps the RSY mark", F6, {RSY, AI8, RSY}, F8, {0}, 0},
        {"INFO 4 (AI10) clears the RSY mark", F6, {RSY, AI10, RSY}, F7, {0}, 0},
        {"SLIP changes nothing", F7, {SLIP}, F7, {}, 0},
    };
    Board b(11);
    File g(kGpio);
    File l1(kLineMajor[0]);
    b.bringUp(g, {&l1});
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // a clean slate: DC shown, RSY mark cleared by it, flags and primitives taken
        indicate(0, DC);
        l1.read(0xA5);
        drainPrimitives(l1);
        ASSERT_EQ(0, l1.write(0xA2, {r.start}));
        for (uint8_t c : r.indications)
            indicate(0, c);
        EXPECT_EQ(r.end, l1.read(0xA3).bytes.at(1));
        EXPECT_EQ(r.primitives, drainPrimitives(l1));
        EXPECT_EQ(r.tdrFlag, l1.read(0xA5).bytes.at(1));
    }
}

TEST(IsacmodLayer1, DeactivationTimerExpiry)
{
    Board b(11);
    File g(kGpio);
    File l1(kLineMajor[0]);
    b.bringUp(g, {&l1});
    peb3086* chip = peb3086_of_line(0);

    // expiry while CIR0 still shows DR: down to F3, MPH-DI then PH-DI
    l1.write(0xA2, {F7});
    indicate(0, DR);
    peb3086_reglog_clear(chip);
    ASSERT_EQ(0, l1.write(0xA5, {}));
    EXPECT_EQ(F3, l1.read(0xA3).bytes.at(1));
    EXPECT_EQ(std::vector<uint8_t>({2, 1}), drainPrimitives(l1));
    std::vector<peb3086_regop> ops(64);
    ops.resize(peb3086_reglog(chip, ops.data(), ops.size()));
    bool tim = false;
    for (const peb3086_regop& op : ops)
        tim |= op.write && op.offset == 0x2E && op.value == 0x0E;
    EXPECT_TRUE(tim);

    // expiry after INFO 4 came back, or in another state: nothing
    l1.write(0xA2, {F7});
    indicate(0, DR);
    indicate(0, AI8);
    drainPrimitives(l1);
    ASSERT_EQ(0, l1.write(0xA5, {}));
    EXPECT_EQ(F7, l1.read(0xA3).bytes.at(1));
    EXPECT_TRUE(drainPrimitives(l1).empty());
    l1.write(0xA2, {F4});
    peb3086_force_indication(chip, DR);
    ASSERT_EQ(0, l1.write(0xA5, {}));
    EXPECT_EQ(F4, l1.read(0xA3).bytes.at(1));
}

// The clock follows the active lines: the source losing activation switches the internal
// clock in and the next active line is chosen; a line activated afterwards is switched in
// by the line interrupt while the chosen source stays recorded.
TEST(IsacmodLayer1, ClockSourceFollowsActiveLines)
{
    Board b(12, 1u << 18);
    File g(kGpio);
    File l[4] = {File(kLineMajor[0]), File(kLineMajor[1]), File(kLineMajor[2]), File(kLineMajor[3])};
    b.bringUp(g, {&l[0], &l[1], &l[2], &l[3]});
    for (File& f : l)
        f.write(0xA2, {F3});

    sim_klog_clear();
    indicate(0, AI8);
    EXPECT_EQ(0x0000u, sim_gpio_outputs() & 0x7000u);
    EXPECT_NE(std::string::npos, kernelLog().find("Clock_control Inter 0\n"));
    indicate(2, AI8); // line 0 stays the source
    EXPECT_EQ(0x0000u, sim_gpio_outputs() & 0x7000u);

    sim_klog_clear();
    indicate(0, DR);
    std::string log = kernelLog();
    size_t inter = log.find("Clock_control Inter\n");
    size_t two = log.find("Clock_control Inter 2\n");
    ASSERT_NE(std::string::npos, inter);
    ASSERT_NE(std::string::npos, two);
    EXPECT_LT(inter, two);
    EXPECT_EQ(0x4000u, sim_gpio_outputs() & 0x7000u);

    indicate(1, AI8);
    EXPECT_EQ(0x2000u, sim_gpio_outputs() & 0x7000u);
    indicate(3, AI8); // line 2 is still the recorded source: nothing changes
    EXPECT_EQ(0x2000u, sim_gpio_outputs() & 0x7000u);
}

} // namespace

namespace {

// Primitives queued before the application opens the line are stale and dropped.
TEST(IsacmodLayer1, OpeningTheLineDropsQueuedPrimitives)
{
    Board b(11);
    File g(kGpio);
    {
        File l1(kLineMajor[0]);
        b.bringUp(g, {&l1});
        l1.write(0xA2, {F3});
    }
    indicate(0, AI8); // PH-AI queued while nobody has the line open
    File again(kLineMajor[0]);
    EXPECT_EQ(F7, again.read(0xA3).bytes.at(1));
    EXPECT_EQ(std::vector<uint8_t>({0xFF}), again.read(0xA2).bytes);
}

// A D frame takes its time on the 16 kbit/s channel: 8 bits a byte, with flag and FCS.
TEST(IsacmodLayer1, DFramesArePacedAtTheChannelRate)
{
    Board b(11);
    File g(kGpio);
    File l1(kLineMajor[0]);
    b.bringUp(g, {&l1});
    TapLog sent(peb3086_of_line(0));
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, l1.write(0xA1, frameCommand(pattern(200, 1))));
    ASSERT_TRUE(pumpUntil([&] { return sent.size() > 0; }));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(100)); // (200 + 3) bytes * 0.5 ms
}

} // namespace
