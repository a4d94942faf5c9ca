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

// The ISDN mode name of the board type (empty on this board: it is never "PRI(EU)").
#define ISDN_MODE_NAME_SIZE 10
extern char g_ISDN_MODE_NAME[ISDN_MODE_NAME_SIZE];
// The start-up reader of the maximum channel number (PRI(EU) boards only).
void MaxPort_Init(void);

// Modem ports (no command reaches them): 32 ports in four groups of eight, one key per group
// ("MODEM1".."MODEM4", eight '0'/'1' characters, the first for the group's port 0).
#define MODEM_GROUPS 4
#define MODEM_PORTS_PER_GROUP 8
extern u32 g_ulModemFlag; // bit n: port n is a modem port
// "modem": get, clear, ena NN, dis NN.
void uart_ModemSetting(PAR_ARGUMENTS* args);
// The group's eight bits (bit i port i of the group), each '1' printed; a missing key is
// written as eight '0' characters; 0 for a group outside 0..3.
u32 uart_GetModemInfo(i32 group);
// The four groups in one word, group 3 in the top byte.
u32 uart_GetModemInfoAll(void);
// Writes one character ('0' or '1') of a group's key and commits.
void uart_SetModemInfo(i32 group, i32 port, char c);
void uart_ClearModemInfo(void);

// A fixed list of the board's commands.
void uart_HelpFunc(void);
// "on" or "off": key "T1ENABLE" "YES" or "NO"; any other word: the bad-input text.
void mnt_TraceSystem(PAR_ARGUMENTS* args);

void fault_testA(void);
void fault_testB(void);
void fault_testC(void);

#endif
