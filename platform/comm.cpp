// Console lines: the serial port, the line-interface table and the TCP line functions.
#include "platform/comm.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/board_root.h"
#include "platform/vm_data.h"

COMM_SERIAL_DEV devSDC_0;
COMM_SERIAL_DEV devSDC_1;
COMM_LINE_IF* g_pLineFunc[COMM_LINE_IF_COUNT];

namespace {

// How long a write waits for room before the output is dropped. A terminal that holds CTS
// (or a console nobody reads) then costs one such wait, not one per character.
const int kWriteWaitMs = 20;

sem_t smComm;
bool g_commReady = false;

// Serialise opening, closing and use of each line-interface entry, so a line is never freed
// under a thread that is inside one of its functions. Static, so usable before the start.
pthread_mutex_t g_lineLock[COMM_LINE_IF_COUNT] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                                  PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                                  PTHREAD_MUTEX_INITIALIZER};

// Resets a serial record to "not open"; a descriptor of an earlier start is closed.
void comm_InitSerial(COMM_SERIAL_DEV* dev)
{
    pthread_mutex_lock(&dev->lock);
    if (dev->descriptor >= 0)
        close(dev->descriptor);
    dev->descriptor = -1;
    dev->flags = 0;
    dev->peeked = 0;
    dev->writeStalled = 0;
    dev->afterCR = 0;
    memset(&dev->saved, 0, sizeof dev->saved);
    memset(&dev->working, 0, sizeof dev->working);
    pthread_mutex_unlock(&dev->lock);
}

COMM_SERIAL_DEV* comm_serial(COMM_LINE_ID line)
{
    if (line == COMM_LINE_SERIAL0)
        return &devSDC_0;
    if (line == COMM_LINE_SERIAL1)
        return &devSDC_1;
    return nullptr;
}

} // namespace

// Entry index of a line interface; false when the line is not one of 2 to 6.
static bool comm_make_user_id(COMM_LINE_ID line, int* id)
{
    int i = line - COMM_LINE_IF_FIRST;
    if (i < 0 || i >= COMM_LINE_IF_COUNT)
        return false;
    *id = i;
    return true;
}

static pthread_once_t g_commSemOnce = PTHREAD_ONCE_INIT;
static void comm_SemCreate(void) { g_commReady = sem_init(&smComm, 0, 1) == 0; }
static int comm_MutexInit(void)
{
    pthread_once(&g_commSemOnce, comm_SemCreate);
    return g_commReady ? 0 : -1;
}
static void comm_MutexLock(void)
{
    comm_MutexInit();
    while (sem_wait(&smComm) != 0 && errno == EINTR) {
    }
}
static void comm_MutexUnlock(void) { sem_post(&smComm); }
static void* comm_malloc(size_t n) { return malloc(n); }
static void comm_free(void* p) { free(p); }

// ---- serial routines ------------------------------------------------------------------

// Input test: reads one byte ahead into the record when none is held. 1 when one is held.
static int tty_kbhit(COMM_SERIAL_DEV* dev)
{
    if (dev->descriptor < 0)
        return 0;
    pthread_mutex_lock(&dev->lock);
    // The console pump tests the line every few milliseconds: when nothing waits, the
    // zero-wait read below would find nothing either, so skip its two settings changes (a
    // failing test lets the read find out).
    // A caller that has just watched the line has told it quiet: that answer counts once.
    bool quiet = (dev->flags & COMM_SDC_QUIET) != 0;
    if (quiet)
        dev->flags &= static_cast<u8>(~COMM_SDC_QUIET);
    if (!quiet && !(dev->flags & COMM_SDC_PEEKED) && vm_DataReadable(dev->descriptor) != 0) {
        u8 c;
        dev->working.c_cc[VMIN] = 0;
        tcsetattr(dev->descriptor, TCSANOW, &dev->working);
        ssize_t r = read(dev->descriptor, &c, 1);
        dev->working.c_cc[VMIN] = 1;
        tcsetattr(dev->descriptor, TCSANOW, &dev->working);
        if (r == 1) {
            dev->peeked = c;
            dev->flags |= COMM_SDC_PEEKED;
        }
    }
    int held = (dev->flags & COMM_SDC_PEEKED) ? 1 : 0;
    pthread_mutex_unlock(&dev->lock);
    return held;
}

// Read: hands out the held character, else reads one without waiting.
// 1 with a character, 0 when none waits (a read error counts as none).
static int tty_readch(COMM_SERIAL_DEV* dev, u8* c)
{
    if (dev->descriptor < 0)
        return 0;
    int got = 0;
    pthread_mutex_lock(&dev->lock);
    if (dev->flags & COMM_SDC_PEEKED) {
        *c = dev->peeked;
        dev->flags &= static_cast<u8>(~COMM_SDC_PEEKED);
        got = 1;
    } else {
        ssize_t r;
        do {
            r = read(dev->descriptor, c, 1);
        } while (r < 0 && errno == EINTR);
        got = (r == 1) ? 1 : 0;
    }
    pthread_mutex_unlock(&dev->lock);
    return got;
}

// Writes n bytes; waits a little for room, then drops the rest. No lock: writers of the
// serial port never wait for each other.
static void tty_write(COMM_SERIAL_DEV* dev, const u8* buf, u32 n)
{
    int fd = dev->descriptor;
    if (fd < 0)
        return;
    u32 done = 0;
    while (done < n) {
        ssize_t r = write(fd, buf + done, n - done);
        if (r > 0) {
            done += static_cast<u32>(r);
            dev->writeStalled = 0;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !dev->writeStalled) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, kWriteWaitMs) > 0 && (p.revents & POLLOUT))
                continue;
            dev->writeStalled = 1;
        }
        return; // error, or still no room: the rest is dropped, as a serial line loses it
    }
}

static void tty_writech(COMM_SERIAL_DEV* dev, u8 c) { tty_write(dev, &c, 1); }

// ---- serial port ------------------------------------------------------------------------

void comm_console_termios(struct termios* t)
{
    memset(t, 0, sizeof *t);
    t->c_iflag = ICRNL | IXOFF;
    t->c_oflag = OPOST | ONLCR;
    t->c_cflag = B115200 | CS8 | CREAD | CLOCAL | CRTSCTS;
    t->c_lflag = 0;
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
    cfsetispeed(t, B115200);
    cfsetospeed(t, B115200);
}

int COMM_Initialize(int)
{
    comm_InitSerial(&devSDC_0);
    comm_InitSerial(&devSDC_1);

    std::string path = brd_path("/dev/ttyS0");
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        pthread_mutex_lock(&devSDC_0.lock);
        tcgetattr(fd, &devSDC_0.saved);
        comm_console_termios(&devSDC_0.working);
        tcflush(fd, TCIFLUSH);
        tcsetattr(fd, TCSANOW, &devSDC_0.working);
        devSDC_0.descriptor = fd;
        devSDC_0.opened.fetch_add(1);
        pthread_mutex_unlock(&devSDC_0.lock);
    }

    for (int i = 0; i < COMM_LINE_IF_COUNT; i++) {
        pthread_mutex_lock(&g_lineLock[i]);
        COMM_LINE_IF* old = g_pLineFunc[i];
        g_pLineFunc[i] = nullptr;
        pthread_mutex_unlock(&g_lineLock[i]);
        if (old) {
            comm_free(old->data);
            comm_free(old);
        }
    }
    comm_MutexInit();
    return 0;
}

// Sets or clears one of a serial line's flags under its lock; afterCR is forgotten when asked
// to. Nothing for a line that is not a serial port.
static void comm_serial_flag(COMM_LINE_ID line, u8 flag, bool set, bool forgetCR)
{
    COMM_SERIAL_DEV* dev = comm_serial(line);
    if (!dev)
        return;
    pthread_mutex_lock(&dev->lock);
    if (set)
        dev->flags |= flag;
    else
        dev->flags &= static_cast<u8>(~flag);
    if (forgetCR)
        dev->afterCR = 0;
    pthread_mutex_unlock(&dev->lock);
}

void COMM_Uart_OnOff(int port, int on)
{
    // The power-supply monitor had the port meanwhile: a CR it saw says nothing of the next key.
    comm_serial_flag(port, COMM_SDC_OFF, !on, true);
}

int COMM_Get_PsuChar(u8* c)
{
    int r = -1;
    pthread_mutex_lock(&devSDC_0.lock);
    if (tty_kbhit(&devSDC_0) && tty_readch(&devSDC_0, c))
        r = 1;
    pthread_mutex_unlock(&devSDC_0.lock);
    return r;
}

int COMM_Put_PsuChar(u8 c)
{
    tty_writech(&devSDC_0, c);
    return 0;
}

// ---- line table -------------------------------------------------------------------------

// Calls a user line's interface function fn (through call) under the line's lock; none when
// the line is no user line or has no such function.
template <typename Fn, typename Call>
static int comm_line_call(COMM_LINE_ID line, Fn COMM_LINE_IF::*fn, int none, Call call)
{
    int id;
    if (!comm_make_user_id(line, &id))
        return none;
    int r = none;
    pthread_mutex_lock(&g_lineLock[id]);
    COMM_LINE_IF* lf = g_pLineFunc[id];
    if (lf && lf->*fn)
        r = call(lf);
    pthread_mutex_unlock(&g_lineLock[id]);
    return r;
}

// True for the LF or NUL that completes a CR LF or CR NUL line end; notes a CR for the next.
static bool comm_line_end_rest(u8* afterCR, u8 c)
{
    bool rest = *afterCR && (c == '\n' || c == '\0');
    *afterCR = (c == '\r');
    return rest;
}

int COMM_Line_Descriptor(COMM_LINE_ID line)
{
    COMM_SERIAL_DEV* dev = comm_serial(line);
    return dev ? dev->descriptor.load() : -1;
}

u32 COMM_Line_Opened(COMM_LINE_ID line)
{
    COMM_SERIAL_DEV* dev = comm_serial(line);
    return dev ? dev->opened.load() : 0;
}

void COMM_Line_Quiet(COMM_LINE_ID line, int on) { comm_serial_flag(line, COMM_SDC_QUIET, on != 0, false); }

int COMM_Get_Char(COMM_LINE_ID line, u8* c)
{
    if (!c)
        return -1;
    if (COMM_SERIAL_DEV* dev = comm_serial(line)) {
        int r = -1;
        pthread_mutex_lock(&dev->lock);
        while (!(dev->flags & COMM_SDC_OFF) && tty_kbhit(dev) && tty_readch(dev, c)) {
            if (!comm_line_end_rest(&dev->afterCR, *c)) {
                r = 1;
                break;
            }
        }
        pthread_mutex_unlock(&dev->lock);
        return r;
    }
    return comm_line_call(line, &COMM_LINE_IF::recv_char, -1, [&](COMM_LINE_IF* lf) {
        int r;
        while ((r = lf->recv_char(c, lf->data)) == 1 && comm_line_end_rest(&lf->afterCR, *c)) {
        }
        return r;
    });
}

int COMM_Put_Char(COMM_LINE_ID line, u8 c)
{
    if (COMM_SERIAL_DEV* dev = comm_serial(line)) {
        if (!(dev->flags & COMM_SDC_OFF))
            tty_writech(dev, c);
        return 0;
    }
    return comm_line_call(line, &COMM_LINE_IF::send_char, COMM_ERR_NO_LINE,
                          [&](COMM_LINE_IF* lf) { return lf->send_char(c, lf->data); });
}

int COMM_Put_String(COMM_LINE_ID line, const u8* buf, u32 n)
{
    if (COMM_SERIAL_DEV* dev = comm_serial(line)) {
        if (buf && !(dev->flags & COMM_SDC_OFF))
            tty_write(dev, buf, n);
        return static_cast<int>(n);
    }
    if (!buf)
        return 0;
    return comm_line_call(line, &COMM_LINE_IF::send_packet, 0,
                          [&](COMM_LINE_IF* lf) { return lf->send_packet(buf, n, lf->data, lf); });
}

int COMM_Recv_Bytes(COMM_LINE_ID line)
{
    if (COMM_SERIAL_DEV* dev = comm_serial(line)) {
        if (dev->flags & COMM_SDC_OFF)
            return 0;
        return tty_kbhit(dev) ? 1 : -1;
    }
    return comm_line_call(line, &COMM_LINE_IF::check_rx_bytes, -1,
                          [&](COMM_LINE_IF* lf) { return lf->check_rx_bytes(lf->data, lf); });
}

COMM_LINE_IF* COMM_Open_Line_IF(COMM_LINE_ID line, COMM_RECV_CHAR recv_char, COMM_SEND_CHAR send_char,
                                COMM_RECV_PACKET recv_packet, COMM_SEND_PACKET send_packet,
                                COMM_CHECK_RX check_rx_bytes, COMM_CLOSE close_fn, const void* data, int dataLen)
{
    int id;
    if (!comm_make_user_id(line, &id) || dataLen < 0 || (dataLen > 0 && !data))
        return nullptr;
    COMM_LINE_IF* lf = static_cast<COMM_LINE_IF*>(comm_malloc(sizeof(COMM_LINE_IF)));
    if (!lf)
        return nullptr;
    void* copy = comm_malloc(dataLen > 0 ? static_cast<size_t>(dataLen) : 1);
    if (!copy) {
        comm_free(lf);
        return nullptr;
    }
    if (dataLen > 0)
        memcpy(copy, data, static_cast<size_t>(dataLen));
    lf->recv_char = recv_char;
    lf->send_char = send_char;
    lf->recv_packet = recv_packet;
    lf->send_packet = send_packet;
    lf->check_rx_bytes = check_rx_bytes;
    lf->close = close_fn;
    lf->data = copy;
    lf->txStalled = 0;
    lf->afterCR = 0;

    pthread_mutex_lock(&g_lineLock[id]);
    COMM_LINE_IF* old = g_pLineFunc[id];
    g_pLineFunc[id] = lf;
    pthread_mutex_unlock(&g_lineLock[id]);
    if (old) { // replaced: its memory goes, its connection is the caller's affair
        comm_free(old->data);
        comm_free(old);
    }
    return lf;
}

void COMM_Close_Line_IF(COMM_LINE_ID line)
{
    int id;
    if (!comm_make_user_id(line, &id))
        return;
    // Once out of the table under the lock, no other thread can be inside the line's
    // functions or reach it again; its close (a TCP line drains for up to 200 ms) then runs
    // without the lock, so printing and the pump are not held up meanwhile.
    pthread_mutex_lock(&g_lineLock[id]);
    COMM_LINE_IF* lf = g_pLineFunc[id];
    g_pLineFunc[id] = nullptr;
    pthread_mutex_unlock(&g_lineLock[id]);
    if (!lf)
        return;
    if (lf->close)
        lf->close(lf->data, lf);
    comm_free(lf->data);
    comm_free(lf);
}

int COMM_Get_Line_Free(void)
{
    int r = COMM_ERR_NO_FREE;
    comm_MutexLock();
    for (int i = 0; i < COMM_LINE_IF_COUNT; i++) {
        pthread_mutex_lock(&g_lineLock[i]);
        bool empty = g_pLineFunc[i] == nullptr;
        pthread_mutex_unlock(&g_lineLock[i]);
        if (empty) {
            r = i + COMM_LINE_IF_FIRST;
            break;
        }
    }
    comm_MutexUnlock();
    return r;
}

// ---- further line operations -------------------------------------------------------------

int COMM_Get_Char_Echo(COMM_LINE_ID line, u8* c, int crlf)
{
    int r = COMM_Get_Char(line, c);
    if (r == 1) {
        COMM_Put_Char(line, *c);
        if (crlf && *c == '\r')
            COMM_Put_Char(line, '\n');
    }
    return r;
}

int COMM_Get_String(COMM_LINE_ID line, u8* buf, u32 n)
{
    if (!buf)
        return 0;
    if (COMM_SERIAL_DEV* dev = comm_serial(line)) {
        u32 count = 0;
        pthread_mutex_lock(&dev->lock);
        if (!(dev->flags & COMM_SDC_OFF)) {
            while (count < n && tty_kbhit(dev) && tty_readch(dev, &buf[count]))
                count++;
        }
        pthread_mutex_unlock(&dev->lock);
        return static_cast<int>(count);
    }
    return comm_line_call(line, &COMM_LINE_IF::recv_packet, 0,
                          [&](COMM_LINE_IF* lf) { return lf->recv_packet(buf, n, lf->data, lf); });
}

int COMM_printf(COMM_LINE_ID line, const char* format, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, format);
    int len = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (len < 0)
        return 0;
    if (len > static_cast<int>(sizeof text) - 1)
        len = sizeof text - 1;
    const u8* p = reinterpret_cast<const u8*>(text);
    u32 n = static_cast<u32>(len);

    if (COMM_SERIAL_DEV* dev = comm_serial(line)) {
        if (!(dev->flags & COMM_SDC_OFF))
            tty_write(dev, p, n);
        return len;
    }
    int id;
    if (!comm_make_user_id(line, &id))
        return 0;
    pthread_mutex_lock(&g_lineLock[id]);
    COMM_LINE_IF* lf = g_pLineFunc[id];
    if (lf && lf->send_packet) {
        lf->send_packet(p, n, lf->data, lf);
    } else if (lf && lf->send_char) {
        for (u32 i = 0; i < n; i++)
            lf->send_char(p[i], lf->data);
    }
    pthread_mutex_unlock(&g_lineLock[id]);
    return len;
}

int COMM_Reset_Receiver(COMM_LINE_ID line)
{
    // Through the console read, so that nothing is taken from the power-supply monitor
    // while it has switched the console off.
    u8 c;
    while (COMM_Get_Char(line, &c) == 1) {
    }
    return 0;
}

int COMM_Get_Baud_Rate(COMM_LINE_ID) { return 0; }

int COMM_Set_Baud_Rate(COMM_LINE_ID line, int) { return comm_serial(line) ? 0 : COMM_ERR_NO_LINE; }

int COMM_Get_Parity(COMM_LINE_ID line) { return comm_serial(line) ? 0 : COMM_ERR_NO_LINE; }
int COMM_Get_Data_Bits(COMM_LINE_ID line) { return comm_serial(line) ? 0 : COMM_ERR_NO_LINE; }
int COMM_Get_Stop_Bits(COMM_LINE_ID line) { return comm_serial(line) ? 0 : COMM_ERR_NO_LINE; }
int COMM_Get_Flow_Control(COMM_LINE_ID line) { return comm_serial(line) ? 0 : COMM_ERR_NO_LINE; }

int COMM_Reset_Line_IF(COMM_LINE_ID line)
{
    int id;
    if (!comm_make_user_id(line, &id))
        return 0;
    pthread_mutex_lock(&g_lineLock[id]);
    g_pLineFunc[id] = nullptr;
    pthread_mutex_unlock(&g_lineLock[id]);
    return 1;
}

// ---- TCP line functions -----------------------------------------------------------------

static int ether_fd(void* data)
{
    int fd = -1;
    if (data)
        memcpy(&fd, data, sizeof fd);
    return fd;
}

// How long a block send waits for room in the socket. The pump writes whole console
// messages and must not lose their tails on a slow link; a client that stops reading costs
// one such wait, after which its output is dropped at once until a send goes through again.
static const int kSendWaitMs = 1000;

static int ether_send_all(int fd, const u8* buf, u32 n, u8* stalled)
{
    u32 done = 0;
    while (done < n) {
        int r = vm_DataSend(fd, buf + done, n - done, MSG_DONTWAIT);
        if (r > 0) {
            done += static_cast<u32>(r);
            if (stalled)
                *stalled = 0;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && stalled && !*stalled) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, kSendWaitMs) > 0 && (p.revents & POLLOUT))
                continue;
            *stalled = 1;
        }
        return done > 0 ? static_cast<int>(done) : -1;
    }
    return static_cast<int>(done);
}

int ETHER_Recv_Char(u8* c, void* data)
{
    int fd = ether_fd(data);
    ssize_t r = recv(fd, c, 1, MSG_DONTWAIT);
    if (r == 1)
        return 1;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    return -1; // error, or the peer closed its end (r == 0)
}

int ETHER_Send_Char(u8 c, void* data) { return ether_send_all(ether_fd(data), &c, 1, nullptr); }

int ETHER_Recv_Packet(u8* buf, u32 n, void* data, COMM_LINE_IF*)
{
    int fd = ether_fd(data);
    if (n == 0)
        return 0;
    ssize_t r = recv(fd, buf, n, MSG_DONTWAIT);
    if (r > 0)
        return static_cast<int>(r);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    return -1;
}

int ETHER_Send_Packet(const u8* buf, u32 n, void* data, COMM_LINE_IF* self)
{
    return ether_send_all(ether_fd(data), buf, n, self ? &self->txStalled : nullptr);
}

int ETHER_Check_Rx_Bytes(void* data, COMM_LINE_IF*)
{
    int fd = ether_fd(data);
    if (fd < 0)
        return -1;
    // poll rather than select: a descriptor number above FD_SETSIZE must not overrun a set.
    struct pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, 0);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    if (n == 0)
        return 0;
    if (p.revents & POLLNVAL)
        return -1;
    // Readable: data, or the end of the connection, which makes the line dead.
    u8 c;
    ssize_t r = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 1)
        return 1;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    return -1;
}

// A console client that is sent away usually still has input in flight (the line feed of
// its CR LF, keys typed ahead). Closing a socket with unread input makes the kernel answer
// with a reset, and the client then loses the goodbye text it had not read yet. So the
// sending side ends first (the text and the FIN go out), and input is read and dropped until
// the client closes too or, at the most, for a short while.
int ETHER_Close(void* data, COMM_LINE_IF*)
{
    int fd = ether_fd(data);
    if (shutdown(fd, SHUT_WR) == 0) {
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long spent = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
            if (spent >= 200)
                break;
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, (int)(200 - spent)) <= 0)
                break;
            u8 junk[256];
            ssize_t r = recv(fd, junk, sizeof junk, MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                break;
        }
    }
    return vm_DataCloseSocket(fd);
}
