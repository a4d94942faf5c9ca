// The seven named inter-task queue objects of the packet protocol and the application.
// A handle is (object << 16) | mode; every send and receive is non-blocking.
#ifndef VEXA_PROTOCOL_PT_MSGQ_H
#define VEXA_PROTOCOL_PT_MSGQ_H

#include "platform/types.h"

enum PtMsgQObject : u32 {
    PT_MSGQ_OBJ_APP_MAIN = 0, // "/msg/appmain": the application's receive queue
    PT_MSGQ_OBJ_APP_SUB1 = 1,
    PT_MSGQ_OBJ_APP_SUB2 = 2,
    PT_MSGQ_OBJ_APP_SUB3 = 3, // its name is unknown to the queue layer: opens fail
    PT_MSGQ_OBJ_PROT_TX = 4,  // "/msg/prottx": the transmit thread's queue
    PT_MSGQ_OBJ_PROT_RX = 5,  // "/msg/protrx": the receive thread's queue
    PT_MSGQ_OBJ_PROT_TMR = 6, // sender id of timer expiries
    PT_MSGQ_OBJ_COUNT = 7,
};

enum PtMsgQMode : i32 {
    PT_MSGQ_MODE_RX = 0,
    PT_MSGQ_MODE_RX_NOWAIT = 1,
    PT_MSGQ_MODE_TX = 2,
    PT_MSGQ_MODE_TX_NOWAIT = 3,
    PT_MSGQ_MODE_COUNT = 4,
};

constexpr u32 PT_MSGQ_MAX_RECORD = 1024;
constexpr u32 PT_MSGQ_DEFAULT_PRIO = 16;

extern const char* const g_apcMsgQName[PT_MSGQ_OBJ_COUNT];

i32 ptMsgQInitialize();
i32 ptMsgQTerminate();
i32 ptMsgQOpen(u32 object, i32 mode, u8 readWrite);
i32 ptMsgQClose(i32 handle);
i32 ptMsgQSendPrio(i32 handle, const u8* record, u32 priority);
i32 ptMsgQSend(i32 handle, const u8* record);
i32 ptMsgQReceivePrio(i32 handle, void* buffer, u16 size, u32* priority);
i32 ptMsgQReceive(i32 handle, void* buffer, u16 size);
// As ptMsgQReceive, waiting at most waitUs microseconds for a record; none: -1 with errno
// ENOMSG (a refused handle: -1 with EINVAL at once).
i32 ptMsgQReceiveWait(i32 handle, void* buffer, u16 size, u32 waitUs);
i32 ptMsgQCheckRcvMsgQOpened(i32 object);

#endif
