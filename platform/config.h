// The parameter store: named string parameters kept across restarts in two alternating
// 8192-byte files, /home/config1 and /home/config2 (board paths).
#ifndef VEXA_PLATFORM_CONFIG_H
#define VEXA_PLATFORM_CONFIG_H

#include "platform/types.h"

// Result codes of the store's functions.
enum ConfigResult : i32 {
    CONFIG_OK = 0,           // done
    CONFIG_NO_ROOM = 1,      // the 8192-byte store is full
    CONFIG_NOT_FOUND = 2,    // no such key
    CONFIG_TOO_LONG = 3,     // name or value longer than 99 characters
    CONFIG_BUF_SMALL = 4,    // the caller's buffer is too small
};

i32 ConfigParamInit();
ConfigResult ConfigGetParam(const char* name, char* buffer, u16 size);
ConfigResult ConfigSetParam(const char* name, const char* value);
i32 ConfigCommit();
i32 ConfigClearAll();
ConfigResult ConfigGetParamName(int index, char* buffer, u16 size);
u16 EccCrc16(u16 crc, const u8* data, int length);

#endif
