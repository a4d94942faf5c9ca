// Firmware download pieces: the CRC of the TFTP variant, the web server's file and name
// routines, the passive address, the download buffer and file, the web upload callback and
// the recorded restart with its reset history.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "gateway/gw_reset.h"
#include "gateway/gw_service.h"
#include "gateway/gw_startup.h"
#include "platform/board_services.h"
#include "management/download.h"
#include "management/ftp_client.h"
#include "management/http_util.h"
#include "management/tftp_client.h"
#include "merge_fixture.h"
#include "platform/board_state.h"
#include "platform/config.h"

namespace {

// Hex text of a small merged file, turned into bytes by HexBytes. Under a name with the model code
// it installs /etc/t.cfg holding "hello\n"; under another name the same bytes install nothing, so
// one vector serves both outcomes.
const char kCheckVector[] = "4b6f72766f524f4d000001000000000000010000000000000000002aa75925ed414c594800060000303030"
                            "31742e6366670000000000000000000000000000000000000668656c6c6f0a";

// The download state lives in globals, not in this object, so the fixture has to undo what a test
// leaves behind. SetUp puts the board issue back to 0 and TearDown closes a download that is still
// open.
class Download : public ::testing::Test {
protected:
    MergeRoot r;
    void SetUp() override { g_oBoardIssue = 0; }
    void TearDown() override
    {
        // One download can be open at a time, so one left running would make _DownloadInitialize
        // return 0 in the next test.
        if (g_bDownloading)
            _DownloadDiscard();
    }
    // Uploads data in the web server's pieces (1024 bytes, the last one shorter).
    i32 upload(i32 type, const char* name, const Bytes& data)
    {
        // Bit 0 of flags marks the first piece and bit 1 the last. 2500 bytes go as 1024, 1024 and
        // 452 with flags 1, 0 and 2; 1024 bytes go as one piece with flags 3, and so does empty
        // data, because the loop body runs once before its test. The result is that of the last
        // call, so a failure of an earlier piece is seen only if the last piece reports it too.
        i32 result = 0;
        size_t off = 0;
        do {
            size_t n = std::min<size_t>(1024, data.size() - off);
            u8 flags = (off == 0 ? 1 : 0) | (off + n >= data.size() ? 2 : 0);
            result = _UploadCallback(type, 3, name, flags, (const u8*)data.data() + off, (i32)n);
            off += n;
        } while (off < data.size());
        return result;
    }
};

} // namespace

// The CRC starts from the value passed in and has no inversion at the start or the end. That is
// why empty input gives back 0, and why the result of one part can be passed in as the start of
// the next.
TEST(EccCrc32, CheckValueAndTable)
{
    const u8* digits = (const u8*)"123456789";
    EXPECT_EQ(0x89A1897Fu, EccCrc32(0, digits, 9));
    // Entry 1 of a table that works from the high bit down is the polynomial itself.
    EXPECT_EQ(0x04C11DB7u, gadw_EccCrc32Table[1]);
    EXPECT_EQ(0u, gadw_EccCrc32Table[0]);
    EXPECT_EQ(0u, EccCrc32(0, digits, 0));
    EXPECT_EQ(EccCrc32(0, digits, 9), EccCrc32(EccCrc32(0, digits, 4), digits + 4, 5)) << "folds in pieces";
    // With a start value of all ones a zero byte would change the CRC; from 0 it stays 0.
    u8 zero = 0;
    EXPECT_EQ(0u, EccCrc32(0, &zero, 1)) << "no initial inversion";
}

TEST(TftpOpen, RefusesBadArguments)
{
    // 63 characters is the longest name taken, 64 is refused. Address 0 and the broadcast address
    // are refused as well, before a transfer starts.
    std::string n63(63, 'a'), n64(64, 'a');
    EXPECT_EQ(nullptr, TftpOpen(htonl(0x7F000001), nullptr));
    EXPECT_EQ(nullptr, TftpOpen(htonl(0x7F000001), n64.c_str()));
    EXPECT_EQ(nullptr, TftpOpen(0, "f"));
    EXPECT_EQ(nullptr, TftpOpen(0xFFFFFFFFu, "f"));
    TftpHandle* h = TftpOpen(htonl(0x7F000001), n63.c_str());
    if (h) { // the request may fail to go out without a route; the record is built anyway
        // 72 is 2 bytes of opcode, 63 of name, its closing zero and the 6 bytes of "octet" with
        // its own zero. The compare below starts at offset 65, on the zero that ends the name.
        EXPECT_EQ(72u, h->reqLength);
        EXPECT_EQ(0, std::memcmp(h->request + 2 + 63, "\0octet\0", 7));
        TftpClose(h);
    }
    u8 buf[2048];
    EXPECT_EQ(0, TftpReadWithCRC(nullptr, buf, sizeof buf));
}

// Letters compare without regard to case, '?' needs exactly one character and '*' takes the rest.
// A pattern that runs out first still matches ("abcd" against "abc"), except that an empty pattern
// matches nothing; a name that runs out first fails ("a" against "a?").
TEST(HttpHelpers, FileNameCompare)
{
    struct Row {
        const char* name;
        const char* pattern;
        u8 match;
    } rows[] = {
        {"RQ72K____,rom", "??72K*", 1},
        {"rq72kdown.rom", "??72K*", 1},
        {"XX72", "??72K*", 0},
        {"RQ73K.rom", "??72K*", 0},
        {"abc", "", 0},
        {"abcd", "abc", 1},
        {"a", "a?", 0},
    };
    for (const Row& x : rows)
        EXPECT_EQ(x.match, _HttpFileNameCompare(x.name, x.pattern)) << x.name << " " << x.pattern;
}

// The name is what follows the last slash or backslash, up to a closing quote, so the header text
// after the quote in the first row is dropped. Without an extension the result is 0, yet the name
// is still written; a path that ends in a backslash leaves it empty.
TEST(HttpHelpers, UploadFileName)
{
    struct Row {
        const char* source;
        u8 ok;
        const char* name;
    } rows[] = {
        {"C:\\fw\\RQ72K.rom\"\r\nContent-Type: x", 1, "RQ72K.rom"},
        {"\"RQ72K.rom\"", 1, "RQ72K.rom"},
        {"../../etc/x.rom", 1, "x.rom"},
        {"noext", 0, "noext"},
        {"C:\\dir\\", 0, ""},
    };
    for (const Row& x : rows) {
        char name[256];
        EXPECT_EQ(x.ok, _HttpGetFileName(x.source, name)) << x.source;
        EXPECT_STREQ(x.name, name) << x.source;
    }
    char name[256];
    EXPECT_EQ(0, _HttpGetFileName(nullptr, name));
}

// The six numbers are four address bytes and the port's high and low byte: 26 * 256 + 133 = 6789.
// Both results are in network byte order, ready for a socket address. A reply without parentheses,
// with five numbers or with a number above 255 gives 0.
TEST(FtpClient, PassiveAddress)
{
    u32 a = 0;
    u16 p = 0;
    EXPECT_EQ(1, _FTPGetDataServInfo("227 Entering Passive Mode (10,10,10,2,26,133).", &a, &p));
    EXPECT_EQ(htonl(0x0A0A0A02u), a);
    EXPECT_EQ(htons(6789), p);
    EXPECT_EQ(0, _FTPGetDataServInfo("227 Entering Passive Mode 10,10,10,2,26,133", &a, &p));
    EXPECT_EQ(0, _FTPGetDataServInfo("227 (10,10,10,2,26)", &a, &p));
    EXPECT_EQ(0, _FTPGetDataServInfo("227 (10,10,10,2,26,300)", &a, &p));
}

TEST(FtpClient, TimeInTenMillisecondUnitsAndItsTimeOut)
{
    // _CheckTimeOut reads the clock itself and takes a start time and an allowance in the same
    // units: 100 units are one second. The start lies in the past by subtraction, so the test need
    // not sleep.
    u32 now = 0;
    _SetCurrnetTime(&now);
    EXPECT_EQ(1, _CheckTimeOut(now - 100, 50)) << "a second ago, half a second allowed";
    EXPECT_EQ(0, _CheckTimeOut(now - 100, 100000));
    EXPECT_EQ(0, _CheckTimeOut(now, 6000));
}

TEST(FtpClient, OwnAddressInHostOrderAndMacAddress)
{
    // The address and MAC globals are shared with the other tests, so they are saved here and put
    // back at the end. The checks are EXPECT, not ASSERT, so that a failed one doesn't skip the
    // restore.
    const u32 ip = g_dwLocalIpAddr;
    u8 mac[6];
    memcpy(mac, g_oMacAddress, 6);
    g_dwLocalIpAddr = htonl(0x0A0A0AFDu);
    const u8 m[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0xaa};
    memcpy(g_oMacAddress, m, 6);
    u32 a = 0;
    EXPECT_EQ(1, _FTPGetIPAddress(&a));
    // The global holds network order while the result is in host order, so no htonl appears here.
    EXPECT_EQ(0x0A0A0AFDu, a);
    u8 got[6] = {};
    EXPECT_EQ(1, _FTPGetMACAddress(got));
    EXPECT_EQ(0, memcmp(m, got, 6));
    g_dwLocalIpAddr = ip;
    memcpy(g_oMacAddress, mac, 6);
}

TEST_F(Download, BufferWritesAtTheMarkAndTheRestAtTheEnd)
{
    ASSERT_EQ(1, _DownloadInitialize("HTTP", "RQ72Kbig.rom"));
    EXPECT_EQ(0, _DownloadInitialize("HTTP", "RQ72Kother.rom")) << "one download at a time";
    // 63 pieces make 64512 bytes, which stay in the buffer, and each call returns the piece's own
    // size. The 64th brings the count to 65536 and the call returns the whole amount written. The
    // data must be in g_poData before the call, since the routine is given just a length and a
    // last-piece flag.
    for (int i = 0; i < 63; ++i) {
        memset(g_poData, i, 1024);
        EXPECT_EQ(1024u, _DownloadProcessChunk(1024, 0)) << "buffered";
    }
    memset(g_poData, 63, 1024);
    EXPECT_EQ(65536u, _DownloadProcessChunk(1024, 0)) << "the buffered count passed 65535";
    EXPECT_EQ(0u, g_dwBytesReadIntoBuffer);
    memset(g_poData, 0x55, 1);
    EXPECT_EQ(1u, _DownloadProcessChunk(1, 1)) << "the last piece writes the rest";
    // The total runs on over both writes, 65536 + 1, while the buffered count went back to 0 after
    // the first.
    EXPECT_EQ(65537u, iTest);
    EXPECT_EQ(65537u, r.get("/home/RQ72Kbig.rom").size());
    EXPECT_EQ(0, _DownloadTerminate()) << "not a merged file: the installer rejects it";
    EXPECT_FALSE(r.exists("/home/RQ72Kbig.rom"));
    EXPECT_EQ(0, g_bDownloading);
    EXPECT_STREQ("", acUpgradeFileName);
    EXPECT_EQ(0, _DownloadInitialize("HTTP", "../etc/RQ72K.rom")) << "one plain name only";
}

TEST_F(Download, WebUploadInstallsAFirmwareFile)
{
    // An older file with the model code in its name, there to be removed by a successful install.
    r.put("/home/RQ72Kold.rom", "old");
    EXPECT_EQ(1, upload(0, "C:\\up\\RQ72Kweb.rom", HexBytes(kCheckVector)));
    EXPECT_EQ("hello\n", r.get("/etc/t.cfg"));
    EXPECT_FALSE(r.exists("/home/RQ72Kweb.rom"));
    EXPECT_FALSE(r.exists("/home/RQ72Kold.rom")) << "older files of the model code go";
    EXPECT_EQ(1, g_bLastDownloadStatus);
    EXPECT_EQ(0, g_bDownloading);
    EXPECT_NE(std::string::npos, TakePrinted().find("Romfile Download Start RQ72Kweb.rom \r\n"));
}

TEST_F(Download, DiscardedNameIsNeverReportedInstalled)
{
    // These bytes install in the test above, so the name alone makes the difference here. The
    // result is -1, not 0, and nothing stays on disk.
    EXPECT_EQ(-1, upload(0, "other.rom", HexBytes(kCheckVector)));
    EXPECT_FALSE(r.exists("/etc/t.cfg"));
    EXPECT_FALSE(r.exists("/home/other.rom"));
    EXPECT_EQ(0, g_bDownloading);
}

TEST_F(Download, UploadDuringAnotherDownloadIsDropped)
{
    // This download stays open through the test, and TearDown discards it. The 3000 bytes come as
    // three pieces (1024, 1024, 952), none of which may add to the running download's count or end
    // it.
    ASSERT_EQ(1, _DownloadInitialize("TFTP", "RQ72K____,rom"));
    EXPECT_EQ(0, upload(0, "RQ72Kweb.rom", Bytes(3000, 'x'))) << "the last piece reports failure";
    EXPECT_EQ(0u, g_dwTotalBytesRead) << "never reaches the running download's buffer";
    EXPECT_FALSE(r.exists("/home/RQ72Kweb.rom"));
    EXPECT_EQ(1, g_bDownloading);
}

TEST_F(Download, MissingNameOrDataAndOversizedPiece)
{
    u8 b = 0;
    // Flags 3 make the call a complete upload in one piece, so the refusal is due to the null
    // pointer and not to an unfinished sequence.
    EXPECT_EQ(-1, _UploadCallback(0, 0, nullptr, 3, &b, 1));
    EXPECT_EQ(-1, _UploadCallback(0, 0, "RQ72K.rom", 3, nullptr, 1));
    // 4096 bytes are more than a piece may hold. The piece is flagged first but not last, so the
    // download is ended by the failure and not by the normal closing step.
    static u8 big[4096];
    EXPECT_EQ(0, _UploadCallback(0, 0, "RQ72K.rom", 1, big, sizeof big));
    EXPECT_EQ(0, g_bDownloading) << "a piece that failed ends the download";
    EXPECT_FALSE(r.exists("/home/RQ72K.rom"));
    EXPECT_EQ(0, g_bLastDownloadStatus);
}

TEST_F(Download, PromptUploadUnpacksIntoItsDirectory)
{
    // Type 1 unpacks a container instead of installing firmware. The helper passes 3 as the second
    // argument, which becomes the last part of the directory, /nand1/ppt/3. The uploaded container
    // itself must not stay behind.
    Bytes c = Container(1, {Entry("hello.wav", "RIFF....")});
    EXPECT_EQ(1, upload(1, "prompts.rom", c));
    EXPECT_EQ("RIFF....", r.get("/nand1/ppt/3/hello.wav"));
    EXPECT_FALSE(r.exists("/home/http/prompts.rom"));
}

namespace {
// Counts restarts through g_pfnGwRestartWait, so that reset_gw returns to the test. A plain int is
// enough because the tests that use it run the restart on their own thread.
int s_restarts = 0;
void countRestart() { ++s_restarts; }
} // namespace

// RESET_CNT names the slot written last and the next restart uses the one after it. There are five
// slots: "04" writes RESET_05 and the counter goes to "00", so slot 1 follows. A counter out of
// range such as "09", or none, starts again at slot 1.
TEST_F(Download, ResetHistoryRing)
{
    void (*saved)() = g_pfnGwRestartWait;
    g_pfnGwRestartWait = countRestart;
    struct Row {
        const char* before; // nullptr: absent
        const char* slot;
        const char* after;
    } rows[] = {
        {nullptr, "RESET_01", "01"}, {"01", "RESET_02", "02"}, {"04", "RESET_05", "00"}, {"09", "RESET_01", "01"}};
    for (const Row& x : rows) {
        ConfigSetParam("RESET_CNT", x.before ? x.before : "");
        // The slot is emptied first, so a text found later was written by this call.
        ConfigSetParam(x.slot, "");
        s_restarts = 0;
        reset_gw("Download complete!!");
        char v[128] = "", c[8] = "";
        ConfigGetParam(x.slot, v, sizeof v);
        ConfigGetParam("RESET_CNT", c, sizeof c);
        EXPECT_EQ(1, s_restarts);
        EXPECT_STREQ(x.after, c) << (x.before ? x.before : "absent");
        // An entry is 24 characters, two spaces and the reason, which is why the reason is looked
        // for from offset 24.
        EXPECT_EQ(24u + 2 + strlen("Download complete!!"), strlen(v)) << v;
        EXPECT_STREQ("  Download complete!!", v + 24) << v;
    }
    // After the restart is recorded the watchdog flag is off, so the board is no longer kept alive
    // by it.
    EXPECT_EQ(0, g_bWatchdog);
    g_pfnGwRestartWait = saved;
}

namespace {

// A TFTP server of the CRC variant on 127.0.0.1:69 for the download thread. Every request
// gets the file block by block; with withholdEnd the transfer stops before its closing block
// (for a file of whole 512-byte blocks that block is empty: all the data has come).
class TftpPeer {
public:
    // The socket is bound before the thread starts, so a request sent right after construction
    // waits in the socket's queue. Port 69 may be taken or need privileges; the constructor
    // doesn't fail then, so the test has to ask ok().
    TftpPeer(const Bytes& file, bool withholdEnd) : file_(file), withhold_(withholdEnd)
    {
        s_ = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(s_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(69);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        t_ = std::thread([this] { run(); });
    }
    ~TftpPeer()
    {
        // The order matters: the thread uses s_ until it ends, so the socket is closed after the
        // join. The short poll times in run and transfer keep the join from hanging.
        stop_ = true;
        t_.join();
        close(s_);
    }
    bool ok() const { return bound_; }
    int requests() const { return requests_; }

private:
    void run()
    {
        while (!stop_) {
            pollfd p = {s_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            u8 b[600];
            sockaddr_in peer = {};
            socklen_t pl = sizeof peer;
            ssize_t n = recvfrom(s_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&peer), &pl);
            // Opcode 1 is a read request. The file name in it isn't looked at, and requests are
            // served one after another on this thread.
            if (n >= 2 && b[0] == 0 && b[1] == 1) {
                ++requests_;
                transfer(peer);
            }
        }
    }
    void transfer(const sockaddr_in& peer)
    {
        // The data leave from a fresh socket with a port chosen by the system, as TFTP does for a
        // transfer, so acknowledgements don't mix with new requests on port 69.
        int t = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // A block shorter than 512 bytes ends a TFTP transfer, so whole blocks need an empty one
        // after them: 1024 bytes give 3 blocks, the third empty, and 700 bytes give 2, the second
        // with 188.
        const u32 blocks = (u32)file_.size() / 512 + 1;
        for (u32 blk = 1; blk <= blocks && !stop_; ++blk) {
            if (withhold_ && blk == blocks)
                break;
            Bytes payload = file_.substr((blk - 1) * 512, 512);
            // Opcode 3, the block number with its high byte first, four bytes of CRC also high
            // byte first, then the data: 8 + 512 = 520 at most. The CRC covers the data but not
            // the header.
            u8 pkt[520] = {0, 3, (u8)(blk >> 8), (u8)blk};
            u32 crc = EccCrc32(0, (const u8*)payload.data(), (i32)payload.size());
            for (int i = 0; i < 4; ++i)
                pkt[4 + i] = (u8)(crc >> (24 - 8 * i));
            memcpy(pkt + 8, payload.data(), payload.size());
            bool acked = false;
            // A block is sent again after 100 ms without an answer, or at once after a wrong one,
            // up to 50 times. Only an opcode 4 reply with this block's number moves on; the length
            // is tested before the bytes of r are read.
            for (int tries = 0; tries < 50 && !acked && !stop_; ++tries) {
                sendto(t, pkt, 8 + payload.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
                pollfd p = {t, POLLIN, 0};
                u8 r[16];
                if (poll(&p, 1, 100) > 0 && recv(t, r, sizeof r, 0) >= 4 && r[1] == 4 && (u32)(r[2] << 8 | r[3]) == blk)
                    acked = true;
            }
            if (!acked)
                break;
        }
        close(t);
    }

    Bytes file_;
    bool withhold_;
    int s_ = -1;
    bool bound_ = false;
    // Atomic because the test's thread sets it while the server's thread reads it; requests_ goes
    // the other way.
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread t_;
};

// A merged file of whole 512-byte blocks (installs /etc/t.cfg), for the board issue given by
// revision.
Bytes BlockSizedFile(u8 revision = 1)
{
    // The 956 data bytes are chosen so that the file with its headers comes out in whole blocks.
    // With a remainder the closing block would carry data, and withholding it would lose part of
    // the file.
    Bytes f = Merged({Member(MR_ETC, Bytes(1024 - 68, 'u'), "t.cfg")}, revision);
    EXPECT_EQ(0u, f.size() % 512);
    return f;
}

std::string Key(const char* name)
{
    char v[128];
    return ConfigGetParam(name, v, sizeof v) == CONFIG_OK ? std::string(v) : std::string("<none>");
}

class DownloadThread : public Download {
protected:
    void SetUp() override
    {
        Download::SetUp();
        // Saved before prepare replaces it; prepare runs again for each table row and would
        // otherwise save its own hook.
        saved_ = g_pfnGwRestartWait;
        prepare();
    }
    // A fresh order, as the main board's upgrade command stores it.
    void prepare()
    {
        g_pfnGwRestartWait = countRestart;
        s_restarts = 0;
        g_oBoardIssue = 0;
        g_InvalidNandSize = 0;
        g_dwDlWaitMsOverride = 400; // block wait and pause between attempts
        // With the counter and slot 1 cleared, the next restart is recorded in RESET_01, where the
        // tests look.
        for (const char* k : {"RESET_CNT", "RESET_01"})
            ConfigSetParam(k, "");
        ConfigSetParam("UPGR_MODE", "FIXED");
        ConfigSetParam("UPGR_SERV", "127.0.0.1");
        ConfigSetParam("UPGR_FILENAME", "72Kup.rom");
        ConfigSetParam("UPGR_METHOD", "TFTP");
        ConfigSetParam("UPGRADE", "YES");
        ConfigSetParam("DLATTEMPTS", "2");
    }
    void TearDown() override
    {
        g_pfnGwRestartWait = saved_;
        g_dwDlWaitMsOverride = 0;
        g_oBoardIssue = 0;
        Download::TearDown();
    }
    void (*saved_)() = nullptr;
};

} // namespace

// How the thread of an order ends: installed on an attempt's end, installed by the last try
// after the final attempt, or restarted through the watchdog when nothing installs (also at
// once for a file of another board issue), so that the board comes back into service.
TEST_F(DownloadThread, EndingsAfterTheAttempts)
{
    // Byte 700 lies in the second block. The server computes its CRC over the damaged data, so the
    // transfer accepts the block and the damage is left for the installer to find.
    Bytes damaged = BlockSizedFile();
    damaged[700] ^= 0x55;
    // Two requests are the two attempts set in DLATTEMPTS. The first row installs although both
    // were cut, since the block held back is empty. The third row stops after one request because
    // another attempt would fetch the same wrong file.
    struct Row {
        const char* name;
        Bytes file;
        bool withholdEnd;
        u8 boardIssue;
        int requests;
        bool installed;
        const char* reason;
    } rows[] = {
        {"whole file, transfer cut before its end", BlockSizedFile(), true, 0, 2, true, "_RomDownFromRavp 01"},
        {"damaged file, transfer cut before its end", damaged, true, 0, 2, false, "_RomDownFromRavp 01"},
        {"file of another board issue", BlockSizedFile(0), false, 3, 1, false, "TFTP: Invalid revision error!"},
        {"whole transfer", BlockSizedFile(), false, 0, 1, true, "Download complete!!"},
    };
    for (const Row& x : rows) {
        SCOPED_TRACE(x.name);
        // Each row starts from a new order. The file installed by an earlier row is removed, and
        // the board issue is set after prepare, which puts it to 0.
        prepare();
        unlink(r.host("/etc/t.cfg").c_str());
        g_oBoardIssue = x.boardIssue;
        {
            // The inner block ends the server, and frees port 69, before the next row binds it
            // again.
            TftpPeer server(x.file, x.withholdEnd);
            ASSERT_TRUE(server.ok());
            // Called directly rather than through DL_StartThread; it returns because the restart
            // hook does.
            _RomDownFromRavp(nullptr);
            EXPECT_EQ(x.requests, server.requests());
        }
        EXPECT_EQ(1, s_restarts);
        EXPECT_EQ(x.installed, r.exists("/etc/t.cfg"));
        EXPECT_EQ(x.installed ? "NO" : "YES", Key("UPGRADE")) << "a failed order stays";
        std::string entry = Key("RESET_01");
        ASSERT_GT(entry.size(), 26u);
        EXPECT_EQ(std::string("  ") + x.reason, entry.substr(24));
        EXPECT_FALSE(r.exists("/home/RQ72Kup.rom____,rom")) << "no file is left behind";
        EXPECT_EQ(0, g_bDownloading);
        EXPECT_EQ(0, g_bWatchdog) << "pulsing stopped: the watchdog resets the board";
        EXPECT_FALSE(DL_OrderRuns());
    }
}

namespace {
std::mutex g_holdLock;
std::condition_variable g_holdCv;
// Both flags are guarded by g_holdLock once the thread runs: the thread sets g_held, the test sets
// g_release.
bool g_held = false, g_release = false;
// A restart wait that holds the thread until the test lets it go.
void holdRestart()
{
    std::unique_lock<std::mutex> l(g_holdLock);
    g_held = true;
    g_holdCv.notify_all();
    // The condition makes the wait end at once if g_release is already set, and go on after a
    // wakeup without it.
    g_holdCv.wait(l, [] { return g_release; });
}
} // namespace

// A second order while the first order's thread runs (here between its download attempts and
// its ending), or while any download runs, starts no second thread.
TEST_F(DownloadThread, SecondOrderIsRefusedWhileTheFirstRuns)
{
    ConfigSetParam("UPGR_SERV", "0.0.0.0"); // no transfer opens: the attempts fail at once
    ConfigSetParam("DLATTEMPTS", "1");
    g_pfnGwRestartWait = holdRestart;
    g_held = g_release = false;
    ASSERT_TRUE(DL_StartThread(1));
    {
        std::unique_lock<std::mutex> l(g_holdLock);
        // A limit of 30 s turns a thread that never reaches its restart into a failed test instead
        // of a hang.
        ASSERT_TRUE(g_holdCv.wait_for(l, std::chrono::seconds(30), [] { return g_held; }));
    }
    EXPECT_EQ(0, g_bDownloading) << "no download open: only the running order refuses";
    EXPECT_TRUE(DL_OrderRuns());
    EXPECT_FALSE(DL_StartThread(1));
    EXPECT_FALSE(DL_StartThread(2));
    {
        std::lock_guard<std::mutex> l(g_holdLock);
        g_release = true;
    }
    g_holdCv.notify_all();
    // The join comes first so that the thread has ended when DL_OrderRuns is asked.
    ASSERT_EQ(0, pthread_join(g_tidDownThread, nullptr));
    EXPECT_FALSE(DL_OrderRuns());

    // The other ground for refusal: no order thread exists now, but an open download alone makes
    // DL_OrderRuns true and blocks a start until it is discarded.
    ASSERT_EQ(1, _DownloadInitialize("HTTP", "RQ72Kweb.rom")); // a web upload runs
    EXPECT_FALSE(DL_StartThread(1));
    EXPECT_TRUE(DL_OrderRuns());
    _DownloadDiscard();
    EXPECT_FALSE(DL_OrderRuns());
}
