// The system's own message queues with POSIX-style names, built on System V message queues
// (the platform's POSIX queues are not used). The names live in namespace vexamq so that they
// never meet the C library's queue functions of the same names.
#ifndef VEXA_PROTOCOL_PT_SYSV_QUEUE_H
#define VEXA_PROTOCOL_PT_SYSV_QUEUE_H

#include "platform/types.h"

namespace vexamq {

// Queue attributes, in the order flags, maximum records, record size, current records.
struct mq_attr {
    i32 mq_flags;
    i32 mq_maxmsg;
    i32 mq_msgsize;
    i32 mq_curmsgs;
};

constexpr u32 MQ_MAX_RECORD = 4056; // record bytes one message can carry
constexpr u32 MQ_MAX_PRIO = 31;
constexpr i32 MQ_NAME_COUNT = 6;
constexpr i32 MQ_KEY_BASE = 100; // System V key = 100 + index in the name table
constexpr i32 MQ_DEFAULT_BYTES = 16384;

extern const char g_MsgName[MQ_NAME_COUNT][20];

i32 mq_open(const char* name, i32 oflags, i32 mode, const mq_attr* attr);
i32 mq_send(i32 qid, const u8* buffer, u32 length, u32 priority);
// A queue that holds nothing by this process's count (platform/msgq_count.h: from the
// queue's own count at the open, then this program's sends and receives) is not asked:
// -1 with errno ENOMSG at once; it is asked all the same every g_dwMsgQOthersAskMs, so that
// a record another process sent is read too.
i32 mq_receive(i32 qid, void* buffer, u32 size, u32* priority);
// As mq_receive, but an empty queue is waited for, at most waitUs microseconds of the
// protocol clock (pt_clock.h): a record sent by this process ends the wait at once; one
// sent by another process is found by a later call. Empty at the end: -1 with errno
// ENOMSG.
i32 mq_receive_wait(i32 qid, void* buffer, u32 size, u32* priority, u32 waitUs);
// Receivers of this process now waiting in mq_receive_wait on the queue (for tests).
u32 mq_waiters(i32 qid);
i32 mq_setattr(i32 qid, const mq_attr* newAttr, mq_attr* oldAttr);
i32 mq_getattr(i32 qid, mq_attr* attr);
i32 call_mq_open(const char* name, bool nonBlocking, i32 recordSize, i32 maxRecords);
i32 mq_close(i32 qid);
i32 mq_unlink(const char* name);
i32 mq_destroy(i32 qid);

} // namespace vexamq

#endif
