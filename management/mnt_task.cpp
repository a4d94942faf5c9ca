// The maintenance console: login, the command loop, the keyword chain and the handlers of
// the rows "sys", "help", "srtp" and "exit" (g_InMntMode, mnt_IsLogState:
// platform/board_state.cpp).
#include "management/mnt_task.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "gateway/gw_board.h"
#include "gateway/gw_relay.h"
#include "gateway/gw_startup.h"
#include "management/mnt_cmd.h"
#include "management/mnt_display.h"
#include "management/mnt_maint.h"
#include "management/mnt_psu.h"
#include "management/mnt_relay.h"
#include "management/mnt_tools.h"
#include "management/mnt_thread.h"
#include "management/mnt_uart.h"
#include "platform/board_root.h"
#include "platform/board_services.h"
#include "platform/board_run.h"
#include "platform/config.h"
#include "platform/eth_registry.h"
#include "platform/li_input.h"
#include "platform/li_print.h"
#include "platform/mt_print.h"
#include "platform/param_keys.h"
#include "platform/vm_data.h"

std::atomic<i32> user_in_maintenance{0};
i32 hist_cmd = 0;
PAR_CONTEXT k_stack;
pthread_t taskMaint;
const char g_ascVersion[] = "4.0Kd";
const char g_ascLastUpdateTime[] = "15:35:52";
const char g_ascLastUpdateDate[] = "02 APR 2011";

// Changes the flag for the name "Maint_Task" alone; another name or null returns 0 and leaves it
// as it was. Any non-zero value is stored as 1.
i32 mnt_setInMaintenance(const char* name, i32 on)
{
    if (!name || strcmp(name, "Maint_Task") != 0)
        return 0;
    user_in_maintenance = on ? 1 : 0;
    return 1;
}

i32 mnt_getInMaintenance(void) { return user_in_maintenance; }

namespace {

void sleepUs(long us)
{
    // nanosleep wants seconds and nanoseconds apart: 50000 us becomes 0 s and 50000000 ns. A sleep
    // cut short by a signal is not resumed.
    struct timespec t = {us / 1000000L, (us % 1000000L) * 1000L};
    nanosleep(&t, nullptr);
}

// The console password, compared in lower case and in full.
bool isConsolePassword(const char* word)
{
    char value[100];
    const char* pw = "quvan";
    // The setting replaces the built-in word when it can be read and is not empty, so an empty
    // setting leaves the built-in word in force.
    if (ConfigGetParam(PAR_MNTPASSWORD, value, sizeof value) == 0 && value[0])
        pw = value;
    size_t n = strlen(pw);
    // Equal lengths are required first, so a mere prefix does not match and the loop below can
    // index both strings up to n.
    if (strlen(word) != n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (tolower((unsigned char)word[i]) != tolower((unsigned char)pw[i]))
            return false;
    return n > 0;
}

void endLogin()
{
    // Takes back the lock and print-line changes Maint_Task made on the waking key. The line
    // number is asked for again here rather than kept from the login, and a negative one means
    // there is no line to enable.
    i32 line = LI_GetPrintLine(0);
    if (line >= 0)
        LI_EnablePrintLine(line, 0);
    LI_UnlockInputLine(0);
    g_InMntMode = 0;
}

// Reads a board kernel text file whole (at most 1 MiB); the bytes read, 0 none.
std::string readKernelText(const char* boardPath)
{
    std::string out;
    FILE* f = fopen(brd_path(boardPath).c_str(), "r");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    // The size is tested after the read, so a chunk fetched once the text has reached 1 MiB is
    // dropped.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && out.size() < (1u << 20))
        out.append(buf, n);
    fclose(f);
    return out;
}

// Prints the blocks of one direction of the relay's SRTP text.
void printSrtpBlocks(const std::string& text, const char* begin, const char* endMark, const char* filter)
{
    size_t pos = text.find(begin);
    while (pos != std::string::npos) {
        // Starting at pos + 1 skips the marker just found. A block runs up to the next begin
        // marker; the last one has no successor and runs up to endMark instead.
        size_t next = text.find(begin, pos + 1);
        size_t end = next;
        bool last = false;
        if (next == std::string::npos) {
            end = text.find(endMark, pos);
            // Without its end mark the last block is not shown; the earlier ones have been printed
            // by then.
            if (end == std::string::npos)
                return;
            last = true;
        }
        std::string block = text.substr(pos, end - pos);
        // The cut comes before the filter test, so a filter word that first appears after byte
        // 1023 does not select the block.
        if (block.size() > 1023)
            block.resize(1023);
        if (!filter || !*filter || block.find(filter) != std::string::npos)
            mnt_DumpPrint(block.data(), (i32)block.size());
        if (last) {
            // The end mark closes the listing even when the filter has held back every block.
            mnt_DumpPrint(endMark, (i32)strlen(endMark));
            mt_printf("\n\r");
            return;
        }
        pos = next;
    }
}

} // namespace

void mnt_DisplayGreetingPassword(void)
{
    mt_printf("\n\n\n\r Korvo System, %s Maintenance Utility\n\r", g_UTIL_NAME);
    mt_printf("\t\t\a\a- %s %s\n\r", __TIME__, __DATE__);
}

void mnt_DisplayGreetingMain(PAR_ARGUMENTS* args) { help_command(&k_stack, args->argc > 1 ? args->argv[1] : nullptr); }

void mnt_exitProc(PAR_ARGUMENTS*) { mt_printf("\r\n"); }

void mnt_DumpPrint(const char* text, i32 length)
{
    // Sends the text in pieces of at most 160 bytes, each given its own terminator, so the source
    // needs none within length: 400 bytes go out as 160, 160 and 80. A zero or negative length
    // prints nothing.
    char piece[161];
    for (i32 off = 0; off < length; off += 160) {
        i32 n = length - off < 160 ? length - off : 160;
        memcpy(piece, text + off, (size_t)n);
        piece[n] = '\0';
        // The text is passed as an argument and not as the format, so a percent sign in it is
        // printed as it is.
        mt_printf("%s", piece);
        sleepUs(1);
    }
}

std::string mnt_ShellCommand(const PAR_ARGUMENTS* args)
{
    std::string cmd;
    if (args->argc < 2)
        return cmd;
    if (strcmp(args->argv[1], "ping") == 0) {
        // Only the address is kept; it is quoted so that it reaches ping as one word.
        std::string quoted = "'";
        // Inside single quotes a quote cannot be escaped, so each one closes the string, adds an
        // escaped quote and opens it again: a'b becomes 'a'\''b'.
        for (const char* p = args->argv[args->argc - 1]; *p; p++)
            quoted += (*p == '\'') ? std::string("'\\''") : std::string(1, *p);
        quoted += "'";
        return "ping -c 3 " + quoted;
    }
    // Other commands keep their words with one blank between them: "sys ls -l /tmp" gives "ls -l
    // /tmp". With no word after "sys" the result is empty.
    for (i32 i = 1; i < args->argc; i++) {
        if (i > 1)
            cmd += ' ';
        cmd += args->argv[i];
    }
    return cmd;
}

void mnt_ShellProc(PAR_ARGUMENTS* args)
{
    mt_printf("\r\n");
    if (args->argc < 2) {
        mt_printf(" usage : sys shell-command\n\r");
        return;
    }
    std::string cmd = mnt_ShellCommand(args);
    mt_printf("\n\r");
    sleepUs(50000);
    // The watchdog stays off for the span of the shell call, which may take longer than it would
    // wait. Keep the two calls paired on every path added here, or it stays off afterwards.
    WatchdogDisable();
    brd_run_shell(cmd.c_str(), nullptr, nullptr);
    WatchdogEnable();
}

void mnt_ProcRelaySrtp(PAR_ARGUMENTS* args)
{
    if (args->argc < 2) {
        mt_printf("\n\r [usage] srtp [tx|rx|all] [rtp|rtcp]");
        return;
    }
    const char* what = args->argv[1];
    if (strcmp(what, "release") == 0) {
        // "srtp release" acts only with the further word "all"; without it the command returns and
        // prints nothing.
        if (args->argc > 2 && strcmp(args->argv[2], "all") == 0)
            for (u32 which : {0u, 4u}) {
                // The selector, 0 on the first round and 4 on the second, fills the first four
                // bytes of the record; the other twelve stay zero.
                u8 rec[16] = {0};
                memcpy(rec, &which, sizeof which); // the driver's records are in host order
                RelayIoctl(IOCTL_SRTP_RELEASE, rec, sizeof rec);
            }
        return;
    }
    std::string text = readKernelText("/proc/driver/relay_srtp");
    if (text.empty())
        return;
    const char* filter = args->argc > 2 ? args->argv[2] : nullptr;
    // "all" prints the receive blocks before the transmit blocks. The optional third word is a
    // plain substring filter on each block.
    bool all = strcmp(what, "all") == 0;
    if (all || strcmp(what, "rx") == 0)
        printSrtpBlocks(text, " [RX INFO(index=", " [RX INFO(end)]", filter);
    if (all || strcmp(what, "tx") == 0)
        printSrtpBlocks(text, " [TX INFO(index=", " [TX INFO(end)]", filter);
}

i32 mnt_JoinWords(const PAR_ARGUMENTS* args, i32 from, bool blanks, char* out)
{
    size_t len = 0;
    for (i32 i = from; i < args->argc; i++) {
        size_t w = strlen(args->argv[i]);
        // The blank after a word counts towards its need, so 255 characters and the terminator fit
        // in the 256 bytes. It also follows the last word: "a" and "bc" give "a bc " with length
        // 5. The callers rely on this limit when they cast the length to u8.
        size_t need = w + (blanks ? 1 : 0);
        if (len + need > 255)
            break;
        memcpy(out + len, args->argv[i], w);
        len += w;
        if (blanks)
            out[len++] = ' ';
    }
    out[len] = '\0';
    return (i32)len;
}

void mnt_KeywordChain(PAR_ARGUMENTS* args)
{
    // Needs at least one word. The order matters: exact words from the table come first, then the
    // forms with a width suffix, and what is left over goes to Set_Serial_Specific as one string.
    const char* w = args->argv[0];
    char joined[256];
    static const struct {
        const char* word;
        void (*handler)(PAR_ARGUMENTS*);
    } kWords[] = {{"trace", uart_TraceSetting},
                  {"factory", uart_FactorySetting},
                  {"maxchn", mnt_SetMaxChannelNum},
                  {"pid", mnt_ProcessPriority},
                  {"treset", mnt_ResetTest},
                  {"ping", mnt_Ping},
                  {"phy", mnt_ProcPhyReg},
                  {"rp", mnt_ProcRelayPorts},
                  {"rport", mnt_ProcRelayPorts},
                  {"rc", [](PAR_ARGUMENTS*) { mnt_ProcRelayCrypto(); }},
                  {"rcrypto", [](PAR_ARGUMENTS*) { mnt_ProcRelayCrypto(); }},
                  {"rs", [](PAR_ARGUMENTS*) { mnt_ProcRelayStat(); }},
                  {"rstat", [](PAR_ARGUMENTS*) { mnt_ProcRelayStat(); }},
                  {"rd", mnt_ProcRelayDump},
                  {"rdump", mnt_ProcRelayDump},
                  {"eth", [](PAR_ARGUMENTS*) { va_StatisticsNIF(0); }}};
    for (const auto& k : kWords)
        if (strcmp(w, k.word) == 0) {
            k.handler(args);
            return;
        }
    // The prefix test lets any suffix through, so "mr.3" also gets to the handler, which checks
    // the width and prints the error itself.
    if (strcmp(w, "mr") == 0 || strncmp(w, "mr.", 3) == 0) {
        mnt_MemoryDump_(args);
        return;
    }
    if (strcmp(w, "mw") == 0 || strncmp(w, "mw.", 3) == 0) {
        mnt_MemorySet(args);
        return;
    }
    if (strcmp(w, "dp") == 0 || strcmp(w, "line") == 0) {
        i32 n = mnt_JoinWords(args, 1, true, joined);
        if (w[0] == 'd')
            mnt_ProcessDisplayCmd((u8)n, joined);
        else
            mnt_ProcessLineCmd((u8)n, joined);
        return;
    }
    // The bare word prints the usage. With more words it falls through and is handled with the
    // serial-specific commands below.
    if (strcmp(w, "sicofi") == 0 && args->argc == 1) {
        mt_printf("\r\nWrite/Read sicofi data\n\r");
        mt_printf("usage : sicofi wr|rd xop|sop|cop port|ser data\n\r");
        mt_printf("   ex : sicofi wr cop 01 th1 10 20 30 40 50 60 70 80\n\r");
        mt_printf("        sicofi rd cop 01\n\r");
        return;
    }
    if (strcmp(w, "sicofi") == 0)
        mt_printf("\r\n");
    // The words are run together from the first one on: "sicofi rd cop 01" is handed over as
    // "sicofirdcop01", length 13.
    i32 n = mnt_JoinWords(args, 0, false, joined);
    if (Set_Serial_Specific(joined, (u8)n) == 0)
        mt_printf(MNT_BAD_INPUT);
}

i32 MNT_Main(PAR_ARGUMENTS* args)
{
    mt_printf("\r\n");
    mt_printf(MNT_PROMPT);
    uart_IPCFG_Initialize();
    for (;;) {
        i32 r;
        // mnt_KstackProc has put a recalled line into args, so it is parsed in place and no input
        // is read. Clearing the flag makes the next round read keys again.
        if (hist_cmd) {
            par_parse(args);
            hist_cmd = 0;
            r = 0;
        } else {
            r = PAR_GetArguments(0, 0, 0, 0, args, MNT_LOGIN_TIMEOUT, &k_stack);
        }
        if (r == 0 && args->argc > 0) {
            const char* w = args->argv[0];
            // While the dialogue is active it gets the line before any command does, so "x" or
            // "help" is an answer to it and does not leave the loop. The continue also skips the
            // prompt.
            if (ipcfg_state != 0) {
                uart_IPCFG_ProcessCharacters(args);
                continue;
            }
            if (strcmp(w, "x") == 0 || strcmp(w, "exit") == 0) {
                mt_printf("\n\r");
                return 3;
            }
            if (strcmp(w, "?") == 0 || strcmp(w, "h") == 0 || strcmp(w, "help") == 0) {
                mnt_DisplayGreetingMain(args);
            } else if (w[0] == '!') {
                mnt_KstackProc(args);
            } else if (run_command(&k_stack, args) == -1 && strlen(args->argv[0]) > 1) {
                // Reached when the command table does not know the word and it has more than one
                // character; an unknown single letter is passed over without a message.
                mnt_KeywordChain(args);
            }
        } else if (r == 0) {
            // An empty line counts as an answer too while the dialogue is active.
            if (ipcfg_state != 0)
                uart_IPCFG_ProcessCharacters(args);
        } else if (r == -4) {
            return -4;
        } else if (r == -5) {
            return -5;
        } else if (args->argc > 0) {
            mt_printf(MNT_BAD_INPUT);
        }
        // The prompt is held back while a recalled line waits, since that line runs at once in the
        // next round, and while the dialogue is active.
        if (!hist_cmd && ipcfg_state == 0)
            mt_printf(MNT_PROMPT);
    }
}

void* Maint_Task(void*)
{
    setthreadname("Maint_Task");
    WaitTaskStartEventNormal();
    mt_printf("\n\n\n\r Korvo System, %s Maintenance Utility \n\r     Ver. %s, last updated time & date - %s, %s\n\r",
              g_UTIL_NAME, g_ascVersion, g_ascLastUpdateTime, g_ascLastUpdateDate);
    WaitTaskStartEvent();
    // Heap rather than stack: the record is large for the thread's stack.
    PAR_ARGUMENTS* args = static_cast<PAR_ARGUMENTS*>(calloc(1, sizeof(PAR_ARGUMENTS)));
    if (!args)
        return nullptr;
    for (;;) {
        u8 c;
        // The key that wakes the console is consumed here and does not become part of the
        // password.
        if (mt_getchar(&c) != 0) {
            vm_DataSleep(5);
            continue;
        }
        // From here on every way out must pass endLogin, which clears the mode and unlocks the
        // input line; that is why the inner loop leaves by break and not by return.
        g_InMntMode = 1;
        LI_LockInputLine(0);
        i32 line = LI_GetPrintLine(0);
        if (line >= 0)
            LI_DisablePrintLine(line, 0);
        for (;;) {
            uart_InitDisplay();
            // No context is passed, unlike in MNT_Main, so the password line is read without the
            // command history in k_stack.
            i32 r = PAR_GetArguments(0, 0, 1, 1, args, MNT_LOGIN_TIMEOUT, nullptr);
            if (r == 0) {
                if (args->argc == 0) {
                    mt_printf("\n\r");
                    break;
                }
                if (isConsolePassword(args->argv[0])) {
                    mnt_setInMaintenance("Maint_Task", 1);
                    // The result is not used: exit, line error and time-out all end the session in
                    // the same way.
                    MNT_Main(args);
                    // A time-out or line error can end MNT_Main in the middle of the IP
                    // configuration dialogue, so it is initialised again before the next login.
                    uart_IPCFG_Initialize();
                    mnt_setInMaintenance("Maint_Task", 0);
                    mt_flush();
                    mnt_DisplayGreetingPassword();
                    break;
                }
                mt_printf(MNT_BAD_INPUT);
                continue;
            }
            if (r == -4)
                break;
            if (r == -5) {
                mt_printf("\n\r");
                break;
            }
        }
        endLogin();
    }
    return nullptr;
}

i32 ENV_Main(PAR_ARGUMENTS* args)
{
    if (!args)
        return -1;
    for (;;) {
        mt_printf(ENV_PROMPT);
        // The span of -1 stands for no time-out. Empty lines and results other than -4 just bring
        // the prompt again.
        i32 r = PAR_GetArguments(0, 0, 0, 0, args, -1, nullptr);
        if (r == -4)
            return -4; // nothing more can come
        if (r != 0 || args->argc == 0)
            continue;
        if (strcmp(args->argv[0], "x") == 0) {
            mt_printf("\n\r");
            return 3;
        }
        mt_printf(MNT_BAD_INPUT);
    }
}

i32 mnt_GetAIpLength(const char* text)
{
    // Counts without checking for digits: "10.0" gives 2, "1921" gives 3 because of the limit, and
    // null or an empty text gives 0.
    i32 n = 0;
    while (text && n < 3 && text[n] && text[n] != '.' && text[n] != ' ')
        n++;
    return n;
}

i32 mnt_ConvertMacAddress(const char* text, u8* mac)
{
    // Looking at up to 13 characters is enough to tell a text of exactly 12 from a longer one.
    if (!text || !mac || strnlen(text, 13) != 12)
        return 0;
    // The digits are gathered here first, so a bad one late in the text leaves the caller's mac
    // untouched.
    u8 b[6];
    for (int i = 0; i < 12; i++) {
        int c = tolower((unsigned char)text[i]);
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (v < 0)
            return 0;
        // An even position sets the high half of a byte and clears the low half, and the odd one
        // after it adds the low half: "a5" gives 0xA0, then 0xA5.
        b[i / 2] = (u8)((i % 2) ? (b[i / 2] | v) : (v << 4));
    }
    memcpy(mac, b, sizeof b);
    return 1;
}

// Accepts the call and does nothing.
void mnt_TraceSet(PAR_ARGUMENTS*) {}

// The memory is not cleared and the result is null on failure; release it with mnt_free.
void* mnt_malloc(u32 size) { return malloc(size); }

void mnt_free(void* p) { free(p); }

i32 MNT_Initialize(void)
{
    // mnt_StartThread raises the 32768 bytes to its 256 KiB minimum. The thread is detached, so it
    // cannot be joined.
    mnt_StartThread(&taskMaint, Maint_Task, nullptr, 32768, false);
    // The power-supply monitor (its stack is larger than the board's: the host's printing
    // and the sanitizers need more).
    static pthread_t taskPsuMon;
    // The monitor thread is started only if its set-up reports 0; otherwise the console runs
    // without it.
    if (mnt_PsuInit() == 0)
        mnt_StartThread(&taskPsuMon, PsuMon_Task, nullptr, 65536, false);
    // Makes a repeated initialisation release the earlier buffers. On the first call both pointers
    // are null, which free accepts. The memset must come after, since it wipes the pointers.
    free(k_stack.prompt);
    free(k_stack.ring);
    memset(&k_stack, 0, sizeof k_stack);
    par_init(&k_stack, MNT_PROMPT, 10, cmd_maint, cmd_maint_end);
    g_InMntMode = 0;
    return 0;
}
