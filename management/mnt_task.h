// The maintenance console's state as the rest of the program sees it: g_InMntMode and
// mnt_IsLogState live with the board's shared state.
#ifndef VEXA_MANAGEMENT_MNT_TASK_H
#define VEXA_MANAGEMENT_MNT_TASK_H

#include "platform/board_state.h"

#endif
