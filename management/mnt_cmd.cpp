// The command-line editor of the maintenance prompt and the command table.
#include "management/mnt_cmd.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "management/mnt_maint.h"
#include "management/mnt_remote.h"
#include "management/mnt_tools.h"
#include "management/mnt_task.h"
#include "platform/li_input.h"
#include "platform/li_print.h"
#include "platform/mt_print.h"

// Reads a console line with cursor keys, recall and TAB completion, and runs the commands in a
// finished line. readline_into_buffer calls cread_line, which hangs an echo buffer on the context
// while creadLine polls tstc, takes keys with GETC and applies them to the line. run_command later
// cuts a line at ';', splits it into words, looks the first word up with find_cmd and calls that
// row's handler. History, pending key, echo buffer and table bounds live in PAR_CONTEXT; the work
// buffers for running and completing are static, so two threads must not use them at once.
#define BLANKS23 "                       "

// The order of the rows is the order of the help listing and of TAB's candidates. find_cmd accepts
// a unique beginning of a name, so a new row can make an old abbreviation ambiguous: a row
// "restart" would stop "re" from finding "reset".
const MAINT_CMD cmd_maint[] = {
    {"ver", -1, -1, uart_Print_Version, "[msp|ker]              - Show S/W version\r\n",
     "\t    msp : Display msp Version\r\n\t    ker : Display Linux Kernel Version\r\n", nullptr},
    {"bdissue", -1, -1, uart_Print_BDIssue, "bdissue  : Show current board issue\r\n", "", nullptr},
    {"nr", -1, -1, mnt_networkResource, "view|set               - View/Set Networking Resources\r\n",
     "\t    view : View network resource\r\n\t    set  : Set network resource\r\n", nullptr},
    {"tr", -1, -1, uart_TraceSetting, "[ace] cmd|off          - Set Trace Options\r\n",
     "\t    cmd : Enable Board Trace\r\n\t    off : Disable Board Trace\r\n", nullptr},
    {"log", -1, -1, mnt_ResetSystem, "view|clear [dump last] - System log management tool\r\n",
     "\t    view  : print fault log\r\n\t    clear : clear fault log\r\n"
     "\t    dump  : print fault log with stack dump\r\n\t    last  : print a last fault log\r\n",
     nullptr},
    {"ts", -1, -1, mnt_ProcTrace, BLANKS23 "- Display Thread Information\r\n", "", nullptr},
    {"clearpw", -1, -1, mnt_ClearWebPw, BLANKS23 "- Clear Web Password\r\n", "", nullptr},
    {"reset", -1, -1, mnt_ResetFunc, BLANKS23 "- Reset Gateway\r\n", "", nullptr},
    {"history", -1, -1, mnt_KstackProc, "[!n|reset]             - Commamd history\r\n",
     "\t    !n    : Run n-th command\r\n\t    reset : Clear histories\r\n", nullptr},
    {"sys", -1, -1, mnt_ShellProc, "shell-command          - run linux command\r\n", "", nullptr},
    {"help", -1, -1, mnt_DisplayGreetingMain, "(or ?) [cmd-name]      - Display Help on Menu\r\n",
     "\t    command-name \r\n", nullptr},
    {"srtp", -1, -1, mnt_ProcRelaySrtp, "[tx|rx|all] [rtp|rtcp] - print srtp configuration\r\n", "", nullptr},
    {"exit", -1, -1, mnt_exitProc, "(or x)                 - Exit Monitor Mode\r\n", "", nullptr},
};

const MAINT_CMD* const cmd_maint_end = cmd_maint + sizeof cmd_maint / sizeof cmd_maint[0];

namespace {

constexpr u8 CTL_A = 1, CTL_B = 2, CTL_C = 3, CTL_D = 4, CTL_E = 5, CTL_F = 6, CTL_K = 11, CTL_N = 14, CTL_O = 15,
             CTL_P = 16, CTL_U = 21, CTL_X = 24;
constexpr u32 CBSIZE = PAR_LINE_MAX;
// Slots offered to complete_cmdv, including one for "..." and one for the closing null, which
// leaves 98 names.
constexpr i32 MAX_CANDIDATES = 100;

// Takes 0 to 999 ms: the whole time goes into the nanosecond field, and nanosleep rejects a full
// second or more there.
void sleepMs(long ms)
{
    struct timespec t = {0, ms * 1000000L};
    nanosleep(&t, nullptr);
}

} // namespace

// What one key of the editor writes: gathered and sent as one piece when the key is done
// (or when the buffer is full), so that a redraw of a long line costs one queue message
// instead of one per byte. It lives on cread_line's stack while a line is read.
struct CREAD_ECHO {
    i32 ch;
    u32 n;
    u8 buf[LI_PRN_MSG_MAX];
};

namespace {

// Does nothing outside the editor, where ctx->echo is null. The count returns to 0 even when the
// channel is negative and the bytes are discarded; otherwise putn's copy loop would find no room
// and could not end.
void echoFlush(PAR_CONTEXT* ctx)
{
    CREAD_ECHO* e = static_cast<CREAD_ECHO*>(ctx->echo);
    if (e && e->n) {
        if (e->ch >= 0)
            LI_PutPiecePrn(e->ch, e->buf, e->n);
        e->n = 0;
    }
}

// Writes n characters. Inside the editor they join the key's piece; outside it they go out
// one by one (the echo path waits for room instead of cutting).
void putn(PAR_CONTEXT* ctx, const u8* s, u32 n)
{
    CREAD_ECHO* e = static_cast<CREAD_ECHO*>(ctx->echo);
    if (!e) {
        for (u32 i = 0; i < n; i++)
            par_putc(ctx->outCh, s[i]);
        return;
    }
    e->ch = ctx->outCh;
    while (n) {
        if (e->n == sizeof e->buf)
            echoFlush(ctx);
        u32 k = (u32)sizeof e->buf - e->n;
        if (k > n)
            k = n;
        memcpy(e->buf + e->n, s, k);
        e->n += k;
        s += k;
        n -= k;
    }
}

void putch(PAR_CONTEXT* ctx, u8 c) { putn(ctx, &c, 1); }
void bell(PAR_CONTEXT* ctx) { putch(ctx, 7); }

void putstr(PAR_CONTEXT* ctx, const char* s)
{
    if (ctx->echo)
        putn(ctx, reinterpret_cast<const u8*>(s), (u32)strlen(s));
    else
        par_puts(ctx->outCh, s, (u32)strlen(s));
}

void putRun(PAR_CONTEXT* ctx, u8 c, u32 n)
{
    u8 run[64];
    memset(run, c, sizeof run);
    while (n) {
        u32 k = n < sizeof run ? n : (u32)sizeof run;
        putn(ctx, run, k);
        n -= k;
    }
}

void backspaces(PAR_CONTEXT* ctx, u32 n) { putRun(ctx, '\b', n); }

// Cursor to the start, then blanks over the whole line and back.
void eraseLine(PAR_CONTEXT* ctx, u32& num, u32& eol)
{
    // Steps back by the cursor's distance from the start, since the cursor may stand in the
    // middle, then blanks eol characters. num and eol must therefore still match the screen on
    // entry.
    backspaces(ctx, num);
    num = 0;
    putRun(ctx, ' ', eol);
    backspaces(ctx, eol);
    eol = 0;
}

} // namespace

void cread_add_char(PAR_CONTEXT* ctx, u8 c, i32 insert, u32* np, u32* eolp, u8* buf, u32 len)
{
    u32& num = *np;
    u32& eol = *eolp;
    if (insert || num == eol) {
        if (eol > len - 1) {
            bell(ctx);
            return;
        }
        eol++;
    }
    if (insert) {
        // eol already counts the new character. With "abd", the cursor on d and c typed, eol is 4
        // and wlen 2: one byte moves right, "cd" is printed and one backspace puts the cursor back
        // on d.
        u32 wlen = eol - num;
        if (wlen > 1)
            memmove(buf + num + 1, buf + num, wlen - 1);
        buf[num] = c;
        putn(ctx, buf + num, wlen);
        num++;
        backspaces(ctx, wlen - 1);
    } else {
        buf[num] = c;
        putn(ctx, buf + num, 1);
        num++;
    }
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The length of the part of a word before its first '.'.
size_t headLength(const char* word)
{
    const char* dot = strchr(word, '.');
    return dot ? (size_t)(dot - word) : strlen(word);
}

// The work buffer of run_command. It outlives the call: the words stored in the caller's
// record point into it and are still read when the line ends in a command that was not found.
char g_runBuf[PAR_LINE_MAX + 1];
// The words themselves lie here: run_command copies each command to the offset it has in g_runBuf,
// and parse_line cuts the copy. argv in the caller's record points into this buffer, so a later
// run_command overwrites words kept from an earlier one.
char g_runToken[PAR_LINE_MAX + 1];

} // namespace

// ---- history ------------------------------------------------------------------------------

void hist_init(PAR_CONTEXT* ctx)
{
    ctx->hist_top = 0;
    ctx->hist_next_slot = 0;
    // -1 means that no line has been ended yet; hist_prev and hist_next refuse to move until the
    // first Enter sets a slot.
    ctx->hist_shown = -1;
    ctx->hist_count = 0;
    for (int i = 0; i < PAR_HIST_SLOTS; i++) {
        ctx->hist_list[i] = ctx->hist_lines[i];
        ctx->hist_lines[i][0] = '\0';
    }
}

void cread_add_to_hist(PAR_CONTEXT* ctx, const char* line)
{
    char* slot = ctx->hist_lines[ctx->hist_next_slot];
    strncpy(slot, line, PAR_LINE_MAX);
    slot[PAR_LINE_MAX] = '\0';
    if (++ctx->hist_next_slot >= PAR_HIST_SLOTS)
        ctx->hist_next_slot = 0;
    // hist_top is the highest value hist_next_slot has had, so a backward wrap lands on the free
    // slot while the ring is filling. After 3 lines both are 3; once the ring has wrapped it stays
    // at PAR_HIST_SLOTS - 1.
    if (ctx->hist_next_slot > ctx->hist_top)
        ctx->hist_top = ctx->hist_next_slot;
    ctx->hist_count++;
}

char* hist_prev(PAR_CONTEXT* ctx)
{
    if (ctx->hist_shown < 0)
        return nullptr;
    // Saved because the step may run into hist_next_slot, the end of the walk; the position is
    // then put back and null makes the editor ring the bell. With 3 lines stored the walk goes
    // from 3 to 2, 1 and 0, then wraps to 3 and stops.
    i32 old = ctx->hist_shown;
    if (--ctx->hist_shown < 0)
        ctx->hist_shown = ctx->hist_top;
    if (ctx->hist_shown == ctx->hist_next_slot) {
        ctx->hist_shown = old;
        return nullptr;
    }
    return ctx->hist_lines[ctx->hist_shown];
}

char* hist_next(PAR_CONTEXT* ctx)
{
    static char empty[1] = {'\0'};
    if (ctx->hist_shown < 0 || ctx->hist_shown == ctx->hist_next_slot)
        return nullptr;
    if (++ctx->hist_shown > ctx->hist_top)
        ctx->hist_shown = 0;
    // Past the newest line the answer is an empty string, not null, so the editor clears the line
    // instead of ringing the bell.
    if (ctx->hist_shown == ctx->hist_next_slot)
        return empty;
    return ctx->hist_lines[ctx->hist_shown];
}

void hist_print(PAR_CONTEXT* ctx, i32 (*print)(const char* format, ...))
{
    mt_printf("hist_printf!! hist_num(%d)\n", (int)ctx->hist_count);
    if (ctx->hist_count == 0) {
        print(" no history!\n\r");
        return;
    }
    i32 count = ctx->hist_count <= PAR_HIST_SLOTS ? ctx->hist_count : 10;
    // The listing starts count places before the current slot. With 34 lines stored and hist_shown
    // 4, count is 10 and 4 - 10 + 30 gives 24, so slots 24 to 29 and 0 to 3 are printed.
    i32 slot = ctx->hist_shown - count;
    if (slot < 0)
        slot += PAR_HIST_SLOTS;
    for (int n = 1; slot != ctx->hist_shown && n <= PAR_HIST_SLOTS; n++) {
        print("%-2d: %s\n\r", n, ctx->hist_lines[slot]);
        if (++slot >= PAR_HIST_SLOTS)
            slot = 0;
    }
}

// n counts slots from 1, and out needs PAR_LINE_MAX + 1 bytes for the terminator. 0 is returned
// both for a number out of range, which leaves out untouched, and for an unused slot, which makes
// it empty.
i32 hist_get(PAR_CONTEXT* ctx, i32 n, char* out)
{
    if (n < 1 || n > PAR_HIST_SLOTS)
        return 0;
    const char* s = ctx->hist_lines[n - 1];
    size_t len = strlen(s);
    memcpy(out, s, len + 1);
    return (i32)len;
}

// ---- keys ---------------------------------------------------------------------------------

i32 tstc(PAR_CONTEXT* ctx)
{
    if (ctx->keyPending)
        return 1;
    u8 c;
    i32 r = LI_GetCharInput(ctx->inCh, &c);
    if (r == 0) {
        ctx->key = c;
        ctx->keyPending = 1;
        return 1;
    }
    return r == -2 ? -2 : 0;
}

// Valid after tstc has returned 1; without that it hands out the previous key again.
u8 GETC(PAR_CONTEXT* ctx)
{
    ctx->keyPending = 0;
    return ctx->key;
}

// Takes pending keys until it meets a Ctrl-C or none are left. What it takes is gone, so text
// typed while a command runs does not reach the next line unless it follows a Ctrl-C.
i32 had_ctrlc(PAR_CONTEXT* ctx)
{
    while (tstc(ctx) == 1)
        if (GETC(ctx) == CTL_C)
            return 1;
    return 0;
}

// ---- the editor ---------------------------------------------------------------------------

namespace {

i32 creadLine(PAR_CONTEXT* ctx, u8* buf, u32* len);

} // namespace

i32 cread_line(PAR_CONTEXT* ctx, u8* buf, u32* len)
{
    CREAD_ECHO echo;
    echo.ch = ctx->outCh;
    echo.n = 0;
    // The earlier pointer is put back before the return, since echo lives in this stack frame and
    // the context outlives it.
    void* outer = ctx->echo;
    ctx->echo = &echo;
    i32 r = creadLine(ctx, buf, len);
    // creadLine returns from inside its loop, so the line break written by Enter is still in the
    // buffer here.
    echoFlush(ctx);
    ctx->echo = outer;
    return r;
}

namespace {

i32 creadLine(PAR_CONTEXT* ctx, u8* buf, u32* len)
{
    u32 cap = *len > CBSIZE ? CBSIZE : *len;
    u32 num = 0, eol = 0;
    bool insert = true;
    u8 esc[8];
    u32 escLen = 0;
    // Idle time is measured from the last key, not from the start of the line: the clock is read
    // again after each key.
    i32 last = lm_gettimeby10ms();
    for (;;) {
        echoFlush(ctx); // the last key's echo goes out whole
        i32 t;
        while ((t = tstc(ctx)) != 1) {
            if (t == -2)
                return -4;
            if (par_checktimeout(last, ctx->timeout))
                return -5;
            sleepMs(1);
        }
        last = lm_gettimeby10ms();
        u8 c = GETC(ctx);

        // A lone ESC waits for its second byte; '[' or 'O' opens a key sequence, otherwise the ESC
        // itself is put into the line.
        if (escLen == 1) {
            if (c == '[' || c == 'O') {
                esc[escLen++] = c;
                continue;
            }
            escLen = 0;
            cread_add_char(ctx, 27, insert, &num, &eol, buf, cap);
            continue;
        }
        if (escLen >= 2) {
            bool act = true;
            // The final byte of a sequence is turned into the Ctrl key with the same effect, so
            // both share one case below: ESC [ A becomes Ctrl-P. Bytes that are not final are
            // collected: ESC [ 1 ; 5 C acts as cursor right.
            switch (c) {
            case 'A':
                c = CTL_P;
                break;
            case 'B':
                c = CTL_N;
                break;
            case 'C':
                c = CTL_F;
                break;
            case 'D':
                c = CTL_B;
                break;
            case 'F':
                c = CTL_E;
                break;
            case 'H':
                c = CTL_A;
                break;
            case '~':
                if (escLen == 3 && esc[2] == '3')
                    c = CTL_D;
                else
                    act = false;
                escLen = 0;
                break;
            default:
                if (escLen < sizeof esc)
                    esc[escLen++] = c;
                else
                    escLen = 0; // too long to be a key: dropped
                continue;
            }
            escLen = 0;
            if (!act)
                continue;
        } else if (c == 27) {
            esc[0] = c;
            escLen = 1;
            continue;
        }

        switch (c) {
        case '\r':
        case '\n':
            putstr(ctx, "\n\r");
            *len = eol;
            buf[eol] = '\0';
            // Lines that start with '!' stay out of the history. The others are stored before
            // readline_into_buffer folds the text to lower case, so recall brings them back as
            // typed.
            if (eol > 0 && buf[0] != CREAD_HIST_CHAR)
                cread_add_to_hist(ctx, reinterpret_cast<char*>(buf));
            ctx->hist_shown = ctx->hist_next_slot;
            return 0;
        case CTL_A:
            backspaces(ctx, num);
            num = 0;
            break;
        case CTL_B:
            if (num) {
                putch(ctx, '\b');
                num--;
            }
            break;
        case CTL_C:
            buf[0] = '\0';
            *len = 0;
            return -1;
        case CTL_D:
            if (num < eol) {
                u32 wlen = eol - num - 1;
                memmove(buf + num, buf + num + 1, wlen);
                eol--;
                putn(ctx, buf + num, wlen);
                putch(ctx, ' ');
                backspaces(ctx, wlen + 1);
            }
            break;
        case CTL_E:
            putn(ctx, buf + num, eol - num);
            num = eol;
            break;
        case CTL_F:
            if (num < eol) {
                putch(ctx, buf[num]);
                num++;
            }
            break;
        case 8:
        case 127:
        case 255:
            if (num) {
                // Measured before num drops, so it is the length of the tail right of the cursor.
                // Deleting x in "abxd" with the cursor on d gives wlen 1: one step back, "d", a
                // blank over the old end, two backspaces.
                u32 wlen = eol - num;
                num--;
                memmove(buf + num, buf + num + 1, wlen);
                putch(ctx, '\b');
                putn(ctx, buf + num, wlen);
                putch(ctx, ' ');
                backspaces(ctx, wlen + 1);
                eol--;
            }
            break;
        case '\t':
            if (num == eol) {
                i32 n = (i32)num;
                i32 col = (i32)((ctx->prompt ? strlen(ctx->prompt) : 0) + eol);
                buf[eol] = '\0';
                // Completion writes into buf and reports the new length in n; num and eol must
                // follow it, since they alone say how long the line is.
                if (cmd_auto_complete(ctx, reinterpret_cast<char*>(buf), &n, &col) && n >= (i32)num)
                    num = eol = (u32)n;
            } else {
                bell(ctx);
            }
            break;
        case CTL_K:
            if (num < eol) {
                for (u32 i = num; i < eol; i++)
                    putch(ctx, ' ');
                backspaces(ctx, eol - num);
                eol = num;
            }
            break;
        case CTL_N:
        case CTL_P: {
            char* h = (c == CTL_P) ? hist_prev(ctx) : hist_next(ctx);
            if (!h) {
                bell(ctx);
                break;
            }
            eraseLine(ctx, num, eol);
            // The stored line may be longer than this call's buffer and is cut to cap. The copy is
            // edited, so the history entry stays unchanged.
            size_t hl = strnlen(h, cap);
            memcpy(buf, h, hl);
            buf[hl] = '\0';
            num = eol = (u32)hl;
            putn(ctx, buf, eol);
            break;
        }
        case CTL_O:
            insert = !insert;
            break;
        case CTL_U:
        case CTL_X:
            eraseLine(ctx, num, eol);
            break;
        default:
            cread_add_char(ctx, c, insert, &num, &eol, buf, cap);
            break;
        }
    }
}

} // namespace

i32 readline_into_buffer(PAR_CONTEXT* ctx, u8* buffer)
{
    if (!ctx->histInit) {
        hist_init(ctx);
        ctx->histInit = 1;
    }
    u32 len = CBSIZE;
    buffer[0] = '\0';
    i32 r = cread_line(ctx, buffer, &len);
    if (r < 0)
        return r;
    if (ctx->lower)
        for (u32 i = 0; i < len; i++)
            buffer[i] = (u8)tolower(buffer[i]);
    return (i32)len;
}

i32 readline(PAR_CONTEXT* ctx, u8* buffer) { return readline_into_buffer(ctx, buffer); }

// ---- the table ----------------------------------------------------------------------------

const MAINT_CMD* find_cmd(PAR_CONTEXT* ctx, const char* word)
{
    const MAINT_CMD* first = ctx && ctx->cmdFirst ? ctx->cmdFirst : cmd_maint;
    const MAINT_CMD* end = ctx && ctx->cmdEnd ? ctx->cmdEnd : cmd_maint_end;
    // Only the part before '.' counts. An exact name wins at once, even if it also begins a longer
    // one; otherwise the text must fit a single row: "re" finds "reset", while "h" fits "history"
    // and "help" and gives null.
    size_t len = headLength(word);
    const MAINT_CMD* found = nullptr;
    int n = 0;
    for (const MAINT_CMD* c = first; c < end; c++) {
        if (strncmp(word, c->name, len) == 0) {
            if (len == strlen(c->name))
                return c;
            found = c;
            n++;
        }
    }
    return n == 1 ? found : nullptr;
}

// Cuts s in place, so the completion passes a copy. size counts the closing null too, hence at
// most size - 1 words; surplus words are left out without a message.
i32 make_argv(char* s, i32 size, char* argv[])
{
    i32 argc = 0;
    while (argc < size - 1) {
        while (isBlank(*s))
            s++;
        if (*s == '\0')
            break;
        argv[argc++] = s;
        while (*s && !isBlank(*s))
            s++;
        if (*s == '\0')
            break;
        *s++ = '\0';
    }
    argv[argc] = nullptr;
    return argc;
}

i32 parse_line(PAR_CONTEXT* ctx, char* line, char* argv[])
{
    // argv needs PAR_MAX_ARGS + 1 slots for the closing null. The words point into line, which
    // must stay alive as long as they are used.
    i32 n = 0;
    while (n < PAR_MAX_ARGS) {
        while (isBlank(*line))
            line++;
        if (*line == '\0') {
            argv[n] = nullptr;
            return n;
        }
        argv[n++] = line;
        while (*line && !isBlank(*line))
            line++;
        if (*line == '\0') {
            argv[n] = nullptr;
            return n;
        }
        *line++ = '\0';
    }
    char msg[48];
    int m = snprintf(msg, sizeof msg, "** Too many args (max. %d) **\n\r", PAR_MAX_ARGS);
    par_puts(ctx ? ctx->outCh : -1, msg, (u32)m);
    argv[n] = nullptr;
    return n;
}

void process_macros(const char* in, char* out) { strcpy(out, in); }

i32 run_command(PAR_CONTEXT* ctx, PAR_ARGUMENTS* args)
{
    const char* cmd = args->raw;
    size_t n = strnlen(cmd, sizeof args->raw);
    if (n == 0 || args->line[0] == '\0')
        return -1;
    if (n >= CBSIZE) {
        par_puts(ctx->outCh, "## Command too long!\n\r", 22);
        return -1;
    }
    memcpy(g_runBuf, cmd, n + 1);
    i32 rc = 0;
    char* str = g_runBuf;
    while (*str) {
        bool inQuotes = false;
        char* sep = str;
        for (; *sep; sep++) {
            // A ';' after a backslash or inside single quotes does not end the command. Both marks
            // stay in the text, and parse_line still splits at blanks between quotes.
            bool escaped = sep > g_runBuf && sep[-1] == '\\';
            if (*sep == '\'' && !escaped)
                inQuotes = !inQuotes;
            if (!inQuotes && *sep == ';' && sep != str && !escaped)
                break;
        }
        char* token = str;
        if (*sep) {
            str = sep + 1;
            *sep = '\0';
        } else {
            str = sep;
        }
        // Each command gets its own part of the token buffer so stored words stay valid.
        char* work = g_runToken + (token - g_runBuf);
        process_macros(token, work);
        char* argv[PAR_MAX_ARGS + 1];
        i32 argc = parse_line(ctx, work, argv);
        if (argc == 0) {
            rc = -1;
            continue;
        }
        const MAINT_CMD* c = find_cmd(ctx, argv[0]);
        if (!c) {
            rc = -1;
            continue;
        }
        args->argc = argc;
        // Slots beyond argc get an empty string rather than null, so a handler can read argv up to
        // PAR_MAX_ARGS - 1 without checking argc.
        char* empty = work + strlen(work);
        for (int i = 0; i < PAR_MAX_ARGS; i++)
            args->argv[i] = i < argc ? argv[i] : empty;
        c->cmd(args);
        // "ver;xx;ts" gives 1, then -1 for the unknown xx, then 1 again.
        rc = rc < 0 ? 1 : rc + 1;
        if (had_ctrlc(ctx))
            break;
    }
    return rc;
}

// With a name, only the row that matches exactly is shown, followed by its help text;
// abbreviations are not resolved and an unknown name prints nothing. A null name lists the whole
// table.
void help_command(PAR_CONTEXT* ctx, const char* name)
{
    const MAINT_CMD* first = ctx && ctx->cmdFirst ? ctx->cmdFirst : cmd_maint;
    const MAINT_CMD* end = ctx && ctx->cmdEnd ? ctx->cmdEnd : cmd_maint_end;
    static const char kRule[] = "====================================================================\r\n";
    bool headed = false;
    for (const MAINT_CMD* c = first; c < end; c++) {
        if (name && strcmp(name, c->name) != 0)
            continue;
        if (!headed) {
            mt_printf("%s", kRule);
            mt_printf("Command     Arguments                Description\r\n");
            mt_printf("%s", kRule);
            headed = true;
        }
        int pad = 12 - (int)strlen(c->name);
        if (pad < 2)
            pad = 2;
        mt_printf("%s%*s%s", c->name, pad, "", c->usage);
        if (name) {
            mt_printf("%s", c->help);
            return;
        }
    }
}

// ---- completion ---------------------------------------------------------------------------

i32 complete_cmdv(PAR_CONTEXT* ctx, i32 argc, char* const argv[], char last, i32 maxv, char* cmdv[])
{
    const MAINT_CMD* first = ctx && ctx->cmdFirst ? ctx->cmdFirst : cmd_maint;
    const MAINT_CMD* end = ctx && ctx->cmdEnd ? ctx->cmdEnd : cmd_maint_end;
    static char kMore[] = "...";
    i32 n = 0;
    if (argc == 0) {
        for (const MAINT_CMD* c = first; c < end; c++) {
            // Keeps two slots free, for "..." and the closing null.
            if (n >= maxv - 2) {
                cmdv[n++] = kMore;
                break;
            }
            cmdv[n++] = const_cast<char*>(c->name);
        }
        cmdv[n] = nullptr;
        return n;
    }
    // last is the character before the cursor. A blank there means the word is finished, so "ver "
    // offers no names.
    if (argc > 1 || last == '\0' || isBlank(last)) {
        // The rows' own completion of their arguments: no row has one.
        cmdv[0] = nullptr;
        return 0;
    }
    size_t len = headLength(argv[0]);
    for (const MAINT_CMD* c = first; c < end; c++) {
        if (len > strlen(c->name) || strncmp(argv[0], c->name, len) != 0)
            continue;
        if (n >= maxv - 2) {
            cmdv[n++] = kMore;
            break;
        }
        cmdv[n++] = const_cast<char*>(c->name);
    }
    cmdv[n] = nullptr;
    return n;
}

// Compares the further words with the first and shortens len to what they share: "history" and
// "help" give 1. A shorter word ends the comparison at its terminator.
i32 find_common_prefix(char* const argv[])
{
    if (!argv[0])
        return 0;
    i32 len = (i32)strlen(argv[0]);
    for (int i = 1; argv[i]; i++) {
        i32 j = 0;
        while (j < len && argv[i][j] == argv[0][j])
            j++;
        len = j;
    }
    return len;
}

i32 cmd_auto_complete(PAR_CONTEXT* ctx, char* buf, i32* np, i32* colp)
{
    static char tmp[PAR_LINE_MAX + 1];
    char* argv[PAR_MAX_ARGS + 1];
    char* cmdv[MAX_CANDIDATES + 1];
    i32 n = *np;
    i32 col = *colp;
    size_t bl = strnlen(buf, PAR_LINE_MAX);
    memcpy(tmp, buf, bl);
    tmp[bl] = '\0';
    i32 argc = make_argv(tmp, PAR_MAX_ARGS + 1, argv);
    char last = n > 0 ? buf[n - 1] : '\0';
    i32 i = complete_cmdv(ctx, argc, argv, last, MAX_CANDIDATES, cmdv);
    if (i == 0) {
        // Without a candidate for the first word the bell rings; in later words TAB does nothing.
        if (argc < 2) {
            bell(ctx);
            return 1;
        }
        return 0;
    }
    const char* s = nullptr;
    i32 addLen = 0;
    bool blank = false;
    size_t typed = argc > 0 ? strlen(argv[argc - 1]) : 0;
    if (i == 1) {
        size_t nl = strlen(cmdv[0]);
        // "re" finds "reset": s is "set", the blank makes k 4 and the line becomes "reset ". A
        // word like "ver.x" is longer than its name, so the offset stops at the name's end and
        // just the blank is added.
        s = cmdv[0] + (typed < nl ? typed : nl);
        addLen = (i32)strlen(s);
        blank = true;
    } else {
        i32 j = find_common_prefix(cmdv) - (i32)typed;
        if (j > 0) {
            s = cmdv[0] + typed;
            addLen = j;
        }
    }
    if (s) {
        i32 k = addLen + (blank ? 1 : 0);
        if (n + k >= (i32)CBSIZE - 2) {
            bell(ctx);
            return 1;
        }
        char* t = buf + n;
        memcpy(t, s, (size_t)addLen);
        if (blank)
            t[addLen] = ' ';
        t[k] = '\0';
        putn(ctx, reinterpret_cast<const u8*>(t), (u32)k);
        n += k;
        col += k;
        if (!blank)
            bell(ctx);
        *np = n;
        *colp = col;
        return 1;
    }
    // Several candidates and nothing more in common: list them and reprint the line.
    i32 c = 78;
    for (i32 x = 0; x < i; x++) {
        i32 l = (i32)strlen(cmdv[x]);
        // c starts at 78, so the first name opens a row; later ones join it while the row stays
        // under 78 columns.
        if (c + l + 1 < 78) {
            putch(ctx, ' ');
        } else {
            putstr(ctx, "\n\r  ");
            c = 1;
        }
        putstr(ctx, cmdv[x]);
        c += l + 1;
    }
    putstr(ctx, "\n\r");
    if (ctx->prompt)
        putstr(ctx, ctx->prompt);
    if (ctx->echo)
        putn(ctx, reinterpret_cast<const u8*>(buf), (u32)n);
    else
        par_puts(ctx->outCh, buf, (u32)n);
    return 1;
}

void print_argv(PAR_CONTEXT* ctx, const char* prefix, const char* sep, i32 width, char* const argv[])
{
    if (!ctx || !argv)
        return;
    size_t pl = prefix ? strlen(prefix) : 0, sl = sep ? strlen(sep) : 0, col = 0;
    for (i32 i = 0; argv[i]; i++) {
        size_t wl = strlen(argv[i]);
        // The separator counts in the test but is printed only inside a row. With width 10,
        // separator ", " and the words abc, def and ghij, the second ends at column 8 and the
        // third would need 14, so it opens a new row.
        if (i == 0 || col + sl + wl > (size_t)(width > 0 ? width : 0)) {
            putstr(ctx, "\n\r");
            if (prefix)
                putstr(ctx, prefix);
            col = pl;
        } else {
            if (sep)
                putstr(ctx, sep);
            col += sl;
        }
        putstr(ctx, argv[i]);
        col += wl;
    }
    putstr(ctx, "\n\r");
}
