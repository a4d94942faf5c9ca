// Reader of the board's fault log (/fault_log.txt, appended to by the platform when the
// program faults) and the program's symbol map (/etc/_app.map).
//
// Entries (FAULT_LOG_ENTRY below) are numbered from 0, the newest last. No lock: every call
// opens the file, reads it from its start and closes it.
#ifndef VEXA_PLATFORM_FAULTLOG_H
#define VEXA_PLATFORM_FAULTLOG_H

#include <stdio.h>

#include "platform/types.h"

// One entry of the log, as lines of text: it begins with a header line and runs to the next
// header line or the end of the file; it holds a program-counter line ("PC is at " and eight
// hexadecimal characters) and may hold stack-dump blocks from a dump-start line to a dump-end
// line (each possibly after one carriage return). Its size counts every line, newlines and
// header line included. Lines before the first header belong to no entry.
struct FAULT_LOG_ENTRY {
    static constexpr const char* header = "=== Fault Time : ";
    static constexpr const char* pcTag = "PC is at ";
    static constexpr const char* dumpStart = "SP-dump Start:";
    static constexpr const char* dumpEnd = "SP-dump End:";
};

#define FLT_SEL_COUNT (-1)   // the number of entries
#define FLT_SEL_MAXSIZE (-2) // the largest entry's size + 80 (a buffer for any one entry)
#define FLT_SEL_DELETE (-3)  // delete the log (returns -1)
#define FLT_SEL_PC (-4)      // the 8 program-counter characters of entry n

// selector >= 0 with n != 0: copies n entries from entry `selector` on into buffer,
// NUL-terminated, dumps only when keepDump; the length, -3 no such entry, -4 nothing read.
// Other selectors as above; -2 for anything else; -1 when there is no log.
i32 getfaultlog(i32 selector, i32 n, char* buffer, i32 keepDump);

// Keeps the last `keep` entries: -1 keep < 1, -2 no log or no entry, the entry count when
// it is keep or less, -3 the new log cannot be created, -4 it could not be written
// completely (the old log is kept), 0 trimmed.
i32 resizefaultlog(i32 keep);

// Names the symbol of a program counter given as hexadecimal text: copies its map line
// (at most 255 characters, NUL-terminated) into out (256 bytes); the line's length, -1 no
// map, -2 no end marker, -3 beyond the program's end, -4 no symbol.
i32 getsymbol(const char* pcText, char* out);

// The fault-log writer: appends an entry for a program fault noticed by the program itself
// (its header with the time, the text, the caller's program counter and the call stack
// between dump delimiters). 0, or -1 when the log cannot be written.
i32 flt_record(const char* what);

i32 flt_getmax(FILE* f);
i32 flt_getsize(FILE* f);
i32 flt_move(FILE* f, i32 n);
i32 flt_read(FILE* f, i32 n, char* out, i32 keepDump);
i32 flt_getpc(FILE* f, char out[9]);
u32 sym_getend(FILE* f);
i32 sym_getsymbol(FILE* f, u32 pc, char* out);
i32 f_vfscanf(FILE* f, const char* format, ...);

#endif
