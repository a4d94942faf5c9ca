// The DSPE Ethernet adapter: socket address and registration, the command buffers of both
// directions, the MAC table and the receive thread.
#include "vdsp/teth.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/board_dsp_sock.h"
#include "vdsp/ut_log.h"

int iSockFd_g = -1;
BOOL startedEncaps = 0;
volatile BOOL bStartedCbThread_g = 0;
UtThread pstCbThread_g = nullptr;
GtlReadCb gtl_read_cb = nullptr;
TethMacNode* apstEthTable[TETH_MAC_BUCKETS];

namespace {

// Fields of the socket address.
constexpr size_t SA_FAMILY = 0, SA_PROTO = 2, SA_IFINDEX = 4, SA_DST = 8, SA_SRC = 14, SA_KIND = 20, SA_CHANNEL = 22;
constexpr u8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr u8 kClassBootLoader = 4;
constexpr u8 kTypeMassAssign = 0x1B;
constexpr int kWaitMs = 3000;
// For this long after a command went out the receive thread looks for the socket's next
// message without sleeping: the DSP answers within tens of microseconds, and a request made
// at once after the previous answer then finds this thread awake (a sleeping thread's wake
// costs as much as the answer itself).
constexpr u32 kAnswerLookUs = 200;

// When the last command went out, in microseconds of the monotonic clock (its low 32 bits:
// a board of 32 bits has no lock-free 64-bit atomics, and only differences of a few hundred
// microseconds are looked at).
std::atomic<u32> g_lastWriteUs{0};
// True while the receive thread sleeps in its long wait. A command sent then wakes it through
// g_kickFd, so that its wake runs while the DSP works on the command rather than after the
// answer arrived; made once and kept for the program's life.
std::atomic<bool> g_asleep{false};
std::atomic<int> g_kickFd{-1};

// Host-order 16- and 32-bit fields (the board and its DSP share little-endian order).
void putHost16(u8* p, u16 v) { std::memcpy(p, &v, 2); }
u16 getHost16(const u8* p)
{
    u16 v;
    std::memcpy(&v, p, 2);
    return v;
}
void putHost32(u8* p, u32 v) { std::memcpy(p, &v, 4); }

i32 refuse(const char* why)
{
    UT_ErrorLog(UT_MOD_TRANSPORT, "TETH_Write : %s\n", why);
    return TETH_ERR_NULL;
}

i32 drop(const char* line)
{
    UT_ErrorLog(UT_MOD_TRANSPORT, "%s", line);
    return -1;
}

} // namespace

u32 TETH_MacBucket(const u8 mac[6]) { return (((u32)mac[2] * 256u + mac[3]) ^ ((u32)mac[4] * 256u + mac[5])) & 0x3FFu; }

i32 add_eth_deviceId(const u8 mac[6], u32 deviceId)
{
    u32 b = TETH_MacBucket(mac);
    TethMacNode** link = &apstEthTable[b];
    for (; *link; link = &(*link)->next)
        if (std::memcmp((*link)->mac, mac, 6) == 0)
            return 0; // the first device with this MAC keeps it
    TethMacNode* n = static_cast<TethMacNode*>(calloc(1, sizeof(TethMacNode)));
    if (!n)
        return TETH_ERR_NO_MEMORY;
    std::memcpy(n->mac, mac, 6);
    n->deviceId = deviceId;
    *link = n;
    return 0;
}

i32 eth_deviceId_lookup(const u8 mac[6], u32* deviceId)
{
    for (TethMacNode* n = apstEthTable[TETH_MacBucket(mac)]; n; n = n->next) {
        if (std::memcmp(n->mac, mac, 6) == 0) {
            if (deviceId)
                *deviceId = n->deviceId;
            return 0;
        }
    }
    return TETH_ERR_LOOKUP;
}

void rem_all_devices()
{
    for (u32 b = 0; b < TETH_MAC_BUCKETS; b++) {
        TethMacNode* n = apstEthTable[b];
        while (n) {
            TethMacNode* next = n->next;
            free(n);
            n = next;
        }
        apstEthTable[b] = nullptr;
    }
}

void TETH_PrintDspeMsg(const u8* buf)
{
    if (!buf || aucSeverity_g[UT_MOD_TRANSPORT] >= 2)
        return;
    UT_VxLog(UT_MOD_TRANSPORT, 1, "Index:%02x Length:%02x\n", buf[0], buf[1]);
    UT_VxLog(UT_MOD_TRANSPORT, 1, "cmdclass:%02x cmdtype:%02x\n", buf[2], buf[3]);
    UT_VxLog(UT_MOD_TRANSPORT, 1, "fcode:%04x\n", getHost16(buf + 4));
}

void print_devinfo(const GtlDspeItfInfo* info)
{
    if (!info) {
        UT_LOG(UT_MOD_TRANSPORT, 2, "Device Info is NULL\n");
        return;
    }
    UT_LOG(UT_MOD_TRANSPORT, 2, "Device Info: \n");
    UT_LOG(UT_MOD_TRANSPORT, 2, "Device MAC: ");
    for (int i = 0; i < 5; i++)
        UT_LOG(UT_MOD_TRANSPORT, 2, "%x:", info->deviceMac[i]);
    UT_LOG(UT_MOD_TRANSPORT, 2, "%x\n", info->deviceMac[5]);
    UT_LOG(UT_MOD_TRANSPORT, 2, "is Ack required: %x\n", info->ackRequired);
}

i32 TETH_GetInterfaceMac(const char* ifName, u8 mac[6]) { return brd_if_hwaddr(ifName, mac) == 0 ? 0 : -1; }

i32 TETH_BuildBuffers(const GtlMsg* msg, u8 addr[TETH_ADDR_LEN], u8 (*bufs)[TETH_BUF_SIZE])
{
    if (!msg || !msg->fifo)
        return refuse("GTL Message is NULL ");
    const u8* f = msg->fifo;
    const u32 size = msg->fifoSize;
    u32 n = 0;
    if (msg->flags & GTL_MSG_HOST_ORDER) {
        u32 off = 0;
        for (;;) {
            if (n > 0 && (off >= size || f[off] == 0 || off + f[off] > size))
                break;
            if (n == TETH_MAX_BUFS)
                return refuse("more than 11 commands in one message");
            u32 len = off < size ? f[off] : 0;
            // Every command carries at least its header (length, index, type, class, code).
            if (len < 6 || size - off < 6)
                return refuse("command shorter than its header");
            u32 rounded = (len + 3u) & ~3u;
            u8* b = bufs[n];
            std::memset(b, 0, TETH_BUF_SIZE);
            b[0] = f[off + 1];
            b[1] = (u8)len;
            b[2] = f[off + 3];
            b[3] = f[off + 2];
            b[4] = f[off + 4];
            b[5] = f[off + 5];
            putHost16(b + 6, (u16)((rounded - 6) / 2));
            // The words are read no further than the fifo goes; the rest stays zero.
            u32 avail = size - off - 6;
            u32 take = rounded - 6 < avail ? rounded - 6 : avail;
            std::memcpy(b + 8, f + off + 6, take);
            TETH_PrintDspeMsg(b);
            off += rounded;
            n++;
        }
    } else {
        if (size < 6)
            return refuse("command shorter than its header");
        u32 words = (size - 6) / 2;
        if (8 + 2 * words > TETH_BUF_SIZE)
            return refuse("boot-loader command longer than one buffer");
        u8* b = bufs[0];
        std::memset(b, 0, TETH_BUF_SIZE);
        b[0] = f[0];
        b[1] = 0;
        b[2] = f[2];
        b[3] = f[3];
        b[4] = f[4];
        b[5] = f[5];
        putHost16(b + 6, (u16)words);
        for (u32 i = 0; i < words; i++) {
            u16 w = getHost16(f + 6 + 2 * i);
            b[8 + 2 * i] = (u8)(w >> 8);
            b[9 + 2 * i] = (u8)w;
        }
        if (f[3] == kTypeMassAssign) {
            std::memcpy(addr + SA_DST, kBroadcast, 6);
            UT_LOG(UT_MOD_TRANSPORT, 2, "Mass Assign Command \n");
        }
        n = 1;
    }
    putHost16(addr + SA_CHANNEL, msg->channel);
    return (i32)n;
}

void TETH_FreeMsg(GtlMsg* msg)
{
    if (!msg)
        return;
    free(msg->fifo);
    free(msg);
}

i32 TETH_ParseReceived(const u8 addr[TETH_ADDR_LEN], const u8 (*bufs)[TETH_BUF_SIZE], i32 count, u32* deviceId,
                       GtlMsg** out)
{
    *out = nullptr;
    if (count <= 0)
        return -1;
    if (count > TETH_MAX_BUFS)
        return drop("TETH_RcvHandler : Too many commands in one message \n");
    u32 dev = 0;
    if (eth_deviceId_lookup(addr + SA_SRC, &dev) != 0)
        return drop("TETH_RcvHandler : Unable to lookup device MAC \n");
    const u8 cls0 = bufs[0][2];
    u32 size = 0;
    if (cls0 == kClassBootLoader) {
        size = 6 + 2u * getHost16(bufs[0] + 6);
    } else {
        for (i32 i = 0; i < count; i++)
            size += bufs[i][1] + bufs[i][1] % 4u;
        if (count > 1)
            size += 4; // the closing zero word
    }
    u16 flags;
    switch (getHost16(addr + SA_KIND)) {
    case 1:
        flags = cls0 == kClassBootLoader ? GTL_MSG_VALID : (GTL_MSG_VALID | GTL_MSG_HOST_ORDER);
        if (cls0 != kClassBootLoader)
            TETH_PrintDspeMsg(bufs[0]);
        break;
    case 2:
        flags = GTL_MSG_HOST_ORDER;
        break;
    case 3:
        flags = 0;
        break;
    default:
        return drop("Invalid Message from MSP\n");
    }
    GtlMsg* m = static_cast<GtlMsg*>(calloc(1, sizeof(GtlMsg)));
    u8* fifo = m ? static_cast<u8*>(calloc(size ? size : 1, 1)) : nullptr;
    if (!fifo) {
        free(m);
        return drop("TETH_RcvHandler : Memory is Not avilable \n");
    }
    m->fifo = fifo;
    u32 off = 0;
    for (i32 i = 0; i < count; i++) {
        const u8* b = bufs[i];
        u32 len = b[1];
        u32 words = getHost16(b + 6);
        // Each command's words stay within its own slot of the fifo (sized from the length
        // bytes), whatever word count the DSP wrote.
        u32 slot = (i == 0 && cls0 == kClassBootLoader) ? size : len + len % 4u;
        if (slot < 6 || off + slot > size || 2 * words > slot - 6 || 8 + 2 * words > TETH_BUF_SIZE) {
            TETH_FreeMsg(m);
            return drop("TETH_RcvHandler : Message does not fit its length \n");
        }
        u8* c = fifo + off;
        if (flags & GTL_MSG_HOST_ORDER) {
            c[0] = b[1];
            c[1] = b[0];
            c[2] = b[3];
            c[3] = b[2];
        } else {
            std::memcpy(c, b, 4);
        }
        c[4] = b[4];
        c[5] = b[5];
        std::memcpy(c + 6, b + 8, 2 * words);
        off += len + len % 4u;
    }
    m->flags = flags;
    m->length = (u16)size;
    m->fifoSize = size;
    m->channel = getHost16(addr + SA_CHANNEL);
    *deviceId = dev;
    *out = m;
    return 0;
}

namespace {

// One receive; the receive call's result (0 at the end of the socket).
ssize_t receiveOne(int sock)
{
    static thread_local u8 bufs[TETH_MAX_BUFS][TETH_BUF_SIZE];
    u8 addr[TETH_ADDR_LEN] = {};
    iovec iov[TETH_MAX_BUFS];
    for (int i = 0; i < TETH_MAX_BUFS; i++)
        iov[i] = {bufs[i], TETH_BUF_SIZE};
    u32 count = 0;
    msghdr mh;
    std::memset(&mh, 0, sizeof mh);
    mh.msg_name = addr;
    mh.msg_namelen = sizeof addr;
    mh.msg_iov = iov;
    mh.msg_iovlen = TETH_MAX_BUFS;
    // The family writes the number of buffers into the word the control pointer names.
    mh.msg_control = &count;
    mh.msg_controllen = 0;
    ssize_t n = brd_dsp_recvmsg(sock, &mh, MSG_TRUNC);
    if (n <= 0 || (i32)count <= 0)
        return n;
    u32 dev = 0;
    GtlMsg* m = nullptr;
    if (TETH_ParseReceived(addr, bufs, (i32)count, &dev, &m) != 0)
        return n;
    if (aucSeverity_g[UT_MOD_TRANSPORT] < 2) {
        UT_VxLog(UT_MOD_TRANSPORT, 1, "TETH_RcvHandler : Rcv Messge:\n");
        printMessage(m);
    }
    GtlReadCb cb = gtl_read_cb;
    if (cb)
        cb(dev, m);
    TETH_FreeMsg(m);
    return n;
}

bool commandRecent() { return (u32)UT_MonotonicUs() - g_lastWriteUs.load() < kAnswerLookUs; }

// True when the socket became readable within the wait. Shortly after a command went out
// the socket is looked at without sleeping; on one processor the DSP's answer cannot arrive
// while we look, so the wait sleeps at once there (and no command wakes it early).
bool awaitReadable(int sock)
{
    if (!UT_ManyCpus())
        return brd_dsp_wait(sock, kWaitMs) > 0;
    while (commandRecent() && bStartedCbThread_g == 1) {
        if (brd_dsp_wait(sock, 0) != 0)
            return true; // readable, or the socket failed: the receive says which
    }
    int kick = g_kickFd.load();
    if (kick < 0)
        return brd_dsp_wait(sock, kWaitMs) > 0;
    // A command sent as we stop looking either finds us asleep (and wakes us) or is seen
    // here: the sleep never misses the look at its answer.
    g_asleep.store(true);
    if (commandRecent()) {
        g_asleep.store(false);
        return false;
    }
    pollfd p[2] = {{sock, POLLIN, 0}, {kick, POLLIN, 0}};
    int r;
    do {
        r = poll(p, 2, kWaitMs);
    } while (r < 0 && errno == EINTR);
    g_asleep.store(false);
    if (r > 0 && (p[1].revents & POLLIN)) {
        u64 n;
        if (read(kick, &n, sizeof n) < 0) {
            // nothing was pending after all: the next wait finds out again
        }
    }
    return r < 0 || (r > 0 && p[0].revents != 0);
}

} // namespace

void TETH_RcvHandler(int sock) { receiveOne(sock); }

void* TETH_RcvThread(void*)
{
    while (bStartedCbThread_g == 1) {
        int sock = iSockFd_g;
        if (!awaitReadable(sock) || bStartedCbThread_g != 1)
            continue;
        ssize_t n = receiveOne(sock);
        if (n == 0 || (n < 0 && errno != EBADMSG && errno != EAGAIN && errno != EINTR)) {
            // The socket ended or failed (it is being closed): nothing to take until the
            // thread is stopped.
            timespec t{0, 100 * 1000 * 1000};
            nanosleep(&t, nullptr);
        }
    }
    UT_LOG(UT_MOD_TRANSPORT, 2, "TETH_RcvThread: EXIT\n");
    return nullptr;
}

i32 TETH_Init(GtlReadCb cb, GtlAdapterOps* ops)
{
    if (startedEncaps) {
        UT_ErrorLog(UT_MOD_TRANSPORT, " TETH_Init : DSPE Already Started.....\n");
        return TETH_ERR_STARTED;
    }
    if (!cb || !ops) {
        UT_ErrorLog(UT_MOD_TRANSPORT, " TETH_Init : GTL Call back is NULL.\n");
        return TETH_ERR_NULL;
    }
    int s = brd_dsp_socket(BRD_DSPE_FAMILY, SOCK_RAW, BRD_DSPE_PROTOCOL);
    if (s < 0) {
        UT_ErrorLog(UT_MOD_TRANSPORT, "TETH_Init : DSPE Start failed\n");
        return TETH_ERR_START;
    }
    iSockFd_g = s;
    gtl_read_cb = cb;
    ops->open = TETH_Open;
    ops->close = TETH_Close;
    ops->reset = TETH_Reset;
    ops->write = TETH_Write;
    ops->shutdown = TETH_Shutdown;
    startedEncaps = 1;
    if (g_kickFd.load() < 0 && UT_ManyCpus())
        g_kickFd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); // none: the thread only sleeps longer
    if (!bStartedCbThread_g) {
        bStartedCbThread_g = 1;
        pstCbThread_g = UT_ThreadCreate(TETH_RcvThread, nullptr);
        if (!pstCbThread_g) {
            bStartedCbThread_g = 0;
            startedEncaps = 0;
            gtl_read_cb = nullptr;
            brd_dsp_close(s);
            iSockFd_g = -1;
            UT_ErrorLog(UT_MOD_TRANSPORT, "TETH_Init : Thread creation FAILED\n");
            return TETH_ERR_START;
        }
    }
    UT_LOG(UT_MOD_TRANSPORT, 1, "TETH_Init : DSPE  Started .....\n");
    return 0;
}

i32 TETH_AdapterInit(GtlReadCb cb, GtlAdapterOps* ops, GtlDevEntry*, u32) { return TETH_Init(cb, ops); }

i32 TETH_Open(u32 deviceId, void* itfInfo, u32, void** handle)
{
    if (handle)
        *handle = nullptr;
    if (!startedEncaps)
        return TETH_ERR_NOT_STARTED;
    const GtlDspeItfInfo* info = static_cast<const GtlDspeItfInfo*>(itfInfo);
    if (!info || !handle)
        return TETH_ERR_NULL;
    TethHandle* h = static_cast<TethHandle*>(calloc(1, sizeof(TethHandle)));
    if (!h) {
        UT_ErrorLog(UT_MOD_TRANSPORT, " TETH_Open : Error Allocating Memory\n");
        return TETH_ERR_NO_MEMORY;
    }
    u8 ifMac[6];
    u32 ifIndex = 0;
    if (TETH_GetInterfaceMac(info->ifName, ifMac) != 0 || brd_if_index(info->ifName, &ifIndex) != 0) {
        UT_ErrorLog(UT_MOD_TRANSPORT, " TETH_Open : Can not get Interface Mac\n");
        free(h);
        return TETH_ERR_OPTION;
    }
    u8* a = h->addr;
    putHost16(a + SA_FAMILY, BRD_DSPE_FAMILY);
    a[SA_PROTO] = 0x88;
    a[SA_PROTO + 1] = 0x9B;
    putHost32(a + SA_IFINDEX, ifIndex);
    std::memcpy(a + SA_DST, info->deviceMac, 6);
    std::memcpy(a + SA_SRC, ifMac, 6);
    putHost16(a + SA_KIND, TETH_KIND_COMMAND);
    putHost16(a + SA_CHANNEL, 0);
    if (add_eth_deviceId(info->deviceMac, deviceId) != 0) {
        UT_ErrorLog(UT_MOD_TRANSPORT, "TETH_Open : Unable to add target \n");
        free(h);
        return TETH_ERR_ADD_TARGET;
    }
    u8 opt[16] = {};
    std::memcpy(opt, info->deviceMac, 6);
    putHost32(opt + 8, ifIndex);
    opt[12] = info->ackRequired ? 0 : 1;
    if (brd_dsp_setsockopt(iSockFd_g, BRD_DSPE_SOL, BRD_DSPE_OPT_REGISTER, opt, sizeof opt) != 0) {
        UT_ErrorLog(UT_MOD_TRANSPORT, "TETH_Open :cannot set  DSPE socket option\n");
        free(h);
        return TETH_ERR_OPTION;
    }
    *handle = h;
    return 0;
}

i32 TETH_Close(void* handle)
{
    free(handle);
    return 0;
}

i32 TETH_Reset(void*) { return 0; }

i32 TETH_Write(void* handle, GtlMsg* msg)
{
    if (!msg || !msg->fifo || !handle) {
        UT_ErrorLog(UT_MOD_TRANSPORT, "TETH_Write : GTL Message is NULL \n");
        return TETH_ERR_NULL;
    }
    u8 addr[TETH_ADDR_LEN];
    std::memcpy(addr, static_cast<TethHandle*>(handle)->addr, sizeof addr);
    u8 bufs[TETH_MAX_BUFS][TETH_BUF_SIZE];
    i32 n = TETH_BuildBuffers(msg, addr, bufs);
    if (n < 0)
        return n;
    printMessage(msg);
    UT_LOG(UT_MOD_TRANSPORT, 1, "TETH_Write: Calling sendmsg\n");
    iovec iov[TETH_MAX_BUFS];
    for (i32 i = 0; i < n; i++)
        iov[i] = {bufs[i], TETH_BUF_SIZE};
    msghdr mh;
    std::memset(&mh, 0, sizeof mh);
    mh.msg_name = addr;
    mh.msg_namelen = sizeof addr;
    mh.msg_iov = iov;
    mh.msg_iovlen = (size_t)n;
    if (brd_dsp_sendmsg(iSockFd_g, &mh, MSG_DONTWAIT) < 0) {
        UT_ErrorLog(UT_MOD_TRANSPORT, "TETH_Write: sendmsg Failed\n");
        return GTL_ERR_ADAPTER;
    }
    g_lastWriteUs.store((u32)UT_MonotonicUs());
    int kick = g_kickFd.load();
    if (kick >= 0 && g_asleep.load()) {
        u64 one = 1;
        if (write(kick, &one, sizeof one) < 0) {
            // the counter is full of kicks the thread has not taken yet: it is awake anyway
        }
    }
    return 0;
}

i32 TETH_Shutdown()
{
    if (!startedEncaps) {
        UT_ErrorLog(UT_MOD_TRANSPORT, "TETH_Shutdown : DSPE Not Started.....\n");
        return TETH_ERR_NOT_STARTED;
    }
    bStartedCbThread_g = 0;
    // Closing the socket wakes the receive thread at once.
    int rc = brd_dsp_close(iSockFd_g);
    if (pstCbThread_g) {
        UT_ThreadJoin(pstCbThread_g);
        free(pstCbThread_g);
        pstCbThread_g = nullptr;
    }
    iSockFd_g = -1;
    rem_all_devices();
    gtl_read_cb = nullptr;
    startedEncaps = 0;
    if (rc != 0) {
        UT_ErrorLog(UT_MOD_TRANSPORT, "TETH_Shutdown : DSPE Sock close Failed\n");
        return TETH_ERR_CLOSE;
    }
    UT_LOG(UT_MOD_TRANSPORT, 2, "TETH_Shutdown : DSPE  Shutdown Successful .....\n");
    return 0;
}
