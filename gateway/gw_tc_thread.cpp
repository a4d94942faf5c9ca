/*
 * Unpacks a thread attribute record into the separate priority and stack values the board's thread
 * layer takes, and applies the detach state itself once the thread runs. The mutex calls are
 * forwarded after a null check, the semaphore calls directly.
 */
#include "gateway/gw_tc_thread.h"

#include <cerrno>

#include "platform/board_sem.h"
#include "platform/board_thread.h"

int initPthrAttr(pthread_attr_t* attr)
{
    if (attr == nullptr)
        return EINVAL;
    int rc = pthread_attr_init(attr);
    if (rc == 0)
        rc = pthread_attr_setdetachstate(attr, PTHREAD_CREATE_JOINABLE);
    return rc;
}

int tc_pthread_create(pthread_t* tid, const pthread_attr_t* attr, void* (*body)(void*), void* arg)
{
    if (tid == nullptr || body == nullptr)
        return EINVAL;
    // Initialised, and later destroyed, only when the caller brings no attributes.
    pthread_attr_t defaults;
    if (attr == nullptr) {
        int rc = initPthrAttr(&defaults);
        if (rc != 0)
            return rc;
        attr = &defaults;
    }
    struct sched_param sp;
    size_t stack = 0;
    int detach = PTHREAD_CREATE_JOINABLE;
    bool readable = pthread_attr_getschedparam(attr, &sp) == 0 && pthread_attr_getstacksize(attr, &stack) == 0 &&
                    pthread_attr_getdetachstate(attr, &detach) == 0;
    // The values have been copied out, so the local record can go before any later return; attr is
    // not used after this.
    if (attr == &defaults)
        pthread_attr_destroy(&defaults);
    if (!readable)
        return EINVAL;
    // the thread names itself, as every body of the program does
    if (brd_thread_create(tid, nullptr, sp.sched_priority, stack, body, arg) != 0)
        return EAGAIN;
    // The board layer is not told the detach state. The thread starts joinable, so its handle is
    // still valid here even if the body has already ended.
    if (detach == PTHREAD_CREATE_DETACHED)
        pthread_detach(*tid);
    return 0;
}

int tc_pthread_detach(pthread_t tid) { return pthread_detach(tid); }

void tc_pthread_exit(void* result) { pthread_exit(result); }

int tc_pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr)
{
    return mutex == nullptr ? EINVAL : pthread_mutex_init(mutex, attr);
}

int tc_pthread_mutex_lock(pthread_mutex_t* mutex) { return mutex == nullptr ? EINVAL : pthread_mutex_lock(mutex); }

int tc_pthread_mutex_unlock(pthread_mutex_t* mutex) { return mutex == nullptr ? EINVAL : pthread_mutex_unlock(mutex); }

int tc_sem_init(sem_t* sem, int shared, u32 value) { return brd_sem_init(sem, shared, value); }

int tc_sem_destroy(sem_t* sem) { return brd_sem_destroy(sem); }
