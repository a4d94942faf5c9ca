// The DSP model's conferences driven on the TDM bus without its clock: three TDM-side
// members each speak a tone of their own; each hears the other two and not itself; a muted
// member is heard by nobody, a held one hears nothing. Levels by Goertzel power, not samples.
#include <gtest/gtest.h>

#include "sim/test/tone_power.h"

#include <cmath>
#include <memory>
#include <vector>

#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>

#include "sim/dsp/dsp_audio.h"
#include "sim/dsp/dsp_conf.h"
#include "sim/dsp/dsp_model.h"
#include "sim/tdm_bus.h"

namespace {

const double kPi = 3.14159265358979323846;

struct Tone {
    int slot;
    double hz;
};
const Tone kMembers[] = {{0, 500}, {1, 1100}, {4, 1900}};

using simtest::powerDb;

class Conference : public ::testing::Test {
protected:
    void SetUp() override
    {
        tdm_bus_power_up();
        dsp_audio_power_up();
        dsp_conf_power_up();
        dev_ = std::make_unique<DspDevice>();
        DspAnswer a = run(0x9310, {0});
        ASSERT_EQ(0, a.params[0]);
        conf_ = a.params[1];
        ASSERT_LT(conf_, 64);
        for (const Tone& t : kMembers) {
            DspAnswer p = run(0x9312, {0, (uint16_t)t.slot, conf_});
            ASSERT_EQ(2u, p.params.size());
            ASSERT_EQ(0, p.params[0]);
            ASSERT_LT(p.params[1], 128);
            channels_.push_back(p.params[1]);
        }
    }
    void TearDown() override { dsp_audio_power_up(); }

    DspAnswer run(uint16_t fcode, std::vector<uint16_t> params)
    {
        DspCommand c;
        c.cls = DSP_CLASS_DEVICE;
        c.type = DSP_TYPE_COMMAND;
        c.fcode = fcode;
        c.channel = DSP_SUPERVISOR;
        c.params = params;
        DspAnswer a;
        const DspRow* row = dsp_find_row(c);
        if (row)
            row->answer(*dev_, c, a);
        return a;
    }

    // Plays every member's tone for 300 ms; what each member's line got in the last 200 ms.
    std::vector<std::vector<int16_t>> talk()
    {
        std::vector<std::vector<int16_t>> heard(3);
        for (int b = 0; b < 30; b++) {
            for (size_t m = 0; m < 3; m++) {
                uint8_t oct[TDM_BLOCK];
                for (int i = 0; i < TDM_BLOCK; i++) {
                    double t = (double)(b * TDM_BLOCK + i) / 8000;
                    oct[i] = linear_to_alaw((int16_t)(3000 * std::sin(2 * kPi * kMembers[m].hz * t)));
                }
                tdm_bus_from_line(kMembers[m].slot, oct, sizeof oct);
            }
            dsp_audio_run_block();
            for (size_t m = 0; m < 3; m++) {
                uint8_t out[TDM_BLOCK];
                tdm_bus_to_line(kMembers[m].slot, out, sizeof out);
                if (b >= 10)
                    for (uint8_t o : out)
                        heard[m].push_back(alaw_to_linear(o));
            }
        }
        return heard;
    }

    std::unique_ptr<DspDevice> dev_;
    uint16_t conf_ = 0;
    std::vector<uint16_t> channels_;
};

// heard[m][k]: whether member m should hear member k's tone.
void expectHeard(const std::vector<std::vector<int16_t>>& got, const bool heard[3][3], const char* step)
{
    for (size_t m = 0; m < 3; m++)
        for (size_t k = 0; k < 3; k++) {
            double p = powerDb(got[m], kMembers[k].hz);
            if (heard[m][k])
                EXPECT_GT(p, -30.0) << step << ": member " << m << " hears member " << k;
            else
                EXPECT_LT(p, -50.0) << step << ": member " << m << " does not hear member " << k;
        }
}

} // namespace

TEST_F(Conference, EachMemberHearsTheOthersAndNotItself)
{
    const bool all[3][3] = {{false, true, true}, {true, false, true}, {true, true, false}};
    expectHeard(talk(), all, "all talking");

    // Member 1 muted: nobody hears it.
    ASSERT_EQ(0, run(0x9314, {channels_[1], conf_, 1}).params[0]);
    const bool muted[3][3] = {{false, false, true}, {true, false, true}, {true, false, false}};
    expectHeard(talk(), muted, "member 1 muted");
    ASSERT_EQ(0, run(0x9314, {channels_[1], conf_, 0}).params[0]);

    // Member 2 held: it hears nothing and is not heard; then it hears member 0 alone.
    ASSERT_EQ(0, run(0x9315, {channels_[2], conf_, 1, 0}).params[0]);
    const bool held[3][3] = {{false, true, false}, {true, false, false}, {false, false, false}};
    expectHeard(talk(), held, "member 2 held");
    ASSERT_EQ(0, run(0x9315, {channels_[2], conf_, 2, channels_[0]}).params[0]);
    const bool source[3][3] = {{false, true, true}, {true, false, true}, {true, false, false}};
    expectHeard(talk(), source, "member 2 hears its source");

    // A member gone is heard no more; the conference goes with the others.
    ASSERT_EQ(0, run(0x9313, {channels_[0], conf_}).params[0]);
    EXPECT_EQ(1, run(0x9313, {channels_[0], conf_}).params[0]) << "destroyed twice";
    EXPECT_EQ(0, run(0x9311, {conf_}).params[0]);
    EXPECT_EQ(1, run(0x9312, {0, 5, conf_}).params[0]) << "no such conference";
}

TEST_F(Conference, NumbersStayBelowTheirLimits)
{
    for (unsigned i = 1; i < 64; i++)
        ASSERT_EQ(0, run(0x9310, {0}).params[0]) << "conference " << i;
    EXPECT_EQ(1, run(0x9310, {0}).params[0]) << "the 65th";
    unsigned made = 3;
    while (run(0x9312, {1, 0, conf_}).params[0] == 0)
        made++;
    EXPECT_EQ(128u, made);
}
