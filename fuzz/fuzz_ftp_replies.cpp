// The replies an FTP server sends the board's upgrade client: a whole control dialogue run
// against a fake server on loopback that sends the input as its replies and hangs up. Every
// reply the client parses is taken from these bytes (welcome, login, type, port or passive
// answers, the transfer's size, its end, the goodbye), in any split and order.
//
// Input: byte 0 (bit 0: passive mode), then the server's control bytes.
//
// The installer of a fetched file runs the file's script: the link replaces its check with
// a stand-in that refuses every file (see CMakeLists.txt), so nothing fetched is ever run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "management/download.h"
#include "management/ftp_client.h"
#include "fuzz/fuzz_root.h"
#include "platform/board_root.h"
#include "platform/board_state.h"

extern "C" u8 __wrap__Z16_IsValidAppImagev() { return 0; }

namespace {

struct Dialogue {
    int listener;
    const uint8_t* bytes;
    size_t size;
};

void* serve(void* arg)
{
    Dialogue* d = static_cast<Dialogue*>(arg);
    struct pollfd p = {d->listener, POLLIN, 0};
    int s = poll(&p, 1, 2000) > 0 ? accept(d->listener, nullptr, nullptr) : -1;
    // One connection only: a passive address naming this server is then refused.
    close(d->listener);
    if (s < 0)
        return nullptr;
    size_t at = 0;
    while (at < d->size) {
        ssize_t n = send(s, d->bytes + at, d->size - at, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        at += (size_t)n;
    }
    shutdown(s, SHUT_WR);
    char sink[512];
    struct pollfd q = {s, POLLIN, 0};
    while (poll(&q, 1, 2000) > 0 && recv(s, sink, sizeof sink, 0) > 0) {
    }
    // Closed with a reset: no TIME_WAIT holds the client's fixed control port.
    struct linger l = {1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(s);
    return nullptr;
}

int listenOn21()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(FTP_SERVER_PORT);
    if (s >= 0 && (bind(s, (struct sockaddr*)&a, sizeof a) != 0 || listen(s, 4) != 0)) {
        close(s);
        s = -1;
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzBoardRoot("ftp", {"/home", "/home/http"});
    g_dwLocalIpAddr = htonl(INADDR_LOOPBACK);
    g_dwDlWaitMsOverride = 30; // a data connection that never comes ends the attempt soon
    g_poDownloadBuffer = (u8*)malloc(FTP_BUFFER_SIZE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 16384)
        return 0;
    Dialogue d = {listenOn21(), data + 1, size - 1};
    if (d.listener < 0)
        return 0;
    pthread_t t;
    if (pthread_create(&t, nullptr, serve, &d) != 0) {
        close(d.listener);
        return 0;
    }
    FTP_RunAttempt("127.0.0.1", data[0] & 1);
    pthread_join(t, nullptr);
    return 0;
}
