// The board-device layer. With a board root set (VEXA_ROOT, brd_set_root) the devices are
// simboard's: each open device is one SOCK_SEQPACKET connection to its device server
// (board_dev_wire.h), one request and one reply per call. Without a root the calls are the
// board's own system calls.
#include "platform/board_dev.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/board_dev_wire.h"
#include "platform/board_root.h"

namespace {

// Descriptors handed out by brd_open under simboard. Calls on one descriptor are serialised
// (the layer 1 and layer 2 threads share a line device), since a reply must meet its request.
constexpr int kMaxFds = 4096;
struct Slot {
    std::atomic<bool> open{false};
    std::mutex lock;
    bool posted = false;       // the server takes calls without an answer
    bool inFlight = false;     // posted calls sent since the last answer
    void* pageMap = nullptr;   // the device's answer page, when it publishes one
    const u32* page = nullptr; // its slot in the page
    u32 generation = 0;        // the driver's generation when the device was opened
    u32* repeat = nullptr;     // the device's word of the repeat page, when it has one
    u32* toggle = nullptr;     // the device's words of the toggle page, when it has one
    const u32* done = nullptr; // posted calls of this descriptor the server carried out
    u32 postedSent = 0;        // posted calls sent on this descriptor
};
Slot g_slots[kMaxFds];

bool simulated() { return !brd_root().empty(); }

int connectServer()
{
    std::string path = brd_path(BRDW_SOCKET);
    sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(sa.sun_path, path.c_str(), path.size());
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    int sz = BRDW_SOCKBUF;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        int e = errno;
        close(s);
        // No server: the device node does not exist on this board.
        errno = (e == ECONNREFUSED || e == ENOENT) ? ENOENT : e;
        return -1;
    }
    return s;
}

// A reply as it arrived: the parts point into the calling thread's receive buffer and stay
// valid until its next request.
struct Reply {
    i32 result = 0;
    const u8* p1 = nullptr;
    size_t l1 = 0;
    const u8* p2 = nullptr;
    size_t l2 = 0;
    u32 aux = 0;
    int passedFd = -1;
};

// One receive buffer per thread, made once: a reply can carry a whole flash sector, and
// making (and clearing) that room for every call cost more than the call itself.
u8* replyBuffer()
{
    static thread_local std::vector<u8> buf(BRDW_REP_HDR + BRDW_MAX_DATA);
    return buf.data();
}

int sendRequest(int s, u8 op, u8 flags, u32 a, u32 b, u32 c, const void* d1, size_t l1, const void* d2, size_t l2,
                int passFd)
{
    if (l1 + l2 > BRDW_MAX_DATA) {
        errno = EINVAL;
        return -1;
    }
    u8 hdr[BRDW_REQ_HDR] = {};
    hdr[0] = op;
    hdr[1] = flags;
    brdw_put32(&hdr[4], a);
    brdw_put32(&hdr[8], b);
    brdw_put32(&hdr[12], c);
    brdw_put32(&hdr[16], (u32)l1);
    brdw_put32(&hdr[20], (u32)l2);
    iovec iov[3] = {{hdr, sizeof hdr}, {const_cast<void*>(d1), l1}, {const_cast<void*>(d2), l2}};
    if (!brdw_sendv(s, iov, 3, passFd)) {
        errno = EIO;
        return -1;
    }
    return 0;
}

// One request, one reply. Returns 0, or -1 with errno EIO when the connection failed.
int transact(int s, u8 op, u32 a, u32 b, u32 c, const void* d1, size_t l1, const void* d2, size_t l2, Reply& rep,
             int passFd = -1)
{
    if (sendRequest(s, op, 0, a, b, c, d1, l1, d2, l2, passFd) < 0)
        return -1;

    u8* in = replyBuffer();
    iovec iov{in, BRDW_REP_HDR + BRDW_MAX_DATA};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    msghdr mh;
    std::memset(&mh, 0, sizeof mh);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    ssize_t n;
    do {
        n = recvmsg(s, &mh, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); n > 0 && cm; cm = CMSG_NXTHDR(&mh, cm)) {
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS)
            std::memcpy(&rep.passedFd, CMSG_DATA(cm), sizeof(int));
    }
    if (n < (ssize_t)BRDW_REP_HDR || (mh.msg_flags & MSG_TRUNC)) {
        if (rep.passedFd >= 0)
            close(rep.passedFd);
        rep.passedFd = -1;
        errno = EIO;
        return -1;
    }
    rep.result = (i32)brdw_get32(&in[0]);
    u32 r1 = brdw_get32(&in[4]);
    u32 r2 = brdw_get32(&in[8]);
    rep.aux = brdw_get32(&in[12]);
    if ((size_t)r1 + r2 > (size_t)n - BRDW_REP_HDR) {
        if (rep.passedFd >= 0)
            close(rep.passedFd);
        rep.passedFd = -1;
        errno = EIO;
        return -1;
    }
    rep.p1 = in + BRDW_REP_HDR;
    rep.l1 = r1;
    rep.p2 = in + BRDW_REP_HDR + r1;
    rep.l2 = r2;
    return 0;
}

u32 pageWord(const u32* w) { return __atomic_load_n(w, __ATOMIC_RELAXED); }

// A read answered from the device's answer page: true when the page holds a ready answer
// for this count, written by a driver of the generation the device was opened on, read
// whole between two equal sequence values. The answer is what the driver would have
// copied; such a read changes nothing on the device, so not asking is the same as asking.
bool pageAnswer(const Slot& sl, size_t count, void* buf, size_t bufSize, size_t* filled)
{
    const u32* slot = sl.page;
    // A posted call not yet carried out may change what the page will say.
    if (!slot || sl.inFlight || count > 0xFFFF)
        return false;
    u32 seq = __atomic_load_n(&slot[0], __ATOMIC_ACQUIRE);
    if ((seq & 1u) || pageWord(&slot[1]) != sl.generation)
        return false;
    u32 answer = 0, len = 0;
    bool found = false;
    for (u32 i = 0; i < BRDW_PAGE_ENTRIES && !found; i++) {
        u32 e = pageWord(&slot[2 + 2 * i]);
        if ((e & 0xFFFFu) == count && (e & BRDW_PAGE_READY)) {
            len = (e >> 24) & 3u;
            answer = pageWord(&slot[3 + 2 * i]);
            found = true;
        }
    }
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (!found || __atomic_load_n(&slot[0], __ATOMIC_RELAXED) != seq)
        return false;
    u8 bytes[3] = {(u8)answer, (u8)(answer >> 8), (u8)(answer >> 16)};
    size_t n = len < bufSize ? len : bufSize;
    if (n)
        std::memcpy(buf, bytes, n);
    if (filled)
        *filled = n;
    return true;
}

void releaseSlot(Slot& sl)
{
    if (sl.pageMap)
        munmap(sl.pageMap, BRDW_PAGE_BYTES);
    sl.pageMap = nullptr;
    sl.page = nullptr;
    sl.generation = 0;
    sl.posted = false;
    sl.repeat = nullptr;
    sl.toggle = nullptr;
    sl.done = nullptr;
    sl.postedSent = 0;
}

// Maps the answer page an OPEN reply passed; a device without one is simply always asked.
void takePage(Slot& sl, int fd, u32 aux)
{
    u32 offset = aux >> 16;
    bool answers = (aux & BRDW_OPEN_PAGE) != 0;
    bool repeats = !answers && (aux & BRDW_OPEN_REPEAT) != 0;
    bool toggles = !answers && !repeats && (aux & BRDW_OPEN_TOGGLE) != 0;
    bool counts = repeats || toggles; // pages the writers count in, with a word per descriptor
    if (fd < 0 || !(answers || counts) || offset % BRDW_PAGE_SLOT || offset + BRDW_PAGE_SLOT > BRDW_PAGE_BYTES ||
        (counts && offset == 0))
        return;
    void* p = mmap(nullptr, BRDW_PAGE_BYTES, counts ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return;
    sl.pageMap = p;
    if (counts) {
        (repeats ? sl.repeat : sl.toggle) = static_cast<u32*>(p);
        sl.done = static_cast<const u32*>(p) + offset / 4;
        sl.postedSent = __atomic_load_n(sl.done, __ATOMIC_ACQUIRE);
        return;
    }
    sl.page = static_cast<const u32*>(p) + offset / 4;
    sl.generation = pageWord(&sl.page[1]);
}

// A one-byte write of the byte the device already shows, counted in its repeat page instead
// of being sent: only once every posted call of this descriptor has been carried out, so
// the device's word is not older than a write in flight; the compare-and-swap keeps the
// repeat in its place among the writes of every other descriptor.
bool countRepeat(Slot& sl, u8 byte)
{
    if (!sl.repeat || __atomic_load_n(sl.done, __ATOMIC_ACQUIRE) != sl.postedSent)
        return false;
    u32 w = __atomic_load_n(sl.repeat, __ATOMIC_ACQUIRE);
    for (;;) {
        if (!(w & BRDW_REPEAT_KNOWN) || (w & 0xFFu) != byte || (w >> 12) >= BRDW_REPEAT_MAX)
            return false;
        if (__atomic_compare_exchange_n(sl.repeat, &w, w + BRDW_REPEAT_ONE, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE))
            return true;
    }
}

u32 monoMs32()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (u32)((u64)t.tv_sec * 1000u + (u64)t.tv_nsec / 1000000u);
}

// A request that drives the device's line to the other level, counted in its toggle page
// instead of being sent, under the same condition as a repeat: its time first, then the
// change (a request that finds the line already at its level is sent as it is).
bool countToggle(Slot& sl, u32 request)
{
    u32* page = sl.toggle;
    if (!page || __atomic_load_n(sl.done, __ATOMIC_ACQUIRE) != sl.postedSent)
        return false;
    u32 low = pageWord(&page[2]), high = pageWord(&page[3]);
    if (low == high || (request != low && request != high))
        return false;
    u32 level = request == high ? 1u : 0u;
    u32 w = __atomic_load_n(&page[0], __ATOMIC_ACQUIRE);
    for (;;) {
        if (!(w & BRDW_TOGGLE_KNOWN) || (w & 1u) == level || (w >> 12) >= BRDW_TOGGLE_MAX)
            return false;
        __atomic_store_n(&page[1], monoMs32(), __ATOMIC_RELEASE);
        if (__atomic_compare_exchange_n(&page[0], &w, (w ^ 1u) + BRDW_TOGGLE_ONE, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_ACQUIRE))
            return true;
    }
}

int driverResult(i32 r)
{
    if (r < 0) {
        errno = -r;
        return -1;
    }
    return r;
}

Slot* slotOf(int fd)
{
    if (fd < 0 || fd >= kMaxFds || !g_slots[fd].open.load()) {
        errno = EBADF;
        return nullptr;
    }
    return &g_slots[fd];
}

// Copies a reply part back into the caller's buffer, never more than its size.
void copyBack(const u8* part, size_t len, void* dst, size_t cap)
{
    if (dst && cap && len)
        std::memcpy(dst, part, len < cap ? len : cap);
}

// One request on an open device's connection, under the device's lock (one request at a
// time on a connection). 0, or -1 with errno.
int deviceTransact(int fd, u8 op, u32 a, u32 b, const void* d1, size_t l1, const void* d2, size_t l2, Reply& rep,
                   int passFd = -1)
{
    Slot* sl = slotOf(fd);
    if (!sl)
        return -1;
    std::lock_guard<std::mutex> g(sl->lock);
    int rc = transact(fd, op, a, b, 0, d1, l1, d2, l2, rep, passFd);
    sl->inFlight = false; // an answer comes after everything sent before its request
    return rc;
}

// An ioctl with a record (and the buffer it refers to) that the driver may rewrite.
int recordIoctl(int fd, u8 op, unsigned long request, void* rec, size_t recLen, void* extra, size_t extraLen,
                int passFd)
{
    Reply rep;
    if (deviceTransact(fd, op, (u32)request, 0, rec, recLen, extra, extraLen, rep, passFd) < 0)
        return -1;
    copyBack(rep.p1, rep.l1, rec, recLen);
    copyBack(rep.p2, rep.l2, extra, extraLen);
    return driverResult(rep.result);
}

int ethRequest(unsigned long request, void* ifr, size_t ifrLen, void* extra, size_t extraLen)
{
    if (!ifr || ifrLen < 16) {
        errno = EINVAL;
        return -1;
    }
    int s = connectServer();
    if (s < 0) {
        errno = ENODEV;
        return -1;
    }
    Reply rep;
    int rc = transact(s, BRDW_OP_ETH, (u32)request, 0, 0, ifr, ifrLen, extra, extra ? extraLen : 0, rep);
    close(s);
    if (rc < 0)
        return -1;
    copyBack(rep.p1, rep.l1, ifr, ifrLen);
    copyBack(rep.p2, rep.l2, extra, extraLen);
    return driverResult(rep.result);
}

} // namespace

int brd_open(const char* boardPath, int flags)
{
    if (!boardPath || !*boardPath) {
        errno = EINVAL;
        return -1;
    }
    if (!simulated())
        return open(boardPath, flags | O_CLOEXEC);
    int s = connectServer();
    if (s < 0)
        return -1;
    if (s >= kMaxFds) {
        close(s);
        errno = EMFILE;
        return -1;
    }
    Reply rep;
    if (transact(s, BRDW_OP_OPEN, (u32)flags, 0, 0, boardPath, std::strlen(boardPath), nullptr, 0, rep) < 0) {
        close(s);
        return -1;
    }
    if (rep.result < 0) {
        if (rep.passedFd >= 0)
            close(rep.passedFd);
        close(s);
        errno = -rep.result;
        return -1;
    }
    Slot& sl = g_slots[s];
    {
        std::lock_guard<std::mutex> g(sl.lock);
        releaseSlot(sl);
        sl.posted = (rep.aux & BRDW_OPEN_POSTED) != 0;
        takePage(sl, rep.passedFd, rep.aux);
    }
    if (rep.passedFd >= 0)
        close(rep.passedFd);
    sl.open.store(true);
    return s;
}

int brd_close(int fd)
{
    if (!simulated())
        return close(fd);
    Slot* sl = slotOf(fd);
    if (!sl)
        return -1;
    Reply rep;
    int rc;
    {
        std::lock_guard<std::mutex> g(sl->lock);
        rc = transact(fd, BRDW_OP_CLOSE, 0, 0, 0, nullptr, 0, nullptr, 0, rep);
        sl->open.store(false);
        releaseSlot(*sl);
        close(fd);
    }
    if (rc < 0)
        return -1;
    return driverResult(rep.result);
}

int brd_read(int fd, void* buf, size_t bufSize, size_t count, size_t* filled)
{
    if (filled)
        *filled = 0;
    if (!buf && bufSize) {
        errno = EINVAL;
        return -1;
    }
    if (!simulated()) {
        // The count is the driver's command; the caller's buffer holds its answer. How far
        // the driver wrote is not told on the board: the whole buffer counts.
        ssize_t n = read(fd, buf, count);
        if (n < 0)
            return -1;
        if (filled)
            *filled = bufSize;
        return (int)n;
    }
    if (bufSize > BRDW_MAX_DATA)
        bufSize = BRDW_MAX_DATA;
    Slot* sl = slotOf(fd);
    if (!sl)
        return -1;
    std::lock_guard<std::mutex> g(sl->lock);
    if (pageAnswer(*sl, count, buf, bufSize, filled))
        return 0;
    Reply rep;
    // The driver sees the caller's buffer as it is (the GPIO read looks at its first bytes).
    int rc = transact(fd, BRDW_OP_READ, (u32)count, (u32)bufSize, 0, buf, bufSize, nullptr, 0, rep);
    sl->inFlight = false;
    if (rc < 0)
        return -1;
    copyBack(rep.p1, rep.l1, buf, bufSize);
    if (filled)
        *filled = rep.l1 < bufSize ? rep.l1 : bufSize;
    return driverResult(rep.result);
}

int brd_write(int fd, const void* buf, size_t dataLen, size_t count)
{
    if (!buf && dataLen) {
        errno = EINVAL;
        return -1;
    }
    if (!simulated()) {
        ssize_t n = write(fd, buf, count);
        return n < 0 ? -1 : (int)n;
    }
    // Data longer than one message is refused (EINVAL) before anything is sent.
    Reply rep;
    if (deviceTransact(fd, BRDW_OP_WRITE, (u32)count, 0, buf, dataLen, nullptr, 0, rep) < 0)
        return -1;
    return driverResult(rep.result);
}

// A call whose answer the caller does not look at: sent without waiting when the server
// takes posted calls (they stay in order with every other call on the descriptor),
// otherwise made as usual.
static int postedCall(int fd, u8 op, u32 a, u32 b, const void* d1, size_t l1)
{
    Slot* sl = slotOf(fd);
    if (!sl)
        return -1;
    std::lock_guard<std::mutex> g(sl->lock);
    if (op == BRDW_OP_WRITE && a == 1 && l1 == 1 && countRepeat(*sl, *static_cast<const u8*>(d1)))
        return 0;
    if (op == BRDW_OP_IOCTL && countToggle(*sl, a))
        return 0;
    if (sl->posted) {
        sl->inFlight = true;
        if (sendRequest(fd, op, BRDW_REQ_POSTED, a, b, 0, d1, l1, nullptr, 0, -1) < 0)
            return -1;
        sl->postedSent++;
        return 0;
    }
    Reply rep;
    if (transact(fd, op, a, b, 0, d1, l1, nullptr, 0, rep) < 0)
        return -1;
    return driverResult(rep.result) < 0 ? -1 : 0;
}

int brd_write_posted(int fd, const void* buf, size_t dataLen, size_t count)
{
    if (!buf && dataLen) {
        errno = EINVAL;
        return -1;
    }
    if (!simulated())
        return write(fd, buf, count) < 0 ? -1 : 0;
    return postedCall(fd, BRDW_OP_WRITE, (u32)count, 0, buf, dataLen);
}

int brd_ioctl_posted(int fd, unsigned long request, unsigned long arg)
{
    if (!simulated())
        return ioctl(fd, request, arg) < 0 ? -1 : 0;
    return postedCall(fd, BRDW_OP_IOCTL, (u32)request, (u32)arg, nullptr, 0);
}

int brd_flush(int fd)
{
    if (!simulated())
        return 0;
    Slot* sl = slotOf(fd);
    if (!sl)
        return -1;
    std::lock_guard<std::mutex> g(sl->lock);
    if (!sl->posted)
        return 0;
    Reply rep;
    int rc = transact(fd, BRDW_OP_SYNC, 0, 0, 0, nullptr, 0, nullptr, 0, rep);
    sl->inFlight = false;
    if (rc < 0)
        return -1;
    return driverResult(rep.result) < 0 ? -1 : 0;
}

int brd_ioctl(int fd, unsigned long request, unsigned long arg)
{
    if (!simulated())
        return ioctl(fd, request, arg);
    Reply rep;
    if (deviceTransact(fd, BRDW_OP_IOCTL, (u32)request, (u32)arg, nullptr, 0, nullptr, 0, rep) < 0)
        return -1;
    return driverResult(rep.result);
}

int brd_ioctl_rec(int fd, unsigned long request, void* rec, size_t recLen, void* extra, size_t extraLen)
{
    if ((!rec && recLen) || (!extra && extraLen)) {
        errno = EINVAL;
        return -1;
    }
    if (!simulated())
        return ioctl(fd, request, rec);
    return recordIoctl(fd, BRDW_OP_IOCTL_REC, request, rec, recLen, extra, extraLen, -1);
}

int brd_ioctl_sock(int fd, unsigned long request, int sock, void* rec, size_t recLen)
{
    if ((!rec && recLen) || sock < 0) {
        errno = EINVAL;
        return -1;
    }
    if (!simulated())
        return ioctl(fd, request, rec);
    return recordIoctl(fd, BRDW_OP_IOCTL_SOCK, request, rec, recLen, nullptr, 0, sock);
}

int brd_eth_ioctl(unsigned long request, void* ifr, size_t ifrLen, void* extra, size_t extraLen)
{
    if (!simulated()) {
        // The gateway request is made on an IPv4 socket, the others on a packet socket.
        int s = request == 0x8939 ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)
                                  : socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return -1;
        int rc = ioctl(s, request, ifr);
        int e = errno;
        close(s);
        errno = e;
        return rc;
    }
    return ethRequest(request, ifr, ifrLen, extra, extraLen);
}

int brd_eth_ioctl_on(int sock, unsigned long request, void* ifr, size_t ifrLen, void* extra, size_t extraLen)
{
    if (!simulated())
        return ioctl(sock, request, ifr);
    return ethRequest(request, ifr, ifrLen, extra, extraLen);
}

void* brd_mmap_phys(int fd, u32 phys, size_t length, int prot)
{
    if (length == 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (!simulated()) {
        void* p = mmap(nullptr, length, prot, MAP_SHARED, fd, (off_t)phys);
        return p == MAP_FAILED ? nullptr : p;
    }
    Slot* sl = slotOf(fd);
    if (!sl)
        return nullptr;
    Reply rep;
    {
        std::lock_guard<std::mutex> g(sl->lock);
        if (transact(fd, BRDW_OP_MMAP, phys, (u32)length, (u32)prot, nullptr, 0, nullptr, 0, rep) < 0)
            return nullptr;
    }
    if (rep.result < 0 || rep.passedFd < 0) {
        if (rep.passedFd >= 0)
            close(rep.passedFd);
        errno = rep.result < 0 ? -rep.result : EIO;
        return nullptr;
    }
    void* p = mmap(nullptr, length, prot, MAP_SHARED, rep.passedFd, (off_t)rep.aux);
    int e = errno;
    close(rep.passedFd);
    if (p == MAP_FAILED) {
        errno = e;
        return nullptr;
    }
    return p;
}

int brd_munmap_phys(void* addr, size_t length) { return munmap(addr, length); }

int brd_dev_connect() { return connectServer(); }
