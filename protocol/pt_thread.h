// Threads of the packet protocol: priority parameter 8 on the default policy, 256 KiB stacks,
// each registered under its name.
#ifndef VEXA_PROTOCOL_PT_THREAD_H
#define VEXA_PROTOCOL_PT_THREAD_H

#include <pthread.h>

#include "platform/types.h"

i32 ptThreadCreate(pthread_t* tid, void* (*body)(void*), void* arg);
void ptThreadSetName(const char* name);

#endif
