/*
 * Wraps a lazily made semaphore and System V message queues for the channel tables. Senders and
 * receivers share a queue id and pick records by message type. Sending may wait for room;
 * receiving returns at once.
 */
#include "platform/li_chan.h"

#include <cerrno>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>

namespace {

// Console output and typed keys are nobody else's business: owner-only queues.
const int kQueueMode = 0600;

} // namespace

int LiTableLock::init()
{
    std::call_once(once_, [this] { ready_ = sem_init(&sem_, 0, 1) == 0; });
    return ready_ ? 0 : -1;
}

void LiTableLock::lock()
{
    init();
    // A signal can end the wait early; without the retry the caller would enter the table
    // unlocked.
    while (sem_wait(&sem_) != 0 && errno == EINTR) {
    }
}

void LiTableLock::unlock() { sem_post(&sem_); }

int li_MakeQueue(i32 queueSize)
{
    // Without IPC_EXCL a queue already under this key is reused, along with its old records.
    int id = msgget(seed_genMsgKey(), IPC_CREAT | kQueueMode);
    if (id >= 0) {
        struct msqid_ds ds;
        // IPC_SET also writes owner and mode, so the current values are read first.
        if (msgctl(id, IPC_STAT, &ds) == 0) {
            ds.msg_qbytes = static_cast<msglen_t>(queueSize);
            msgctl(id, IPC_SET, &ds);
        }
    }
    return id;
}

namespace {

struct QueueRecord {
    long mtype;
    u8 data[LI_QUEUE_RECORD_MAX];
};

} // namespace

int li_QueueSend(int qid, long type, const void* data, u32 n, bool wait)
{
    if (qid < 0 || !data || n < 1 || n > LI_QUEUE_RECORD_MAX)
        return -1;
    QueueRecord r;
    r.mtype = type;
    memcpy(r.data, data, n);
    for (;;) {
        if (msgsnd(qid, &r, n, wait ? 0 : IPC_NOWAIT) == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

int li_QueueReceive(int qid, long type, void* out, u32 size)
{
    if (qid < 0 || !out || size == 0)
        return 0;
    QueueRecord r;
    u32 room = size < LI_QUEUE_RECORD_MAX ? size : LI_QUEUE_RECORD_MAX;
    // MSG_NOERROR cuts a longer record to room; otherwise it would stay queued and fail every
    // read.
    ssize_t n = msgrcv(qid, &r, room, type, IPC_NOWAIT | MSG_NOERROR);
    if (n <= 0)
        return 0;
    memcpy(out, r.data, (size_t)n);
    return (int)n;
}
