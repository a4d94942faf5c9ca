#include "protocol/pt_thread.h"

#include "platform/board_thread.h"
#include "platform/eth_registry.h"

namespace {
constexpr size_t kStackBytes = 262144;
constexpr int kPriority = 8; // taken by the attributes; the default policy inherits the creator's
} // namespace

// The body names itself (ptThreadSetName) as its first step.
i32 ptThreadCreate(pthread_t* tid, void* (*body)(void*), void* arg)
{
    return brd_thread_create(tid, nullptr, kPriority, kStackBytes, body, arg);
}

// Registered with the board's thread registry, where the console's thread list reads it.
void ptThreadSetName(const char* name) { setthreadname(name); }
