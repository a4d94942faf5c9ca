// The parameter store: named string parameters kept across restarts in two alternating
// 8192-byte files, /home/config1 and /home/config2 (board paths).
//
// File image (both files, multi-byte fields little-endian):
//   0..1  CRC-16 (EccCrc16 from 0) over bytes 2..8191
//   2..3  generation number 4..65278; 65278 is followed by 4, and 4 beats 65278
//   4..   records: name length (with NUL), value length (with NUL), 0, 0, name, value;
//         a record whose name length is 0 ends the list; 0xFF up to byte 8191.
// A RAM image of the newer valid file serves every read; a commit writes the image into the
// other (older) file, so a power cut during a commit always leaves the last committed copy.
//
// Every function takes the store's one recursive lock for its whole run, so they may be
// called from any thread once ConfigParamInit has returned.
#ifndef VEXA_PLATFORM_CONFIG_H
#define VEXA_PLATFORM_CONFIG_H

#include "platform/types.h"

// Result codes of the store's functions.
enum ConfigResult : i32 {
    CONFIG_OK = 0,        // done
    CONFIG_NO_ROOM = 1,   // the 8192-byte store is full
    CONFIG_NOT_FOUND = 2, // no such key
    CONFIG_TOO_LONG = 3,  // name or value longer than 99 characters
    CONFIG_BUF_SMALL = 4, // the caller's buffer is too small
};

enum : u32 {
    CONFIG_FILE_SIZE = 8192, // length of each store file
    CONFIG_BLOCK = 256,      // the RAM image grows in steps of this many bytes
    CONFIG_MAX_TEXT = 99,    // longest name or value, without its NUL
    CONFIG_GEN_FIRST = 4,    // generation numbers run 4..65278 and wrap to 4
    CONFIG_GEN_LAST = 65278,
};

// Makes sure /home/config1 and /home/config2 exist as 8192-byte files and loads the newer
// valid one (repairing a damaged copy from the other, or starting empty when neither is
// valid). Called once at start before any other store function; returns 0.
i32 ConfigParamInit();

// Copies the value of name with its NUL into buffer when value length + 1 < size (one byte
// to spare); 4 otherwise and 2 when the key is absent; the buffer is untouched on failure.
ConfigResult ConfigGetParam(const char* name, char* buffer, u16 size);

// Stores value under name in RAM. A null or empty value deletes the key (0 whether or not it
// existed); the value already stored changes nothing. 3 when name or value is longer than 99
// characters, 1 when the record does not fit into the 8192-byte file; in both cases the
// store is left as it was. ConfigCommit makes changes permanent.
ConfigResult ConfigSetParam(const char* name, const char* value);

// Writes the changed image into the older file with the next generation and flushes it to
// the medium, then reloads. 0 when nothing changed or the copy is safely written; -1 when
// the write failed, in which case the changes stay in RAM for a later commit.
i32 ConfigCommit();

// Rewrites both files as the empty store (generation 4) and reloads. 0, or -1 when a file
// could not be written (the RAM store is empty either way).
i32 ConfigClearAll();

// The name of the index-th record (counted from 1 in store order) with its NUL when
// strlen(name) + 1 < size; 2 when there is no such record, 4 when the buffer is too small.
ConfigResult ConfigGetParamName(int index, char* buffer, u16 size);

// total = 8192 and used = bytes taken by the records; either pointer may be null.
// 0, or 2 when the image holds no terminator.
ConfigResult ConfigGetInfo(u32* total, u32* used);

// Maintenance hook: overwrites part of a store file (file 0 = /home/config1, else
// /home/config2). offset -1 fills the whole file with 0xFF; offset 0..8191 writes
// min(len, 8192 - offset) bytes of buf there. Bytes written, or -1 not opened, -2 no memory,
// -3 short fill, -4 file not 8192 bytes long, -5 write error, -100 nothing done.
i32 configTestFuncWrite(int file, int offset, const u8* buf, int len);

// CRC-16/KERMIT (reflected polynomial 0x8408, no final XOR) continued from crc over length
// bytes; callers start from 0. "123456789" gives 0x2189.
u16 EccCrc16(u16 crc, const u8* data, int length);

// True for keys that generic key views and settings (console, web pages) must leave out,
// such as the packet protocol's system key.
bool ConfigIsHiddenKey(const char* name);

#endif
