// The register-window display and write, the thread list, ping's arguments, the web password
// reset and the PHY command's usage, through the command loop.
#include "management/test/maint_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>

#include "gateway/gw_mgmt_upcalls.h"
#include "management/http_server.h"
#include "management/mnt_tools.h"
#include "platform/board_root.h"
#include "platform/board_services.h"
#include "platform/eth_registry.h"

namespace {

// Fixture for the tools commands: register memory filled with known bytes, and a fake device
// server that answers thread-name requests. The expected texts below are worked out from these
// fill values.
class Tools : public MaintCommands {
protected:
    void SetUp() override
    {
        MaintCommands::SetUp();
        server = std::make_unique<contest::FakeDevServer>(brd_root());
        // The handler is set before BULS_Initialize, so a request made during start-up already
        // finds it.
        server->setHandler(threadRegistry);
        ASSERT_EQ(0, BULS_Initialize());
        ASSERT_NE(nullptr, buls_getregmemory_va());
        reg = static_cast<u8*>(buls_getregmemory_va());
        // Offset n holds 0x41 + n. The first word, read little-endian, is therefore 44434241,
        // offset 0x20 holds 0x61 and offset 0x38 holds 0x79.
        for (u32 i = 0; i < 64; i++)
            reg[i] = (u8)(0x41 + i); // 'A'...
        // The last 16 bytes of the window, seen by the commands as 101ffff0 to 101fffff; they
        // serve the row that runs into the end of the range.
        for (u32 i = 0; i < 16; i++)
            reg[0x1ffff0 + i] = (u8)i;
    }
    // The kernel's thread-name registry holding two names: a get by position answers the
    // record, past the last it refuses (the listing ends there).
    static i32 threadRegistry(const contest::DevRequest& q, contest::Bytes& ifr, contest::Bytes& buf)
    {
        // The size checks cover every byte touched below: the length field ends at ETH_REQ_DATA +
        // 8, and the record head takes 8 bytes of buf. Other requests are answered with 0 and left
        // unchanged.
        if (q.op != BRDW_OP_ETH || q.a != ETH_REGISTRY || ifr.size() < ETH_REQ_DATA + 9 || buf.size() < 8 ||
            ifr[ETH_REQ_DATA] != ETH_REG_GET)
            return 0;
        static const char* const kNames[] = {"MainTask", "MaintTask"};
        // The position arrives as a negative little-endian number: -1 gives index 0, -2 gives
        // index 1, -3 gives 2 and is refused. Zero or a positive number gives a negative index and
        // is refused too.
        i32 index = -(i32)(buf[0] | buf[1] << 8 | buf[2] << 16 | (u32)buf[3] << 24) - 1;
        if (index < 0 || index >= 2)
            return -1;
        const char* name = kNames[index];
        // The record is 8 bytes of head and the name without a terminator, so the reader depends
        // on len: 16 for "MainTask", 17 for "MaintTask".
        u32 pid = 100 + (u32)index, len = 8 + (u32)strlen(name);
        for (int i = 0; i < 4; i++)
            buf[(size_t)i] = (u8)(pid >> (8 * i));
        // The buffer is only ever enlarged; the real length goes back in the request.
        if (buf.size() < len)
            buf.resize(len);
        memcpy(buf.data() + 8, name, strlen(name));
        // The length is stored high byte first, unlike the pid in the record, which is low byte
        // first.
        for (int i = 0; i < 4; i++)
            ifr[ETH_REQ_DATA + 5 + (size_t)i] = (u8)(len >> (24 - 8 * i));
        return 0;
    }
    std::unique_ptr<contest::FakeDevServer> server;
    u8* reg = nullptr;
};

struct Case {
    const char* typed;
    std::vector<const char*> shown;
    std::vector<const char*> notShown;
};

TEST_F(Tools, CommandsOnAScriptedBoard)
{
    // The mr rows show the rounding: mr.2 at 10000001 starts at 10000000, a range of 3 bytes shows
    // one whole word, and a range past 101fffff is cut there. The mw rows come after them because
    // they change the same memory. A third number to mw is a byte count, and that form prints no
    // old and new value.
    const std::vector<Case> cases = {
        {"mr",
         {"\n\r Memory dump, need more input!", "\n\r [usage] mr[.1/2/4] hex-addr [n-byte-range]",
          "\n\r  internal registers : 0x10000000--0x101fffff"},
         {}},
        {"mr 10000000",
         {"\n\r          00       04       08       0C       ", "\n\r          ------------------------------------",
          "\n\r 10000000 44434241 48474645 4c4b4a49 504f4e4d  DCBAHGFELKJIPONM"},
         {"10000010"}},
        {"mr.1 10000001",
         {"\n\r          00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ",
          "\n\r 10000001 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 51  BCDEFGHIJKLMNOPQ"},
         {}},
        {"mr.2 10000001", {"\n\r 10000000 4241 4443 "}, {}},
        {"mr 0x10000000 0x20", {"\n\r 10000000 ", "\n\r 10000010 "}, {"\n\r 10000020 "}},
        {"mr 10000000 3", {"\n\r 10000000 44434241  "}, {"48474645"}},
        {"mr 20000000", {"\n\r invalid address range! addr=0x20000000"}, {}},
        {"mr xyz", {"\n\r invalid address range! addr=0x0"}, {}},
        {"mr.3 10000000", {"\n\r read align error! valid - 1, 2, or 4"}, {}},
        {"mr 101ffff0 64", {"\n\r 101FFFF0 03020100 07060504 0b0a0908 0f0e0d0c "}, {"10200000"}},
        {"mw",
         {"\n\r Memory write, need more input!", "\n\r [usage] mw[.1/2/4] hex-addr hex-value",
          "\n\r  internal registers : 0x10000000--0x101fffff"},
         {"msp area"}},
        {"mw.2 10000001 5", {"\n\r addresse alignment error!"}, {"Addr("}},
        {"mw 30000000 5", {"\n\r invalid address input!"}, {}},
        {"mw.3 10000000 5", {"\n\r write align error! valid - 1, 2, or 4"}, {}},
        {"mw.1 10000020 0x7a", {"\n\r  Addr(0x10000020) : old(0x61) ==> new(0x7A)"}, {}},
        {"mw 10000030 8 8", {}, {"Addr("}},
        {"ts",
         {"\r\n*** Thread Information ***\n\r[00] pid=100, entry=MainTask\n\r[01] pid=101, entry=MaintTask\n\r"},
         {"[02]"}},
        {"ts 0", {"error=-9\n\r"}, {"Thread Information"}}, // the relay device is not open
        {"phy", {" usage : phy get|set hex-reg-offset hex-val lan-id(1/2)\n\r"}, {}},
        {"phy set 1", {" usage : phy get|set"}, {}},
        {"phy other 1 2", {" usage : phy get|set"}, {}},
        {"ping",
         {" usage : ping |options| ip-address\n\r", "      option(-wWait-in-second) : wait seconds for reply\n\r"},
         {}},
        {"ping -n -c2", {" no or invalid ip-address!\n\r"}, {}},
        {"ping 10.1.x.1", {" no or invalid ip-address!\n\r"}, {}},
        {"ping -c 5 10.1.1.1", {}, {"ping, ", "invalid"}},
    };
    // The rows run in order on one board, so a row placed after the mw rows sees what they wrote.
    for (const Case& c : cases) {
        std::string out = run(c.typed);
        for (const char* s : c.shown)
            EXPECT_NE(std::string::npos, out.find(s)) << c.typed << " should show [" << s << "] in:\n" << out;
        for (const char* s : c.notShown)
            EXPECT_EQ(std::string::npos, out.find(s)) << c.typed << " should not show [" << s << "]";
    }
    EXPECT_EQ(0x7a, reg[0x20]);
    EXPECT_EQ(8, reg[0x30]);
    // 8 bytes are two words, at 0x30 and 0x34. The byte at 0x38 still has its fill value, 0x41 +
    // 0x38 = 0x79, so the write stopped in time.
    EXPECT_EQ(8, reg[0x34]) << "count 8 writes two words";
    EXPECT_EQ(0x79, reg[0x38]);
}

TEST_F(Tools, PagedDisplayEndsWithoutAKey)
{
    // At 16 bytes a row, 256 bytes would take 16 rows; -4 pauses after four, 10000000 to 10000030.
    // The \r inside the text ends the command, which leaves \x03 as the answer to the pause.
    std::string out = run("mr 10000000 256 -4\r\x03");
    EXPECT_NE(std::string::npos, out.find("\n\r 10000030 "));
    EXPECT_EQ(std::string::npos, out.find("\n\r 10000040 ")) << "Ctrl-C at the page pause";
}

TEST_F(Tools, WebPasswordClearedOnlyOnYes)
{
    keys({{"$PWVAL", "abcdef"}});
    // The answer is sent as a chunk of its own, after the command line.
    std::string out = runChunks({"clearpw\r", "n", "\r"});
    EXPECT_NE(std::string::npos,
              out.find("Are you sure to clear Web Password? (y/n) : n\n\rOperation is cancelled\n\r"));
    EXPECT_EQ("abcdef", key("$PWVAL"));
    out = runChunks({"clearpw\r", "y", "\r"});
    EXPECT_NE(std::string::npos, out.find("Web password cleared successfully\n\r"));
    EXPECT_EQ("<none>", key("$PWVAL"));
    // out holds the second run alone here, the one that really removed the value.
    EXPECT_EQ(std::string::npos, out.find("abcdef")) << "the check value is never shown";
}

// The body of a page that the board's web server gives a peer on loopback ("" without one).
std::string webPage(const char* path)
{
    // Up to 200 tries 20 ms apart, about 4 s in all. A refused try closes its socket and the next
    // one opens a new one. If none connects, the result is "" and the caller's comparison fails.
    for (int i = 0; i < 200; ++i) { // the listener comes up in its thread
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(80);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            usleep(20000);
            continue;
        }
        // A server that accepts but never answers ends the read after 10 s instead of hanging the
        // test.
        struct timeval tv = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string req = std::string("GET ") + path + " HTTP/1.0\r\n\r\n";
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        std::string got;
        char b[2048];
        ssize_t n;
        // The request is HTTP/1.0 without keep-alive, so the reply is read until the server closes
        // the connection.
        while ((n = recv(fd, b, sizeof b, 0)) > 0)
            got.append(b, (size_t)n);
        close(fd);
        size_t body = got.find("\r\n\r\n");
        got = body == std::string::npos ? "" : got.substr(body + 4);
        while (!got.empty() && got.back() == '\r')
            got.pop_back(); // the page's unused room
        return got;
    }
    return "";
}

// After "clearpw" a peer that never gave a password is let in: the server stops asking for
// a password that no longer exists.
TEST_F(Tools, WebPagesOpenAfterClearpw)
{
    // The two pages differ in text, so the body alone tells whether the server let the peer in.
    // Both are written and closed before the server starts.
    mkdir(brd_path("/home").c_str(), 0755);
    mkdir(brd_path("/home/http").c_str(), 0755);
    std::ofstream(brd_path("/home/http/index.htm")) << "<p>start page</p>";
    std::ofstream(brd_path("/home/http/password.htm")) << "<p>password please</p>";
    keys({{"$PWVAL", "12345"}});
    // webPage connects to port 80, so the test needs that port free and the right to bind it.
    ASSERT_EQ(1, HttpWebserverStart());
    EXPECT_EQ("<p>password please</p>", webPage("/"));
    runChunks({"clearpw\r", "n", "\r"});
    EXPECT_EQ("<p>password please</p>", webPage("/")) << "kept on 'n'";
    runChunks({"clearpw\r", "y", "\r"});
    // The server has been running since before clearpw, so the change must take effect without a
    // restart.
    EXPECT_EQ("<p>start page</p>", webPage("/"));
    EXPECT_EQ("<p>start page</p>", webPage("/index.htm"));
    HttpWebserverShutdown();
}

TEST(HexText, BtHexatoi)
{
    struct {
        const char* text;
        u32 value;
    } cases[] = {{"", 0}, {"1f", 31}, {"1F", 31}, {"20", 32}, {"a", 10}, {"12-3", 0x12}, {"ff ", 0xff}};
    for (const auto& c : cases)
        EXPECT_EQ(c.value, bt_hexatoi(c.text)) << c.text;
    EXPECT_EQ('a', bt_tolower('A'));
    EXPECT_EQ('1', bt_tolower('1'));
}

} // namespace
