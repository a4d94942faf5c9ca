// Input channels: ten System V message queues that carry the characters typed on a console
// line, one character per message. The remote-maintenance pump moves them from the lines
// (LI_PutCharAll); the maintenance console takes them without waiting (LI_GetCharInput).
#ifndef VEXA_PLATFORM_LI_INPUT_H
#define VEXA_PLATFORM_LI_INPUT_H

#include <atomic>

#include "platform/li_print.h"
#include "platform/types.h"

#define LI_INP_CLOSED (-2) // input channel closed / no backup

struct LI_INP_CHANNEL {
    std::atomic<i32> line{LI_INP_CLOSED};   // console line the characters come from
    std::atomic<i32> backup{LI_INP_CLOSED}; // previous line after a change
    std::atomic<u8> enable{0};              // 1: characters taken from the line are queued
    std::atomic<u8> read{0};                // 1: LI_GetCharInput delivers characters
    std::atomic<u8> block{0};               // 1: queueing waits for queue space
    std::atomic<u8> lock{0};                // 1: exclusive user of its line
    i32 queueSize = 0;
    i32 queueId = -1;
    long msgType = 0;
    // Characters queued and not yet taken: readers that poll every few milliseconds skip
    // an empty queue without a system call.
    MsgQueueCount queued;
    // Keys taken from the line that the queue refused (dropped, never waited for).
    std::atomic<u32> dropped{0};
    // Reads that found nothing queued: the reader is waiting for a key (tests wait on it).
    std::atomic<u32> emptyReads{0};
};

extern LI_INP_CHANNEL g_InpDrv[LI_CHANNEL_COUNT];

i32 LI_InpInitialize(void);
i32 LI_OpenInput(i32 ch, i32 line, i32 queueSize, u8 block);
void LI_CloseInput(i32 ch);
i32 LI_GetIputLine(i32 ch);
i32 LI_ChangeIputLine(i32 ch, i32 line);
void LI_ChangeInputState(i32 ch, u8 read, u8 enable, u8 block, i32 op);
i32 LI_LockInputLine(i32 ch);
i32 LI_UnlockInputLine(i32 ch);
i32 LI_GetInputMode(i32 ch);
// Takes at most one character from the channel's line and queues it, never waiting: with the
// block flag a key stays on the line while the queue is full; without it a key that does not
// fit is dropped. 1 queued, 0 nothing queued, -2 channel closed.
i32 LI_PutCharInput(i32 ch);
void LI_PutCharAll(void);
// 0 with the next queued character; -1 nothing queued, read off or bad channel; -2 closed.
i32 LI_GetCharInput(i32 ch, u8* c);
void LI_ResetInput(i32 ch);

i32 li_CheckInpId(i32 ch, i32 line);
int li_GetMutexInit(void);
void li_GetMutexLock(void);
void li_GetMutexUnlock(void);

#endif
