/* The Linux 2.6 kernel services that the line driver uses, played inside simboard:
 * character devices on simboard's device table, user-memory copies, the interrupt line of
 * the line chips with its interrupt thread, interrupt masking, the bus window of ioremap and
 * the board's bus accessors, delays and printk.
 *
 * Lock order: the processor's interrupt lock (held by the interrupt thread around a handler
 * and by local_irq_save) before any model's lock; the interrupt-line lock is never held
 * while a handler runs. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "include/linux/fs.h"
#include "include/linux/interrupt.h"
#include "include/linux/kernel.h"
#include "include/linux/module.h"
#include "include/linux/delay.h"
#include "include/asm/io.h"
#include "include/sim_kernel_api.h"
#include "sim/sim_bus.h"
#include "sim/sim_kdev.h"
#include "sim/sim_log.h"

/* THIS_MODULE points here. */
struct module __this_module = {"isacmod"};

/* ---- interrupt masking ---------------------------------------------------------------- */

static pthread_mutex_t g_cpu = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

/* The mutex is recursive, so one thread may nest these calls, but each disable needs its own
   enable on that same thread. */
void sim_local_irq_disable(void) { pthread_mutex_lock(&g_cpu); }

void sim_local_irq_enable(void) { pthread_mutex_unlock(&g_cpu); }

/* ---- printk --------------------------------------------------------------------------- */

static pthread_mutex_t g_logLock = PTHREAD_MUTEX_INITIALIZER;
/* The text is kept zero-terminated at g_logLen, which does not count the terminator; g_logCap does
   include room for it. The pointer stays NULL until the first append. */
static char* g_log;
static size_t g_logLen, g_logCap;
#define KLOG_KEEP (1u << 20) /* the oldest half goes when the log grows past this */

static void klog_append(const char* text, size_t n)
{
    pthread_mutex_lock(&g_logLock);
    /* Trims to the newest 524288 bytes. With 1048500 bytes held and 100 more coming, 1048601
       passes the limit of 1048576, so the oldest 524212 are dropped. The cut is by bytes and may
       fall inside a line. */
    if (g_logLen + n + 1 > KLOG_KEEP && g_logLen > KLOG_KEEP / 2) {
        size_t drop = g_logLen - KLOG_KEEP / 2;

        memmove(g_log, g_log + drop, g_logLen - drop);
        g_logLen -= drop;
    }
    if (g_logLen + n + 1 > g_logCap) {
        size_t cap = g_logCap ? g_logCap : 4096;
        char* p;

        /* Doubling keeps the number of reallocations low: from 4096, a need of 5000 bytes gives
           8192. */
        while (cap < g_logLen + n + 1)
            cap *= 2;
        p = realloc(g_log, cap);
        /* Without memory the new text is lost, but the old buffer is still valid and stays in use. */
        if (!p) {
            pthread_mutex_unlock(&g_logLock);
            return;
        }
        g_log = p;
        g_logCap = cap;
    }
    memcpy(g_log + g_logLen, text, n);
    g_logLen += n;
    g_log[g_logLen] = 0;
    pthread_mutex_unlock(&g_logLock);
}

int printk(const char* fmt, ...)
{
    char buf[1024];
    const char* text = buf;
    va_list ap;
    int n;

    va_start(ap, fmt);
    n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return 0;
    /* vsnprintf returns the length it wanted, so a longer message is cut to the 1023 bytes that
       are really in buf. */
    if ((size_t)n >= sizeof buf)
        n = (int)sizeof buf - 1;
    /* The tests run left to right and stop at the terminator, so a short message is not read past
       its end. "<4>hello" has 8 characters and is logged, and counted in the return value, as the
       5 of "hello". */
    if (text[0] == '<' && text[1] >= '0' && text[1] <= '7' && text[2] == '>') {
        text += 3;
        n -= 3;
    }
    klog_append(text, (size_t)n);
    sim_klog_raw(text);
    return n;
}

size_t sim_klog_copy(char* out, size_t size)
{
    size_t len;

    pthread_mutex_lock(&g_logLock);
    len = g_logLen;
    /* The full length is returned whatever fits, so a caller can ask for the size with a NULL
       buffer or notice a cut copy. */
    if (out && size) {
        size_t n = len < size - 1 ? len : size - 1;

        /* With nothing logged yet g_log may be NULL, so memcpy is left out and only the terminator
           is written. */
        if (n)
            memcpy(out, g_log, n);
        out[n] = 0;
    }
    pthread_mutex_unlock(&g_logLock);
    return len;
}

int sim_klog_count(const char* text)
{
    int count = 0;
    size_t tl = text ? strlen(text) : 0;
    const char* p;

    if (!tl)
        return 0;
    pthread_mutex_lock(&g_logLock);
    /* The search resumes behind each match, so matches do not overlap: "aa" is found twice in
       "aaaa". A NULL log ends the loop at once. */
    for (p = g_log; p && (p = memmem(p, g_logLen - (size_t)(p - g_log), text, tl)) != NULL; p += tl)
        count++;
    pthread_mutex_unlock(&g_logLock);
    return count;
}

void sim_klog_clear(void)
{
    pthread_mutex_lock(&g_logLock);
    /* The buffer and its capacity are kept for the next append. */
    g_logLen = 0;
    if (g_log)
        g_log[0] = 0;
    pthread_mutex_unlock(&g_logLock);
}

/* ---- delays --------------------------------------------------------------------------- */

void udelay(unsigned long usecs)
{
    /* Splits the time because tv_nsec must stay below one second: 2500000 microseconds become 2 s
       and 500000000 ns. */
    struct timespec ts = {(time_t)(usecs / 1000000u), (long)(usecs % 1000000u) * 1000L};

    /* A signal leaves the remaining time in ts, so the loop sleeps for just the rest.
       clock_nanosleep returns its error directly and not through errno. */
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

void mdelay(unsigned long msecs) { udelay(msecs * 1000u); }

/* ---- character devices ---------------------------------------------------------------- */

static struct inode g_inode;

/* The device table's driver pointer is the operations table that register_chrdev handed over. */
static const struct file_operations* fops_of(void* handle)
{
    return (const struct file_operations*)sim_kdev_driver(handle);
}

/* The handle's private slot holds the struct file from thunk_open; it is NULL after a failed open
   or a release. */
static struct file* file_of(void* handle)
{
    void** priv = sim_kdev_private(handle);

    return priv ? (struct file*)*priv : NULL;
}

static int thunk_open(void* handle)
{
    const struct file_operations* fops = fops_of(handle);
    struct file* f = calloc(1, sizeof *f);
    int rc = 0;

    if (!f)
        return -ENOMEM;
    /* The file is complete and stored in the handle before the driver's open runs. A driver
       without an open succeeds. */
    f->sim_handle = handle;
    *sim_kdev_private(handle) = f;
    if (fops && fops->open)
        rc = fops->open(&g_inode, f);
    /* A refused open gets no release from here, so the file is taken back at once. */
    if (rc < 0) {
        *sim_kdev_private(handle) = NULL;
        free(f);
    }
    return rc;
}

static int thunk_release(void* handle)
{
    const struct file_operations* fops = fops_of(handle);
    struct file* f = file_of(handle);
    int rc = 0;

    if (fops && fops->release && f)
        rc = fops->release(&g_inode, f);
    /* The file is freed whatever the driver's release returned. */
    if (f) {
        *sim_kdev_private(handle) = NULL;
        free(f);
    }
    return rc;
}

static long thunk_read(void* handle, char* ubuf, size_t count)
{
    const struct file_operations* fops = fops_of(handle);
    /* Each call starts at position 0 and the position the driver leaves is dropped, so a driver
       cannot carry an offset from one read to the next this way. thunk_write does the same. */
    loff_t pos = 0;

    if (!fops || !fops->read)
        return -EINVAL;
    return (long)fops->read(file_of(handle), ubuf, count, &pos);
}

static long thunk_write(void* handle, const char* ubuf, size_t count)
{
    const struct file_operations* fops = fops_of(handle);
    loff_t pos = 0;

    if (!fops || !fops->write)
        return -EINVAL;
    return (long)fops->write(file_of(handle), ubuf, count, &pos);
}

static long thunk_ioctl(void* handle, unsigned int cmd, unsigned long arg)
{
    const struct file_operations* fops = fops_of(handle);

    if (!fops || !fops->ioctl)
        return -ENOTTY;
    return fops->ioctl(&g_inode, file_of(handle), cmd, arg);
}

/* One table serves all drivers: the thunks find the real operations through the handle. */
static const struct sim_kdev_ops g_thunks = {thunk_open, thunk_release, thunk_read, thunk_write, thunk_ioctl};

int register_chrdev(unsigned int major, const char* name, const struct file_operations* fops)
{
    if (!fops)
        return -EINVAL;
    /* Just the pointer is passed on, so the operations table must live as long as the
       registration. */
    return sim_kdev_register(major, name, &g_thunks, (void*)fops);
}

int unregister_chrdev(unsigned int major, const char* name) { return sim_kdev_unregister(major, name); }

/* ---- interrupts ----------------------------------------------------------------------- */

#define MAX_IRQ 64
/* This is the limit for all lines together. Arrays that pending_locked fills have this size, so
   even all handlers on one line fit. */
#define MAX_ACTIONS 8

struct irq_action {
    unsigned int irq;
    irqreturn_t (*handler)(int, void*, struct pt_regs*);
    void* dev_id;
};

static pthread_mutex_t g_irqLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_irqCond = PTHREAD_COND_INITIALIZER;
/* Each source owns one bit, so a line stays asserted until its last source lets go: sources 0 and
   2 give 5, and clearing source 0 leaves 4. g_irqLock guards it, as it does the handler list and
   the thread flags. */
static uint32_t g_level[MAX_IRQ]; /* asserted sources per line */
static struct irq_action g_actions[MAX_ACTIONS];
static int g_nActions;
static int g_manual;
static int g_threadRunning, g_threadStop;
static pthread_t g_thread;
static void (*volatile g_afterHook)(void);

void sim_irq_set_after_hook(void (*hook)(void)) { g_afterHook = hook; }

/* Wakes the interrupt thread on assertion alone, as there is nothing to run when a source drops.
   It takes no processor lock, so a handler may call it to clear its own source. */
void sim_irq_set_level(unsigned int irq, unsigned int source, int asserted)
{
    if (irq >= MAX_IRQ || source >= 32)
        return;
    pthread_mutex_lock(&g_irqLock);
    if (asserted)
        g_level[irq] |= 1u << source;
    else
        g_level[irq] &= ~(1u << source);
    if (asserted)
        pthread_cond_broadcast(&g_irqCond);
    pthread_mutex_unlock(&g_irqLock);
}

int sim_irq_asserted(unsigned int irq)
{
    int a;

    if (irq >= MAX_IRQ)
        return 0;
    pthread_mutex_lock(&g_irqLock);
    a = g_level[irq] != 0;
    pthread_mutex_unlock(&g_irqLock);
    return a;
}

int sim_irq_handlers(unsigned int irq)
{
    int n = 0, i;

    pthread_mutex_lock(&g_irqLock);
    for (i = 0; i < g_nActions; i++)
        n += g_actions[i].irq == irq;
    pthread_mutex_unlock(&g_irqLock);
    return n;
}

/* Copies the handlers of the first asserted line that has any; g_irqLock held. */
static int pending_locked(struct irq_action* out)
{
    unsigned int irq;
    int i, n;

    /* The lowest-numbered line wins. A line without handlers is passed over, so it cannot hold up
       those behind it. */
    for (irq = 0; irq < MAX_IRQ; irq++) {
        if (!g_level[irq])
            continue;
        n = 0;
        for (i = 0; i < g_nActions; i++) {
            if (g_actions[i].irq == irq)
                out[n++] = g_actions[i];
        }
        if (n)
            return n;
    }
    return 0;
}

/* Runs handlers with interrupts disabled; the list is read again under the processor lock
 * so that a handler freed meanwhile is not called. */
static int run_handlers(const struct irq_action* acts, int n)
{
    struct pt_regs regs;
    int i, j, calls = 0;

    memset(&regs, 0, sizeof regs);
    /* The processor lock comes before g_irqLock, the same order as in free_irq. Swapping them
       could deadlock the two. */
    sim_local_irq_disable();
    for (i = 0; i < n; i++) {
        int live = 0;

        pthread_mutex_lock(&g_irqLock);
        for (j = 0; j < g_nActions; j++)
            live |= g_actions[j].handler == acts[i].handler && g_actions[j].dev_id == acts[i].dev_id;
        /* Released before the handler runs, because handlers may change levels or free interrupts,
           which takes this lock again. */
        pthread_mutex_unlock(&g_irqLock);
        if (live) {
            acts[i].handler((int)acts[i].irq, acts[i].dev_id, &regs);
            calls++;
        }
    }
    sim_local_irq_enable();
    {
        /* The hook is read once, so removing it between the test and the call cannot lead to a
           call through NULL. It runs after the processor lock is given up, and just when a handler
           really ran. */
        void (*after)(void) = g_afterHook;

        if (calls && after)
            after();
    }
    return calls;
}

static void* irq_thread(void* arg)
{
    struct irq_action acts[MAX_ACTIONS];
    /* Counts passes since the thread last found nothing to do; from the 201st on, each pass is
       followed by a 1 ms pause. */
    unsigned int busy = 0;

    (void)arg;
    pthread_mutex_lock(&g_irqLock);
    while (!g_threadStop) {
        int n = pending_locked(acts);

        if (!n) {
            busy = 0;
            /* Waiting releases g_irqLock, and the loop then reads the stop flag and the levels
               again, so a spurious wakeup does no harm. */
            pthread_cond_wait(&g_irqCond, &g_irqLock);
            continue;
        }
        /* run_handlers takes the processor lock, which must not be requested while g_irqLock is
           held. */
        pthread_mutex_unlock(&g_irqLock);
        run_handlers(acts, n);
        /* a source that no handler clears would keep this thread spinning: after a burst
         * of calls let the line rest between them */
        if (++busy > 200)
            udelay(1000);
        pthread_mutex_lock(&g_irqLock);
    }
    pthread_mutex_unlock(&g_irqLock);
    return NULL;
}

void sim_irq_set_manual(int manual)
{
    pthread_mutex_lock(&g_irqLock);
    /* Read when request_irq decides whether to start the thread; a thread already running is not
       stopped by it. */
    g_manual = manual;
    pthread_mutex_unlock(&g_irqLock);
}

int sim_irq_run_pending(void)
{
    struct irq_action acts[MAX_ACTIONS];
    int n;

    pthread_mutex_lock(&g_irqLock);
    /* Serves one line per call; another asserted line waits for the next call. */
    n = pending_locked(acts);
    pthread_mutex_unlock(&g_irqLock);
    return n ? run_handlers(acts, n) : 0;
}

int sim_irq_run_until_idle(int rounds)
{
    int calls = 0, c;

    /* The limit counts handler calls and is tested between runs, so it can be passed: with two
       handlers on a line that stays asserted, a limit of 3 returns 4. It keeps a source that no
       handler clears from looping forever. */
    while (calls < rounds && (c = sim_irq_run_pending()) > 0)
        calls += c;
    return calls;
}

int request_irq(unsigned int irq, irqreturn_t (*handler)(int, void*, struct pt_regs*), unsigned long flags,
                const char* name, void* dev_id)
{
    int i, rc = 0;

    (void)name;
    if (irq >= MAX_IRQ || !handler)
        return -EINVAL;
    pthread_mutex_lock(&g_irqLock);
    for (i = 0; i < g_nActions; i++) {
        /* a line is shared only when every handler on it asks for sharing */
        if (g_actions[i].irq == irq && !(flags & SA_SHIRQ))
            rc = -EBUSY;
    }
    if (!rc && g_nActions >= MAX_ACTIONS)
        rc = -ENOMEM;
    if (!rc) {
        g_actions[g_nActions].irq = irq;
        g_actions[g_nActions].handler = handler;
        g_actions[g_nActions].dev_id = dev_id;
        g_nActions++;
        /* The first handler starts the thread. g_irqLock is held here, so the new thread cannot
           look at the list before this entry is complete and the lock is released. */
        if (!g_manual && !g_threadRunning) {
            g_threadStop = 0;
            if (pthread_create(&g_thread, NULL, irq_thread, NULL) == 0)
                g_threadRunning = 1;
        }
        /* The line may have been asserted before it had a handler, with the thread asleep since;
           this makes it look again. */
        pthread_cond_broadcast(&g_irqCond);
    }
    pthread_mutex_unlock(&g_irqLock);
    return rc;
}

void free_irq(unsigned int irq, void* dev_id)
{
    int i;

    /* no handler runs while the processor lock is held */
    sim_local_irq_disable();
    /* Because the processor lock is held, no other thread is inside the handler now, and
       run_handlers will find it gone. The caller may therefore release what dev_id points to after
       the return. A handler can free itself, as the lock nests. */
    pthread_mutex_lock(&g_irqLock);
    for (i = 0; i < g_nActions; i++) {
        if (g_actions[i].irq == irq && g_actions[i].dev_id == dev_id) {
            /* Closes the gap and keeps the calling order: removing entry 1 of 3 moves one entry
               down. */
            memmove(&g_actions[i], &g_actions[i + 1], (size_t)(g_nActions - i - 1) * sizeof g_actions[0]);
            g_nActions--;
            break;
        }
    }
    pthread_mutex_unlock(&g_irqLock);
    sim_local_irq_enable();
}

/* ---- the bus window ------------------------------------------------------------------- */

#define WINDOW_BASE 0xE3000000u
/* 32 slots of this size fill the window from 0xE3000000 to 0xE4FFFFFF. */
#define WINDOW_SLOT 0x100000u /* each mapping gets one megabyte of the window */
#define WINDOW_SLOTS 32u
#define BUS_ADDR_OFFSET 0x4D000000u

struct mapping {
    int used;
    uint32_t phys;
    uint32_t len;
};

static pthread_mutex_t g_mapLock = PTHREAD_MUTEX_INITIALIZER;
static struct mapping g_maps[WINDOW_SLOTS];

/* The result is a number in the window and not memory to dereference; the bus accessors turn it
   back into a physical address. The lowest free slot is taken, so slot 2 gives 0xE3200000. NULL
   means a bad size or address, or that all slots are in use. */
void __iomem* ioremap(unsigned long phys, unsigned long size)
{
    void* va = NULL;
    unsigned int i;

    if (size == 0 || size > WINDOW_SLOT || phys > 0xFFFFFFFFul)
        return NULL;
    pthread_mutex_lock(&g_mapLock);
    for (i = 0; i < WINDOW_SLOTS; i++) {
        if (!g_maps[i].used) {
            g_maps[i].used = 1;
            g_maps[i].phys = (uint32_t)phys;
            g_maps[i].len = (uint32_t)size;
            va = (void*)(uintptr_t)(WINDOW_BASE + i * WINDOW_SLOT);
            break;
        }
    }
    pthread_mutex_unlock(&g_mapLock);
    return va;
}

void iounmap(volatile void __iomem* addr)
{
    uint32_t va = (uint32_t)(uintptr_t)addr;

    if (va < WINDOW_BASE || va >= WINDOW_BASE + WINDOW_SLOTS * WINDOW_SLOT)
        return;
    pthread_mutex_lock(&g_mapLock);
    /* Any address within the slot frees the whole mapping. */
    g_maps[(va - WINDOW_BASE) / WINDOW_SLOT].used = 0;
    pthread_mutex_unlock(&g_mapLock);
}

/* The physical address behind a bus address of width bytes; 0 when nothing is mapped. */
static int bus_to_phys(uint32_t bus, int width, uint32_t* phys)
{
    /* The subtraction relies on 32-bit wraparound: bus address 0x30000000 gives 0xE3000000, the
       start of the window. */
    uint32_t va = bus - BUS_ADDR_OFFSET;
    uint32_t slot, off;
    int ok = 0;

    if (va < WINDOW_BASE || va >= WINDOW_BASE + WINDOW_SLOTS * WINDOW_SLOT)
        return 0;
    slot = (va - WINDOW_BASE) / WINDOW_SLOT;
    off = (va - WINDOW_BASE) % WINDOW_SLOT;
    pthread_mutex_lock(&g_mapLock);
    /* The whole access must lie inside the mapping: with a length of 0x100, four bytes at 0xFC
       pass and four at 0xFE do not. */
    if (g_maps[slot].used && off + (uint32_t)width <= g_maps[slot].len) {
        *phys = g_maps[slot].phys + off;
        ok = 1;
    }
    pthread_mutex_unlock(&g_mapLock);
    return ok;
}

static uint32_t bus_read(uint32_t bus, int width)
{
    uint32_t phys;

    /* An unmapped read returns all ones, which the narrower accessors cut to 0xFF or 0xFFFF. */
    if (!bus_to_phys(bus, width, &phys))
        return 0xFFFFFFFFu;
    return sim_bus_read(phys, width);
}

static void bus_write(uint32_t bus, uint32_t value, int width)
{
    uint32_t phys;

    /* An unmapped write is dropped without a sign to the caller. The map lock is already released
       when the bus model is called. */
    if (bus_to_phys(bus, width, &phys))
        sim_bus_write(phys, value, width);
}

u8 board_pci_readb(u32 bus, int width)
{
    (void)width;
    /* The size of the access follows from the accessor's name, here one byte, and not from the
       width argument. The other five accessors do the same. */
    return (u8)bus_read(bus, 1);
}

u16 board_pci_readw(u32 bus, int width)
{
    (void)width;
    return (u16)bus_read(bus, 2);
}

u32 board_pci_readl(u32 bus, int width)
{
    (void)width;
    return bus_read(bus, 4);
}

void board_pci_writeb(u8 value, u32 bus, int width)
{
    (void)width;
    bus_write(bus, value, 1);
}

void board_pci_writew(u16 value, u32 bus, int width)
{
    (void)width;
    bus_write(bus, value, 2);
}

void board_pci_writel(u32 value, u32 bus, int width)
{
    (void)width;
    bus_write(bus, value, 4);
}

/* ---- power-down ----------------------------------------------------------------------- */

void sim_kernel_reset(void)
{
    /* The join happens outside g_irqLock, because the thread needs that lock to see the stop flag
       and leave. The caller must not hold the processor lock or be a handler, or the join would
       never end. */
    int join = 0;

    pthread_mutex_lock(&g_irqLock);
    if (g_threadRunning) {
        g_threadStop = 1;
        pthread_cond_broadcast(&g_irqCond);
        join = 1;
    }
    pthread_mutex_unlock(&g_irqLock);
    if (join)
        pthread_join(g_thread, NULL);
    /* With the thread gone, handlers, levels and mappings are cleared, and the next request_irq
       can start a new thread. The kernel log, the manual setting and the after hook are kept. */
    pthread_mutex_lock(&g_irqLock);
    g_threadRunning = 0;
    g_threadStop = 0;
    g_nActions = 0;
    memset(g_level, 0, sizeof g_level);
    pthread_mutex_unlock(&g_irqLock);
    pthread_mutex_lock(&g_mapLock);
    memset(g_maps, 0, sizeof g_maps);
    pthread_mutex_unlock(&g_mapLock);
}
