// Holds a pthread mutex for the life of a scope.
#ifndef VEXA_PLATFORM_PTHREAD_GUARD_H
#define VEXA_PLATFORM_PTHREAD_GUARD_H

#include <pthread.h>

struct PthreadLockGuard {
    explicit PthreadLockGuard(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
    ~PthreadLockGuard() { pthread_mutex_unlock(m_); }
    PthreadLockGuard(const PthreadLockGuard&) = delete;
    PthreadLockGuard& operator=(const PthreadLockGuard&) = delete;
    pthread_mutex_t* m_;
};

#endif
