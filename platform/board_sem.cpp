/*
 * Turns a null semaphore into EINVAL here, before the C library would dereference it, and reduces
 * other results to 0 or -1.
 */
#include "platform/board_sem.h"

#include <cerrno>

i32 brd_sem_init(sem_t* sem, int shared, u32 value)
{
    if (sem == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // sem_init refuses a value above SEM_VALUE_MAX itself (EINVAL)
    return sem_init(sem, shared, value) == 0 ? 0 : -1;
}

i32 brd_sem_destroy(sem_t* sem)
{
    if (sem == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return sem_destroy(sem) == 0 ? 0 : -1;
}
