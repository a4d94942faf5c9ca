// The console's readers of the media relay's text files under /proc/driver/ (port table,
// crypto table, packet counters) and its one-packet snapshot with a header decoder.
#ifndef VEXA_MANAGEMENT_MNT_RELAY_H
#define VEXA_MANAGEMENT_MNT_RELAY_H

#include "management/mnt_edit.h"
#include "platform/types.h"

// Reads a relay text file whole into a buffer the caller frees (NULL when none): the bytes
// read, 0 for an empty file, minus errno when the file cannot be opened.
i32 prof_getRelayMisc(char** buffer, const char* path);
// Writes a request line to the snapshot file: the write's result, -1 for no text, minus errno.
i32 prof_setRelayDump(const char* text);

// The position of needle in the first argument word that holds it; NULL when none does.
const char* mnt_getargline(const PAR_ARGUMENTS* args, const char* needle);
// The same from word `first` on, the position just after the needle.
const char* mnt_getarglineII(const PAR_ARGUMENTS* args, i32 first, const char* needle);

const char* dmp_getindex(const char* base, i32 i);
u8 dmp_atoi8(char c);
u32 dmp_atou8(const char* p);
u32 dmp_atou16(const char* p);
u32 dmp_atou24(const char* p);
u32 dmp_atou32(const char* p);

// Prints the decoded headers of a captured frame (hexadecimal text, two characters a byte)
// whose IPv4 header starts at byte ipOffset; type 0 plain, 1 ESP, 2 UDP-encapsulated ESP.
void mnt_DecodeRelayFrame(const char* hex, i32 ipOffset, i32 type, bool rtcp);

void mnt_ProcRelayPorts(PAR_ARGUMENTS* args);
void mnt_ProcRelayCrypto(void);
void mnt_ProcRelayStat(void);
void mnt_ProcRelayDump(PAR_ARGUMENTS* args);

#endif
