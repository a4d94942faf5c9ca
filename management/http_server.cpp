// The web server thread: accepting, request parsing, file sending with page variables,
// the redirect page and the password trust of one peer address.
#include "management/http_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "management/http_util.h"
#include "platform/board_root.h"
#include "platform/board_thread.h"
#include "platform/config.h"
#include "platform/eth_registry.h"
#include "platform/faultlog.h"
#include "platform/mt_print.h"
#include "platform/vm_data.h"

// Runs a small HTTP/1.0 server on one thread, which polls a fixed table of connection records with
// select. A record gathers request text until it can be parsed, then switches to sending, where a
// file or a small prepared page goes out piece by piece, and closing wipes it for reuse. Pages may
// hold $$NAME$$ marks that a registered callback fills in as chunks are read. That changes the
// text length after it was announced, so the sender keeps an expansion budget and pads the rest.
// Several steps can close a record, so code that goes on with it must check its state.
i32 g_bWebserverRunning = 0;
// Set by HttpWebserverShutdown and polled by the thread once per pass; the thread resets it after
// closing its sockets.
i32 g_bKillWebserver = 0;
u8 g_bAuthenticationOn = 0;
// Peer whose page is being filled in. It is set right before substitution, so a callback can tell
// which client it is answering.
u32 g_dwHttpPagePeer = 0;
// Trusted peer address in host byte order. Zero means that nobody is trusted, so a peer address of
// zero can never match.
u32 g_dwAuthenticatedNode = 0;
// Last second, on the g_pfnHttpClock scale, in which the trusted peer still counts as
// authenticated.
u32 g_dwAuthenticationExpirationTime = 0;
// Holds 2048 bytes of template plus a terminator, which is why _HttpLoadFile refuses larger files.
char HttpTempFileBuf[2049];

// Seconds from the monotonic clock, so setting the wall clock neither cuts connections off nor
// prolongs the password trust.
static u32 _HttpMonotonic(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u32)ts.tv_sec;
}
// Expiry and trust times are taken through this pointer. Stored times are compared with later
// readings, so a replacement must count seconds on one scale and not run backwards.
u32 (*g_pfnHttpClock)(void) = _HttpMonotonic;

static HttpSubstCallback g_pfnSubst = DefaultWebSubstCallback;
static HttpPostCallback g_pfnPost = DefaultWebPostCallback;
static HttpFileUploadCallback g_pfnFileUpload = DefaultWebFileUploadCallback;
HttpFileUploadCallback g_pfnFileUploadActive();
// Zero leaves the system's receive buffer size alone; another value is applied to each accepted
// socket.
static u32 g_dwRcvBufSize = 0;
static const char g_chDefaultPage[] = "index.htm";
static pthread_t g_tidHttp;

HttpFileUploadCallback g_pfnFileUploadActive() { return g_pfnFileUpload; }
HttpPostCallback g_pfnPostActive() { return g_pfnPost; }

// Passing null changes nothing and returns the current callback, so it works as a query. The
// returned pointer lets a caller restore the former callback later. The other two register
// functions follow the same rule.
HttpSubstCallback HttpSubstRegister(HttpSubstCallback cb)
{
    HttpSubstCallback old = g_pfnSubst;
    if (cb)
        g_pfnSubst = cb;
    return old;
}
HttpPostCallback HttpPostRegister(HttpPostCallback cb)
{
    HttpPostCallback old = g_pfnPost;
    if (cb)
        g_pfnPost = cb;
    return old;
}
HttpFileUploadCallback HttpFileUploadRegister(HttpFileUploadCallback cb)
{
    HttpFileUploadCallback old = g_pfnFileUpload;
    if (cb)
        g_pfnFileUpload = cb;
    return old;
}
u32 HttpSetRcvBufSize(u32 size)
{
    // Keeps the low 16 bits: 65535 stays as it is, while 65536 becomes 0 and so means the system
    // default. The return value shows what was really stored.
    g_dwRcvBufSize = size & 0xFFFF;
    return g_dwRcvBufSize;
}

// Finds needle in hay without regard to case and returns a pointer into hay, or null. An empty
// needle matches at the start, even when hay is empty; that case is what the last return handles.
const char* _HttpStrStrNoCase(const char* hay, const char* needle)
{
    if (!hay || !needle)
        return nullptr;
    size_t n = strlen(needle);
    for (; *hay; ++hay)
        if (strncasecmp(hay, needle, n) == 0)
            return hay;
    return n == 0 ? hay : nullptr;
}

// Maps the text after the last dot to a type, or gives -1, which makes _HttpStartSendFile drop the
// connection. A name with ".." anywhere is refused, so a path cannot climb out of the page
// directory.
i32 HttpFileType(const char* name)
{
    if (!name || strstr(name, ".."))
        return -1;
    const char* dot = strrchr(name, '.');
    if (!dot)
        return -1;
    const char* e = dot + 1;
    static const struct {
        const char* t;
        i32 type;
    } k3[] = {
        {"HTM", HTTP_FT_HTM}, {"GIF", HTTP_FT_GIF}, {"JPG", HTTP_FT_JPG}, {"PNG", HTTP_FT_PNG}, {"CSS", HTTP_FT_CSS}};
    // Just the first three letters are compared, so "index.html" counts as HTM just like
    // "index.htm".
    for (const auto& k : k3)
        if (strncasecmp(e, k.t, 3) == 0)
            return k.type;
    if (strncasecmp(e, "JS", 2) == 0)
        return HTTP_FT_JS;
    return -1;
}

// Tokens end at a blank or "?"; a token counts only with a separator behind it.
static i32 _HttpGetToken(const char* s, i32 len, i32 from, i32* start)
{
    i32 i = from;
    while (i < len && (s[i] == ' ' || s[i] == '?'))
        ++i;
    *start = i;
    i32 j = i;
    while (j < len && s[j] != ' ' && s[j] != '?' && s[j] != '\r' && s[j] != '\n')
        ++j;
    // A token that runs to the end or stops at a line break gives 0. "GET /a.htm" with no blank
    // behind the name therefore yields no file name.
    if (j >= len || (s[j] != ' ' && s[j] != '?') || j == i)
        return 0;
    return j - i;
}

// Classifies the text gathered so far and, for a GET, writes the file name to path without its
// leading slash. For "GET /a.htm?x=1 HTTP/1.0" the second token starts at 4 and ends at the "?",
// so path becomes "a.htm" and the query is dropped. path is filled only when HTTP_REQ_GET is
// returned.
i32 HttpParseRequest(const char* buf, i32 len, char* path, i32 pathSize)
{
    // A POST is recognised from its first five bytes, before its line is complete, so its handler
    // must cope with a partial request.
    if (len >= 5 && strncasecmp(buf, "POST ", 5) == 0)
        return HTTP_REQ_POST;
    // The request line may come in several reads: decide once it is complete.
    const char* eol = (const char*)memchr(buf, '\n', (size_t)len);
    if (!eol)
        return HTTP_REQ_WAIT;
    i32 lineLen = (i32)(eol - buf);
    i32 s1;
    i32 t1 = _HttpGetToken(buf, lineLen, 0, &s1);
    if (t1 == 0)
        return HTTP_REQ_UNDECODABLE;
    if (!(lineLen >= 4 && strncasecmp(buf, "GET ", 4) == 0))
        return HTTP_REQ_UNKNOWN;
    i32 s2;
    i32 t2 = _HttpGetToken(buf, lineLen, s1 + t1, &s2);
    if (t2 == 0)
        return HTTP_REQ_NO_FILENAME;
    const char* p = buf + s2;
    if (*p == '/') {
        ++p;
        --t2;
    }
    // A request for "/" alone has nothing left after the slash and gets the default page.
    if (t2 == 0) {
        snprintf(path, (size_t)pathSize, "%s", g_chDefaultPage);
        return HTTP_REQ_GET;
    }
    // The name needs room for its terminator, so t2 may be at most pathSize - 1. A zero byte
    // inside would make later string calls see a shorter name than the one received, so it is
    // refused.
    if (t2 >= pathSize || memchr(p, '\0', (size_t)t2))
        return HTTP_REQ_UNDECODABLE;
    memcpy(path, p, (size_t)t2);
    path[t2] = '\0';
    return HTTP_REQ_GET;
}

// Returns 1 if the peer may see protected pages. Trust slides: each successful check moves the end
// to now + HTTP_AUTH_PERIOD, so it runs out only after a full period without a request from that
// peer. The second equal to the expiration time still counts.
u8 _HttpCheckAuthentication(u32 peer, u32 now)
{
    if (!g_bAuthenticationOn)
        return 1;
    if (g_dwAuthenticatedNode == 0 || peer != g_dwAuthenticatedNode)
        return 0;
    if (now > g_dwAuthenticationExpirationTime) {
        g_dwAuthenticatedNode = 0;
        mt_printf("Authentication period timeout. Peer no longer authenticated.\r\n");
        return 0;
    }
    g_dwAuthenticationExpirationTime = now + HTTP_AUTH_PERIOD;
    return 1;
}

// Variables that a peer without authentication may still see, such as those a password page needs.
// The comparison is exact and case sensitive; any other name is blanked for such a peer.
bool HttpIsPublicVariable(const char* name)
{
    static const char* const kPublic[] = {"SWREVISION",  "BOOTVER",    "BDISSUE",      "UTILNAME",
                                          "GWPORTTYPE",  "GWLINETYPE", "APPSWVERSION", "ROMAVERSION",
                                          "ROMBVERSION", ".PASSWORD",  ".PWWAIT"};
    for (const char* p : kPublic)
        if (strcmp(p, name) == 0)
            return true;
    return false;
}

// Replaces $$NAME$$ marks in place and returns the new text length. L is the raw length and M the
// limit that the grown text must stay below. used reports how many raw bytes were consumed, so the
// caller can seek back and read the rest again. In "ab$$NAME$$cd" with the value "xyz", 8 bytes
// give way to 3, the length goes from 12 to 7, and scanning resumes at offset 5.
i32 _HttpSubstVariables(char* buf, i32 L, i32 M, u8 restricted, i32* used)
{
    *used = L;
    if (!g_pfnSubst || L <= 0)
        return L < 0 ? 0 : L;
    buf[L] = '\0';
    i32 len = L; // current text length
    i32 unusedRest = 0;
    i32 pos = 0;
    for (;;) {
        char* open = strstr(buf + pos, "$$");
        if (!open)
            break;
        char* close = strstr(open + 2, "$$");
        if (!close) {
            mt_printf("No matching $$ found (partial=%s)\r\n", open);
            // The closing marks may lie in the next chunk. The text is cut before the opening
            // marks and the remainder is reported as unused, so the whole variable is read again
            // in one piece.
            unusedRest = len - (i32)(open - buf);
            len = (i32)(open - buf);
            buf[len] = '\0';
            goto done;
        }
        i32 nameLen = (i32)(close - open - 2);
        HttpSubstVar v;
        char name[200];
        // A longer name is looked up by its first 199 characters, while whole still spans the full
        // mark in the text.
        if (nameLen >= (i32)sizeof name)
            nameLen = (i32)sizeof name - 1;
        memcpy(name, open + 2, (size_t)nameLen);
        name[nameLen] = '\0';
        v.pszName = name;
        v.szValue[0] = '\0';
        // For a restricted page a non-public variable skips the callback and counts as found with
        // an empty value, so its mark vanishes from the page.
        i32 r = (restricted && !HttpIsPublicVariable(name)) ? 1 : g_pfnSubst(&v);
        v.szValue[sizeof v.szValue - 1] = '\0';
        i32 whole = (i32)(close + 2 - open);
        // A failed lookup leaves the mark visible in the page and moves past it; otherwise the
        // same mark would be found again forever.
        if (r < 0) {
            mt_printf("Variable lookup for %s failed\r\n", name);
            pos = (i32)(close + 2 - buf);
            continue;
        }
        i32 vlen = (i32)strlen(v.szValue);
        i32 at = (i32)(open - buf);
        // The value would not fit with its terminator. Text from this mark on is still raw, so its
        // length can be handed back as unused and the variable gets a fresh buffer in the next
        // chunk.
        if (len - whole + vlen >= M) {
            mt_printf("Exceeded buffer length\r\n");
            unusedRest = len - at;
            len = at;
            buf[len] = '\0';
            goto done;
        }
        // The extra byte moves the terminator along, which the next strstr depends on.
        memmove(buf + at + vlen, buf + at + whole, (size_t)(len - at - whole + 1));
        memcpy(buf + at, v.szValue, (size_t)vlen);
        len = len - whole + vlen;
        // Scanning continues behind the inserted value, so marks inside a value are not expanded
        // in turn.
        pos = at + vlen;
    }
    // A single "$" at the end may be the first half of a pair split by the chunk border, so it is
    // held back for the next read.
    if (len > 0 && buf[len - 1] == '$' && (len < 2 || buf[len - 2] != '$')) {
        unusedRest = 1;
        buf[--len] = '\0';
    }
done:
    *used = L - unusedRest;
    return len;
}

// ---- records

static HttpSocket* g_pSockets = nullptr; // the thread's table, for shutdown only

// Zeroing leaves iFile at 0, which is why file checks ask for > 0. iSocket gets -1 because 0 would
// be a valid descriptor.
static void _HttpClearRecord(HttpSocket* s)
{
    memset(s, 0, sizeof *s);
    s->iSocket = -1;
}

// Releases everything the record owns: socket, data buffer, open file and multipart state. It then
// wipes the record, so no pointer is left behind and accept can reuse the slot. A second call on
// the same record logs a warning and does nothing.
void _HttpCloseSocket(HttpSocket* s)
{
    if (s->hssState == HTTPSOCKETSTATE_NOTINUSE) {
        mt_printf("Warning : closing a http socket (phsSkt=%lx) that is already closed ! \r\n",
                  (unsigned long)(uintptr_t)s);
        return;
    }
    if (s->iSocket >= 0) {
        mt_printf("Http socket %d closed (phsSkt=%lx)\r\n", s->iSocket, (unsigned long)(uintptr_t)s);
        int fl = fcntl(s->iSocket, F_GETFL);
        if (fl >= 0)
            fcntl(s->iSocket, F_SETFL, fl & ~O_NONBLOCK);
        shutdown(s->iSocket, SHUT_RDWR);
        close(s->iSocket);
        s->iSocket = -1;
    }
    free(s->pucData);
    if (s->iFile > 0)
        close(s->iFile);
    if (s->pxMultipartInfo) {
        // The variables go first, because they are reached through the structure freed next.
        _HttpFreePostVars(&s->pxMultipartInfo->xVars);
        free(s->pxMultipartInfo);
    }
    _HttpClearRecord(s);
}

static const char* _HttpContentType(i32 t)
{
    switch (t) {
    case HTTP_FT_HTM:
        return "text/html";
    case HTTP_FT_GIF:
        return "image/gif";
    case HTTP_FT_JPG:
        return "image/jpeg";
    case HTTP_FT_PNG:
        return "image/png";
    case HTTP_FT_JS:
        return "application/x-javascript";
    case HTTP_FT_CSS:
        return "text/css";
    default:
        return "xxx";
    }
}

// Announces length as the body size and starts iContentLeft from it. A header that goes out only
// in part counts as failure and closes the record, so after false the caller must not go on
// sending.
static bool _HttpSendHeader(HttpSocket* s, i32 length)
{
    char h[512];
    int n = snprintf(h, sizeof h,
                     "HTTP/1.0 200 OK\r\nCache-control: no-cache\r\nPragma: no-cache\r\n"
                     "Expires: \"Mon, 06 Jan 1990 00:00:01 GMT\"\r\nContent-length: %d\r\n"
                     "Content-type: %s\r\n\r\n",
                     length, _HttpContentType(s->iFileType));
    i32 sent = _HttpSafeSend(s->iSocket, h, n, 0);
    if (sent != n) {
        mt_printf("Http failed to send header on %d, %d of %d sent (errno %d)\r\n", s->iSocket, sent, n, errno);
        _HttpCloseSocket(s);
        return false;
    }
    mt_printf("Http header sent on socket %d\r\n", s->iSocket);
    s->bHeaderSent = 1;
    s->iContentLeft = length;
    return true;
}

// Reads a whole page file into HttpTempFileBuf and returns 1 on success. The buffer is zeroed
// first, so the text is terminated whatever its size up to 2048.
u8 _HttpLoadFile(const char* name)
{
    memset(HttpTempFileBuf, 0, sizeof HttpTempFileBuf);
    std::string path = brd_path(std::string("/home/http/") + name);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        printf("wad file open error = [%s]\r\n", path.c_str());
        return 0;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    u8 ok = 0;
    if (size < 0 || size > 2048)
        printf("wad file size too big error = [%s]\r\n", path.c_str());
    else if (read(fd, HttpTempFileBuf, (size_t)size) != (ssize_t)size)
        printf("wad file read size error = [%s]\r\n", path.c_str());
    else {
        printf("wad file read success = [%s]\r\n", path.c_str());
        ok = 1;
    }
    close(fd);
    return ok;
}

// Fills the log template's four fields: one integer and three strings, in this order. The
// template is never used as a format itself; any other conversion fails the page.
i32 HttpFormatLogTemplate(const char* tmpl, i32 count, const char* const marks[3], char* out, i32 outSize)
{
    i32 o = 0, conv = 0;
    auto put = [&](const char* t, size_t n) {
        // One byte is always kept free for the terminator written at the end.
        if (o + (i32)n >= outSize)
            return false;
        memcpy(out + o, t, n);
        o += (i32)n;
        return true;
    };
    for (const char* p = tmpl; *p; ++p) {
        if (*p != '%') {
            if (!put(p, 1))
                return -1;
            continue;
        }
        ++p;
        if (*p == '%') {
            if (!put("%", 1))
                return -1;
        } else if (*p == 'd' && conv == 0) {
            char num[16];
            int n = snprintf(num, sizeof num, "%d", count);
            if (!put(num, (size_t)n))
                return -1;
            ++conv;
        } else if (*p == 's' && conv >= 1 && conv <= 3) {
            if (!put(marks[conv - 1], strlen(marks[conv - 1])))
                return -1;
            ++conv;
        } else
            return -1;
    }
    // One number and three strings make four conversions; a template with fewer is rejected as
    // well.
    if (conv != 4)
        return -1;
    out[o] = '\0';
    return o;
}

// Picks the file for a GET, opens it and turns the record over to sending. A file that cannot be
// opened leaves iFile negative, and the first send pass then closes the connection without a
// reply.
static void _HttpStartSendFile(HttpSocket* s, const char* requested, u32 now)
{
    char name[256];
    snprintf(name, sizeof name, "%s", requested);
    i32 type = HttpFileType(name);
    if (type < 0) {
        mt_printf("Unknown file type :%s\r\n", name);
        _HttpCloseSocket(s);
        return;
    }
    if (strcmp(name, "logout.htm") == 0) {
        // Trust is dropped before the check below, so with authentication on, a logout request
        // ends up at the password page.
        g_dwAuthenticatedNode = 0;
        snprintf(name, sizeof name, "%s", g_chDefaultPage);
    }
    u8 auth = _HttpCheckAuthentication(s->dwPeer, now);
    s->bRestricted = auth ? 0 : 1;
    // Just HTM pages are swapped for the password page. Scripts, images and styles still go out,
    // with bRestricted blanking non-public variables in scripts. The swap comes before the log
    // page test, so log.htm is built for permitted peers alone.
    if (!auth && type == HTTP_FT_HTM)
        snprintf(name, sizeof name, "password.htm");
    s->iFileType = type;
    if (strcmp(name, "log.htm") == 0) {
        s->iFile = -1;
        if (!_HttpLoadFile("log.htm")) {
            printf("_HttpStartSendFile : log html file Read fail \r\n");
        } else {
            i32 n = getfaultlog(-1, 0, nullptr, 0);
            if (n < 1)
                n = 0;
            std::string tmp = brd_path("/home/http/logview.tmp");
            // Removing the name first gives this request a new file. An earlier transfer that
            // still has the old one open keeps reading its own copy.
            unlink(tmp.c_str());
            int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            static char out[2400];
            const char* marks[3] = {"", "", ""};
            i32 len = HttpFormatLogTemplate(HttpTempFileBuf, n, marks, out, sizeof out);
            if (fd >= 0 && len >= 0) {
                const char tail[] = "</FORM></FONT></BODY></HTML>";
                if (write(fd, out, (size_t)len) == len &&
                    write(fd, tail, sizeof tail - 1) == (ssize_t)(sizeof tail - 1)) {
                    lseek(fd, 0, SEEK_SET);
                    s->iFile = fd;
                    // The descriptor now belongs to the record, so the cleanup below must not
                    // close it.
                    fd = -1;
                }
            }
            if (fd >= 0)
                close(fd);
        }
    } else {
        std::string path = brd_path(std::string("/home/http/") + name);
        s->iFile = open(path.c_str(), O_RDONLY);
    }
    s->bSubstitute = (type == HTTP_FT_HTM || type == HTTP_FT_JS) ? 1 : 0;
    // The log page is already filled in from its template, so it is sent as it stands with its
    // exact length.
    if (strcmp(name, "log.htm") == 0)
        s->bSubstitute = 0;
    mt_printf("_HttpStartSendFile normal html file \r\n");
    // The buffer still holds the request; the first send pass allocates a new one sized for the
    // file.
    free(s->pucData);
    s->pucData = nullptr;
    s->iDataLength = 0;
    s->iBufferSize = 0;
    s->hssState = HTTPSOCKETSTATE_SENDING;
    s->dwExpiry = now + HTTP_EXPIRY;
}

// Sends a file that is already open in s->iFile, from its start and without substitution. It
// resets the header and raw data flags, so a fresh reply begins whatever the record did before.
void _HttpStartSendOpenFile(HttpSocket* s)
{
    free(s->pucData);
    s->pucData = nullptr;
    s->iDataLength = 0;
    s->iBufferSize = 0;
    s->hssState = HTTPSOCKETSTATE_SENDING;
    s->iFileType = HTTP_FT_HTM;
    s->bSubstitute = 0;
    s->bHeaderSent = 0;
    s->bRawDataSend = 0;
    s->dwExpiry = g_pfnHttpClock() + HTTP_EXPIRY;
    if (s->iFile > 0)
        lseek(s->iFile, 0, SEEK_SET);
}

// Reads the next piece into pucData and returns the bytes ready to send, 0 at the end or on a read
// error. With substitution it reads 512 bytes less than the buffer holds, leaving room for values
// to grow.
static i32 _HttpLoadFileChunk(HttpSocket* s)
{
    i32 B = s->iBufferSize;
    if (!s->bSubstitute) {
        ssize_t n = read(s->iFile, s->pucData, (size_t)B);
        return n < 0 ? 0 : (i32)n;
    }
    ssize_t n = read(s->iFile, s->pucData, (size_t)(B - 512));
    if (n <= 0)
        return 0;
    i32 used;
    g_dwHttpPagePeer = s->dwPeer;
    i32 out = _HttpSubstVariables((char*)s->pucData, (i32)n, B, s->bRestricted, &used);
    // Steps back over bytes that were read but not used, so a variable cut by the chunk border
    // starts the next read.
    if (used < n)
        lseek(s->iFile, -(off_t)(n - used), SEEK_CUR);
    if (used == 0)
        return 0; // nothing more can be used: the page ends here
    // Growth uses up the budget and shrinking refills it. An 8 byte mark replaced by 3 bytes
    // changes 512 to 517, and those 5 bytes are later made up with filler.
    s->iExpansionLeft -= out - used;
    return out;
}

// Sends what the socket takes and shifts the remainder to the front for the next pass. A socket
// that is full for now leaves the record unchanged, expiry included; another error closes it, so
// callers must check hssState before using it again.
static void _HttpSendBuffered(HttpSocket* s, const char* what)
{
    i32 n = s->iDataLength;
    if (n > s->iContentLeft)
        n = s->iContentLeft; // never past the announced length
    i32 sent = n > 0 ? _HttpSafeSend(s->iSocket, s->pucData, n, 0) : 0;
    if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        _HttpCloseSocket(s);
        return;
    }
    mt_printf("Http sent %d bytes of %s on socket %d\r\n", sent, what, s->iSocket);
    memmove(s->pucData, s->pucData + sent, (size_t)(s->iDataLength - sent));
    s->iDataLength -= sent;
    s->iContentLeft -= sent;
    if (s->iContentLeft <= 0)
        s->iDataLength = 0; // cut at the announced length
    // A client that keeps reading keeps its connection.
    s->dwExpiry = g_pfnHttpClock() + HTTP_EXPIRY;
}

// Does one step of a file transfer per writable pass. The first step sizes the buffer, loads a
// chunk and sends the header; later steps send, reload, pad and finally close.
static void _HttpSendFileChunk(HttpSocket* s)
{
    if (s->iFile <= 0) {
        mt_printf("Error! Http file not found\r\n");
        _HttpCloseSocket(s);
        return;
    }
    off_t pos = lseek(s->iFile, 0, SEEK_CUR);
    if (pos < 0) {
        mt_printf("Error! Http could not access file\r\n");
        _HttpCloseSocket(s);
        return;
    }
    if (!s->bHeaderSent) {
        off_t size = lseek(s->iFile, 0, SEEK_END);
        lseek(s->iFile, pos, SEEK_SET);
        mt_printf("Http file size is %d\r\n", (int)size);
        s->iExpansionLeft = s->bSubstitute ? 512 : 0;
        // The length must be announced before the values are known, so a substituted page adds a
        // 512 byte allowance. A 3000 byte page announces 3512, gets a 2048 byte buffer and reads
        // up to 1536 bytes at a time.
        i32 length = (i32)size + s->iExpansionLeft;
        s->iBufferSize = length > 2048 ? 2048 : (length < 1 ? 1 : length);
        // The extra byte is for the terminator that substitution writes behind the text.
        s->pucData = (u8*)malloc((size_t)s->iBufferSize + 1);
        if (!s->pucData) {
            _HttpCloseSocket(s);
            return;
        }
        s->iDataLength = _HttpLoadFileChunk(s);
        if (!_HttpSendHeader(s, length))
            return;
        return;
    }
    if (s->iDataLength == 0) {
        s->iDataLength = _HttpLoadFileChunk(s);
        if (s->iDataLength == 0) {
            if (!s->bSubstitute || s->iExpansionLeft <= 0 || s->iContentLeft <= 0) {
                _HttpCloseSocket(s);
                return;
            }
            // The page ended below its announced length. Carriage returns fill the gap, because
            // the client would otherwise wait for bytes that never come.
            i32 n = s->iExpansionLeft < s->iBufferSize ? s->iExpansionLeft : s->iBufferSize;
            memset(s->pucData, '\r', (size_t)n);
            s->iDataLength = n;
            s->iExpansionLeft -= n;
            mt_printf("Sending %d expansion filler bytes\r\n", n);
        }
    }
    if (s->iContentLeft <= 0) {
        _HttpCloseSocket(s);
        return;
    }
    _HttpSendBuffered(s, "file");
}

// Queues a small page that sends the browser to target through a meta refresh, with an ordinary
// 200 status. target is read after the old buffer is freed, so it must not point into s->pucData.
void _HttpRedirect(HttpSocket* s, const char* target)
{
    free(s->pucData);
    s->pucData = (u8*)malloc(619);
    s->hssState = HTTPSOCKETSTATE_SENDING;
    s->bRawDataSend = 1;
    s->bHeaderSent = 0;
    s->iFileType = HTTP_FT_HTM;
    s->dwExpiry = g_pfnHttpClock() + HTTP_EXPIRY;
    mt_printf("Http redirection to file %s on socket %d\r\n", target, s->iSocket);
    if (!s->pucData) {
        _HttpCloseSocket(s);
        return;
    }
    s->iBufferSize = 619;
    int n = snprintf((char*)s->pucData, 619,
                     "<html><head>\r\n<meta http-equiv=\"refresh\" content=\"0; URL=%s\">\r\n"
                     "<title></title></head><body></body></html>\r\n",
                     target);
    // snprintf returns the length it wanted to write, so a long target is cut to the 618
    // characters that fit before the terminator.
    s->iDataLength = n < 619 ? n : 618;
}

static void _HttpSendRawDataChunk(HttpSocket* s)
{
    if (!s->bHeaderSent) {
        if (!_HttpSendHeader(s, s->iDataLength))
            return;
    }
    if (s->iDataLength <= 0 || s->iContentLeft <= 0) {
        _HttpCloseSocket(s);
        return;
    }
    _HttpSendBuffered(s, "raw data");
    // _HttpSendBuffered may already have closed the record; the state test avoids closing it
    // twice.
    if (s->hssState != HTTPSOCKETSTATE_NOTINUSE && s->iDataLength == 0)
        _HttpCloseSocket(s);
}

// Advances one record by one step. Sending is handled first, and received data matters only in the
// receiving state. A request is parsed again from its start after every read, so it may arrive in
// pieces of any size.
static void _HttpProcessSocket(HttpSocket* s, bool readable, bool writable, u32 now)
{
    if (writable && s->hssState == HTTPSOCKETSTATE_SENDING) {
        if (s->bRawDataSend)
            _HttpSendRawDataChunk(s);
        else {
            _HttpSendFileChunk(s);
            // There is one thread for all records, so this pause after a file chunk delays the
            // other connections too.
            vm_DataSleep(50);
        }
        return;
    }
    if (!readable || s->hssState != HTTPSOCKETSTATE_RECEIVING)
        return;
    if (s->pxMultipartInfo) {
        _HttpProcessMultipartPost(s);
        return;
    }
    // Each read adds 201 bytes of buffer. The ninth read starts from 1608 and passes, the tenth
    // would start from 1809 and is refused, so a request gathered here can reach 1800 bytes.
    if (s->iBufferSize + 200 > 2000) {
        mt_printf("Error! Http max buffer size reached\r\n");
        _HttpCloseSocket(s);
        return;
    }
    u8* grown = (u8*)realloc(s->pucData, (size_t)s->iBufferSize + 201);
    if (!grown) {
        _HttpCloseSocket(s);
        return;
    }
    s->pucData = grown;
    s->iBufferSize += 201;
    // Reads at most 200 of the 201 added bytes; the last one is for the terminator. dwExpiry is
    // not moved here, so a client that trickles a GET must finish it within HTTP_EXPIRY of being
    // accepted.
    ssize_t n = recv(s->iSocket, s->pucData + s->iDataLength, 200, 0);
    s->pucData[s->iDataLength > 0 || n > 0 ? s->iDataLength + (n > 0 ? n : 0) : 0] = 0;
    if (n == 0) {
        _HttpCloseSocket(s);
        return;
    } // the peer has shut its side
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        _HttpCloseSocket(s);
        return;
    }
    s->iDataLength += (i32)n;
    s->pucData[s->iDataLength] = 0;
    char path[256];
    i32 kind = HttpParseRequest((const char*)s->pucData, s->iDataLength, path, sizeof path);
    i32 s1;
    mt_printf("Http read %ld TokLen %d\r\n", (long)n, _HttpGetToken((const char*)s->pucData, s->iDataLength, 0, &s1));
    switch (kind) {
    case HTTP_REQ_WAIT:
        return;
    case HTTP_REQ_UNDECODABLE:
        mt_printf("Error! Http unable to decode request\r\n");
        _HttpCloseSocket(s);
        return;
    case HTTP_REQ_NO_FILENAME:
        mt_printf("Error! Http get without a filename\r\n");
        _HttpCloseSocket(s);
        return;
    case HTTP_REQ_UNKNOWN:
        mt_printf("Error! Http unknown request %s\r\n", (const char*)s->pucData);
        _HttpCloseSocket(s);
        return;
    case HTTP_REQ_GET:
        mt_printf("Http GET for file %s on socket %d\r\n", path, s->iSocket);
        _HttpStartSendFile(s, path, now);
        return;
    case HTTP_REQ_POST:
        // As long as the record stays in receiving without multipart state, each further read
        // leads here again with a longer buffer.
        _HttpProcessPost(s);
        return;
    }
}

// Takes one waiting connection into a free record. The socket is made non-blocking, since one slow
// client would otherwise stall the thread for everybody.
static void _HttpAcceptSocket(HttpSocket* listen, HttpSocket* free_, u32 now)
{
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    int fd = accept(listen->iSocket, (struct sockaddr*)&a, &len);
    if (fd <= 0)
        return;
    mt_printf("Http connection on socket %d\r\n", fd);
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    if (g_dwRcvBufSize) {
        int sz = (int)g_dwRcvBufSize;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    }
    _HttpClearRecord(free_);
    free_->iSocket = fd;
    free_->hssState = HTTPSOCKETSTATE_RECEIVING;
    free_->dwExpiry = now + HTTP_EXPIRY;
    // Host byte order, the form in which it is compared with g_dwAuthenticatedNode.
    free_->dwPeer = ntohl(a.sin_addr.s_addr);
}

// Opens the listener in record 0 and then loops: check the kill flag, wait for sockets, advance
// the ready records, drop expired ones. The records live on this thread's stack and end with it.
static void* _HttpThread(void*)
{
    setthreadname("_HttpThread");
    mt_printf("Http server thread started\r\n");
    HttpSocket sk[HTTP_MAX_SOCKETS];
    for (auto& s : sk)
        _HttpClearRecord(&s);
    g_pSockets = sk;
    int fd = vm_DataSocket();
    VM_DATA_ADDR addr = {AF_INET, 80, 0};
    if (fd < 0 || vm_DataReuseAddr(fd) < 0 || vm_DataBind(fd, &addr) < 0 || vm_DataFcntl(fd, F_SETFL, O_NONBLOCK) < 0 ||
        vm_DataListen(fd, 3) < 0) {
        // The pages are lost, the board goes on without them.
        mt_printf("Error! Http listen socket could not be opened\r\n");
        if (fd >= 0)
            close(fd);
        g_bWebserverRunning = 0;
        return nullptr;
    }
    sk[0].iSocket = fd;
    sk[0].hssState = HTTPSOCKETSTATE_LISTENING;
    mt_printf("Http listen socket %d opened\r\n", fd);
    for (;;) {
        if (g_bKillWebserver) {
            for (auto& s : sk)
                if (s.hssState != HTTPSOCKETSTATE_NOTINUSE)
                    _HttpCloseSocket(&s);
            // Cleared before leaving, since a server started later would otherwise stop on its
            // first pass.
            g_bKillWebserver = 0;
            g_bWebserverRunning = 0;
            return nullptr;
        }
        // select overwrites the sets and may change the timeout, so all three are built anew on
        // each pass.
        fd_set rd, wr;
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        int maxfd = -1;
        for (auto& s : sk) {
            if (s.hssState == HTTPSOCKETSTATE_LISTENING || s.hssState == HTTPSOCKETSTATE_RECEIVING)
                FD_SET(s.iSocket, &rd);
            else if (s.hssState == HTTPSOCKETSTATE_SENDING)
                FD_SET(s.iSocket, &wr);
            else
                continue;
            if (s.iSocket > maxfd)
                maxfd = s.iSocket;
        }
        // The wait ends after a second even without traffic, so the kill flag and the expiry times
        // are still looked at on an idle server.
        struct timeval tv = {1, 0};
        int ready = select(maxfd + 1, &rd, &wr, nullptr, &tv);
        // Expiry and trust are checked on every pass, so a silent client cannot hold a record.
        u32 now = g_pfnHttpClock();
        for (auto& s : sk) {
            if (s.hssState == HTTPSOCKETSTATE_NOTINUSE)
                continue;
            if (ready > 0) {
                bool r = FD_ISSET(s.iSocket, &rd), w = FD_ISSET(s.iSocket, &wr);
                if (s.hssState == HTTPSOCKETSTATE_LISTENING) {
                    if (r)
                        for (auto& f : sk)
                            if (f.hssState == HTTPSOCKETSTATE_NOTINUSE) {
                                _HttpAcceptSocket(&s, &f, now);
                                break;
                            }
                } else if (r || w)
                    _HttpProcessSocket(&s, r, w, now);
            }
            if (s.hssState != HTTPSOCKETSTATE_NOTINUSE && s.hssState != HTTPSOCKETSTATE_LISTENING && s.dwExpiry < now) {
                mt_printf("Http socket timeout expired\r\n");
                _HttpCloseSocket(&s);
            }
            if (g_bAuthenticationOn && g_dwAuthenticatedNode && g_dwAuthenticationExpirationTime < now) {
                g_dwAuthenticatedNode = 0;
                mt_printf("Authentication period timeout. Peer no longer authenticated.\r\n");
            }
        }
        // Also slows the loop when the table is full, as the waiting connection then makes select
        // return at once.
        vm_DataSleep(20);
    }
}

i32 _HttpStartServer() { return brd_thread_create(&g_tidHttp, nullptr, 0, 131072, _HttpThread, nullptr); }

// Asks the thread to stop and blocks until it has ended, which can take a second or more because
// the flag is seen once per pass. It needs a thread that _HttpStartServer has started, and one
// call per start, since a thread cannot be joined twice.
i32 HttpWebserverShutdown()
{
    mt_printf("Shutting down web server thread\r\n");
    g_bKillWebserver = 1;
    pthread_join(g_tidHttp, nullptr);
    mt_printf("Webserver shutdown complete\r\n");
    return 0;
}
