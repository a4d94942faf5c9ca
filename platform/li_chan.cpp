#include "platform/li_chan.h"

#include <cerrno>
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
    while (sem_wait(&sem_) != 0 && errno == EINTR) {
    }
}

void LiTableLock::unlock() { sem_post(&sem_); }

int li_MakeQueue(i32 queueSize)
{
    int id = msgget(seed_genMsgKey(), IPC_CREAT | kQueueMode);
    if (id >= 0) {
        struct msqid_ds ds;
        if (msgctl(id, IPC_STAT, &ds) == 0) {
            ds.msg_qbytes = static_cast<msglen_t>(queueSize);
            msgctl(id, IPC_SET, &ds);
        }
    }
    return id;
}
