// Remote maintenance and the console pump. LMON_Task is the one thread that moves text
// between the print/input channels and the console lines; it also accepts one remote user
// on TCP 5003, whose access dialogue runs in its own thread, and hands the whole console to
// that user once the access code is given. A watcher thread on the serial port then gives
// the console back when the local user types the stop code.
#ifndef VEXA_MANAGEMENT_MNT_REMOTE_H
#define VEXA_MANAGEMENT_MNT_REMOTE_H

#include <pthread.h>

#include "management/mnt_edit.h"
#include "platform/types.h"

#define LMON_TCP_PORT 5003
#define LMON_LINES 5
#define LMON_LINE_TIMEOUT 6000 // 10 ms units: 60 s without a key on a remote line
#define LMON_PASS_TRIES 5

// Line event codes reported by the dialogue threads.
#define LM_EVT_REFUSED 1
#define LM_EVT_IDLE 2
#define LM_EVT_LINE_ERROR 3
#define LM_EVT_CHANNEL0 10
#define LM_EVT_CHANNEL1 11
#define LM_EVT_CHANNEL1B 12
#define LM_EVT_GRANTED 13
#define LM_EVT_STOP 14

#define LM_WATCHER_SOCKET 0xFFFF

// A line event as it travels on qTcpLineEvent, one u32 in host order: bits 31..16 the socket
// (LM_WATCHER_SOCKET for the serial watcher), bits 15..0 the code.
typedef u32 TCP_LINE_EVENT;

inline TCP_LINE_EVENT lm_LineEvent(i32 socket, u16 code) { return ((u32)(socket & 0xFFFF) << 16) | code; }
inline i32 lm_LineEventSocket(TCP_LINE_EVENT e) { return (i32)(e >> 16); }
inline u16 lm_LineEventCode(TCP_LINE_EVENT e) { return (u16)(e & 0xFFFF); }

struct TCP_LINE {
    i32 state; // -1 free, 0 allocated, 1 dialogue thread started
    pthread_t thread;
    i32 socket; // -1 for the serial watcher
    i32 line;
    i32 prnChannel; // -1 none
    i32 inpChannel; // -1 none
};

extern TCP_LINE g_TcpLine[LMON_LINES];
// The queue of line events the dialogue threads report to the pump, and its message type.
extern i32 qTcpLineEvent;
extern long qTypeTcpLineEvent;

i32 LMON_Initialize(void);
void* LMON_Task(void* arg);
void* TcpLine_Task(void* arg);

// Reads one line straight from a console line: 0 a line, -1 a full line without words,
// -4 line error (line interfaces), -5 no key for 60 s (line interfaces).
i32 lm_GetArguments(i32 line, i32 echoMask, i32 lower, PAR_ARGUMENTS* args);
// The pump's accept on the non-blocking listener: a new client's socket, or -1 when none
// waits or one is already served (that connection is closed at once).
i32 lm_GetClient(i32 listener, i32& clients);

// The time in 10 ms units on the monotonic clock, in 32 bits (it wraps).
i32 lm_gettimeby10ms(void);
// 1 when start + span has passed.
i32 lm_CheckTimeOut(i32 start, i32 span);

void LMON_CheckEthLink(void);

// Telnet negotiation answerer (nothing calls it): after a 30 ms pause reads the line until
// waitMs pass without a byte, and answers every IAC WILL x with IAC DONT x.
#define LM_TELNET_MAX_BYTES 4096 // a peer that never pauses is not read for ever
void lm_procTelnetCommans(i32 line, i32 waitMs);
// Self-test (nothing calls it): on its 101st call the calling thread spins for ever.
void lm_test(void);

// The access codes (settings with the defaults), compared after lower-casing, in full.
bool lm_IsRemoteAccessCode(const char* word);
bool lm_IsStopCode(const char* word);

#endif
