// Maintenance console state.
#include "management/mnt_task.h"

volatile i32 g_InMntMode = 0;

i32 mnt_IsLogState(void) { return g_InMntMode; }
