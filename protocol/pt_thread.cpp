#include "protocol/pt_thread.h"

#include <sched.h>

#include "platform/eth_registry.h"

namespace {
constexpr size_t kStackBytes = 262144;
constexpr int kPriority = 8; // taken by the attributes; the default policy inherits the creator's
} // namespace

i32 ptThreadCreate(pthread_t* tid, void* (*body)(void*), void* arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    struct sched_param sp;
    pthread_attr_getschedparam(&attr, &sp);
    sp.sched_priority = kPriority;
    pthread_attr_setschedparam(&attr, &sp);
    pthread_attr_setstacksize(&attr, kStackBytes);
    int rc = pthread_create(tid, &attr, body, arg);
    pthread_attr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

// Registered with the board's thread registry, where the console's thread list reads it.
void ptThreadSetName(const char* name) { setthreadname(name); }
