// What the ISDN stand-ins for gwapp (isdnrun, l3run) have in common: the board's devices
// opened as the start-up does, the control socket that takes one command a line, the
// answers that read the stack's state, and the 10 ms main loop that pulses the watchdog.
#ifndef VEXA_TOOLS_STANDIN_H
#define VEXA_TOOLS_STANDIN_H

#include <cstddef>
#include <string>
#include <vector>

#include "platform/types.h"

void standinSleepMs(long ms);

// Lower-case hex of n bytes, two digits each.
std::string standinHex(const u8* b, size_t n);

// Hex digits (two a byte) into out; false on an odd count, a non-hex digit or more than max
// bytes.
bool standinParseHex(const char* s, std::vector<u8>& out, size_t max);

// Splits a command line at blanks into at most max words; returns the count.
int standinSplit(char* text, char** argv, int max);

// The TEI mode of all four lines from the environment variable var ("auto", "fixed", else
// unset), when it is set.
void standinTeiModeFromEnv(const char* var);

// Opens the LED, GPIO and line devices, sets the line and port counts from the board code
// and restarts the line chips. A line device that does not open is told on stdout when
// reportOpenFail is set. Returns the board code; lines gets the line count.
u8 standinOpenBoard(bool reportOpenFail, u8& lines);

// The control socket at the board path sockPath, served on a thread of its own: every line
// read goes to command and its answer is written back with a newline. Reads take up to
// chunk bytes; an unterminated line longer than maxPending is dropped. prog names the
// program in its messages.
struct StandinSocket {
    const char* sockPath;
    const char* prog;
    std::string (*command)(char* text);
    size_t chunk;
    size_t maxPending;
};
void standinServe(const StandinSocket& sock);

// "ok l1=F7,F3 l2=6,3 tei=0,255"
std::string standinStackState();
// "ok U0,U1,..." for every port
std::string standinL3States();
// "ok port:event:HEX ..." of the events to the main board since the last call, then cleared.
std::string standinTakeEvents();

// The 10 ms main loop for good: the tick, the watchdog pulse on every third tick, then
// everyTick (when given) and stdout flushed.
[[noreturn]] void standinMainLoop(void (*everyTick)());

#endif
