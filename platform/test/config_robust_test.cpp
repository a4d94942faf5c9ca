// Parameter store against damaged files that still pass their CRC: record lists with wrong
// lengths, missing NULs, no terminator. Whatever a file holds, loading it and every operation
// after it stay inside the RAM image (AddressSanitizer watches the heap image), and the store
// stays usable: a value set and committed afterwards reads back after a reload.
#include "platform/config.h"
#include "platform/test/config_test_board.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace cfgtest;

namespace {

std::string RandomText(std::mt19937& rng, size_t maxLen)
{
    std::string s(rng() % (maxLen + 1), 'a');
    for (char& c : s)
        c = static_cast<char>('A' + rng() % 26);
    return s;
}

} // namespace

TEST(ConfigRobust, DamagedRecordListsWithAValidCrcNeverLeadPastTheImage)
{
    std::mt19937 rng(8192);
    for (int it = 0; it < 200; ++it) {
        TempBoard board(true);
        Records recs;
        size_t count = rng() % 40;
        for (size_t i = 0; i < count; ++i)
            recs.push_back({RandomText(rng, 99), RandomText(rng, 99)});
        Bytes img = BuildImage(static_cast<u16>(4 + rng() % 100), recs);
        // Damage the list where it hurts most: length bytes, NULs, the terminator; or fill
        // the whole file so that no terminator is left.
        if (rng() % 10 == 0) {
            for (size_t i = 4; i < img.size(); ++i)
                img[i] = static_cast<u8>(1 + rng() % 255);
            img[2] = 5;
            img[3] = 0;
        } else {
            int hits = 1 + static_cast<int>(rng() % 6);
            for (int h = 0; h < hits; ++h)
                img[4 + rng() % 2048] = static_cast<u8>(rng());
        }
        SealImage(img);
        WriteFile(board.file(1), img);
        WriteFile(board.file(2), EmptyImage());

        ASSERT_EQ(0, ConfigParamInit()) << "iteration " << it;
        char buf[128];
        for (int i = 1; i < 400 && ConfigGetParamName(i, buf, sizeof buf) != CONFIG_NOT_FOUND; ++i) {
            char value[128];
            if (ConfigGetParamName(i, buf, sizeof buf) == CONFIG_OK)
                ConfigGetParam(buf, value, sizeof value);
        }
        u32 total = 0, used = 0;
        ASSERT_EQ(CONFIG_OK, ConfigGetInfo(&total, &used)) << "iteration " << it;
        EXPECT_LE(used, 8192u - 8u) << "iteration " << it;

        // The store stays usable whatever it loaded.
        ConfigResult set = ConfigSetParam("ROBUST", "value");
        ASSERT_TRUE(set == CONFIG_OK || set == CONFIG_NO_ROOM) << "iteration " << it;
        if (set != CONFIG_OK)
            continue;
        ASSERT_EQ(0, ConfigCommit()) << "iteration " << it;
        ASSERT_EQ(0, ConfigParamInit());
        ASSERT_EQ(CONFIG_OK, ConfigGetParam("ROBUST", buf, sizeof buf)) << "iteration " << it;
        EXPECT_STREQ("value", buf) << "iteration " << it;
    }
}
