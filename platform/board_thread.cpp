/*
 * Starts threads by handing body, argument and name over in a heap record, which the new thread
 * frees itself.
 */
#include "platform/board_thread.h"

#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include "platform/eth_registry.h"

namespace {

struct Start {
    void* (*body)(void*);
    void* arg;
    char* name;
};

void* run(void* p)
{
    // Copied to the stack so that the record is freed before body runs, however long that takes.
    Start s = *static_cast<Start*>(p);
    free(p);
    if (s.name) {
        setthreadname(s.name);
        free(s.name);
    }
    return s.body(s.arg);
}

} // namespace

i32 brd_thread_create(pthread_t* tid, const char* name, int priority, size_t stackBytes, void* (*body)(void*),
                      void* arg)
{
    if (tid == nullptr || body == nullptr)
        return -1;
    Start* s = static_cast<Start*>(calloc(1, sizeof(Start)));
    if (s == nullptr)
        return -1;
    s->body = body;
    s->arg = arg;
    if (name != nullptr && (s->name = strdup(name)) == nullptr) {
        free(s);
        return -1;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    struct sched_param sp;
    pthread_attr_getschedparam(&attr, &sp);
    sp.sched_priority = priority;
    pthread_attr_setschedparam(&attr, &sp);
    // Zero keeps the default stack size.
    if (stackBytes != 0)
        pthread_attr_setstacksize(&attr, stackBytes);
    int rc = pthread_create(tid, &attr, run, s);
    pthread_attr_destroy(&attr);
    // run never started, so record and name still belong to this function; free accepts a null
    // name.
    if (rc != 0) {
        free(s->name);
        free(s);
        return -1;
    }
    return 0;
}
