// The boot-environment device "/dev/bootenv" (the boot loader's network settings, MAC
// address, boot server, named boot variables and the flash sectors) and the library
// operations on it.
//
// Records are plain structs with explicit widths and no padding, in the board's native
// (little-endian) order, exactly as the board kernel's driver takes them. A record that
// refers to a buffer of the caller (BOOTENV_SECTOR) carries its 32-bit address; under
// simboard the buffer travels with the request instead (brd_ioctl_rec's extra buffer), so
// the field only matters on the 32-bit board.
#ifndef VEXA_PLATFORM_BOOTENV_H
#define VEXA_PLATFORM_BOOTENV_H

#include "platform/types.h"

// Request codes of /dev/bootenv (BOOTENV_IOCTL).
enum BootEnvIoctl : u32 {
    BOOTENV_GET_NETINFO = 0,    // BOOTENV_NETINFO out
    BOOTENV_SET_NETINFO = 1,    // BOOTENV_NETINFO in
    BOOTENV_GET_MAC = 2,        // 8-byte MAC buffer out
    BOOTENV_SET_MAC = 3,        // 8-byte MAC buffer in
    BOOTENV_GET_SERVERIP = 4,   // u32 out
    BOOTENV_SET_SERVERIP = 5,   // u32 in
    BOOTENV_GET_VAR = 6,        // BOOTENV_VAR in and out
    BOOTENV_SET_VAR = 7,        // BOOTENV_VAR in
    BOOTENV_SECTOR_SIZE = 100,  // BOOTENV_SECTOR_SIZE_REQ
    BOOTENV_SECTOR_ENV = 101,   // BOOTENV_SECTOR_NUM_REQ
    BOOTENV_SECTOR_READ = 102,  // BOOTENV_SECTOR
    BOOTENV_SECTOR_WRITE = 103, // BOOTENV_SECTOR
    BOOTENV_EMAC_REGS = 0x2000, // the caller's buffer (BOOTENV_EMACREG_SIZE bytes) out
};

// Bytes the Ethernet controller's register block fills (request 0x2000).
constexpr u32 BOOTENV_EMACREG_SIZE = 0x200;
// Room of names and values (255 characters and the NUL).
constexpr u32 BOOTENV_TEXT = 256;

// Own address, gateway, netmask: numbers in host byte order (192.168.1.2 is 0xC0A80102).
struct BOOTENV_NETINFO {
    u32 ipaddr;
    u32 gateway;
    u32 netmask;
};
static_assert(sizeof(BOOTENV_NETINFO) == 12, "record layout");

// The MAC buffer: 6 bytes of address, 2 bytes zero.
struct BOOTENV_MAC {
    u8 mac[8];
};
static_assert(sizeof(BOOTENV_MAC) == 8, "record layout");

// index -1: the variable named in name; 0 or more: the variable at that position (its name
// comes back in name). Texts are NUL-terminated.
struct BOOTENV_VAR {
    i32 index;
    char name[BOOTENV_TEXT];
    char value[BOOTENV_TEXT];
};
static_assert(sizeof(BOOTENV_VAR) == 516, "record layout");

struct BOOTENV_SECTOR_SIZE_REQ {
    i32 sector; // in
    i32 size;   // out, 0 before the request
};
static_assert(sizeof(BOOTENV_SECTOR_SIZE_REQ) == 8, "record layout");

struct BOOTENV_SECTOR_NUM_REQ {
    i32 sector; // out
};

struct BOOTENV_SECTOR {
    i32 sector; // in
    i32 length; // in: bytes to transfer; out: bytes transferred
    u32 buffer; // the caller's buffer (32-bit board address)
};
static_assert(sizeof(BOOTENV_SECTOR) == 12, "record layout");

// The second descriptor of /dev/bootenv (the first, devBootEnv, belongs to the start-up).
extern i32 g_fdEnvMan;

// Opens "/dev/bootenv" at its first use and keeps it; -1 when it cannot be opened (tried
// again at the next call).
i32 env_getEnvFd();
// 0; -1 name or value NULL; -2 no device; -3 refused (for instance no such variable).
i32 getbootenv(char* name, char* value, i32 index);
// 0; -1 name or value NULL or name empty; -2 no device; -3 refused.
i32 setbootenv(const char* name, const char* value);
// The size; -1 no device; -2 refused.
i32 getflashsectorsize(i32 sector);
// The number of the boot environment's sector; -1 no device; -2 refused.
i32 getflashsectorenv();
// The length read; -1 no device; -2 refused.
i32 getflashsectordata(i32 sector, i32 length, void* buffer);
// The length written; -1 no device or refused.
i32 setflashsectordata(i32 sector, i32 length, const void* buffer);
// The Ethernet controller's register block into buffer (BOOTENV_EMACREG_SIZE bytes);
// 0, -1 buffer NULL, -2 no device, -3 refused.
i32 getemacreg(void* buffer);

#endif
