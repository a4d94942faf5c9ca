// The command table of the main board's messages: one row per command code with its handler;
// Q.931 messages and every code without a row go to layer 3.
#ifndef VEXA_GATEWAY_DISPATCH_H
#define VEXA_GATEWAY_DISPATCH_H

#include "platform/types.h"

// One command as its handler sees it. code points at the message's code byte, followed by
// the two length bytes and areaLen area bytes (all inside the received message).
struct IpktsCmdCtx {
    u8 port;
    u8 slot;
    const u8* code;
    const u8* area;
    u16 areaLen;
};

typedef void (*IpktsCmdHandler)(const IpktsCmdCtx& cmd);

struct IpktsCmdRow {
    u8 code;
    const char* name; // the handler's name, for traces and test failures
    IpktsCmdHandler handler;
    bool needsConfigured; // run only once the call IDs and the tone tables arrived
};

// The row that handles the code (the layer 3 row for codes without one of their own).
const IpktsCmdRow* IPKTS_LookupCmd(u8 code);

#endif
