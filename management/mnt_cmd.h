// The maintenance prompt's command-line editor (cursor keys, insert and overwrite, a history
// of 30 lines, TAB completion of command names) and the command table with its lookup,
// runner and help listing. Used by the maintenance thread only.
#ifndef VEXA_MANAGEMENT_MNT_CMD_H
#define VEXA_MANAGEMENT_MNT_CMD_H

#include "management/mnt_edit.h"
#include "platform/types.h"

typedef void (*MAINT_HANDLER)(PAR_ARGUMENTS* args);

// One row of the command table.
struct MAINT_CMD {
    const char* name;
    i32 maxargs;    // -1 (not used)
    i32 repeatable; // -1 (not used)
    MAINT_HANDLER cmd;
    const char* usage;
    const char* help;
    i32 (*complete)(i32 argc, char* const argv[], char last, i32 maxv, char* cmdv[]); // none
};

extern const MAINT_CMD cmd_maint[];
extern const MAINT_CMD* const cmd_maint_end;

#define CREAD_HIST_CHAR '!'

i32 readline(PAR_CONTEXT* ctx, u8* buffer);
i32 readline_into_buffer(PAR_CONTEXT* ctx, u8* buffer);
// 0 Enter, -1 Ctrl-C (buffer emptied), -4 input channel closed, -5 time-out. *len: capacity
// on entry (at most PAR_LINE_MAX), the line's length on Enter.
i32 cread_line(PAR_CONTEXT* ctx, u8* buf, u32* len);

// Adds c at the cursor (*num) of the line buf (*eol characters, room for len): in insert mode,
// or at the end, the line grows (refused with a bell when it holds len characters already)
// and the rest is redrawn; in overwrite mode inside the line c replaces the character there.
void cread_add_char(PAR_CONTEXT* ctx, u8 c, i32 insert, u32* num, u32* eol, u8* buf, u32 len);

void hist_init(PAR_CONTEXT* ctx);
void cread_add_to_hist(PAR_CONTEXT* ctx, const char* line);
char* hist_prev(PAR_CONTEXT* ctx);
char* hist_next(PAR_CONTEXT* ctx);
void hist_print(PAR_CONTEXT* ctx, i32 (*print)(const char* format, ...));
i32 hist_get(PAR_CONTEXT* ctx, i32 n, char* out);

i32 tstc(PAR_CONTEXT* ctx);
u8 GETC(PAR_CONTEXT* ctx);
i32 had_ctrlc(PAR_CONTEXT* ctx);

const MAINT_CMD* find_cmd(PAR_CONTEXT* ctx, const char* word);
// Runs the ';'-separated commands of the record's line: -1 when the last failure came after
// the last success, else the number of commands run since the last failure.
i32 run_command(PAR_CONTEXT* ctx, PAR_ARGUMENTS* args);
i32 parse_line(PAR_CONTEXT* ctx, char* line, char* argv[]);
void process_macros(const char* in, char* out);
void help_command(PAR_CONTEXT* ctx, const char* name);
i32 make_argv(char* line, i32 size, char* argv[]);
i32 complete_cmdv(PAR_CONTEXT* ctx, i32 argc, char* const argv[], char last, i32 maxv, char* cmdv[]);
i32 find_common_prefix(char* const argv[]);
i32 cmd_auto_complete(PAR_CONTEXT* ctx, char* buf, i32* np, i32* colp);

// Prints the words (a list ended by a null pointer) in rows of at most width characters, each
// row begun with "\n\r" and the prefix, the words separated by sep, then "\n\r". A word
// longer than a row stands alone in its row.
void print_argv(PAR_CONTEXT* ctx, const char* prefix, const char* sep, i32 width, char* const argv[]);

#endif
