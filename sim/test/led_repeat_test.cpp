// The LED device's repeat page: a posted write of the byte the device already shows is
// counted in the page instead of being sent, and the device's record ("led") still lists
// every write in the order the writers made them, whichever descriptor made them.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devpage_fixture.h"
#include "sim/sim_ctl_srv.h"

namespace {

std::string Led()
{
    char reply[1024];
    sim_ctl_execute("led", reply, sizeof reply);
    return reply;
}

// The report "led" gives for these bytes written since the last clear.
std::string Expected(const std::vector<int>& bytes)
{
    std::string s = "ok total=" + std::to_string(bytes.size()) + " last=";
    char hex[8];
    if (bytes.empty()) {
        s += "none";
    } else {
        std::snprintf(hex, sizeof hex, "%02x", bytes.back());
        s += hex;
    }
    s += " bytes=";
    size_t from = bytes.size() > 64 ? bytes.size() - 64 : 0;
    for (size_t i = from; i < bytes.size(); i++) {
        std::snprintf(hex, sizeof hex, i == from ? "%02x" : ",%02x", bytes[i]);
        s += hex;
    }
    return s;
}

class LedRepeat : public DevicePageTest {
protected:
    LedRepeat() : DevicePageTest("led.page", "/dev/devled") {}
    void SetUp() override
    {
        char reply[64];
        sim_ctl_execute("led clear", reply, sizeof reply);
        DevicePageTest::SetUp();
    }
    // Repeats now counted in the device's word and not yet taken into the record.
    u32 Repeats() const { return Counted(); }
};

} // namespace

TEST_F(LedRepeat, RepeatsOfTheShownByteAreCountedInThePageAndReportedInPlace)
{
    u8 on = 0xFF, off = 0x00;
    ASSERT_EQ(0, brd_write_posted(fds_[0], &on, 1, 1));
    ASSERT_EQ(0, brd_flush(fds_[0])); // carried out: the device shows 0xFF
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(0, brd_write_posted(fds_[0], &on, 1, 1));
    EXPECT_EQ(3u, Repeats()) << "the three repeats needed no call";
    ASSERT_EQ(0, brd_write_posted(fds_[0], &off, 1, 1));
    ASSERT_EQ(0, brd_flush(fds_[0]));
    EXPECT_EQ(0u, Repeats()) << "the write of another byte took them into the record";
    ASSERT_EQ(0, brd_write_posted(fds_[0], &off, 1, 1));
    EXPECT_EQ(1u, Repeats());
    EXPECT_EQ(Expected({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}), Led());
    EXPECT_EQ(0u, Repeats()) << "the report takes them in too";
}

TEST_F(LedRepeat, AWriteStillInFlightIsNeverOvertakenByACountedRepeat)
{
    u8 a = 0x05, b = 0x0A;
    ASSERT_EQ(0, brd_write_posted(fds_[0], &a, 1, 1));
    ASSERT_EQ(0, brd_flush(fds_[0]));
    // b goes out posted; the device may still show a when a is written again right after.
    ASSERT_EQ(0, brd_write_posted(fds_[0], &b, 1, 1));
    ASSERT_EQ(0, brd_write_posted(fds_[0], &a, 1, 1));
    ASSERT_EQ(0, brd_flush(fds_[0]));
    EXPECT_EQ(Expected({0x05, 0x0A, 0x05}), Led());
}

// Runs of writes over two descriptors (the other one a synchronous writer, as a test or
// tool would be), each switch between them after a flush so the order is defined: the
// record is the writes in order.
TEST_F(LedRepeat, RandomRunsOverTwoDescriptorsAreRecordedInOrder)
{
    std::mt19937 rng(19);
    for (int run = 0; run < 4; run++) {
        char reply[64];
        sim_ctl_execute("led clear", reply, sizeof reply);
        std::vector<int> want;
        int who = 0;
        for (int i = 0; i < 150; i++) {
            if (rng() % 8 == 0) {
                ASSERT_EQ(0, brd_flush(fds_[who]));
                who = 1 - who;
            }
            u8 byte = (rng() % 3 == 0) ? 0x00 : 0xFF;
            if (who == 0)
                ASSERT_EQ(0, brd_write_posted(fds_[0], &byte, 1, 1));
            else
                ASSERT_EQ(1, brd_write(fds_[1], &byte, 1, 1));
            want.push_back(byte);
        }
        ASSERT_EQ(0, brd_flush(fds_[who]));
        EXPECT_EQ(Expected(want), Led()) << "run " << run;
    }
}
