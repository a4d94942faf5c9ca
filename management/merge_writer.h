// Writers of merged firmware files (nothing in the program calls them; they produce exactly
// what DeMergeFile takes). Paths are board paths.
#ifndef VEXA_MANAGEMENT_MERGE_WRITER_H
#define VEXA_MANAGEMENT_MERGE_WRITER_H

#include "platform/types.h"

constexpr int MERGE_MAX_MEMBERS = 50;

struct MergeMemberEntry {
    char version[8];  // four characters used
    char source[256]; // the file holding the member's data
    u16 type;
    u16 compress; // 1: source is a gzip stream
    u8 name[20];  // as the member header carries it
};

struct MergeFileList {
    MergeMemberEntry members[MERGE_MAX_MEMBERS];
    char target[256];
    u8 revision;
};

// Writes list->target from count members; 1 or 0 (the target removed).
i32 MergeFile(const MergeFileList* list, i32 count, const char* workDir);
// Appends one member to fd; the bytes of data appended, or -1.
i32 AddToMergeFile(i32 fd, const char* source, u16 type, u16 compress, const char* version, i32 unused, const u8* name);

#endif
