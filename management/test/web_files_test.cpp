// Web-file and prompt containers: unpacking, the 200-byte end entry, the writers.
#include <gtest/gtest.h>

#include <cstring>

#include "management/merge_file.h"
#include "management/merge_writer.h"
#include "management/test/merge_fixture.h"
#include "management/web_files.h"

namespace {

// Each test gets its own MergeRoot. Paths given to put, get and exists are board paths; host()
// turns one into the real path for direct system calls.
class WebFiles : public ::testing::Test {
protected:
    MergeRoot r;
};

TEST_F(WebFiles, UnpackTable)
{
    // A third argument to Entry is the length the entry claims, whatever data follows. The end
    // entry claims 100 here but carries 200 bytes, and all 200 must come out.
    Bytes end200(200, 'V');
    // An end entry may be shorter than its claim: 10 bytes at the end of the file still succeed.
    // An ordinary entry that claims 10 and has 2 fails and leaves no file.
    struct Row {
        const char* name;
        Bytes container;
        // A result of 0 does not undo earlier work: in the failing rows that start with a.htm,
        // that file stays unpacked.
        i32 result;
        std::vector<std::pair<const char*, Bytes>> files; // expected afterwards
        std::vector<const char*> absent;
    } rows[] = {
        {"end entry says 100, 200 copied",
         Container(2, {Entry("a.htm", "A"), Entry("zHtmlEnd.dat", end200, 100)}),
         1,
         {{"a.htm", "A"}, {"zHtmlEnd.dat", end200}},
         {}},
        {"count reached before an end entry",
         Container(2, {Entry("a.htm", "A"), Entry("b.htm", "BB")}),
         1,
         {{"a.htm", "A"}, {"b.htm", "BB"}},
         {}},
        {"end entry first stops there",
         Container(3, {Entry("zHtmlEnd.dat", end200), Entry("a.htm", "A"), Entry("b.htm", "B")}),
         1,
         {{"zHtmlEnd.dat", end200}},
         {"a.htm", "b.htm"}},
        {"short end entry at the end of the file",
         Container(1, {Entry("zHtmlEnd.dat", "RQ37V ____", 100)}),
         1,
         {{"zHtmlEnd.dat", "RQ37V ____"}},
         {}},
        {"data cut short",
         Container(2, {Entry("a.htm", "A"), Entry("b.htm", "BB", 10)}),
         0,
         {{"a.htm", "A"}},
         {"b.htm"}},
        {"unsafe name", Container(2, {Entry("a.htm", "A"), Entry("../x", "B")}), 0, {{"a.htm", "A"}}, {}},
        {"slash in a name", Container(1, {Entry("d/x", "B")}), 0, {}, {}},
        {"empty name", Container(1, {Entry("", "B")}), 0, {}, {}},
        {"no count", Bytes(1, '\0'), 0, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Emptied before each row, or a file from an earlier row could satisfy or spoil the
        // checks. The star stands outside the quotes so that the shell expands it.
        system(("rm -rf '" + r.host("/home/http") + "'/* '" + r.host("/home/x") + "'").c_str());
        r.put("/home/c.rom", row.container);
        EXPECT_EQ(row.result, _HttpCommonHtmlProcess("/home/c.rom"));
        for (const auto& f : row.files)
            EXPECT_EQ(f.second, r.get(std::string("/home/http/") + f.first)) << f.first;
        for (const char* a : row.absent)
            EXPECT_FALSE(r.exists(std::string("/home/http/") + a)) << a;
        // This is where "../x" would land when joined to /home/http; the row with that name must
        // fail without writing it.
        EXPECT_FALSE(r.exists("/home/x"));
        EXPECT_TRUE(r.exists("/home/c.rom")); // left to the caller
    }
}

TEST_F(WebFiles, PromptContainerAlwaysRemoved)
{
    Bytes end(200, 'P');
    r.put("/home/p.rom", Container(2, {Entry("hello.wav", "RIFF"), Entry("prompt.ver", end)}));
    // The first argument picks the directory: 3 unpacks into /nand1/ppt/3.
    EXPECT_EQ(1, QEVPromptProcess(3, "/home/p.rom"));
    EXPECT_EQ("RIFF", r.get("/nand1/ppt/3/hello.wav"));
    EXPECT_EQ(end, r.get("/nand1/ppt/3/prompt.ver"));
    EXPECT_FALSE(r.exists("/home/p.rom"));
    std::string text = TakePrinted();
    EXPECT_NE(std::string::npos, text.find(" QEV Prompt /nand1/ppt/3/hello.wav is extracted from merge file \r\n"));
    EXPECT_NE(std::string::npos, text.find(" QEV Prompt File Extract Success!\r\n"));

    // A failing one (no directory for sub-type 4) is removed too.
    r.put("/home/p.rom", Container(1, {Entry("x.wav", "RIFF")}));
    EXPECT_EQ(0, QEVPromptProcess(4, "/home/p.rom"));
    EXPECT_FALSE(r.exists("/home/p.rom"));
    EXPECT_NE(std::string::npos, TakePrinted().find(" QEV Prompt /nand1/ppt/4/x.wav open error from merge file \r\n"));
    // The call before removed the container, so a new one is written. One byte is too short for
    // the two-byte count, which fails before any entry is read.
    r.put("/home/p.rom", Bytes(1, '\0'));
    EXPECT_EQ(0, QEVPromptProcess(3, "/home/p.rom"));
    EXPECT_NE(std::string::npos, TakePrinted().find(" QEV Prompt File /home/p.rom V File Num Read error!\r\n"));
}

// The container writer makes what the reader takes, with a 200-byte end entry.
TEST_F(WebFiles, MakeHtmlMergeFileRoundTrip)
{
    mkdir(r.host("/home/src").c_str(), 0755);
    // The subdirectory must be passed over: the count checked below is 3, for the three plain
    // files.
    mkdir(r.host("/home/src/subdir").c_str(), 0755);
    r.put("/home/src/index.htm", "<html>");
    // 30000 does not fit in one byte, so the length field is tested beyond its lowest byte; the
    // empty file tests a length of 0.
    r.put("/home/src/logo.gif", Bytes(30000, 'g'));
    r.put("/home/src/empty.txt", "");
    EXPECT_EQ(1, MakeHtmlMergeFile("/home/src", "/home/web.rom", 0));
    Bytes c = r.get("/home/web.rom");
    ASSERT_GE(c.size(), 2u);
    // The count is stored high byte first. Just the count and the tail are compared, so the test
    // does not depend on the order in which the directory is read.
    EXPECT_EQ(3, (u8)c[0] << 8 | (u8)c[1]); // the appended end entry is not counted
    Bytes end(200, '\0');
    end.replace(0, 10, "RQ37V ____");
    // The end entry is the last 218 bytes: 6 of head, 12 of name and 200 of data, where the 10
    // characters of text are padded with zeros.
    EXPECT_EQ(Entry("zHtmlEnd.dat", end), c.substr(c.size() - (6 + 12 + 200)));
    // Read back: the counted files (the reader stops at the count).
    EXPECT_EQ(1, _HttpCommonHtmlProcess("/home/web.rom"));
    EXPECT_EQ("<html>", r.get("/home/http/index.htm"));
    EXPECT_EQ(Bytes(30000, 'g'), r.get("/home/http/logo.gif"));
    EXPECT_TRUE(r.exists("/home/http/empty.txt"));
    EXPECT_NE(std::string::npos,
              TakePrinted().find(" MakeHtmlMergeFile write Target file [/home/web.rom] success !\r\n"));
    EXPECT_EQ(0, MakeHtmlMergeFile("/home/none", "/home/web2.rom", 1));
    EXPECT_NE(std::string::npos, TakePrinted().find(" MakeHtmlMergeFile open dir [/home/none] error !\r\n"));
}

// The merged-file writer makes what the installer takes.
TEST_F(WebFiles, MergeFileWriterRoundTrip)
{
    r.put("/home/t.cfg", "hello\n");
    r.put("/home/drv.ko", "KO");
    static MergeFileList list;
    // Zeroing leaves the name fields empty. Member a still installs as /etc/t.cfg, so the writer
    // takes the file name from the source path.
    std::memset(&list, 0, sizeof list);
    std::snprintf(list.target, sizeof list.target, "/home/out.rom");
    list.revision = 1;
    MergeMemberEntry& a = list.members[0];
    std::snprintf(a.version, sizeof a.version, "0001");
    std::snprintf(a.source, sizeof a.source, "/home/t.cfg");
    a.type = MR_ETC;
    MergeMemberEntry& b = list.members[1];
    std::snprintf(b.version, sizeof b.version, "0002");
    std::snprintf(b.source, sizeof b.source, "/home/drv.ko");
    b.type = MR_HOME;
    // These two bytes of the name field carry a pair of numbers, 240 and 1, which come back after
    // the install as "block 240 1" in /dev/drvb.
    b.name[16] = 0xF0;
    b.name[17] = 0x01;
    // Both members are filled in, but the count of 1 makes the writer take the first alone.
    EXPECT_EQ(1, MergeFile(&list, 1, "/home"));
    // One member: exactly the check vector of the format.
    EXPECT_EQ(HexBytes("4b6f72766f524f4d000001000000000000010000000000000000002aa75925ed414c5948000600003030"
                       "3031742e6366670000000000000000000000000000000000000668656c6c6f0a"),
              r.get("/home/out.rom"));
    EXPECT_FALSE(r.exists("/home/MergeTemp.dat"));
    // Writes the same target again, now with both members, and the installer then sorts them by
    // type: MR_ETC goes to /etc, MR_HOME to /home.
    EXPECT_EQ(1, MergeFile(&list, 2, "/home"));
    EXPECT_EQ(1, DeMergeFile("/home/http", "/home/out.rom", 1));
    EXPECT_EQ("hello\n", r.get("/etc/t.cfg"));
    EXPECT_EQ("KO", r.get("/home/drv.ko"));
    EXPECT_EQ("block 240 1\n", r.get("/dev/drvb"));
    // A missing source fails the whole file, which is then removed.
    std::snprintf(b.source, sizeof b.source, "/home/none.ko");
    // The first member is good and the target exists from the run before; neither may remain as a
    // partial or old file.
    EXPECT_EQ(0, MergeFile(&list, 2, "/home"));
    EXPECT_FALSE(r.exists("/home/out.rom"));
}

} // namespace
