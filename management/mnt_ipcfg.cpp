// The IP configuration dialogue and the factory network defaults.
#include "management/mnt_ipcfg.h"

#include <arpa/inet.h>

#include <cstring>
#include <ctime>
#include <initializer_list>

#include "gateway/gw_reset.h"
#include "platform/board_services.h"
#include "platform/bootenv.h"
#include "platform/config.h"
#include "platform/mt_print.h"
#include "platform/param_keys.h"

// Runs the address questions as a state machine: ipcfg_state is 0 when idle, 1 to 8 for the open
// question and 9 for the closing save-or-leave prompt. Keys pass through uart_IPCFG_Check, which
// settles questions 1, 2 and 9 by itself and filters characters for the others. A finished line
// goes to uart_IPCFG_ProcessCharacters, which checks it, keeps it in a cfg_ buffer and prints the
// next question. The dialogue writes no setting before uart_IPCFG_SaveReset, which stores the
// answers and restarts. The factory defaults bypass the dialogue and write their values directly.
volatile i32 ipcfg_state = 0;
char cfg_mode[IPCFG_ANSWER_SIZE];
char cfg_dhcp[IPCFG_ANSWER_SIZE];
char cfg_ip[IPCFG_ANSWER_SIZE];
char cfg_gw[IPCFG_ANSWER_SIZE];
char cfg_sn[IPCFG_ANSWER_SIZE];
char cfg_mp[IPCFG_ANSWER_SIZE];
char cfg_vtag[IPCFG_ANSWER_SIZE];
char cfg_ptag[IPCFG_ANSWER_SIZE];

namespace {

#define Q_MODE "\r\n     Mode(1:Local/2:LocalRemote/3:Remote) : "
#define Q_DHCP "\r\n     DHCP (Y/N)             : "
#define Q_IP "\r\n     IP Address             : "
#define Q_GW "\r\n     GATEWAY                : "
#define Q_SN "\r\n     SUBNET MASK            : "
#define Q_MP "\r\n     RAVN IP Address        : "
#define Q_VTAG "\r\n     VLAN TAG (0~4094|del)  : "
#define Q_PTAG "\r\n     PRIORITY TAG (0~7|del) : "

void sleepMs(long ms)
{
    // nanosleep refuses a nanosecond part of a full second or more, hence the split: 1500 ms
    // becomes 1 s and 500000000 ns.
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

void setText(char dst[32], const char* src)
{
    // Text beyond 31 characters is cut, leaving room for the terminator in the 32-byte
    // destination. memmove allows source and destination to overlap.
    size_t n = strnlen(src, 31);
    memmove(dst, src, n);
    dst[n] = '\0';
}

bool stored(const char* key, char out[32])
{
    out[0] = '\0';
    if (ConfigGetParam(key, out, 32) == CONFIG_OK)
        return true;
    // Emptied again after a failed read, since several callers ignore the result and go on to
    // compare or print out as a string.
    out[0] = '\0';
    return false;
}

bool isZeroAddr(const char* text)
{
    struct in_addr a;
    // Text that does not parse, an empty one included, is not a zero address, so takeStoredAddr
    // leaves it as it is.
    return inet_aton(text, &a) && a.s_addr == 0;
}

// Network-order address of a text; 0 when it does not parse.
u32 addrOf(const char* text)
{
    struct in_addr a;
    return inet_aton(text, &a) ? a.s_addr : 0;
}

// An empty address answer: the stored value, or `fallback` when it reads as 0.0.0.0.
void takeStoredAddr(char answer[32], const char* key, const char* fallback)
{
    char v[32];
    stored(key, v);
    // A null fallback keeps a stored 0.0.0.0. The value finally taken is printed behind the
    // question, so the operator sees what the empty line stood for.
    if (fallback && isZeroAddr(v))
        setText(v, fallback);
    setText(answer, v);
    mt_printf("%s", answer);
}

// Decimal digits only, at most `max`; the length is bounded so that nothing overflows.
bool digitsUpTo(const char* text, unsigned max)
{
    size_t n = strlen(text);
    if (n == 0 || n > 31)
        return false;
    unsigned v = 0;
    for (size_t i = 0; i < n; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + (unsigned)(text[i] - '0');
        // Tested after each digit, so the loop stops as soon as the limit is passed: with 4094,
        // "4095" gets through as 409 and fails on its last digit. Leading zeros do no harm, "007"
        // counts as 7.
        if (v > max)
            return false;
    }
    return true;
}

bool isDel(const char* t)
{
    // The length comes first so that the three characters exist. Setting bit 0x20 folds upper case
    // into lower: 'D' is 0x44 and becomes 0x64, 'd'.
    return strlen(t) == 3 && (t[0] | 0x20) == 'd' && (t[1] | 0x20) == 'e' && (t[2] | 0x20) == 'l';
}

void summaryAddr(const char* label, const char* answer, const char* key)
{
    // An answer left empty is shown as the stored value, and that value may be empty too.
    char v[32];
    if (answer[0])
        setText(v, answer);
    else
        stored(key, v);
    mt_printf("%s%s\r\n", label, v);
}

} // namespace

i32 uart_check_ipaddr(const char* text)
{
    struct in_addr a;
    // The limit of 31 characters matches the answer buffers, so setText never shortens an accepted
    // address. inet_aton also takes short forms: "10.1" passes as 10.0.0.1.
    if (!text || strlen(text) > 31 || !inet_aton(text, &a))
        return 0;
    return a.s_addr == 0xFFFFFFFFu ? 0 : 1;
}

// Answers 0 for a refused text, 1 for "del" and 2 for a number in range. The caller needs the
// difference because "del" is kept as an empty answer, not as text.
i32 uart_check_vlanid(const char* text)
{
    if (!text)
        return 0;
    if (isDel(text))
        return 1;
    return digitsUpTo(text, 4094) ? 2 : 0;
}

// Same three results as uart_check_vlanid, with 7 as the highest number.
i32 uart_check_ptag(const char* text)
{
    if (!text)
        return 0;
    if (isDel(text))
        return 1;
    return digitsUpTo(text, 7) ? 2 : 0;
}

// Serves both as the start-up clearing and as the cancel path: afterwards the dialogue is idle and
// no earlier answer can reach the next run.
void uart_IPCFG_Initialize(void)
{
    ipcfg_state = 0;
    for (char* answer : {cfg_mode, cfg_dhcp, cfg_ip, cfg_gw, cfg_sn, cfg_mp, cfg_vtag, cfg_ptag})
        memset(answer, 0, IPCFG_ANSWER_SIZE);
}

void uart_ConfigureSetting(void)
{
    uart_IPCFG_Initialize();
    mt_printf(Q_MODE);
    // Has to follow uart_IPCFG_Initialize, which puts the state back to 0.
    ipcfg_state = 1;
}

i32 uart_IPCFG_Check(u8 key)
{
    // Ctrl-C is tested ahead of the switch, so it cancels at every question and discards the
    // answers given so far.
    if (key == 3) {
        mt_printf("^C\r\n\r\n");
        uart_IPCFG_Initialize();
        return 0;
    }
    switch (ipcfg_state) {
    case 1: {
        const char* mode = key == '1' ? "LOCAL" : key == '2' ? "LOCALREMOTE" : key == '3' ? "REMOTE" : nullptr;
        if (!mode)
            return 0;
        mt_printf(" %c", key);
        setText(cfg_mode, mode);
        mt_printf(Q_DHCP);
        ipcfg_state = 2;
        return 2;
    }
    case 2:
        // With DHCP the address, gateway and mask come from the network, so questions 3 to 5 are
        // skipped and the dialogue goes on at 6.
        if (key == 'Y' || key == 'y') {
            mt_printf(" Y");
            setText(cfg_dhcp, "Y");
            mt_printf(Q_MP);
            ipcfg_state = 6;
            return 2;
        }
        if (key == 'N' || key == 'n') {
            mt_printf(" N");
            setText(cfg_dhcp, "N");
            mt_printf(Q_IP);
            ipcfg_state = 3;
            return 2;
        }
        return 0;
    case 3:
    case 4:
    case 5:
    case 6:
        // Only the character set is filtered here. Whether the whole line is an address is decided
        // in uart_IPCFG_ProcessCharacters, so "1..2" can be typed but is refused there.
        return (key >= '0' && key <= '9') || key == '.' ? 1 : 0;
    case 7:
    case 8:
        // The letters are let through for the word "del" in either case. A mixture such as "d5"
        // also passes and is refused once the line is complete.
        return (key >= '0' && key <= '9') || strchr("delDEL", key) != nullptr ? 1 : 0;
    case 9:
        if (key == 'S' || key == 's') {
            mt_printf(" S");
            mt_printf("\r\n     Save IP Configuration and Reset.\r\n\r\n");
            // Leaves the state at 0 by itself, so no state change is needed here.
            uart_IPCFG_SaveReset();
            return 2;
        }
        if (key == 'I' || key == 'i') {
            mt_printf(" I");
            mt_printf("\r\n     Operation Cancelled...\r\n\r\n");
            uart_IPCFG_Initialize();
            return 2;
        }
        return 0;
    // While the dialogue is idle, every key except Ctrl-C belongs to the ordinary command line.
    default:
        return 1;
    }
}

void uart_IPCFG_ProcessCharacters(PAR_ARGUMENTS* args)
{
    // Only the first word counts as the answer. A refused answer prints its question again and
    // returns without changing the state, so the same question stays open.
    const bool empty = args->argc == 0;
    const char* text = empty ? "" : args->argv[0];
    char v[32], d[32];
    switch (ipcfg_state) {
    case 1:
        // Questions 1 and 2 are answered by single keys; a line matters there only when it is
        // empty, meaning the stored setting is kept.
        if (!empty)
            return;
        stored(PAR_IPMODE, v);
        stored(PAR_SETDIRECTSENDING, d);
        // The mode is spread over two settings: LOCAL with direct sending YES is local, LOCAL with
        // NO is local remote, and REMOTE counts whatever the second one says. If nothing matches,
        // cfg_mode stays empty and saving leaves both settings alone.
        if (strcmp(v, "LOCAL") == 0 && strcmp(d, "YES") == 0) {
            mt_printf(" (Local Mode)");
            setText(cfg_mode, "LOCAL");
        } else if (strcmp(v, "LOCAL") == 0 && strcmp(d, "NO") == 0) {
            mt_printf(" (Local Remote Mode)");
            setText(cfg_mode, "LOCALREMOTE");
        } else if (strcmp(v, "REMOTE") == 0) {
            mt_printf(" (Remote Mode)");
            setText(cfg_mode, "REMOTE");
        }
        mt_printf(Q_DHCP);
        ipcfg_state = 2;
        return;
    case 2:
        if (!empty)
            return;
        stored(PAR_IF0DHCP, v);
        // A stored value other than FIXED or DHCP gives no default, so the state stays at 2 and
        // the question waits for a key.
        if (strcmp(v, "FIXED") == 0) {
            mt_printf("N");
            setText(cfg_dhcp, "N");
            mt_printf(Q_IP);
            ipcfg_state = 3;
        } else if (strcmp(v, "DHCP") == 0) {
            mt_printf("Y");
            setText(cfg_dhcp, "Y");
            mt_printf(Q_MP);
            ipcfg_state = 6;
        }
        return;
    case 3:
        if (empty)
            takeStoredAddr(cfg_ip, PAR_IF0IPADDRESS, "10.10.10.253");
        else if (uart_check_ipaddr(text))
            setText(cfg_ip, text);
        else {
            mt_printf("  Invalid IP Address"
                      "\r\n     IP Address             : ");
            return;
        }
        mt_printf(Q_GW);
        ipcfg_state = 4;
        return;
    case 4:
        if (empty)
            takeStoredAddr(cfg_gw, PAR_IF0IPGATEWAY, "0.0.0.0");
        else if (uart_check_ipaddr(text))
            setText(cfg_gw, text);
        else {
            mt_printf("  Invalid Gateway Address"
                      "\r\n     GATEWAY                : ");
            return;
        }
        mt_printf(Q_SN);
        ipcfg_state = 5;
        return;
    case 5:
        if (empty)
            takeStoredAddr(cfg_sn, PAR_IF0IPNETMASK, "255.255.255.0");
        else if (uart_check_ipaddr(text))
            setText(cfg_sn, text);
        else {
            mt_printf("  Invalid Subnet"
                      "\r\n     SUBNET MASK            : ");
            return;
        }
        mt_printf(Q_MP);
        ipcfg_state = 6;
        return;
    case 6:
        if (empty)
            takeStoredAddr(cfg_mp, PAR_RAVPIPADDRESS, nullptr);
        else if (uart_check_ipaddr(text))
            setText(cfg_mp, text);
        else {
            mt_printf("  Invalid RAVN IP"
                      "\r\n     RAVN IP Address        : ");
            return;
        }
        mt_printf(Q_VTAG);
        ipcfg_state = 7;
        return;
    case 7:
        if (empty) {
            // Without a stored tag the answer stays empty, which stands for no tag in the summary
            // and when saving.
            if (stored(PAR_IF0VLANTAG, v)) {
                setText(cfg_vtag, v);
                mt_printf("%s", v);
            } else {
                cfg_vtag[0] = '\0';
                mt_printf("N/A");
            }
        } else {
            i32 r = uart_check_vlanid(text);
            if (r == 0) {
                mt_printf("  Invalid VLAN Tag"
                          "\r\n     VLAN TAG (0~4094|del)  : ");
                return;
            }
            // "del" turns into the empty answer here; the word itself is never stored.
            setText(cfg_vtag, r == 1 ? "" : text);
        }
        mt_printf(Q_PTAG);
        ipcfg_state = 8;
        return;
    case 8:
        if (empty) {
            if (stored(PAR_IF0PRIORITYTAG, v)) {
                setText(cfg_ptag, v);
                mt_printf("%s", v);
            } else {
                cfg_ptag[0] = '\0';
                mt_printf("N/A\r\n");
            }
        } else {
            i32 r = uart_check_ptag(text);
            if (r == 0) {
                mt_printf("  Invalid PTag"
                          "\r\n     PRIORITY TAG (0~7|del) : ");
                return;
            }
            setText(cfg_ptag, r == 1 ? "" : text);
        }
        // The summary ends with the save-or-leave question, which the keys of state 9 answer.
        uart_print_ipcfg();
        ipcfg_state = 9;
        return;
    default:
        return;
    }
}

void uart_print_ipcfg(void)
{
    mt_printf("\r\n\r\n     [Network Configuration]\r\n");
    if (strcmp(cfg_mode, "LOCALREMOTE") == 0)
        mt_printf("     REGISTRATION MODE  : LOCAL REMOTE\r\n");
    else
        mt_printf("     REGISTRATION MODE  : %s\r\n", cfg_mode);
    // The three address lines appear only for a fixed address, because the DHCP path never asked
    // for them.
    if (cfg_dhcp[0] == 'Y' || cfg_dhcp[0] == 'y') {
        mt_printf("     IP MODE            : DHCP\r\n");
    } else {
        mt_printf("     IP MODE            : FIXED\r\n");
        summaryAddr("     IP Address         : ", cfg_ip, PAR_IF0IPADDRESS);
        summaryAddr("     GATEWAY            : ", cfg_gw, PAR_IF0IPGATEWAY);
        summaryAddr("     SUBNET MASK        : ", cfg_sn, PAR_IF0IPNETMASK);
    }
    summaryAddr("     RAVN IP Address    : ", cfg_mp, PAR_RAVPIPADDRESS);
    if (cfg_vtag[0])
        mt_printf("     VLAN TAG (0~4094)  : %s\r\n", cfg_vtag);
    else
        mt_printf("     VLAN TAG (0~4094)  : N/A\r\n");
    if (cfg_ptag[0])
        mt_printf("     PRIORITY TAG (0~7) : %s\r\n\r\n", cfg_ptag);
    else
        mt_printf("     PRIORITY TAG (0~7) : N/A\r\n");
    mt_printf("\r\n     SAVE&RESET(S) or IGNORE&EXIT(I)? ");
}

void uart_IPCFG_SaveReset(void)
{
    // Reverse of the mapping used for the first question: LOCALREMOTE is stored as LOCAL with
    // direct sending NO. An empty mode changes neither setting.
    if (strcmp(cfg_mode, "LOCAL") == 0) {
        ConfigSetParam(PAR_IPMODE, "LOCAL");
        ConfigSetParam(PAR_SETDIRECTSENDING, "YES");
    } else if (strcmp(cfg_mode, "LOCALREMOTE") == 0) {
        ConfigSetParam(PAR_IPMODE, "LOCAL");
        ConfigSetParam(PAR_SETDIRECTSENDING, "NO");
    } else if (strcmp(cfg_mode, "REMOTE") == 0) {
        ConfigSetParam(PAR_IPMODE, "REMOTE");
        ConfigSetParam(PAR_SETDIRECTSENDING, "NO");
    }
    if (cfg_dhcp[0] == 'Y' || cfg_dhcp[0] == 'y') {
        ConfigSetParam(PAR_IF0DHCP, "DHCP");
        // Zeros replace the address, mask and gateway here, while the stored fixed-address
        // settings are left untouched.
        SetLocalNetwork(0, 0, 0);
        SetLocalServerIP(0);
    } else if (cfg_dhcp[0] == 'N' || cfg_dhcp[0] == 'n') {
        ConfigSetParam(PAR_IF0DHCP, "FIXED");
        ConfigSetParam(PAR_IF0IPADDRESS, cfg_ip);
        ConfigSetParam(PAR_IF0IPGATEWAY, cfg_gw);
        ConfigSetParam(PAR_IF0IPNETMASK, cfg_sn);
        // The arguments run address, mask, gateway, unlike the order of the questions. Each text
        // is converted to network byte order.
        SetLocalNetwork(addrOf(cfg_ip), addrOf(cfg_sn), addrOf(cfg_gw));
        SetLocalServerIP(addrOf(IPCFG_BOOT_SERVER));
    }
    // An empty main board address keeps the stored one, whereas the tags below are written even
    // when empty, since empty means no tag.
    if (cfg_mp[0])
        ConfigSetParam(PAR_RAVPIPADDRESS, cfg_mp);
    ConfigSetParam(PAR_IF0VLANTAG, cfg_vtag);
    ConfigSetParam(PAR_IF0PRIORITYTAG, cfg_ptag);
    // Commits all the settings above together and must come before the restart.
    ConfigCommit();
    ipcfg_state = 0;
    WatchdogEnable();
    g_bWatchdog = 0;
    reset_gw("IPCFG_SaveReset ipconfig changed");
}

void set_default_and_display(void)
{
    ConfigSetParam(PAR_IPMODE, "LOCAL");
    ConfigSetParam(PAR_SETDIRECTSENDING, "YES");
    ConfigSetParam(PAR_IF0DHCP, "FIXED");
    ConfigSetParam(PAR_IF0IPGATEWAY, "10.10.10.254");
    ConfigSetParam(PAR_IF0IPNETMASK, "255.255.255.0");
    ConfigSetParam(PAR_RAVPIPADDRESS, "10.10.10.2");
    ConfigSetParam(PAR_IF0VLANTAG, nullptr);
    ConfigSetParam(PAR_IF0PRIORITYTAG, nullptr);
    // The boot environment receives the same gateway, mask and address as the configuration, so
    // each pair of values has to be changed together.
    setbootenv("gatewayip", "10.10.10.254");
    setbootenv("netmask", "255.255.255.0");
    ConfigSetParam(PAR_IF0IPADDRESS, "10.10.10.253");
    setbootenv("ipaddr", "10.10.10.253");
    SetLocalServerIP(addrOf(IPCFG_BOOT_SERVER));
    ConfigCommit();
    char ip[32];
    // Only the address is read back for the display. The other lines are fixed text and must be
    // kept in step with the values set above.
    stored(PAR_IF0IPADDRESS, ip);
    mt_printf("\r\n ==============================\r\n");
    mt_printf("   Mode     : LOCAL\r\n");
    mt_printf("   DHCP     : DIABLED\r\n");
    mt_printf("   IP       : %s\r\n", ip);
    mt_printf("   GATEWAY  : 10.10.10.254\r\n");
    mt_printf("   SUBNET   : 255.255.255.0\r\n");
    mt_printf("   RAVN IP  : 10.10.10.2\r\n");
    mt_printf("   VLAN ID  : N/A\r\n");
    mt_printf("   VLAN PRI : N/A\r\n");
    mt_printf(" ==============================\r\n");
    mt_printf("\r\n rebooting...\r\n\r\n");
    sleepMs(500);
    ConfigClearAll();
    sleepMs(500);
    WatchdogEnable();
    reset_gw("set_default_and_display");
}
