// Print channels: ten System V message queues, each bound to a console line. Writers queue
// text without waiting; the remote-maintenance pump drains the queues to their lines
// (LI_PrintAll). Also the allocator of queue keys and message types of the console side.
#ifndef VEXA_PLATFORM_LI_PRINT_H
#define VEXA_PLATFORM_LI_PRINT_H

#include <atomic>
#include <pthread.h>
#include <sys/types.h>

#include "platform/msgq_count.h"
#include "platform/types.h"

#define LI_CHANNEL_COUNT 10
#define LI_LINE_CLOSED (-1) // print channel closed / no backup

// The largest text of one print message: the drain's buffer. Longer texts are cut when they
// are queued, so that no message can ever be too big for the drain and stall its channel.
#define LI_PRN_MSG_MAX 2044

// The marker that ends a text cut for lack of room.
#define LI_CUT_MARKER "~\n\r"
#define LI_CUT_MARKER_LEN 3

#define LI_KEY_BASE 0x33550000

// Queue key and message type allocator (under one mutex).
key_t seed_genMsgKey(void); // 0x33550000 | (n & 0xFFFF), n = 1, 2, ...
long seed_genMsgType(void); // 1, 2, ...

// A print or input message: the platform's long type word followed by the text. The byte
// counts of the queue calls count the text only.
struct LI_MSG {
    long mtype;
    u8 mtext[1];
};

// Fields read by the pump and the writers without the table semaphore are atomics; every
// change runs under smPrn (and the channel lock for opening and closing).
struct LI_PRN_CHANNEL {
    std::atomic<i32> line{LI_LINE_CLOSED};                         // console line the channel drains to
    std::atomic<i32> backup{LI_LINE_CLOSED};                       // line to return to after a change
    std::atomic<u8> accept{0};                                     // 1: writers may queue text
    std::atomic<u8> drain{0};                                      // 1: LI_PrintAll writes the text out
    std::atomic<u8> block{0};                                      // 1: LI_PutCharPrn waits for queue space
    i32 queueSize = 0;                                             // byte capacity asked for (msg_qbytes)
    pthread_mutex_t lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP; // serialises the writers
    i32 queueId = -1;
    LI_MSG* msg = nullptr; // type word + queueSize bytes, writers only
    long msgType = 0;
    // Messages sent and not yet taken: the drain, which runs every few milliseconds over
    // every channel, skips an empty queue without a system call.
    MsgQueueCount queued;
    // Writers now waiting for room (never with the lock held).
    std::atomic<u32> waiters{0};
};

extern LI_PRN_CHANNEL g_PrnDrv[LI_CHANNEL_COUNT];

i32 LI_PrnInitialize(int unused = 0);
i32 LI_OpenPrint(i32 ch, i32 line, i32 queueSize, u8 block);
void LI_ClosePrint(i32 ch);
i32 LI_GetPrintLine(i32 ch);
i32 LI_ChangePrintLine(i32 ch, i32 line);
void LI_ChangeAllPrintLine(i32 line);
i32 LI_RecoverBackupPrintLine(void);
void LI_ChangePrintState(i32 ch, u8 drain, u8 accept, u8 block, i32 op);
void LI_DisablePrintLine(i32 line, i32 except);
void LI_EnablePrintLine(i32 line, i32 except);

// Queues n bytes as one message: the count queued, 0 when dropped. Never waits.
i32 LI_PutStringPrn(i32 ch, const void* text, u32 n);
// Queues one character (waits for room when the channel's block flag is set, without
// holding the channel's lock and for at most g_dwPrnBlockWaitMs without progress):
// 1 queued, 0 accept off or refused, -1 channel closed.
i32 LI_PutCharPrn(i32 ch, u8 c);
// Queues n bytes in as few messages as the drain takes (one per LI_PRN_MSG_MAX bytes), never
// cut, waiting for room as LI_PutCharPrn does: the console's echo and redraws, which must
// reach the user whole. The count queued.
i32 LI_PutPiecePrn(i32 ch, const void* text, u32 n);
// The longest wait of a blocking writer for room in a full queue (2000 ms): the pump drains
// a queue within milliseconds while it runs; a pump that has stopped must not stop the writer
// for good.
extern u32 g_dwPrnBlockWaitMs;
// The next queued message into buf (LI_PRN_MSG_MAX bytes), without waiting: its length;
// 0 nothing queued or drain off; -1 channel closed.
i32 LI_GetStringPrn(i32 ch, u8* buf);
// One pass of the drain: at most 7 messages per channel. 1 when anything was written.
i32 LI_PrintAll(void);

// Trace hooks of the drain (they do nothing).
void LI_PrintUdpTraceEvt(void);
void LI_PrintUdpTraceData(i32 ch, const u8* buf, i32 len);
i32 LI_PrintSetupUdpTrace(void);
i32 LI_PrintGetUdpTrace(void);
i32 LI_PrintInitUdpTrace(void);

int li_PrintMutexInit(void);
void li_PrintMutexLock(void);
void li_PrintMutexUnlock(void);

#endif
