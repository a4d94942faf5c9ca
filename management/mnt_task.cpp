// Maintenance console state (g_InMntMode, mnt_IsLogState: platform/board_state.cpp).
#include "management/mnt_task.h"
