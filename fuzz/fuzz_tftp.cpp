// Datagrams a TFTP server (or a stranger) sends the board's TFTP client during a transfer.
// A fake server on loopback queues them all on the client's socket, then an error packet
// that ends the transfer, and the client reads blocks until it stops; so a run never waits.
//
// Input: byte 0 (bit 0: the CRC variant, bits 1-2: the caller's buffer size), then records
// of a flags byte (bit 0: sent from another port, a stranger), a 16-bit length and the bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "management/tftp_client.h"

namespace {

int g_server = -1;
int g_stranger = -1;

int loopbackSocket()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s >= 0 && bind(s, (struct sockaddr*)&a, sizeof a) != 0) {
        close(s);
        s = -1;
    }
    return s;
}

u16 portOf(int s)
{
    struct sockaddr_in a;
    socklen_t l = sizeof a;
    memset(&a, 0, sizeof a);
    getsockname(s, (struct sockaddr*)&a, &l);
    return a.sin_port;
}

void drain(int s)
{
    u8 b[2048];
    while (recv(s, b, sizeof b, 0) >= 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_server = loopbackSocket();
    g_stranger = loopbackSocket();
    // A block that does not come ends the read at once (the harness always sends an end).
    g_dwTftpBlockWaitMs = 4;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536 || g_server < 0 || g_stranger < 0)
        return 0;
    static const i32 kSizes[4] = {TFTP_MIN_BUFFER, 2048, 4096, TFTP_MAX_BUFFER};
    const bool crc = data[0] & 1;
    const i32 bufSize = kSizes[(data[0] >> 1) & 3];

    TftpHandle* h = TftpOpen(htonl(INADDR_LOOPBACK), "fuzz.rom");
    if (h == nullptr)
        return 0;
    // The request went to port 69, where nobody listens: the fake server answers instead.
    h->peer.sin_port = portOf(g_server);
    struct sockaddr_in to;
    socklen_t tl = sizeof to;
    memset(&to, 0, sizeof to);
    getsockname(h->socket, (struct sockaddr*)&to, &tl);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    size_t at = 1;
    for (int records = 0; at + 3 <= size && records < 64; ++records) {
        u8 flags = data[at];
        size_t len = (size_t)data[at + 1] << 8 | data[at + 2];
        at += 3;
        if (len > size - at)
            len = size - at;
        sendto((flags & 1) ? g_stranger : g_server, data + at, len, 0, (struct sockaddr*)&to, sizeof to);
        at += len;
    }
    static const u8 kEnd[5] = {0, 5, 0, 0, 0};
    sendto(g_server, kEnd, sizeof kEnd, 0, (struct sockaddr*)&to, sizeof to);

    // The caller's buffer is exactly its stated size, so a write past it shows at once.
    std::vector<u8> buf((size_t)bufSize);
    for (int blocks = 0; blocks < 100; ++blocks) {
        i32 n = crc ? TftpReadWithCRC(h, buf.data(), bufSize) : TftpRead(h, buf.data(), bufSize);
        if (n <= 0)
            break;
        if (n > bufSize)
            __builtin_trap();
    }
    (void)TftpStatus(h);
    TftpClose(h);
    drain(g_server);
    drain(g_stranger);
    return 0;
}
