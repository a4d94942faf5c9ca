// The one way the program starts a thread: with its name in the board's thread registry
// (where the console's thread list reads it), a priority parameter and a stack size.
#ifndef VEXA_PLATFORM_BOARD_THREAD_H
#define VEXA_PLATFORM_BOARD_THREAD_H

#include <pthread.h>
#include <stddef.h>

#include "platform/types.h"

// Starts body(arg) on a new thread; *tid gets its id. name (copied; null: the body names
// itself) is registered on the new thread before body runs. priority is the scheduling
// parameter of the attributes (the default policy inherits the creator's, as on the board);
// stackBytes 0 keeps the default stack. 0, or -1 when the thread could not be started.
i32 brd_thread_create(pthread_t* tid, const char* name, int priority, size_t stackBytes, void* (*body)(void*),
                      void* arg);

#endif
