/*
 * Hands every caller the same recursive mutex, created on the first call.
 */
#include "isdn/isdn_lock.h"

std::recursive_mutex& L3_Lock()
{
    static std::recursive_mutex lock;
    return lock;
}
