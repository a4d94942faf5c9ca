// The bench routines of the DSP path that need no DSP: splitting a typed line into words at
// the line's, the word count's and the word length's limits, reading an image file from the
// board root, waiting for outstanding requests, the lock-free completion check, and the
// library's refusals before it is started leaving no request record behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "gateway/gw_dsp_callbacks.h"
#include "gateway/gw_dsp_harness.h"
#include "platform/board_root.h"
#include "vdsp/vdsp_api.h"

namespace {

// Exercises three independent groups of bench routines: the line splitter, the image reader and
// the request bookkeeping. The splitter fills a fixed table whose rows have one byte more than the
// longest word, for the terminating zero. The image tests work in a temporary directory installed
// as the board root. The request tests file records in pstTree_g, complete them through the
// CheckResult functions and use CondDelay to see whether one is still outstanding; their fixture
// must set up both the tree and mutex_g first.
typedef char Words[GW_PARSE_MAX_WORDS][GW_PARSE_MAX_WORD + 1];

// Joins n copies of word with single spaces and none at either end: wordsOf(3, "ab") gives "ab ab
// ab".
std::string wordsOf(int n, const std::string& word)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += (i ? " " : "") + word;
    return s;
}

TEST(ParseStr, SplitsWithinItsLimits)
{
    struct Row {
        const char* name;
        std::string line;
        i32 count;
        std::vector<std::string> words; // the first words expected
    };
    const std::string longWord(GW_PARSE_MAX_WORD, 'w');
    // The limits come in pairs, the largest accepted input and the one just above it. A line that
    // breaks a limit gives -1 for the whole line and is not cut short. In the length rows the
    // spaces and the three letters of "end" add up to exactly GW_PARSE_MAX_LINE, then to one more.
    const Row rows[] = {
        {"empty", "", 0, {}},
        {"separators only", " \t\r\n ", 0, {}},
        {"mixed separators", "  set\tip 10.0.0.1\r\n", 3, {"set", "ip", "10.0.0.1"}},
        {"17 words", wordsOf(17, "ab"), 17, {"ab", "ab"}},
        {"18 words", wordsOf(18, "ab"), -1, {}},
        {"255-character word", "x " + longWord, 2, {"x", longWord}},
        {"256-character word", "x " + longWord + "w", -1, {}},
        {"5100 characters", std::string(GW_PARSE_MAX_LINE - 3, ' ') + "end", 1, {"end"}},
        {"5101 characters", std::string(GW_PARSE_MAX_LINE - 2, ' ') + "end", -1, {}},
    };
    for (const Row& r : rows) {
        Words w;
        memset(w, 0, sizeof w);
        // Stops the test on a wrong count, because comparing the words would then mean nothing.
        ASSERT_EQ(r.count, ParseStr(r.line.c_str(), w)) << r.name;
        for (size_t i = 0; i < r.words.size(); i++)
            EXPECT_EQ(r.words[i], w[i]) << r.name << ", word " << i;
    }
    Words w;
    EXPECT_EQ(-1, ParseStr(nullptr, w));
    EXPECT_EQ(-1, ParseStr("a b", nullptr));
}

class Image : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, since mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/vexa-image-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root_ = tmpl;
        brd_set_root(root_);
    }
    void TearDown() override
    {
        brd_set_root("");
        std::string cmd = "rm -rf '" + root_ + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << root_;
    }
    // The name starts with a slash and is appended to the temporary root, so ReadImage finds the
    // file under the same name.
    void write(const char* name, const std::string& bytes)
    {
        FILE* f = fopen((root_ + name).c_str(), "wb");
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), f));
        fclose(f);
    }
    std::string root_;
};

TEST_F(Image, ReadsTheWholeFileIntoANewBuffer)
{
    // The literal is split after \x7f because the E that follows is itself a hexadecimal digit and
    // would be taken into the escape. The length is given because the bytes contain a zero: 1 + 3
    // + 1 + 3 = 8.
    const std::string bytes("\x7f"
                            "ELF\0\x01\x02\xff",
                            8);
    write("/msp.img", bytes);
    u8* image = nullptr;
    u32 length = 0;
    ASSERT_EQ(0, ReadImage("/msp.img", &image, &length));
    ASSERT_NE(nullptr, image);
    EXPECT_EQ(bytes, std::string(reinterpret_cast<char*>(image), length));
    // The buffer belongs to the caller after a successful read and is released with free.
    free(image);
}

TEST_F(Image, RefusesWhatItCannotReadAndLeavesTheOutputsAlone)
{
    write("/empty.img", "");
    FILE* f = fopen((root_ + "/huge.img").c_str(), "wb");
    ASSERT_NE(nullptr, f);
    // sparse: one byte beyond the limit without writing it
    ASSERT_EQ(0, ftruncate(fileno(f), (off_t)GW_IMAGE_MAX_BYTES + 1));
    fclose(f);
    for (const char* name : {"/missing.img", "/empty.img", "/huge.img"}) {
        // The address of marker and the value 77 are recognisable contents; finding both
        // afterwards shows that a refused read wrote to neither output.
        u8 marker = 0;
        u8* image = &marker;
        u32 length = 77;
        EXPECT_EQ(-1, ReadImage(name, &image, &length)) << name;
        EXPECT_EQ(&marker, image) << name;
        EXPECT_EQ(77u, length) << name;
    }
    u32 length = 0;
    u8* image = nullptr;
    EXPECT_EQ(-1, ReadImage("/empty.img", nullptr, &length));
    EXPECT_EQ(-1, ReadImage("/empty.img", &image, nullptr));
}

class Requests : public ::testing::Test {
protected:
    void SetUp() override
    {
        pstTree_g = UT_CreateAVLTree();
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        // Recursive, so that a thread already holding the lock can take it again without blocking
        // itself.
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        ASSERT_EQ(0, pthread_mutex_init(&lock_, &attr));
        pthread_mutexattr_destroy(&attr);
        mutex_g = &lock_;
    }
    void TearDown() override
    {
        UT_DeleteAVLTree(pstTree_g);
        pstTree_g = nullptr;
        // The global pointer is cleared before the mutex it pointed to is destroyed, so it does
        // not outlast the fixture's member.
        mutex_g = nullptr;
        pthread_mutex_destroy(&lock_);
    }
    pthread_mutex_t lock_;
    // Files a record expecting status from connection conId at level 0 and returns its id. The
    // check on the node is an EXPECT because a fatal assertion cannot be used in a function that
    // returns a value.
    static u32 issue(u32 conId)
    {
        VdspRequest req;
        InitRequestStruct(&req, CheckResult_PEP, 0);
        ResultNode* node = nullptr;
        AddResNode(&node, conId, 0, req.requestId);
        EXPECT_NE(nullptr, node);
        return req.requestId;
    }
    static bool recorded(u32 id) { return UT_SearchInAVLTree(pstTree_g, id) != nullptr; }
};

// With nothing outstanding, a wait of 0 succeeds at once. The completing thread may finish before
// CondDelay starts or while it waits; both orders must give 0, and 30 is just the upper bound.
TEST_F(Requests, CondDelayReturnsOnceEveryRequestHasCompleted)
{
    EXPECT_EQ(0, CondDelay(0));
    u32 id = issue(3);
    std::thread completer([id] { CheckResult_PEP(3, 0, 0, nullptr, 0, id); });
    EXPECT_EQ(0, CondDelay(30));
    completer.join();
    EXPECT_FALSE(recorded(id));
}

// Giving up does not remove the record, so the late completion still finds it, and the last wait
// then succeeds.
TEST_F(Requests, CondDelayGivesUpOnARequestThatNeverCompletes)
{
    u32 id = issue(1);
    EXPECT_EQ(-1, CondDelay(0));
    EXPECT_EQ(-1, CondDelay(1));
    EXPECT_TRUE(recorded(id));
    CheckResult_P2P(1, 0, 0, nullptr, 0, id);
    EXPECT_EQ(0, CondDelay(0));
}

TEST_F(Requests, CheckResultP2PFreesTheRecordOnceWhateverTheResult)
{
    struct Row {
        const char* name;
        u32 conId; // the completion's
        i32 status;
    } rows[] = {
        {"matched", 2, 0},
        {"other connection", 5, 0},
        {"failed", 2, VDSP_ERR_INVALID_CONNID},
    };
    for (const Row& r : rows) {
        u32 id = issue(2);
        // A second record for the same connection as a witness: only the id tells the two apart,
        // so removing by connection would take the wrong one and show here.
        u32 other = issue(2);
        CheckResult_P2P(r.conId, 0, r.status, nullptr, 0, id);
        EXPECT_FALSE(recorded(id)) << r.name;
        EXPECT_TRUE(recorded(other)) << r.name;
        // a second completion of the same request finds nothing and frees nothing
        CheckResult_P2P(r.conId, 0, r.status, nullptr, 0, id);
        EXPECT_TRUE(recorded(other)) << r.name;
        CheckResult_P2P(2, 0, 0, nullptr, 0, other);
    }
    EXPECT_EQ(0, CondDelay(0));
}

TEST_F(Requests, LibraryRefusalsBeforeStartLeaveNoRecord)
{
    // The refusals below depend on the library not having been started in this process.
    ASSERT_EQ(0u, VDSP_IsStarted());
    VdspT38Options opts{};
    EXPECT_EQ(VDSP_STATUS_NOT_INIT, SendConfigureT38(0, &opts));
    EXPECT_EQ(0, CondDelay(0));
    EXPECT_EQ(VDSP_STATUS_NOT_INIT, TEST_ConfigVDSP());
}

} // namespace
