// The board kernel's Ethernet driver's private requests (ETH_PRIV_REQ) and the library
// operations of its thread-name and revision registry and its time difference.
//
// Each request is an interface request: the interface name in bytes 0-15, the request's data
// from byte 16. ETH_REGISTRY_REQ and ETH_MSPMEM_REQ name a buffer of the caller by a 32-bit
// big-endian address; under simboard the buffer travels with the request (brd_eth_ioctl's
// extra buffer), so the address only matters on the 32-bit board.
#ifndef VEXA_PLATFORM_ETH_REGISTRY_H
#define VEXA_PLATFORM_ETH_REGISTRY_H

#include <pthread.h>

#include "platform/types.h"

enum EthPrivReq : u32 {
    ETH_GET_GATEWAY = 0x8939,   // out: IPv4 socket address at byte 16, gateway at bytes 20-23
    ETH_SET_VLANTAG = 0x89F1,   // VLAN tag word (u32, host order) at byte 16
    ETH_RESET_VLANTAG = 0x89F2, // word 0 at byte 16
    ETH_SET_TIMEDIFF = 0x89F9,  // i32 big-endian at byte 16
    ETH_REGISTRY = 0x89FA,      // ETH_REGISTRY_REQ at byte 16
    ETH_MSPMEM = 0x89FB,        // ETH_MSPMEM_REQ at byte 16
};

// Registry commands (ETH_REGISTRY_REQ.cmd).
enum EthRegistryCmd : u8 {
    ETH_REG_SET_NAME = 0,
    ETH_REG_DELETE = 1,
    ETH_REG_GET = 2,
    ETH_REG_SET_REVISION = 3,
};

// DSP memory areas (ETH_MSPMEM_REQ.cmd): 0 the memory the DSP leaves free, 1 the SMI area.
enum EthMspArea : u8 { ETH_MSP_NOT_USED = 0, ETH_MSP_SMI = 1 };

constexpr u32 ETH_IFNAMSIZ = 16;
constexpr u32 ETH_REQ_DATA = 16;       // offset of the request's data in the interface request
constexpr u32 ETH_REG_NAME_ROOM = 256; // a name's room in a get request
constexpr u32 ETH_REQ_IFR_SIZE = 32;   // the size of the interface request the library sends

// 9 bytes: u8 command or area; u32 buffer address, big-endian; u32 buffer length, big-endian.
struct ETH_REGISTRY_REQ {
    u8 cmd;
    u8 addr[4];
    u8 len[4];
};
static_assert(sizeof(ETH_REGISTRY_REQ) == 9, "record layout");
typedef ETH_REGISTRY_REQ ETH_MSPMEM_REQ;

inline void eth_put_be32(u8* p, u32 v)
{
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}
inline u32 eth_get_be32(const u8* p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | (u32)p[3]; }

// 0, -1 no socket, -2 refused.
i32 setthreadname(const char* name);
// tid 0: the calling thread's entry; another: that thread's entry. 0, -1 no socket, -2 refused.
i32 delthreadname(pthread_t tid);
// *pid: the wanted pid or -(n + 1) for the n-th entry; *length: the room of name (at most 256
// count). On success *pid, name (NUL-terminated) and *length (the name's length) are set.
// 0, -1 name NULL (or no room), -2 no socket, -3 refused (no such entry).
i32 getthreadname(i32* pid, char* name, i32* length);
// 0, -1 no socket, -2 refused.
i32 setrevision(const char* text);
// 0, -1 no socket, -2 refused.
i32 settimedifference(i32 difference);

#endif
