// The maintenance console's state as the rest of the program sees it.
#ifndef VEXA_MANAGEMENT_MNT_TASK_H
#define VEXA_MANAGEMENT_MNT_TASK_H

#include "platform/types.h"

// 1 from the key that wakes the console until it is back at its idle state, else 0.
// A single word written by the maintenance thread and read by others without a lock.
extern volatile i32 g_InMntMode;

// g_InMntMode; lm_printf stays silent while this is non-zero.
i32 mnt_IsLogState(void);

#endif
