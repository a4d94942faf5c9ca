/*
 * Captures stdout around the log calls and compares it, character for character, with what should
 * have been printed. The rest checks the global table aucSeverity_g, which UT_SetDebugLevel fills
 * and against which UT_LOG compares a message's level. That table outlives a test, so the tests
 * set the preset they depend on.
 */
#include <gtest/gtest.h>

#include <string>

#include "vdsp/ut_log.h"

namespace {

std::string logged(const std::string& line)
{
    testing::internal::CaptureStdout();
    // The line goes in as an argument of "%s", so a percent sign in it would not be read as a
    // format.
    UT_VxLog(UT_MOD_APP, 6, "%s", line.c_str());
    // Text still in stdio's buffer would otherwise miss the capture.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

} // namespace

TEST(UtLog, LinesUpTo150CharactersPrintLongerOnesAreDropped)
{
    EXPECT_EQ(std::string(150, 'x'), logged(std::string(150, 'x')));
    EXPECT_EQ("", logged(std::string(151, 'x')));
    EXPECT_EQ("abc\n", logged("abc\n"));
}

TEST(UtLog, PresetsSetTheSeverityTable)
{
    struct Row {
        u8 preset, level;
        u8 expect[5];
    };
    const Row rows[] = {
        {2, 1, {1, 3, 6, 6, 1}},
        {6, 1, {1, 1, 1, 1, 1}},
        {0, 6, {6, 6, 6, 6, 6}},
    };
    for (const Row& r : rows) {
        UT_SetDebugLevel(r.preset, r.level);
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(r.expect[i], aucSeverity_g[i]) << "preset " << int(r.preset) << " entry " << i;
    }
    // a level-3 message of the engine prints after preset 2, a level-2 one does not
    UT_SetDebugLevel(2, 1);
    testing::internal::CaptureStdout();
    UT_LOG(UT_MOD_ENGINE, 3, "dump\n");
    UT_LOG(UT_MOD_ENGINE, 2, "progress\n");
    fflush(stdout);
    EXPECT_EQ("dump\n", testing::internal::GetCapturedStdout());
    // Raises all five entries to 6 again, so the lowered ones do not reach later tests.
    UT_SetDebugLevel(0, 6);
}

TEST(UtLog, ApplicationPresetAcceptsOnlyLevelsOneAndSix)
{
    testing::internal::CaptureStdout();
    UT_SetDebugLevel(7, 1);
    fflush(stdout);
    EXPECT_EQ(" [TRUE]\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(1, aucSeverity_g[UT_MOD_APP]);

    testing::internal::CaptureStdout();
    UT_SetDebugLevel(7, 3);
    // Level 3 and preset 8 each print nothing and leave the entry at the 1 set above.
    UT_SetDebugLevel(8, 1);
    fflush(stdout);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(1, aucSeverity_g[UT_MOD_APP]);

    testing::internal::CaptureStdout();
    UT_SetDebugLevel(7, 6);
    fflush(stdout);
    EXPECT_EQ(" [FALSE]\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(6, aucSeverity_g[UT_MOD_APP]);
}

TEST(UtLog, StartedLogSerialisesPresetsThroughItsSemaphore)
{
    EXPECT_EQ(0, UT_InitLog());
    UT_SetDebugLevel(4, 2);
    // Here level 2 lands in the last entry only.
    const u8 want[5] = {1, 1, 1, 6, 2};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(want[i], aucSeverity_g[i]) << "entry " << i;
    EXPECT_EQ(0, UT_CloseLog());
    UT_SetDebugLevel(0, 6); // after the close: the start-up lock again
    EXPECT_EQ(6, aucSeverity_g[UT_MOD_API]);
}

TEST(UtLog, ErrorLinesAlwaysPrintAndObeyTheLengthRule)
{
    UT_SetDebugLevel(0, 6);
    testing::internal::CaptureStdout();
    UT_ErrorLog(UT_MOD_UTIL, "%s", "error line\n");
    UT_ErrorLog(UT_MOD_UTIL, "%s", std::string(151, 'e').c_str());
    // Level 4 is below the entry's 6.
    UT_LOG(UT_MOD_UTIL, 4, "filtered warning\n");
    fflush(stdout);
    EXPECT_EQ("error line\n", testing::internal::GetCapturedStdout());
}
