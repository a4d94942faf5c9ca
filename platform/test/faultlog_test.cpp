// Fault log reader, trimming and the symbol map, on files written into a board root of the
// test's own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/board_root.h"
#include "platform/faultlog.h"

namespace {

// A missing file and an empty one both come back as an empty string, because a failed open leaves
// the stream with nothing to copy.
std::string readFile(const std::string& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& p, const std::string& text)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// One log entry: header, PC line, an optional dump block, a closing line.
std::string entry(int i, bool dump = true, const char* pc = nullptr)
{
    // Eight hex digits and the terminator fit. Entry 3 gets "00010003", the text the selector test
    // expects back for it.
    char pcText[16];
    snprintf(pcText, sizeof pcText, "%08x", 0x10000 + i);
    std::string e = "=== Fault Time : 2026-12-21 10:00:" + std::to_string(i % 60) + " ===\n";
    e += "Signal 11 in task gwapp\n";
    e += std::string("PC is at ") + (pc ? pc : pcText) + "\n";
    if (dump)
        e += "SP-dump Start:\n 0011 2233 4455 6677\n 8899 aabb ccdd eeff\nSP-dump End:\n";
    e += "end of entry " + std::to_string(i) + "\n";
    return e;
}

// Builds the text expected from a read without dumps. It cuts from the start marker through the
// end marker's line, whose 13 characters include the line feed. One block is removed, and that
// block must be closed; entry() writes at most one and closes it.
std::string stripDumps(const std::string& e)
{
    size_t a = e.find("SP-dump Start:");
    if (a == std::string::npos)
        return e;
    size_t b = e.find("SP-dump End:\n", a);
    return e.substr(0, a) + e.substr(b + 13);
}

// Gives each test a fresh directory as board root, so the log and map paths of the code under test
// resolve there and tests cannot see each other's files.
class FaultLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char t[] = "/tmp/faultlog_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(t));
        root_ = t;
        // The symbol map lives under etc. writeFile does not report a failed open, so the
        // directory must exist before a test writes the map.
        mkdir((root_ + "/etc").c_str(), 0755);
        brd_set_root(root_);
    }
    void TearDown() override
    {
        brd_set_root("");
        std::string cmd = "rm -rf " + root_;
        (void)system(cmd.c_str());
    }
    std::string log() const { return root_ + "/fault_log.txt"; }
    std::string map() const { return root_ + "/etc/_app.map"; }
    std::string root_;
};

// The negative selectors count entries (-1), size them (-2), delete the log (-3) and fetch a PC
// (-4); zero and up read from that entry. Deletion comes last because the other checks need the
// file.
TEST_F(FaultLog, SelectorsOfTheReader)
{
    // Lines before the first header belong to no entry.
    std::vector<std::string> e = {entry(0), entry(1, false), entry(2), entry(3)};
    // With a second PC line in entry 1, the later one wins: the table below expects c0ffee01 and
    // not 00010001.
    std::string twoPcs = e[1] + "PC is at c0ffee01\n";
    writeFile(log(), "boot noise\n" + e[0] + twoPcs + e[2] + e[3]);

    EXPECT_EQ(4, getfaultlog(-1, 0, nullptr, 0));
    size_t largest = std::max({e[0].size(), twoPcs.size(), e[2].size(), e[3].size()});
    EXPECT_EQ((int)largest + 80, getfaultlog(-2, 0, nullptr, 0));

    std::vector<char> buf(4096);
    struct PcRow {
        i32 n;
        i32 want;
        const char* text;
    };
    // Entries count from zero, so with four entries index 4 is past the end and gives -3, while a
    // negative index gives -2. The 8 is the length of the PC text.
    const PcRow pcs[] = {{0, 8, "00010000"}, {1, 8, "c0ffee01"}, {3, 8, "00010003"}, {4, -3, ""}, {-1, -2, ""}};
    for (const PcRow& r : pcs) {
        // Cleared per row so that text left by the row before cannot satisfy the comparison.
        buf[0] = '\0';
        EXPECT_EQ(r.want, getfaultlog(-4, r.n, buf.data(), 0)) << "pc of entry " << r.n;
        if (r.want == 8) {
            EXPECT_STREQ(r.text, buf.data()) << "pc of entry " << r.n;
        }
    }

    struct ReadRow {
        const char* name;
        i32 sel, n, keep;
        std::string want; // empty: error result expected
        i32 err;
    };
    // The last argument keeps dump blocks (1) or leaves them out (0). A count beyond the end is
    // not an error: nine entries from entry 1 yield the three that exist.
    const ReadRow reads[] = {
        {"first entry with dump", 0, 1, 1, e[0], 0},
        {"entries 2 and 3 without dumps", 2, 3, 0, stripDumps(e[2]) + stripDumps(e[3]), 0},
        {"all from 1 with dumps", 1, 9, 1, twoPcs + e[2] + e[3], 0},
        {"no entry 4", 4, 1, 1, "", -3},
        {"count 0", 0, 0, 1, "", -2},
        {"negative count", 0, -1, 1, "", -2},
        {"selector below -4", -5, 1, 1, "", -2},
    };
    for (const ReadRow& r : reads) {
        // No zero byte is left in the buffer, so the comparison below holds only if the reader
        // terminates its text itself.
        std::fill(buf.begin(), buf.end(), 'X');
        i32 got = getfaultlog(r.sel, r.n, buf.data(), r.keep);
        if (r.want.empty()) {
            EXPECT_EQ(r.err, got) << r.name;
        } else {
            EXPECT_EQ((i32)r.want.size(), got) << r.name;
            EXPECT_EQ(r.want, std::string(buf.data())) << r.name;
        }
    }

    // The result is -1 even though the log was there and is deleted by this call, so the file's
    // absence is checked separately.
    EXPECT_EQ(-1, getfaultlog(-3, 0, nullptr, 0));
    EXPECT_NE(0, access(log().c_str(), F_OK)) << "-3 deletes the log";
    for (i32 sel : {-1, -2, -3, -4, 0, -9})
        EXPECT_EQ(-1, getfaultlog(sel, 1, buf.data(), 1)) << "no log, selector " << sel;
}

TEST_F(FaultLog, DumpBlocksAfterCarriageReturnAndEntrySizes)
{
    // 300 and 500 bytes: the largest + 80.
    auto sized = [](int n, const char* stamp) {
        // Pads to exactly n bytes, the final line feed included. For 300 the header takes 19
        // bytes, leaving 280 filler characters and the line feed.
        std::string h = std::string("=== Fault Time : ") + stamp + "\n";
        return h + std::string((size_t)n - h.size() - 1, 'x') + "\n";
    };
    writeFile(log(), sized(300, "a") + sized(500, "b"));
    EXPECT_EQ(580, getfaultlog(-2, 0, nullptr, 0));

    // The carriage return in front of each marker has to vanish with the block. stripDumps would
    // leave the first one behind, so the expected text is written out below.
    const std::string e = "=== Fault Time : t\nPC is at 0000abcd\n\rSP-dump Start:\n dump\n"
                          "\rSP-dump End:\nafter\n";
    // Skipping must stop at the next header; otherwise the open block would swallow the entry that
    // follows.
    const std::string open = "=== Fault Time : u\nSP-dump Start:\nnever closed\n";
    const std::string last = "=== Fault Time : v\nPC is at 12\nlast\n"; // short PC text
    writeFile(log(), e + open + last);
    std::vector<char> buf(1024);
    EXPECT_EQ(-4, getfaultlog(-4, 2, buf.data(), 0)) << "PC text shorter than 8 characters";
    i32 n = getfaultlog(0, 3, buf.data(), 0);
    const std::string want = "=== Fault Time : t\nPC is at 0000abcd\nafter\n"
                             "=== Fault Time : u\n" +
                             last;
    EXPECT_EQ((i32)want.size(), n);
    EXPECT_EQ(want, std::string(buf.data()));
    EXPECT_EQ(19, getfaultlog(1, 1, buf.data(), 0)) << "an unclosed block ends with its entry";
    EXPECT_STREQ("=== Fault Time : u\n", buf.data());
}

TEST_F(FaultLog, TrimKeepsTheNewestEntriesWithTheirDumps)
{
    // Of 25 entries the five oldest must go, along with the noise before the first header.
    // Alternating dumps show that trimming copies blocks unchanged.
    std::string all, kept;
    for (int i = 0; i < 25; i++) {
        all += entry(i, i % 2 == 0);
        if (i >= 5)
            kept += entry(i, i % 2 == 0);
    }
    writeFile(log(), "boot noise\n" + all);
    // Zero reports that the log was trimmed; when there is nothing to cut, the entry count is
    // returned instead.
    EXPECT_EQ(0, resizefaultlog(20));
    EXPECT_EQ(kept, readFile(log()));
    EXPECT_NE(0, access((root_ + "/_fault_log.txt").c_str(), F_OK));

    // Twenty entries: nothing changes and the count comes back.
    EXPECT_EQ(20, resizefaultlog(20));
    EXPECT_EQ(kept, readFile(log()));
    EXPECT_EQ(20, resizefaultlog(25));
    EXPECT_EQ(-1, resizefaultlog(0));

    writeFile(log(), "no entries here\n");
    EXPECT_EQ(-2, resizefaultlog(20));
    unlink(log().c_str());
    EXPECT_EQ(-2, resizefaultlog(20));
}

TEST_F(FaultLog, TrimThatCannotBeWrittenKeepsTheOriginal)
{
    std::string all;
    for (int i = 0; i < 25; i++)
        all += entry(i);
    writeFile(log(), all);
    const std::string tmp = root_ + "/_fault_log.txt";

    // The new log cannot be created.
    ASSERT_EQ(0, mkdir(tmp.c_str(), 0755));
    // A directory already occupies the new log's name, so creating the file fails and the old log
    // must stay as it was.
    EXPECT_EQ(-3, resizefaultlog(20));
    EXPECT_EQ(all, readFile(log()));
    rmdir(tmp.c_str());

    // The new log cannot be written: every write fails for want of space.
    ASSERT_EQ(0, symlink("/dev/full", tmp.c_str()));
    // /dev/full opens normally and fails on writing, which separates this result from the -3 of a
    // failed creation.
    EXPECT_EQ(-4, resizefaultlog(20));
    EXPECT_EQ(all, readFile(log()));
    struct stat st;
    // lstat looks at the link itself and does not follow it to the device.
    EXPECT_NE(0, lstat(tmp.c_str(), &st)) << "the unfinished new log is removed";
}

// ---------------------------------------------------------------------------------------

TEST_F(FaultLog, SymbolLookups)
{
    // Addresses ascend and _end closes the map. The blank line after it must not hide the marker.
    writeFile(map(), "0001d000 T main\n"
                     "0001d5b8 T sendtomac\n"
                     "0001d9c0 t xxx_setupIP\n"
                     "0001e000 A _end\n"
                     "\n");
    struct Row {
        const char* pc;
        i32 want;
        const char* line;
    };
    // A PC belongs to the nearest symbol at or below it: 0001d5c0 lies between 0001d5b8 and
    // 0001d9c0, so sendtomac is found. The positive result is the line's length. Past _end gives
    // -3; below the first symbol, or text that is not hex, gives -4.
    const Row rows[] = {
        {"0001d5c0", 20, "0001d5b8 T sendtomac"},
        {"0001d5b8", 20, "0001d5b8 T sendtomac"},
        {"0001d9c1", 22, "0001d9c0 t xxx_setupIP"},
        {"0001e000", 15, "0001e000 A _end"},
        {"0001cfff", -4, ""},
        {"0001e001", -3, ""},
        {"zzzz", -4, ""},
    };
    for (const Row& r : rows) {
        char out[256] = "";
        EXPECT_EQ(r.want, getsymbol(r.pc, out)) << r.pc;
        if (r.want > 0) {
            EXPECT_STREQ(r.line, out) << r.pc;
        }
    }
}

TEST_F(FaultLog, SymbolMapEdges)
{
    char out[256];
    EXPECT_EQ(-1, getsymbol("00000010", out)) << "no map";

    writeFile(map(), "00000000 T a\n00000100 T b\n");
    EXPECT_EQ(-2, getsymbol("00000010", out)) << "no end marker";

    // A map whose only line is the end marker: the backward scan ends at the file's start.
    writeFile(map(), "00000200 A _end");
    EXPECT_EQ(15, getsymbol("00000200", out));
    EXPECT_STREQ("00000200 A _end", out);
    writeFile(map(), "\n\n");
    EXPECT_EQ(-2, getsymbol("00000010", out));
    writeFile(map(), "");
    EXPECT_EQ(-2, getsymbol("00000010", out));

    // An overlong line is cut to what the caller's 256 bytes hold.
    writeFile(map(), "00000000 T " + std::string(400, 'n') + "\n00000200 A _end\n");
    // The line has 411 characters; 255 of them and the terminator fill the buffer.
    EXPECT_EQ(255, getsymbol("00000001", out));
    EXPECT_EQ(255u, strlen(out));
}

} // namespace
