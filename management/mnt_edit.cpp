// The simple line editor, the argument record's operations and the ring of recent lines.
#include "management/mnt_edit.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "management/mnt_cmd.h"
#include "management/mnt_remote.h"
#include "platform/li_input.h"
#include "platform/li_print.h"

namespace {

// ms must stay below 1000: the seconds field is fixed at 0, and nanosleep rejects a nanosecond
// part of a full second or more.
void sleepMs(long ms)
{
    struct timespec t = {0, ms * 1000000L};
    nanosleep(&t, nullptr);
}

bool isSeparator(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// The empty end of the line, where unused word pointers point.
char* lineEnd(PAR_ARGUMENTS* a)
{
    a->line[PAR_LINE_MAX] = '\0';
    return a->line + strlen(a->line);
}

} // namespace

void par_clear(PAR_ARGUMENTS* a)
{
    a->argc = 0;
    a->line[0] = '\0';
    a->raw[0] = '\0';
    a->rawLen = 0;
    // Each word pointer gets a valid target, so an unused argument reads as an empty string.
    for (int i = 0; i < PAR_MAX_ARGS; i++)
        a->argv[i] = a->line;
}

void par_copyrec(PAR_ARGUMENTS* dst, const PAR_ARGUMENTS* src)
{
    if (dst == src)
        return;
    memcpy(dst, src, sizeof *dst);
    // The memcpy brought over pointers into src's own line. Each is moved to the same offset in
    // dst, so a word at src->line + 3 becomes dst->line + 3; a pointer from elsewhere becomes an
    // empty string in dst.
    for (int i = 0; i < PAR_MAX_ARGS; i++) {
        const char* p = src->argv[i];
        if (p >= src->line && p <= src->line + PAR_LINE_MAX)
            dst->argv[i] = dst->line + (p - src->line);
        else
            dst->argv[i] = dst->line + strlen(dst->line);
    }
}

i32 par_parse(PAR_ARGUMENTS* a)
{
    a->line[PAR_LINE_MAX] = '\0';
    size_t n = strlen(a->line);
    // The copy has to come first, since the split below writes NULs over the separators in line.
    // "dp l1" ends as argc 2 with words at offsets 0 and 3, while raw still holds all five
    // characters.
    memcpy(a->raw, a->line, n + 1);
    a->rawLen = (i32)n;
    char* end = a->line + n;
    a->argc = 0;
    char* p = a->line;
    while (p < end && a->argc < PAR_MAX_ARGS) {
        while (p < end && isSeparator(*p))
            p++;
        if (p >= end)
            break;
        a->argv[a->argc++] = p;
        while (p < end && !isSeparator(*p))
            p++;
        if (p < end)
            *p++ = '\0';
    }
    for (int i = a->argc; i < PAR_MAX_ARGS; i++)
        a->argv[i] = end;
    return a->argc;
}

i32 par_checktimeout(i32 start, i32 span)
{
    if (span == -1)
        return 0;
    return lm_CheckTimeOut(start, span);
}

void par_putc(i32 ch, u8 c)
{
    if (ch >= 0)
        LI_PutCharPrn(ch, c);
}

void par_puts(i32 ch, const char* text, u32 n)
{
    if (ch >= 0 && n)
        LI_PutStringPrn(ch, text, n);
}

void par_deletechar(i32 ch) { par_puts(ch, "\b \b", 3); }
void par_newline(i32 ch) { par_puts(ch, "\n\r", 2); }

namespace {

// n copies of c as one piece (a redraw is one queue message, not one per byte).
void repeat(i32 ch, char c, i32 n)
{
    if (ch < 0 || n <= 0)
        return;
    if (n > PAR_LINE_MAX)
        n = PAR_LINE_MAX;
    char run[PAR_LINE_MAX];
    memset(run, c, (size_t)n);
    LI_PutPiecePrn(ch, run, (u32)n);
}

} // namespace

// When prompt and text together reach 80 characters, starts a fresh row with the prompt and
// returns 1, because backspaces cannot be relied on to climb to an earlier row. The caller then
// draws without erasing. A prompt of 6 characters puts the limit at 74.
i32 par_lflongcmdline(i32 ch, PAR_CONTEXT* ctx, PAR_ARGUMENTS* a)
{
    i32 plen = (ctx && ctx->prompt) ? (i32)strlen(ctx->prompt) : 0;
    if (a->rawLen >= 80 - plen) {
        par_newline(ch);
        if (ctx && ctx->prompt)
            par_puts(ch, ctx->prompt, (u32)plen);
        return 1;
    }
    return 0;
}

void par_updatecmdline(i32 ch, const PAR_ARGUMENTS* old, const PAR_ARGUMENTS* cur)
{
    if (old)
        repeat(ch, '\b', old->rawLen);
    par_puts(ch, cur->raw, (u32)cur->rawLen);
    // A shorter new line leaves a tail of the old one: going from 10 characters to 4 writes 6
    // blanks over it, then 6 backspaces to return to the new end.
    if (old && old->rawLen > cur->rawLen) {
        repeat(ch, ' ', old->rawLen - cur->rawLen);
        repeat(ch, '\b', old->rawLen - cur->rawLen);
    }
}

void par_delete(i32 ch, const PAR_ARGUMENTS* a)
{
    repeat(ch, '\b', a->rawLen);
    repeat(ch, ' ', a->rawLen);
    repeat(ch, '\b', a->rawLen);
}

void par_rawreset(PAR_ARGUMENTS* a)
{
    a->raw[0] = '\0';
    a->rawLen = 0;
}

i32 par_rawpush(PAR_ARGUMENTS* a, char c)
{
    // Leading blanks are dropped here but not from line, so raw can be the shorter of the two.
    if ((c == ' ' && a->rawLen == 0) || a->rawLen >= PAR_RAW_MAX - 1)
        return a->rawLen;
    a->raw[a->rawLen++] = c;
    a->raw[a->rawLen] = '\0';
    return a->rawLen;
}

i32 par_rawpop(PAR_ARGUMENTS* a)
{
    if (a->rawLen > 0)
        a->raw[--a->rawLen] = '\0';
    return a->rawLen;
}

// ---- ring of recent lines -----------------------------------------------------------------

i32 par_putkey(PAR_CONTEXT* ctx, const PAR_ARGUMENTS* a)
{
    if (!ctx || !ctx->ring || ctx->ringCap <= 0 || a->argc == 0)
        return 0;
    // The record is written but not counted: the caller calls par_count afterwards, since
    // ringCount picks the slot here. In a ring of 4, 2 entries give slot 2; once full, the slot
    // after ringCur is overwritten, wrapping from 3 to 0.
    i32 slot = (ctx->ringCur + 1) % ctx->ringCap;
    if (ctx->ringCount == 0)
        slot = 0;
    else if (ctx->ringCount < ctx->ringCap)
        slot = ctx->ringCount; // the first empty slot
    par_copyrec(&ctx->ring[slot], a);
    ctx->ringCur = slot;
    return 1;
}

i32 par_getkey(PAR_CONTEXT* ctx, PAR_ARGUMENTS* a, i32 n)
{
    if (!ctx || !ctx->ring || ctx->ringCount <= 0)
        return -1;
    i32 e = ctx->ringCount;
    // n is an offset from ringCur and wraps within the filled part. With 3 entries and ringCur 0,
    // n = -1 gives -1, which the correction below turns into slot 2.
    i32 slot = (ctx->ringCur + n % e) % e;
    if (slot < 0)
        slot += e;
    if (a)
        par_copyrec(a, &ctx->ring[slot]);
    return slot;
}

PAR_ARGUMENTS* par_current(PAR_CONTEXT* ctx)
{
    if (!ctx || !ctx->ring || ctx->ringCount <= 0)
        return nullptr;
    return &ctx->ring[ctx->ringCur];
}

i32 par_count(PAR_CONTEXT* ctx, i32 add)
{
    if (add > 0) {
        ctx->ringCount += add;
        if (ctx->ringCount > ctx->ringCap)
            ctx->ringCount = ctx->ringCap;
    }
    return ctx->ringCount;
}

i32 par_move(PAR_CONTEXT* ctx, i32 delta)
{
    i32 i = ctx->ringCur + delta;
    if (i < 0)
        i = -i;
    if (ctx->ringCap > 0 && i >= ctx->ringCap)
        i %= ctx->ringCap;
    ctx->ringCur = i;
    return i;
}

// Slot -1 stands for the current entry; direction 1 writes the ring, any other value reads it. The
// bound is the capacity, not the count, so an unfilled slot can be read too.
i32 par_copy(PAR_CONTEXT* ctx, PAR_ARGUMENTS* a, i32 slot, i32 direction)
{
    if (!ctx || !ctx->ring)
        return 0;
    if (slot == -1)
        slot = ctx->ringCur;
    if (slot < 0 || slot >= ctx->ringCap)
        return 0;
    if (direction == 1)
        par_copyrec(&ctx->ring[slot], a);
    else
        par_copyrec(a, &ctx->ring[slot]);
    return 1;
}

// Gives 0 for equal. It compares raw because the split has cut line up with NULs.
i32 par_compare(const PAR_ARGUMENTS* a, const PAR_ARGUMENTS* b)
{
    if (a->rawLen != b->rawLen)
        return 1;
    return memcmp(a->raw, b->raw, (size_t)a->rawLen) != 0 ? 1 : 0;
}

i32 par_getindex(PAR_CONTEXT* ctx, const PAR_ARGUMENTS* a)
{
    if (!ctx || !a)
        return -1;
    // The match is by address, so a copy of a ring entry is not found and gives -2.
    for (i32 i = 0; ctx->ring && i < ctx->ringCount; i++)
        if (&ctx->ring[i] == a)
            return i;
    return -2;
}

void par_reset(PAR_CONTEXT* ctx)
{
    if (!ctx)
        return;
    ctx->ringCount = 0;
    ctx->ringCur = 0;
    for (i32 i = 0; ctx->ring && i < ctx->ringCap; i++)
        par_clear(&ctx->ring[i]);
}

i32 par_init(PAR_CONTEXT* ctx, const char* prompt, i32 capacity, const MAINT_CMD* first, const MAINT_CMD* end)
{
    if (!ctx || capacity <= 0)
        return -1;
    // Both allocations come before the old ones are freed, so a failure leaves ctx as it was. The
    // frees below need a ctx that was zeroed or initialised earlier, as they act on its old
    // pointers.
    char* p = strdup(prompt ? prompt : "");
    PAR_ARGUMENTS* ring = static_cast<PAR_ARGUMENTS*>(calloc((size_t)capacity, sizeof(PAR_ARGUMENTS)));
    if (!p || !ring) {
        free(p);
        free(ring);
        return -2;
    }
    for (i32 i = 0; i < capacity; i++)
        par_clear(&ring[i]);
    free(ctx->prompt);
    free(ctx->ring);
    ctx->prompt = p;
    ctx->ring = ring;
    ctx->ringCap = capacity;
    ctx->ringCount = 0;
    ctx->ringCur = 0;
    ctx->outCh = -1;
    ctx->inCh = LI_INP_CLOSED;
    ctx->keyPending = 0;
    ctx->key = 0;
    ctx->histInit = 0;
    ctx->hist_top = 0;
    ctx->hist_next_slot = 0;
    ctx->hist_shown = -1;
    ctx->hist_count = 0;
    ctx->cmdFirst = first;
    ctx->cmdEnd = end;
    ctx->echo = nullptr;
    return 0;
}

// ---- the simple editor --------------------------------------------------------------------

namespace {

// Stores a finished line in the ring unless it equals the newest entry.
void storeInRing(PAR_CONTEXT* ctx, PAR_ARGUMENTS* a)
{
    if (!ctx || !ctx->ring || a->argc == 0)
        return;
    if (ctx->ringCount == 0) {
        par_putkey(ctx, a);
        par_count(ctx, 1);
        return;
    }
    PAR_ARGUMENTS* cur = par_current(ctx);
    if (cur && par_compare(a, cur)) {
        i32 slot = (ctx->ringCur + 1) % ctx->ringCap;
        par_copyrec(&ctx->ring[slot], a);
        ctx->ringCur = slot;
        par_count(ctx, 1);
    }
}

// Ends a line: terminated, split, stored in the ring.
i32 finishLine(PAR_CONTEXT* ctx, PAR_ARGUMENTS* a, i32 n)
{
    a->line[n] = '\0';
    char raw[PAR_RAW_MAX];
    // par_parse rebuilds raw from line, which may be lower-cased or begin with blanks, so the
    // typed text is set aside first.
    memcpy(raw, a->raw, sizeof raw);
    i32 rawLen = a->rawLen;
    par_parse(a);
    // The raw copy keeps the line as typed (without leading blanks).
    memcpy(a->raw, raw, sizeof raw);
    a->rawLen = rawLen;
    storeInRing(ctx, a);
    return 0;
}

// Reads single characters until Enter or a full line and then returns 0; -4 means the input
// reported -2, -5 a timeout. line and raw grow side by side, n being the length of line, and pos
// is the ring offset for the next arrow key. Without ctx, escape sequences are not interpreted.
i32 simpleEditor(i32 outCh, i32 inCh, i32 echoMask, i32 lower, PAR_ARGUMENTS* a, i32 timeout, PAR_CONTEXT* ctx)
{
    i32 n = 0;
    i32 last = lm_gettimeby10ms();
    bool esc1 = false, esc2 = false;
    i32 pos = 0;
    int lastDir = 0; // 1 up, -1 down
    i32 startSlot = -1;
    for (;;) {
        u8 c;
        i32 r = LI_GetCharInput(inCh, &c);
        if (r == -2)
            return -4;
        if (r != 0) {
            if (par_checktimeout(last, timeout))
                return -5;
            sleepMs(1);
            continue;
        }
        // The wait restarts here, so timeout limits the silence between keys, not the whole line.
        last = lm_gettimeby10ms();
        if (c == '\t' || ((c == 'C' || c == 'D') && (esc1 || esc2)))
            continue;
        if (ctx && c == 27) {
            esc1 = true;
            continue;
        }
        if (ctx && c == '[' && esc1) {
            esc2 = true;
            continue;
        }
        if (ctx && esc1 && esc2 && (c == 'A' || c == 'B')) {
            // pos already lies one past the entry shown, in the last direction. On a turn, step
            // and pos together move it two places: Up, Up, Down fetch offsets 0, -1 and 0.
            i32 step = 0;
            if (c == 'A') {
                if (lastDir == -1) {
                    step = -1;
                    pos--;
                }
                lastDir = 1;
            } else {
                if (lastDir == 1) {
                    step = 1;
                    pos++;
                }
                lastDir = -1;
            }
            PAR_ARGUMENTS entry;
            i32 slot = par_getkey(ctx, &entry, pos + step);
            if (slot >= 0 && par_compare(&entry, a)) {
                if (startSlot < 0)
                    startSlot = ctx->ringCur;
                // After a full round the line is emptied and the walk starts over. With 3
                // differing entries the fourth Up reaches offset -3, the same slot as offset 0,
                // and clears the line; the next Up shows the newest again.
                if (pos + step != 0 && slot == startSlot) {
                    if (!par_lflongcmdline(outCh, ctx, a))
                        par_delete(outCh, a);
                    par_clear(a);
                    n = 0;
                    pos = 0;
                    continue;
                }
                if (!par_lflongcmdline(outCh, ctx, a))
                    par_updatecmdline(outCh, a, &entry);
                else
                    par_updatecmdline(outCh, nullptr, &entry);
                par_copyrec(a, &entry);
                n = entry.rawLen;
                // The entry's line has NULs between its words, so the editable text comes from
                // raw.
                memcpy(a->line, entry.raw, (size_t)n);
                a->line[n] = '\0';
            }
            pos += (c == 'A') ? step - 1 : step + 1;
            continue;
        }
        // Another key ends the walk through the ring: the fetched text stays for editing, and the
        // next arrow begins at ringCur again.
        esc1 = esc2 = false;
        pos = 0;
        lastDir = 0;
        startSlot = -1;
        if (c == '\r' || c == '\n') {
            if (ipcfg_state == 9)
                continue;
            if (ipcfg_state == 0)
                par_newline(outCh);
            return finishLine(ctx, a, n);
        }
        if (c == 8) {
            if (n > 0) {
                par_deletechar(outCh);
                par_rawpop(a);
                a->line[--n] = '\0';
            }
            continue;
        }
        // Blanks are not masked and take the branches below. While ipcfg_state is not 0, a
        // character that reaches uart_IPCFG_Check and is refused is neither echoed nor stored.
        if (echoMask && c != ' ') {
            par_putc(outCh, '*');
        } else if (ipcfg_state != 0) {
            if (uart_IPCFG_Check(c) != 1)
                continue;
            par_putc(outCh, c);
        } else {
            par_putc(outCh, c);
        }
        par_rawpush(a, (char)c);
        a->line[n++] = lower ? (char)tolower(c) : (char)c;
        a->line[n] = '\0';
        // A full line ends without Enter, which keeps the terminator within index PAR_LINE_MAX.
        if (n >= PAR_LINE_MAX)
            return finishLine(ctx, a, n);
    }
}

} // namespace

i32 PAR_GetArguments(i32 outCh, i32 inCh, i32 echoMask, i32 lower, PAR_ARGUMENTS* args, i32 timeout, PAR_CONTEXT* ctx)
{
    if (!args)
        return -1;
    par_clear(args);
    if (ctx && ipcfg_state == 0) {
        // readline receives only ctx and the buffer, so this call's channels and settings travel
        // in ctx.
        ctx->outCh = outCh;
        ctx->inCh = inCh;
        ctx->timeout = timeout;
        ctx->lower = lower;
        ctx->echoMask = echoMask;
        i32 len = readline(ctx, reinterpret_cast<u8*>(args->line));
        if (len > 0) {
            args->line[len] = '\0';
            par_parse(args);
            return 0;
        }
        (void)lineEnd(args);
        // An empty line or an error passes through unsplit, with readline's own result.
        return len;
    }
    return simpleEditor(outCh, inCh, echoMask, lower, args, timeout, ctx);
}
