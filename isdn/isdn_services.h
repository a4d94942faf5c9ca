// Services of the ISDN stack shared by its layers: the linked mail queues between layers 2
// and 3, the fixed rings of four-byte records between layer 1, layer 2 and the layer 2
// management entity, the event/message-type lookup, the line status word, and the stack's
// start (ISDN_Initialization, ISDN_CreateThread).
//
// Mail queues hold heap nodes, one per record; every queue operation takes the mail-queue
// leaf lock. The rings are the driver's DEV_FIXED_Q with one writer and one reader; the ring
// operations take the ring leaf lock, because MDLTOL2Q has a second writer (the main thread's
// fixed TEI assignment). Neither leaf lock is held while another lock is taken (isdn_lock.h).
//
// Results of the queue and ring operations: 1 success, 0 failure.
#ifndef VEXA_ISDN_ISDN_SERVICES_H
#define VEXA_ISDN_ISDN_SERVICES_H

#include <pthread.h>

#include "isacmod/dev_rings.h"
#include "isdn/isdn_prims.h"
#include "platform/board_state.h"
#include "platform/types.h"

// ---- linked mail queues -------------------------------------------------------------------

typedef struct _com_qnode {
    struct _com_qnode* next;
    u8 code;
    u8 line;
    u8 carried;
    u8 spare;
    u16 length; // message bytes that follow in msg
    u8 sapi;
    u8 tei;
    u8 msg[1]; // length bytes (allocated with the node)
} COM_QNODE;

typedef struct {
    COM_QNODE* head; // null when empty
    COM_QNODE* tail; // meaningful while head is not null
    u8 spare;
} COM_QUEUE;

u8 COM_InitQ(COM_QUEUE* queue);
// Appends a node with the mailbox's header and its first length message bytes. 0 when no
// memory or length exceeds what a MAILBOX holds.
u8 COM_AddQ(COM_QUEUE* queue, const MAILBOX* mailbox, u16 length);
// The same, carrying length - skip bytes from msg[skip] on (0 when skip > length).
u8 COM_AddQWithStartPos(COM_QUEUE* queue, const MAILBOX* mailbox, u16 length, u16 skip);
// Puts a node with the mailbox's own length at the head.
u8 COM_AddQToFront(COM_QUEUE* queue, const MAILBOX* mailbox);
// Takes the head node into mailbox (byte 3 left as it was). 0 when empty, and 0 (the node
// freed all the same) for a node of more than COM_QUEUE_MSG_MAX message bytes.
u8 COM_DeleteQ(COM_QUEUE* queue, MAILBOX* mailbox);
u8 COM_CheckQ(COM_QUEUE* queue);
u8 COM_DiscardQ(COM_QUEUE* queue); // frees every node; returns 0

extern COM_QUEUE L2TOL3Q;                 // layer 2 -> layer 3, all lines
extern COM_QUEUE L3TOL2Q[ISDN_MAX_LINES]; // layer 3 (and main thread) -> layer 2, per line
extern COM_QUEUE MPTOCCVARQ;              // read and dropped by layer 3
extern COM_QUEUE CCTOMPVARQ;              // initialised by layer 3, otherwise unused

// ---- fixed rings ------------------------------------------------------------------------

extern DEV_FIXED_Q L2TOL1Q[ISDN_MAX_LINES];     // {line, L1_REQUEST, 0, 0}
extern DEV_FIXED_Q L1TOL2Q[ISDN_MAX_LINES];     // {line, L1_INDICATION, 0, 0}
extern DEV_FIXED_Q MDLTOL2Q[ISDN_MAX_LINES];    // {line, TEI, layer 2 event 16/17/18, 0}
extern DEV_FIXED_Q MDLPRIMQ[ISDN_MAX_LINES];    // {line, TEI, MDL_INDICATION, error code}
extern DEV_FIXED_Q L2TOITSELFQ[ISDN_MAX_LINES]; // {line, TEI, layer 2 event, 0}

u8 BRI_FixLenEnqueue(DEV_FIXED_Q* ring, u8 data1, u8 data2, u8 data3, u8 data4);
u8 BRI_CheckCmd(DEV_FIXED_Q* ring);
// Takes one record; call only after BRI_CheckCmd said one waits.
void BRI_Get4ByteFromHDLCQueue(DEV_FIXED_Q* ring, u8* out);
u8 BRI_PossibleFixedEnqueue(DEV_FIXED_Q* ring, u16 count);
// Indices 0, data cleared, name copied (at most 19 characters and the terminating zero).
void VEXB_InitFixedQueue(DEV_FIXED_Q* ring, const char* name);

// ---- lookups and small utilities --------------------------------------------------------

typedef struct {
    u8 event;   // event/command code of the main board (0xA0..0xB9)
    u8 msgType; // Q.931 message type
} CMDEVT_TO_MSGTYPE;

extern const CMDEVT_TO_MSGTYPE CMDEVT_TO_MSGTYPE_TBL[27]; // 26 pairs and {0, 0}

u8 COM_FindMsgTypeToEvt(u8 msgType); // event code, or 0
u8 COM_FindCmdToMsgType(u8 code);    // message type, or 0

// Line status bits: a set bit is an LED off (0x00FF all off).
extern volatile u16 G_led_status;
void COM_TurnOnLineLED(u8 line, u16 mask);  // clears mask << line
void COM_TurnOffLineLED(u8 line, u16 mask); // sets mask << line
void COM_FlushLED();
void COM_TurnOffAllLED();
u8 COM_CheckValidLineNumber(u8 line); // 1 when line < 2
u16 COM_GetMsgLength(const MAILBOX* mailbox);

// A fixed-record queue the stack itself does not use: a four-byte header
// {head, tail, free head, capacity} and entries {four bytes, next, three spare}, 255 = none.
typedef struct {
    u8 data[4];
    u8 next;
    u8 spare[3];
} COM_PRIMQ_ENTRY;
typedef struct {
    u8 head;
    u8 tail;
    u8 freeHead;
    u8 capacity;
    COM_PRIMQ_ENTRY entries[1]; // capacity entries (allocated by the owner)
} COM_PRIMQ;
void COM_InitPrimitiveQueue(COM_PRIMQ* queue, u8 capacity);
u8 COM_PrimQEnqueue(COM_PRIMQ* queue, const u8* data);
u8 COM_PrimQDequeue(COM_PRIMQ* queue, u8* data);
u8 COM_PrimQEmpty(const COM_PRIMQ* queue);

// ---- start ------------------------------------------------------------------------------

// The stack's threads. _layer_1 and _lapd_2 live in layer1.cpp and layer2.cpp; _layer_3 and
// the timer task _tmrtask_t in the layer 3 and timer task modules. Each names itself.
void* _layer_1(void* arg);
void* _lapd_2(void* arg);
void* _layer_3(void* arg);
void* _tmrtask_t(void* arg);

extern pthread_t tLayer1Thread;
extern pthread_t tLayer2Thread;
extern pthread_t tLayer3Thread;
extern pthread_t tTimerThread;

// Pools, tick and rings set up, then the four threads started. Returns 0.
i32 ISDN_Initialization();
// The first half of it: the timer pools of the three layers, the tick counts and the rings
// between layers 1 and 2.
void ISDN_InitPoolsAndRings();
// Starts _layer_1, _lapd_2, _layer_3, _tmrtask_t in this order, 1 ms apart.
void ISDN_CreateThread();
void ISDN_IntRegister_ISAC_3086();
// Staged restart of the line chips (not called by the stack itself).
void VEXB_PEB3086Reinitialize();

#endif
