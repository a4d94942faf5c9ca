// Unnamed counting semaphores of the program: set up and retired here, so that the board's
// semaphore layer is reached in one place (waits and posts are the plain sem_wait and
// sem_post on the same record).
#ifndef VEXA_PLATFORM_BOARD_SEM_H
#define VEXA_PLATFORM_BOARD_SEM_H

#include <semaphore.h>

#include "platform/types.h"

// Sets up *sem with the initial value; shared non-zero: shared between processes. 0, or -1
// with errno (EINVAL: no record, or a value above SEM_VALUE_MAX).
i32 brd_sem_init(sem_t* sem, int shared, u32 value);
// Retires *sem; no thread may wait on it. 0, or -1 with errno (EINVAL: no record).
i32 brd_sem_destroy(sem_t* sem);

#endif
