/* The S/T line link (see linelink.h).
 *
 * Each link has one thread that accepts the peer and reads its messages. While the peer's
 * B-channel octets cross to the TDM bus, the bus's clock reads the peer instead, just before
 * each block's DSP phase: the octets arrive as early as they are heard, and the line costs
 * one read a block instead of a wake of its own thread for every chunk. The frames and INFO
 * signals among them wait at most one block (10 ms, less than such a frame's time on the
 * D channel). Some 100 ms with no octets crossing (or a clock that stopped running) gives the
 * peer back to the thread; one reader at a time, in order.
 *
 * The chip calls send_info and send_frame with its own lock held; the link's lock is taken
 * inside it and the readers call into the chip only without the link's lock. Lock order:
 * the reader lock, then the chip's, then the link's. */
#define _GNU_SOURCE
#include "sim/linelink/linelink.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "sim/peb3086/peb3086.h"
#include "sim/sim_ctl.h"
#include "sim/tdm_bus.h"

#define MSG_MAX (1 + 4096)
#define B_FRAME_MAX 1504
#define D_FRAME_MAX 4094
#define LINKTYPE_LAPD 203
/* Blocks in a row the clock's read finds no octets crossing before the thread reads again. */
#define INTAKE_QUIET_BLOCKS 10
/* How long the thread lets the clock read before it looks whether the clock still runs. */
#define INTAKE_CHECK_MS 100

struct rx_batch;

struct sim_linelink {
    int line;
    char path[sizeof(((struct sockaddr_un*)0)->sun_path)];
    struct peb3086* chip;
    pthread_mutex_t lock;
    int lfd, peer;
    int wake[2]; /* to the thread: 'x' stop, 'r' read the peer again */
    pthread_t thread;
    /* One reader of the peer at a time: the thread, or the clock while intake is set. */
    pthread_mutex_t rx;
    int intake;            /* the clock reads the peer (set and cleared under rx) */
    unsigned intake_quiet; /* the clock's reads in a row with no octets crossing */
    unsigned intake_runs;  /* the clock's reads so far */
    struct rx_batch* ib;   /* the clock's batch */
    FILE* pcap;
    struct sim_linelink_status st;
};

static pthread_mutex_t g_linksLock = PTHREAD_MUTEX_INITIALIZER;
static struct sim_linelink* g_links[4];

/* ---- capture ------------------------------------------------------------------------- */

static void put32(uint8_t* p, uint32_t v)
{
    memcpy(p, &v, 4); /* pcapng is written in the host's byte order, named by its magic */
}

static void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }

static int pcap_header(FILE* f)
{
    uint8_t shb[28], idb[20];

    put32(shb, 0x0A0D0D0Au);
    put32(shb + 4, sizeof shb);
    put32(shb + 8, 0x1A2B3C4Du);
    put16(shb + 12, 1);
    put16(shb + 14, 0);
    memset(shb + 16, 0xFF, 8); /* section length unknown */
    put32(shb + 24, sizeof shb);
    put32(idb, 1);
    put32(idb + 4, sizeof idb);
    put16(idb + 8, LINKTYPE_LAPD);
    put16(idb + 10, 0);
    put32(idb + 12, 0); /* no snap length */
    put32(idb + 16, sizeof idb);
    if (fwrite(shb, sizeof shb, 1, f) != 1 || fwrite(idb, sizeof idb, 1, f) != 1)
        return -EIO;
    return fflush(f) == 0 ? 0 : -EIO;
}

/* One enhanced packet block; outbound = sent by the board. Link lock held. */
static void pcap_frame(struct sim_linelink* l, const uint8_t* data, size_t len, int outbound)
{
    uint8_t hdr[28], opt[12], pad[4] = {0, 0, 0, 0}, tail[4];
    size_t padded = (len + 3u) & ~(size_t)3u;
    uint32_t total = (uint32_t)(sizeof hdr + padded + sizeof opt + sizeof tail);
    struct timespec ts;
    uint64_t us;

    if (!l->pcap)
        return;
    clock_gettime(CLOCK_REALTIME, &ts); /* a capture is stamped with the time of day */
    us = (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
    put32(hdr, 6);
    put32(hdr + 4, total);
    put32(hdr + 8, 0);
    put32(hdr + 12, (uint32_t)(us >> 32));
    put32(hdr + 16, (uint32_t)us);
    put32(hdr + 20, (uint32_t)len);
    put32(hdr + 24, (uint32_t)len);
    put16(opt, 2); /* epb_flags */
    put16(opt + 2, 4);
    put32(opt + 4, outbound ? 2u : 1u);
    put32(opt + 8, 0); /* end of options */
    put32(tail, total);
    fwrite(hdr, sizeof hdr, 1, l->pcap);
    fwrite(data, len, 1, l->pcap);
    fwrite(pad, padded - len, 1, l->pcap);
    fwrite(opt, sizeof opt, 1, l->pcap);
    fwrite(tail, sizeof tail, 1, l->pcap);
    fflush(l->pcap);
    l->st.captured++;
}

int sim_linelink_capture(struct sim_linelink* l, const char* path)
{
    FILE* f = NULL;
    int rc = 0;

    if (path) {
        f = fopen(path, "wb");
        if (!f)
            return -errno;
        rc = pcap_header(f);
        if (rc) {
            fclose(f);
            return rc;
        }
    }
    pthread_mutex_lock(&l->lock);
    if (l->pcap)
        fclose(l->pcap);
    l->pcap = f;
    pthread_mutex_unlock(&l->lock);
    return 0;
}

/* ---- towards the peer ---------------------------------------------------------------- */

static void send_msg_locked(struct sim_linelink* l, uint8_t type, const uint8_t* body, size_t n)
{
    uint8_t buf[MSG_MAX];

    if (l->peer < 0 || n + 1 > sizeof buf)
        return;
    buf[0] = type;
    memcpy(buf + 1, body, n);
    if (send(l->peer, buf, n + 1, MSG_DONTWAIT | MSG_NOSIGNAL) != (ssize_t)(n + 1))
        l->st.send_failed++;
}

static void link_send_info(void* link, int info)
{
    struct sim_linelink* l = link;
    uint8_t b = (uint8_t)info;

    pthread_mutex_lock(&l->lock);
    send_msg_locked(l, PEB3086_MSG_INFO, &b, 1);
    pthread_mutex_unlock(&l->lock);
}

static void link_send_frame(void* link, int type, const uint8_t* data, size_t len)
{
    struct sim_linelink* l = link;

    pthread_mutex_lock(&l->lock);
    if (type != PEB3086_MSG_D && len > B_FRAME_MAX) {
        l->st.send_failed++; /* the link carries B-channel frames of at most 1504 bytes */
    } else if (l->peer >= 0) {
        send_msg_locked(l, (uint8_t)type, data, len);
        if (type == PEB3086_MSG_D)
            pcap_frame(l, data, len, 1);
    }
    pthread_mutex_unlock(&l->lock);
}

/* The chunks of a block in one system call; each one the peer's socket did not take counts. */
static void link_send_voice(void* link, const struct peb3086_voice_chunk* chunks, size_t n)
{
    struct sim_linelink* l = link;
    uint8_t types[2];
    struct iovec iov[2][2];
    struct mmsghdr msg[2];
    size_t i, k = 0;
    int sent;

    pthread_mutex_lock(&l->lock);
    for (i = 0; i < n && l->peer >= 0; i++) {
        if (chunks[i].len > PEB3086_VOICE_MAX || k == 2) {
            l->st.send_failed++;
            continue;
        }
        types[k] = (uint8_t)chunks[i].type;
        iov[k][0].iov_base = &types[k];
        iov[k][0].iov_len = 1;
        iov[k][1].iov_base = (void*)chunks[i].data;
        iov[k][1].iov_len = chunks[i].len;
        memset(&msg[k], 0, sizeof msg[k]);
        msg[k].msg_hdr.msg_iov = iov[k];
        msg[k].msg_hdr.msg_iovlen = 2;
        k++;
    }
    if (k) {
        sent = sendmmsg(l->peer, msg, (unsigned)k, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0)
            sent = 0;
        for (i = 0; i < k; i++)
            if ((int)i >= sent || msg[i].msg_len != 1 + iov[i][1].iov_len)
                l->st.send_failed++;
    }
    pthread_mutex_unlock(&l->lock);
}

static const struct peb3086_line_ops g_lineOps = {link_send_info, link_send_frame, link_send_voice};

/* ---- from the peer ------------------------------------------------------------------- */

static int valid_msg(const uint8_t* m, size_t n)
{
    if (n < 1)
        return 0;
    switch (m[0]) {
    case PEB3086_MSG_INFO:
        return n == 2 && m[1] <= 4;
    case PEB3086_MSG_D:
        return n >= 2 && n - 1 <= D_FRAME_MAX;
    case PEB3086_MSG_B1:
    case PEB3086_MSG_B2:
        return n >= 2 && n - 1 <= B_FRAME_MAX;
    case PEB3086_MSG_V1:
    case PEB3086_MSG_V2:
        return 1; /* the chip takes or drops them (length, line state) */
    default:
        return 0;
    }
}

/* One message to the chip; 1 when it was B-channel octets that crossed to the TDM bus. */
static int peer_message(struct sim_linelink* l, const uint8_t* m, size_t n)
{
    if (!valid_msg(m, n)) {
        pthread_mutex_lock(&l->lock);
        l->st.malformed++;
        pthread_mutex_unlock(&l->lock);
        return 0;
    }
    if (m[0] == PEB3086_MSG_INFO) {
        peb3086_line_info(l->chip, m[1]);
        return 0;
    }
    if (m[0] == PEB3086_MSG_V1 || m[0] == PEB3086_MSG_V2)
        return peb3086_line_voice(l->chip, m[0], m + 1, n - 1) != 0;
    if (peb3086_line_frame(l->chip, m[0], m + 1, n - 1) && m[0] == PEB3086_MSG_D) {
        pthread_mutex_lock(&l->lock);
        pcap_frame(l, m + 1, n - 1, 0);
        pthread_mutex_unlock(&l->lock);
    }
    return 0;
}

static void peer_gone(struct sim_linelink* l)
{
    pthread_mutex_lock(&l->lock);
    if (l->peer >= 0)
        close(l->peer);
    l->peer = -1;
    l->st.connected = 0;
    pthread_mutex_unlock(&l->lock);
    peb3086_line_info(l->chip, 0); /* the cable is out: no signal */
}

static void peer_arrives(struct sim_linelink* l)
{
    int fd = accept4(l->lfd, NULL, NULL, SOCK_CLOEXEC);
    int busy;

    if (fd < 0)
        return;
    pthread_mutex_lock(&l->lock);
    busy = l->peer >= 0;
    if (busy) {
        l->st.refused++;
    } else {
        l->peer = fd;
        l->st.connected = 1;
        l->st.peers++;
    }
    pthread_mutex_unlock(&l->lock);
    if (busy) {
        close(fd);
        return;
    }
    peb3086_line_connected(l->chip);
}

/* Messages taken from the peer per system call: a line's B1 and B2 chunks come back to back
 * every 10 ms, so one wake usually finds both. */
#define RX_BATCH 8

struct rx_batch {
    uint8_t buf[RX_BATCH][MSG_MAX + 1];
    struct iovec iov[RX_BATCH];
    struct mmsghdr msg[RX_BATCH];
};

static void count_malformed(struct sim_linelink* l)
{
    pthread_mutex_lock(&l->lock);
    l->st.malformed++;
    pthread_mutex_unlock(&l->lock);
}

/* Whether the peer has hung up: as the wake's poll reported it or, since the peer may have
 * closed after that poll and before the read, as the socket says now. */
static int hung_up(int peer, short revents)
{
    struct pollfd p;

    if (revents & (POLLHUP | POLLERR))
        return 1;
    p.fd = peer;
    p.events = POLLRDHUP;
    p.revents = 0;
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR));
}

/* Takes one batch of what the peer's socket holds, oldest first; 0 when the peer is gone.
 * *taken: the messages read (a full batch may leave more); *crossed: how many were B-channel
 * octets that crossed to the bus. A hang-up reads as empty messages after the last real one
 * (one per slot of the batch left): an empty message is the cable pulled only where no
 * message follows it and the socket has hung up, as a single read would tell. Reader lock
 * held. */
static int peer_readable(struct sim_linelink* l, int peer, short revents, struct rx_batch* b, int* taken, int* crossed)
{
    int got, i;

    *taken = 0;

    for (i = 0; i < RX_BATCH; i++) {
        b->iov[i].iov_base = b->buf[i];
        b->iov[i].iov_len = sizeof b->buf[i];
        memset(&b->msg[i].msg_hdr, 0, sizeof b->msg[i].msg_hdr);
        b->msg[i].msg_hdr.msg_iov = &b->iov[i];
        b->msg[i].msg_hdr.msg_iovlen = 1;
        b->msg[i].msg_len = 0;
    }
    got = recvmmsg(peer, b->msg, RX_BATCH, MSG_TRUNC | MSG_DONTWAIT, NULL);
    if (got < 0)
        return errno == EAGAIN || errno == EINTR;
    if (got == 0)
        return !(revents & (POLLHUP | POLLERR));
    *taken = got;
    for (i = 0; i < got; i++) {
        size_t n = b->msg[i].msg_len;
        int last_real = 1, j;

        if (n == 0) {
            for (j = i + 1; j < got; j++)
                if (b->msg[j].msg_len) {
                    last_real = 0;
                    break;
                }
            if (last_real && hung_up(peer, revents))
                return 0;
            count_malformed(l);
        } else if (n > MSG_MAX || (b->msg[i].msg_hdr.msg_flags & MSG_TRUNC)) {
            count_malformed(l); /* longer than any message of the link */
        } else {
            *crossed += peer_message(l, b->buf[i], n);
        }
    }
    return 1;
}

static void wake_thread(struct sim_linelink* l, char why)
{
    ssize_t w = write(l->wake[1], &why, 1); /* a full pipe already holds a wake */

    (void)w;
}

/* On the bus's clock, before the DSP phase: everything the peer sent since the last block,
 * while the peer's octets cross. */
static void intake_tick(void* ctx, uint64_t block)
{
    struct sim_linelink* l = ctx;
    int peer, taken, crossed = 0, alive = 1;

    (void)block;
    if (!__atomic_load_n(&l->intake, __ATOMIC_ACQUIRE))
        return;
    pthread_mutex_lock(&l->rx);
    pthread_mutex_lock(&l->lock);
    peer = l->peer;
    pthread_mutex_unlock(&l->lock);
    if (l->intake && peer >= 0) {
        __atomic_add_fetch(&l->intake_runs, 1u, __ATOMIC_RELAXED);
        do {
            alive = peer_readable(l, peer, 0, l->ib, &taken, &crossed);
        } while (alive && taken == RX_BATCH);
        /* A hang-up is the thread's to handle: it sees it again on its next poll. */
        if (!alive || (crossed == 0 && ++l->intake_quiet >= INTAKE_QUIET_BLOCKS)) {
            __atomic_store_n(&l->intake, 0, __ATOMIC_RELEASE);
            wake_thread(l, 'r');
        } else if (crossed) {
            l->intake_quiet = 0;
        }
    }
    pthread_mutex_unlock(&l->rx);
}

/* Whether the wake pipe asked the thread to stop (other wakes only ask it to look again). */
static int stop_asked(int fd)
{
    char buf[16];
    ssize_t n, i;

    while ((n = read(fd, buf, sizeof buf)) > 0)
        for (i = 0; i < n; i++)
            if (buf[i] == 'x')
                return 1;
    return n == 0; /* the write end is gone */
}

static void* link_thread(void* arg)
{
    struct sim_linelink* l = arg;
    struct rx_batch* b = malloc(sizeof *b);
    unsigned runs_seen = 0;

    if (!b)
        return NULL;
    for (;;) {
        struct pollfd p[3];
        int peer, np = 2, intake, rc;

        pthread_mutex_lock(&l->lock);
        peer = l->peer;
        pthread_mutex_unlock(&l->lock);
        intake = __atomic_load_n(&l->intake, __ATOMIC_ACQUIRE);
        p[0].fd = l->wake[0];
        p[0].events = POLLIN;
        p[1].fd = l->lfd;
        p[1].events = POLLIN;
        if (peer >= 0 && !intake) {
            p[2].fd = peer;
            p[2].events = POLLIN;
            np = 3;
        }
        if (intake)
            runs_seen = __atomic_load_n(&l->intake_runs, __ATOMIC_RELAXED);
        rc = poll(p, (nfds_t)np, intake ? INTAKE_CHECK_MS : -1);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (rc == 0) {
            /* The clock has not read the peer since the last look: the thread reads again. */
            if (__atomic_load_n(&l->intake_runs, __ATOMIC_RELAXED) == runs_seen) {
                pthread_mutex_lock(&l->rx);
                __atomic_store_n(&l->intake, 0, __ATOMIC_RELEASE);
                pthread_mutex_unlock(&l->rx);
            }
            continue;
        }
        if (p[0].revents && stop_asked(l->wake[0]))
            break;
        if (p[1].revents & POLLIN)
            peer_arrives(l);
        if (np == 3 && p[2].revents) {
            int taken, crossed = 0, alive;

            pthread_mutex_lock(&l->rx);
            alive = peer_readable(l, peer, p[2].revents, b, &taken, &crossed);
            if (alive && crossed && tdm_bus_clock_running()) {
                l->intake_quiet = 0;
                __atomic_store_n(&l->intake, 1, __ATOMIC_RELEASE);
            }
            pthread_mutex_unlock(&l->rx);
            if (!alive)
                peer_gone(l);
        }
    }
    free(b);
    return NULL;
}

/* ---- life ---------------------------------------------------------------------------- */

struct sim_linelink* sim_linelink_open(int line, const char* path, struct peb3086* chip)
{
    struct sim_linelink* l;
    struct sockaddr_un sa;

    if (line < 0 || line > 3 || !path || !chip || strlen(path) >= sizeof sa.sun_path) {
        errno = EINVAL;
        return NULL;
    }
    l = calloc(1, sizeof *l);
    if (!l)
        return NULL;
    l->line = line;
    l->chip = chip;
    l->peer = -1;
    l->lfd = -1;
    l->wake[0] = l->wake[1] = -1;
    snprintf(l->path, sizeof l->path, "%s", path);
    pthread_mutex_init(&l->lock, NULL);
    pthread_mutex_init(&l->rx, NULL);
    l->ib = malloc(sizeof *l->ib);
    if (!l->ib)
        goto fail;
    l->lfd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (l->lfd < 0)
        goto fail;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path, strlen(path) + 1);
    unlink(path); /* a socket file left by an earlier run of the board */
    if (bind(l->lfd, (struct sockaddr*)&sa, sizeof sa) != 0 || listen(l->lfd, 4) != 0)
        goto fail;
    if (pipe2(l->wake, O_CLOEXEC | O_NONBLOCK) != 0)
        goto fail;
    pthread_mutex_lock(&g_linksLock);
    if (g_links[line]) {
        pthread_mutex_unlock(&g_linksLock);
        errno = EBUSY;
        goto fail;
    }
    g_links[line] = l;
    pthread_mutex_unlock(&g_linksLock);
    peb3086_set_line(chip, &g_lineOps, l);
    tdm_bus_listen(TDM_PHASE_INTAKE, intake_tick, l);
    if (pthread_create(&l->thread, NULL, link_thread, l) != 0) {
        tdm_bus_unlisten(intake_tick, l);
        peb3086_set_line(chip, NULL, NULL);
        pthread_mutex_lock(&g_linksLock);
        g_links[line] = NULL;
        pthread_mutex_unlock(&g_linksLock);
        goto fail;
    }
    return l;

fail : {
    int e = errno;

    if (l->lfd >= 0) {
        close(l->lfd);
        unlink(path);
    }
    if (l->wake[0] >= 0) {
        close(l->wake[0]);
        close(l->wake[1]);
    }
    pthread_mutex_destroy(&l->rx);
    pthread_mutex_destroy(&l->lock);
    free(l->ib);
    free(l);
    errno = e;
    return NULL;
}
}

void sim_linelink_close(struct sim_linelink* l)
{
    ssize_t w;

    if (!l)
        return;
    peb3086_set_line(l->chip, NULL, NULL);
    tdm_bus_unlisten(intake_tick, l); /* waits for a block under way */
    w = write(l->wake[1], "x", 1);
    (void)w;
    pthread_join(l->thread, NULL);
    pthread_mutex_lock(&g_linksLock);
    if (g_links[l->line] == l)
        g_links[l->line] = NULL;
    pthread_mutex_unlock(&g_linksLock);
    if (l->peer >= 0)
        close(l->peer);
    close(l->lfd);
    unlink(l->path);
    close(l->wake[0]);
    close(l->wake[1]);
    if (l->pcap)
        fclose(l->pcap);
    peb3086_line_info(l->chip, 0);
    pthread_mutex_destroy(&l->rx);
    pthread_mutex_destroy(&l->lock);
    free(l->ib);
    free(l);
}

struct sim_linelink* sim_linelink_of_line(int line)
{
    struct sim_linelink* l;

    if (line < 0 || line > 3)
        return NULL;
    pthread_mutex_lock(&g_linksLock);
    l = g_links[line];
    pthread_mutex_unlock(&g_linksLock);
    return l;
}

void sim_linelink_get_status(struct sim_linelink* l, struct sim_linelink_status* out)
{
    pthread_mutex_lock(&l->lock);
    *out = l->st;
    pthread_mutex_unlock(&l->lock);
    out->clock_reading = __atomic_load_n(&l->intake, __ATOMIC_ACQUIRE);
    out->clock_reads = __atomic_load_n(&l->intake_runs, __ATOMIC_RELAXED);
}

/* linelink status LINE ; linelink pcap LINE PATH|off (lines shown from 1) */
static int ctl_linelink(int argc, char** argv, char* reply, size_t size)
{
    struct sim_linelink* l;

    if (argc < 3) {
        snprintf(reply, size, "usage: linelink status|pcap LINE ...");
        return 1;
    }
    l = sim_linelink_of_line(atoi(argv[2]) - 1);
    if (!l) {
        snprintf(reply, size, "no line %s", argv[2]);
        return 1;
    }
    if (strcmp(argv[1], "status") == 0) {
        struct sim_linelink_status s;

        sim_linelink_get_status(l, &s);
        snprintf(reply, size,
                 "connected=%d peers=%u refused=%u malformed=%u send_failed=%u "
                 "captured=%u clock_reading=%d clock_reads=%u",
                 s.connected, s.peers, s.refused, s.malformed, s.send_failed, s.captured, s.clock_reading,
                 s.clock_reads);
        return 0;
    }
    if (strcmp(argv[1], "pcap") == 0 && argc > 3) {
        int rc = sim_linelink_capture(l, strcmp(argv[3], "off") == 0 ? NULL : argv[3]);

        if (rc) {
            snprintf(reply, size, "capture: %s", strerror(-rc));
            return 1;
        }
        snprintf(reply, size, "capture %s", argv[3]);
        return 0;
    }
    snprintf(reply, size, "unknown linelink request %s", argv[1]);
    return 1;
}

void sim_linelink_register_controls(void) { sim_ctl_register("linelink", ctl_linelink); }
