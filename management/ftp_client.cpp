// FTP client of an upgrade order.
//
// The control dialogue follows a table of states, each with the reply code it expects and
// the command it sends on that reply. Replies are taken as RFC 959 replies (multi-line ones
// included) from whatever the control connection delivers, so several replies in one read
// are all taken. In passive mode the data connection is made as soon as the PASV answer is
// in, before RETR: servers such as vsftpd send the transfer's 150 only once it is up.
#include "management/ftp_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "gateway/gw_globals.h"
#include "gateway/gw_reset.h"
#include "management/download.h"
#include "management/http_util.h"
#include "management/merge_file.h"
#include "platform/board_root.h"
#include "platform/board_services.h"
#include "platform/config.h"
#include "platform/eth_registry.h"
#include "platform/mt_print.h"
#include "platform/param_keys.h"

// Argument of the attempt's last QUIT, "TRUE" or "FALSE", and empty until one is sent.
// _FtpClientThread prints it after a failed attempt.
char g_szFtpQuitSent[8] = "";

namespace {

// Row n must describe state n, because handleReply indexes the table with the state itself. States
// 3 and 5 belong to active mode, 4 and 6 to passive mode, so one dialogue passes through only one
// of these pairs.
struct FtpCmdRow {
    int state;
    const char* expect;
    const char* command;
};

const FtpCmdRow FtpCliCmdTable[10] = {
    {0, "220", "USER"}, {1, "331", "PASS"}, {2, "230", "TYPE"},  {3, "200", "PORT"}, {4, "200", "PASV"},
    {5, "200", "RETR"}, {6, "227", "RETR"}, {7, "150", nullptr}, {8, "226", "QUIT"}, {9, "220", nullptr},
};

// Holds the state of one attempt. There is a single instance, so attempts must run one after
// another. Descriptors are -1 when closed, since 0 is a valid descriptor. The bytes received so
// far are written + buffered.
struct FtpCli {
    int ctrl;
    int listenSock;
    int data;
    int file;
    int state;
    u8 passive;
    // Becomes 1 only in installFile, after the installer took the image. _FTPCliSocketClose leaves
    // it alone so that FTP_RunAttempt can still read it.
    u8 success;
    // 1 while a data connection is expected but not yet accepted or connected.
    u8 dataPending;
    // Set only when recv reports an orderly end, which tells a finished transfer from a timeout or
    // an error.
    u8 dataEnded;
    u8 firstWrite;
    // Size from the 150 reply, or 0 when the server gave none; completion then depends on the end
    // of the data and the 226.
    i32 announced;
    i32 buffered;
    i32 written;
    // Refreshed by control replies and by data alike, so the control side does not time out during
    // a long transfer.
    u32 activity;    // 10 ms units (_SetCurrnetTime)
    u32 passiveAddr; // network order
    u16 passivePort; // network order
    struct sockaddr_in server;
    std::string replies; // control bytes not yet taken as replies
    u32 waitMs;
};

FtpCli strFTPCliSocket;
u32 idntest = 0;
pthread_t taskFTPClient;

// The current time in 10 ms units (_SetCurrnetTime).
u32 nowUnits()
{
    u32 t;
    _SetCurrnetTime(&t);
    return t;
}

void _FTPSleep10msBase(i32 n)
{
    for (i32 i = 0; i < n; ++i) {
        struct timespec ts = {0, 10000000L};
        nanosleep(&ts, nullptr);
    }
}

// A wait of ms milliseconds that began at since (10 ms units) is over.
bool timedOut(u32 since, u32 ms) { return _CheckTimeOut(since, (ms + 9) / 10) == 1; }

// Leaves the descriptor at -1, so a second call on the same field does nothing.
void closeFd(int* fd)
{
    if (*fd >= 0) {
        shutdown(*fd, SHUT_RDWR);
        close(*fd);
    }
    *fd = -1;
}

// Gives twelve hex digits without separators; connectPassive sends exactly these 12 characters.
void macText(char* out, size_t n)
{
    u8 m[6];
    _FTPGetMACAddress(m);
    snprintf(out, n, "%02x%02x%02x%02x%02x%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

// Sends all bytes or fails. The wait counts from the last progress, not from the start, so a slow
// peer that keeps taking bytes does not run into it. The data must end in a NUL even though a
// length is given, because the trace prints it as a string; with secret set a masked line is
// traced instead.
u8 _SendData_NonBlock(int sock, const char* data, i32 length, bool secret = false)
{
    FtpCli& c = strFTPCliSocket;
    if (secret)
        mt_printf("FTP >> PASS ******** \r\n");
    else
        mt_printf("FTP >> %s \r\n", data);
    u32 start = nowUnits();
    i32 done = 0;
    while (done < length) {
        i32 r = _HttpSafeSend(sock, data + done, length - done, 0);
        mt_printf("_HttpSafeSend [%d] >> [%d] \r\n", (int)(length - done), (int)r);
        if (r > 0) {
            done += r;
            start = nowUnits();
            continue;
        }
        // A result of zero or less may only mean that nothing could be sent right now, so the loop
        // gives up just when the connection is gone or the wait has run out.
        if (!Is_Connected(sock)) {
            mt_printf("Connection closed [_SendData_NonBlock] \r\n");
            return 0;
        }
        if (timedOut(start, c.waitMs)) {
            mt_printf("FTP timeout 2 \r\n");
            return 0;
        }
        _FTPSleep10msBase(1);
    }
    return 1;
}

u8 sendCmd(const char* a, const char* b = nullptr, bool secret = false)
{
    char buf[512];
    if (b)
        snprintf(buf, sizeof buf, "%s %s\r\n", a, b);
    else
        snprintf(buf, sizeof buf, "%s\r\n", a);
    return _SendData_NonBlock(strFTPCliSocket.ctrl, buf, (i32)strlen(buf), secret);
}

// Moves to state 9 whatever becomes of the send: that state ends by a reply, a closed connection
// or the timeout in any case.
void sendQuit(bool ok)
{
    snprintf(g_szFtpQuitSent, sizeof g_szFtpQuitSent, "%s", ok ? "TRUE" : "FALSE");
    sendCmd("QUIT", ok ? "TRUE" : "FALSE");
    strFTPCliSocket.state = 9;
}

// Waits until a non-blocking connect is done: 1 connected.
u8 waitConnected(int sock, u32 ms)
{
    u32 start = nowUnits();
    for (;;) {
        struct pollfd p = {sock, POLLOUT, 0};
        int r = poll(&p, 1, 10);
        if (r > 0) {
            // poll also reports a refused connection as ready, so SO_ERROR decides. A nonzero
            // error is final; zero without a connection yet keeps the loop polling.
            int err = 0;
            socklen_t l = sizeof err;
            getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &l);
            if (err == 0 && Is_Connected(sock))
                return 1;
            if (err != 0) {
                mt_printf("connected fail [err = %d]\r\n", err);
                return 0;
            }
        }
        if (timedOut(start, strFTPCliSocket.waitMs)) {
            mt_printf("connected fail [err = %d]\r\n", ETIMEDOUT);
            return 0;
        }
        (void)ms;
    }
}

// Address and port come in network order. The socket stays non-blocking after the call, and the
// later sends and receives on it are written for that.
u8 _FTPNonBlockConnect(int sock, u32 addr, u16 port)
{
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr;
    to.sin_port = port;
    int r = connect(sock, (struct sockaddr*)&to, sizeof to);
    // EINPROGRESS is the normal answer of a non-blocking connect; any other error fails at once
    // without waiting.
    u8 ok = (r == 0) || (errno == EINPROGRESS && waitConnected(sock, strFTPCliSocket.waitMs));
    if (!ok) {
        u32 a = ntohl(addr);
        mt_printf("Connected fail ! [S:%d][%d.%d.%d.%d][%d]\r\n", sock, (int)(a >> 24), (int)(a >> 16 & 255),
                  (int)(a >> 8 & 255), (int)(a & 255), ntohs(port));
    }
    return ok;
}

void openLocalFile()
{
    FtpCli& c = strFTPCliSocket;
    char pattern[16];
    snprintf(pattern, sizeof pattern, "??%s*", DL_MODEL_CODE);
    _HttpMaskFileDelete(pattern);
    snprintf(acUpgradeFileName, sizeof acUpgradeFileName, "/home/RQ%sdown.rom", DL_MODEL_CODE);
    std::string path = brd_path(acUpgradeFileName);
    unlink(path.c_str());
    c.file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    c.firstWrite = 1;
}

// Writes the first n buffered bytes and moves the rest to the front; n must not exceed c.buffered.
// Short writes are continued, and the counters change only after all n bytes are out. With n = 0
// it succeeds even without an open file.
bool writeBuffered(i32 n)
{
    FtpCli& c = strFTPCliSocket;
    if (n <= 0)
        return true;
    if (c.file < 0)
        return false;
    i32 done = 0;
    while (done < n) {
        ssize_t w = write(c.file, g_poDownloadBuffer + done, (size_t)(n - done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += (i32)w;
    }
    memmove(g_poDownloadBuffer, g_poDownloadBuffer + n, (size_t)(c.buffered - n));
    c.buffered -= n;
    c.written += n;
    return true;
}

// Closes the local file and installs it: 1 installed (upgrade keys cleared).
u8 installFile()
{
    FtpCli& c = strFTPCliSocket;
    // The installer reads the file by name, so the data is flushed and the file closed first. The
    // -1 keeps _FTPCliSocketClose from closing the descriptor again.
    if (c.file >= 0) {
        fsync(c.file);
        close(c.file);
        c.file = -1;
    }
    // Only 1 counts as installed: a result of -2 would arrive in this u8 as 254.
    u8 r = _IsValidAppImage();
    if (r == 1) {
        // Without this the upgrade order would still stand in the settings after the restart.
        DL_ClearUpgradeKeys();
        c.success = 1;
        return 1;
    }
    mt_printf("FTP Rom Image is not Valid \r\n");
    c.success = 0;
    return 0;
}

// Clearing success here makes the later end of the dialogue in state 9 report a failure.
void dropFile()
{
    FtpCli& c = strFTPCliSocket;
    if (c.file >= 0)
        close(c.file);
    c.file = -1;
    if (acUpgradeFileName[0])
        unlink(brd_path(acUpgradeFileName).c_str());
    c.success = 0;
}

// Passive mode: connect the data connection to the PASV address; 1 up.
u8 connectPassive()
{
    FtpCli& c = strFTPCliSocket;
    c.data = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.data < 0)
        return 0;
    int rb = 16000;
    setsockopt(c.data, SOL_SOCKET, SO_RCVBUF, &rb, sizeof rb);
    u8 ok = 0;
    for (int i = 0; i < 5 && !ok; ++i)
        ok = _FTPNonBlockConnect(c.data, c.passiveAddr, c.passivePort);
    if (!ok)
        return 0;
    // The main board's server takes the board's MAC text first on the data connection.
    char mac[16];
    macText(mac, sizeof mac);
    if (!_SendData_NonBlock(c.data, mac, 12))
        return 0;
    openLocalFile();
    // Starts a new wait for the first data, as connecting and sending may have used up much of the
    // old one.
    c.activity = nowUnits();
    c.dataPending = 0;
    return c.file >= 0;
}

// Must succeed before PORT is sent, because the server connects to this socket on its own once it
// handles the RETR. Setting dataPending makes the next data step accept a connection before it
// tries to read.
u8 _MakeDataListenSocket()
{
    FtpCli& c = strFTPCliSocket;
    c.listenSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = g_dwLocalIpAddr;
    a.sin_port = htons(FTP_DATA_PORT);
    if (c.listenSock < 0 || setsockopt(c.listenSock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(c.listenSock, (struct sockaddr*)&a, sizeof a) != 0 ||
        fcntl(c.listenSock, F_SETFL, fcntl(c.listenSock, F_GETFL) | O_NONBLOCK) != 0 || listen(c.listenSock, 1) != 0) {
        mt_printf("Make Linsten Socket Fail! \r\n");
        closeFd(&c.listenSock);
        return 0;
    }
    mt_printf("Make Linsten Socket Complete! \r\n");
    c.dataPending = 1;
    return 1;
}

// One step of the data connection, waiting up to waitMs10 for it: 1 go on, 0 failed or
// ended (dataEnded tells which).
u8 _FTPCliDataSocketProcess(int waitMs10)
{
    FtpCli& c = strFTPCliSocket;
    // After the end of the data further calls return at once, so the main loop can keep calling
    // while it waits for the 226.
    if (c.dataEnded)
        return 0;
    if (c.dataPending) {
        if (c.passive)
            return connectPassive();
        struct pollfd p = {c.listenSock, POLLIN, 0};
        // No connection yet is not a failure: the result stays 1 until c.waitMs has passed since
        // the last activity.
        if (poll(&p, 1, waitMs10) <= 0) {
            if (timedOut(c.activity, c.waitMs)) {
                mt_printf("FTP Timeout [err = %d]\r\n", ETIMEDOUT);
                return 0;
            }
            return 1;
        }
        mt_printf("FTP Data Socket Selected \r\n");
        if (!_FTPCliDataSocketAccept()) {
            mt_printf("FTP DataSock Accept Fail \r\n");
            return 0;
        }
        openLocalFile();
        return c.file >= 0;
    }
    if (c.data < 0)
        return 0;
    struct pollfd p = {c.data, POLLIN, 0};
    int r = poll(&p, 1, waitMs10);
    if (r <= 0) {
        if (timedOut(c.activity, c.waitMs)) {
            mt_printf("FTP timeout 3 [%d]\r\n", c.written + c.buffered);
            return 0;
        }
        return 1;
    }
    u8 rx[1024];
    ssize_t n = recv(c.data, rx, sizeof rx, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 1;
    if (n == 0) {
        c.dataEnded = 1; // read to its end
        return 0;
    }
    if (n < 0) {
        mt_printf("FTP DataSocketProcess Err 2 [%d] \r\n", errno);
        return 0;
    }
    c.activity = nowUnits();
    u32 before = idntest;
    idntest += (u32)n;
    // Traces once for each 65536 bytes crossed: going from 65000 to 66000 moves the quotient from
    // 0 to 1.
    if (idntest / 65536u != before / 65536u)
        mt_printf("FTP Total Receive [%d] \r\n", (int)idntest);
    // Tested before the copy, so surplus bytes never reach the buffer or the file. With 1000
    // announced and 900 held, a piece of 101 bytes fails.
    if (c.announced > 0 && c.written + c.buffered + n > c.announced) {
        mt_printf("FTP !!Failed - image too large\r\n");
        return 0;
    }
    i32 off = 0;
    // A piece may straddle the 65536 mark. With 65000 bytes buffered and 1024 received, 536 fill
    // the buffer, the full block is written, and the remaining 488 start the empty buffer.
    while (off < n) {
        i32 room = 65536 - c.buffered;
        i32 take = (i32)n - off < room ? (i32)n - off : room;
        memcpy(g_poDownloadBuffer + c.buffered, rx + off, (size_t)take);
        c.buffered += take;
        off += take;
        if (c.buffered == 65536) {
            c.firstWrite = 0;
            mt_printf("FTP Write 1 [%d] Addr [0x%X]\r\n", c.file, 0u);
            if (!writeBuffered(65536)) {
                mt_printf("FTP DataSocketProcess Err 1 \r\n");
                return 0;
            }
            _FTPSleep10msBase(2);
        }
    }
    return 1;
}

// Finishes the transfer once it is complete: write the rest, install, QUIT TRUE/FALSE.
void finishTransfer(i32* result)
{
    FtpCli& c = strFTPCliSocket;
    mt_printf("FTP Write 2 [%d] Addr [0x%X]\r\n", c.file, 0u);
    // The tail of less than 65536 bytes is still in the buffer. Only after this write does
    // c.written hold the full size that is compared with the announced one.
    bool ok = writeBuffered(c.buffered);
    if (!ok || (c.announced > 0 && c.written != c.announced)) {
        mt_printf("FTP Receive Fail [Err 3] \r\n");
        dropFile();
    } else {
        installFile();
    }
    // The server is told whether the image was installed, not merely whether it arrived.
    sendQuit(c.success == 1);
    *result = 1;
}

// Advances the dialogue by one reply. The code must match the row of the current state; the case
// then sends the next command and sets the next state. Active mode runs 0, 1, 2, 3, 5, 7, 8, 9 and
// passive mode 0, 1, 2, 4, 6, 7, 8, 9. A mismatch or a failed step drops the file and sends QUIT
// FALSE, after which state 9 waits for the last answer.
void handleReply(const std::string& reply, bool* running, i32* result)
{
    FtpCli& c = strFTPCliSocket;
    mt_printf("FTP << %s \r\n", reply.c_str());
    char code[4] = {0};
    memcpy(code, reply.c_str(), 3);
    char second[32] = "";
    // The word after the code, used only in state 7 for the size.
    sscanf(reply.c_str(), "%*s %31s", second);
    const FtpCmdRow& row = FtpCliCmdTable[c.state];
    c.activity = nowUnits();
    if (strcmp(code, row.expect) != 0) {
        // Any code ends the dialogue in state 9. After an early installation the outstanding 226
        // can arrive here ahead of the answer to QUIT, and it must not count as a mismatch that
        // drops the file.
        if (c.state == 9) {
            *running = false;
            *result = c.success;
            return;
        }
        mt_printf("FTP Control Return Value Mismatch %d[%s:%s] \r\n", c.state, row.expect, code);
        dropFile();
        sendQuit(false);
        *result = 0;
        return;
    }
    u8 ok = 1;
    switch (c.state) {
    case 0: {
        char user[64] = "", mac[16], word[160];
        if (ConfigGetParam(PAR_FTPUSER, user, sizeof user) != CONFIG_OK || !user[0])
            snprintf(user, sizeof user, "%s", par_DefaultValue(PAR_FTPUSER));
        macText(mac, sizeof mac);
        // User name and MAC text travel together as the USER argument: at most 63 + 1 + 12 = 76
        // characters, which fits.
        snprintf(word, sizeof word, "%s %s", user, mac);
        ok = sendCmd("USER", word);
        c.state = 1;
        break;
    }
    case 1: {
        char pw[100] = "";
        if (ConfigGetParam(PAR_FTPPASSWD, pw, sizeof pw) != CONFIG_OK || !pw[0])
            snprintf(pw, sizeof pw, "%s", par_DefaultValue(PAR_FTPPASSWD));
        ok = sendCmd("PASS", pw, true);
        memset(pw, 0, sizeof pw);
        c.state = 2;
        break;
    }
    case 2:
        ok = sendCmd("TYPE", "I");
        // Both successors expect a 200, the answer to TYPE; they differ only in how the data
        // connection is set up.
        c.state = c.passive ? 4 : 3;
        break;
    case 3: {
        u32 a = 0;
        _FTPGetIPAddress(&a);
        if (a == 0) {
            mt_printf("FTP Get IP Address Fail \r\n");
            ok = 0;
        } else if (!_MakeDataListenSocket()) {
            mt_printf("FTP Make Listen Socket Fail \r\n");
            ok = 0;
        } else {
            char arg[64];
            // PORT takes six decimal bytes, high byte first. The address is in host order here, so
            // shifting by 24 gives its first byte; a port of 5001 would be written as 19,137.
            snprintf(arg, sizeof arg, "%u,%u,%u,%u,%u,%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255,
                     FTP_DATA_PORT >> 8, FTP_DATA_PORT & 255);
            ok = sendCmd("PORT", arg);
        }
        c.state = 5;
        break;
    }
    case 4:
        ok = sendCmd("PASV");
        c.state = 6;
        break;
    case 5:
        ok = sendCmd("RETR", DL_MODEL_CODE);
        c.state = 7;
        break;
    case 6:
        ok = _FTPGetDataServInfo(reply.c_str(), &c.passiveAddr, &c.passivePort);
        if (ok) {
            c.dataPending = 1;
            ok = connectPassive();
        }
        if (ok)
            ok = sendCmd("RETR", DL_MODEL_CODE);
        c.state = 7;
        break;
    case 7: {
        char* end = nullptr;
        long v = strtol(second, &end, 10);
        // The whole word must be a number: "150 48000" announces 48000 bytes, while "150 Opening"
        // leaves 0 for an unknown size. The upper bound keeps the value within i32.
        c.announced = (second[0] && end && *end == '\0' && v > 0 && v < 0x7FFFFFFF) ? (i32)v : 0;
        c.state = 8;
        break;
    }
    case 8:
        // The server reports the transfer complete: read the data connection to its end.
        while (_FTPCliDataSocketProcess(100)) {
        }
        // The loop above also stops on a timeout, an error or too much data. Only an orderly end
        // of the data lets the file go on to installation.
        if (!c.dataEnded) {
            mt_printf("FTP Receive Fail [Err 3] \r\n");
            dropFile();
            sendQuit(false);
            *result = 0;
            return;
        }
        finishTransfer(result);
        return;
    case 9:
        mt_printf("FTP Control End Msg Receive \r\n");
        *running = false;
        *result = c.success;
        return;
    }
    // The cases set the next state even when their send or connection failed; sendQuit replaces it
    // with 9 here.
    if (!ok) {
        mt_printf("FTP Receive Fail [Err 1] \r\n");
        dropFile();
        sendQuit(false);
        *result = 0;
    }
}

// Takes one complete reply (RFC 959, multi-line ones too) from the control bytes.
bool nextReply(std::string* reply)
{
    // When no complete reply is there, the bytes stay untouched and the next call scans them again
    // from the start. Of a multi-line reply only the closing line is handed out: "230-Hello"
    // followed by "230 Done" gives "230 Done".
    std::string& b = strFTPCliSocket.replies;
    size_t eol = b.find("\r\n");
    if (eol == std::string::npos)
        eol = b.find('\n');
    if (eol == std::string::npos)
        return false;
    size_t lineEnd = b.compare(eol, 2, "\r\n") == 0 ? eol + 2 : eol + 1;
    if (b.size() >= 4 && b[3] == '-') {
        // Multi-line: ends with a line starting with the same code and a blank.
        std::string closing = b.substr(0, 3) + " ";
        size_t pos = lineEnd;
        for (;;) {
            size_t e = b.find('\n', pos);
            if (e == std::string::npos)
                return false;
            if (b.compare(pos, 4, closing) == 0) {
                *reply = b.substr(pos, e - pos);
                b.erase(0, e + 1);
                break;
            }
            pos = e + 1;
        }
    } else {
        *reply = b.substr(0, eol);
        b.erase(0, lineEnd);
    }
    while (!reply->empty() && (reply->back() == '\r' || reply->back() == '\n'))
        reply->pop_back();
    return true;
}

// Runs the session on a connected control socket. Each round takes the complete replies, serves
// the data connection in state 8, then polls for more control bytes. It returns 1 only when the
// image was installed; a connection that closes or falls silent after QUIT does not undo that
// success.
u8 _FTPCLI_ProcessCMD()
{
    FtpCli& c = strFTPCliSocket;
    i32 result = 1;
    bool running = true;
    c.activity = nowUnits();
    while (running) {
        std::string reply;
        while (running && nextReply(&reply))
            handleReply(reply, &running, &result);
        if (!running)
            break;
        // The loop above has taken all complete replies, so what is left is a single unfinished
        // one. The limit bounds the memory for a server that never finishes it.
        if (c.replies.size() > 8192) {
            mt_printf("FTP reply too long \r\n");
            dropFile();
            return 0;
        }
        bool dataActive = false;
        // Data is read only after the 150, so c.announced is already settled when the first bytes
        // are counted.
        if (c.state == 8) {
            // The transfer runs: serve the data connection and look at the control bytes.
            u8 go = _FTPCliDataSocketProcess(20);
            dataActive = go;
            // With an announced size the transfer is complete as soon as the count matches,
            // without waiting for the end of the data. A data step that returns 0 is otherwise a
            // failure, unless the data simply ended and no size had been announced.
            if (c.announced > 0 && c.written + c.buffered == c.announced) {
                finishTransfer(&result); // complete: installed before the 226
                mt_printf("FTP Receive File Success \r\n");
                dataActive = false;
            } else if (!go && !(c.dataEnded && c.announced == 0)) {
                mt_printf("FTP Receive Fail [Err 2] \r\n");
                dropFile();
                sendQuit(false);
                result = 0;
            }
            // The data ended without an announced size: the 226 completes the file.
        }
        struct pollfd p = {c.ctrl, POLLIN, 0};
        // While data flows the control socket is only looked at, since the data step has already
        // waited up to 20 ms; otherwise this poll paces the loop.
        int pr = poll(&p, 1, dataActive ? 0 : 100);
        if (pr > 0) {
            char buf[512];
            ssize_t n = recv(c.ctrl, buf, sizeof buf - 1, 0);
            if (n > 0) {
                c.replies.append(buf, (size_t)n);
                c.activity = nowUnits();
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            mt_printf("Connection Closed by peer! \r\n");
            // A server may close without answering QUIT. An installed image then still counts, and
            // only a failed transfer has its file removed.
            if (!c.success)
                dropFile();
            return c.success;
        }
        if (timedOut(c.activity, c.waitMs)) {
            mt_printf("FTP timeout 1 \r\n");
            // In state 9 QUIT has already been sent, so the missing answer is ignored and the
            // outcome reached before it is returned.
            if (c.state < 9) {
                dropFile();
                sendQuit(false);
            }
            return c.state == 9 ? c.success : 0;
        }
    }
    return result == 1 && c.success ? 1 : 0;
}

// Closes whatever is still open, so it serves each exit of FTP_RunAttempt once the control socket
// was requested. State -1 is no row of the table: resetRecord has to run before another dialogue.
void _FTPCliSocketClose()
{
    FtpCli& c = strFTPCliSocket;
    c.buffered = 0;
    if (c.data >= 0)
        mt_printf("FTP data socket [%d] close \r\n", c.data);
    closeFd(&c.data);
    if (c.file >= 0)
        close(c.file);
    c.file = -1;
    if (c.listenSock >= 0)
        mt_printf("FTP datalisten socket [%d] close \r\n", c.listenSock);
    closeFd(&c.listenSock);
    if (c.ctrl >= 0)
        mt_printf("FTP control socket close [%d] \r\n", c.ctrl);
    closeFd(&c.ctrl);
    c.written = 0;
    c.activity = 0;
    c.state = -1;
    c.replies.clear();
}

// Sets the descriptors to -1 without closing them, so it must run only when the previous attempt
// has been through _FTPCliSocketClose.
void resetRecord(u8 passive, u32 waitMs)
{
    FtpCli& c = strFTPCliSocket;
    c.ctrl = c.listenSock = c.data = c.file = -1;
    c.state = 0;
    c.passive = passive;
    c.success = c.dataPending = c.dataEnded = c.firstWrite = 0;
    c.announced = c.buffered = c.written = 0;
    c.replies.clear();
    c.waitMs = waitMs;
    g_szFtpQuitSent[0] = '\0';
}

} // namespace

// The monotonic clock keeps the waits unaffected by a change of the time of day. The count of 10
// ms units wraps modulo 2^32, which _CheckTimeOut allows for.
void _SetCurrnetTime(u32* out)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    if (out)
        *out = (u32)ts.tv_sec * 100u + (u32)(ts.tv_nsec / 10000000L);
}

// Gives 1 only when more than the given units have passed: a wait of 30000 ms is 3000 units and is
// over at 3001. Across a wrap, start 0xFFFFFFF0 and now 0x10 differ by 32 units.
u8 _CheckTimeOut(u32 start, u32 units)
{
    u32 now;
    _SetCurrnetTime(&now);
    // Differences of the 32-bit clock: right also where it wraps.
    return now - start > units ? 1 : 0;
}

// Takes the port in host order. FTP_RunAttempt checks for the zero address left by unusable text
// and gives up before opening a socket.
void _FTPSetServerAddr(const char* address, u16 port)
{
    FtpCli& c = strFTPCliSocket;
    memset(&c.server, 0, sizeof c.server);
    c.server.sin_family = AF_INET;
    c.server.sin_port = htons(port);
    if (address == nullptr || inet_pton(AF_INET, address, &c.server.sin_addr) != 1)
        c.server.sin_addr.s_addr = 0; // not an address: nothing to connect to
}

// Returns the address in host order, the form the PORT argument is built from.
u8 _FTPGetIPAddress(u32* out)
{
    u32 a = ntohl(g_dwLocalIpAddr);
    mt_printf("\r\n\nwIPAddress : %8x\r\n", (unsigned)a);
    if (out)
        *out = a;
    return 1;
}

u8 _FTPGetMACAddress(u8* out)
{
    const u8* m = g_oMacAddress;
    mt_printf("mac %2x:%2x:%2x:%2x:%2x:%2x\r\n", m[0], m[1], m[2], m[3], m[4], m[5]);
    if (out)
        memcpy(out, m, 6);
    return 1;
}

u8 _FTPCliDataSocketAccept()
{
    FtpCli& c = strFTPCliSocket;
    c.data = accept(c.listenSock, nullptr, nullptr);
    if (c.data < 0)
        return 0;
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listening one, so it is set
    // again.
    fcntl(c.data, F_SETFL, fcntl(c.data, F_GETFL) | O_NONBLOCK);
    int rb = 16000;
    setsockopt(c.data, SOL_SOCKET, SO_RCVBUF, &rb, sizeof rb);
    c.activity = nowUnits();
    c.dataPending = 0;
    return 1;
}

// Reads the six numbers between the first "(" and the next ")". The outputs are written only after
// all six are present and within 0 to 255, so a bad reply leaves them unchanged.
u8 _FTPGetDataServInfo(const char* reply, u32* address, u16* port)
{
    if (reply == nullptr)
        return 0;
    const char* open = strchr(reply, '(');
    const char* close = open ? strchr(open, ')') : nullptr;
    if (!open || !close)
        return 0;
    std::string t(open + 1, close);
    for (char& ch : t)
        if (ch == ',')
            ch = ' ';
    int h[6];
    if (sscanf(t.c_str(), "%d %d %d %d %d %d", &h[0], &h[1], &h[2], &h[3], &h[4], &h[5]) != 6)
        return 0;
    for (int v : h)
        if (v < 0 || v > 255)
            return 0;
    if (address)
        *address = htonl((u32)h[0] << 24 | (u32)h[1] << 16 | (u32)h[2] << 8 | (u32)h[3]);
    // The high byte comes first: 19 and 137 give 19 * 256 + 137 = 5001.
    if (port)
        *port = htons((u16)(h[4] * 256 + h[5]));
    return 1;
}

// Makes one complete attempt, from a fresh record to closed sockets, and returns 1 only for an
// installed image. The caller must have allocated g_poDownloadBuffer, which is kept for the next
// attempt.
u8 FTP_RunAttempt(const char* server, u8 passive)
{
    FtpCli& c = strFTPCliSocket;
    DlSchedule sched = DL_Schedule();
    resetRecord(passive, sched.waitMs);
    _FTPSetServerAddr(server, FTP_SERVER_PORT);
    if (c.server.sin_addr.s_addr == 0)
        return 0;
    if (g_poDownloadBuffer == nullptr)
        return 0;
    idntest = 0;
    c.ctrl = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    u32 own = ntohl(g_dwLocalIpAddr);
    mt_printf("My IP Addr %d.%d.%d.%d \r\n", (int)(own >> 24), (int)(own >> 16 & 255), (int)(own >> 8 & 255),
              (int)(own & 255));
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = g_dwLocalIpAddr;
    local.sin_port = htons(FTP_CONTROL_PORT);
    // The control socket is bound to a fixed local port. Without SO_REUSEADDR the bind of the next
    // attempt could fail while the previous connection lingers in TIME_WAIT.
    int one = 1;
    if (c.ctrl >= 0)
        setsockopt(c.ctrl, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (c.ctrl < 0 || bind(c.ctrl, (struct sockaddr*)&local, sizeof local) != 0) {
        mt_printf("Make Control Socket [err = %d]\r\n", errno);
        _FTPCliSocketClose();
        return 0;
    }
    u32 sa = ntohl(c.server.sin_addr.s_addr);
    u8 up = _FTPNonBlockConnect(c.ctrl, c.server.sin_addr.s_addr, c.server.sin_port);
    if (up)
        mt_printf("Connected Server [S:%d][%d.%d.%d.%d][%d]\r\n", c.ctrl, (int)(sa >> 24), (int)(sa >> 16 & 255),
                  (int)(sa >> 8 & 255), (int)(sa & 255), FTP_SERVER_PORT);
    u8 ok = 0;
    if (up)
        ok = _FTPCLI_ProcessCMD();
    _FTPCliSocketClose();
    return ok && c.success;
}

// Chooses the server, then repeats attempts until one installs or they run out. UPGR_SERV is used
// only in "PASV" mode; otherwise, or when it is empty, RAVPIPADDRESS applies, and after that a
// built-in default. Once the thread has claimed the download, both outcomes end in a restart.
void* _FtpClientThread(void* arg)
{
    (void)arg;
    setthreadname("_FtpClientThread");
    mt_printf("FTP Clinet Task Start\r\n");
    char mode[32] = "", server[32] = "";
    ConfigGetParam("UPGR_MODE", mode, sizeof mode);
    u8 passive = strcmp(mode, "PASV") == 0;
    bool have = passive && ConfigGetParam("UPGR_SERV", server, sizeof server) == CONFIG_OK && server[0];
    if (!passive)
        mt_printf("_RomdDownFromRavp start \r\n");
    if (!have && (ConfigGetParam("RAVPIPADDRESS", server, sizeof server) != CONFIG_OK || !server[0]))
        snprintf(server, sizeof server, "%s", "10.10.10.1");
    if (g_bDownloading) {
        mt_printf("Downloader is Working\r\n");
        delthreadname(pthread_self());
        return nullptr;
    }
    free(g_poDownloadBuffer);
    g_poDownloadBuffer = (u8*)malloc(FTP_BUFFER_SIZE);
    // Keeps other downloads out, also during the pauses between attempts. It is not cleared here
    // because the run ends in reset_gw.
    g_bDownloading = 1;
    DlSchedule sched = DL_Schedule();
    for (u32 i = 0; i < sched.ftpAttempts && g_poDownloadBuffer; ++i) {
        printf("FTP: attempt %u\n", (unsigned)(i + 1));
        fflush(stdout);
        if (FTP_RunAttempt(server, passive)) {
            mt_printf("FTP Upgrade Complete and Reset \r\n");
            printf("FTP: upgrade installed\n");
            fflush(stdout);
            free(g_poDownloadBuffer);
            g_poDownloadBuffer = nullptr;
            WatchdogEnable();
            reset_gw("FTP Upgrade Complete and Reset");
            return nullptr;
        }
        printf("FTP: attempt failed, QUIT %s\n", g_szFtpQuitSent);
        fflush(stdout);
        // This flag ends the attempts at once, without a further pause.
        if (g_InvalidNandSize)
            break;
        // No pause follows the last attempt. The default of 60000 ms becomes 6000 sleeps of 10 ms.
        if (i + 1 < sched.ftpAttempts)
            _FTPSleep10msBase((i32)(sched.ftpPauseMs / 10));
    }
    free(g_poDownloadBuffer);
    g_poDownloadBuffer = nullptr;
    // The restart goes through the watchdog, so it has to be enabled before reset_gw.
    WatchdogEnable();
    reset_gw("reboot when upgrade fails");
    return nullptr;
}

i32 FTPClientStart()
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 0x80000);
    // No one joins this thread, so it is created detached and its resources are released when it
    // returns.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&taskFTPClient, &attr, _FtpClientThread, nullptr) != 0)
        mt_printf("FTP client thread not started\r\n");
    pthread_attr_destroy(&attr);
    mt_printf("FTP Client Create!\r\n");
    return 1;
}
