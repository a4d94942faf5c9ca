// The maintenance console: one thread (Maint_Task) that owns input channel 0 and prints on
// print channel 0, wherever those are bound (the serial port, or a remote TCP line). It
// greets, asks for the console password and runs the command loop MNT_Main, which hands each
// line to the command table and then to the keyword chain.
#ifndef VEXA_MANAGEMENT_MNT_TASK_H
#define VEXA_MANAGEMENT_MNT_TASK_H

#include <atomic>
#include <string>

#include "management/mnt_edit.h"
#include "platform/board_state.h"
#include "platform/types.h"

#define MNT_PROMPT "\n\rmain> "
#define MNT_LOGIN_TIMEOUT 6000 // 10 ms units
#define MNT_BAD_INPUT "\a\a\t Bad input!\n\r"

extern PAR_CONTEXT k_stack;
extern std::atomic<i32> user_in_maintenance;
extern i32 hist_cmd; // a recalled line waits in the record
extern const char g_ascVersion[];
extern const char g_ascLastUpdateTime[];
extern const char g_ascLastUpdateDate[];

i32 MNT_Initialize(void);
void* Maint_Task(void* arg);
// 3 "x"/"exit", -4 line error, -5 60 s without a key.
i32 MNT_Main(PAR_ARGUMENTS* args);
i32 mnt_setInMaintenance(const char* name, i32 on);
i32 mnt_getInMaintenance(void);

void mnt_DisplayGreetingPassword(void);
void mnt_DisplayGreetingMain(PAR_ARGUMENTS* args);
void mnt_ShellProc(PAR_ARGUMENTS* args);
// The shell command line of "sys": the words after it joined with blanks; "sys ping ..."
// becomes "ping -c 3" and the last word, quoted.
std::string mnt_ShellCommand(const PAR_ARGUMENTS* args);
void mnt_ProcRelaySrtp(PAR_ARGUMENTS* args);
void mnt_exitProc(PAR_ARGUMENTS* args);
void mnt_DumpPrint(const char* text, i32 length);

// The keyword chain of the command loop, for a first word that is no command.
void mnt_KeywordChain(PAR_ARGUMENTS* args);
// Joins words from..argc-1 into out (256 bytes): each followed by a blank (blanks) or run
// together; a word that does not fit in full ends the joining. The length.
i32 mnt_JoinWords(const PAR_ARGUMENTS* args, i32 from, bool blanks, char* out);

// Line of the serial-specific commands (the board's debug keywords); 0 when not known.
i32 Set_Serial_Specific(const char* text, u8 length);

// The login banner and the password prompt.
void uart_InitDisplay(void);

// A second menu (nothing calls it): prompt "\n\rmain:> ", lines without time-out; "x" leaves
// with 3, any other line with words gets the bad-input text; -4 when the input closes.
#define ENV_PROMPT "\n\rmain:> "
i32 ENV_Main(PAR_ARGUMENTS* args);
// The characters (at most 3) of one part of a dotted address before a '.', a blank or the end.
i32 mnt_GetAIpLength(const char* text);
// 12 hexadecimal digits (and nothing more) into 6 bytes: 1; else 0 and mac unchanged.
i32 mnt_ConvertMacAddress(const char* text, u8* mac);
void mnt_TraceSet(PAR_ARGUMENTS* args);
void* mnt_malloc(u32 size);
void mnt_free(void* p);

#endif
