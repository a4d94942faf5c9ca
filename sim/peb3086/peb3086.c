/* The PEB 3086 line chip model (see peb3086.h).
 *
 * Lock order: a chip's lock is taken inside the kernel stand-in's interrupt lock (register
 * accesses of the driver) and inside nothing else of the models; with it held the chip
 * calls only leaf locks (GPIO input, interrupt line, the line link's send). */
#define _GNU_SOURCE
#include "sim/peb3086/peb3086.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "sim/kernel/include/sim_kernel_api.h"
#include "sim/sim_bus.h"
#include "sim/sim_ctl.h"
#include "sim/sim_gpio.h"
#include "sim/tdm_bus.h"

/* Registers */
#define R_FIFOD 0x00
#define R_ISTAD 0x20 /* write: MASKD */
#define R_STARD 0x21 /* write: CMDRD */
#define R_RBCLD 0x26
#define R_RBCHD 0x27
#define R_RSTAD 0x28
#define R_CIR0 0x2E  /* write: CIX0 */
#define R_BSEL 0x51  /* B channel of the B-channel HDLC controller */
#define R_ISTA 0x60  /* write: MASK */
#define R_ISTAB 0x70 /* write: MASKB */
#define R_STARB 0x71 /* write: CMDRB */
#define R_RBCLB 0x76
#define R_RBCHB 0x77
#define R_RSTAB 0x78
#define R_FIFOB 0x7A

#define C_RME 0x80
#define C_RPF 0x40
#define C_RFO 0x20
#define C_XPR 0x10
#define C_XDU 0x04

#define CMD_RMC 0x80
#define CMD_RRES 0x40
#define CMD_XTF 0x08
#define CMD_XME 0x02
#define CMD_XRES 0x01

/* C/I indications */
#define IND_DR 0x0
#define IND_RES 0x1
#define IND_AR 0x8
#define IND_AI8 0xC
#define IND_DC 0xF

#define RSTA_GOOD 0xA0 /* valid frame, CRC good */
#define RSTA_BAD 0x80  /* valid frame, CRC bad */

#define RX_QUEUE 16
#define MAX_FRAME 4094 /* the byte count, status byte included, has 12 bits */
#define TX_POOLS 4
#define REGLOG 4096

enum l1_state { L1_RESET, L1_DEACT, L1_AWAIT, L1_SYNC, L1_ACT, L1_LOST };

struct rx_frame {
    uint8_t* data; /* frame bytes and the status byte */
    size_t len;    /* frame bytes */
    uint8_t rsta;
    uint64_t arrives_ns; /* its closing flag has come in off the line */
};

struct hdlc_rx {
    struct rx_frame q[RX_QUEUE];
    int qhead, qn;
    int active; /* cur is being handed over */
    struct rx_frame cur;
    size_t pos; /* bytes of cur (with status) already in pools */
    uint8_t pool[32];
    int pool_len, pool_rd, pool_valid;
    size_t poolsize;
    uint8_t rbcl, rbch, rsta;
    int damage_next;
    uint64_t busy_until;  /* the line carries an earlier frame until then */
    uint64_t ns_per_byte; /* 0: frames are there at once */
};

struct tx_pool {
    uint64_t done_ns;
    int end;
};

struct hdlc_tx {
    uint8_t fifo[32];
    int fifo_n;
    uint8_t frame[MAX_FRAME];
    size_t frame_len;
    int truncated;
    struct tx_pool pools[TX_POOLS];
    int npools;
    uint64_t busy_until;
    uint64_t ns_per_byte;
    int xfw, xact, end_pending;
};

struct hdlc {
    struct hdlc_rx rx;
    struct hdlc_tx tx;
    uint8_t ista, mask;
};

struct peb3086 {
    int line;
    pthread_mutex_t lock;
    pthread_cond_t cond;
    pthread_t worker;
    int stop;
    int held;
    uint8_t regs[PEB3086_WINDOW];
    uint8_t mask;
    struct hdlc d, b;
    int b_type;   /* line message type of the B-channel controller, 0 = not connected */
    int voice[2]; /* B1, B2 in voice use (transparent octets to and from the TDM bus) */
    uint8_t ind;
    int cic;
    int ind_after_reg; /* test control: register whose next read changes the indication, or -1 */
    uint8_t ind_after_code;
    enum l1_state l1;
    int tx_info, rx_info;
    int irq_out;
    const struct peb3086_line_ops* ops;
    void* link;
    peb3086_tap tap;
    void* tap_ctx;
    struct peb3086_status st;
    struct peb3086_regop log[REGLOG];
    size_t log_next, log_n;
};

static pthread_mutex_t g_chipsLock = PTHREAD_MUTEX_INITIALIZER;
static struct peb3086* g_chips[4];

static int line_active(const struct peb3086* c);
static void voice_tick(void* ctx, uint64_t block);
static void rx_lose_unarrived(struct peb3086* c, struct hdlc* h);

static uint64_t now_ns(void)
{
    struct timespec t;

    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

/* ---- interrupt line ------------------------------------------------------------------ */

static uint8_t ista_raw(const struct peb3086* c)
{
    uint8_t v = 0;

    if (c->b.ista & (uint8_t)~c->b.mask)
        v |= 0x80;
    if (c->cic)
        v |= 0x10;
    if (c->d.ista & (uint8_t)~c->d.mask)
        v |= 0x01;
    return v;
}

static void update_irq(struct peb3086* c, int force)
{
    int level = !c->held && (ista_raw(c) & (uint8_t)~c->mask) != 0;

    if (level == c->irq_out && !force)
        return;
    c->irq_out = level;
    sim_gpio_set_line_irq(c->line, level);
    sim_irq_set_level(SIM_IRQ_LINE_CHIPS, (unsigned int)c->line, level);
}

/* ---- layer 1 ------------------------------------------------------------------------- */

static void set_tx_info(struct peb3086* c, int info)
{
    if (c->tx_info == info)
        return;
    c->tx_info = info;
    if (c->ops && c->ops->send_info)
        c->ops->send_info(c->link, info);
}

static void set_ind(struct peb3086* c, uint8_t code)
{
    if (c->ind == code)
        return;
    c->ind = code;
    c->cic = 1;
}

static void l1_enter(struct peb3086* c, enum l1_state s)
{
    c->l1 = s;
    switch (s) {
    case L1_RESET:
        set_ind(c, IND_RES);
        set_tx_info(c, 0);
        break;
    case L1_DEACT:
        set_ind(c, IND_DC);
        set_tx_info(c, 0);
        break;
    case L1_AWAIT: /* keeps the indication it had: DC, or DR after a loss */
        set_tx_info(c, 1);
        break;
    case L1_SYNC:
        set_ind(c, IND_AR);
        set_tx_info(c, 3);
        break;
    case L1_ACT:
        set_ind(c, IND_AI8);
        set_tx_info(c, 3);
        break;
    case L1_LOST:
        set_ind(c, IND_DR);
        set_tx_info(c, 0);
        break;
    }
}

/* What the received INFO does in the current state. */
static void l1_eval(struct peb3086* c)
{
    int rx = c->rx_info;

    switch (c->l1) {
    case L1_RESET:
        break;
    case L1_DEACT:
    case L1_AWAIT:
    case L1_LOST:
        if (rx == 2)
            l1_enter(c, L1_SYNC);
        else if (rx == 4)
            l1_enter(c, L1_ACT);
        break;
    case L1_SYNC:
        if (rx == 4)
            l1_enter(c, L1_ACT);
        else if (rx != 2)
            l1_enter(c, L1_LOST);
        break;
    case L1_ACT:
        if (rx == 2)
            l1_enter(c, L1_SYNC);
        else if (rx != 4)
            l1_enter(c, L1_LOST);
        break;
    }
}

static void ci_command(struct peb3086* c, uint8_t cix)
{
    uint8_t code = cix >> 4;

    switch (code) {
    case 0x1: /* RES */
        l1_enter(c, L1_RESET);
        return;
    case 0x0: /* TIM */
    case 0xF: /* DI */
        if (c->l1 == L1_RESET || c->l1 == L1_AWAIT || c->l1 == L1_LOST)
            l1_enter(c, L1_DEACT);
        break;
    case 0x8: /* AR8 */
    case 0x9: /* AR10 */
        if (c->l1 == L1_RESET || c->l1 == L1_DEACT || c->l1 == L1_LOST)
            l1_enter(c, L1_AWAIT);
        break;
    default:
        break;
    }
    l1_eval(c);
    if (!line_active(c))
        rx_lose_unarrived(c, &c->d);
}

static int line_active(const struct peb3086* c) { return !c->held && c->tx_info == 3 && c->rx_info == 4; }

/* ---- HDLC receive -------------------------------------------------------------------- */

static void rx_free(struct rx_frame* f)
{
    free(f->data);
    f->data = NULL;
    f->len = 0;
}

static void rx_flush(struct hdlc_rx* rx)
{
    int i;

    for (i = 0; i < rx->qn; i++)
        rx_free(&rx->q[(rx->qhead + i) % RX_QUEUE]);
    rx->qn = 0;
    rx->qhead = 0;
    if (rx->active)
        rx_free(&rx->cur);
    rx->active = 0;
    rx->pool_valid = 0;
}

/* Hands the next pool of the frame under way, or of the next frame, to the FIFO. */
static void rx_present(struct hdlc* h)
{
    struct hdlc_rx* rx = &h->rx;
    size_t total, left, n;

    if (rx->pool_valid)
        return;
    if (!rx->active) {
        if (!rx->qn || rx->q[rx->qhead].arrives_ns > now_ns())
            return;
        rx->cur = rx->q[rx->qhead];
        rx->qhead = (rx->qhead + 1) % RX_QUEUE;
        rx->qn--;
        rx->active = 1;
        rx->pos = 0;
    }
    total = rx->cur.len + 1;
    left = total - rx->pos;
    n = left > rx->poolsize ? rx->poolsize : left;
    memcpy(rx->pool, rx->cur.data + rx->pos, n);
    rx->pos += n;
    rx->pool_len = (int)n;
    rx->pool_rd = 0;
    rx->pool_valid = 1;
    if (left > rx->poolsize) {
        h->ista |= C_RPF;
    } else {
        rx->rbcl = (uint8_t)(total & 0xFF);
        rx->rbch = (uint8_t)((total >> 8) & 0x0F);
        rx->rsta = rx->cur.rsta;
        h->ista |= C_RME;
    }
}

/* RMC: the host is done with the pool. */
static void rx_release(struct hdlc* h)
{
    struct hdlc_rx* rx = &h->rx;

    if (!rx->pool_valid)
        return;
    rx->pool_valid = 0;
    if (rx->pos >= rx->cur.len + 1) {
        rx_free(&rx->cur);
        rx->active = 0;
    }
    rx_present(h);
}

static void rx_reset(struct hdlc* h)
{
    struct hdlc_rx* rx = &h->rx;

    if (rx->active)
        rx_free(&rx->cur);
    rx->active = 0;
    rx->pool_valid = 0;
    h->ista &= (uint8_t) ~(C_RME | C_RPF | C_RFO);
    rx_present(h);
}

static uint8_t rx_fifo_read(struct hdlc* h)
{
    struct hdlc_rx* rx = &h->rx;

    if (!rx->pool_valid || rx->pool_rd >= rx->pool_len)
        return 0;
    return rx->pool[rx->pool_rd++];
}

/* A frame from the line takes its time on the line, as a sent one does: it reaches the
 * FIFO once its last bit (FCS and closing flag included) is in, after the frames before it.
 * So a frame sent together with INFO 4 comes in after the activation, not in the same
 * instant (the driver resets its receiver when INFO 4 arrives). */
static void rx_receive(struct peb3086* c, struct hdlc* h, const uint8_t* data, size_t len, int paced)
{
    struct hdlc_rx* rx = &h->rx;
    struct rx_frame f;
    uint64_t now = now_ns(), start;

    if (rx->qn >= RX_QUEUE) {
        c->st.rx_overflow++;
        h->ista |= C_RFO;
        return;
    }
    f.data = malloc(len + 1);
    if (!f.data)
        return;
    memcpy(f.data, data, len);
    f.len = len;
    f.rsta = rx->damage_next ? RSTA_BAD : RSTA_GOOD;
    rx->damage_next = 0;
    f.arrives_ns = now;
    if (paced && rx->ns_per_byte) {
        start = rx->busy_until > now ? rx->busy_until : now;
        f.arrives_ns = start + ((uint64_t)len + 3u) * rx->ns_per_byte;
        rx->busy_until = f.arrives_ns;
        pthread_cond_broadcast(&c->cond);
    }
    f.data[len] = f.rsta;
    rx->q[(rx->qhead + rx->qn) % RX_QUEUE] = f;
    rx->qn++;
    rx_present(h);
}

/* The line went down: frames whose end had not come in yet are lost with it. */
static void rx_lose_unarrived(struct peb3086* c, struct hdlc* h)
{
    struct hdlc_rx* rx = &h->rx;
    uint64_t now = now_ns();

    while (rx->qn) {
        struct rx_frame* last = &rx->q[(rx->qhead + rx->qn - 1) % RX_QUEUE];

        if (last->arrives_ns <= now)
            break;
        rx_free(last);
        rx->qn--;
        c->st.rx_lost++;
    }
    if (rx->busy_until > now)
        rx->busy_until = now;
}

/* When the next frame on the line will have come in, or 0. */
static uint64_t rx_next_arrival(const struct hdlc* h)
{
    const struct hdlc_rx* rx = &h->rx;

    if (rx->active || rx->pool_valid || !rx->qn)
        return 0;
    return rx->q[rx->qhead].arrives_ns;
}

/* ---- HDLC transmit ------------------------------------------------------------------- */

static void tx_reset(struct hdlc* h, uint64_t now)
{
    struct hdlc_tx* tx = &h->tx;

    tx->fifo_n = 0;
    tx->frame_len = 0;
    tx->truncated = 0;
    tx->npools = 0;
    tx->busy_until = now;
    tx->xact = 0;
    tx->end_pending = 0;
    tx->xfw = 1;
    h->ista |= C_XPR;
}

static void tx_commit(struct peb3086* c, struct hdlc* h, int end)
{
    struct hdlc_tx* tx = &h->tx;
    uint64_t now = now_ns(), start;
    size_t bytes = (size_t)tx->fifo_n;
    size_t room = sizeof tx->frame - tx->frame_len;

    (void)c;
    if (tx->npools >= TX_POOLS || tx->end_pending) {
        tx->fifo_n = 0; /* the host wrote without waiting for XPR: the pool is lost */
        return;
    }
    if (bytes > room) {
        tx->truncated = 1;
        bytes = room;
    }
    memcpy(tx->frame + tx->frame_len, tx->fifo, bytes);
    tx->frame_len += bytes;
    start = tx->busy_until > now ? tx->busy_until : now;
    /* the closing flag and the FCS take their time on the line too */
    tx->busy_until = start + ((uint64_t)tx->fifo_n + (end ? 3u : 0u)) * tx->ns_per_byte;
    tx->pools[tx->npools].done_ns = tx->busy_until;
    tx->pools[tx->npools].end = end;
    tx->npools++;
    tx->fifo_n = 0;
    tx->xact = 1;
    if (end) {
        tx->end_pending = 1;
        tx->xfw = 0;
    } else if (tx->npools < 2) {
        tx->xfw = 1;
        h->ista |= C_XPR;
    } else {
        tx->xfw = 0;
    }
    pthread_cond_broadcast(&c->cond);
}

static void tx_frame_done(struct peb3086* c, struct hdlc* h)
{
    struct hdlc_tx* tx = &h->tx;
    int bch = h == &c->b;
    int type = bch ? c->b_type : PEB3086_MSG_D;

    if (c->tap)
        c->tap(c->tap_ctx, c->line, bch, tx->frame, tx->frame_len);
    if (tx->frame_len && !tx->truncated && type && line_active(c) && c->ops && c->ops->send_frame) {
        c->ops->send_frame(c->link, type, tx->frame, tx->frame_len);
        if (bch)
            c->st.b_tx++;
        else
            c->st.d_tx++;
    } else {
        c->st.tx_lost++;
    }
    tx->frame_len = 0;
    tx->truncated = 0;
    tx->xact = 0;
    tx->end_pending = 0;
    tx->xfw = 1;
    h->ista |= C_XPR;
}

/* Pools whose time on the line is over; returns the earliest time still to come, or 0. */
static uint64_t tx_advance(struct peb3086* c, struct hdlc* h, uint64_t now)
{
    struct hdlc_tx* tx = &h->tx;

    while (tx->npools && tx->pools[0].done_ns <= now) {
        int end = tx->pools[0].end;

        memmove(&tx->pools[0], &tx->pools[1], (size_t)(tx->npools - 1) * sizeof tx->pools[0]);
        tx->npools--;
        if (end) {
            tx_frame_done(c, h);
        } else if (!tx->end_pending && tx->npools < 2 && !tx->xfw) {
            tx->xfw = 1;
            h->ista |= C_XPR;
        }
    }
    return tx->npools ? tx->pools[0].done_ns : 0;
}

static void hdlc_command(struct peb3086* c, struct hdlc* h, uint8_t v)
{
    if (v & CMD_RRES)
        rx_reset(h);
    if (v & CMD_RMC)
        rx_release(h);
    /* The worker sleeps without a deadline while a pool waits for the host; a frame queued
     * behind it that has not come in yet needs the worker to wait for its arrival now. */
    if ((v & (CMD_RRES | CMD_RMC)) && rx_next_arrival(h))
        pthread_cond_broadcast(&c->cond);
    if (v & CMD_XRES) {
        if (h->tx.npools || h->tx.frame_len)
            c->st.tx_aborted++; /* a frame under way is given up */
        tx_reset(h, now_ns());
    }
    if (v & (CMD_XTF | CMD_XME))
        tx_commit(c, h, (v & CMD_XME) != 0);
}

static void fifo_write(struct hdlc* h, uint8_t v)
{
    struct hdlc_tx* tx = &h->tx;

    if (tx->fifo_n < (int)sizeof tx->fifo)
        tx->fifo[tx->fifo_n++] = v;
}

static uint8_t star(const struct hdlc* h) { return (uint8_t)((h->tx.xfw ? 0x40 : 0) | (h->tx.xact ? 0x02 : 0)); }

/* ---- reset --------------------------------------------------------------------------- */

static void hdlc_init(struct hdlc* h, size_t poolsize, uint64_t ns_per_byte)
{
    rx_flush(&h->rx);
    memset(&h->rx, 0, sizeof h->rx);
    memset(&h->tx, 0, sizeof h->tx);
    h->rx.poolsize = poolsize;
    h->tx.ns_per_byte = ns_per_byte;
    h->tx.xfw = 1;
    h->ista = 0;
    h->mask = 0xFF;
}

static void chip_reset_locked(struct peb3086* c, int held)
{
    c->held = held;
    memset(c->regs, 0, sizeof c->regs);
    c->mask = 0xFF;
    hdlc_init(&c->d, 32, 500000); /* 16 kbit/s */
    hdlc_init(&c->b, 16, 125000); /* 64 kbit/s */
    c->d.rx.ns_per_byte = 500000;
    c->b_type = 0;
    c->voice[0] = c->voice[1] = 0;
    c->ind = IND_DC;
    c->cic = 0;
    c->ind_after_reg = -1;
    c->l1 = L1_DEACT;
    set_tx_info(c, 0);
    if (!held)
        l1_eval(c);
    update_irq(c, 1);
    pthread_cond_broadcast(&c->cond);
}

/* ---- bus ----------------------------------------------------------------------------- */

static void log_op(struct peb3086* c, uint32_t off, uint8_t v, int write)
{
    struct peb3086_regop* op = &c->log[c->log_next];

    op->offset = (uint16_t)off;
    op->value = v;
    op->write = (uint8_t)write;
    c->log_next = (c->log_next + 1) % REGLOG;
    if (c->log_n < REGLOG)
        c->log_n++;
}

static uint8_t reg_read(struct peb3086* c, uint32_t off)
{
    uint8_t v;

    if (c->held)
        return 0;
    switch (off) {
    case R_FIFOD:
        return rx_fifo_read(&c->d);
    case R_FIFOB:
        return rx_fifo_read(&c->b);
    case R_ISTAD:
        v = c->d.ista & (uint8_t)~c->d.mask;
        c->d.ista &= (uint8_t)~v;
        return v;
    case R_ISTAB:
        v = c->b.ista & (uint8_t)~c->b.mask;
        c->b.ista &= (uint8_t)~v;
        return v;
    case R_STARD:
        return star(&c->d);
    case R_STARB:
        return star(&c->b);
    case R_RBCLD:
        return c->d.rx.rbcl;
    case R_RBCHD:
        return c->d.rx.rbch;
    case R_RSTAD:
        return c->d.rx.rsta;
    case R_RBCLB:
        return c->b.rx.rbcl;
    case R_RBCHB:
        return c->b.rx.rbch;
    case R_RSTAB:
        return c->b.rx.rsta;
    case R_CIR0:
        v = (uint8_t)((c->ind << 4) | (c->cic ? 0x08 : 0));
        c->cic = 0;
        return v;
    case R_ISTA:
        return ista_raw(c) & (uint8_t)~c->mask;
    default:
        return c->regs[off];
    }
}

static void reg_write(struct peb3086* c, uint32_t off, uint8_t v)
{
    if (c->held)
        return;
    c->regs[off] = v;
    switch (off) {
    case R_FIFOD:
        fifo_write(&c->d, v);
        break;
    case R_FIFOB:
        fifo_write(&c->b, v);
        break;
    case R_ISTAD:
        c->d.mask = v;
        break;
    case R_ISTAB:
        c->b.mask = v;
        break;
    case R_STARD:
        hdlc_command(c, &c->d, v);
        break;
    case R_STARB:
        hdlc_command(c, &c->b, v);
        break;
    case R_CIR0:
        ci_command(c, v);
        break;
    case R_ISTA:
        c->mask = v;
        break;
    case R_BSEL:
        c->b_type = (v & 0x10) ? PEB3086_MSG_B2 : (v & 0x08) ? PEB3086_MSG_B1 : 0;
        break;
    default:
        break;
    }
}

static uint32_t bus_read(void* model, uint32_t offset, int width)
{
    struct peb3086* c = model;
    uint32_t v = 0;
    int i;

    pthread_mutex_lock(&c->lock);
    for (i = 0; i < width && offset + (uint32_t)i < PEB3086_WINDOW; i++) {
        uint8_t b = reg_read(c, offset + (uint32_t)i);

        log_op(c, offset + (uint32_t)i, b, 0);
        if (c->ind_after_reg >= 0 && (uint32_t)c->ind_after_reg == offset + (uint32_t)i) {
            c->ind_after_reg = -1;
            c->ind = c->ind_after_code;
            c->cic = 1;
        }
        v |= (uint32_t)b << (8 * i);
    }
    update_irq(c, 0);
    pthread_mutex_unlock(&c->lock);
    return v;
}

static void bus_write(void* model, uint32_t offset, uint32_t value, int width)
{
    struct peb3086* c = model;
    int i;

    pthread_mutex_lock(&c->lock);
    for (i = 0; i < width && offset + (uint32_t)i < PEB3086_WINDOW; i++) {
        uint8_t b = (uint8_t)(value >> (8 * i));

        log_op(c, offset + (uint32_t)i, b, 1);
        reg_write(c, offset + (uint32_t)i, b);
    }
    update_irq(c, 0);
    pthread_mutex_unlock(&c->lock);
}

static const struct sim_bus_ops g_busOps = {bus_read, bus_write};

/* ---- the line's time ----------------------------------------------------------------- */

static void* worker(void* arg)
{
    struct peb3086* c = arg;

    pthread_mutex_lock(&c->lock);
    while (!c->stop) {
        uint64_t now = now_ns();
        uint64_t nd = tx_advance(c, &c->d, now);
        uint64_t nb = tx_advance(c, &c->b, now);
        uint64_t next = nd && (!nb || nd < nb) ? nd : nb;
        uint64_t rd;

        rx_present(&c->d);
        rd = rx_next_arrival(&c->d);
        if (rd && (!next || rd < next))
            next = rd;

        update_irq(c, 0);
        if (!next) {
            pthread_cond_wait(&c->cond, &c->lock);
        } else {
            struct timespec ts = {(time_t)(next / 1000000000u), (long)(next % 1000000000u)};

            pthread_cond_timedwait(&c->cond, &c->lock, &ts);
        }
    }
    pthread_mutex_unlock(&c->lock);
    return NULL;
}

/* ---- life ---------------------------------------------------------------------------- */

struct peb3086* peb3086_create(int line)
{
    struct peb3086* c;
    pthread_condattr_t ca;

    if (line < 0 || line > 3)
        return NULL;
    c = calloc(1, sizeof *c);
    if (!c)
        return NULL;
    c->line = line;
    pthread_mutex_init(&c->lock, NULL);
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&c->cond, &ca);
    pthread_condattr_destroy(&ca);
    c->irq_out = -1;
    chip_reset_locked(c, (sim_gpio_outputs() & 0x80u) == 0);

    pthread_mutex_lock(&g_chipsLock);
    if (g_chips[line]) {
        pthread_mutex_unlock(&g_chipsLock);
        goto fail;
    }
    g_chips[line] = c;
    pthread_mutex_unlock(&g_chipsLock);
    if (sim_bus_attach(PEB3086_BASE(line), PEB3086_WINDOW, &g_busOps, c) != 0)
        goto fail_listed;
    if (pthread_create(&c->worker, NULL, worker, c) != 0)
        goto fail_attached;
    tdm_bus_listen(TDM_PHASE_LINE, voice_tick, c);
    return c;

fail_attached:
    sim_bus_detach(PEB3086_BASE(line));
fail_listed:
    pthread_mutex_lock(&g_chipsLock);
    g_chips[line] = NULL;
    pthread_mutex_unlock(&g_chipsLock);
fail:
    rx_flush(&c->d.rx);
    rx_flush(&c->b.rx);
    pthread_cond_destroy(&c->cond);
    pthread_mutex_destroy(&c->lock);
    free(c);
    return NULL;
}

void peb3086_destroy(struct peb3086* c)
{
    if (!c)
        return;
    tdm_bus_unlisten(voice_tick, c);
    sim_bus_detach(PEB3086_BASE(c->line));
    pthread_mutex_lock(&g_chipsLock);
    if (g_chips[c->line] == c)
        g_chips[c->line] = NULL;
    pthread_mutex_unlock(&g_chipsLock);
    pthread_mutex_lock(&c->lock);
    c->stop = 1;
    c->ops = NULL;
    pthread_cond_broadcast(&c->cond);
    pthread_mutex_unlock(&c->lock);
    pthread_join(c->worker, NULL);
    sim_gpio_set_line_irq(c->line, 0);
    sim_irq_set_level(SIM_IRQ_LINE_CHIPS, (unsigned int)c->line, 0);
    rx_flush(&c->d.rx);
    rx_flush(&c->b.rx);
    pthread_cond_destroy(&c->cond);
    pthread_mutex_destroy(&c->lock);
    free(c);
}

struct peb3086* peb3086_of_line(int line)
{
    struct peb3086* c;

    if (line < 0 || line > 3)
        return NULL;
    pthread_mutex_lock(&g_chipsLock);
    c = g_chips[line];
    pthread_mutex_unlock(&g_chipsLock);
    return c;
}

void peb3086_set_line(struct peb3086* c, const struct peb3086_line_ops* ops, void* link)
{
    pthread_mutex_lock(&c->lock);
    c->ops = ops;
    c->link = link;
    pthread_mutex_unlock(&c->lock);
}

void peb3086_reset(struct peb3086* c, int held)
{
    pthread_mutex_lock(&c->lock);
    chip_reset_locked(c, held);
    pthread_mutex_unlock(&c->lock);
}

/* ---- line side ----------------------------------------------------------------------- */

void peb3086_line_connected(struct peb3086* c)
{
    pthread_mutex_lock(&c->lock);
    if (c->ops && c->ops->send_info)
        c->ops->send_info(c->link, c->tx_info);
    pthread_mutex_unlock(&c->lock);
}

void peb3086_line_info(struct peb3086* c, int info)
{
    pthread_mutex_lock(&c->lock);
    /* only INFO 2 and INFO 4 mean something to a terminal; anything else is no signal */
    c->rx_info = (info == 2 || info == 4) ? info : 0;
    if (!c->held)
        l1_eval(c);
    if (!line_active(c))
        rx_lose_unarrived(c, &c->d);
    update_irq(c, 0);
    pthread_mutex_unlock(&c->lock);
}

int peb3086_line_frame(struct peb3086* c, int type, const uint8_t* data, size_t len)
{
    int crossed = 0;

    if (!len || len > MAX_FRAME)
        return 0;
    pthread_mutex_lock(&c->lock);
    if (line_active(c)) {
        crossed = 1;
        if (type == PEB3086_MSG_D) {
            c->st.d_rx++;
            rx_receive(c, &c->d, data, len, 1);
        } else if ((type == PEB3086_MSG_B1 || type == PEB3086_MSG_B2) && type == c->b_type) {
            c->st.b_rx++;
            rx_receive(c, &c->b, data, len, 1);
        } else {
            c->st.rx_lost++; /* the B-channel controller listens to the other channel */
        }
    } else {
        c->st.rx_lost++;
    }
    update_irq(c, 0);
    pthread_mutex_unlock(&c->lock);
    return crossed;
}

/* ---- transparent B channels ---------------------------------------------------------- */

/* The HDLC controller's message type for B channel bch (1, 2). */
static int hdlc_type_of(int bch) { return bch == 1 ? PEB3086_MSG_B1 : PEB3086_MSG_B2; }

int peb3086_line_voice(struct peb3086* c, int type, const uint8_t* data, size_t len)
{
    int bch = type == PEB3086_MSG_V1 ? 1 : type == PEB3086_MSG_V2 ? 2 : 0;
    int crossed = 0;

    pthread_mutex_lock(&c->lock);
    if (bch && len > 0 && len <= PEB3086_VOICE_MAX && line_active(c) && c->b_type != hdlc_type_of(bch)) {
        c->voice[bch - 1] = 1;
        c->st.voice_rx += (uint32_t)len;
        tdm_bus_from_line(tdm_slot_of(c->line, bch), data, len);
        crossed = 1;
    } else {
        c->st.voice_dropped++;
    }
    pthread_mutex_unlock(&c->lock);
    return crossed;
}

/* Every 10 ms: one chunk of each B channel in voice use to the line; the slot's octets of a
 * channel not in voice use are not heard by anyone and go. */
static void voice_tick(void* ctx, uint64_t block)
{
    struct peb3086* c = ctx;
    uint8_t buf[2][TDM_BLOCK];
    struct peb3086_voice_chunk chunk[2];
    size_t n = 0;
    int bch;

    (void)block;
    pthread_mutex_lock(&c->lock);
    for (bch = 1; bch <= 2; bch++) {
        int slot = tdm_slot_of(c->line, bch);

        if (!line_active(c) || c->b_type == hdlc_type_of(bch))
            c->voice[bch - 1] = 0;
        tdm_bus_to_line(slot, buf[bch - 1], sizeof buf[bch - 1]);
        if (!c->voice[bch - 1] || !c->ops)
            continue;
        chunk[n].type = bch == 1 ? PEB3086_MSG_V1 : PEB3086_MSG_V2;
        chunk[n].data = buf[bch - 1];
        chunk[n].len = sizeof buf[bch - 1];
        n++;
        c->st.voice_tx += (uint32_t)sizeof buf[bch - 1];
    }
    if (n && c->ops->send_voice) {
        c->ops->send_voice(c->link, chunk, n);
    } else {
        size_t i;

        for (i = 0; i < n; i++)
            c->ops->send_frame(c->link, chunk[i].type, chunk[i].data, chunk[i].len);
    }
    pthread_mutex_unlock(&c->lock);
}

/* ---- test controls ------------------------------------------------------------------- */

void peb3086_damage_next(struct peb3086* c, int type)
{
    pthread_mutex_lock(&c->lock);
    if (type == PEB3086_MSG_D)
        c->d.rx.damage_next = 1;
    else
        c->b.rx.damage_next = 1;
    pthread_mutex_unlock(&c->lock);
}

void peb3086_inject_frame(struct peb3086* c, int bch, const uint8_t* data, size_t len)
{
    if (!len || len > MAX_FRAME)
        return;
    pthread_mutex_lock(&c->lock);
    if (!c->held)
        rx_receive(c, bch ? &c->b : &c->d, data, len, 0);
    update_irq(c, 0);
    pthread_mutex_unlock(&c->lock);
}

void peb3086_raise_causes(struct peb3086* c, int bch, uint8_t causes)
{
    pthread_mutex_lock(&c->lock);
    if (bch)
        c->b.ista |= causes;
    else
        c->d.ista |= causes;
    update_irq(c, 0);
    pthread_mutex_unlock(&c->lock);
}

void peb3086_indication_after_read(struct peb3086* c, uint8_t reg, uint8_t code)
{
    pthread_mutex_lock(&c->lock);
    c->ind_after_reg = reg;
    c->ind_after_code = code & 0x0F;
    pthread_mutex_unlock(&c->lock);
}

void peb3086_force_indication(struct peb3086* c, uint8_t code)
{
    pthread_mutex_lock(&c->lock);
    c->ind = code & 0x0F;
    c->cic = 1;
    update_irq(c, 0);
    pthread_mutex_unlock(&c->lock);
}

void peb3086_set_tap(struct peb3086* c, peb3086_tap tap, void* ctx)
{
    pthread_mutex_lock(&c->lock);
    c->tap = tap;
    c->tap_ctx = ctx;
    pthread_mutex_unlock(&c->lock);
}

void peb3086_get_status(struct peb3086* c, struct peb3086_status* out)
{
    pthread_mutex_lock(&c->lock);
    *out = c->st;
    out->held = c->held;
    out->tx_info = c->tx_info;
    out->rx_info = c->rx_info;
    out->indication = c->ind;
    out->mask = c->mask;
    out->maskd = c->d.mask;
    out->maskb = c->b.mask;
    out->irq = c->irq_out > 0;
    out->voice[0] = c->voice[0];
    out->voice[1] = c->voice[1];
    pthread_mutex_unlock(&c->lock);
}

size_t peb3086_reglog(struct peb3086* c, struct peb3086_regop* out, size_t max)
{
    size_t n, i, start;

    pthread_mutex_lock(&c->lock);
    n = c->log_n < max ? c->log_n : max;
    start = (c->log_next + REGLOG - n) % REGLOG;
    for (i = 0; i < n; i++)
        out[i] = c->log[(start + i) % REGLOG];
    pthread_mutex_unlock(&c->lock);
    return n;
}

void peb3086_reglog_clear(struct peb3086* c)
{
    pthread_mutex_lock(&c->lock);
    c->log_n = 0;
    c->log_next = 0;
    pthread_mutex_unlock(&c->lock);
}

/* peb damage LINE d|b1|b2 ; peb ci LINE CODE ; peb status LINE ; peb reglog LINE [N|clear] */
static int ctl_peb(int argc, char** argv, char* reply, size_t size)
{
    struct peb3086* c;
    int line;

    if (argc < 3) {
        snprintf(reply, size, "usage: peb damage|ci|status|reglog LINE ...");
        return 1;
    }
    line = atoi(argv[2]) - 1; /* lines are shown from 1 */
    c = peb3086_of_line(line);
    if (!c) {
        snprintf(reply, size, "no chip on line %s", argv[2]);
        return 1;
    }
    if (strcmp(argv[1], "damage") == 0) {
        const char* ch = argc > 3 ? argv[3] : "d";
        int type = strcmp(ch, "b1") == 0 ? PEB3086_MSG_B1 : strcmp(ch, "b2") == 0 ? PEB3086_MSG_B2 : PEB3086_MSG_D;
        peb3086_damage_next(c, type);
        snprintf(reply, size, "next %s frame damaged", ch);
        return 0;
    }
    if (strcmp(argv[1], "ci") == 0 && argc > 3) {
        peb3086_force_indication(c, (uint8_t)strtoul(argv[3], NULL, 0));
        snprintf(reply, size, "indication %s", argv[3]);
        return 0;
    }
    if (strcmp(argv[1], "status") == 0) {
        struct peb3086_status s;

        peb3086_get_status(c, &s);
        snprintf(reply, size,
                 "held=%d tx_info=%d rx_info=%d ci=%X mask=%02X irq=%d d_tx=%u d_rx=%u b_tx=%u "
                 "b_rx=%u tx_lost=%u rx_lost=%u rx_overflow=%u tx_aborted=%u voice=%d,%d "
                 "voice_rx=%u voice_tx=%u voice_dropped=%u",
                 s.held, s.tx_info, s.rx_info, s.indication, s.mask, s.irq, s.d_tx, s.d_rx, s.b_tx, s.b_rx, s.tx_lost,
                 s.rx_lost, s.rx_overflow, s.tx_aborted, s.voice[0], s.voice[1], s.voice_rx, s.voice_tx,
                 s.voice_dropped);
        return 0;
    }
    if (strcmp(argv[1], "reglog") == 0) {
        struct peb3086_regop ops[64];
        size_t n, i, used;
        size_t want = 16;

        if (argc > 3 && strcmp(argv[3], "clear") == 0) {
            peb3086_reglog_clear(c);
            snprintf(reply, size, "cleared");
            return 0;
        }
        if (argc > 3)
            want = strtoul(argv[3], NULL, 0);
        if (want > 64)
            want = 64;
        n = peb3086_reglog(c, ops, want);
        used = (size_t)snprintf(reply, size, "%zu", n);
        for (i = 0; i < n && used < size; i++)
            used += (size_t)snprintf(reply + used, size - used, " %c%02X=%02X", ops[i].write ? 'w' : 'r', ops[i].offset,
                                     ops[i].value);
        return 0;
    }
    snprintf(reply, size, "unknown peb request %s", argv[1]);
    return 1;
}

void peb3086_register_controls(void) { sim_ctl_register("peb", ctl_peb); }
