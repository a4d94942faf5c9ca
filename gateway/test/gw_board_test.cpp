// Board size from the line count, and the millisecond sleep of the start-up.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "gateway/gw_board.h"
#include "gateway/gw_globals.h"
#include "gateway/gw_startup.h"

namespace {

TEST(BoardSize, EveryTableBoundFollowsTheLineCount)
{
    struct Row {
        u8 lines;
        u8 devNo, tePerLine, bch;
        const char* name;
        const char* trace;
    } rows[] = {
        {2, 4, 4, 4, "VEXA2", "VEXA2-4.0Kd"},
        {4, 8, 8, 8, "VEXA4", "VEXA4-4.0Kd"},
    };
    for (const Row& r : rows) {
        GW_SetBoardSize(r.lines);
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.lines, LINE_PER_BOARD);
        EXPECT_EQ(r.lines, MAX_LINE_NUM);
        EXPECT_EQ(r.lines, MAX_PORT_NUM);
        EXPECT_EQ(r.devNo, MAX_DEV_NO);
        EXPECT_EQ(r.tePerLine, MAX_NUM_OF_TE_PER_LINE);
        EXPECT_EQ(r.bch, MAX_BCH_NUM);
        EXPECT_EQ(r.bch, BASIC_BCH_NUM);
        EXPECT_EQ(r.bch, NO_OF_BCH_PER_BOARD);
        EXPECT_EQ(4, ISDN_Board_ID_Type);
        EXPECT_STREQ(r.name, g_UTIL_NAME);
        EXPECT_STREQ(r.trace, g_TRACE_VERSION);
    }
    GW_SetBoardSize(4);
}

double monotonicSeconds()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// A sleep of a second or more must still sleep (the nanoseconds of one request stay below a
// second, and within a 32-bit long).
TEST(Msleep, SleepsAtLeastWhatItIsAskedForAlsoAboveOneSecond)
{
    for (u32 ms : {20u, 1100u}) {
        double t0 = monotonicSeconds();
        msleep(ms);
        EXPECT_GE(monotonicSeconds() - t0, ms / 1000.0) << ms << " ms";
    }
}

} // namespace
