// The console's line input: the argument record a command line ends up in, the editor
// context of the maintenance prompt, the simple editor (password lines and the IP dialogue's
// lines, with a ring of the last lines) and the word splitter. The full command-line editor
// (cursor keys, history, completion) is mnt_cmd.*.
#ifndef VEXA_MANAGEMENT_MNT_EDIT_H
#define VEXA_MANAGEMENT_MNT_EDIT_H

#include "platform/types.h"

#define PAR_MAX_ARGS 20
#define PAR_LINE_MAX 1600 // characters of a line (the buffer holds one more)
#define PAR_RAW_MAX (PAR_LINE_MAX + 3)
#define PAR_HIST_SLOTS 30

// One line split into words. The words point into line (or, beyond the word count, at the
// empty end of it), so a handler may read any of the PAR_MAX_ARGS words.
struct PAR_ARGUMENTS {
    i32 argc;
    char* argv[PAR_MAX_ARGS];
    char line[PAR_LINE_MAX + 1];
    char raw[PAR_RAW_MAX]; // the line as typed (no leading blanks), then unsplit
    i32 rawLen;
};

struct MAINT_CMD;

// The editor context of a prompt (one instance, k_stack, for the maintenance console).
struct PAR_CONTEXT {
    char* prompt;
    i32 ringCap;
    i32 ringCount;
    i32 ringCur;
    PAR_ARGUMENTS* ring;
    i32 outCh;   // print channel of the echo, -1 none
    i32 inCh;    // input channel of the keys, -2 none
    i32 timeout; // 10 ms units, -1 none
    i32 lower;
    i32 echoMask;
    i32 keyPending;
    u8 key;
    i32 histInit;
    i32 hist_top;
    i32 hist_next_slot;
    i32 hist_shown;
    i32 hist_count;
    char* hist_list[PAR_HIST_SLOTS];
    char hist_lines[PAR_HIST_SLOTS][PAR_LINE_MAX + 1];
    const MAINT_CMD* cmdFirst;
    const MAINT_CMD* cmdEnd;
    // The running editor's output of the key at hand (see cread_line), none between lines.
    void* echo;
};

// Reads one line into args and splits it: the full editor (readline) with a context while the
// IP dialogue is idle, else the simple editor. 0 a line (perhaps without words); -1 no record
// or Ctrl-C in the full editor; -4 input channel closed; -5 no key within the time-out.
i32 PAR_GetArguments(i32 outCh, i32 inCh, i32 echoMask, i32 lower, PAR_ARGUMENTS* args, i32 timeout, PAR_CONTEXT* ctx);

// Copies line into raw and splits line in place at blanks and 9..13; the word count.
i32 par_parse(PAR_ARGUMENTS* args);
// Empties a record (no words, all word pointers at the empty line).
void par_clear(PAR_ARGUMENTS* args);
// A whole record copied, its word pointers moved into the copy.
void par_copyrec(PAR_ARGUMENTS* dst, const PAR_ARGUMENTS* src);

i32 par_checktimeout(i32 start, i32 span);

void par_putc(i32 ch, u8 c);
void par_puts(i32 ch, const char* text, u32 n);
void par_deletechar(i32 ch);
void par_newline(i32 ch);
i32 par_lflongcmdline(i32 ch, PAR_CONTEXT* ctx, PAR_ARGUMENTS* args);
void par_updatecmdline(i32 ch, const PAR_ARGUMENTS* old, const PAR_ARGUMENTS* cur);
void par_delete(i32 ch, const PAR_ARGUMENTS* args);

void par_rawreset(PAR_ARGUMENTS* args);
i32 par_rawpush(PAR_ARGUMENTS* args, char c);
i32 par_rawpop(PAR_ARGUMENTS* args);

i32 par_putkey(PAR_CONTEXT* ctx, const PAR_ARGUMENTS* args);
i32 par_getkey(PAR_CONTEXT* ctx, PAR_ARGUMENTS* args, i32 n);
PAR_ARGUMENTS* par_current(PAR_CONTEXT* ctx);
i32 par_count(PAR_CONTEXT* ctx, i32 add);
i32 par_move(PAR_CONTEXT* ctx, i32 delta);
i32 par_copy(PAR_CONTEXT* ctx, PAR_ARGUMENTS* args, i32 slot, i32 direction);
i32 par_compare(const PAR_ARGUMENTS* a, const PAR_ARGUMENTS* b);
i32 par_getindex(PAR_CONTEXT* ctx, const PAR_ARGUMENTS* args);
void par_reset(PAR_CONTEXT* ctx);

// Sets up a context (capacity > 0): 0, -2 allocation failed (nothing changed), -1 bad call.
i32 par_init(PAR_CONTEXT* ctx, const char* prompt, i32 capacity, const MAINT_CMD* first, const MAINT_CMD* end);

// The IP configuration dialogue's state (0 idle) and its hooks (management/mnt_ipcfg.*):
// the key filter answers 0 drop, 1 take into the line, 2 the key answered a question.
extern volatile i32 ipcfg_state;
void uart_IPCFG_Initialize(void);
i32 uart_IPCFG_Check(u8 key);
void uart_IPCFG_ProcessCharacters(PAR_ARGUMENTS* args);

#endif
