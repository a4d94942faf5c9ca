// Form posts of the web server: URL-encoded bodies, multipart bodies through one 2000-byte
// buffer with file data handed on in 1024-byte pieces, and the answer to the post.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "management/http_server.h"
#include "platform/mt_print.h"

// Turns the body of a post into name/value pairs and hands them to the active callback, whose
// result sets the login state and picks the answer. _HttpProcessPost is the entry: a URL-encoded
// body is parsed once it has arrived whole, while a multipart post gives the socket a new buffer
// and a parse state that _HttpProcessMultipartPost keeps feeding on later reads. Both paths end in
// _HttpNotifyPostVars, which calls the callback unless a file upload has already set a result
// page. The password try table stands apart from this flow, and its callers supply the clock.
HttpFileUploadCallback g_pfnFileUploadActive();
HttpPostCallback g_pfnPostActive();

// The name in entry 1 is also the form field that selects that upload type; without such a field
// the type stays 0 from the zeroed parse state.
static const struct {
    i32 type;
    const char* name;
} gastrUploadType[] = {{0, "Normal"}, {1, "QEVPT_UPLOAD"}};

// Password tries per peer address: five failures a minute, then refused for a minute.
namespace {
// A slot with failures 0 counts as free, whatever its peer and windowStart hold.
struct PwTry {
    u32 peer;
    u32 windowStart;
    u32 failures;
};
PwTry g_aPwTries[8];
constexpr u32 kPwMaxFailures = 5, kPwWindow = 60;
} // namespace

void HttpPasswordTriesReset() { memset(g_aPwTries, 0, sizeof g_aPwTries); }

// Finds the peer's slot, or with make claims one for it. When all eight slots hold failures, the
// peer whose window began first loses its slot and its count.
static PwTry* _HttpPwFind(u32 peer, u32 now, bool make)
{
    PwTry* oldest = &g_aPwTries[0];
    for (auto& t : g_aPwTries) {
        if (t.peer == peer && t.failures)
            return &t;
        if (t.windowStart < oldest->windowStart || !t.failures)
            oldest = &t;
    }
    // A plain query ends here, so asking about an unknown peer never displaces a counted one.
    if (!make)
        return nullptr;
    *oldest = PwTry{peer, now, 0};
    // The new slot still has failures 0 and so counts as free until the caller adds the first
    // failure.
    return oldest;
}

// The window runs from the first failure and is not extended by later ones: with failures at 100,
// 110, 120, 130 and 140 the peer is refused up to 159 and allowed again at 160.
u8 HttpPasswordTryAllowed(u32 peer, u32 now)
{
    PwTry* t = _HttpPwFind(peer, now, false);
    if (!t)
        return 1;
    // The unsigned difference stays right when the clock wraps past 32 bits, which comparing
    // against windowStart + kPwWindow would not.
    if (now - t->windowStart >= kPwWindow) {
        t->failures = 0;
        return 1;
    }
    return t->failures < kPwMaxFailures;
}

// Time left until the peer's window ends: with a window begun at 100 and five failures, a call at
// 130 gives 60 - 30 = 30.
u32 HttpPasswordTryWait(u32 peer, u32 now)
{
    if (HttpPasswordTryAllowed(peer, now))
        return 0;
    const PwTry* t = _HttpPwFind(peer, now, false);
    return t ? kPwWindow - (now - t->windowStart) : 0;
}

void HttpPasswordTryFailed(u32 peer, u32 now)
{
    PwTry* t = _HttpPwFind(peer, now, true);
    // A failure after the window has run out opens a new one and becomes its first, so old
    // failures do not add up with it.
    if (now - t->windowStart >= kPwWindow) {
        t->windowStart = now;
        t->failures = 0;
    }
    ++t->failures;
}

// The names and values are strdup copies owned by the record. Setting the count to 0 makes a
// repeated call free nothing twice.
void _HttpFreePostVars(HttpPostVars* v)
{
    for (i32 i = 0; i < v->iCount; ++i) {
        free(v->apszName[i]);
        free(v->apszValue[i]);
    }
    v->iCount = 0;
}

// Reads up to two hex digits after the '%' that at points to and stops at the first other
// character: "%41" gives 65, "%4G" gives 4 and "%G1" gives 0.
static u8 _HttpDecodeCharacter(const char* at)
{
    u8 v = 0;
    for (int i = 1; i <= 2; ++i) {
        char c = at[i];
        if (c >= '0' && c <= '9')
            v = (u8)(v * 16 + (c - '0'));
        else if (c >= 'a' && c <= 'f')
            v = (u8)(v * 16 + (c - 'a' + 10));
        else if (c >= 'A' && c <= 'F')
            v = (u8)(v * 16 + (c - 'A' + 10));
        else
            break;
    }
    return v;
}

// Decodes in place, which works because the output never gets ahead of the input: "a+b%41" becomes
// "a bA".
void _HttpDecodeString(char* text)
{
    char* o = text;
    for (char* p = text; *p; ++p) {
        if (*p == '+')
            *o++ = ' ';
        else if (*p == '%') {
            // An escape cut off by the end of the text ends the result here, and p += 2 below
            // never steps over the terminator.
            if (!p[1] || !p[2])
                break;
            u8 c = _HttpDecodeCharacter(p);
            // A zero byte would end the C string anyway, so "%00", or an escape without a leading
            // hex digit, cuts the text at this point.
            if (c == 0)
                break;
            *o++ = (char)c;
            p += 2;
        } else
            *o++ = *p;
    }
    *o = '\0';
}

// Fields whose value is left blank in the log line about skipped variables.
static bool _HttpIsPwField(const char* n) { return !strcmp(n, ".PASSWORD") || !strcmp(n, "NEWPASSWORD"); }

// A result page goes straight into the redirect without asking the callback. Otherwise the
// callback runs if there is at least one variable; it gets the record itself and can fill
// szRedirect. With neither, the zeroed szRedirect is what gets checked below.
void _HttpNotifyPostVars(HttpSocket* s, HttpPostVars* vars, const char* resultPage)
{
    if (resultPage && *resultPage) {
        snprintf(vars->szRedirect, sizeof vars->szRedirect, "%s", resultPage);
    } else if (vars->iCount > 0) {
        u32 now = g_pfnHttpClock();
        i32 r = g_pfnPostActive()(s, vars, nullptr);
        struct in_addr a;
        // dwPeer is kept in host order, while inet_ntoa expects network order.
        a.s_addr = htonl(s->dwPeer);
        switch (r) {
        // One address is held as logged in at a time, so a new login replaces the previous one.
        case 1:
            g_dwAuthenticatedNode = s->dwPeer;
            g_dwAuthenticationExpirationTime = now + HTTP_AUTH_PERIOD;
            mt_printf("Http authenticated node %s\r\n", inet_ntoa(a));
            break;
        case 2:
            mt_printf("Http authentication fail! (%s NOT authenticated)\r\n", inet_ntoa(a));
            g_dwAuthenticatedNode = 0;
            break;
        case 3:
            mt_printf("Http authentication on\r\n");
            g_bAuthenticationOn = 1;
            break;
        case 4:
            mt_printf("Http authentication off\r\n");
            g_bAuthenticationOn = 0;
            break;
        // This result answers with an open file instead of a redirect, hence the return past the
        // redirect code.
        case 5:
            _HttpStartSendOpenFile(s);
            return;
        default:
            break;
        }
    }
    // Only the board's own pages can be a target; anything else goes to the start page.
    const char* target = HttpIsBoardPage(vars->szRedirect) ? vars->szRedirect : "/";
    char t[200];
    snprintf(t, sizeof t, "%s", target);
    _HttpRedirect(s, t);
}

static void _HttpProcessPostVars(HttpSocket* s, i32 off, i32 len)
{
    HttpPostVars vars;
    memset(&vars, 0, sizeof vars);
    char* body = (char*)s->pucData + off;
    // The terminator lands one byte behind the body, so the buffer must have room for it; the
    // string searches below depend on it.
    body[len] = '\0';
    // Checked once before the loop, so a login field in this post does not unlock the other fields
    // sent with it.
    u8 auth = _HttpCheckAuthentication(s->dwPeer, g_pfnHttpClock());
    char* p = body;
    for (i32 piece = 0; piece < HTTP_MAX_POST_VARS && p; ++piece) {
        char* amp = strchr(p, '&');
        // The pair is cut off at '&' before '=' is looked for, so the search cannot run into the
        // next pair. A piece without '=' ends the parsing, but the pairs before it are kept.
        if (amp)
            *amp = '\0';
        char* eq = strchr(p, '=');
        if (!eq)
            break;
        *eq = '\0';
        const char* name = p;
        char* value = eq + 1;
        // Names with a leading '.' pass without a login, which is how a field such as .PASSWORD
        // can reach the callback. Decoding comes after the split, so "%26" in a value stays part
        // of that value.
        if (auth || name[0] == '.') {
            _HttpDecodeString(value);
            vars.apszName[vars.iCount] = strdup(name);
            vars.apszValue[vars.iCount] = strdup(value);
            ++vars.iCount;
        } else
            mt_printf("Http POST var [%s]=[%s] skipped - not authenticated\r\n", name,
                      _HttpIsPwField(name) ? "" : value);
        p = amp ? amp + 1 : nullptr;
    }
    _HttpNotifyPostVars(s, &vars, nullptr);
    _HttpFreePostVars(&vars);
}

static void _HttpParseMultipart(HttpSocket* s);

// Returns without touching the socket's data while the header or a URL-encoded body is incomplete,
// so it can be called again once more has arrived.
void _HttpProcessPost(HttpSocket* s)
{
    const char* d = (const char*)s->pucData;
    const char* cl = _HttpStrStrNoCase(d, "Content-Length:");
    if (!cl)
        return;
    long length = strtol(cl + 15, nullptr, 10);
    if (length <= 0)
        return;
    const char* end = strstr(d, "\r\n\r\n");
    if (_HttpStrStrNoCase(d, "multipart/form-data")) {
        if (!end) {
            mt_printf("Http multipart POST on socket %d waiting for additional header info\r\n", s->iSocket);
            return;
        }
        mt_printf("Http multipart POST received on socket %d\r\n", s->iSocket);
        const char* b = _HttpStrStrNoCase(d, "boundary=");
        if (!b || b > end) {
            mt_printf("Error! Http multipart POST header recvd on socket %d does not contain a "
                      "boundary value\r\n",
                      s->iSocket);
            _HttpCloseSocket(s);
            return;
        }
        b += 9;
        size_t bl = strcspn(b, " \t\r\n");
        if (bl == 0 || bl > 77) { // must fit behind "--" in the 80-byte field
            mt_printf("Error! Http multipart POST header recvd on socket %d does not contain a "
                      "boundary value\r\n",
                      s->iSocket);
            _HttpCloseSocket(s);
            return;
        }
        HttpMultipartInfo* m = (HttpMultipartInfo*)calloc(1, sizeof *m);
        // The extra byte holds the terminator that _HttpTakePartHeader writes when all
        // HTTP_MULTIPART_BUF bytes are in use.
        u8* buf = (u8*)calloc(1, HTTP_MULTIPART_BUF + 1);
        if (!m || !buf) {
            free(m);
            free(buf);
            _HttpCloseSocket(s);
            return;
        }
        m->szBoundary[0] = m->szBoundary[1] = '-';
        memcpy(m->szBoundary + 2, b, bl);
        // Keeps the second line break of the blank line, because a boundary is only recognised
        // behind "\r\n" and the first one would otherwise not be found.
        i32 from = (i32)(end + 2 - d);
        i32 rest = s->iDataLength - from;
        memcpy(buf, d + from, (size_t)rest);
        // d, end and b point into the old buffer and are dead from here on; the boundary and the
        // rest of the data have been copied out by now.
        free(s->pucData);
        s->pucData = buf;
        s->iBufferSize = HTTP_MULTIPART_BUF;
        m->iWriteLocation = rest;
        s->pxMultipartInfo = m;
        s->iDataLength = rest;
        // The body may already hold parts (a small upload in the header's read).
        _HttpParseMultipart(s);
        return;
    }
    if (!end)
        return;
    i32 off = (i32)(end + 4 - d);
    if (s->iDataLength - off < length)
        return;
    _HttpProcessPostVars(s, off, (i32)length);
}

// Returns the position of the "\r\n" before the boundary, so that line break is not counted as
// file data. A buffer shorter than boundary plus 2 makes the limit negative and gives null.
const u8* _HttpFindMultipartBoundary(const u8* buffer, i32 length, const char* boundary)
{
    i32 bl = (i32)strlen(boundary);
    for (i32 i = 0; i <= length - bl - 2; ++i)
        if (buffer[i] == '\r' && buffer[i + 1] == '\n' && memcmp(buffer + i + 2, boundary, (size_t)bl) == 0)
            return buffer + i;
    return nullptr;
}

// Removes n bytes already dealt with and moves the rest to the front. n must not exceed
// iWriteLocation; pointers into the buffer no longer match their data afterwards.
static void _HttpDropFront(HttpMultipartInfo* m, u8* buf, i32 n)
{
    memmove(buf, buf + n, (size_t)(m->iWriteLocation - n));
    m->iWriteLocation -= n;
    memset(buf + m->iWriteLocation, 0, (size_t)(HTTP_MULTIPART_BUF + 1 - m->iWriteLocation));
}

static void _HttpEndMultipart(HttpSocket* s)
{
    HttpMultipartInfo* m = s->pxMultipartInfo;
    // Detached before the answer is sent; from here the local m is what owns the state, and it is
    // freed at the end.
    s->pxMultipartInfo = nullptr;
    _HttpNotifyPostVars(s, &m->xVars, m->szResultPage[0] ? m->szResultPage : nullptr);
    _HttpFreePostVars(&m->xVars);
    mt_printf("Multipart POST on socket %d complete!\r\n", s->iSocket);
    free(m);
}

// Returns true when the part header at the buffer's front was taken (or passed over) and
// the search may go on; false to wait for more data.
static bool _HttpTakePartHeader(HttpSocket* s, const u8* boundaryAt, bool* fileStarted)
{
    HttpMultipartInfo* m = s->pxMultipartInfo;
    char* buf = (char*)s->pucData;
    buf[m->iWriteLocation] = '\0';
    // The front holds "\r\n" + boundary + "\r\n" + part header; the first boundary found is
    // that front one, so the part's own end is the next boundary.
    i32 bl = (i32)strlen(m->szBoundary);
    const char* hdr = buf + 2 + bl;
    (void)boundaryAt;
    // Nothing is stored before the checks for a complete header and value have passed, so a wait
    // leaves the state as it was and the same part is read again with more data.
    const char* cd = _HttpStrStrNoCase(hdr, "Content-Disposition: form-data; name=");
    const char* blank = strstr(hdr, "\r\n\r\n");
    if (!cd || !blank || cd > blank) {
        mt_printf("Waiting for multipart header description on socket %d\r\n", s->iSocket);
        return false;
    }
    const char* fn = _HttpStrStrNoCase(hdr, "filename=");
    // A "filename=" behind the blank line belongs to the part's content and does not make it a
    // file.
    if (fn && fn > blank)
        fn = nullptr;
    const char* valueStart = blank + 4;
    const char* valueEnd = nullptr;
    if (!fn) {
        valueEnd = strstr(valueStart, "\r\n");
        if (!valueEnd) {
            mt_printf("Waiting for multipart variable value on socket %d\r\n", s->iSocket);
            return false;
        }
    }
    char name[100] = "";
    // 37 is the length of the "Content-Disposition: form-data; name=" text matched above.
    const char* q = cd + 37;
    if (*q == '"')
        ++q;
    size_t nl = strcspn(q, "\"\r\n;");
    if (nl >= sizeof name)
        nl = sizeof name - 1;
    memcpy(name, q, nl);
    name[nl] = '\0';
    u8 auth = _HttpCheckAuthentication(s->dwPeer, g_pfnHttpClock());
    // A file needs a login even if its name starts with '.'; only plain variables have that
    // exception. A full variable table also turns a file into a skipped one.
    bool keep = (auth || (!fn && name[0] == '.')) && m->xVars.iCount < HTTP_MAX_POST_VARS;
    char value[256] = "";
    if (fn) {
        const char* f = fn + 9;
        if (*f == '"')
            ++f;
        size_t fl = strcspn(f, "\"\r\n");
        if (fl >= sizeof value)
            fl = sizeof value - 1;
        memcpy(value, f, fl);
        value[fl] = '\0';
    } else {
        size_t vl = (size_t)(valueEnd - valueStart);
        if (vl >= sizeof value)
            vl = sizeof value - 1;
        memcpy(value, valueStart, vl);
        value[vl] = '\0';
    }
    if (keep) {
        m->xVars.apszName[m->xVars.iCount] = strdup(name);
        m->xVars.apszValue[m->xVars.iCount] = strdup(value);
        ++m->xVars.iCount;
        // The type and subtype are passed with each file piece, so this field has to come before
        // the file part in the form.
        if (strcmp(name, gastrUploadType[1].name) == 0) {
            m->iUploadType = gastrUploadType[1].type;
            m->iUploadSubType = atoi(value);
        }
    }
    if (fn) {
        // Points at the value string owned by xVars, not at a copy, so it must not outlive
        // _HttpFreePostVars.
        m->pszUploadFileName = keep ? m->xVars.apszValue[m->xVars.iCount - 1] : nullptr;
        m->bSkipFile = keep ? 0 : 1;
        // Bit 1 marks the first piece and bit 2 the last: a file that fits one piece is handed on
        // with 3, a longer one with 1, then 0, then 2.
        m->oUploadFlags = 1;
        // Drops the header so the file data starts at the buffer's front, where both upload calls
        // take it from.
        _HttpDropFront(m, s->pucData, (i32)(valueStart - buf));
        *fileStarted = true;
    }
    return true;
}

void _HttpProcessMultipartPost(HttpSocket* s)
{
    HttpMultipartInfo* m = s->pxMultipartInfo;
    u8* buf = s->pucData;
    i32 room = HTTP_MULTIPART_BUF - m->iWriteLocation;
    if (room > 0) {
        ssize_t n = recv(s->iSocket, buf + m->iWriteLocation, (size_t)room, 0);
        // Having no data yet, or an interrupted call, is not an end: the socket stays open and its
        // expiry is left unchanged.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            mt_printf("Socket closed by peer\r\n");
            _HttpCloseSocket(s);
            return;
        }
        if (n > 0) {
            m->iWriteLocation += (i32)n;
            s->dwExpiry = g_pfnHttpClock() + HTTP_EXPIRY;
        }
    }
    _HttpParseMultipart(s);
}

static void _HttpParseMultipart(HttpSocket* s)
{
    HttpMultipartInfo* m = s->pxMultipartInfo;
    u8* buf = s->pucData;
    // The state survives between reads in these two fields: a file name means data is handed on,
    // bSkipFile means it is dropped.
    bool inFile = m->pszUploadFileName || m->bSkipFile;
    for (;;) {
        i32 bl = (i32)strlen(m->szBoundary);
        const u8* at = _HttpFindMultipartBoundary(buf, m->iWriteLocation, m->szBoundary);
        if (!at)
            break;
        bool complete = false;
        // The boundary found ends the file, and the bytes before it are the last piece, which may
        // be empty. A file that was handed on also ends the whole post, while behind a skipped one
        // the parsing goes on.
        if (inFile) {
            i32 piece = (i32)(at - buf);
            if (m->pszUploadFileName) {
                m->oUploadFlags |= 2;
                i32 r = g_pfnFileUploadActive()(m->iUploadType, m->iUploadSubType, m->pszUploadFileName,
                                                m->oUploadFlags, buf, piece);
                m->pszUploadFileName = nullptr;
                mt_printf("Multipart file POST on socket %d complete\r\n", s->iSocket);
                if (r == 1) {
                    mt_printf("File Upload Success\r\n");
                    snprintf(m->szResultPage, sizeof m->szResultPage, "upsuccess.htm");
                } else {
                    mt_printf("File Upload Fail\r\n");
                    snprintf(m->szResultPage, sizeof m->szResultPage, "upfail.htm");
                }
                complete = true;
            }
            m->bSkipFile = 0;
            inFile = false;
            _HttpDropFront(m, buf, piece);
        } else if (at != buf) {
            // Bytes before a boundary outside a file belong to no part; dropping them brings the
            // boundary to the front for the next round.
            _HttpDropFront(m, buf, (i32)(at - buf));
            continue;
        } else {
            // A part header at the front: the closing boundary ends the post.
            if (m->iWriteLocation >= 2 + bl + 2 && memcmp(buf + 2 + bl, "--", 2) == 0) {
                _HttpEndMultipart(s);
                return;
            }
            bool fileStarted = false;
            if (!_HttpTakePartHeader(s, at, &fileStarted))
                break;
            if (fileStarted) {
                inFile = true;
                continue;
            }
            // a plain variable: go on at the boundary behind it
            const u8* next = _HttpFindMultipartBoundary(buf + 2, m->iWriteLocation - 2, m->szBoundary);
            if (!next)
                break;
            _HttpDropFront(m, buf, (i32)(next - buf));
            continue;
        }
        if (complete) {
            _HttpEndMultipart(s);
            return;
        }
    }
    if (m->iWriteLocation >= HTTP_MULTIPART_BUF) {
        // A full buffer outside a file cannot take the data that the part still waits for, so the
        // connection is closed.
        if (!inFile) {
            _HttpCloseSocket(s);
            return;
        }
        if (m->pszUploadFileName) {
            // The result of a piece before the last is not used; the result page depends on the
            // last call alone.
            i32 r = g_pfnFileUploadActive()(m->iUploadType, m->iUploadSubType, m->pszUploadFileName, m->oUploadFlags,
                                            buf, 1024);
            (void)r;
            m->oUploadFlags = 0;
        }
        // Of 2000 bytes, 976 stay behind. A boundary with its line break takes at most 81, so one
        // that has only partly arrived is kept whole for the next read and not handed on as file
        // data.
        _HttpDropFront(m, buf, 1024);
    }
}
