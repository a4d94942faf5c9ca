// A browser's POST as the web server receives it: the request read in pieces from a socket,
// then the form variables or the multipart upload's state machine fed piece by piece (part
// headers, variables, file data across buffer ends, boundaries split between reads). The
// page callbacks are stand-ins: a posted form changes no setting and an upload writes no
// file; the upload stand-in reads every byte it is handed, so a piece past the buffer shows.
//
// Input: byte 0 (bits 0-2: the post callback's answer 0..4, bit 3: authentication on,
// bit 4: the upload callback's success), byte 1 the size of each piece (1..256), then the
// request's bytes.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "management/http_server.h"

namespace {

i32 g_postAnswer;
i32 g_uploadAnswer;
volatile u32 g_sink;

u32 fixedClock() { return 1000; }

i32 postStandIn(HttpSocket*, HttpPostVars* vars, const char*)
{
    for (i32 i = 0; i < vars->iCount; ++i)
        g_sink += (u32)strlen(vars->apszName[i]) + (u32)strlen(vars->apszValue[i]);
    return g_postAnswer;
}

i32 uploadStandIn(i32, i32, const char* name, u8 flags, const u8* data, i32 length)
{
    if (length < 0 || length > HTTP_MULTIPART_BUF)
        __builtin_trap();
    u32 sum = flags + (u32)strlen(name);
    for (i32 i = 0; i < length; ++i)
        sum += data[i];
    g_sink += sum;
    return g_uploadAnswer;
}

// The header phase as the server's receive step runs it: grow by 200, read, parse.
void readHeader(HttpSocket* s)
{
    if (s->iBufferSize + 200 > 2000) {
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
    ssize_t n = recv(s->iSocket, s->pucData + s->iDataLength, 200, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
        _HttpCloseSocket(s);
        return;
    }
    if (n < 0)
        return;
    s->iDataLength += (i32)n;
    s->pucData[s->iDataLength] = 0;
    char path[256];
    i32 kind = HttpParseRequest((const char*)s->pucData, s->iDataLength, path, sizeof path);
    if (kind == HTTP_REQ_POST)
        _HttpProcessPost(s);
    else if (kind != HTTP_REQ_WAIT)
        _HttpCloseSocket(s);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_pfnHttpClock = fixedClock;
    HttpPostRegister(postStandIn);
    HttpFileUploadRegister(uploadStandIn);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 32768)
        return 0;
    g_postAnswer = data[0] & 7;
    if (g_postAnswer > 4)
        g_postAnswer = 0; // 5 sends a page file: not a post's business here
    g_bAuthenticationOn = (data[0] >> 3) & 1;
    g_dwAuthenticatedNode = 0;
    g_uploadAnswer = (data[0] >> 4) & 1;
    const size_t piece = (size_t)data[1] + 1;
    data += 2;
    size -= 2;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
    HttpSocket s;
    memset(&s, 0, sizeof s);
    s.iSocket = sv[0];
    s.hssState = HTTPSOCKETSTATE_RECEIVING;
    s.iFile = -1;
    s.dwPeer = 0x0A0A0A05;

    size_t at = 0;
    bool shut = false;
    for (int steps = 0; steps < 4000 && s.hssState == HTTPSOCKETSTATE_RECEIVING; ++steps) {
        if (at < size) {
            size_t n = size - at < piece ? size - at : piece;
            ssize_t w = send(sv[1], data + at, n, MSG_NOSIGNAL);
            if (w > 0)
                at += (size_t)w;
        } else if (!shut) {
            shutdown(sv[1], SHUT_WR);
            shut = true;
        }
        if (s.pxMultipartInfo)
            _HttpProcessMultipartPost(&s);
        else
            readHeader(&s);
    }
    if (s.hssState != HTTPSOCKETSTATE_NOTINUSE)
        _HttpCloseSocket(&s);
    close(sv[1]);
    if (s.iSocket >= 0)
        close(s.iSocket);
    return 0;
}
