// Parameter store: CRC, file layout, choice and repair of the file pair, growth of the RAM
// image, the full store, names by index and the result codes.
#include "platform/config.h"
#include "platform/test/config_test_board.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace cfgtest;

namespace {

// Runs the parameter store against a throwaway board root and compares the files it leaves behind,
// often byte for byte, with images built by the test helpers. A store test creates its TempBoard
// before ConfigParamInit, because the board sets the root under which config1 and config2 are
// looked up. Changes live in RAM until ConfigCommit, and a second ConfigParamInit within a test
// plays the part of a restart, so what is read after it came from the files. Get turns any result
// other than CONFIG_OK into "<absent>", which lets a missing key be compared like a value.
std::string Get(const char* name)
{
    // The longest value has 99 characters and ConfigGetParam wants 101 bytes for it, so 128 never
    // yields CONFIG_BUF_SMALL here.
    char buf[128];
    return ConfigGetParam(name, buf, sizeof buf) == CONFIG_OK ? std::string(buf) : std::string("<absent>");
}

std::string Text(size_t n, char c) { return std::string(n, c); }

} // namespace

TEST(ConfigCrc, CheckValues)
{
    struct Row {
        const char* what;
        u16 start;
        std::string data;
        u16 crc;
    };
    // The last row feeds the CRC of "1234" in as the start value for "56789". It must give the
    // same 0x2189 as the whole string in one call, so a CRC can be computed in pieces.
    const Row rows[] = {
        {"standard check string", 0, "123456789", 0x2189},
        {"no bytes returns the start value", 0x1234, "", 0x1234},
        {"table entry 1", 0, std::string(1, '\x01'), 0x1189},
        {"continued from a previous part", EccCrc16(0, reinterpret_cast<const u8*>("1234"), 4), "56789", 0x2189},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.crc, EccCrc16(r.start, reinterpret_cast<const u8*>(r.data.data()), static_cast<int>(r.data.size())))
            << r.what;

    // Every byte value, against a bit-by-bit reference.
    u8 all[256];
    // Counting down puts 255 first. From a start value of 0 a leading zero byte would leave the
    // CRC at 0 and so add nothing to the check.
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<u8>(255 - i);
    EXPECT_EQ(RefCrc(all, sizeof all), EccCrc16(0, all, sizeof all));
}

TEST(ConfigStore, FreshBoardGetsAnEmptyValidPair)
{
    TempBoard board;
    // Works because TempBoard creates /home empty. ConfigParamInit then has to create the
    // directory as well as the two files.
    rmdir((board.root() + "/home").c_str()); // not even /home exists yet
    ASSERT_EQ(0, ConfigParamInit());

    for (int f = 1; f <= 2; ++f) {
        EXPECT_EQ(EmptyImage(), ReadFile(board.file(f))) << "config" << f;
        struct stat st;
        ASSERT_EQ(0, stat(board.file(f).c_str(), &st));
        // The mask drops the file type bits of st_mode and leaves the permissions: owner read and
        // write, nothing for others.
        EXPECT_EQ(0600u, st.st_mode & 0777) << "config" << f;
        EXPECT_EQ(getuid(), st.st_uid);
    }
    char buf[8];
    EXPECT_EQ(CONFIG_NOT_FOUND, ConfigGetParamName(1, buf, sizeof buf));

    // Commits alternate, config2 first.
    ASSERT_EQ(CONFIG_OK, ConfigSetParam("A", "1"));
    ASSERT_EQ(0, ConfigCommit());
    // Both fresh files carry generation 4 and a tie counts file 1 as the loaded one, so the first
    // commit goes to file 2 with generation 5.
    EXPECT_EQ(BuildImage(5, {{"A", "1"}}), ReadFile(board.file(2)));
    ASSERT_EQ(CONFIG_OK, ConfigSetParam("B", "2"));
    ASSERT_EQ(0, ConfigCommit());
    EXPECT_EQ(BuildImage(6, {{"A", "1"}, {"B", "2"}}), ReadFile(board.file(1)));
    // The second commit must not touch the file written by the first, so the previous state
    // survives if a write is cut short.
    EXPECT_EQ(BuildImage(5, {{"A", "1"}}), ReadFile(board.file(2)));
}

// What one store file holds before the start.
struct FileState {
    // Except for VALID and MISSING, each kind breaks one property of an otherwise good file, so a
    // rejection can be traced to one check of the loader.
    enum Kind { VALID, MISSING, SHORT, LONG, BAD_CRC, NO_TERMINATOR } kind;
    // Accepted generations run from 4 to 65278. A VALID file with a number outside that range has
    // a correct CRC but must still be refused.
    u16 gen;
};

// SRC records which file the data came from, so the test can tell which copy was loaded. MISSING
// also gets a full image here; the caller just doesn't write it.
Bytes MakeFile(const FileState& s, int fileNo)
{
    Records recs = {{"SRC", std::to_string(fileNo)}, {"GEN", std::to_string(s.gen)}};
    Bytes img = BuildImage(s.gen, recs);
    switch (s.kind) {
    case FileState::SHORT:
        // The whole record list lies within the first 100 bytes, so only the length gives the
        // damage away.
        img.resize(100);
        break;
    case FileState::LONG:
        // The first 8192 bytes remain a correct image, CRC included. A loader that read just that
        // many without looking at the file size would accept it.
        img.push_back(0xFF);
        break;
    case FileState::BAD_CRC:
        // Byte 40 lies in the 0xFF padding: the two records and the terminator end at byte 31 at
        // the latest. The records still parse, and only the CRC shows the change.
        img[40] ^= 0x01;
        break;
    case FileState::NO_TERMINATOR: {
        // A CRC-correct file whose record list runs off the end.
        std::fill(img.begin() + 4, img.end(), 'x');
        img[4] = 200;
        img[5] = 200;
        // Sealing again makes the CRC match the broken list, so the refusal has to come from
        // walking the records.
        SealImage(img);
        break;
    }
    default:
        break;
    }
    return img;
}

TEST(ConfigStore, ChoiceAndRepairOfTheFilePair)
{
    typedef FileState F;
    struct Row {
        const char* what;
        F f1, f2;
        int loaded; // 1, 2, or 0 = the store starts empty
    };
    // Generations wrap from 65278 to 4, and only that exact pair counts as a wrap. 4 beats 65278,
    // but 4 loses to 65277 and 5 loses to 65278, as plain numbers would. 3 and 65279 sit just
    // outside the accepted range.
    const Row rows[] = {
        {"higher generation in file 2", {F::VALID, 5}, {F::VALID, 6}, 2},
        {"higher generation in file 1", {F::VALID, 6}, {F::VALID, 5}, 1},
        {"equal generations load file 1", {F::VALID, 7}, {F::VALID, 7}, 1},
        {"4 follows 65278 (file 1)", {F::VALID, 4}, {F::VALID, 65278}, 1},
        {"4 follows 65278 (file 2)", {F::VALID, 65278}, {F::VALID, 4}, 2},
        {"4 against 65277 is plain order", {F::VALID, 4}, {F::VALID, 65277}, 2},
        {"5 against 65278 is plain order", {F::VALID, 5}, {F::VALID, 65278}, 2},
        {"65277 then 65278", {F::VALID, 65277}, {F::VALID, 65278}, 2},
        {"file 2 damaged CRC", {F::VALID, 9}, {F::BAD_CRC, 10}, 1},
        {"file 1 damaged CRC", {F::BAD_CRC, 10}, {F::VALID, 9}, 2},
        {"file 1 short", {F::SHORT, 10}, {F::VALID, 9}, 2},
        {"file 2 one byte long", {F::VALID, 9}, {F::LONG, 10}, 1},
        {"file 1 generation 3", {F::VALID, 3}, {F::VALID, 9}, 2},
        {"file 2 generation 65279", {F::VALID, 9}, {F::VALID, 65279}, 1},
        {"file 1 record list without end", {F::NO_TERMINATOR, 10}, {F::VALID, 9}, 2},
        {"file 1 missing", {F::MISSING, 0}, {F::VALID, 9}, 2},
        {"file 2 missing", {F::VALID, 9}, {F::MISSING, 0}, 1},
        {"both damaged", {F::BAD_CRC, 5}, {F::SHORT, 6}, 0},
        {"both generations out of range", {F::VALID, 0}, {F::VALID, 65535}, 0},
        {"both missing", {F::MISSING, 0}, {F::MISSING, 0}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TempBoard board;
        const F* st[2] = {&r.f1, &r.f2};
        Bytes before[2];
        for (int i = 0; i < 2; ++i) {
            before[i] = MakeFile(*st[i], i + 1);
            if (st[i]->kind != F::MISSING)
                WriteFile(board.file(i + 1), before[i]);
        }
        ASSERT_EQ(0, ConfigParamInit());

        // Taken before any change or commit, so differences from the files as written are the work
        // of ConfigParamInit alone.
        Bytes after[2] = {ReadFile(board.file(1)), ReadFile(board.file(2))};
        // With no usable copy there is nothing to repair from: both files are replaced by the
        // empty image, and the checks on a surviving copy don't apply.
        if (r.loaded == 0) {
            EXPECT_EQ("<absent>", Get("SRC"));
            EXPECT_EQ(EmptyImage(), after[0]);
            EXPECT_EQ(EmptyImage(), after[1]);
            continue;
        }
        // Maps 1 to 2 and 2 to 1.
        int other = 3 - r.loaded;
        u16 gen = st[r.loaded - 1]->gen;
        EXPECT_EQ(std::to_string(r.loaded), Get("SRC"));
        EXPECT_EQ(before[r.loaded - 1], after[r.loaded - 1]) << "the loaded copy is left alone";
        // The other copy is rewritten only when it is unusable. A valid one keeps its older
        // content, even when it differs from the loaded one.
        bool otherValid = st[other - 1]->kind == F::VALID && st[other - 1]->gen >= 4 && st[other - 1]->gen <= 65278;
        if (otherValid)
            EXPECT_EQ(before[other - 1], after[other - 1]) << "a sound older copy is left alone";
        else
            EXPECT_EQ(before[r.loaded - 1], after[other - 1]) << "the damaged copy is repaired";

        // The next commit goes into the other file with the next generation and wins.
        ASSERT_EQ(CONFIG_OK, ConfigSetParam("NEW", "x"));
        ASSERT_EQ(0, ConfigCommit());
        Bytes written = ReadFile(board.file(other));
        ASSERT_TRUE(ImageValid(written));
        // In the row "65277 then 65278" the loaded generation is 65278, so the commit writes 4
        // into file 1. The reload below then picks 4 over 65278, which shows that writing and
        // choosing agree on the wrap.
        EXPECT_EQ(gen == 65278 ? 4 : gen + 1, Gen(written));
        EXPECT_EQ(before[r.loaded - 1], ReadFile(board.file(r.loaded)));
        ASSERT_EQ(0, ConfigParamInit());
        EXPECT_EQ("x", Get("NEW"));
        // SRC still names the copy loaded first, because a commit writes the whole RAM image, old
        // records included, and not just the change.
        EXPECT_EQ(std::to_string(r.loaded), Get("SRC"));
    }
}

TEST(ConfigStore, ResultCodes)
{
    TempBoard board;
    ASSERT_EQ(0, ConfigParamInit());
    // The limit is 99 characters for names and for values, that is 100 bytes with the NUL.
    const std::string n99 = Text(99, 'N'), n100 = Text(100, 'N');
    const std::string v99 = Text(99, 'v'), w99 = Text(99, 'w'), v100 = Text(100, 'v');

    struct Row {
        const char* what;
        const char* name;
        const char* value;
        ConfigResult result;
    };
    // The rows run in order on one store and build on each other: the 99-character name set in the
    // first row is deleted by the empty value later, and "LONG" is replaced and then set again
    // unchanged. The checks after the loop expect just "LONG" and "K" to be left.
    const Row sets[] = {
        {"99-character name", n99.c_str(), "1", CONFIG_OK},
        {"100-character name", n100.c_str(), "1", CONFIG_TOO_LONG},
        {"99-character value", "LONG", v99.c_str(), CONFIG_OK},
        {"100-character value", "LONG", v100.c_str(), CONFIG_TOO_LONG},
        {"another 99-character value replaces it", "LONG", w99.c_str(), CONFIG_OK},
        {"the same value again", "LONG", w99.c_str(), CONFIG_OK},
        {"plain value", "K", "abc", CONFIG_OK},
        {"empty value deletes", n99.c_str(), "", CONFIG_OK},
        {"null value of a missing key", "NONE", nullptr, CONFIG_OK},
        {"null name", nullptr, "x", CONFIG_NOT_FOUND},
    };
    for (const Row& r : sets)
        EXPECT_EQ(r.result, ConfigSetParam(r.name, r.value)) << r.what;

    char name[128];
    ASSERT_EQ(CONFIG_OK, ConfigGetParamName(1, name, sizeof name));
    EXPECT_STREQ("LONG", name);
    ASSERT_EQ(CONFIG_OK, ConfigGetParamName(2, name, sizeof name));
    EXPECT_STREQ("K", name);
    EXPECT_EQ(CONFIG_NOT_FOUND, ConfigGetParamName(3, name, sizeof name)) << "one record of each name remains";
    EXPECT_EQ("<absent>", Get(n99.c_str()));

    // Get needs one byte to spare beyond the value and its NUL.
    char buf[128];
    std::memset(buf, '#', sizeof buf);
    // "LONG" holds 99 characters, so value and NUL fill 100 bytes exactly, and that is still
    // refused; 101 is the smallest size accepted. Likewise "abc" fails with 4 and works with 5.
    EXPECT_EQ(CONFIG_BUF_SMALL, ConfigGetParam("LONG", buf, 100));
    EXPECT_EQ(CONFIG_BUF_SMALL, ConfigGetParam("LONG", buf, 100 + 0));
    EXPECT_EQ('#', buf[0]) << "buffer untouched on failure";
    EXPECT_EQ(CONFIG_OK, ConfigGetParam("LONG", buf, 101));
    EXPECT_EQ(w99, std::string(buf));
    EXPECT_EQ(CONFIG_BUF_SMALL, ConfigGetParam("K", buf, 4));
    EXPECT_EQ(CONFIG_OK, ConfigGetParam("K", buf, 5));
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(CONFIG_NOT_FOUND, ConfigGetParam("k", buf, sizeof buf)) << "names are case-sensitive";
    EXPECT_EQ('#', buf[0]);
    EXPECT_EQ(CONFIG_NOT_FOUND, ConfigGetParam(nullptr, buf, sizeof buf));

    u32 total = 0, used = 0;
    ASSERT_EQ(CONFIG_OK, ConfigGetInfo(&total, &used));
    EXPECT_EQ(8192u, total);
    // Each record counts a 4-byte header plus name and value with their NULs: 109 for "LONG" and
    // 10 for "K", 119 in all. The CRC, the generation and the terminator are not included in the
    // used count.
    EXPECT_EQ((4u + 5 + 100) + (4u + 2 + 4), used);
}

TEST(ConfigStore, SameValueLeavesTheStoreUnchanged)
{
    TempBoard board;
    ASSERT_EQ(0, ConfigParamInit());
    ASSERT_EQ(CONFIG_OK, ConfigSetParam("A", "1"));
    ASSERT_EQ(0, ConfigCommit()); // config2, generation 5
    ASSERT_EQ(CONFIG_OK, ConfigSetParam("A", "1"));
    // Deleting a key that isn't there succeeds but must not mark the store as changed.
    ASSERT_EQ(CONFIG_OK, ConfigSetParam("GONE", ""));
    ASSERT_EQ(0, ConfigCommit());
    // File 1 would be the target of the next real commit, with generation 6. Finding the initial
    // empty image there proves that the second commit returned 0 without writing.
    EXPECT_EQ(EmptyImage(), ReadFile(board.file(1))) << "nothing changed, nothing written";
}

TEST(ConfigStore, NamesByIndexFollowStoreOrder)
{
    TempBoard board;
    ASSERT_EQ(0, ConfigParamInit());
    const char* keys[] = {"IPMODE", "RAVPIPADDRESS", "BTENABLE", "IF0DHCP"};
    for (const char* k : keys)
        ASSERT_EQ(CONFIG_OK, ConfigSetParam(k, "v"));
    // A changed value is stored by removing the old record and appending a new one, so the key's
    // index changes while the others close up.
    ASSERT_EQ(CONFIG_OK, ConfigSetParam("RAVPIPADDRESS", "10.1.1.1")); // moves to the end

    const char* order[] = {"IPMODE", "BTENABLE", "IF0DHCP", "RAVPIPADDRESS"};
    char buf[32];
    // Indexes start at 1; zero and negative numbers are answered like an index past the end.
    EXPECT_EQ(CONFIG_NOT_FOUND, ConfigGetParamName(0, buf, sizeof buf));
    EXPECT_EQ(CONFIG_NOT_FOUND, ConfigGetParamName(-1, buf, sizeof buf));
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(CONFIG_OK, ConfigGetParamName(i + 1, buf, sizeof buf)) << "index " << i + 1;
        EXPECT_STREQ(order[i], buf) << "index " << i + 1;
    }
    EXPECT_EQ(CONFIG_NOT_FOUND, ConfigGetParamName(5, buf, sizeof buf));
    // Six characters and the NUL make 7, and names need the same spare byte as values do.
    EXPECT_EQ(CONFIG_BUF_SMALL, ConfigGetParamName(1, buf, 7)) << "\"IPMODE\" needs 8";
    EXPECT_EQ(CONFIG_OK, ConfigGetParamName(1, buf, 8));
}

// Appends records whose need (terminator offset + texts + 10) lands one byte before, on,
// and one byte after the 256-byte steps in turn, and checks every stored byte after the
// commit against an image built independently.
TEST(ConfigStore, GrowthAcrossBlockBoundaries)
{
    TempBoard board;
    ASSERT_EQ(0, ConfigParamInit());
    Records recs;
    u32 end = 4; // terminator offset
    // An ASSERT in a lambda leaves only the lambda, so a failed set here is reported but the test
    // goes on. recs and end mirror what the store should hold.
    auto add = [&](const std::string& n, const std::string& v) {
        ASSERT_EQ(CONFIG_OK, ConfigSetParam(n.c_str(), v.c_str())) << n << " at " << end;
        recs.push_back({n, v});
        // A record takes a 4-byte header, both texts and their two NULs. The 10 in the need
        // formula is these 6 bytes plus the 4-byte terminator.
        end += 4 + static_cast<u32>(n.size() + v.size()) + 2;
    };
    int i = 0;
    for (u32 k = 1; k < 32; ++k, ++i) {
        // k % 3 - 1 gives 0, +1, -1 in turn: the targets are 256, 257, 767, 1024 and so on.
        u32 target = 256 * k + k % 3 - 1;
        std::string name = "K" + std::to_string(k);
        for (int f = 0;; ++f) {
            // The gap is the value length with which this key would hit the target exactly. Above
            // 99 characters no single value can do it, so filler records go in first.
            int gap = static_cast<int>(target) - static_cast<int>(end + name.size() + 10);
            if (gap <= 99)
                break;
            std::string fn = "F" + std::to_string(k) + "_" + std::to_string(f);
            // Example for k = 1: the gap is 240, so the first filler is cut to 99 characters and
            // the gap falls to 131. The second gets 131 - 50 - 4 - 4 - 2 = 71, which leaves
            // exactly 50 for "K1".
            int fill = gap - 50 - 4 - static_cast<int>(fn.size()) - 2; // leaves a gap of about 50
            add(fn, Text(static_cast<size_t>(fill > 99 ? 99 : fill), 'f'));
        }
        int gap = static_cast<int>(target) - static_cast<int>(end + name.size() + 10);
        // A gap of 0 would make the value empty, and setting an empty value deletes the key
        // instead of adding a record.
        ASSERT_GE(gap, 1);
        add(name, Text(static_cast<size_t>(gap), static_cast<char>('a' + k % 26)));
        // end has already moved past the new record, so adding the 4 terminator bytes gives the
        // need that the store had to make room for.
        ASSERT_EQ(target, end + 4) << "need of " << name;
    }
    ASSERT_EQ(31, i);
    ASSERT_EQ(0, ConfigCommit());
    EXPECT_EQ(BuildImage(5, recs), ReadFile(board.file(2)));

    // Loaded again (an image sized afresh), a deletion in the middle and one append.
    ASSERT_EQ(0, ConfigParamInit());
    // The second record is a filler near the front, so nearly the whole list has to move down to
    // close the hole.
    ASSERT_EQ(CONFIG_OK, ConfigSetParam(recs[1].first.c_str(), nullptr));
    recs.erase(recs.begin() + 1);
    ASSERT_EQ(CONFIG_OK, ConfigSetParam("Z", "z"));
    recs.push_back({"Z", "z"});
    ASSERT_EQ(0, ConfigCommit());
    EXPECT_EQ(BuildImage(6, recs), ReadFile(board.file(1)));
    for (const auto& r : recs)
        EXPECT_EQ(r.second, Get(r.first.c_str())) << r.first;
}

TEST(ConfigStore, LoadOfA300ByteListAndChangesInIt)
{
    TempBoard board;
    Records recs;
    for (int i = 0; i < 3; ++i)
        recs.push_back({"KEY" + std::to_string(i), Text(90, static_cast<char>('a' + i))}); // 3 x 98 + 4 = 298
    Bytes img = BuildImage(20, recs);
    // Two identical copies make file 1 the loaded one, which sends the commit below to file 2 with
    // generation 21.
    WriteFile(board.file(1), img);
    WriteFile(board.file(2), img);
    ASSERT_EQ(0, ConfigParamInit());
    // Removing the first record moves the rest to the start of the list before "LAST" is appended.
    ASSERT_EQ(CONFIG_OK, ConfigSetParam("KEY0", nullptr));
    ASSERT_EQ(CONFIG_OK, ConfigSetParam("LAST", "1"));
    recs.erase(recs.begin());
    recs.push_back({"LAST", "1"});
    ASSERT_EQ(0, ConfigCommit());
    EXPECT_EQ(BuildImage(21, recs), ReadFile(board.file(2)));
}

TEST(ConfigStore, FullStoreRefusesAndKeepsTheOldValue)
{
    TempBoard board;
    ASSERT_EQ(0, ConfigParamInit());
    // Records of 4 + 5 + 95 = 104 bytes, then one filler that puts the terminator at 8100.
    u32 end = 4;
    // Stops once at most 108 bytes remain, because the filler "FIL" takes 9 bytes besides its
    // value and a value may have 99. After 77 records end is 8012, and the filler value gets 88 -
    // 9 = 79 characters.
    for (int i = 0; 8100 - end > 108; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "K%03d", i);
        ASSERT_EQ(CONFIG_OK, ConfigSetParam(name, Text(94, 'v').c_str()));
        end += 104;
    }
    ASSERT_EQ(CONFIG_OK, ConfigSetParam("FIL", Text(8100 - end - 9, 'f').c_str()));

    // need = end + name + value + 10 must stay below 8192.
    std::string v79 = Text(79, 'x'), v80 = Text(80, 'x'); // with name "AB": 8191 and 8192
    EXPECT_EQ(CONFIG_NO_ROOM, ConfigSetParam("AB", v80.c_str()));
    EXPECT_EQ("<absent>", Get("AB"));
    EXPECT_EQ(CONFIG_OK, ConfigSetParam("AB", v79.c_str()));
    EXPECT_EQ(v79, Get("AB"));

    // Now full: a longer value for an existing key must not cost the old one.
    std::string longer = Text(99, 'L');
    // After "AB" the terminator sits at 8187. Without the old 104-byte record the need would be
    // 8083 + 4 + 99 + 10 = 8196, too much. The store must find this out before it drops the old
    // value.
    EXPECT_EQ(CONFIG_NO_ROOM, ConfigSetParam("K000", longer.c_str()));
    EXPECT_EQ(Text(94, 'v'), Get("K000"));
    EXPECT_EQ(CONFIG_NO_ROOM, ConfigSetParam("NEW", "1"));
    // A value of the same length still fits (the old record goes first).
    std::string same = Text(94, 'w');
    // With 94 characters the need is 8083 + 4 + 94 + 10 = 8191, the largest that fits. Counting
    // the old record as well would wrongly refuse it.
    EXPECT_EQ(CONFIG_OK, ConfigSetParam("K000", same.c_str()));
    EXPECT_EQ(same, Get("K000"));

    ASSERT_EQ(0, ConfigCommit());
    ASSERT_EQ(0, ConfigParamInit());
    EXPECT_EQ(same, Get("K000"));
    EXPECT_EQ(v79, Get("AB"));
    Bytes f2 = ReadFile(board.file(2));
    ASSERT_TRUE(ImageValid(f2));
    EXPECT_EQ(Bytes(4, 0), Bytes(f2.begin() + 8187, f2.begin() + 8191)) << "terminator in bytes 8187..8190";
    EXPECT_EQ(0xFF, f2[8191]);
}

TEST(ConfigStore, FailedCommitKeepsTheChanges)
{
    TempBoard board;
    // File 1 (generation 65277) is loaded; file 2 is the older copy.
    WriteFile(board.file(1), BuildImage(65277, {{"A", "1"}}));
    WriteFile(board.file(2), BuildImage(65276, {{"A", "0"}}));
    ASSERT_EQ(0, ConfigParamInit());
    ASSERT_EQ("1", Get("A"));

    // The target of the commit cannot be written.
    ASSERT_EQ(0, unlink(board.file(2).c_str()));
    // A directory in place of the file makes opening it for writing fail even for root, which file
    // permissions alone would not do.
    ASSERT_EQ(0, mkdir(board.file(2).c_str(), 0700));
    ASSERT_EQ(CONFIG_OK, ConfigSetParam("B", "2"));
    EXPECT_NE(0, ConfigCommit());
    // The second attempt shows that a failure neither clears the pending changes, which would make
    // this call return 0, nor turns to file 1, the only good copy on disk.
    EXPECT_NE(0, ConfigCommit());
    EXPECT_EQ("2", Get("B")) << "changes stay in RAM";
    EXPECT_EQ(BuildImage(65277, {{"A", "1"}}), ReadFile(board.file(1)));

    // Once writable, the next commit saves them with the generation that follows the loaded
    // one (a failed attempt must not use up a number).
    ASSERT_EQ(0, rmdir(board.file(2).c_str()));
    ASSERT_EQ(0, ConfigCommit());
    // 65278 is the last generation before the wrap. Had the two failed attempts used up numbers,
    // the file would carry a wrapped one instead.
    EXPECT_EQ(BuildImage(65278, {{"A", "1"}, {"B", "2"}}), ReadFile(board.file(2)));
    ASSERT_EQ(0, ConfigParamInit());
    EXPECT_EQ("2", Get("B"));
}

TEST(ConfigStore, UnopenableFilesReadAsAnEmptyStore)
{
    TempBoard board;
    rmdir((board.root() + "/home").c_str());
    WriteFile(board.root() + "/home", {'x'}); // /home is a file: nothing below it opens
    // Start-up reports success even though neither file can be read or created; the store then
    // works from RAM, and only a commit shows the failure.
    ASSERT_EQ(0, ConfigParamInit());
    char buf[16];
    EXPECT_EQ(CONFIG_NOT_FOUND, ConfigGetParam("IPMODE", buf, sizeof buf));
    EXPECT_EQ(CONFIG_NOT_FOUND, ConfigGetParamName(1, buf, sizeof buf));
    EXPECT_EQ(CONFIG_OK, ConfigSetParam("IPMODE", "LOCAL"));
    EXPECT_EQ("LOCAL", Get("IPMODE"));
    EXPECT_NE(0, ConfigCommit()) << "nothing could be written";
    EXPECT_EQ("LOCAL", Get("IPMODE"));
}

TEST(ConfigStore, ClearAllEmptiesBothFiles)
{
    TempBoard board;
    WriteFile(board.file(1), BuildImage(100, {{"A", "1"}}));
    WriteFile(board.file(2), BuildImage(101, {{"A", "2"}}));
    ASSERT_EQ(0, ConfigParamInit());
    ASSERT_EQ("2", Get("A"));
    // Never committed, so clearing has to drop changes in RAM as well as what the files hold.
    ASSERT_EQ(CONFIG_OK, ConfigSetParam("B", "1"));
    ASSERT_EQ(0, ConfigClearAll());
    EXPECT_EQ("<absent>", Get("A"));
    EXPECT_EQ("<absent>", Get("B"));
    EXPECT_EQ(EmptyImage(), ReadFile(board.file(1)));
    EXPECT_EQ(EmptyImage(), ReadFile(board.file(2)));
    ASSERT_EQ(CONFIG_OK, ConfigSetParam("C", "3"));
    ASSERT_EQ(0, ConfigCommit());
    // Clearing puts both files back to generation 4, whatever they had before, so numbering goes
    // on with 5 in file 2 as on a fresh board.
    EXPECT_EQ(BuildImage(5, {{"C", "3"}}), ReadFile(board.file(2)));
}

TEST(ConfigStore, MaintenanceWriteHook)
{
    TempBoard board;
    ASSERT_EQ(0, ConfigParamInit());
    const u8 junk[3] = {1, 2, 3};
    // The first argument picks the file, 0 for config1 and 1 for config2. An offset of 8192 is
    // already past the last byte and gives -100.
    EXPECT_EQ(-100, configTestFuncWrite(0, 8192, junk, 3));
    // Only bytes 8190 and 8191 exist from this offset, so the write is cut to 2 bytes and the
    // count returned says so.
    EXPECT_EQ(2, configTestFuncWrite(0, 8190, junk, 3));
    // Offset -1 fills the whole file with 0xFF and needs no data.
    EXPECT_EQ(8192, configTestFuncWrite(1, -1, nullptr, 0));
    EXPECT_EQ(Bytes(8192, 0xFF), ReadFile(board.file(2)));
    // Both copies are now damaged: the next start clears the store.
    ASSERT_EQ(0, ConfigParamInit());
    EXPECT_EQ(EmptyImage(), ReadFile(board.file(1)));
    unlink(board.file(1).c_str());
    EXPECT_EQ(-1, configTestFuncWrite(0, 0, junk, 3));
}

// Writers of their own keys, committers and a reader walking the names, all at once: every
// value set last by a writer is there after a reload.
TEST(ConfigStore, ConcurrentCallers)
{
    TempBoard board;
    ASSERT_EQ(0, ConfigParamInit());
    const int kWriters = 4, kRounds = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t) {
        threads.emplace_back([t] {
            for (int i = 1; i <= kRounds; ++i) {
                // Each writer has five keys of its own, so threads compete for the store but never
                // for a key, and the final values can be predicted.
                std::string key = "T" + std::to_string(t) + "K" + std::to_string(i % 5);
                ConfigSetParam(key.c_str(), std::to_string(i).c_str());
                if (i % 50 == 0)
                    ConfigCommit();
            }
        });
    }
    std::atomic<bool> stop(false);
    std::thread reader([&stop] {
        char buf[128];
        while (!stop) {
            for (int i = 1; ConfigGetParamName(i, buf, sizeof buf) == CONFIG_OK; ++i) {
                char value[128];
                // The result is ignored: a writer may replace or move the record between the two
                // calls, so the name can be gone or come up twice in one walk.
                ConfigGetParam(buf, value, sizeof value);
            }
        }
    });
    for (auto& th : threads)
        th.join();
    // Set only after the writers are joined, so the reader keeps walking the names for as long as
    // they change them.
    stop = true;
    reader.join();
    // Saves whatever the writers' own commits, made every 50 rounds, may have left in RAM.
    ASSERT_EQ(0, ConfigCommit());
    ASSERT_EQ(0, ConfigParamInit());
    for (int t = 0; t < kWriters; ++t)
        for (int k = 0; k < 5; ++k) {
            // Example with 300 rounds: for k = 1, 299 % 5 is 4, so the last round is 296; for k =
            // 0 it is 300 itself. Adding 5 before the second % keeps the remainder from going
            // negative.
            int last = kRounds - ((kRounds - k) % 5 + 5) % 5; // the last i with i % 5 == k
            EXPECT_EQ(std::to_string(last), Get(("T" + std::to_string(t) + "K" + std::to_string(k)).c_str()))
                << "thread " << t << " key " << k;
        }
}
