// The installer of merged firmware files: header checks, every member type, names, compressed
// members, the banks and /etc/autoload.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "gateway/gw_startup.h"
#include "management/download.h"
#include "management/merge_file.h"
#include "management/test/merge_fixture.h"

namespace {

// Builds merged firmware files in memory, installs them under a temporary board root and checks
// the result code, the files left there and the printed messages. Each test gets its own
// MergeRoot, but the board issue, the remembered bank and the upgrade file name are process
// globals, so tests that depend on them set them first. Members are handled in file order, which
// is why many tests put an ordinary /etc member before or after the interesting one: it shows
// whether the installer stopped, went on or lost its position. The string here is one complete
// merged file in hex, kept as a fixed sample that does not depend on the Merged and Member
// builders.
const char* kCheckVector = "4b6f72766f524f4d000001000000000000010000000000000000002aa75925ed414c59480006000030303031"
                           "742e6366670000000000000000000000000000000000000668656c6c6f0a";

class MergeInstall : public ::testing::Test {
protected:
    void SetUp() override { g_oBoardIssue = 0; }
    MergeRoot r;
};

TEST_F(MergeInstall, CheckVectorInstallsEtcFile)
{
    EXPECT_EQ(1, r.install(HexBytes(kCheckVector)));
    EXPECT_EQ("hello\n", r.get("/etc/t.cfg"));
    // The installer gives /etc files mode 0644; application images are expected with 0755 further
    // down.
    EXPECT_EQ(0644u, r.mode("/etc/t.cfg"));
    EXPECT_FALSE(r.exists("/home/http/up.rom")); // removed as asked
    EXPECT_NE(std::string::npos,
              TakePrinted().find("DeMerge:: ExtractFromMergedFile - [/etc/t.cfg] [6]file extraction success \r\n"));
}

// Damaged files: each gives its result and, when a header check fails, installs nothing.
TEST_F(MergeInstall, DamagedFilesTable)
{
    Bytes good = Merged({Member(MR_ETC, "one\n", "a.cfg"), Member(MR_ETC, "two\n", "b.cfg")});
    Bytes badCrc = good;
    // The stored CRC takes bytes 28 to 31 of the file header, so this flips one bit of its last
    // byte and leaves the body alone.
    badCrc[31] ^= 1;
    Bytes shortBody = good.substr(0, good.size() - 1);
    Bytes longBody = good + "x";
    Bytes pastEnd = Merged({Member(MR_ETC, "one\n", "a.cfg")});
    // The body starts at byte 32 and the member's length ends at byte 35 of the member header. The
    // four bytes of data are now declared as 100.
    pastEnd[32 + 35] = 100; // the member's length runs past the file (CRC still right)
    {
        Bytes body = pastEnd.substr(32);
        // The CRC covers everything behind the 32-byte file header and is stored high byte first.
        // It has to be made anew here, or the file would fail on its CRC and the length check
        // would not be reached.
        u32 c = (u32)crc32(0, (const Bytef*)body.data(), (uInt)body.size());
        for (int i = 0; i < 4; i++)
            pastEnd[28 + i] = (char)(u8)(c >> (24 - 8 * i));
    }
    // One damaged or refused file with the board issue it meets. An empty text is found in any
    // output, so such rows check no message. With "count too high" the header promises two members
    // and holds one: a.cfg is already written when reading the second header fails, hence result 0
    // with the file installed. The last three rows show that revision 0 is refused on issue 3 but
    // accepted on issue 2, and that revision 1 is accepted on issue 3.
    struct Row {
        const char* name;
        Bytes file;
        u8 issue;
        i32 result;
        bool aInstalled;
        const char* text;
    } rows[] = {
        {"good", good, 0, 1, true, ""},
        {"bad CRC", badCrc, 0, 0, false, "DeMerge:: Merged File CRC error CRC ["},
        {"short body", shortBody, 0, 0, false, "DeMerge:: Merged File CRC error"},
        {"long body", longBody, 0, 0, false, "DeMerge:: Merged File CRC error"},
        {"short header", good.substr(0, 20), 0, 0, false, "DeMerge:: Merged File read error \r\n"},
        {"member past the end", pastEnd, 0, 0, false, "runs past the end"},
        {"count too high", Merged({Member(MR_ETC, "one\n", "a.cfg")}, 1, 2), 0, 0, true,
         "DeMerge:: Merged File [/etc/a.cfg] Header read error \r\n"},
        {"board issue refused", Merged({Member(MR_ETC, "one\n", "a.cfg")}, 0), 3, -2, false,
         "DeMerge:: mismatch g_oBoardIssue(3) with Revision(0)\r\n"},
        {"issue 2 allowed", Merged({Member(MR_ETC, "one\n", "a.cfg")}, 0), 2, 1, true, ""},
        {"revision skips the check", Merged({Member(MR_ETC, "one\n", "a.cfg")}, 1), 3, 1, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this an a.cfg installed by an earlier row would pass for the result of this one.
        unlink(r.host("/etc/a.cfg").c_str());
        g_oBoardIssue = row.issue;
        g_InvalidNandSize = 0;
        TakePrinted();
        EXPECT_EQ(row.result, r.install(row.file));
        EXPECT_EQ(row.aInstalled, r.exists("/etc/a.cfg"));
        EXPECT_NE(std::string::npos, TakePrinted().find(row.text));
        // The upgrade file is removed whatever the result, also when the board issue refuses it.
        EXPECT_FALSE(r.exists("/home/http/up.rom"));
        // The flag is raised only together with the result -2, so it is cleared before every row.
        EXPECT_EQ(row.result == -2 ? 1 : 0, g_InvalidNandSize);
    }
}

TEST_F(MergeInstall, LastDownloadInstalledAndRemoved)
{
    r.put("/home/http/dl.rom", HexBytes(kCheckVector));
    // _IsValidAppImage takes no argument: it installs the file named in this global. The name is
    // still in place for the second call below.
    std::snprintf(acUpgradeFileName, sizeof acUpgradeFileName, "/home/http/dl.rom");
    EXPECT_EQ(1, _IsValidAppImage());
    EXPECT_EQ("hello\n", r.get("/etc/t.cfg"));
    EXPECT_FALSE(r.exists("/home/http/dl.rom"));
    r.put("/home/http/dl.rom", Merged({Member(MR_ETC, "x", "a.cfg")}, 0));
    g_oBoardIssue = 5;
    // The result comes back as an unsigned byte, so a caller sees 254 here and not a negative
    // number.
    EXPECT_EQ(0xFE, _IsValidAppImage()); // the low byte of -2
    EXPECT_FALSE(r.exists("/home/http/dl.rom"));
}

TEST_F(MergeInstall, FileKeptWithoutRemoveFlagAndMissingArguments)
{
    EXPECT_EQ(1, r.install(HexBytes(kCheckVector), 0));
    EXPECT_TRUE(r.exists("/home/http/up.rom"));
    // A null file name is reported as an argument error; a name that leads to no file also gives
    // 0.
    EXPECT_EQ(0, DeMergeFile("/home/http", nullptr, 1));
    EXPECT_NE(std::string::npos, TakePrinted().find("DeMerge:: DeMergeFile() Arg error \r\n"));
    EXPECT_EQ(0, DeMergeFile("/home/http", "/home/http/none.rom", 1));
}

// A failing member stops the installation; members before it stay.
TEST_F(MergeInstall, FailingMemberStops)
{
    struct Row {
        u16 type;
        const char* text;
    } rows[] = {
        {MR_MSP, "DeMerge:: Currently doesnot support MSP upgrade \r\n"},
        {MR_CSP, "DeMerge:: Currently doesnot support CSP upgrade \r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        unlink(r.host("/etc/a.cfg").c_str());
        TakePrinted();
        // The refused member stands between two good ones, so a.cfg shows what was done before the
        // stop and b.cfg that nothing followed.
        EXPECT_EQ(0, r.install(Merged(
                         {Member(MR_ETC, "1", "a.cfg"), Member(row.type, "img", "x"), Member(MR_ETC, "2", "b.cfg")})));
        EXPECT_TRUE(r.exists("/etc/a.cfg"));
        EXPECT_FALSE(r.exists("/etc/b.cfg"));
        EXPECT_NE(std::string::npos, TakePrinted().find(row.text));
    }
}

// Unlike a refused member, a member with a wrong tag or an unknown type does not change the
// result. The installer must still step over its data by the declared length, or b.cfg would be
// read from the wrong place.
TEST_F(MergeInstall, WrongTagAndHighTypesPassedOver)
{
    MemberOpt bad;
    bad.tag = "XXXX";
    EXPECT_EQ(1, r.install(Merged({Member(MR_ETC, "1", "a.cfg", bad), Member(12, "skip", "c.cfg"),
                                   Member(0xFFFF, "skip", "d.cfg"), Member(MR_ETC, "2", "b.cfg")})));
    EXPECT_FALSE(r.exists("/etc/a.cfg"));
    EXPECT_FALSE(r.exists("/etc/c.cfg"));
    EXPECT_EQ("2", r.get("/etc/b.cfg"));
    EXPECT_NE(std::string::npos, TakePrinted().find("DeMerge:: Merged File [6] MAGIC mismatch error \r\n"));
}

// Member names are one safe file-name component, or the member is refused.
TEST_F(MergeInstall, UnsafeNamesRefused)
{
    // Empty, the two directory names, a climb out of the directory, a slash inside, an absolute
    // path, and the control characters 1 and 127. Each is tried for both /etc and /home, since
    // both build a path from the name.
    const char* names[] = {"", ".", "..", "../x", "a/b", "/etc", "a\x01", "x\x7f"};
    for (const char* n : names) {
        for (u16 type : {MR_ETC, MR_HOME}) {
            SCOPED_TRACE(std::string(n) + " type " + std::to_string(type));
            EXPECT_EQ(0, r.install(Merged({Member(type, "evil", n)})));
        }
    }
    // "../x" would land here from /etc as well as from /home.
    EXPECT_FALSE(r.exists("/x"));
    EXPECT_FALSE(r.exists("/etc/b"));
    EXPECT_FALSE(r.exists("/a"));
}

TEST_F(MergeInstall, CompressedMembers)
{
    Bytes big;
    for (int i = 0; i < 100000; i++)
        big += (char)('a' + i % 23);
    MemberOpt gz;
    gz.gzip = true;
    EXPECT_EQ(1, r.install(Merged({Member(MR_ETC, big, "z.cfg", gz), Member(MR_ETC, "after", "y.cfg")})));
    EXPECT_EQ(big, r.get("/etc/z.cfg"));
    // The reader may take in more than one member's bytes while inflating, so the start of the
    // next member has to come from the stored length.
    EXPECT_EQ("after", r.get("/etc/y.cfg")); // the position stood behind the compressed member

    // Inflating to another length than declared, or a damaged stream, is refused.
    struct Row {
        const char* name;
        long declared;
        bool damage;
    } rows[] = {{"declares more", (long)big.size() + 1, false},
                {"declares less", (long)big.size() - 1, false},
                {"damaged stream", -1, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MemberOpt o = gz;
        o.declared = row.declared;
        Bytes m = Member(MR_ETC, big, "z.cfg", o);
        if (row.damage)
            m[36 + 40] ^= 0x55;
        TakePrinted();
        EXPECT_EQ(0, r.install(Merged({m})));
        // The successful install above left a z.cfg, so a refused member must leave neither a
        // partial file nor the older one.
        EXPECT_FALSE(r.exists("/etc/z.cfg"));
        EXPECT_NE(std::string::npos,
                  TakePrinted().find("DeMerge:: ExtractFromMergedFile - [/etc/z.cfg] file extraction fail \r\n"));
    }
}

TEST_F(MergeInstall, HomeFileWithDeviceNodesRecorded)
{
    // Two pairs of major and minor numbers, block device first: 0xF0 and 0x01 become "block 240
    // 1", 0x0A and 0x02 become "char 10 2". The node names are the file name without its
    // extension, plus b or c.
    MemberOpt o;
    o.dev[0] = 0xF0;
    o.dev[1] = 0x01;
    o.dev[2] = 0x0A;
    o.dev[3] = 0x02;
    EXPECT_EQ(1, r.install(Merged({Member(MR_HOME, "module", "drv.ko", o)})));
    EXPECT_EQ("module", r.get("/home/drv.ko"));
    // Recorded under the board root, never made.
    EXPECT_EQ("block 240 1\n", r.get("/dev/drvb"));
    EXPECT_EQ("char 10 2\n", r.get("/dev/drvc"));
    struct stat st;
    ASSERT_EQ(0, stat(r.host("/dev/drvb").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::string text = TakePrinted();
    EXPECT_NE(std::string::npos, text.find("DeMerge:: Make Block Device [/dev/drvb] success\r\n"));
    EXPECT_NE(std::string::npos, text.find("DeMerge:: Make Character Device [/dev/drvc] success\r\n"));
}

TEST_F(MergeInstall, ApplicationImageGoesToTheOtherBank)
{
    // The image goes to the bank that is not running, and to bank 1 when the running one is
    // unknown. The autoload text is compared exactly: with a line end behind it bank 1 is not
    // recognised, so the last row behaves like the one without a file.
    struct Row {
        const char* name;
        const char* autoload; // nullptr: no file
        const char* bank;
    } rows[] = {
        {"bank 1 runs", MERGE_BANK1, MERGE_BANK2},
        {"bank 2 runs", MERGE_BANK2, MERGE_BANK1},
        {"no autoload", nullptr, MERGE_BANK1},
        {"bank 1 with a line end", MERGE_BANK1 "\n", MERGE_BANK1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Forgets the bank remembered from the row before; otherwise the new autoload file would
        // not be looked at.
        giActiveWorkingRomDir = -1;
        unlink(r.host(MERGE_AUTOLOAD).c_str());
        unlink(r.host(MERGE_BANK1).c_str());
        unlink(r.host(MERGE_BANK2).c_str());
        if (row.autoload)
            r.put(MERGE_AUTOLOAD, row.autoload);
        // Two images in one file go to the same bank: the running bank is asked once.
        EXPECT_EQ(
            1, r.install(Merged({Member(MR_APPROM, "IMAGE-1", "app.rom"), Member(MR_APPROM, "IMAGE-2", "app.rom")})));
        // After the first image autoload already names this bank. Asking again would take it for
        // the running one and send IMAGE-2 to the other bank.
        EXPECT_EQ("IMAGE-2", r.get(row.bank));
        EXPECT_EQ(row.bank, r.get(MERGE_AUTOLOAD)); // exactly the path, no line end
        EXPECT_EQ(0755u, r.mode(row.bank));
        EXPECT_EQ(0644u, r.mode(MERGE_AUTOLOAD));
        // No temporary copy may stay beside the bank file.
        EXPECT_FALSE(r.exists(std::string(row.bank) + ".new"));
        EXPECT_FALSE(r.exists(std::string(MERGE_BANK1) == row.bank ? MERGE_BANK2 : MERGE_BANK1));
        std::string text = TakePrinted();
        EXPECT_NE(std::string::npos,
                  text.find(std::string("DeMerge:: new executable rom is the ") + row.bank + " \r\n"));
        EXPECT_NE(std::string::npos, text.find("Current Working Image is "));
    }
}

TEST_F(MergeInstall, FailedAutoloadWriteFailsTheMember)
{
    r.put(MERGE_AUTOLOAD, MERGE_BANK1);
    // /etc/autoload.new cannot be made: a directory stands in its way.
    mkdir(r.host("/etc/autoload.new").c_str(), 0755);
    // The entry inside keeps the directory from being removed with rmdir or replaced by a rename,
    // so the obstacle stays.
    mkdir(r.host("/etc/autoload.new/x").c_str(), 0755);
    EXPECT_EQ(0, r.install(Merged({Member(MR_APPROM, "IMAGE", "app.rom")})));
    // The old choice must survive the failure, so the board still starts from bank 1.
    EXPECT_EQ(MERGE_BANK1, r.get(MERGE_AUTOLOAD));
    EXPECT_NE(std::string::npos, TakePrinted().find("DeMerge:: Autoload Config file open error! \r\n"));
}

TEST_F(MergeInstall, BootApplicationAndAddOn)
{
    EXPECT_EQ(1, r.install(Merged({Member(MR_BOOTAPP, "BOOTAPP", "b"), Member(MR_THIRDPARTY, "ADD", "t")})));
    EXPECT_EQ("BOOTAPP", r.get("/home/http/bootapp.rom"));
    // The add-on member counts as installed, yet no file of this name is left behind.
    EXPECT_FALSE(r.exists("/home/http/thirdparty.rom"));
    EXPECT_NE(std::string::npos,
              TakePrinted().find("DeMerge:: Merged File [/home/http/bootapp.rom] extract success \r\n"));
}

TEST_F(MergeInstall, WebFileContainerMember)
{
    Bytes end(200, 'E');
    // The last entry declares 100 bytes but carries 200, and all 200 must come out.
    Bytes c = Container(3, {Entry("index.htm", "<html>"), Entry("a.js", "js"), Entry("zHtmlEnd.dat", end, 100)});
    MemberOpt o;
    // The version becomes part of the container's file name, RQ37V1234.rom. That file is gone
    // again after unpacking, whether unpacking succeeds or fails.
    o.version = "1234";
    EXPECT_EQ(1, r.install(Merged({Member(MR_HTML, c, "web", o)})));
    EXPECT_EQ("<html>", r.get("/home/http/index.htm"));
    EXPECT_EQ("js", r.get("/home/http/a.js"));
    EXPECT_EQ(end, r.get("/home/http/zHtmlEnd.dat")); // 200 bytes whatever the size says
    EXPECT_FALSE(r.exists("/home/http/RQ37V1234.rom"));
    EXPECT_NE(std::string::npos,
              TakePrinted().find("DeMerge:: Merged File [/home/http/RQ37V1234.rom] extract success \r\n"));

    // A container that cannot be unpacked does not fail the member.
    Bytes broken = Container(2, {Entry("ok.htm", "x"), Entry("../evil", "y")});
    EXPECT_EQ(1, r.install(Merged({Member(MR_HTML, broken, "web", o), Member(MR_ETC, "z", "z.cfg")})));
    EXPECT_EQ("x", r.get("/home/http/ok.htm"));
    EXPECT_FALSE(r.exists("/home/evil"));
    EXPECT_TRUE(r.exists("/etc/z.cfg"));
    EXPECT_FALSE(r.exists("/home/http/RQ37V1234.rom"));
    EXPECT_NE(std::string::npos,
              TakePrinted().find("DeMerge:: Merged File [/home/http/RQ37V1234.rom] extract fail \r\n"));
}

} // namespace
