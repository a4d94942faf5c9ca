// The system packet protocol as a whole: its start and stop, and the protocol-wide state that
// its modules share (own address, main control board's address, discovery switch).
#ifndef VEXA_PROTOCOL_PT_PROT_H
#define VEXA_PROTOCOL_PT_PROT_H

#include "platform/types.h"

extern bool g_blKTSProtInited;
extern bool g_blPtSTUNEnabled;
extern u32 g_ulPtLocalIPAddr; // host order
extern u8 g_aucPtLocalMacAddr[6];
extern u32 g_ulPtRAVNIPAddr; // host order; 0 while not set
extern u32 g_ulPtRAVNNetMask;
extern u32 g_ulPtSystemIPAddr;
extern u32 g_ulPtSystemNetMask;
extern u8 g_ucRAVNProtVersion; // last version byte of the main board's unicast commands

i32 ptKTSProtInitialize(u32 flags);
i32 ptKTSProtTerminate();
i32 ptKTSProtGetLastError();
void ptKTSProtSetRAVNAddr(u32 ip, u32 mask);
void ptKTSProtSetSystemAddr(u32 ip, u32 mask);
i32 ptSetInitArgFlags(u32 flags);

// The common module (authentication lock and key, main board version, discovery and
// parameter state).
i32 ptPktCmnInitialize();
i32 ptPktCmnTerminate();

// The two words that mark a stop record of the protocol's threads.
constexpr u32 PT_STOP_MARK_1 = 0x53544F50; // "STOP"
constexpr u32 PT_STOP_MARK_2 = 0x9E0DF00D;

#endif
