// System V message queues under POSIX-style names. Every send and receive is non-blocking;
// a message is a 32-bit type (32 - priority, so a lower type is more urgent) and the record.
#include "protocol/pt_sysv_queue.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <time.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <new>

#include "platform/msgq_count.h"
#include "protocol/pt_clock.h"

namespace vexamq {

const char g_MsgName[MQ_NAME_COUNT][20] = {
    "/msg/appmain", "/msg/appsub1", "/msg/appsub2", "/msg/prottx", "/msg/prottmr", "/msg/protrx",
};

namespace {

struct MqMutex {
    pthread_mutex_t* mutex; // recursive, made at the first open of the name in this process
    i32 qid;
};

MqMutex g_Mutex[MQ_NAME_COUNT] = {
    {nullptr, -1}, {nullptr, -1}, {nullptr, -1}, {nullptr, -1}, {nullptr, -1}, {nullptr, -1},
};
pthread_mutex_t g_MutexTableLock = PTHREAD_MUTEX_INITIALIZER;

// Per name: the records this process counts as waiting, so that the loops skip an empty
// queue without asking the kernel, and the wait of mq_receive_wait for a send of this process
// (a record from another process is found by the count's periodic ask). The system's queues
// are private to their user (GetPrivateQueue) and written by this program's own threads.
MsgQueueCount g_Count[MQ_NAME_COUNT];

// The table is written under g_MutexTableLock by mq_open and read without it on every send
// and receive: an entry's mutex, once made, stays for the program's life, and its queue id
// is published after the entry's count was started.
i32 IndexOf(i32 qid)
{
    i32 index = -1;
    for (i32 i = 0; i < MQ_NAME_COUNT; ++i)
        if (__atomic_load_n(&g_Mutex[i].mutex, __ATOMIC_ACQUIRE) != nullptr &&
            __atomic_load_n(&g_Mutex[i].qid, __ATOMIC_ACQUIRE) == qid)
            index = i;
    return index;
}

// The queue went away under its id (removed by someone else) or never was: Error0.
bool QueueGone(int err) { return err == EINVAL || err == EIDRM; }

// One System V message: the type and the record bytes.
struct SysvMsg {
    long mtype;
    u8 mtext[MQ_MAX_RECORD];
};

i32 NameIndex(const char* name)
{
    if (name == nullptr)
        return -1;
    for (i32 i = 0; i < MQ_NAME_COUNT; ++i)
        if (strncmp(name, g_MsgName[i], sizeof g_MsgName[i]) == 0)
            return i;
    return -1;
}

// The mutex and the count of the queue opened under qid; both null when no open gave qid.
struct Entry {
    pthread_mutex_t* mutex;
    MsgQueueCount* count;
};

Entry EntryOf(i32 qid)
{
    i32 index = IndexOf(qid);
    if (index < 0)
        return {nullptr, nullptr};
    return {__atomic_load_n(&g_Mutex[index].mutex, __ATOMIC_ACQUIRE), &g_Count[index]};
}

// A queue left by someone else, or open to other users, could carry injected records: such a
// queue is removed and made again, private to this user.
i32 GetPrivateQueue(key_t key, const char* name)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        i32 qid = msgget(key, IPC_CREAT | 0600);
        if (qid < 0)
            return -1;
        struct msqid_ds ds;
        if (msgctl(qid, IPC_STAT, &ds) != 0)
            return -1;
        uid_t me = geteuid();
        bool mine = ds.msg_perm.uid == me && ds.msg_perm.cuid == me;
        bool closed = (ds.msg_perm.mode & 0077) == 0;
        if (mine && closed)
            return qid;
        printf("mq_open(%s): queue of another user or open to others, made anew\n", name);
        if (msgctl(qid, IPC_RMID, nullptr) != 0)
            return -1;
    }
    return -1;
}

// Asked only on a path that fails anyway, so that an unknown id still reports as Error0
// before any other complaint.
bool QueueExists(i32 qid)
{
    struct msqid_ds ds;
    return msgctl(qid, IPC_STAT, &ds) == 0;
}

} // namespace

i32 mq_open(const char* name, i32 oflags, i32 mode, const mq_attr* attr)
{
    (void)oflags;
    (void)mode;
    i32 index = NameIndex(name);
    if (index < 0) {
        printf("Error1 : mq_open(invalid key or name)\n");
        return -1;
    }
    i32 byteLimit = -1;
    if (attr != nullptr) {
        u64 total = (u64)(u32)attr->mq_maxmsg * (u64)(u32)attr->mq_msgsize;
        if (attr->mq_msgsize >= 0 && attr->mq_maxmsg >= 0 && (u32)attr->mq_msgsize <= MQ_MAX_RECORD &&
            total <= 1048576u)
            byteLimit = (i32)total;
        else
            byteLimit = MQ_DEFAULT_BYTES;
    }
    i32 qid = GetPrivateQueue((key_t)(MQ_KEY_BASE + index), name);
    if (qid < 0) {
        printf("Error2 : mq_open(%s)\n", name);
        return -1;
    }
    if (byteLimit >= 0) {
        struct msqid_ds ds;
        if (msgctl(qid, IPC_STAT, &ds) == 0) {
            ds.msg_qbytes = (msglen_t)byteLimit;
            msgctl(qid, IPC_SET, &ds);
        }
    }
    pthread_mutex_lock(&g_MutexTableLock);
    MqMutex& e = g_Mutex[index];
    if (e.mutex == nullptr) {
        pthread_mutexattr_t ma;
        pthread_mutexattr_init(&ma);
        pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
        auto* m = new (std::nothrow) pthread_mutex_t;
        if (m != nullptr && pthread_mutex_init(m, &ma) != 0) {
            delete m;
            m = nullptr;
        }
        pthread_mutexattr_destroy(&ma);
        if (m == nullptr) {
            pthread_mutex_unlock(&g_MutexTableLock);
            printf("Error3 : mq_open(mutex)\n");
            mq_close(qid);
            return -1;
        }
        __atomic_store_n(&e.mutex, m, __ATOMIC_RELEASE);
        g_Count[index].start(qid);
    } else if (e.qid != qid) {
        g_Count[index].start(qid); // made anew: a new queue, a new count
    }
    __atomic_store_n(&e.qid, qid, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_MutexTableLock);
    return qid;
}

// The kernel is not asked whether the queue exists before each send and receive: the send
// or receive itself fails then, with the same line and result.
i32 mq_send(i32 qid, const u8* buffer, u32 length, u32 priority)
{
    Entry e = EntryOf(qid);
    pthread_mutex_t* m = e.mutex;
    MsgQueueCount* c = e.count;
    if (priority > MQ_MAX_PRIO || buffer == nullptr || m == nullptr || length == 0) {
        if (!QueueExists(qid))
            printf("Error0 : mq_send(%d)\n", qid);
        else
            printf("Error1 : mq_send(%d)\n", qid);
        return -1;
    }
    if (length > MQ_MAX_RECORD) {
        if (!QueueExists(qid))
            printf("Error0 : mq_send(%d)\n", qid);
        return -1;
    }
    static thread_local SysvMsg msg;
    pthread_mutex_lock(m);
    msg.mtype = (long)(32 - priority);
    memcpy(msg.mtext, buffer, length);
    c->sending();
    int rc = msgsnd(qid, &msg, length, IPC_NOWAIT);
    int err = errno;
    pthread_mutex_unlock(m);
    if (rc == 0) {
        c->sent();
        return 0;
    }
    c->unsent();
    if (QueueGone(err)) {
        c->broken();
        printf("Error0 : mq_send(%d)\n", qid);
    }
    errno = err;
    return -1;
}

namespace {

// One receive from the queue qid whose table entry the caller looked up.
i32 ReceiveFrom(i32 qid, Entry e, void* buffer, u32 size, u32* priority)
{
    pthread_mutex_t* m = e.mutex;
    MsgQueueCount* c = e.count;
    if (buffer == nullptr || m == nullptr) {
        if (!QueueExists(qid))
            printf("Error0 : mq_receive(%d)\n", qid);
        else
            printf("Error1 : mq_receive(%d)\n", qid);
        return -1;
    }
    if (!c->mayHold()) {
        errno = ENOMSG; // nothing sent since it was last found empty
        return -1;
    }
    static thread_local SysvMsg msg;
    pthread_mutex_lock(m);
    ssize_t n = msgrcv(qid, &msg, sizeof msg.mtext, -32, IPC_NOWAIT | MSG_NOERROR);
    int err = errno;
    i32 result = -1;
    if (n < 0) {
        if (QueueGone(err)) {
            c->broken();
            printf("Error0 : mq_receive(%d)\n", qid);
        }
        errno = err;
    } else {
        c->taken();
        // A record longer than the caller's buffer is dropped rather than cut: a cut record
        // would claim more parameter bytes than it holds.
        if ((u32)n <= size) {
            memcpy(buffer, msg.mtext, (size_t)n);
            if (priority != nullptr)
                *priority = (u32)(32 - msg.mtype);
            result = (i32)n;
        } else {
            errno = EMSGSIZE;
        }
    }
    pthread_mutex_unlock(m);
    return result;
}

} // namespace

i32 mq_receive(i32 qid, void* buffer, u32 size, u32* priority)
{
    return ReceiveFrom(qid, EntryOf(qid), buffer, size, priority);
}

i32 mq_receive_wait(i32 qid, void* buffer, u32 size, u32* priority, u32 waitUs)
{
    Entry e = EntryOf(qid);
    MsgQueueCount* c = e.count;
    PtTime start;
    ptClockNow(&start);
    u32 seen = c ? c->posts() : 0;
    // The first wait is the whole bound (the look at the queue before it takes a few
    // microseconds): the clock is read again only after a wait.
    bool waited = false;
    for (;;) {
        i32 n = ReceiveFrom(qid, e, buffer, size, priority);
        if (n >= 0 || errno != ENOMSG || c == nullptr)
            return n;
        for (;;) {
            i64 spent = 0;
            if (waited) {
                PtTime now;
                ptClockNow(&now);
                spent = (i64)(now.sec - start.sec) * 1000000 + (now.usec - start.usec);
            }
            if (spent < 0 || spent >= (i64)waitUs) {
                errno = ENOMSG;
                return -1;
            }
            // The queue is asked again only when something was sent meanwhile.
            bool posted = c->waitPost(seen, (u32)((i64)waitUs - spent));
            waited = true;
            if (posted)
                break;
        }
        seen = c->posts();
    }
}

u32 mq_waiters(i32 qid)
{
    MsgQueueCount* c = EntryOf(qid).count;
    return c ? c->sleepers() : 0;
}

i32 mq_setattr(i32 qid, const mq_attr* newAttr, mq_attr* oldAttr)
{
    struct msqid_ds ds;
    int rc = msgctl(qid, IPC_STAT, &ds);
    if (oldAttr != nullptr && rc == 0)
        oldAttr->mq_curmsgs = (i32)ds.msg_qnum;
    if (rc == 0 && newAttr != nullptr && newAttr->mq_msgsize != 0 && newAttr->mq_maxmsg != 0) {
        ds.msg_qbytes = (msglen_t)((u32)newAttr->mq_msgsize * (u32)newAttr->mq_maxmsg);
        rc = msgctl(qid, IPC_SET, &ds);
    }
    return rc == 0 ? 0 : -1;
}

i32 mq_getattr(i32 qid, mq_attr* attr)
{
    struct msqid_ds ds;
    int rc = msgctl(qid, IPC_STAT, &ds);
    if (rc == 0 && attr != nullptr)
        attr->mq_curmsgs = (i32)ds.msg_qnum;
    return rc == 0 ? 0 : -1;
}

i32 call_mq_open(const char* name, bool nonBlocking, i32 recordSize, i32 maxRecords)
{
    mq_attr attr = {0, maxRecords, recordSize, 0};
    return mq_open(name, O_CREAT | O_RDWR | (nonBlocking ? O_NONBLOCK : 0), 0, &attr);
}

// Queues are never taken down while the program runs.
i32 mq_close(i32) { return -1; }
i32 mq_unlink(const char*) { return -1; }
i32 mq_destroy(i32) { return -1; }

} // namespace vexamq
