// TFTP read client and its CRC variant.
#include "management/tftp_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "platform/mt_print.h"

// Fetches a file over UDP by TFTP, one block per read call. Opening a handle builds and sends the
// read request; a read then polls the non-blocking socket, checks sender, block number and, in the
// CRC variant, the checksum, acknowledges the block and returns its payload. The handle carries
// what the steps share: state and error, the expected block number, and the peer, whose port moves
// from 69 to the server's transfer port with the first accepted block. A caller opens, reads until
// 0, asks for the status and then closes.
u32 g_dwTftpBlockWaitMs = 30000;

namespace {

constexpr u32 kPoly = 0x04C11DB7u;
constexpr i32 kBlock = 512;

// Builds the byte-wise CRC table at compile time, shifting each index eight times from the top of
// the register. Entry 1 starts as 0x01000000, reaches the top bit after seven shifts and ends as
// the polynomial itself.
struct CrcTable {
    u32 t[256];
    constexpr CrcTable() : t()
    {
        for (u32 i = 0; i < 256; ++i) {
            u32 c = i << 24;
            for (int k = 0; k < 8; ++k)
                c = (c & 0x80000000u) ? (c << 1) ^ kPoly : c << 1;
            t[i] = c;
        }
    }
};
constexpr CrcTable kTable;

u64 nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u64)ts.tv_sec * 1000u + (u64)ts.tv_nsec / 1000000u;
}

void sleepMs(u32 ms)
{
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool valid(const TftpHandle* h) { return h != nullptr && h->tag == TFTP_TAG; }

void fail(TftpHandle* h, u32 error)
{
    h->state = TFTP_STATE_FAILED;
    h->error = error;
}

} // namespace

bool _TftpSendPkt(TftpHandle* h, const u8* p, u32 n, const char* what)
{
    ssize_t r = sendto(h->socket, p, n, 0, (const struct sockaddr*)&h->peer, sizeof h->peer);
    if (r != (ssize_t)n) {
        mt_printf("Tftp failed to send %s (ret=%d,errno=%d)\r\n", what, (int)r, errno);
        fail(h, TFTP_ERR_SEND);
        return false;
    }
    return true;
}

void _TftpSendErr(TftpHandle* h, u16 code)
{
    mt_printf("Sending ERROR %d\r\n", code);
    u8 p[6] = {0, 5, (u8)(code >> 8), (u8)code, 0, 0};
    _TftpSendPkt(h, p, sizeof p, "error");
}

void _TftpSendAck(TftpHandle* h, u16 block)
{
    // Only the transfer's own port is ever acknowledged: before the first block fixed it,
    // the peer is still the server's request port, which must never see an ACK.
    if (!h->peerFixed)
        return;
    u8 p[4] = {0, 4, (u8)(block >> 8), (u8)block};
    _TftpSendPkt(h, p, sizeof p, "ack");
    if (h->state == TFTP_STATE_FAILED)
        _TftpSendErr(h, 0);
}

void _TftpSendReq(TftpHandle* h)
{
    // The count is raised before the test, so requests 1 to 10 go out and the eleventh call fails
    // without sending one.
    if (++h->reqCount > 10) {
        fail(h, TFTP_ERR_REQUESTS);
        mt_printf("Tftp Failed after %d req attempts\r\n", (int)(h->reqCount - 1));
        _TftpSendErr(h, 0);
        return;
    }
    mt_printf("Tftp sending REQ : %x\r\n", (unsigned)ntohl(h->peer.sin_addr.s_addr));
    ssize_t r = sendto(h->socket, h->request, h->reqLength, 0, (const struct sockaddr*)&h->peer, sizeof h->peer);
    if (r != (ssize_t)h->reqLength) {
        fail(h, TFTP_ERR_SEND);
        mt_printf("Tftp failed to send request (ret=%d,errno=%d)\r\n", (int)r, errno);
        return;
    }
    h->state = TFTP_STATE_REQ_SENT;
}

namespace {

// One block, plain (header 4) or with the CRC (header 8).
i32 readBlock(TftpHandle* h, u8* buf, i32 size, bool crc)
{
    if (!valid(h) || buf == nullptr || size < TFTP_MIN_BUFFER || size > TFTP_MAX_BUFFER)
        return 0;
    if (h->state == TFTP_STATE_LAST || h->state == TFTP_STATE_FAILED)
        return 0;
    const i32 header = crc ? 8 : 4;
    const u64 start = nowMs();
    // A wait of 0 is raised to 1 because the quarter below divides by it.
    const u64 wait = g_dwTftpBlockWaitMs ? g_dwTftpBlockWaitMs : 1;
    int repeatsDone = 0;
    int dupNoted = -1;
    for (;;) {
        u64 spent = nowMs() - start;
        if (spent >= wait) {
            fail(h, TFTP_ERR_TIMEOUT);
            mt_printf("TftpRead failed\r\n");
            _TftpSendErr(h, 0);
            return 0;
        }
        struct sockaddr_in from;
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(h->socket, buf, (size_t)size, 0, (struct sockaddr*)&from, &fl);
        bool got = false;
        if (n >= 0 && fl >= sizeof from && from.sin_family == AF_INET) {
            bool sameAddr = from.sin_addr.s_addr == h->peer.sin_addr.s_addr;
            bool samePort = from.sin_port == h->peer.sin_port;
            // The server answers the request from a new port, so until a block is accepted the
            // address alone is compared; afterwards the port must match too.
            if (!sameAddr || (h->peerFixed && !samePort)) {
                // Not this transfer: tell the sender (unknown transfer ID) and carry on.
                mt_printf("Tftp - packet from a stranger ignored\r\n");
                u8 e[6] = {0, 5, 0, 5, 0, 0};
                sendto(h->socket, e, sizeof e, 0, (const struct sockaddr*)&from, sizeof from);
            } else if (n >= header || (n >= 4 && buf[1] == 5)) {
                // A data packet needs its full header, but an ERROR passes from 4 bytes on: the
                // CRC variant would otherwise drop a 6-byte one as shorter than 8.
                got = true;
            }
        }
        if (got) {
            u16 op = (u16)(buf[0] << 8 | buf[1]);
            if (h->state != TFTP_STATE_REQ_SENT && h->state != TFTP_STATE_RECEIVING) {
                fail(h, TFTP_ERR_STATE);
                mt_printf("Tftp - bad state in TftpGetBlock recv\r\n");
            } else if (op == 3) {
                u16 block = (u16)(buf[2] << 8 | buf[3]);
                u16 want = (u16)h->expected;
                i32 len = (i32)n - header;
                // Distance back in 16-bit arithmetic, so it holds across the wrap: with 2 wanted,
                // block 65535 is 3 behind. Comparing it with the accepted blocks keeps block 0, 1
                // behind at the start when none is accepted, from passing as a duplicate.
                u16 behind = (u16)(want - block);
                if (block != want && behind <= h->blocks && behind < 0x8000u) {
                    // A block this transfer already took: its ACK was lost.
                    dupNoted = block;
                    mt_printf("Tftp - duplicate block %d rcvd\r\n", block);
                } else if (block == want && len > kBlock) {
                    // No block is longer: a datagram this big is not the file's data.
                    mt_printf("Tftp - oversize block %d rcvd (%d bytes)\r\n", block, len);
                } else if (block == want) {
                    u32 sum = (u32)buf[4] << 24 | (u32)buf[5] << 16 | (u32)buf[6] << 8 | buf[7];
                    if (crc && EccCrc32(0, buf + header, len) != sum) {
                        mt_printf("Tftp - bad CRC data received #%d \r\n", block);
                    } else {
                        if (!h->peerFixed) {
                            h->peer = from;
                            h->peerFixed = 1;
                        }
                        // A block under 512 bytes ends the file, so 1024 bytes arrive as 512, 512
                        // and 0. That last read returns 0 just as a failure does; the state in
                        // TftpStatus tells them apart.
                        if (len < kBlock) {
                            h->state = TFTP_STATE_LAST;
                            mt_printf("Tftp - received last block\r\n");
                        } else {
                            h->state = TFTP_STATE_RECEIVING;
                            mt_printf("Tftp - received block %d\r\n", block);
                        }
                        // Comes after the state is set, so that a failed send can overwrite it
                        // with FAILED. The block is still returned, and the next read gives 0.
                        _TftpSendAck(h, block);
                        h->expected = (h->expected + 1) & 0xFFFFu;
                        h->blocks++;
                        memmove(buf, buf + header, (size_t)len);
                        return len;
                    }
                } else {
                    // Ahead of the expected one, or a number this transfer never asked for:
                    // not acknowledged.
                    mt_printf("Tftp - bad data received #%d expected %d\r\n", block, want);
                }
            } else if (op == 5) {
                u16 code = (u16)(buf[2] << 8 | buf[3]);
                if ((code & 0xFF) == 1)
                    mt_printf("Tftp - file not found\r\n");
                fail(h, code & 0xFFu);
                return 0;
            }
            continue; // something arrived: look again at once
        }
        if (dupNoted >= 0) {
            // Put off until a pass takes no packet, so a run of duplicates is answered by one ACK
            // for the latest instead of one for each.
            mt_printf("Tftp - re-acking block %d\r\n", dupNoted);
            _TftpSendAck(h, (u16)dupNoted);
            dupNoted = -1;
        }
        // Repeat the request or the last acknowledgement at each quarter of the wait.
        // A thread held up past a quarter still sends the repeat it owes.
        int quarter = (int)(spent * 4 / wait);
        // With a wait of 30000 the repeats fall due at 7500, 15000 and 22500 ms. A pass that first
        // gets here at 16000 is in quarter 2 and sends two in a row.
        while (repeatsDone < quarter && repeatsDone < 3 && h->state != TFTP_STATE_FAILED) {
            ++repeatsDone;
            // Until the first block came the request is repeated (also after the block
            // numbers wrapped back to 1 the transfer's port stays the one acknowledged).
            if (!h->peerFixed)
                _TftpSendReq(h);
            else
                _TftpSendAck(h, (u16)(h->expected - 1));
        }
        sleepMs(10);
    }
}

} // namespace

const u32 gadw_EccCrc32Table[256] = {
#define R(i) kTable.t[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

// Passing one call's result as crc to the next continues over split data. Null data or a length of
// 0 or less returns crc unchanged.
u32 EccCrc32(u32 crc, const u8* data, i32 length)
{
    if (data == nullptr)
        return crc;
    for (i32 i = 0; i < length; ++i)
        crc = (crc << 8) ^ gadw_EccCrc32Table[((crc >> 24) ^ data[i]) & 0xFFu];
    return crc;
}

TftpHandle* TftpOpen(u32 server, const char* name)
{
    if (name == nullptr)
        return nullptr;
    size_t len = strnlen(name, TFTP_NAME_MAX + 1);
    if (len > TFTP_NAME_MAX || server == 0 || server == 0xFFFFFFFFu)
        return nullptr;
    TftpHandle* h = (TftpHandle*)calloc(1, sizeof(TftpHandle));
    if (h == nullptr)
        return nullptr;
    h->tag = TFTP_TAG;
    h->state = TFTP_STATE_OPENED;
    h->expected = 1;
    h->socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in any;
    memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    // Non-blocking mode is essential: readBlock tests its deadline and sends its repeats between
    // calls to recvfrom, which could otherwise wait forever.
    if (h->socket < 0 || bind(h->socket, (struct sockaddr*)&any, sizeof any) != 0 ||
        fcntl(h->socket, F_SETFL, fcntl(h->socket, F_GETFL) | O_NONBLOCK) != 0) {
        if (h->socket >= 0)
            close(h->socket);
        h->tag = 0;
        free(h);
        return nullptr;
    }
    u8* p = h->request;
    *p++ = 0;
    *p++ = 1;
    memcpy(p, name, len);
    p += len;
    *p++ = 0;
    memcpy(p, "octet", 6);
    // Opcode 2, name, terminator 1, and the mode with its terminator 6: len + 9. The longest name
    // gives 72, within the 100 bytes of request.
    h->reqLength = (u32)len + 9;
    h->server = ntohl(server);
    h->peer.sin_family = AF_INET;
    h->peer.sin_addr.s_addr = server;
    h->peer.sin_port = htons(69);
    // If this send fails the handle is still returned, marked failed, and the first read gives 0.
    _TftpSendReq(h);
    return h;
}

i32 TftpReadWithCRC(TftpHandle* h, u8* buf, i32 size) { return readBlock(h, buf, size, true); }

i32 TftpRead(TftpHandle* h, u8* buf, i32 size) { return readBlock(h, buf, size, false); }

void TftpUpgradeOK(TftpHandle* h)
{
    if (!valid(h))
        return;
    static const u8 sig[6] = {0x00, 0x04, 0x00, 0x00, 0xFF, 0xFF};
    // Sent five times, 10 ms apart, because UDP may lose a packet; the send results are ignored
    // and the state stays as it was.
    for (int i = 0; i < 5; ++i) {
        if (i)
            sleepMs(10);
        sendto(h->socket, sig, sizeof sig, 0, (const struct sockaddr*)&h->peer, sizeof h->peer);
    }
}

void TftpClose(TftpHandle* h)
{
    if (!valid(h))
        return;
    if (h->socket >= 0)
        close(h->socket);
    h->socket = -1;
    h->tag = 0;
    free(h);
}

// Marks the transfer failed, so later reads give 0, but the handle stays allocated until
// TftpClose. If the ERROR cannot be sent, 101 replaces code.
void TftpAbort(TftpHandle* h, u16 code)
{
    if (!valid(h))
        return;
    fail(h, code);
    _TftpSendErr(h, code);
}

u32 TftpStatus(const TftpHandle* h)
{
    if (!valid(h))
        return 0;
    // State in the upper 16 bits, error in the lower: a timeout gives 5 * 65536 + 103 = 327783.
    // The 0 for an invalid handle is distinct because states start at 1.
    return h->state * 65536u + h->error;
}
