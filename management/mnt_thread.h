// Thread start of the console side's threads.
#ifndef VEXA_MANAGEMENT_MNT_THREAD_H
#define VEXA_MANAGEMENT_MNT_THREAD_H

#include <limits.h>
#include <pthread.h>
#include <stddef.h>

// Starts a thread with the given stack size (0: the default), but never less than
// MNT_MIN_STACK: the C library's own paths (a thread's cancellation loads the unwinder, name
// look-ups, formatted output) need more than the console's small sizes allow. Sanitizer
// builds get four times the stack: their frames are much larger. 0 or the error number.
#define MNT_MIN_STACK (256u * 1024u)
inline int mnt_StartThread(pthread_t* tid, void* (*body)(void*), void* arg, size_t stack, bool joinable)
{
    if (stack && stack < MNT_MIN_STACK)
        stack = MNT_MIN_STACK;
#if defined(__SANITIZE_ADDRESS__)
    stack *= 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    stack *= 4;
#endif
#endif
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack) {
        if (stack < (size_t)PTHREAD_STACK_MIN)
            stack = PTHREAD_STACK_MIN;
        pthread_attr_setstacksize(&attr, stack);
    }
    pthread_attr_setdetachstate(&attr, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(tid, &attr, body, arg);
    pthread_attr_destroy(&attr);
    return rc;
}

#endif
