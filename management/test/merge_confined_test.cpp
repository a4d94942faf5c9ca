// The script and tar members (run and unpacked confined to the board), and power cuts while
// a new application bank is installed.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstring>

#include "gateway/gw_startup.h"
#include "management/merge_file.h"
#include "management/test/merge_fixture.h"

namespace {

// One ustar entry (header and padded data).
Bytes TarEntry(const std::string& name, char type, const Bytes& data = "", const std::string& link = "",
               u32 mode = 0644, u32 major = 0, u32 minor = 0)
{
    // The block starts zeroed, so text fields shorter than their slot end in NUL without further
    // work.
    Bytes h(512, '\0');
    // Replaces as many bytes as it writes and cuts s at len, so the header stays exactly 512 bytes
    // and later offsets hold.
    auto put = [&](size_t at, size_t len, const std::string& s) {
        h.replace(at, s.size() < len ? s.size() : len, s.substr(0, len));
    };
    // Writes len - 1 zero-padded octal digits and leaves the last byte as the NUL: mode 0600 in an
    // 8-byte field becomes "0000600".
    auto oct = [&](size_t at, size_t len, u64 v) {
        char buf[32];
        snprintf(buf, sizeof buf, "%0*llo", (int)len - 1, (unsigned long long)v);
        put(at, len - 1, buf);
    };
    put(0, 100, name);
    oct(100, 8, mode);
    oct(108, 8, 0);
    oct(116, 8, 0);
    oct(124, 12, data.size());
    oct(136, 12, 0);
    h[156] = type;
    put(157, 100, link);
    put(257, 6, std::string("ustar\0", 6));
    put(263, 2, "00");
    oct(329, 8, major);
    oct(337, 8, minor);
    // The checksum is summed with its own field read as eight spaces, so they must be in place
    // before the loop and after all other fields are set.
    h.replace(148, 8, "        ");
    u32 sum = 0;
    for (unsigned char c : h)
        sum += c;
    char cs[8];
    snprintf(cs, sizeof cs, "%06o", sum);
    // Six digits and a NUL replace seven of the eight spaces; the last space stays.
    h.replace(148, 7, std::string(cs, 6) + '\0');
    Bytes d = data;
    // Data is padded to whole 512-byte blocks while the size field keeps the real length: 4 bytes
    // take 512, 2000 take 2048, and none take 0.
    d.resize((data.size() + 511) / 512 * 512, '\0');
    return h + d;
}

// Joins the entries and adds the two zero blocks that end an archive. A refusal row leaves them
// out by passing a bare TarEntry.
Bytes Tar(const std::vector<Bytes>& entries)
{
    Bytes t;
    for (const Bytes& e : entries)
        t += e;
    return t + Bytes(1024, '\0');
}

class MergeConfined : public ::testing::Test {
protected:
    void SetUp() override { g_oBoardIssue = 0; }
    MergeRoot r;
};

TEST_F(MergeConfined, TarMemberUnpacksSafely)
{
    // The symlink target is relative to the link's own directory, so "d/f.txt" is found under
    // home, while the hard link names its target from the archive root. The leading "./" must be
    // accepted too.
    Bytes tar = Tar({TarEntry("home/d/", '5'), TarEntry("home/d/f.txt", '0', "file", "", 0600),
                     TarEntry("./home/run.sh", '0', "#!/bin/sh\n", "", 0777), TarEntry("home/l", '2', "", "d/f.txt"),
                     TarEntry("home/h", '1', "", "home/d/f.txt"), TarEntry("dev/blk", '4', "", "", 0600, 31, 4)});
    EXPECT_EQ(1, r.install(Merged({Member(MR_TAR, tar, "x.tar")})));
    EXPECT_EQ("file", r.get("/home/d/f.txt"));
    // Modes in the archive are not taken over as they are: 0600 comes out as 0644 and 0777 as
    // 0755.
    EXPECT_EQ(0644u, r.mode("/home/d/f.txt"));
    EXPECT_EQ(0755u, r.mode("/home/run.sh"));
    EXPECT_EQ(0755u, r.mode("/home/d"));
    EXPECT_EQ("file", r.get("/home/l"));
    EXPECT_EQ("file", r.get("/home/h"));
    // The device entry reads back as text giving its major and minor numbers.
    EXPECT_EQ("block 31 4\n", r.get("/dev/blk"));
    EXPECT_FALSE(r.exists("/execute.tar"));
    EXPECT_NE(std::string::npos, TakePrinted().find("DeMerge:: TAR [/execute.tar] Write success  \r\n"));
}

// Archives that would reach outside the target are refused, whatever the entry's trick.
TEST_F(MergeConfined, TarRefusals)
{
    // Each row holds one fault. The damaged header changes a name byte after the checksum was
    // made. The cut archive ends at byte 1500, leaving 1500 - 512 = 988 of the 2000 data bytes.
    // The symlink to "." stays inside the target, so that row tests writing through a link and not
    // where the link points.
    struct Row {
        const char* name;
        Bytes tar;
    } rows[] = {
        {"absolute path", Tar({TarEntry("/home/abs", '0', "x")})},
        {"dot-dot", Tar({TarEntry("../out", '0', "x")})},
        {"dot-dot inside", Tar({TarEntry("home/../../out", '0', "x")})},
        {"symlink out", Tar({TarEntry("home/l", '2', "", "../../out")})},
        {"absolute symlink", Tar({TarEntry("home/l", '2', "", "/tmp")})},
        {"through a symlink", Tar({TarEntry("home/l", '2', "", "."), TarEntry("home/l/out", '0', "x")})},
        {"hard link out", Tar({TarEntry("home/h", '1', "", "../out")})},
        {"damaged header",
         [] {
             Bytes t = Tar({TarEntry("home/ok", '0', "x")});
             t[0] = 'X';
             return t;
         }()},
        {"cut short", Tar({TarEntry("home/ok", '0', Bytes(2000, 'x'))}).substr(0, 1500)},
        {"no end blocks", TarEntry("home/ok2", '0', "x")},
    };
    mkdir(r.host("/t").c_str(), 0755);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The reader alone (unconfined), into a directory of the board.
        r.put("/t.tar", row.tar);
        // Unpacking into /t, one level below the root, means an entry that climbs out with
        // "../out" would land at /out, still in the scratch root where the next check can see it.
        EXPECT_EQ(0, MergeUntar("/t.tar", "/t"));
        EXPECT_FALSE(r.exists("/out"));
        EXPECT_FALSE(r.exists("/home/abs"));
        // Through the installer: the member fails.
        TakePrinted();
        // Text printed by the direct call was dropped just before, so the refusal found below can
        // only come from this install.
        EXPECT_EQ(0, r.install(Merged({Member(MR_TAR, row.tar, "x.tar")})));
        std::string text = TakePrinted();
        EXPECT_NE(std::string::npos, text.find("DeMerge:: TAR [/execute.tar] Write Fail!!!!  \r\n"));
        // The reason, printed by the installer for the confined reader.
        EXPECT_NE(std::string::npos, text.find("] refused: ")) << text;
        // The temporary archive must be gone after a failed unpack as well as after a good one.
        EXPECT_FALSE(r.exists("/execute.tar"));
    }
    EXPECT_FALSE(r.exists("/t/home/l/out"));
    EXPECT_FALSE(r.exists("/home/l/out"));
}

// The script runs in the board root with the host read-only.
TEST_F(MergeConfined, ShellScriptRunsConfined)
{
    // A sibling of the scratch root, so it lies on the host and outside the board.
    std::string outside = r.root() + "-outside";
    // Relative paths work only if the script starts in the board root, which the pwd line also
    // records. The exit status of the outside write goes to home/rc, and the last line shows that
    // the script carried on after that failure.
    Bytes script = "pwd > home/where\n"
                   "echo x 2>/dev/null > '" +
                   outside +
                   "'; echo $? > home/rc\n"
                   "echo done > home/ran\n";
    EXPECT_EQ(1, r.install(Merged({Member(MR_SHELL, script, "s.sh")})));
    EXPECT_EQ("done\n", r.get("/home/ran"));
    EXPECT_EQ(r.root() + "\n", r.get("/home/where"));
    EXPECT_NE("0\n", r.get("/home/rc"));
    struct stat st;
    EXPECT_NE(0, stat(outside.c_str(), &st));
    EXPECT_FALSE(r.exists("/home/http/execute.sh"));
    EXPECT_NE(std::string::npos,
              TakePrinted().find("DeMerge:: Shell Script [/home/http/execute.sh] Write success  \r\n"));
}

// Power cuts at every step of installing a bank: the board always has a complete bank named.
int g_cutAt = 0, g_steps = 0;
// Ends the process at step number g_cutAt. _exit runs no exit handlers and flushes no stdio
// buffers, so the files stay as that step left them.
void CutHook(const char*)
{
    if (++g_steps == g_cutAt)
        _exit(0);
}

// Each pass restores the same starting files, forks a child that installs and dies one step later
// than in the previous pass, and then inspects the files from the parent. The loop ends when the
// cut point lies beyond the last step and the install finishes.
TEST_F(MergeConfined, PowerCutAtEveryStepLeavesABootableBank)
{
    Bytes image;
    for (int i = 0; i < 70000; i++)
        image += (char)(i * 7);
    struct Row {
        const char* name;
        const char* autoload;
        // Bank contents are short markers, so a bank that was left alone, half written or replaced
        // can be told apart from the 70000-byte image.
        Bytes bank1, bank2;
    } rows[] = {
        {"bank 1 runs", MERGE_BANK1, "OLD-1", "STALE-2"},
        {"bank 2 named, not yet running", MERGE_BANK2, "OLD-1", "PREVIOUS-2"},
    };
    for (const Row& row : rows) {
        for (bool gz : {false, true}) {
            MemberOpt o;
            o.gzip = gz;
            Bytes file = Merged({Member(MR_APPROM, image, "app.rom", o)});
            bool completed = false;
            for (g_cutAt = 1; !completed && g_cutAt < 200; g_cutAt++) {
                SCOPED_TRACE(std::string(row.name) + (gz ? " gzip" : " stored") + " cut at step " +
                             std::to_string(g_cutAt));
                r.put(MERGE_AUTOLOAD, row.autoload);
                r.put(MERGE_BANK1, row.bank1);
                r.put(MERGE_BANK2, row.bank2);
                r.put("/home/http/up.rom", file);
                // A child is needed because the cut kills the whole process. It inherits g_cutAt,
                // and its changes to the globals and the hook do not reach the parent, while its
                // file changes do.
                pid_t p = fork();
                if (p == 0) {
                    // Bank 1 is the running one in both rows.
                    giActiveWorkingRomDir = 1;
                    g_steps = 0;
                    MergeSetStepHook(CutHook);
                    i32 res = DeMergeFile("/home/http", "/home/http/up.rom", 0);
                    // Exit codes tell the parent what happened: 0 for a cut by the hook, 1 for a
                    // finished install, 2 for an install that returned without success.
                    _exit(res == 1 ? 1 : 2);
                }
                int st = 0;
                ASSERT_EQ(p, waitpid(p, &st, 0));
                ASSERT_TRUE(WIFEXITED(st));
                ASSERT_NE(2, WEXITSTATUS(st));
                completed = WEXITSTATUS(st) == 1;
                Bytes named = r.get(MERGE_AUTOLOAD);
                if (named == MERGE_BANK1) {
                    EXPECT_EQ(row.bank1, r.get(MERGE_BANK1));
                } else {
                    ASSERT_EQ(MERGE_BANK2, named);
                    Bytes b2 = r.get(MERGE_BANK2);
                    // A named bank 2 must hold the full new image. Its old contents are accepted
                    // only in the row that named bank 2 from the start, where an early cut may
                    // leave everything as it was; in the other row, naming STALE-2 is a failure.
                    EXPECT_TRUE(b2 == image || (b2 == row.bank2 && row.autoload == std::string(MERGE_BANK2)))
                        << "bank 2 holds " << b2.size() << " bytes";
                }
                EXPECT_EQ(row.bank1, r.get(MERGE_BANK1)); // the running bank is never touched
                if (completed) {
                    EXPECT_EQ(MERGE_BANK2, named);
                    EXPECT_EQ(image, r.get(MERGE_BANK2));
                }
            }
            EXPECT_TRUE(completed);
            // Proves that the hook was really called. With n steps the install finishes at cut n +
            // 1 and the loop adds one more, so g_cutAt ends at n + 2, and passing takes at least
            // four steps.
            EXPECT_GT(g_cutAt, 5);
            TakePrinted();
        }
    }
}

} // namespace
