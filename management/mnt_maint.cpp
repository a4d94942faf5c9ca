// The maintenance console's board commands and the login banner.
#include "management/mnt_maint.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "gateway/gw_board.h"
#include "gateway/gw_reset.h"
#include "gateway/gw_service.h"
#include "gateway/gw_startup.h"
#include "management/mnt_debug.h"
#include "management/mnt_ipcfg.h"
#include "management/mnt_task.h"
#include "platform/board_services.h"
#include "platform/bootenv.h"
#include "platform/config.h"
#include "platform/faultlog.h"
#include "platform/mt_print.h"
#include "platform/param_keys.h"
#include "platform/trace_flags.h"

namespace {

// Carries out the board commands of the maintenance console. A handler receives the split command
// line, compares its words exactly, case included, and answers through mt_printf. Settings are
// read with ConfigGetParam and written with ConfigSetParam, a ConfigCommit closing each group of
// changes; the trace commands also switch the running flags. The factory reset and the fault test
// first wait in mnt_WaitKey for a yes, and both lead to a restart, as does the plain reset
// command. The network questions are handed over to the IP configuration dialogue.
void sleepUs(long us)
{
    struct timespec t = {us / 1000000L, (us % 1000000L) * 1000L};
    nanosleep(&t, nullptr);
}

bool is(const char* a, const char* b) { return strcmp(a, b) == 0; }

// A key read into a 32-byte buffer: true when present (a longer value counts as missing).
bool key32(const char* name, char out[32]) { return ConfigGetParam(name, out, 32) == CONFIG_OK; }

void printDotted(const char* label, u32 addrNet)
{
    if (addrNet == 0) {
        mt_printf("%sN/A\r\n", label);
        return;
    }
    const u8* b = reinterpret_cast<const u8*>(&addrNet);
    mt_printf("%s%d.%d.%d.%d\r\n", label, b[0], b[1], b[2], b[3]);
}

// emptyIsNA is meant for the two tags, where an empty stored text means no tag. For the addresses
// an empty value is printed as it is.
void printKeyOrNA(const char* label, const char* key, bool emptyIsNA)
{
    char v[32];
    if (key32(key, v) && !(emptyIsNA && v[0] == '\0'))
        mt_printf("%s%s\r\n", label, v);
    else
        mt_printf("%sN/A\r\n", label);
}

void printTraceUsage() { uart_ISDN_TraceOption(); }

// Two decimal digits at the start of text: 0..99, or -1 when they are not two digits.
i32 twoDigits(const char* text)
{
    // The second character is read only after the first proved to be a digit, so a one-character
    // or empty text is never read past its terminator. "05" gives 5, "5" gives -1, and characters
    // after the second are not looked at.
    if (!text || !isdigit((unsigned char)text[0]) || !isdigit((unsigned char)text[1]))
        return -1;
    return (text[0] - '0') * 10 + (text[1] - '0');
}

void pidUsage()
{
    mt_printf("\r\nProcess priority management tool\n\r");
    mt_printf("usage : pid set|get pid # priority\n\r");
    mt_printf("   Ex)  pid set 34 00\r\n");
}

// Only the board's own threads are reniced: a number that is not a thread of this program
// (another process of the host) is refused. 0 is the calling thread.
bool isOwnThread(i32 pid)
{
    if (pid == 0)
        return true;
    char path[48];
    // Linux keeps one directory per thread of the calling process under /proc/self/task, so the
    // existence of the path answers the question.
    snprintf(path, sizeof path, "/proc/self/task/%d", pid);
    return access(path, F_OK) == 0;
}

} // namespace

void uart_InitDisplay(void)
{
    mt_printf("\r\n###############################################\r\n");
    mt_printf("  Korvo %s Utility Software\r\n", g_UTIL_NAME);
    mt_printf("  %s (%s) \r\n", g_TRACE_VERSION, g_REVISION_DATE);
    mt_printf("  Authorised maintenance access only.\r\n");
    mt_printf("###############################################\r\n\r\n");
    // No line end follows, so the password is entered on the same line.
    mt_printf("Enter Password: ");
}

// Answers 1 with the number in value, or 0 with value untouched at the first character that is not
// a digit. An empty text counts as 0, and only the low eight bits are kept: "44" and "300" both
// give 44.
u32 ConvertAsciiNumToDec(const char* text, u8* value)
{
    u32 v = 0;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        v = v * 10 + (u32)(*p - '0');
    }
    *value = (u8)v;
    return 1;
}

// Blocks until a key arrives, with no time limit. While there is none it polls every 10 ms, which
// keeps the thread from spinning; a closed channel ends the wait with -1, so callers must treat a
// negative result as no answer.
i32 mnt_WaitKey(void)
{
    for (;;) {
        u8 c;
        i32 r = mt_getchar(&c);
        if (r == 0)
            return c;
        if (r == -2)
            return -1;
        sleepUs(10000);
    }
}

// ---- ver, bdissue -------------------------------------------------------------------------

void uart_Print_BDIssue(PAR_ARGUMENTS*) { mt_printf(" Board Issue   : %d\r\n", g_oBoardIssue); }

void uart_Print_MSPVersion(void)
{
    char v[32];
    // Takes a full 32 bytes, so g_ascMSPCode must be at least that long. The last byte is then
    // replaced by a terminator, which leaves at most 31 characters to print.
    memcpy(v, g_ascMSPCode, sizeof v);
    v[31] = '\0';
    mt_printf("\r\n  MSP version : %s\r\n\r\n", v);
}

// Drops the first word of a kernel version text: "#1 SMP Mon" gives "SMP Mon". The result points
// into work, so it lasts only as long as the caller's buffer.
const char* mnt_KernelVersionRest(const char* version, char work[64])
{
    // At most 63 characters are copied, leaving the last byte of work for the terminator.
    size_t n = strnlen(version, 63);
    memcpy(work, version, n);
    work[n] = '\0';
    for (int i = 0; i < 20 && work[i]; i++)
        if (work[i] == ' ')
            return work + i + 1;
    // No blank among the first 20 characters: the text from position 20 is returned, or the empty
    // end of work when the text is shorter. The pointer is therefore never null.
    return strlen(work) >= 20 ? work + 20 : work + strlen(work);
}

void uart_Print_KernelVersion(void)
{
    struct utsname u;
    if (uname(&u) != 0) {
        mt_printf("\r\n  Kernel version : N/A\r\n");
        return;
    }
    char work[64];
    const char* rest = mnt_KernelVersionRest(u.version, work);
    mt_printf("\r\n  Kernel version : %s, %s\r\n\r\n", u.release, rest);
}

void uart_Print_Version(PAR_ARGUMENTS* args)
{
    if (args->argc < 2) {
        char value[128];
        char name[] = "board_version";
        value[0] = '\0';
        if (getbootenv(name, value, -1) == 0) {
            // Makes sure the text ends inside the buffer even if the value filled it completely.
            value[sizeof value - 1] = '\0';
            mt_printf("\r\n ArmBoot Ver.  : %s\r\n", value);
        } else {
            mt_printf("\r\n ArmBoot Ver.  : N/A\r\n");
        }
        mt_printf(" Current Ver.  : %s, %s\r\n", g_ascVersion, g_ascLastUpdateDate);
        uart_Print_BDIssue();
        mt_printf("\r\n\r\n");
    } else if (is(args->argv[1], "msp")) {
        uart_Print_MSPVersion();
    } else if (is(args->argv[1], "ker")) {
        uart_Print_KernelVersion();
    } else {
        mt_printf("\r\nShow S/W version Display\n\r");
        mt_printf("usage : ver     - Display Gateway Version\n\r");
        mt_printf("        ver msp - Display MSP Version\n\r");
        mt_printf("        ver ker - Display Kernel Version\n\r");
    }
}

// ---- nr -----------------------------------------------------------------------------------

void uart_NRDisplay(void)
{
    char v[32];
    mt_printf("\r\n");
    // REMOTE settles the mode alone. For any other or missing mode, the direct-sending setting
    // separates local remote (NO) from local (any other value).
    if (key32(PAR_IPMODE, v) && is(v, "REMOTE")) {
        mt_printf("Registration Mode    : Remote Mode\r\n");
    } else if (key32(PAR_SETDIRECTSENDING, v)) {
        if (is(v, "NO"))
            mt_printf("Registration Mode    : Local Remote Mode\r\n");
        else
            mt_printf("Registration Mode    : Local Mode\r\n");
    } else if (ConfigSetParam(PAR_SETDIRECTSENDING, "YES") == CONFIG_OK) {
        mt_printf("Registration Mode    : Local Mode\r\n");
        ConfigCommit();
    }
    bool dhcp = false;
    if (key32(PAR_IF0DHCP, v)) {
        // Any stored value other than FIXED counts as DHCP; a missing one prints no mode line and
        // is treated like a fixed address below.
        if (is(v, "FIXED")) {
            mt_printf("IP Mode              : Fixed Mode\r\n");
        } else {
            mt_printf("IP Mode              : DHCP Mode\r\n");
            dhcp = true;
        }
    }
    // Under DHCP the stored address settings do not describe the board, so the addresses held by
    // the running program are shown instead.
    if (dhcp) {
        printDotted("ip address           : ", g_dwLocalIpAddr);
        printDotted("subnet mask          : ", g_dwLocalNetMask);
        printDotted("gateway address      : ", g_dwRouterIpAddr);
    } else {
        printKeyOrNA("ip address           : ", PAR_IF0IPADDRESS, false);
        printKeyOrNA("subnet mask          : ", PAR_IF0IPNETMASK, false);
        printKeyOrNA("gateway address      : ", PAR_IF0IPGATEWAY, false);
    }
    printKeyOrNA("ravp gateway address : ", PAR_RAVPIPADDRESS, false);
    printKeyOrNA("vlan tag             : ", PAR_IF0VLANTAG, true);
    printKeyOrNA("priority tag         : ", PAR_IF0PRIORITYTAG, true);
    if (key32(PAR_IF0MAC, v))
        mt_printf("\r\nmac address          : %s\r\n\r\n", v);
    else
        mt_printf("\r\nmac address has not been set.\r\n\r\n");
}

void mnt_networkResource(PAR_ARGUMENTS* args)
{
    if (args->argc < 2 || is(args->argv[1], "view"))
        uart_NRDisplay();
    else if (is(args->argv[1], "set"))
        uart_ConfigureSetting();
    else
        mt_printf(MNT_BAD_INPUT);
}

// ---- tr, trace ----------------------------------------------------------------------------

void uart_ISDN_TraceOption(void)
{
    mt_printf("\r\nSet Trace Option\n\r");
    mt_printf("usage : trace cmd   - Enable Board Trace\n\r");
    mt_printf("              t1    - ISDN Layer 1 trace\n\r");
    mt_printf("              t2    - ISDN Layer 2 trace\n\r");
    mt_printf("              t3    - ISDN Layer 3 trace\n\r");
    mt_printf("              off   - Diable Board Trace\n\r");
}

void uart_TraceSetting(PAR_ARGUMENTS* args)
{
    if (args->argc < 2) {
        printTraceUsage();
        return;
    }
    mt_printf("\r\n");
    const char* a = args->argv[1];
    if (is(a, "cmd")) {
        // As in the branches below, the flag acts on the running program at once, while the
        // setting records the choice for the commit at the end.
        tr_bt_Flag = 1;
        mt_printf("     Board Trace Enabled.........\r\n");
        ConfigSetParam(PAR_BTENABLE, "YES");
    } else if (is(a, "vdsp")) {
        tr_bt_Flag = 1;
        mt_printf("     Vdsp Trace Enabled.........\r\n");
        SetUserDebugLevel(1); // the DSP library's own traces stay as they are
        ConfigSetParam(PAR_BTENABLE, "YES");
        ConfigSetParam(PAR_T1ENABLE, "YES");
    } else if (is(a, "t1")) {
        tr_l1_Flag = 1;
        mt_printf("     ISDN Layer 1 Trace Enabled.........\r\n");
        ConfigSetParam(PAR_L1ENABLE, "YES");
    } else if (is(a, "t2")) {
        tr_l2_Flag = 1;
        mt_printf("     ISDN Layer 2 Trace Enabled.........\r\n");
        ConfigSetParam(PAR_L2ENABLE, "YES");
    } else if (is(a, "t3")) {
        tr_l3_Flag = 1;
        mt_printf("     ISDN Layer 3 Trace Enabled.........\r\n");
        ConfigSetParam(PAR_L3ENABLE, "YES");
    } else if (is(a, "off")) {
        // One command clears all four flags, whichever of them were on, and their four settings
        // follow below.
        tr_bt_Flag = tr_l1_Flag = tr_l2_Flag = tr_l3_Flag = 0;
        mt_printf("     Trace Disabled.........\r\n");
        SetUserDebugLevel(6);
        ConfigSetParam(PAR_BTENABLE, "NO");
        ConfigSetParam(PAR_L1ENABLE, "NO");
        ConfigSetParam(PAR_L2ENABLE, "NO");
        ConfigSetParam(PAR_L3ENABLE, "NO");
    } else {
        mt_printf("\r\n<-- wrong option...\n\r");
        // Returns ahead of the commit, since an unknown option has changed nothing.
        return;
    }
    ConfigCommit();
}

// ---- log ----------------------------------------------------------------------------------

void mnt_ResetSystem(PAR_ARGUMENTS* args)
{
    if (args->argc < 2 || is(args->argv[1], "help")) {
        mt_printf("\r\nsystem log management tool\n\r");
        mt_printf("usage : log view|clear [dump last]\n\r");
        mt_printf("        view   - view reset history\n\r");
        mt_printf("        clear  - clears reset history\n\r");
        mt_printf("        dump   - view reset history with stack dump\n\r");
        mt_printf("        last   - view a latest\n\r");
        return;
    }
    if (is(args->argv[1], "clear")) {
        mt_printf("\n\r");
        getfaultlog(FLT_SEL_DELETE, 0, nullptr, 0);
        mt_printf("\n\r");
        return;
    }
    // Any other word ends the command without a message.
    if (!is(args->argv[1], "view"))
        return;
    i32 dump = 0;
    bool last = false;
    // The two options may come in either order or together, and unknown words are passed over.
    for (i32 i = 2; i < args->argc; i++) {
        if (is(args->argv[i], "dump"))
            dump = 1;
        else if (is(args->argv[i], "last"))
            last = true;
    }
    i32 total = getfaultlog(FLT_SEL_COUNT, 0, nullptr, 0);
    // A failed count is reported as zero entries, which ends the command below.
    if (total < 0)
        total = 0;
    mt_printf("\r\nTotal Fault Count = %d\n\r", total);
    if (total == 0)
        return;
    // The largest record size is asked for first, so one buffer can serve every entry in the loop.
    i32 size = getfaultlog(FLT_SEL_MAXSIZE, 0, nullptr, 0);
    if (size < 1)
        return;
    char* buf = static_cast<char*>(malloc((size_t)size));
    if (!buf)
        return;
    // Entries are numbered from 0 but displayed from 1. With five entries "last" starts at 4 and
    // prints only index(5); otherwise the loop begins with entry 0.
    for (i32 i = last ? total - 1 : 0; i < total; i++) {
        i32 n = getfaultlog(i, 1, buf, dump);
        mt_printf("index(%d)\n\r", i + 1);
        mt_printf("%s\n\r", "************************************************************");
        // n bounds the search for the terminator, so a record that fills its length without one is
        // still printed within bounds. Entries that return nothing show only their heading.
        if (n > 0)
            mnt_DumpPrint(buf, (i32)strnlen(buf, (size_t)n));
    }
    free(buf);
}

// ---- reset --------------------------------------------------------------------------------

void mnt_ResetFunc(PAR_ARGUMENTS* args)
{
    // The bare command restarts at once, without asking.
    if (args->argc < 2) {
        mt_printf("\r\nthe adjunct gateway is reset\r\n\r\n");
        WatchdogEnable();
        reset_gw("reset command in serial");
        return;
    }
    const char* a = args->argv[1];
    if (is(a, "log")) {
        mt_printf("\r\nsystem reset management tool\n\r");
        char v[72];
        i32 slot = 0;
        if (ConfigGetParam(PAR_RESET_CNT, v, sizeof v) == CONFIG_OK) {
            mt_printf("   RESET_CNT:  %s\r\n", v);
            // The second character of the counter is the slot: "03" gives 3. An empty value counts
            // as slot 0, and v[1] is not looked at then.
            slot = v[0] ? v[1] - '0' : 0;
        } else {
            mt_printf("   RESET_CNT:  no\r\n");
        }
        // The valid slots are 0 to 4, matching the five history keys read below. A higher one is
        // put back to "00" and committed, so displaying the log can also change the counter.
        if (slot > 4) {
            ConfigSetParam(PAR_RESET_CNT, "00");
            ConfigCommit();
        }
        // Builds the keys RESET_01 to RESET_05. The single digit after the fixed zero limits this
        // scheme to nine entries.
        for (int i = 1; i <= 5; i++) {
            char key[16];
            snprintf(key, sizeof key, "RESET_0%d", i);
            if (ConfigGetParam(key, v, sizeof v) == CONFIG_OK)
                mt_printf("   %s:  %s \r\n", key, v);
            else
                mt_printf("   %s:  no \r\n%s", key, i == 5 ? "\r\n" : "");
        }
    } else if (is(a, "del")) {
        for (int i = 1; i <= 5; i++) {
            char key[16];
            snprintf(key, sizeof key, "RESET_0%d", i);
            // The entries are overwritten with the text NO instead of being removed, so a later
            // log shows that text where the key exists.
            ConfigSetParam(key, "NO");
        }
        ConfigSetParam(PAR_RESET_CNT, "00");
        ConfigCommit();
        mt_printf("\r\nreset count was deleted.\n\r");
    } else {
        mt_printf("\r\n!! invalid parameter\n\r");
    }
}

// ---- factory, maxchn ----------------------------------------------------------------------

void uart_FactorySetting(PAR_ARGUMENTS*)
{
    mt_printf("\r\n All network configurations will be set to default.\r\n");
    mt_printf(" If select 'Y', it will be reset after setting.\r\n\r\n");
    mt_printf(" Proceed? (Y/N) : ");
    // Only y or Y goes on. A closed input gives -1, which is echoed as a blank and cancels, so a
    // lost console cannot trigger the factory reset.
    i32 k = mnt_WaitKey();
    mt_printf("%c\r\n", k < 0 ? ' ' : (char)k);
    if (k == 'y' || k == 'Y')
        set_default_and_display();
    else
        mt_printf(" cancelled...\r\n\r\n");
}

char g_ISDN_MODE_NAME[ISDN_MODE_NAME_SIZE] = {0};

namespace {

// The maximum channel number is a setting of PRI(EU) boards only; nothing on this board
// names its ISDN mode, so the answer is always the refusal.
bool isPriEu() { return strncmp(g_ISDN_MODE_NAME, "PRI(EU)", 7) == 0; }

void notPriEu()
{
    // The precision limits the output to the size of the array, so the name need not be
    // terminated. This message goes to standard output, not through mt_printf, and is flushed
    // straight away.
    printf("This GW is not PRI(EU)(%.*s)\r\n", (int)sizeof g_ISDN_MODE_NAME, g_ISDN_MODE_NAME);
    fflush(stdout);
}

} // namespace

void mnt_SetMaxChannelNum(PAR_ARGUMENTS*)
{
    if (!isPriEu())
        notPriEu();
}

void MaxPort_Init(void)
{
    if (!isPriEu())
        notPriEu();
}

// ---- modem ports (no command reaches them) ------------------------------------------------

u32 g_ulModemFlag = 0;

namespace {

// Indexed by group number, one configuration key for each group of ports.
const char* const kModemKeys[MODEM_GROUPS] = {PAR_MODEM1, PAR_MODEM2, PAR_MODEM3, PAR_MODEM4};
// One character per port of a group, all disabled. uart_SetModemInfo copies MODEM_PORTS_PER_GROUP
// + 1 bytes from it, so its length has to follow that constant.
const char kNoModem[] = "00000000";

void modemUsage()
{
    mt_printf("\r\nSet Modem Option\n\r");
    mt_printf("usage : modem get        - Display modem ports\n\r");
    mt_printf("        modem clear      - Clear all modem ports\n\r");
    mt_printf("        modem ena port   - Enable modem port (0 ~ 31)\n\r");
    mt_printf("        modem dis port   - Disable modem port (0 ~ 31)\n\r");
}

// A port number of one or two digits: its value, or -1.
i32 modemPort(const char* text)
{
    // Looking at three characters is enough to tell that a text is too long. "7" and "07" both
    // give 7; the upper limit of the port number is left to the caller.
    size_t n = strnlen(text, 3);
    if (n < 1 || n > 2)
        return -1;
    for (size_t i = 0; i < n; i++)
        if (text[i] < '0' || text[i] > '9')
            return -1;
    return n == 1 ? text[0] - '0' : (text[0] - '0') * 10 + (text[1] - '0');
}

} // namespace

// Turns the text of one group into a bit mask, character i becoming bit i: "01000001" gives 0x82.
// An invalid group answers 0.
u32 uart_GetModemInfo(i32 group)
{
    if (group < 0 || group >= MODEM_GROUPS)
        return 0;
    char v[32];
    if (!key32(kModemKeys[group], v)) {
        mt_printf("Modem ConfigGetParamError \r\n");
        // A setting that cannot be read is written as all disabled and committed, so the next read
        // finds a value.
        ConfigSetParam(kModemKeys[group], kNoModem);
        ConfigCommit();
        return 0;
    }
    u32 bits = 0;
    for (i32 i = 0; i < MODEM_PORTS_PER_GROUP && v[i]; i++)
        if (v[i] == '1') {
            mt_printf("port %02d MODEM Enabled ... \r\n", (int)(group * MODEM_PORTS_PER_GROUP + i));
            bits |= 1u << i;
        }
    return bits;
}

u32 uart_GetModemInfoAll(void)
{
    u32 all = 0;
    // Each group's mask is shifted to its place, so a bit number equals the port number: with
    // eight ports per group, the second port of group 1 lands on bit 9.
    for (i32 g = 0; g < MODEM_GROUPS; g++)
        all |= uart_GetModemInfo(g) << (g * MODEM_PORTS_PER_GROUP);
    return all;
}

void uart_SetModemInfo(i32 group, i32 port, char c)
{
    if (group < 0 || group >= MODEM_GROUPS || port < 0 || port >= MODEM_PORTS_PER_GROUP || (c != '0' && c != '1'))
        return;
    char v[32];
    char key[MODEM_PORTS_PER_GROUP + 1];
    // Starts from all disabled, so a missing or short stored value leaves the remaining ports at
    // '0'. Stored characters other than '1' also become '0', which keeps the text at its full
    // length before the one port is changed.
    memcpy(key, kNoModem, sizeof key);
    if (key32(kModemKeys[group], v))
        for (i32 i = 0; i < MODEM_PORTS_PER_GROUP && v[i]; i++)
            key[i] = v[i] == '1' ? '1' : '0';
    key[port] = c;
    ConfigSetParam(kModemKeys[group], key);
    ConfigCommit();
}

void uart_ClearModemInfo(void)
{
    for (const char* k : kModemKeys)
        ConfigSetParam(k, kNoModem);
    ConfigCommit();
    mt_printf("     Clear Modem Completed  .........\r\n");
}

void uart_ModemSetting(PAR_ARGUMENTS* args)
{
    // Without a second word the empty text matches no option and leads to the usage lines.
    const char* a = args->argc > 1 ? args->argv[1] : "";
    if (is(a, "get")) {
        mt_printf("     Modem Information  .........\r\n");
        g_ulModemFlag = uart_GetModemInfo(0);
        mt_printf("Modem(g_ulModemFlag) : %08x \r\n", (unsigned)g_ulModemFlag);
    } else if (is(a, "clear")) {
        g_ulModemFlag = 0;
        uart_ClearModemInfo();
    } else if ((is(a, "ena") || is(a, "dis")) && args->argc > 2) {
        i32 port = modemPort(args->argv[2]);
        // Must come before the shifts below: shifting a 32-bit value by 32 or more is undefined,
        // and modemPort lets numbers up to 99 through.
        if (port < 0 || port >= MODEM_GROUPS * MODEM_PORTS_PER_GROUP) {
            mt_printf("\r\n port error (0 ~ 31) \r\n");
            return;
        }
        bool on = is(a, "ena");
        if (on)
            g_ulModemFlag |= 1u << port;
        else
            g_ulModemFlag &= ~(1u << port);
        // Splits the port into group and position: with eight ports per group, port 13 is position
        // 5 of group 1. The running flag was changed above by the plain port number.
        uart_SetModemInfo(port / MODEM_PORTS_PER_GROUP, port % MODEM_PORTS_PER_GROUP, on ? '1' : '0');
        mt_printf(on ? "     Modem port %d Enabled.........\r\n" : "     Modem port %d Disabled.........\r\n",
                  (int)port);
    } else {
        modemUsage();
    }
}

// ---- the command list and the system trace switch (no command reaches them) --------------

void uart_HelpFunc(void)
{
    // The list is fixed text, so it has to be edited by hand when a command changes.
    mt_printf("\r\n==============================================\r\n");
    mt_printf("  %s Maintenance Commands\r\n", g_UTIL_NAME);
    mt_printf("==============================================\r\n");
    mt_printf("  ver [msp|ker]          - Show S/W version\r\n");
    mt_printf("  bdissue                - Show current board issue\r\n");
    mt_printf("  tr|trace cmd|t1|t2|t3|off - Set Trace Options\r\n");
    mt_printf("  nr view|set            - View/Set Networking Resources\r\n");
    mt_printf("  ts                     - Display Thread Information\r\n");
    mt_printf("  log view|clear         - System log management tool\r\n");
    mt_printf("  clearpw                - Clear Web Password\r\n");
    mt_printf("  reset                  - Reset Gateway\r\n");
    mt_printf("  help                   - Display Help on Menu\r\n");
    mt_printf("  exit                   - Exit Monitor Mode\r\n");
    mt_printf("==============================================\r\n");
}

void mnt_TraceSystem(PAR_ARGUMENTS* args)
{
    const char* a = args->argc > 1 ? args->argv[1] : "";
    if (is(a, "on") || is(a, "off")) {
        // Only the stored setting is changed here; no running trace flag is touched.
        ConfigSetParam(PAR_T1ENABLE, is(a, "on") ? "YES" : "NO");
        ConfigCommit();
    } else {
        mt_printf(MNT_BAD_INPUT);
    }
}

// ---- pid ----------------------------------------------------------------------------------

void mnt_ProcessPriority(PAR_ARGUMENTS* args)
{
    if (args->argc < 3) {
        pidUsage();
        return;
    }
    const char* a = args->argv[1];
    if (is(a, "help")) {
        mt_printf("\r\nProcess priority management tool\n\r");
        mt_printf("usage : pid set|get pid #\n\r");
        mt_printf("   Ex)  pid set 34 00\r\n");
        return;
    }
    bool get = is(a, "get"), set = is(a, "set");
    if (!get && !set)
        return;
    // The number must be written with two digits, so thread 7 is given as "07".
    i32 pid = twoDigits(args->argv[2]);
    if (pid < 0) {
        pidUsage();
        return;
    }
    // Stands before both branches, so reading a priority is restricted to the board's own threads
    // just like setting one.
    if (!isOwnThread(pid)) {
        mt_printf("\r\npid : %d is not a thread of this gateway\r\n", pid);
        return;
    }
    if (get) {
        errno = 0;
        int prio = getpriority(PRIO_PROCESS, (id_t)pid);
        mt_printf("\r\npid : %d, priority : %d\r\n", pid, prio);
        return;
    }
    if (args->argc < 4) {
        pidUsage();
        return;
    }
    const char* p = args->argv[3];
    // The sign is taken off before the digits are read, so -1 can still mean an invalid text.
    // "-05" is read as 5 and negated only after the check, giving -5; a lower value means a higher
    // priority.
    i32 prio = p[0] == '-' ? twoDigits(p + 1) : twoDigits(p);
    if (prio < 0) {
        pidUsage();
        return;
    }
    if (p[0] == '-')
        prio = -prio;
    mt_printf("\r\npid : %d, priority : %d\r\n", pid, prio);
    setpriority(PRIO_PROCESS, (id_t)pid, prio);
    // The value is read back from the system, so this line shows what really took effect. Linux
    // limits the range to -20..19, so a request for 99 is shown as 19 if permitted, and a refused
    // change shows the old value.
    mt_printf("pid : %d, priority : %d\r\n", pid, getpriority(PRIO_PROCESS, (id_t)pid));
}

// ---- treset -------------------------------------------------------------------------------

namespace {
// Number of times fault_testC has been entered in the current test.
int g_faultPass = 0;
}

// The chain is kept out of line so that the recorded call stack shows each routine.
__attribute__((noinline)) void fault_testC(void)
{
    // The counter is compared before it is increased. The first pass sees 0 and runs the chain
    // again, the second sees 1 and goes on to the fault record, so the calls run A, B, C, A, B, C
    // and the recursion ends there.
    if (g_faultPass++ == 0) {
        fault_testA();
        return;
    }
    // The test fault: recorded with the call stack as a program fault is, then the board
    // is left to the hardware watchdog, armed for it. A fault restart writes no entry into
    // the reset history.
    flt_record("memory access violation test (treset)");
    // The watchdog is armed before the final wait, because from then on it is what restarts the
    // board.
    WatchdogEnable();
    WatchdogRestartPending();
    g_pfnGwRestartWait();
}

__attribute__((noinline)) void fault_testB(void)
{
    fault_testC();
    // This empty statement leaves something to do after the call, so the compiler cannot turn the
    // call into a jump and lose this routine's frame from the recorded stack.
    __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) void fault_testA(void)
{
    fault_testB();
    __asm__ volatile("" ::: "memory");
}

void mnt_ResetTest(PAR_ARGUMENTS*)
{
    mt_printf("*** testing memory accessing violation ***\n\r");
    mt_printf("      system should be restarted by watch-dog timer!\n\n\r");
    mt_printf("      Do you want to continue this job? (y/n) : ");
    i32 k = mnt_WaitKey();
    mt_printf("%c\n\r", k < 0 ? ' ' : (char)k);
    // Anything but y or Y cancels, including the -1 of a closed input.
    if (k != 'y' && k != 'Y') {
        mt_printf("Operation is cancelled\n\r");
        return;
    }
    mt_printf("After a few time, system will be restarted...\n\r");
    sleepUs(2000000);
    // Set back before every run, because a counter left over from an earlier test would make
    // fault_testC skip the second round of the chain.
    g_faultPass = 0;
    fault_testA();
}
