// The web server against raw TCP clients on loopback, with a stepped clock: request
// parsing, file types, page variables and their allowlist, password trust and its time-out,
// form posts and multipart uploads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gateway/gw_board.h"
#include "gateway/gw_mgmt_upcalls.h"
#include "gateway/gw_startup.h"
#include "management/http_server.h"
#include "merge_fixture.h"
#include "gateway/gw_service.h"
#include "platform/config.h"
#include "platform/bootenv.h"
#include "platform/faultlog.h"
#include "platform/test/console_test_board.h"

namespace {

// The server's clock in seconds. It stands still until a test adds to it, so time-outs are reached
// without waiting; atomic because the server's thread reads it while the test steps it.
std::atomic<u32> g_now{1000};
// Atomic because the restart hook is called from the server's side while the test reads the count.
std::atomic<int> g_restarts{0};
void CountRestart() { ++g_restarts; }
u32 FakeClock() { return g_now.load(); }

// One call of the upload callback as it arrived. In flags, bit 0 marks the first piece and bit 1
// the last.
struct Piece {
    std::string name;
    u8 flags;
    std::string data;
};
std::vector<Piece> g_pieces;
// The answer given for the last piece; it decides whether the browser is sent to upsuccess.htm or
// upfail.htm. SetUp puts it back to 1.
i32 g_uploadResult = 1;
i32 RecordUpload(i32, i32, const char* name, u8 flags, const u8* data, i32 len)
{
    // The bytes are copied, since the test looks at them after the call has returned. A null name
    // is kept as an empty string.
    g_pieces.push_back({name ? name : "", flags, std::string((const char*)data, (size_t)len)});
    return (flags & 2) ? g_uploadResult : 1;
}

// Returns -1 when nobody listens, which SetUpTestSuite uses to wait for the server. The 10 s
// receive limit ends a test whose answer never comes.
int Connect()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Reads until the server closes, which marks the end of an HTTP/1.0 answer. An error or a time-out
// ends the loop in the same way, so the result may be short. It also closes fd, which the caller
// must not use again.
std::string ReadAll(int fd)
{
    std::string out;
    char b[4096];
    for (;;) {
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0)
            break;
        out.append(b, (size_t)n);
    }
    close(fd);
    return out;
}

// Sends the pieces (a short pause between them, so they arrive in separate reads) and
// returns the whole answer; empty when the server closed without one.
std::string Exchange(const std::vector<std::string>& pieces)
{
    int fd = Connect();
    // A text of its own, so that a failed connection doesn't pass for a server that closed without
    // an answer.
    if (fd < 0)
        return "<no connection>";
    for (const auto& p : pieces) {
        // The server may close while pieces are still being sent; without MSG_NOSIGNAL the write
        // would raise SIGPIPE and end the test program.
        send(fd, p.data(), p.size(), MSG_NOSIGNAL);
        usleep(150000);
    }
    return ReadAll(fd);
}
// The vector is built explicitly so that the call goes to the overload above.
std::string Exchange(const std::string& raw) { return Exchange(std::vector<std::string>{raw}); }

// Gives what follows the first blank line, or an empty string when there is none, as for a
// connection closed without an answer.
std::string Body(const std::string& answer)
{
    size_t p = answer.find("\r\n\r\n");
    return p == std::string::npos ? "" : answer.substr(p + 4);
}
// Pages with variables are filled up with CRs to the announced length. Stripping them would also
// remove CRs that belong to the end of a page, so the test pages have none there.
std::string Trimmed(std::string b)
{
    while (!b.empty() && b.back() == '\r')
        b.pop_back();
    return b;
}

std::string Post(const std::string& body, const std::string& path = "/index.htm")
{
    return "POST " + path +
           " HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Returns just the header: body serves for its length and the caller sends it, which lets a test
// cut it into pieces. The boundary is given without the "--" that precedes it in the body.
std::string Multipart(const std::string& boundary, const std::string& body)
{
    return "POST /upload.htm HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + boundary +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
}

// One server and one file root serve the whole suite, so pages and configuration keys written by a
// test stay for later ones. SetUp resets the password, the trusted node, the count of failed tries
// and the recorded pieces; a test that needs another key must set it itself.
class HttpServer : public ::testing::Test {
protected:
    static MergeRoot* root;
    static void SetUpTestSuite()
    {
        root = new MergeRoot();
        ASSERT_EQ(0, ConfigParamInit());
        // Set before the server starts, so that its thread doesn't begin with times from another
        // clock, which the steps of g_now would not match.
        g_pfnHttpClock = FakeClock;
        root->put("/home/http/index.htm", "<p>$$UTILNAME$$ up $$SYSUPTIME$$</p>");
        // The variable after the text gives the seconds an address must still wait after too many
        // wrong passwords; it is empty otherwise.
        root->put("/home/http/password.htm", "<p>password please</p>$$.PWWAIT$$");
        root->put("/home/http/page.HTML", "[$$BDISSUE$$]");
        root->put("/home/http/status.js", "a='$$SWREVISION$$';b='$$IF0IPADDRESS$$';");
        // Names two keys that must come out empty even for a trusted peer, next to one that such a
        // peer may see.
        root->put("/home/http/secret.htm", "[$$$PWVAL$$][$$PKTMACKEY$$][$$IF0IPADDRESS$$]");
        mkdir(root->host("/home/http/a").c_str(), 0755);
        root->put("/home/http/a/b.css", "body{}");
        root->put("/home/http/pic.gif", "GIF89a");
        // The file exists, so an empty answer to a request for it is due to its type and not to a
        // missing file.
        root->put("/home/http/readme.txt", "text");
        root->put("/home/http/upsuccess.htm", "ok");
        ASSERT_EQ(1, HttpWebserverStart());
        HttpFileUploadRegister(RecordUpload);
        // Up to 100 tries 20 ms apart, about 2 s. The connection that succeeds is closed at once,
        // so it doesn't keep one of the server's records.
        for (int i = 0; i < 100; ++i) { // the listener comes up in its thread
            int fd = Connect();
            if (fd >= 0) {
                close(fd);
                break;
            }
            usleep(20000);
        }
    }
    static void TearDownTestSuite()
    {
        // The server is stopped first because it reads its pages from the directory tree that root
        // owns.
        HttpWebserverShutdown();
        delete root;
    }
    void SetUp() override
    {
        g_bAuthenticationOn = 0;
        g_dwAuthenticatedNode = 0;
        ConfigSetParam("$PWVAL", "");
        // Failed tries are counted in the server, so without this the lock of one test would
        // refuse the password in the next.
        HttpPasswordTriesReset();
        g_pieces.clear();
        g_uploadResult = 1;
    }
    void SetPassword(const char* pw)
    {
        char num[16];
        // The configuration holds the CRC-16 of the password as a decimal number, not its text.
        // Writing it directly turns protection on without a form post, so no peer is trusted yet.
        snprintf(num, sizeof num, "%d", EccCrc16(0, (const u8*)pw, (int)strlen(pw)));
        ConfigSetParam("$PWVAL", num);
        g_bAuthenticationOn = 1;
    }
};
MergeRoot* HttpServer::root = nullptr;

} // namespace

// A GET line without its line end has to wait for more data, while "POST " is recognised as soon
// as the method is there. The query after '?' is cut off and "/" becomes index.htm. A GET line
// without the version gives HTTP_REQ_NO_FILENAME.
TEST(HttpParse, RequestTable)
{
    struct Case {
        const char* raw;
        i32 kind;
        const char* path;
    } cases[] = {
        {"GET / HTTP/1.0\r\n", HTTP_REQ_GET, "index.htm"},
        {"get /a/b.css?x=1 HTTP/1.0\r\n", HTTP_REQ_GET, "a/b.css"},
        {"GET /index.htm", HTTP_REQ_WAIT, ""},
        {"GET /index.htm HTTP/1.0\r\n", HTTP_REQ_GET, "index.htm"},
        {"GET\r\n", HTTP_REQ_UNDECODABLE, ""},
        {"\r\n", HTTP_REQ_UNDECODABLE, ""},
        {"GET /x\r\n", HTTP_REQ_NO_FILENAME, ""},
        {"PUT /x HTTP/1.0\r\n", HTTP_REQ_UNKNOWN, ""},
        {"POST /index.htm HTTP/1.0\r\n", HTTP_REQ_POST, ""},
        {"POST ", HTTP_REQ_POST, ""},
    };
    for (const auto& c : cases) {
        char path[256] = "";
        EXPECT_EQ(c.kind, HttpParseRequest(c.raw, (i32)strlen(c.raw), path, sizeof path)) << c.raw;
        // The path is compared for GET alone; the other kinds are told apart by their return
        // value.
        if (c.kind == HTTP_REQ_GET) {
            EXPECT_STREQ(c.path, path) << c.raw;
        }
    }
    // The path doesn't fit the 256 bytes, so the request is refused as a whole instead of being
    // cut to another file's name.
    std::string longPath = "GET /" + std::string(300, 'a') + ".htm HTTP/1.0\r\n";
    char path[256];
    EXPECT_EQ(HTTP_REQ_UNDECODABLE, HttpParseRequest(longPath.c_str(), (i32)longPath.size(), path, sizeof path));
}

// The extension decides, in either case of letters, and a .json file counts as script. A name with
// ".." gets -1 although its extension is known.
TEST(HttpParse, FileTypes)
{
    struct {
        const char* name;
        i32 type;
    } cases[] = {{"index.htm", HTTP_FT_HTM},
                 {"page.HTML", HTTP_FT_HTM},
                 {"data.json", HTTP_FT_JS},
                 {"x.gif", HTTP_FT_GIF},
                 {"x.jpg", HTTP_FT_JPG},
                 {"x.png", HTTP_FT_PNG},
                 {"x.css", HTTP_FT_CSS},
                 {"readme.txt", -1},
                 {"noext", -1},
                 {"../x.htm", -1}};
    for (const auto& c : cases)
        EXPECT_EQ(c.type, HttpFileType(c.name)) << c.name;
}

// The replacement is done in place and reports through used how much of the input was taken. For
// "a$$UTILNAME" it takes 1 of 11 characters and leaves 10, as the closing "$$" may still come. A
// name that is not allowed is taken and replaced by nothing. In "$$$PWVAL$$" the third dollar
// belongs to the key's own name.
TEST(HttpSubst, VariablesAndAllowlist)
{
    struct Case {
        std::string text;
        u8 restricted;
        std::string out;
        i32 unused;
    } cases[] = {
        {"a$$UTILNAME$$b", 0, "aVEXA4b", 0},
        {"a$$UTILNAME", 0, "a", 10},    // unterminated: the page ends there
        {"abc$", 0, "abc", 1},          // maybe half of a split "$$"
        {"$$IF0IPADDRESS$$", 1, "", 0}, // not for an untrusted peer
        {"$$SWREVISION$$", 1, "4.0Kd - 02 APR 2011", 0},
        {"[$$$PWVAL$$][$$PKTMACKEY$$]", 0, "[][]", 0},
    };
    snprintf(g_UTIL_NAME, sizeof g_UTIL_NAME, "VEXA4");
    for (const auto& c : cases) {
        // Larger than the texts, because a value may be longer than the variable it replaces.
        char buf[600];
        snprintf(buf, sizeof buf, "%s", c.text.c_str());
        // -1 can't be a valid count, so a call that leaves it unset fails the check below.
        i32 used = -1;
        i32 n = _HttpSubstVariables(buf, (i32)c.text.size(), sizeof buf, c.restricted, &used);
        EXPECT_EQ(c.out, std::string(buf, (size_t)n)) << c.text;
        EXPECT_EQ((i32)c.text.size() - c.unused, used) << c.text;
    }
}

// A request from the trusted address moves the expiry to 300 s after it: at 1200 it goes from 1300
// to 1500. At 1501 the trust has ended and the node is cleared. With authentication off an address
// that isn't the trusted one passes too.
TEST(HttpSubst, AuthenticationRenewsAndTimesOut)
{
    g_bAuthenticationOn = 1;
    g_dwAuthenticatedNode = 0x0A000001;
    g_dwAuthenticationExpirationTime = 1300;
    EXPECT_EQ(1, _HttpCheckAuthentication(0x0A000001, 1200));
    EXPECT_EQ(1500u, g_dwAuthenticationExpirationTime);
    EXPECT_EQ(0, _HttpCheckAuthentication(0x0A000002, 1200));
    EXPECT_EQ(0, _HttpCheckAuthentication(0x0A000001, 1501));
    EXPECT_EQ(0u, g_dwAuthenticatedNode);
    g_bAuthenticationOn = 0;
    EXPECT_EQ(1, _HttpCheckAuthentication(0x0A000002, 1200));
}

TEST_F(HttpServer, RawRequestsToAnswers)
{
    snprintf(g_UTIL_NAME, sizeof g_UTIL_NAME, "VEXA4");
    snprintf(sysupstring, sizeof sysupstring, "UP1");
    // A null type stands for a connection closed without any answer, which is how the server
    // refuses a request. The second row splits the request line between two reads, so the server
    // must keep the first part.
    struct Case {
        std::vector<std::string> raw;
        std::string body;
        const char* type;
    } cases[] = {
        {{"GET / HTTP/1.0\r\n\r\n"}, "<p>VEXA4 up UP1</p>", "text/html"},
        {{"GET /ind", "ex.htm HTTP/1.0\r\n\r\n"}, "<p>VEXA4 up UP1</p>", "text/html"},
        {{"GET /a/b.css?x=1 HTTP/1.0\r\n\r\n"}, "body{}", "text/css"},
        {{"GET /pic.gif HTTP/1.0\r\n\r\n"}, "GIF89a", "image/gif"},
        {{"GET /readme.txt HTTP/1.0\r\n\r\n"}, "", nullptr},
        {{"GET /../etc/passwd.htm HTTP/1.0\r\n\r\n"}, "", nullptr},
        {{"GET /missing.htm HTTP/1.0\r\n\r\n"}, "", nullptr},
        {{"DELETE / HTTP/1.0\r\n\r\n"}, "", nullptr},
        {{"GET\r\n\r\n"}, "", nullptr},
        {{"GET /" + std::string(1900, 'a') + ".htm HTTP/1.0\r\n\r\n"}, "", nullptr},
    };
    for (const auto& c : cases) {
        std::string a = Exchange(c.raw);
        if (!c.type) {
            EXPECT_EQ("", a) << c.raw[0].substr(0, 40);
            continue;
        }
        EXPECT_EQ(0u, a.find("HTTP/1.0 200 OK\r\n")) << a;
        EXPECT_NE(std::string::npos, a.find(std::string("Content-type: ") + c.type + "\r\n"));
        std::string b = Body(a);
        // 16 is the length of "Content-length: ", so atoi starts on the first digit.
        size_t len = (size_t)atoi(a.c_str() + a.find("Content-length: ") + 16);
        EXPECT_EQ(len, b.size()) << "the announced length is kept";
        EXPECT_EQ(c.body, Trimmed(b));
    }
}

TEST_F(HttpServer, AnnouncedLengthWithFiller)
{
    // A page of 100 bytes whose variable grows it by 30 bytes: 612 announced, 130 + 482 CRs.
    std::string page = "$$UTILNAME$$" + std::string(88, 'x');
    snprintf(g_UTIL_NAME, sizeof g_UTIL_NAME, "VEXA4");
    root->put("/home/http/fill.htm", page);
    // The announced 612 is the file's 100 bytes plus 512, room for variables that grow. The header
    // goes out with that number, so the body must be filled up to it. Here the 12 characters of
    // the variable become 5, which leaves 93 bytes of page and 519 CRs.
    std::string a = Exchange("GET /fill.htm HTTP/1.0\r\n\r\n");
    EXPECT_NE(std::string::npos, a.find("Content-length: 612\r\n"));
    std::string b = Body(a);
    ASSERT_EQ(612u, b.size());
    EXPECT_EQ("VEXA4" + std::string(88, 'x'), Trimmed(b));
    // A file well past what 5 s of 50 ms chunks carried: its expiry is renewed while sending.
    std::string big(300000, 'z');
    // A style sheet of this size goes out with its own length and without filler, so the sizes can
    // be compared directly.
    root->put("/home/http/big.css", big);
    std::string bigAnswer = Body(Exchange("GET /big.css HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(big.size(), bigAnswer.size());
}

TEST_F(HttpServer, BootRowShowsTheBoardVersion)
{
    // The boot loader's environment as a new board has it: "bootcmd" comes first,
    // "board_version" further on.
    mkdir(root->host("/sim").c_str(), 0755);
    contest::FakeDevServer dev(root->host(""));
    dev.setHandler([](const contest::DevRequest& q, contest::Bytes& rec, contest::Bytes&) -> i32 {
        // The request carries a BOOTENV_VAR. Index 0 asks for the first variable and -1 looks one
        // up by its name, so a page that took the first entry would show the bootcmd text.
        // Requests of another kind or size are answered with 0 and left unchanged.
        BOOTENV_VAR v;
        if (q.a != BOOTENV_GET_VAR || rec.size() != sizeof v)
            return 0;
        memcpy(&v, rec.data(), sizeof v);
        if (v.index == 0) {
            snprintf(v.name, sizeof v.name, "bootcmd");
            snprintf(v.value, sizeof v.value, "bootm 0x60040000");
        } else if (v.index == -1 && strcmp(v.name, "board_version") == 0) {
            snprintf(v.value, sizeof v.value, "VEXA-1.0");
        } else {
            return -1;
        }
        // The handler worked on a copy; without this the caller would get its own request back.
        memcpy(rec.data(), &v, sizeof v);
        return 0;
    });
    root->put("/home/http/boot.htm", "<td>$$BOOTVER$$</td>");
    EXPECT_EQ("<td>VEXA-1.0</td>", Trimmed(Body(Exchange("GET /boot.htm HTTP/1.0\r\n\r\n"))));
}

TEST_F(HttpServer, PasswordTrustAndItsTimeOut)
{
    SetPassword("secret1");
    // A page asked for without trust is answered with the password page under the same address,
    // not with a redirect.
    EXPECT_EQ("<p>password please</p>", Trimmed(Body(Exchange("GET /index.htm HTTP/1.0\r\n\r\n"))));
    EXPECT_EQ("GIF89a", Body(Exchange("GET /pic.gif HTTP/1.0\r\n\r\n"))) << "pictures need no password";
    // An untrusted peer gets only harmless variables in scripts.
    ConfigSetParam("IF0IPADDRESS", "10.0.0.9");
    // The page is served, but the address variable comes out empty while the version is shown.
    EXPECT_EQ("a='4.0Kd - 02 APR 2011';b='';", Trimmed(Body(Exchange("GET /status.js HTTP/1.0\r\n\r\n"))));
    // One post carries the password and a setting. The password makes the peer trusted for the
    // requests that follow, yet the setting in the same post is not taken, so the stored address
    // stays 10.0.0.9.
    std::string a = Exchange(Post(".PASSWORD=secret1&.REDIRECT=index.htm&IF0IPADDRESS=1.2.3.4"));
    EXPECT_NE(std::string::npos, a.find("content=\"0; URL=index.htm\""));
    // The loopback address in host byte order.
    EXPECT_EQ(0x7F000001u, g_dwAuthenticatedNode);
    char v[100];
    ConfigGetParam("IF0IPADDRESS", v, sizeof v);
    EXPECT_STREQ("10.0.0.9", v) << "skipped: not authenticated when posted";
    EXPECT_NE(std::string::npos, Body(Exchange("GET /index.htm HTTP/1.0\r\n\r\n")).find("up"));
    EXPECT_EQ("[][][10.0.0.9]", Trimmed(Body(Exchange("GET /secret.htm HTTP/1.0\r\n\r\n"))))
        << "secrets are never substituted";
    // One second more than the 300 s that a request renews the trust for.
    g_now += 301;
    EXPECT_EQ("<p>password please</p>", Trimmed(Body(Exchange("GET /index.htm HTTP/1.0\r\n\r\n"))));
    Exchange(Post(".PASSWORD=secret1"));
    // Asking for this page drops the trust at once; the answer itself is not looked at.
    Exchange("GET /logout.htm HTTP/1.0\r\n\r\n");
    EXPECT_EQ(0u, g_dwAuthenticatedNode);
}

TEST_F(HttpServer, PasswordTriesAreLimited)
{
    SetPassword("right");
    // The fifth failure starts a wait of 60 s, in which even the right password is refused.
    for (int i = 0; i < 5; ++i)
        Exchange(Post(".PASSWORD=wrong" + std::to_string(i)));
    Exchange(Post(".PASSWORD=right"));
    EXPECT_EQ(0u, g_dwAuthenticatedNode) << "refused after five failures";
    // The password page says how long the address must wait.
    EXPECT_EQ("<p>password please</p>60", Trimmed(Body(Exchange("GET /index.htm HTTP/1.0\r\n\r\n"))));
    // The wait counts down with the clock: 60 - 20 = 40. The next step of 41 goes one second past
    // its end, the number disappears and the password is taken again.
    g_now += 20;
    EXPECT_EQ("<p>password please</p>40", Trimmed(Body(Exchange("GET /index.htm HTTP/1.0\r\n\r\n"))));
    g_now += 41;
    EXPECT_EQ("<p>password please</p>", Trimmed(Body(Exchange("GET /index.htm HTTP/1.0\r\n\r\n"))));
    Exchange(Post(".PASSWORD=right"));
    EXPECT_EQ(0x7F000001u, g_dwAuthenticatedNode);
}

TEST_F(HttpServer, PostedKeysAndRedirects)
{
    ConfigSetParam("IF0IPADDRESS", "10.0.0.1");
    ConfigSetParam("IF0DHCP", "STATIC");
    struct Case {
        std::string body;
        const char* key;
        const char* want;
        const char* target;
    } cases[] = {
        {"IF0IPADDRESS=10.0.0.9", "IF0IPADDRESS", "10.0.0.9", "index.htm"},
        {"IF0IPADDRESS=10.0.0.300&REDIRECT=network.htm", "IF0IPADDRESS", "10.0.0.9", "network.htm"},
        {"NOSUCHKEY=1", "NOSUCHKEY", nullptr, "index.htm"},
        {"REDIRECT=http%3A%2F%2Fevil%2F", "IF0IPADDRESS", "10.0.0.9", "index.htm"},
        {"NEWPASSWORD=&IF0IPADDRESS=10.0.0.7", "IF0IPADDRESS", "10.0.0.9", "index.htm"},
    };
    for (const auto& c : cases) {
        std::string a = Exchange(Post(c.body));
        EXPECT_NE(std::string::npos, a.find(std::string("URL=") + c.target + "\"")) << c.body << a;
        char v[100];
        ConfigResult r = ConfigGetParam(c.key, v, sizeof v);
        if (c.want) {
            EXPECT_STREQ(c.want, v) << c.body;
        } else {
            EXPECT_EQ(CONFIG_NOT_FOUND, r) << c.body;
        }
    }
    // Setting a password by form turns protection on and stores its CRC-16 in decimal, the form
    // SetPassword writes.
    Exchange(Post("NEWPASSWORD=abc"));
    EXPECT_EQ(1, g_bAuthenticationOn);
    char pw[30];
    ASSERT_EQ(CONFIG_OK, ConfigGetParam("$PWVAL", pw, sizeof pw));
    EXPECT_EQ((unsigned long)EccCrc16(0, (const u8*)"abc", 3), strtoul(pw, nullptr, 10));
}

TEST_F(HttpServer, MultipartUploads)
{
    const std::string B = "XyZb0und";
    // Builds a file part between two boundaries with a line break in front. The callers cut those
    // two characters off, because the body begins directly with the boundary.
    auto filePart = [&](const std::string& data) {
        return "\r\n--" + B +
               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\x\\2272K01.bin\"\r\n"
               "Content-Type: application/octet-stream\r\n\r\n" +
               data + "\r\n--" + B + "--\r\n";
    };
    // Since 7 is odd, i * 7 runs through all 256 byte values, among them zero, CR, LF and '-'. The
    // data must come through unchanged although single bytes look like the start of a boundary.
    std::string data(5000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (char)(i * 7);
    std::string body = filePart(data).substr(2);
    std::string hdr = Multipart(B, body);
    // the body in pieces that end inside data and inside the closing boundary
    std::string a =
        Exchange({hdr, body.substr(0, 1500), body.substr(1500, body.size() - 1500 - 5), body.substr(body.size() - 5)});
    EXPECT_NE(std::string::npos, a.find("URL=upsuccess.htm\"")) << a;
    std::string joined;
    std::vector<u8> flags;
    for (const auto& p : g_pieces) {
        joined += p.data;
        flags.push_back(p.flags);
    }
    EXPECT_EQ(data, joined);
    ASSERT_EQ(4u, g_pieces.size());
    EXPECT_EQ((std::vector<u8>{1, 0, 0, 2}), flags);
    // The path from the client is passed on as it came; taking the plain name out of it is up to
    // the callback.
    EXPECT_EQ("C:\\x\\2272K01.bin", g_pieces[0].name);

    // a small upload that ends in the read of the request header
    g_pieces.clear();
    g_uploadResult = 0;
    std::string small = filePart("hello").substr(2);
    a = Exchange(Multipart(B, small) + small);
    EXPECT_NE(std::string::npos, a.find("URL=upfail.htm\"")) << a;
    ASSERT_EQ(1u, g_pieces.size());
    // 1 + 2: the same piece is the first and the last. The result 0 for it leads to upfail.htm.
    EXPECT_EQ(3, g_pieces[0].flags);
    EXPECT_EQ("hello", g_pieces[0].data);

    // an untrusted peer's file never reaches the callback
    g_pieces.clear();
    // SetUp cleared the trusted node, so with a password set this peer has no trust.
    SetPassword("pw");
    a = Exchange(Multipart(B, small) + small);
    EXPECT_TRUE(g_pieces.empty());

    // a boundary longer than its field closes the connection
    std::string longB(100, 'b');
    EXPECT_EQ("", Exchange(Multipart(longB, "x") + "x"));
}

// The page file is used as a template for a number and three strings, so it must hold "%d" and
// then three "%s" in this order and no other conversion. A wrong order, a missing "%s" or an added
// "%n" would read or write through arguments that don't fit, and such a page is not served. The 0
// needs an empty fault log.
TEST_F(HttpServer, LogTemplateIsCheckedNotAFormat)
{
    struct Case {
        const char* tmpl;
        bool served;
    } cases[] = {
        {"<p>%d entries %s %s %s", true},
        {"<p>%s%d%s%s", false},
        {"<p>%d %s %s", false},
        {"<p>%d %s %s %s %n", false},
    };
    for (const auto& c : cases) {
        root->put("/home/http/log.htm", c.tmpl);
        std::string a = Exchange("GET /log.htm HTTP/1.0\r\n\r\n");
        if (c.served) {
            EXPECT_EQ("<p>0 entries   </FORM></FONT></BODY></HTML>", Body(a)) << c.tmpl;
        } else {
            EXPECT_EQ("", a) << c.tmpl;
        }
    }
}

TEST_F(HttpServer, FaultLogPageWithEntries)
{
    // The three brackets show which options are on: file dump, last entry and stack, in this
    // order.
    root->put("/home/http/log.htm", "<p>%d entries [%s][%s][%s]");
    ASSERT_EQ(0, flt_record("first fault"));
    ASSERT_EQ(0, flt_record("second fault"));
    // The options change what is listed. LAST_OPT leaves just the newest entry, STACK_OPT adds the
    // stack dump, and FILEDUMP_OPT gives the log as it is, without index lines. The texts in
    // hasNot that lack their first letter would appear if a line lost a character at its break.
    struct Case {
        std::string post;
        std::vector<std::string> has, hasNot;
    } cases[] = {
        {"LOGVIEW=1",
         {"<p>2 entries [][][]", "index(1)<BR>" + std::string(60, '*') + "<BR>", "index(2)<BR>", "first fault\n<BR>",
          "second fault\n<BR>", "PC is at "},
         {"SP-dump Start:", "<BR>irst fault", "<BR>C is at"}},
        {"LOGVIEW=1&LAST_OPT=on",
         {"<p>2 entries [][checked][]", "index(2)<BR>", "second fault"},
         {"index(1)", "first fault"}},
        {"LOGVIEW=1&STACK_OPT=on", {"[][][checked]", "SP-dump Start:\n<BR>", " [00] "}, {}},
        {"LOGVIEW=1&FILEDUMP_OPT=on", {"[checked][][]", "first fault\n<BR>", "SP-dump End:\n<BR>"}, {"index(1)"}},
    };
    for (const auto& c : cases) {
        std::string b = Body(Exchange(Post(c.post, "/log.htm")));
        // The closing tags must be the very end of the body, so their last position is compared
        // with the size less their length.
        EXPECT_EQ(b.size() - strlen("</FORM></FONT></BODY></HTML>"), b.rfind("</FORM></FONT></BODY></HTML>")) << c.post;
        for (const auto& t : c.has)
            EXPECT_NE(std::string::npos, b.find(t)) << c.post << ": " << t << "\n" << b;
        for (const auto& t : c.hasNot)
            EXPECT_EQ(std::string::npos, b.find(t)) << c.post << ": " << t;
    }
    // A log whose lines end "\n\r" reads the same.
    root->put("/fault_log.txt", "=== Fault Time : 2026-12-21 10:00:01 ===\n\rold fault\n\rPC is at 0000abcd\n\r");
    std::string b = Body(Exchange(Post("LOGVIEW=1", "/log.htm")));
    EXPECT_NE(std::string::npos, b.find("<BR>old fault\n<BR>PC is at 0000abcd\n<BR>")) << b;
    // LOG_CLEAR empties the log before it is shown.
    b = Body(Exchange(Post("LOGVIEW=1&LOG_CLEAR=on", "/log.htm")));
    EXPECT_EQ(0u, b.find("<p>0 entries")) << b;
    EXPECT_EQ(std::string::npos, b.find("index("));
}

TEST_F(HttpServer, RestartButton)
{
    g_restarts = 0;
    g_pfnGwRestartWait = CountRestart;
    // A pending upgrade order. The restart button must call it off, so that it reads "NO"
    // afterwards.
    ConfigSetParam("UPGRADE", "YES");
    Exchange(Post("RESET=Restart"));
    EXPECT_EQ(1, g_restarts.load());
    char v[16];
    ASSERT_EQ(CONFIG_OK, ConfigGetParam("UPGRADE", v, sizeof v));
    EXPECT_STREQ("NO", v);
}

TEST_F(HttpServer, AtMostFiftyPairsOfAPost)
{
    ConfigSetParam("IF0IPGATEWAY", "10.0.0.1");
    std::string pad;
    // 49 pairs of padding put the address in place 50, the last one read. With ".y=1" added it
    // moves to place 51 and the stored value stays as it was.
    for (int i = 0; i < 49; ++i)
        pad += ".x=" + std::to_string(i) + "&";
    Exchange(Post(pad + "IF0IPGATEWAY=10.0.0.50"));
    char v[32];
    ConfigGetParam("IF0IPGATEWAY", v, sizeof v);
    EXPECT_STREQ("10.0.0.50", v) << "the fiftieth pair is taken";
    Exchange(Post(pad + ".y=1&IF0IPGATEWAY=10.0.0.51"));
    ConfigGetParam("IF0IPGATEWAY", v, sizeof v);
    EXPECT_STREQ("10.0.0.50", v) << "the fifty-first is not";
}

TEST_F(HttpServer, FourthConnectionWaitsInTheListenQueue)
{
    // Three open connections that send nothing take up the server's records. The fourth connect
    // still succeeds, because the system completes it before the server accepts it.
    int held[3];
    for (int& fd : held) {
        fd = Connect();
        ASSERT_GE(fd, 0);
    }
    usleep(200000); // the three are accepted and hold every record
    int fourth = Connect();
    ASSERT_GE(fourth, 0) << "queued by the system while no record is free";
    const char get[] = "GET /pic.gif HTTP/1.0\r\n\r\n";
    send(fourth, get, sizeof get - 1, MSG_NOSIGNAL);
    struct timeval tv = {0, 500000};
    setsockopt(fourth, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    // With the 500 ms limit, -1 means that nothing came, while 0 would mean that the server had
    // closed. MSG_PEEK leaves a byte that did arrive in place.
    EXPECT_EQ(-1, recv(fourth, &c, 1, MSG_PEEK)) << "not served while the records are held";
    tv = {10, 0};
    setsockopt(fourth, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The step is made after the check above. The fourth connection is accepted after it, so its
    // own time starts at the new clock value and it doesn't expire with the others.
    g_now += 6; // the three silent ones expire; the waiting one is accepted and served
    EXPECT_EQ("GIF89a", Body(ReadAll(fourth)));
    for (int fd : held) {
        // 0 is an orderly close: the silent clients get no answer text.
        EXPECT_EQ(0, recv(fd, &c, 1, 0));
        close(fd);
    }
}

TEST_F(HttpServer, SilentClientIsClosedAtItsExpiry)
{
    int fd = Connect();
    ASSERT_GE(fd, 0);
    // Gives the server time to accept the connection. If the clock were stepped before that, the
    // expiry would count from the new time and not be reached.
    usleep(100000);
    g_now += 6; // no socket is ready: the pass still checks the expiry
    char c;
    // Connect set a 10 s limit, after which recv would give -1, so 0 shows that the server closed.
    EXPECT_EQ(0, recv(fd, &c, 1, 0));
    close(fd);
}

// Decoding is done in place, as the result is never longer than the input. An escape that is cut
// short or has no hex digits ends the text there: "%41%4" gives "A", and "%zz1" gives nothing, not
// even the 1.
TEST(HttpPost, UrlDecoding)
{
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"%41%4", "A"}, {"x+y", "x y"}, {"%2Fa%2fb", "/a/b"}, {"a%", "a"}, {"%zz1", ""}, {"100%25", "100%"},
    };
    for (const auto& c : cases) {
        char buf[64];
        snprintf(buf, sizeof buf, "%s", c.in);
        _HttpDecodeString(buf);
        EXPECT_STREQ(c.out, buf) << c.in;
    }
}

TEST(HttpPost, BoundarySearch)
{
    const char buf[] = "data\r\n--XY\r\nmore";
    const u8* at = _HttpFindMultipartBoundary((const u8*)buf, (i32)strlen(buf), "--XY");
    ASSERT_NE(nullptr, at);
    // The result points at the line break before the boundary, offset 4, since that break belongs
    // to the boundary and not to the data. The file data are then the bytes before the pointer.
    EXPECT_EQ(4, at - (const u8*)buf);
    // 9 bytes reach just to "--X", so a boundary that is only partly there is not reported.
    EXPECT_EQ(nullptr, _HttpFindMultipartBoundary((const u8*)buf, 9, "--XY")) << "cut before its end";
}
