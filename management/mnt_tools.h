// The console's tools: register-window display and write, the PHY registers, the thread
// list, ICMP echo, the web password reset and the command history.
#ifndef VEXA_MANAGEMENT_MNT_TOOLS_H
#define VEXA_MANAGEMENT_MNT_TOOLS_H

#include "management/mnt_edit.h"
#include "platform/types.h"

void mnt_KstackProc(PAR_ARGUMENTS* args);
void mnt_ClearWebPw(PAR_ARGUMENTS* args);
void mnt_MemoryDump_(PAR_ARGUMENTS* args);
void mnt_MemorySet(PAR_ARGUMENTS* args);
void mnt_ProcPhyReg(PAR_ARGUMENTS* args);
void mnt_ProcTrace(PAR_ARGUMENTS* args);
void mnt_Ping(PAR_ARGUMENTS* args);

i32 bt_tolower(i32 c);
u32 bt_hexatoi(const char* text);

#endif
