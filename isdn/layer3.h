// Layer 3: the Q.931 user side of the basic-rate lines.
//
// One control box per port (port = line x 2 + B channel - 1). The layer runs in its own
// thread (_layer_3, every 10 ms) and is entered synchronously from the main thread for the
// main board's commands and forced releases; every entry below holds L3Guard (isdn_lock.h)
// for its whole step, so the control boxes, the timer pool's layer 3 entries, the working
// mailboxes and the kept messages are only ever touched by one thread at a time.
//
// Entry points taking a port from outside check it against the board's port count first
// and do nothing (or report idle) for a port that does not exist.
#ifndef VEXA_ISDN_LAYER3_H
#define VEXA_ISDN_LAYER3_H

#include <cstddef>

#include "isdn/isdn_prims.h"
#include "platform/types.h"

#define L3_MAX_PORTS 8 // tables are sized for four lines of two B channels
#define L3_MAX_LINES 4

// Control box of a port.
typedef struct {
    u8 state; // U-state number (0 = U0 Null = idle)
    u8 flow;  // 1 incoming (offered by the network), 2 outgoing
    u8 cr;    // call reference value, 7 bits, without the flag
    u8 tei;   // TEI of the port's messages; 255 until the data link first comes up
    u8 spare;
    u8 next_msg_from_mp; // awaited from the main board: 0 none, 0x0F, 0x5A
} L3_CONTROL_BOX;

#define L3_FLOW_INCOMING 1
#define L3_FLOW_OUTGOING 2

extern L3_CONTROL_BOX l3cb[L3_MAX_PORTS];

// ---- the thread ---------------------------------------------------------------------------

void* _layer_3(void* arg);
// One working pass of the thread (one record from layer 2, the expired timers, one record of
// MPTOCCVARQ), under the layer 3 lock. The thread calls it every 10 ms unless a download runs.
void L3_PassStep();
// What the thread does every 10 ms: a pass, unless a firmware download runs (then records
// wait in the queue and nothing is handled).
void L3_ThreadStep();
// Start of the layer: every port to U0 with TEI 255, data links down, nothing kept, the
// queues towards layer 2 emptied (asks the application once per port to release its channel).
void L3_Initialize();
void L3_InitCallPara();

// ---- entries of the gateway application (main thread) --------------------------------------

// A Q.931 command of the main board: msg starts at the command code (IPKTS byte 6), followed
// by the two length bytes and `length` bytes (message type, elements). msgBytes is how many
// bytes of the IPKTS message from the code byte on were received; a command whose length
// does not fit them, or whose message would not fit a layer 2 frame, is dropped.
void VEXB_Q931CmdProcess(u8 port, u16 length, const u8* msg, size_t msgBytes);
// The same when the caller has already checked that length + 3 bytes lie at msg.
void VEXB_Q931CmdProcess(u8 port, u16 length, const u8* msg);

// Line attributes (command 70): element 0x3D sets the port's line to automatic (value 1) or
// fixed TEI. Same conventions for msg and msgBytes as VEXB_Q931CmdProcess.
void VEXB_SetLineAttributes(u8 port, u16 length, const u8* msg, size_t msgBytes);
void VEXB_SetLineAttributes(u8 port, u16 length, const u8* msg);

u8 VEXB_BchannelIsAvailable(u8 port);        // always 1
u8 VEXB_BchannelIsInused(u8 port);           // 1 when port or port + 1 is not in U0
u8 L3_GetState(u8 port);                     // U-state number; 0 for a port not on the board
u32 CheckIdleStateToServiceFaxTone(u8 port); // 1 when the port is in U0
// RELEASE COMPLETE #16 on the port's call, then back to U0 (channel release asked).
u32 ISDN_ForcedCallRelease(u8 port);

// ---- displays (console and web threads) ---------------------------------------------------

// "Channel %d : U%d\r\n" per port on the console.
void mnt_DisplayLayer3State();
// Appends "Channel %d : U%d<BR>" for channels first..last (1-based) that exist on the board.
void LAYER3_GetState(u32 first, u32 last, char* text);

// "U10", "U0", ... ("U?" for a number that is no U state).
const char* L3_StateName(u8 state);
// "DISCONNECT", "SETUP", ... ("UNKNOWN" for a type no table knows).
const char* L3_MsgTypeName(u8 type);

#endif
