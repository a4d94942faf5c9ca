// The maintenance console's board commands: versions, board issue, network display, trace
// switches, fault log, reset history and restart, factory network defaults, the maximum
// channel number, thread priorities and the fault-recording test. Each handler runs in the
// maintenance thread and prints on print channel 0.
#ifndef VEXA_MANAGEMENT_MNT_MAINT_H
#define VEXA_MANAGEMENT_MNT_MAINT_H

#include "management/mnt_edit.h"
#include "platform/types.h"

void uart_Print_Version(PAR_ARGUMENTS* args);
void uart_Print_BDIssue(PAR_ARGUMENTS* args = nullptr);
void uart_Print_MSPVersion(void);
void uart_Print_KernelVersion(void);
void mnt_networkResource(PAR_ARGUMENTS* args);
void uart_NRDisplay(void);
void uart_TraceSetting(PAR_ARGUMENTS* args);
void uart_ISDN_TraceOption(void);
void mnt_ResetSystem(PAR_ARGUMENTS* args);
void mnt_ResetFunc(PAR_ARGUMENTS* args);
void uart_FactorySetting(PAR_ARGUMENTS* args);
void mnt_SetMaxChannelNum(PAR_ARGUMENTS* args);
void mnt_ProcessPriority(PAR_ARGUMENTS* args);
void mnt_ResetTest(PAR_ARGUMENTS* args);

// 1 and the value (cut to 8 bits) when every character is a digit (empty: 1 and 0); else 0
// and value unchanged.
u32 ConvertAsciiNumToDec(const char* text, u8* value);

// Waits for one key of the console input: the key, or -1 when the input closed.
i32 mnt_WaitKey(void);

// The kernel version text after its first word (searched in the first 20 characters).
const char* mnt_KernelVersionRest(const char* version, char work[64]);

void fault_testA(void);
void fault_testB(void);
void fault_testC(void);

#endif
