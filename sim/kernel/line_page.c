/* The line devices' answer page (sim_linepage.h), computed from the line driver's state. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "isacmod/dev_rings.h"
#include "isacmod/peb_cmds.h"
#include "sim/kernel/include/sim_kernel_api.h"
#include "sim/sim_linepage.h"

/* The driver's state the idle reads look at (isacmod.h; that header needs the kernel's). */
#define LP_LINES 4
extern u8 DEV_T_L1_LINE_state[LP_LINES];
extern u8 Dev_T_DR_Start[LP_LINES];
extern u8 DEV_T_L1_PEB_rx_head[LP_LINES];
extern u8 DEV_T_L1_PEB_rx_tail[LP_LINES];
extern u8 DEV_T_L1_BCH_rx_head[LP_LINES];
extern u8 DEV_T_L1_BCH_rx_tail[LP_LINES];
extern DEV_FIXED_Q DEV_L1TOL2Q[LP_LINES];
void sim_local_irq_disable(void);
void sim_local_irq_enable(void);

#define LP_BYTES 4096
#define LP_SLOT_WORDS 16
#define LP_ENTRIES 5
#define LP_READY 0x10000u

static const unsigned int g_majors[LP_LINES] = {247, 251, 249, 250};

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_fd = -1;
static uint32_t* g_page;
static uint32_t g_generation; /* 0 while no driver is loaded */
/* Outlives unloading, so a driver loaded again gets a generation that differs from the previous
   one. */
static uint32_t g_genCounter;
/* The words last stored per line, which let an unchanged line be skipped. */
static uint32_t g_last[LP_LINES][LP_SLOT_WORDS];

/* Packs one answer's header: the command code in the low 16 bits, the ready flag in bit 16, the
   answer's length from bit 24. A ready 3-byte answer gives 0x03010000 plus the code. */
static uint32_t entry(unsigned int count, int ready, unsigned int len)
{
    return (uint32_t)count | (ready ? LP_READY : 0) | ((uint32_t)len << 24);
}

static uint32_t bytes3(u8 a, u8 b, u8 c) { return (uint32_t)a | ((uint32_t)b << 8) | ((uint32_t)c << 16); }

/* The answers a read would get now; interrupts are off, so no handler is half-way. */
static void compute(int line, uint32_t* w)
{
    u8 l = (u8)line;

    memset(w, 0, LP_SLOT_WORDS * sizeof *w);
    w[1] = g_generation;
    /* Equal head and tail mean an empty ring, and only then does the fixed 0xFF answer hold. */
    w[2] = entry(PEB_RD_DFRAME, DEV_T_L1_PEB_rx_head[l] == DEV_T_L1_PEB_rx_tail[l], 1);
    w[3] = bytes3(0xFF, 0, 0);
    w[4] = entry(PEB_RD_PRIMITIVE, !DEV_BRI_CheckCmd(&DEV_L1TOL2Q[l]), 1);
    w[5] = bytes3(0xFF, 0, 0);
    w[6] = entry(PEB_RD_STATE, 1, 3);
    w[7] = bytes3(l, DEV_T_L1_LINE_state[l], 0);
    w[8] = entry(PEB_RD_BFRAME, DEV_T_L1_BCH_rx_head[l] == DEV_T_L1_BCH_rx_tail[l], 2);
    w[9] = bytes3(0xFF, 0xFF, 0);
    /* reading the flag clears it: only a clear flag reads without an effect */
    w[10] = entry(PEB_RD_TDR_FLAG, Dev_T_DR_Start[l] == 0, 3);
    w[11] = bytes3(0, 0, 0);
    /* With no driver loaded, the header words 2, 4, 6, 8 and 10 all lose their ready bit. */
    if (!g_generation) {
        int i;

        for (i = 0; i < LP_ENTRIES; i++)
            w[2 + 2 * i] &= ~LP_READY;
    }
}

/* Seqlock writer: the sequence is odd while the slot's words change. */
static void store(int line, const uint32_t* w)
{
    uint32_t* s = g_page + line * LP_SLOT_WORDS;
    uint32_t seq = __atomic_load_n(&s[0], __ATOMIC_RELAXED);
    int i;

    __atomic_store_n(&s[0], seq + 1, __ATOMIC_RELAXED);
    /* Keeps the odd sequence ahead of the new words; the release store at the end keeps those
       words ahead of the even one. */
    __atomic_thread_fence(__ATOMIC_RELEASE);
    for (i = 1; i < LP_SLOT_WORDS; i++)
        __atomic_store_n(&s[i], w[i], __ATOMIC_RELAXED);
    __atomic_store_n(&s[0], seq + 2, __ATOMIC_RELEASE);
}

/* Needs g_lock held and interrupts off. Word 0 stays out of the comparison because store() alone
   advances the sequence. A new page needs force: its file is blank even where g_last still
   matches. */
static void publish_locked(int force)
{
    int l;

    if (!g_page)
        return;
    for (l = 0; l < LP_LINES; l++) {
        uint32_t w[LP_SLOT_WORDS];

        compute(l, w);
        if (!force && memcmp(w + 1, g_last[l] + 1, (LP_SLOT_WORDS - 1) * sizeof *w) == 0)
            continue;
        store(l, w);
        memcpy(g_last[l], w, sizeof w);
    }
}

void sim_linepage_publish(void)
{
    sim_local_irq_disable();
    pthread_mutex_lock(&g_lock);
    publish_locked(0);
    pthread_mutex_unlock(&g_lock);
    sim_local_irq_enable();
}

void sim_linepage_driver(int loaded)
{
    sim_local_irq_disable();
    pthread_mutex_lock(&g_lock);
    if (loaded) {
        /* Skips 0 on wrap-around, as 0 stands for no driver. */
        if (++g_genCounter == 0)
            g_genCounter = 1;
        g_generation = g_genCounter;
    } else {
        g_generation = 0;
    }
    publish_locked(1);
    pthread_mutex_unlock(&g_lock);
    sim_local_irq_enable();
}

int sim_linepage_open(const char* path)
{
    int fd;
    void* p;

    /* Drops any earlier page and its hook first, so a failure below leaves no page open. */
    sim_linepage_close();
    fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    if (ftruncate(fd, LP_BYTES) != 0) {
        close(fd);
        return -1;
    }
    p = mmap(NULL, LP_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        close(fd);
        return -1;
    }
    sim_local_irq_disable();
    pthread_mutex_lock(&g_lock);
    g_fd = fd;
    g_page = p;
    publish_locked(1);
    pthread_mutex_unlock(&g_lock);
    sim_local_irq_enable();
    sim_irq_set_after_hook(sim_linepage_publish);
    return 0;
}

/* May be called with nothing open. A publish that gets the lock afterwards finds g_page NULL and
   returns. */
void sim_linepage_close(void)
{
    sim_irq_set_after_hook(NULL);
    pthread_mutex_lock(&g_lock);
    if (g_page)
        munmap(g_page, LP_BYTES);
    g_page = NULL;
    if (g_fd >= 0)
        close(g_fd);
    g_fd = -1;
    pthread_mutex_unlock(&g_lock);
}

/* Returns a duplicate descriptor that the caller must close, or -1 for an unknown major, no open
   page or a failed duplication; offset is written only on success. Major 249 is index 2, so its
   offset is 2 * 16 * 4 = 128 bytes. */
int sim_linepage_slot(unsigned int major, uint32_t* offset)
{
    int l, fd = -1;

    for (l = 0; l < LP_LINES; l++) {
        if (g_majors[l] != major)
            continue;
        pthread_mutex_lock(&g_lock);
        if (g_fd >= 0)
            fd = fcntl(g_fd, F_DUPFD_CLOEXEC, 0);
        pthread_mutex_unlock(&g_lock);
        if (fd >= 0 && offset)
            *offset = (uint32_t)l * LP_SLOT_WORDS * 4u;
        return fd;
    }
    return -1;
}
