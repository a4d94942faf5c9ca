// A fake of the line devices for the stack's unit tests: the PEB_task wrappers are defined
// by the test program (the product's wrappers are then not linked), so the tests see every
// register write and frame, and script the driver's answers.
#ifndef VEXA_ISDN_TEST_FAKE_LINE_H
#define VEXA_ISDN_TEST_FAKE_LINE_H

#include <cstddef>
#include <deque>
#include <vector>

#include "platform/types.h"

struct FakeWrite {
    u8 line;
    u8 command; // register offset or command code
    std::vector<u8> bytes;
};

struct FakeLine {
    u8 state = 1;                         // answer of read 0xA3
    u8 tdrFlag = 0;                       // answer of read 0xA5 (cleared by the read)
    std::deque<std::vector<u8>> rxFrames; // answers of read 0xA1 (header + frame)
    std::deque<u8> primitives;            // L1_INDICATION codes for read 0xA2
    u8 regs[256] = {};                    // register read answers
};

extern FakeLine g_fakeLines[4];
extern std::vector<FakeWrite> g_fakeWrites;
extern int g_fakeBFrameReads; // reads of 0xA4 (B-channel receive service)

void FakeReset();
// Queues a received D frame with status 0xFE (good) or another status.
void FakeRxFrame(u8 line, const std::vector<u8>& frame, u8 status = 0xFE);
// D frames written by layer 2 (without the two header bytes), oldest first; taken out.
std::vector<std::vector<u8>> FakeTakeTxFrames(u8 line);

#endif
