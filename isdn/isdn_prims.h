// Records and primitive codes that cross between the ISDN stack's layers.
//
// MAILBOX is the record between layers 2 and 3 (and of the main board's Q.931 commands).
// Its byte offsets are relied on by layer 2 ("bytes 4-5 the length, the frame from byte 8"):
// code 0, line 1, carried 2, spare 3, length 4-5, sapi 6, tei 7, msg 8.. (276 bytes).
#ifndef VEXA_ISDN_ISDN_PRIMS_H
#define VEXA_ISDN_ISDN_PRIMS_H

#include <cstddef>

#include "platform/types.h"

#define MAILBOX_MSG_MAX 268       // message bytes a MAILBOX holds
#define COM_QUEUE_MSG_MAX 260     // message bytes a MAILBOX keeps through a mail queue
#define MAILBOX_Q931_COMMAND 0x71 // code of a Q.931 command from the main board ('q')

typedef struct {
    u8 code;    // DL_PRIMITIVE, or MAILBOX_Q931_COMMAND
    u8 line;    // line 0..3 towards/from layer 2; port 0..7 for a main-board command
    u8 carried; // copied through the queues, not interpreted
    u8 spare;   // not copied
    u16 length; // message bytes from msg[0] on
    u8 sapi;
    u8 tei; // 255: any (establish request); 127: broadcast UI
    u8 msg[MAILBOX_MSG_MAX];
} MAILBOX;

static_assert(offsetof(MAILBOX, length) == 4, "MAILBOX layout");
static_assert(offsetof(MAILBOX, sapi) == 6, "MAILBOX layout");
static_assert(offsetof(MAILBOX, msg) == 8, "MAILBOX layout");
static_assert(sizeof(MAILBOX) == 276, "MAILBOX layout");

// Byte 0 of a MAILBOX.
enum DL_PRIMITIVE : u8 {
    DL_UNIT_DATA_INDICATION = 0, // 2 -> 3, information field of a UI frame
    DL_DATA_INDICATION = 1,      // 2 -> 3, information field of an I frame
    DL_ESTABLISH_INDICATION = 2, // 2 -> 3
    DL_ESTABLISH_CONFIRM = 3,    // 2 -> 3
    DL_RELEASE_INDICATION = 4,   // 2 -> 3
    DL_RELEASE_CONFIRM = 5,      // 2 -> 3
    DL_ESTABLISH_REQUEST = 12,   // 3 -> 2, TEI 255
    DL_RELEASE_REQUEST = 13,     // 3 -> 2
    DL_UNIT_DATA_REQUEST = 14,   // 3 -> 2
    DL_DATA_REQUEST = 15,        // 3 -> 2, a Q.931 message
    DL_L1_BUSMODE_3 = 16,        // 3 -> 2, goes on to layer 1 as L1_REQUEST 3
    DL_L1_BUSMODE_4 = 17,        // 3 -> 2, goes on to layer 1 as L1_REQUEST 4
};

// Layer 2 -> layer 1 (ring L2TOL1Q, record {line, code, 0, 0}).
enum L1_REQUEST : u8 {
    PH_AR = 0, // activate request
    PH_DR = 1, // deactivation requests (refused on the user side)
    MPH_DR = 2,
    L1_BUSMODE_3 = 3, // bus-mode requests
    L1_BUSMODE_4 = 4,
};

// Layer 1 -> layer 2 (ring L1TOL2Q and the driver's primitive read); only 0..2 are queued.
enum L1_INDICATION : u8 {
    PH_AI = 0,
    PH_DI = 1,
    MPH_DI = 2,
    MPH_AI = 3,
    MPH_EI = 4,
    MPH_EI1 = 5,
    MPH_II_C = 6,
    MPH_II_D = 7,
};

// Data link -> management entity (ring MDLPRIMQ, record {line, TEI, indication, error code}).
enum MDL_INDICATION : u8 {
    MDL_ASSIGN_INDICATION = 0,
    MDL_ERROR_INDICATION = 1,
    MDL_REMOVE_INDICATION = 2,
};

// Management entity -> data link (ring MDLTOL2Q, record {line, TEI, event, 0}): layer 2
// events; the rest of the layer 2 event codes are in layer2.h.
enum MDL_REQUEST_EVENT : u8 {
    MDL_ASSIGN_REQUEST = 16,
    MDL_ERROR_RESPONSE = 17,
    MDL_REMOVE_REQUEST = 18,
};

#endif
