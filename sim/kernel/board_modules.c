/* Loading and unloading the line driver on the simulated board, with its chips and lines. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "sim/kernel/sim_board_lines.h"
#include "sim/kernel/include/sim_kernel_api.h"
#include "sim/linelink/linelink.h"
#include "sim/peb3086/peb3086.h"
#include "sim/sim_board.h"
#include "sim/sim_ctl.h"
#include "sim/sim_gpio.h"
#include "sim/sim_gpio_model.h"
#include "sim/sim_linepage.h"
#include "sim/sim_log.h"
#include "sim/sim_modules.h"

/* isacmod's module entry points. */
int peb_init(void);
void peb_exit(void);

/* Both arrays are indexed by line from 0; an entry is NULL where the line does not exist or its
   model could not be made. */
static struct peb3086* g_chip[4];
static struct sim_linelink* g_link[4];
static int g_lines;
static char g_root[4096];
static int g_controls;

/* Code 11 gives two lines. Code 12 gives two while input bit 18 is low and four when it is high.
   Every other code gives four. */
int sim_board_line_count(void)
{
    unsigned code = sim_gpio_board_code();

    if (code == 11 || (code == 12 && !(sim_gpio_input_word() & (1u << 18))))
        return 2;
    return 4;
}

static void reset_hook(void* ctx, int held)
{
    int l;

    (void)ctx;
    for (l = 0; l < 4; l++) {
        if (g_chip[l])
            peb3086_reset(g_chip[l], held);
    }
}

void sim_board_lines_destroy(void)
{
    int l;

    /* The hook goes first so that a reset cannot reach a chip being destroyed, and each link
       closes before the chip it was opened on. */
    sim_gpio_set_reset_hook(NULL, NULL);
    for (l = 0; l < 4; l++) {
        sim_linelink_close(g_link[l]);
        g_link[l] = NULL;
        peb3086_destroy(g_chip[l]);
        g_chip[l] = NULL;
    }
    g_lines = 0;
    g_root[0] = 0;
}

static const char* board_root(void)
{
    const char* r = sim_board_root();

    /* An unset or empty board root falls back to the environment, and then to the current
       directory. */
    if (!r || !*r)
        r = getenv("VEXA_ROOT");
    return r && *r ? r : ".";
}

static void lines_up(void)
{
    const char* root = board_root();
    int lines = sim_board_line_count();
    char path[4200];
    int l;

    /* With the same root and line count the chips and their sockets stay open, so reloading the
       driver does not rebuild them. */
    if (g_lines == lines && strcmp(g_root, root) == 0)
        return;
    sim_board_lines_destroy();
    snprintf(g_root, sizeof g_root, "%s", root);
    snprintf(path, sizeof path, "%s/sim", root);
    mkdir(path, 0755);
    for (l = 0; l < lines; l++) {
        g_chip[l] = peb3086_create(l);
        if (!g_chip[l]) {
            sim_klog("line %d: the chip model cannot be attached", l + 1);
            continue;
        }
        snprintf(path, sizeof path, "%s/sim/line%d.sock", root, l + 1);
        g_link[l] = sim_linelink_open(l, path, g_chip[l]);
        if (!g_link[l])
            sim_klog("line %d: cannot listen on %s: %s", l + 1, path, strerror(errno));
    }
    g_lines = lines;
    sim_gpio_set_reset_hook(reset_hook, NULL);
}

/* klog count TEXT... ; klog clear : the kernel log as the line driver's printk wrote it. */
static int ctl_klog(int argc, char** argv, char* reply, size_t size)
{
    if (argc >= 3 && strcmp(argv[1], "count") == 0) {
        char text[512];
        size_t used = 0;
        int i;

        text[0] = 0;
        /* snprintf returns the length it wanted, so used can pass the buffer's size; the loop test
           then stops before the remaining size would wrap. */
        for (i = 2; i < argc && used < sizeof text; i++)
            used += (size_t)snprintf(text + used, sizeof text - used, "%s%s", i > 2 ? " " : "", argv[i]);
        snprintf(reply, size, "%d", sim_klog_count(text));
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "clear") == 0) {
        sim_klog_clear();
        snprintf(reply, size, "cleared");
        return 0;
    }
    snprintf(reply, size, "usage: klog count TEXT | klog clear");
    return 1;
}

void sim_modules_init(void)
{
    int l;

    if (!g_controls) {
        peb3086_register_controls();
        sim_linelink_register_controls();
        sim_ctl_register("klog", ctl_klog);
        g_controls = 1;
    }
    lines_up();
    /* the chips follow the reset line as the GPIO block shows it now */
    for (l = 0; l < 4; l++) {
        /* Output bit 7 low means that reset is held. */
        if (g_chip[l])
            peb3086_reset(g_chip[l], (sim_gpio_outputs() & 0x80u) == 0);
    }
    peb_init();
    sim_linepage_driver(1);
}

void sim_modules_exit(void)
{
    int l;

    /* Takes the driver down first, while interrupts are still served. sim_kernel_reset then joins
       the interrupt thread and drops what is still registered, and the chips end held in reset.
       They are not destroyed, so the next sim_modules_init can use them again. */
    sim_linepage_driver(0);
    peb_exit();
    sim_kernel_reset();
    for (l = 0; l < 4; l++) {
        if (g_chip[l])
            peb3086_reset(g_chip[l], 1);
    }
}
