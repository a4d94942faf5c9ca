/* D-channel and B-channel HDLC: frames between the chips' FIFOs and the per-line rings.
 *
 * Receive rings: the interrupt fills the slot at the write index (head) pool by pool and
 * hands it over by moving head; device reads copy the slot at the read index (tail), free
 * it and move tail. Transmit rings: device writes fill the slot at the write index (rear)
 * and hand it over by moving rear; the interrupt sends from the slot at the read index
 * (front) on every XPR and moves front after the last chunk. A slot is in a transmit ring
 * while its status is DEV_SLOT_BUSY. */
#include "isacmod.h"

DEV_PEB_buf DEV_T_L1_PEB_tx_buf[PEB_MAX_LINES][DEV_PEB_TX_SLOTS];
u8 DEV_PebQRear[PEB_MAX_LINES];
u8 DEV_PebQFront[PEB_MAX_LINES];
DEV_PEB_buf DEV_T_L1_PEB_rx_buf[PEB_MAX_LINES][DEV_PEB_RX_SLOTS];
u8 DEV_T_L1_PEB_rx_head[PEB_MAX_LINES];
u8 DEV_T_L1_PEB_rx_tail[PEB_MAX_LINES];
DEV_BCH_buf DEV_T_L1_BCH_tx_buf[PEB_MAX_LINES][DEV_BCH_TX_SLOTS];
u8 DEV_BchQRear[PEB_MAX_LINES];
u8 DEV_BchQFront[PEB_MAX_LINES];
DEV_BCH_buf DEV_T_L1_BCH_rx_buf[PEB_MAX_LINES][DEV_BCH_RX_SLOTS];
u8 DEV_T_L1_BCH_rx_head[PEB_MAX_LINES];
u8 DEV_T_L1_BCH_rx_tail[PEB_MAX_LINES];
struct dev_drop_counts DEV_DropCounts[PEB_MAX_LINES];

/* How long a transmit start waits for the FIFO while the frame before it is still going out:
 * at worst two D-channel pools and the closing flag and FCS, about 34 ms at 16 kbit/s. */
#define DEV_TX_WAIT_POLLS 5000
#define DEV_TX_WAIT_STEP_US 10

static u8 next_index(u8 i, u8 slots) { return (u8)(i + 1 >= slots ? 0 : i + 1); }

void DEV_InitPEBTxBuffer(u8 line)
{
    int i;

    if (line >= PEB_MAX_LINES)
        return;
    DEV_STORE8(DEV_PebQFront[line], 0);
    DEV_STORE8(DEV_PebQRear[line], 0);
    for (i = 0; i < DEV_PEB_TX_SLOTS; i++) {
        DEV_T_L1_PEB_tx_buf[line][i].status = DEV_SLOT_FREE;
        DEV_T_L1_PEB_tx_buf[line][i].addr = 0;
        DEV_T_L1_PEB_tx_buf[line][i].length = 0;
    }
}

void DEV_BCH_InitBCHTxBuffer(u8 line)
{
    int i;

    if (line >= PEB_MAX_LINES)
        return;
    DEV_STORE8(DEV_BchQFront[line], 0);
    DEV_STORE8(DEV_BchQRear[line], 0);
    for (i = 0; i < DEV_BCH_TX_SLOTS; i++) {
        DEV_T_L1_BCH_tx_buf[line][i].status = DEV_SLOT_FREE;
        DEV_T_L1_BCH_tx_buf[line][i].addr = 0;
        DEV_T_L1_BCH_tx_buf[line][i].length = 0;
    }
}

void DEV_BCH_InitBCHRxBuffer(u8 line)
{
    int i;

    if (line >= PEB_MAX_LINES)
        return;
    DEV_STORE8(DEV_T_L1_BCH_rx_head[line], 0);
    DEV_STORE8(DEV_T_L1_BCH_rx_tail[line], 0);
    for (i = 0; i < DEV_BCH_RX_SLOTS; i++) {
        DEV_T_L1_BCH_rx_buf[line][i].status = DEV_SLOT_FREE;
        DEV_T_L1_BCH_rx_buf[line][i].addr = 0;
        DEV_T_L1_BCH_rx_buf[line][i].length = 0;
    }
}

DEV_PEB_buf* DEV_GetPEBTxBufferFront(u8 line)
{
    DEV_PEB_buf* slot;

    if (line >= PEB_MAX_LINES)
        return NULL;
    slot = &DEV_T_L1_PEB_tx_buf[line][DEV_LOAD8(DEV_PebQFront[line])];
    return slot->status == DEV_SLOT_BUSY ? slot : NULL;
}

DEV_BCH_buf* DEV_BCH_GetBCHTxBufferFront(u8 line)
{
    DEV_BCH_buf* slot;

    if (line >= PEB_MAX_LINES)
        return NULL;
    slot = &DEV_T_L1_BCH_tx_buf[line][DEV_LOAD8(DEV_BchQFront[line])];
    return slot->status == DEV_SLOT_BUSY ? slot : NULL;
}

u8 DEV_BCH_IDECTxActive(u8 line) { return PEB_rd(line, PEB_STARB) & STAR_XACT; }

u8 DEV_BCH_IDECFIFOOverWrite(u8 line) { return PEB_rd(line, PEB_STARB) & STAR_XDOV; }

/* A reset of the chip's receiver drops the frame it was handing over: the bytes already taken
 * of it must not stay at the front of the slot, where the next frame would be stored behind
 * them and delivered as good. Interrupt context or interrupts disabled. */
void DEV_HdlcRxRestart(u8 line, int bch)
{
    if (line >= PEB_MAX_LINES)
        return;
    if (bch) {
        DEV_BCH_buf* slot = &DEV_T_L1_BCH_rx_buf[line][DEV_T_L1_BCH_rx_head[line]];

        slot->addr = 0;
        slot->status = DEV_SLOT_FREE;
    } else {
        DEV_PEB_buf* slot = &DEV_T_L1_PEB_rx_buf[line][DEV_T_L1_PEB_rx_head[line]];

        slot->addr = 0;
        slot->status = DEV_SLOT_FREE;
    }
}

/* A reset of the chip's transmitter drops what it had of the frame under way: the rest of
 * that frame would go out as a frame of its own, so the frame is given up whole. A frame
 * queued behind it starts on the transmit-ready interrupt that the reset gives. Interrupt
 * context or interrupts disabled. */
void DEV_HdlcTxAbort(u8 line, int bch)
{
    u8* status;
    u16 *length, *addr;
    u8* front;
    u8 slots;

    if (line >= PEB_MAX_LINES)
        return;
    if (bch) {
        DEV_BCH_buf* slot = &DEV_T_L1_BCH_tx_buf[line][DEV_BchQFront[line]];

        status = &slot->status;
        length = &slot->length;
        addr = &slot->addr;
        front = &DEV_BchQFront[line];
        slots = DEV_BCH_TX_SLOTS;
    } else {
        DEV_PEB_buf* slot = &DEV_T_L1_PEB_tx_buf[line][DEV_PebQFront[line]];

        status = &slot->status;
        length = &slot->length;
        addr = &slot->addr;
        front = &DEV_PebQFront[line];
        slots = DEV_PEB_TX_SLOTS;
    }
    if (*status != DEV_SLOT_BUSY || *addr == 0) /* nothing of it in the chip yet */
        return;
    *status = DEV_SLOT_FREE;
    *length = 0;
    *addr = 0;
    DEV_STORE8(*front, next_index(*front, slots));
}

/* Command 0x41: receiver and transmitter of the channel's HDLC controller reset. */
void DEV_HdlcReset(u8 line, int bch)
{
    PEB_write(bch ? PEB_CMDRB : PEB_CMDRD, CMDR_RESET, line);
    DEV_HdlcRxRestart(line, bch);
    DEV_HdlcTxAbort(line, bch);
}

/* The received byte count of the chip includes its status byte. */
static u16 rx_count(u8 line, u8 rbch, u8 rbcl)
{
    return (u16)((((PEB_rd(line, rbch) & 0x0F) << 8) | PEB_rd(line, rbcl)) - 1);
}

/* Reads n FIFO bytes into buf from pos; a byte that would land beyond cap is read and
 * dropped. Returns 1 when bytes were dropped. */
static int fifo_read(u8 line, u8 fifo, u8* buf, unsigned int pos, unsigned int n, unsigned int cap)
{
    int dropped = 0;
    unsigned int i;

    for (i = 0; i < n; i++) {
        u8 b = PEB_rd(line, fifo);

        if (pos + i < cap)
            buf[pos + i] = b;
        else
            dropped = 1;
    }
    return dropped;
}

/* A received frame ends: hand the slot over unless its CRC was bad or the reader is a full
 * ring behind; in both cases the slot is used again by the next frame, with its mark
 * cleared so that it cannot stick to that frame. Returns the new head. */
static u8 rx_frame_end(u8* status, u16* length, u8 head, u8 tail, u8 slots, u8 rsta, u32* full_count)
{
    u8 next = next_index(head, slots);

    if ((rsta & RSTA_CRC_OK) && next != tail)
        return next;
    if (rsta & RSTA_CRC_OK)
        (*full_count)++;
    *status = DEV_SLOT_FREE;
    *length = 0;
    return head;
}

static void d_rme(u8 line)
{
    u8 head = DEV_T_L1_PEB_rx_head[line];
    DEV_PEB_buf* slot = &DEV_T_L1_PEB_rx_buf[line][head];
    u16 count = rx_count(line, PEB_RBCHD, PEB_RBCLD);
    u16 rest = (u16)((count - (slot->addr & 0xFF)) & 0xFF);
    u8 status = (count > DEV_DFRAME_GOOD || slot->status == DEV_SLOT_BUSY) ? DEV_SLOT_BUSY : DEV_SLOT_FREE;
    unsigned int pos = status == DEV_SLOT_FREE ? slot->addr : 0;
    u8 rsta, newhead;

    if (fifo_read(line, PEB_FIFOD, slot->buf, pos, rest, DEV_DFRAME_MAX))
        status = DEV_SLOT_BUSY;
    slot->status = status;
    rsta = PEB_rd(line, PEB_RSTAD);
    slot->length = count;
    slot->addr = 0;
    newhead = rx_frame_end(&slot->status, &slot->length, head, DEV_LOAD8(DEV_T_L1_PEB_rx_tail[line]), DEV_PEB_RX_SLOTS,
                           rsta, &DEV_DropCounts[line].d_rx_ring_full);
    if (newhead != head) {
        DEV_PEB_buf* n = &DEV_T_L1_PEB_rx_buf[line][newhead];

        n->status = DEV_SLOT_FREE; /* the next frame starts clean */
        n->addr = 0;
        smp_wmb();
        DEV_STORE8(DEV_T_L1_PEB_rx_head[line], newhead);
    }
    PEB_write(PEB_CMDRD, CMDR_RMC, line);
}

static void d_rpf(u8 line)
{
    DEV_PEB_buf* slot = &DEV_T_L1_PEB_rx_buf[line][DEV_T_L1_PEB_rx_head[line]];

    if (slot->addr + DEV_DPOOL > DEV_DFRAME_GOOD) {
        slot->addr = (u16)(slot->addr + DEV_DPOOL);
        slot->status = DEV_SLOT_BUSY;
    } else {
        fifo_read(line, PEB_FIFOD, slot->buf, slot->addr, DEV_DPOOL, DEV_DFRAME_MAX);
        slot->addr = (u16)(slot->addr + DEV_DPOOL);
    }
    PEB_write(PEB_CMDRD, CMDR_RMC, line);
}

/* Writes the next chunk of the slot at the read index. Returns 1 when a frame ended. */
static int tx_chunk(u8 line, u8 fifo, u8 cmdr, u8* status, u16* length, u16* addr, const u8* buf, unsigned int cap)
{
    unsigned int n = *length < DEV_CHUNK ? *length : DEV_CHUNK;
    unsigned int i;

    if (*addr + n > cap) { /* cannot happen for a frame that passed the length check */
        *status = DEV_SLOT_FREE;
        *length = 0;
        *addr = 0;
        PEB_write(cmdr, CMDR_RESET, line);
        return 1;
    }
    for (i = 0; i < n; i++)
        PEB_write(fifo, buf[*addr + i], line);
    if (*length > DEV_CHUNK) {
        *addr = (u16)(*addr + DEV_CHUNK);
        *length = (u16)(*length - DEV_CHUNK);
        PEB_write(cmdr, CMDR_XTF, line);
        return 0;
    }
    *status = DEV_SLOT_FREE;
    *length = 0;
    *addr = 0;
    PEB_write(cmdr, CMDR_XTF_XME, line);
    return 1;
}

static void d_xpr(u8 line)
{
    u8 front = DEV_PebQFront[line];
    DEV_PEB_buf* slot = &DEV_T_L1_PEB_tx_buf[line][front];

    if (slot->status != DEV_SLOT_BUSY)
        return;
    smp_rmb();
    if (tx_chunk(line, PEB_FIFOD, PEB_CMDRD, &slot->status, &slot->length, &slot->addr, slot->buf, DEV_DFRAME_MAX))
        DEV_STORE8(DEV_PebQFront[line], next_index(front, DEV_PEB_TX_SLOTS));
}

void DEV_L1_IntHdlcProcess(u8 line, u8 istad)
{
    if (line >= PEB_MAX_LINES)
        return;
    if (istad & HDLC_RME)
        d_rme(line);
    else if (istad & HDLC_RPF)
        d_rpf(line);
    if (istad & HDLC_XPR)
        d_xpr(line);
    if (istad & HDLC_RFO) {
        PEB_write(PEB_CMDRD, CMDR_RMC, line);
        DEV_HdlcReset(line, 0); /* the lost frame's bytes and mark are not the next one's */
    }
    if (istad & HDLC_XDU) {
        DEV_InitPEBTxBuffer(line);
        DEV_HdlcReset(line, 0);
    }
}

static void b_rme(u8 line)
{
    u8 head = DEV_T_L1_BCH_rx_head[line];
    DEV_BCH_buf* slot = &DEV_T_L1_BCH_rx_buf[line][head];
    u8 rbch = PEB_rd(line, PEB_RBCHB);
    u8 rbcl = PEB_rd(line, PEB_RBCLB);
    u16 count = (u16)((((rbch & 0x0F) << 8) | rbcl) - 1);
    u16 rest;
    u8 status;
    unsigned int pos;
    u8 rsta, newhead;

    if (count == 0xFFFF)
        printk("[L1_Int B-CH RECVED RME MSG %d %d %x %x\n", count, slot->addr, rbch, rbcl);
    rest = (u16)((count - (slot->addr & 0xFF)) & 0xFF);
    if (slot->status == DEV_SLOT_BUSY || slot->addr + rest > DEV_BFRAME_GOOD) {
        status = DEV_SLOT_BUSY;
        pos = 0;
    } else {
        status = DEV_SLOT_FREE;
        pos = slot->addr;
    }
    if (fifo_read(line, PEB_FIFOB, slot->buf, pos, rest, DEV_BFRAME_MAX))
        status = DEV_SLOT_BUSY;
    slot->status = status;
    rsta = PEB_rd(line, PEB_RSTAB);
    slot->length = count;
    slot->addr = 0;
    newhead = rx_frame_end(&slot->status, &slot->length, head, DEV_LOAD8(DEV_T_L1_BCH_rx_tail[line]), DEV_BCH_RX_SLOTS,
                           rsta, &DEV_DropCounts[line].b_rx_ring_full);
    if (newhead != head) {
        DEV_BCH_buf* n = &DEV_T_L1_BCH_rx_buf[line][newhead];

        n->status = DEV_SLOT_FREE;
        n->addr = 0;
        smp_wmb();
        DEV_STORE8(DEV_T_L1_BCH_rx_head[line], newhead);
    }
    PEB_write(PEB_CMDRB, CMDR_RMC, line);
}

static void b_rpf(u8 line)
{
    DEV_BCH_buf* slot = &DEV_T_L1_BCH_rx_buf[line][DEV_T_L1_BCH_rx_head[line]];

    if (slot->addr + DEV_BPOOL > DEV_BFRAME_GOOD) {
        u8 scratch[DEV_BPOOL];

        slot->status = DEV_SLOT_BUSY;
        fifo_read(line, PEB_FIFOB, scratch, 0, DEV_BPOOL, DEV_BPOOL);
    } else {
        fifo_read(line, PEB_FIFOB, slot->buf, slot->addr, DEV_BPOOL, DEV_BFRAME_MAX);
        slot->addr = (u16)(slot->addr + DEV_BPOOL);
    }
    PEB_write(PEB_CMDRB, CMDR_RMC, line);
}

/* Returns 0 when the rest of the B-channel work of this interrupt is to be skipped. */
static int b_xpr(u8 line)
{
    u8 front = DEV_BchQFront[line];
    DEV_BCH_buf* slot = &DEV_T_L1_BCH_tx_buf[line][front];

    if (slot->status != DEV_SLOT_BUSY)
        return 1;
    smp_rmb();
    if (!DEV_BCH_IDECTxActive(line))
        printk("B_TR Not Act\n");
    if (slot->addr > DEV_BFRAME_GOOD) {
        printk("saddr exceed (%x)\n", slot->addr);
        return 0;
    }
    if (tx_chunk(line, PEB_FIFOB, PEB_CMDRB, &slot->status, &slot->length, &slot->addr, slot->buf, DEV_BFRAME_MAX))
        DEV_STORE8(DEV_BchQFront[line], next_index(front, DEV_BCH_TX_SLOTS));
    return 1;
}

void DEV_BCH_IntBchHdlcProcess(u8 line, u8 istab)
{
    if (line >= PEB_MAX_LINES)
        return;
    if (istab & HDLC_RME)
        b_rme(line);
    else if (istab & HDLC_RPF)
        b_rpf(line);
    if ((istab & HDLC_XPR) && !b_xpr(line))
        return;
    if (istab & HDLC_RFO) {
        PEB_write(PEB_CMDRB, CMDR_RMC, line);
        DEV_HdlcReset(line, 1); /* the lost frame's bytes and mark are not the next one's */
    }
    if (istab & HDLC_XDU) {
        DEV_BCH_InitBCHTxBuffer(line);
        DEV_HdlcReset(line, 1);
    }
}

/* One channel's transmit ring as the transmit start sees it. */
struct tx_ring {
    u8* front;
    u8* rear;
    u8 slots;
    u8 star;
    u8 fifo;
    u8 cmdr;
    unsigned int cap;
    u32* fifo_busy;
    u32* ring_full;
    u32* refused;
};

static void tx_ring_of(u8 line, int bch, struct tx_ring* r)
{
    struct dev_drop_counts* c = &DEV_DropCounts[line];

    if (bch) {
        r->front = &DEV_BchQFront[line];
        r->rear = &DEV_BchQRear[line];
        r->slots = DEV_BCH_TX_SLOTS;
        r->star = PEB_STARB;
        r->fifo = PEB_FIFOB;
        r->cmdr = PEB_CMDRB;
        r->cap = DEV_BFRAME_MAX;
        r->fifo_busy = &c->b_tx_fifo_busy;
        r->ring_full = &c->b_tx_ring_full;
        r->refused = &c->b_tx_refused;
    } else {
        r->front = &DEV_PebQFront[line];
        r->rear = &DEV_PebQRear[line];
        r->slots = DEV_PEB_TX_SLOTS;
        r->star = PEB_STARD;
        r->fifo = PEB_FIFOD;
        r->cmdr = PEB_CMDRD;
        r->cap = DEV_DFRAME_MAX;
        r->fifo_busy = &c->d_tx_fifo_busy;
        r->ring_full = &c->d_tx_ring_full;
        r->refused = &c->d_tx_refused;
    }
}

static void slot_fields(u8 line, int bch, u8 index, u8** status, u16** length, u16** addr, u8** buf)
{
    if (bch) {
        DEV_BCH_buf* s = &DEV_T_L1_BCH_tx_buf[line][index];

        *status = &s->status;
        *length = &s->length;
        *addr = &s->addr;
        *buf = s->buf;
    } else {
        DEV_PEB_buf* s = &DEV_T_L1_PEB_tx_buf[line][index];

        *status = &s->status;
        *length = &s->length;
        *addr = &s->addr;
        *buf = s->buf;
    }
}

/* Transmit start. The frame goes into the slot at the write index. When the channel is
 * still sending earlier frames it waits there for its turn (the interrupt starts it on the
 * XPR that ends the frame before it), so frames are never merged; otherwise its first chunk
 * goes to the FIFO at once, as soon as the chip has finished a short frame sent before. */
int DEV_TxStart(u8 line, int bch, const char __user* ubuf)
{
    struct tx_ring r;
    u8 hdr[2];
    u16 len;
    u8 wr;
    u8 *status, *buf;
    u16 *length, *addr;
    unsigned long flags;
    int polls = 0;
    int rc = 0;
    u32* count = NULL; /* the drop count of a refused frame */

    if (line >= PEB_MAX_LINES)
        return -EINVAL;
    tx_ring_of(line, bch, &r);
    if (copy_from_user(hdr, ubuf, sizeof hdr))
        memset(hdr, 0, sizeof hdr);
    len = hdr[0] ? (u16)(hdr[0] * 256 + hdr[1]) : hdr[1];
    if (len == 0 || len > r.cap) {
        rc = -EINVAL;
        count = r.refused;
        goto out;
    }

    local_irq_save(flags);
    wr = *r.rear;
    slot_fields(line, bch, wr, &status, &length, &addr, &buf);
    if (*status == DEV_SLOT_BUSY) { /* every slot holds a frame still to be sent */
        rc = -ENOBUFS;
        count = r.ring_full;
        goto out_irq;
    }
    local_irq_restore(flags);

    /* the interrupt does not look at a slot that is not in the ring */
    if (copy_from_user(buf, ubuf + sizeof hdr, len)) {
        rc = -EFAULT;
        count = r.refused;
        goto out;
    }

    for (;;) {
        u8 front;
        u8 *fstatus, *fbuf;
        u16 *flength, *faddr;

        local_irq_save(flags);
        if (*r.rear != wr) { /* the ring was reset meanwhile: the frame goes with it */
            rc = -ENOBUFS;
            count = r.ring_full;
            goto out_irq;
        }
        front = *r.front;
        slot_fields(line, bch, front, &fstatus, &flength, &faddr, &fbuf);
        if (*fstatus == DEV_SLOT_BUSY) {
            *addr = 0;
            *length = len;
            *status = DEV_SLOT_BUSY;
            smp_wmb();
            DEV_STORE8(*r.rear, next_index(wr, r.slots));
            goto out_irq;
        }
        if (PEB_rd(line, r.star) & STAR_XFW) {
            u16 i;
            u16 n = len < DEV_CHUNK ? len : DEV_CHUNK;

            *addr = 0;
            *length = len;
            for (i = 0; i < n; i++)
                PEB_write(r.fifo, buf[i], line);
            if (len > DEV_CHUNK) {
                *status = DEV_SLOT_BUSY;
                *addr = DEV_CHUNK;
                *length = (u16)(len - DEV_CHUNK);
                smp_wmb();
                DEV_STORE8(*r.rear, next_index(wr, r.slots));
                PEB_write(r.cmdr, CMDR_XTF, line);
            } else {
                *length = 0;
                PEB_write(r.cmdr, CMDR_XTF_XME, line);
            }
            goto out_irq;
        }
        local_irq_restore(flags);
        if (++polls > DEV_TX_WAIT_POLLS) {
            rc = -EBUSY;
            count = r.fifo_busy;
            goto out;
        }
        udelay(DEV_TX_WAIT_STEP_US);
    }

out_irq:
    local_irq_restore(flags);
out:
    if (count)
        (*count)++;
    return rc;
}
