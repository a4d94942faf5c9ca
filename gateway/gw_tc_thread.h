// The application's thin thread, mutex and semaphore wrappers. Threads start through the
// board's thread layer and semaphores are set up through its semaphore layer; the mutex
// calls forward to the thread library. Unlike the bare calls, a missing record is an error
// result, never a crash.
#ifndef VEXA_GATEWAY_GW_TC_THREAD_H
#define VEXA_GATEWAY_GW_TC_THREAD_H

#include <pthread.h>
#include <semaphore.h>

#include "platform/types.h"

// Attributes for tc_pthread_create: joinable, default scheduling and stack. 0, or EINVAL
// for no record.
int initPthrAttr(pthread_attr_t* attr);
// Starts body(arg) on a new thread, *tid its handle. attr (none: initPthrAttr's defaults)
// gives the priority, the stack size and whether the thread starts detached. 0, EINVAL for
// no handle, no body or unreadable attributes, EAGAIN when the thread could not be started.
int tc_pthread_create(pthread_t* tid, const pthread_attr_t* attr, void* (*body)(void*), void* arg);
// pthread_detach's result.
int tc_pthread_detach(pthread_t tid);
// Ends the calling thread with the result a join returns.
[[noreturn]] void tc_pthread_exit(void* result);

// The thread library's results; EINVAL for no mutex.
int tc_pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr);
int tc_pthread_mutex_lock(pthread_mutex_t* mutex);
int tc_pthread_mutex_unlock(pthread_mutex_t* mutex);

// 0, or -1 with errno (EINVAL: no record, or a value above SEM_VALUE_MAX).
int tc_sem_init(sem_t* sem, int shared, u32 value);
int tc_sem_destroy(sem_t* sem);

#endif
