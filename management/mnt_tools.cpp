// The console's tools and the command history.
#include "management/mnt_tools.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "gateway/gw_dsp_chan.h"
#include "gateway/gw_relay.h"
#include "management/http_server.h"
#include "management/mnt_cmd.h"
#include "management/mnt_maint.h"
#include "management/mnt_task.h"
#include "platform/board_services.h"
#include "platform/config.h"
#include "platform/eth_registry.h"
#include "platform/mt_print.h"
#include "platform/netlib.h"
#include "platform/param_keys.h"

namespace {

// Carries out the console's tool commands: history recall, clearing the web password, reading and
// writing mapped memory, PHY registers, relay trace text and ping. Each handler takes the parsed
// words, checks them and prints its own usage or error text. The memory commands share the helpers
// for numbers, widths and volatile access, and turn a typed physical address into an offset in a
// mapped area after a range check. The longer loops poll ctrlC so that the user can stop them. A
// recalled line is not run here: it is put into the record and hist_cmd makes MNT_Main run it.
void sleepUs(long us)
{
    struct timespec t = {us / 1000000L, (us % 1000000L) * 1000L};
    nanosleep(&t, nullptr);
}

} // namespace

// Changes A to Z and returns every other value as it is, whatever the locale.
i32 bt_tolower(i32 c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

u32 bt_hexatoi(const char* text)
{
    u32 v = 0;
    for (const char* p = text; *p; p++) {
        i32 c = bt_tolower((unsigned char)*p);
        if (c >= '0' && c <= '9')
            v += (u32)(c - '0');
        else if (c >= 'a' && c <= 'z')
            v += (u32)(c - 'a' + 10);
        else
            break;
        // Looks one character ahead and makes room for another digit only if one follows, so the
        // last digit is not shifted: "1f" goes 1, 16, 31. An empty text gives 0.
        i32 n = (unsigned char)p[1];
        if (!n)
            break;
        n = bt_tolower(n);
        if (!((n >= '0' && n <= '9') || (n >= 'a' && n <= 'z')))
            break;
        v <<= 4;
    }
    return v;
}

void mnt_KstackProc(PAR_ARGUMENTS* args)
{
    if (args->argc < 1)
        return;
    const char* w = args->argv[0];
    // "!12" recalls entry 12. A "!" without a digit right after it does nothing.
    if (w[0] == '!' && args->argc == 1) {
        const char* p = w + 1;
        if (*p < '0' || *p > '9')
            return;
        i32 n = 0;
        // The bound on n stops the loop after at most four significant digits, so a long number
        // cannot overflow.
        for (; *p >= '0' && *p <= '9' && n < 1000; p++)
            n = n * 10 + (*p - '0');
        char line[PAR_LINE_MAX + 1];
        line[0] = '\0';
        if (hist_get(&k_stack, n, line) > 0 && line[0]) {
            // The order matters: the record is cleared first and the recalled text goes in
            // afterwards. The local copy keeps that text apart from the record in the meantime.
            par_clear(args);
            memcpy(args->line, line, strlen(line) + 1);
            // Tells MNT_Main to parse args->line in its next round instead of reading keys, and to
            // hold back the prompt until then.
            hist_cmd = 1;
        }
        return;
    }
    // With more than one word, "reset" as the second empties the history; other words do nothing.
    if (args->argc > 1 && strcmp(args->argv[1], "reset") == 0) {
        hist_init(&k_stack);
        return;
    }
    if (args->argc == 1)
        hist_print(&k_stack, mt_printf);
}

void mnt_ClearWebPw(PAR_ARGUMENTS*)
{
    mt_printf("Are you sure to clear Web Password? (y/n) : ");
    i32 k = mnt_WaitKey();
    // A negative result means that no key came; it is echoed as a blank and then counts as a no.
    mt_printf("%c\n\r", k < 0 ? ' ' : (char)k);
    if (k != 'y' && k != 'Y') {
        mt_printf("Operation is cancelled\n\r");
        return;
    }
    // Authentication off first: the server would otherwise go on asking every new peer for
    // a password that no longer exists.
    g_bAuthenticationOn = 0;
    // The password is stored as an empty text, and the commit follows so that the change is
    // written along with the settings.
    ConfigSetParam(PAR_PWVAL, "");
    ConfigCommit();
    mt_printf("Web password cleared successfully\n\r");
}

// ---- register window ----------------------------------------------------------------------

namespace {

// A number text: hexadecimal (hex) or decimal; "0x" anywhere in the word makes the rest after
// its first two characters hexadecimal.
u32 numberText(const char* text, bool hex)
{
    // The prefix wins over the hex argument: "0x10" is 16 either way, while "10" is 16 with hex
    // and 10 without. Text that is no number gives 0.
    if (strstr(text, "0x") || strstr(text, "0X"))
        return strlen(text) >= 2 ? (u32)strtoul(text + 2, nullptr, 16) : 0;
    return (u32)strtoul(text, nullptr, hex ? 16 : 10);
}

// The width of a command word: 4 alone, the digit after "mr."/"mw.", 0 when not 1, 2 or 4.
u32 widthOf(const char* word)
{
    if (strlen(word) == 2)
        return 4;
    // Relies on the caller having matched "mr." or "mw.", so index 3 is at worst the terminator.
    // "mr.2" gives 2, while "mr." and "mr.22" give 0.
    char d = word[3];
    return (d == '1' || d == '2' || d == '4') && word[4] == '\0' ? (u32)(d - '0') : 0;
}

u32 readUnit(const volatile u8* p, u32 w)
{
    // The volatile pointer makes this one real load of the chosen width, which matters for device
    // registers. The address must be a multiple of w.
    if (w == 1)
        return *p;
    if (w == 2)
        return *reinterpret_cast<const volatile u16*>(p);
    return *reinterpret_cast<const volatile u32*>(p);
}

void writeUnit(volatile u8* p, u32 w, u32 v)
{
    // Stores with one access of the chosen width and keeps the low bits of v: with width 1, 0x1234
    // writes 0x34.
    if (w == 1)
        *p = (u8)v;
    else if (w == 2)
        *reinterpret_cast<volatile u16*>(p) = (u16)v;
    else
        *reinterpret_cast<volatile u32*>(p) = v;
}

bool ctrlC()
{
    u8 c;
    // Takes one waiting key, if there is one, and reports whether it was code 3, Ctrl-C. Any other
    // key is used up and lost.
    return mt_getchar(&c) == 0 && c == 3;
}

// One display row: address, values, and the character column.
struct DumpRow {
    char text[81];
    // valuesEnd is where the next value is written, bytes is how much of the row is filled, and
    // column is where the character part starts. The 9 is the width of the address and its blank.
    u32 start = 0, bytes = 0, valuesEnd = 9, column = 0;
    void begin(u32 pa, u32 w)
    {
        memset(text, ' ', 80);
        text[80] = '\0';
        char head[16];
        snprintf(head, sizeof head, "%08X ", pa);
        memcpy(text, head, 9);
        // Sixteen bytes take 48, 40 or 36 characters as values of width 1, 2 or 4. Added to the 9
        // for the address and one blank between, that gives columns 58, 50 and 46.
        column = w == 1 ? 58 : w == 2 ? 50 : 46;
        // Dots are the default, so unprintable bytes and the unused end of a short row need no
        // further work.
        memset(text + column, '.', 16);
        text[column + 16] = '\0';
        start = pa;
        bytes = 0;
        valuesEnd = 9;
    }
    void add(u32 v, u32 w)
    {
        char val[16];
        snprintf(val, sizeof val, w == 1 ? "%02x " : w == 2 ? "%04x " : "%08x ", v);
        size_t n = strlen(val);
        // Copied without the terminator, which would cut the row off before its character column.
        // A row takes 16 bytes at most, so the caller must begin a new one then.
        memcpy(text + valuesEnd, val, n);
        valuesEnd += (u32)n;
        for (u32 k = 0; k < w; k++) {
            // Takes the bytes from the highest down, so the characters follow the printed hex
            // digits whatever the host's byte order: 0x41424344 shows as ABCD.
            u8 b = (u8)(v >> (8 * (w - 1 - k)));
            if (b >= 0x20 && b < 0x7f)
                text[column + bytes + k] = (char)b;
        }
        bytes += w;
    }
    void print()
    {
        mt_printf("\n\r %s", text);
        sleepUs(1);
    }
};

void regRange(const char* prefix)
{
    u32 base = buls_getregmemory_pa();
    mt_printf("%s", prefix);
    mt_printf("\n\r  valid hex-addr range");
    // The upper bound is the last address inside the window, hence the minus one.
    mt_printf("\n\r  internal registers : 0x%08lx--0x%08lx", (unsigned long)base,
              (unsigned long)(base + buls_getregmemory_size() - 1));
}

} // namespace

void mnt_MemoryDump_(PAR_ARGUMENTS* args)
{
    if (args->argc < 2) {
        regRange("\n\r Memory dump, need more input!\n\r [usage] mr[.1/2/4] hex-addr [n-byte-range]");
        return;
    }
    u32 w = widthOf(args->argv[0]);
    if (w == 0) {
        mt_printf("\n\r read align error! valid - 1, 2, or 4");
        return;
    }
    u32 base = buls_getregmemory_pa(), size = buls_getregmemory_size();
    const volatile u8* va = static_cast<const volatile u8*>(buls_getregmemory_va());
    // Rounds down to a multiple of the width, a power of two: 0x1003 with width 4 becomes 0x1000.
    u32 addr = numberText(args->argv[1], true) & ~(w - 1);
    // Comparing the distance from base avoids the sum base + size, which could wrap in 32 bits.
    if (addr < base || addr - base >= size) {
        mt_printf("\n\r invalid address range! addr=0x%lx", (unsigned long)addr);
        return;
    }
    if (!va) {
        mt_printf("\n\r register window not mapped");
        return;
    }
    u32 count = 16, pageRows = 0;
    if (args->argc > 2) {
        if (strcmp(args->argv[2], "-t") == 0) {
            // "-t" asks for more than a dump usually needs, so it runs until the window ends or
            // the user stops it, with a pause after every 32 rows, or 512 bytes.
            count = 0x10000000u;
            pageRows = 32;
        } else {
            // The range is in bytes, decimal unless it has the 0x prefix. A further word such as
            // "-20" sets a pause after every 20 rows.
            count = numberText(args->argv[2], false);
            if (args->argc > 3 && args->argv[3][0] == '-')
                pageRows = (u32)strtoul(args->argv[3] + 1, nullptr, 10);
        }
    }
    // Part of a unit is dropped, but at least one is shown: 10 bytes with width 4 give 2 units,
    // and 3 bytes give 1.
    u32 units = count / w;
    if (units < 1)
        units = 1;
    char h1[81], h2[81];
    memset(h1, ' ', 9);
    memset(h2, ' ', 9);
    size_t n1 = 9, n2 = 9;
    // Each heading is as wide as a value and its blank, 3, 5 or 9 characters, so offsets and
    // dashes stand above the values that DumpRow prints.
    for (u32 off = 0; off < 16; off += w) {
        n1 += (size_t)snprintf(h1 + n1, sizeof h1 - n1, w == 1 ? "%02X " : w == 2 ? "%02X   " : "%02X       ", off);
        for (u32 k = 0; k < (w == 1 ? 3u : w == 2 ? 5u : 9u); k++)
            h2[n2++] = '-';
    }
    h1[n1] = '\0';
    h2[n2] = '\0';
    mt_printf("\n\r %s", h1);
    mt_printf("\n\r %s", h2);
    DumpRow row;
    row.begin(addr, w);
    u32 rows = 0;
    for (u32 i = 0; i < units; i++) {
        if (addr - base >= size)
            return; // end of the window: the row begun is not shown
        row.add(readUnit(va + (addr - base), w), w);
        addr += w;
        if (row.bytes >= 16) {
            // addr has already moved past the unit just read, so the new row begins with the right
            // address.
            row.print();
            row.begin(addr, w);
            rows++;
        }
        if (i + 1 == units) {
            // A last row with fewer than 16 bytes is printed here. If the last unit filled a row,
            // that row is out already and the new one is empty.
            if (row.bytes > 0)
                row.print();
            return;
        }
        if (ctrlC())
            return;
        // Pauses only between rows, when the new row is still empty and a full page has been
        // printed.
        if (pageRows && row.bytes == 0 && rows > 0 && rows % pageRows == 0) {
            i32 key = -1;
            // Up to 8000 tries of about 1 ms give the user some 8 seconds. No key in that time or
            // Ctrl-C ends the dump; any other key goes on to the next page.
            for (int t = 0; t < 8000 && key < 0; t++) {
                u8 c;
                if (mt_getchar(&c) == 0)
                    key = c;
                else
                    sleepUs(1000);
            }
            if (key < 0 || key == 3)
                return;
            mt_printf("\n\r");
        }
    }
}

void mnt_MemorySet(PAR_ARGUMENTS* args)
{
    if (args->argc < 3) {
        regRange("\n\r Memory write, need more input!\n\r [usage] mw[.1/2/4] hex-addr hex-value");
        if (buls_valid_mspmemory())
            mt_printf("\n\r            msp area : 0x%08lx--0x%08lx", (unsigned long)buls_getmspmemory_pa(),
                      (unsigned long)(buls_getmspmemory_pa() + buls_getmspmemory_size() - 1));
        return;
    }
    u32 w = widthOf(args->argv[0]);
    if (w == 0) {
        mt_printf("\n\r write align error! valid - 1, 2, or 4");
        return;
    }
    u32 addr = numberText(args->argv[1], true);
    // A write to an odd address is refused and not rounded down as in mnt_MemoryDump_, so no other
    // location than the one typed is changed.
    if (addr % w != 0) {
        mt_printf("\n\r addresse alignment error!");
        return;
    }
    u32 base = buls_getregmemory_pa(), size = buls_getregmemory_size();
    volatile u8* va = static_cast<volatile u8*>(buls_getregmemory_va());
    if (!(va && addr >= base && addr - base < size)) {
        // Outside the register window the msp area is tried. Base, size and pointer are replaced
        // together, so the write loop below serves both areas alike.
        base = buls_getmspmemory_pa();
        size = buls_getmspmemory_size();
        va = static_cast<volatile u8*>(buls_getmspmemory_va());
        if (!(buls_valid_mspmemory() && va && addr >= base && addr - base < size)) {
            mt_printf("\n\r invalid address input!");
            return;
        }
    }
    u32 value = numberText(args->argv[2], false);
    // The optional fourth word is a length in bytes: 8 with width 2 fills 4 units with the same
    // value. Without it one unit is written.
    u32 count = args->argc > 3 ? numberText(args->argv[3], false) : 1;
    u32 units = count / w;
    if (units < 1)
        units = 1;
    char report[96];
    report[0] = '\0';
    if (units == 1)
        snprintf(report, sizeof report, " Addr(0x%08X) : old(", addr);
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
        page = 4096;
    // The range is tested for every unit, so a length that goes past the end of the area stops
    // there.
    for (u32 i = 0; i < units && addr - base < size; i++) {
        volatile u8* p = va + (addr - base);
        u32 old = readUnit(p, w);
        writeUnit(p, w, value);
        if (units == 1) {
            // Read back from the location and not taken from value, so the report shows what a
            // register returns after the write. A fill of several units prints no report.
            u32 now = readUnit(p, w);
            size_t n = strlen(report);
            snprintf(report + n, sizeof report - n,
                     w == 1   ? "0x%02X) ==> new(0x%02X)"
                     : w == 2 ? "0x%04X) ==> new(0x%04X)"
                              : "0x%08X) ==> new(0x%08X)",
                     old, now);
        }
        addr += w;
        if ((addr - base) % (u32)page == 0 && addr - base < size)
            msync(const_cast<u8*>(va + (addr - base)), (size_t)page, MS_SYNC);
    }
    if (units == 1)
        mt_printf("\n\r %s", report);
}

// ---- phy, ts, ping ------------------------------------------------------------------------

void mnt_ProcPhyReg(PAR_ARGUMENTS* args)
{
    bool get = args->argc > 1 && strcmp(args->argv[1], "get") == 0;
    bool set = args->argc > 1 && strcmp(args->argv[1], "set") == 0;
    // "get" may stand alone, but "set" needs both a register and a value.
    if (args->argc < 2 || (!get && args->argc < 4) || (!get && !set)) {
        mt_printf(" usage : phy get|set hex-reg-offset hex-val lan-id(1/2)\n\r");
        return;
    }
    // Always the PHY of LAN 2.
    if (get) {
        // 32 lies just outside the valid numbers 0 to 31, so a missing register takes the same
        // path as one too large: all 32 registers are listed.
        u32 reg = args->argc > 2 ? bt_hexatoi(args->argv[2]) : 32;
        mt_printf(" mdio read about lan%d\n\r", 2);
        if (reg <= 31) {
            mt_printf(" [0x%02x] : 0x%04x\n\r", (unsigned)reg, (unsigned)getphyregister(1, (u8)reg));
            return;
        }
        mt_printf(" [Registers] : values\n\r");
        for (u32 r = 0; r < 32; r++)
            mt_printf(" [0x%02x] : 0x%04x\n\r", (unsigned)r, (unsigned)getphyregister(1, (u8)r));
        return;
    }
    // The register field of an MDIO access has 5 bits.
    setphyregister(1, (u8)(bt_hexatoi(args->argv[2]) & 31), (u16)bt_hexatoi(args->argv[3]));
}

void mnt_ProcTrace(PAR_ARGUMENTS* args)
{
    mt_printf("\r\n");
    if (args->argc > 1) {
        // Room for two 4-byte words, 12288 bytes of text and 4 bytes to spare. The first word
        // selects the text; the second gives the room on the way in and the length on the way out.
        const size_t kArea = 12300;
        u8* area = (u8*)calloc(1, kArea);
        if (!area)
            return;
        u32 which = (u32)atoi(args->argv[1]), room = 12288;
        memcpy(area, &which, 4); // the driver's records are in host order
        memcpy(area + 4, &room, 4);
        if (RelayIoctl(IOCTL_RELAY_TEXT, area, kArea) == 0) {
            u32 len;
            memcpy(&len, area + 4, 4);
            if (len > room)
                len = room; // never beyond what the area holds
            // The text starts after the two words and ends at the first zero byte or after len
            // bytes, whichever comes first.
            mnt_DumpPrint((const char*)area + 8, (i32)strnlen((const char*)area + 8, len));
        } else {
            mt_printf("error=%d\n\r", -errno);
        }
        free(area);
        return;
    }
    mt_printf("*** Thread Information ***\n\r");
    for (i32 i = 0; i < 1000; i++) {
        char name[257];
        // Each call is given a negative position, -1 for the first thread and -2 for the second;
        // the pid printed is what the variable holds afterwards. The list ends at the first call
        // that fails.
        i32 pid = -(i + 1), len = 256;
        if (getthreadname(&pid, name, &len) != 0)
            break;
        // The extra byte in name keeps the text terminated even if all 256 bytes are filled.
        name[256] = '\0';
        mt_printf("[%02u] pid=%d, entry=%s\n\r", (unsigned)i, pid, name);
    }
}

void mnt_Ping(PAR_ARGUMENTS* args)
{
    mt_printf("\r\n");
    if (args->argc < 2) {
        mt_printf(" usage : ping |options| ip-address\n\r");
        mt_printf("      option(-n) : no proxy arp\n\r");
        mt_printf("      option(-cCount) : try count\n\r");
        mt_printf("      option(-iInterval-in-second) : wait interval seconds between sending each packet\n\r");
        mt_printf("      option(-wWait-in-second) : wait seconds for reply\n\r");
        return;
    }
    i32 tries = 3, strict = 0;
    double interval = 1.0, wait = 0.5;
    const char* text = nullptr;
    for (i32 i = 1; i < args->argc; i++) {
        const char* a = args->argv[i];
        // The first word without a dash is the address and later ones are ignored. Options may
        // stand before or after it.
        if (a[0] != '-') {
            if (!text)
                text = a;
            continue;
        }
        // A value is joined to its letter, as in "-c5" or "-w0.2". Unknown letters are skipped,
        // and "-c" without a number means 0 tries.
        if (a[1] == 'n')
            strict = 1;
        else if (a[1] == 'c')
            tries = atoi(a + 2);
        else if (a[1] == 'i')
            interval = atof(a + 2);
        else if (a[1] == 'w')
            wait = atof(a + 2);
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    // inet_aton takes numeric addresses only, so a host name ends up here as well.
    if (!text || inet_aton(text, &addr.sin_addr) == 0) {
        mt_printf(" no or invalid ip-address!\n\r");
        return;
    }
    // Out-of-range times are held to what the board can wait (a minute at most).
    if (!(wait >= 0))
        wait = 0;
    if (!(interval >= 0))
        interval = 0;
    // The limit is applied before the cast, because a double too large for the integer type has no
    // defined result. The default wait of 0.5 becomes 500 ms.
    i32 waitMs = wait > 60.0 ? 60000 : (i32)(wait * 1000.0);
    long intervalUs = interval > 60.0 ? 60000000L : (long)(interval * 1000000.0);
    for (i32 t = 0; t < tries; t++) {
        i32 r = ping(0, &addr, waitMs, strict);
        if (r == 0)
            mt_printf(" ping, reply from %s\n\r", text);
        else
            mt_printf(" ping, failure(%d)\n\r", r);
        // Ctrl-C is looked for after each try, before the pause, so it takes effect once the
        // current wait or pause is over.
        if (ctrlC())
            return;
        // No pause follows the last try, so the prompt comes back at once.
        if (t + 1 < tries)
            sleepUs(intervalUs);
    }
}
