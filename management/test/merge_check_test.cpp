// The checking layer of merged files: the header results and the walk over the members,
// which reads only (no member is written, installed or run).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "gateway/gw_startup.h"
#include "management/merge_file.h"
#include "management/test/merge_fixture.h"

namespace {

// The body length and CRC made right again after the body was changed.
Bytes WithBodyCrc(Bytes f)
{
    // The fixed merged header takes 32 bytes, so everything after it is body and is covered by
    // both the length and the CRC.
    Bytes body = f.substr(32);
    u32 c = (u32)crc32(0, (const Bytef*)body.data(), (uInt)body.size());
    // Both fields are big-endian: length in bytes 24 to 27, CRC in 28 to 31. For a 75-byte body, i
    // = 0 to 2 store 0 and i = 3 stores 0x4B.
    for (int i = 0; i < 4; i++) {
        f[24 + i] = (char)(u8)((u32)body.size() >> (24 - 8 * i));
        f[28 + i] = (char)(u8)(c >> (24 - 8 * i));
    }
    return f;
}

class MergeCheck : public ::testing::Test {
protected:
    // The board issue is a global that outlives a test, and the table below leaves it changed, so
    // each test starts from 0.
    void SetUp() override { g_oBoardIssue = 0; }
    // Stores the bytes in the scratch root, opens them by board path and runs the checker on the
    // descriptor. The result and the filled c come back separately, because a file can have a good
    // header status and still fail in the walk.
    bool check(const Bytes& file, MergedRomCheck& c)
    {
        r.put("/home/http/up.rom", file);
        i32 fd = MergeFileOpen("/home/http/up.rom", O_RDONLY);
        EXPECT_GE(fd, 0);
        bool ok = MergeCheckFile(fd, c);
        MergeFileClose(fd);
        return ok;
    }
    MergeRoot r;
};

TEST_F(MergeCheck, MembersFoundInFileOrder)
{
    // Each option varies one thing: a foreign tag, a gzip body that takes over the end of the name
    // field, and a version that shows up in the resulting name.
    MemberOpt wrongTag;
    wrongTag.tag = "ALYX";
    MemberOpt gz;
    gz.gzip = true;
    MemberOpt v;
    v.version = "12ab";
    Bytes f =
        Merged({Member(MR_ETC, "one\n", "a.cfg"), Member(MR_HOME, "xy", "b", wrongTag), Member(MR_TYPES, "zzz", "c"),
                Member(MR_SHELL, "touch /x\n", "s.sh"), Member(MR_ETC, "", ".."), Member(MR_HTML, "", "w", v),
                Member(MR_ETC, "z", "0123456789abcdefghij"), Member(MR_ETC, "z", "0123456789abcdefghij", gz)});
    MergedRomCheck c;
    ASSERT_TRUE(check(f, c));
    EXPECT_EQ(MC_OK, c.status);
    EXPECT_EQ(MW_COMPLETE, c.walk);
    EXPECT_EQ(8, c.header.count);
    EXPECT_EQ((i32)f.size() - 32, c.covered);
    ASSERT_EQ(8u, c.members.size());
    // Offsets point at member data, past the 32-byte file header and a 36-byte member header: 32 +
    // 36 = 68, then 68 + 4 + 36 = 108, then 108 + 2 + 36 = 146. The wrong tag clears both tagOk
    // and install. The 20-character name survives whole when stored but is cut to 16 when gzipped,
    // since the inflated length occupies its last four bytes.
    const struct {
        u32 offset;
        u16 type;
        u32 length;
        bool tagOk, install;
        const char* name;
        bool nameSafe;
    } want[] = {{68, MR_ETC, 4, true, true, "a.cfg", true},
                {108, MR_HOME, 2, false, false, "b", true},
                {146, MR_TYPES, 3, true, false, "", false},
                {185, MR_SHELL, 9, true, true, "", false},
                {230, MR_ETC, 0, true, true, "..", false},
                {266, MR_HTML, 0, true, true, "RQ37V12ab.rom", true},
                {302, MR_ETC, 1, true, true, "0123456789abcdefghij", true},
                {339, MR_ETC, (u32)Gzip("z").size(), true, true, "0123456789abcdef", true}};
    for (size_t i = 0; i < 8; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(want[i].offset, c.members[i].offset);
        EXPECT_EQ(want[i].type, c.members[i].member.type);
        EXPECT_EQ(want[i].length, c.members[i].member.length);
        EXPECT_EQ(want[i].tagOk, c.members[i].tagOk);
        EXPECT_EQ(want[i].install, c.members[i].install);
        EXPECT_EQ(want[i].name, c.members[i].name);
        EXPECT_EQ(want[i].nameSafe, c.members[i].nameSafe);
    }
    // Read only: nothing installed, the shell member not run, the file kept.
    EXPECT_FALSE(r.exists("/etc/a.cfg"));
    EXPECT_FALSE(r.exists("/x"));
    EXPECT_FALSE(r.exists("/home/http/execute.sh"));
    EXPECT_EQ(f, r.get("/home/http/up.rom"));
}

TEST_F(MergeCheck, HeaderAndWalkResultsTable)
{
    Bytes good = Merged({Member(MR_ETC, "one\n", "a.cfg"), Member(MR_ETC, "two\n", "b.cfg")});
    Bytes badCrc = good;
    // Flips one bit in the stored CRC's lowest byte and leaves the body intact.
    badCrc[31] ^= 1;
    Bytes pastEnd = good;
    // The first member takes 36 + 4 = 40 bytes, so the second starts at 72 and its length's low
    // byte is at 72 + 35 = 107. It now claims 100 bytes where 4 follow.
    pastEnd[32 + 40 + 35] = 100; // the second member's length runs past the file
    pastEnd = WithBodyCrc(pastEnd);
    // The count promises two members, but only 35 bytes follow the first, one short of a member
    // header. The CRC is redone so that the walk is reached at all.
    Bytes cutHeader = WithBodyCrc(Merged({Member(MR_ETC, "one\n", "a.cfg")}, 1, 2) + Bytes(35, 'h'));
    // Header failures leave walk at MW_COMPLETE with no members, while walk failures keep status
    // at MC_OK and list the members found before the stop. Revision 0 is refused on issue 3 but
    // accepted on issue 2.
    struct Row {
        const char* name;
        Bytes file;
        u8 issue;
        bool ok;
        MergeCheckStatus status;
        MergeWalkEnd walk;
        size_t members;
    } rows[] = {
        {"good", good, 0, true, MC_OK, MW_COMPLETE, 2},
        {"empty", Bytes(), 0, false, MC_READ_ERROR, MW_COMPLETE, 0},
        {"short header", good.substr(0, 31), 0, false, MC_READ_ERROR, MW_COMPLETE, 0},
        {"bad CRC", badCrc, 0, false, MC_CRC_ERROR, MW_COMPLETE, 0},
        {"body one byte short", good.substr(0, good.size() - 1), 0, false, MC_CRC_ERROR, MW_COMPLETE, 0},
        {"board issue refused", Merged({Member(MR_ETC, "one\n", "a.cfg")}, 0), 3, false, MC_ISSUE_MISMATCH, MW_COMPLETE,
         0},
        {"issue 2 allowed", Merged({Member(MR_ETC, "one\n", "a.cfg")}, 0), 2, true, MC_OK, MW_COMPLETE, 1},
        {"count too high", Merged({Member(MR_ETC, "one\n", "a.cfg")}, 1, 2), 0, false, MC_OK, MW_HEADER_READ, 1},
        {"member header cut", cutHeader, 0, false, MC_OK, MW_HEADER_READ, 1},
        {"member past the end", pastEnd, 0, false, MC_OK, MW_PAST_END, 1},
        {"no members", Merged({}), 0, true, MC_OK, MW_COMPLETE, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        g_oBoardIssue = row.issue;
        MergedRomCheck c;
        EXPECT_EQ(row.ok, check(row.file, c));
        EXPECT_EQ(row.status, c.status);
        EXPECT_EQ(row.walk, c.walk);
        EXPECT_EQ(row.members, c.members.size());
    }
    MergedRomCheck c;
    // The member that stopped the walk is not in the list, so its type is reported through
    // endType.
    check(pastEnd, c);
    EXPECT_EQ(MR_ETC, c.endType);
    // The same c is passed again on purpose: a bad descriptor must replace the MC_OK status left
    // by the previous check.
    EXPECT_FALSE(MergeCheckFile(-1, c));
    EXPECT_EQ(MC_READ_ERROR, c.status);
}

} // namespace
