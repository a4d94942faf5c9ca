// Running commands for the board: the console's shell commands and the firmware's script
// and archive members. On the real board they simply run; with a board root (simboard)
// they run confined to the simulated board: in the caller's network and IPC namespaces
// (the board's, which gwapp already lives in) plus a mount and a PID namespace of their
// own, with the host's file system read-only, the board root writable and the working
// directory. So nothing the board runs can change the host.
#ifndef VEXA_PLATFORM_BOARD_RUN_H
#define VEXA_PLATFORM_BOARD_RUN_H

#include "platform/types.h"

// Receives the command's standard output and error as they come (n > 0).
typedef void (*BrdRunOutput)(void* ctx, const char* text, u32 n);

// Runs "/bin/sh -c command" and waits for it. out NULL: the output goes to the program's
// own standard output, as system() would; otherwise it is handed to out in pieces.
// Returns the wait status (as system() does), or -1 when the command could not be started
// (no command, fork failure, confinement refused).
i32 brd_run_shell(const char* command, BrdRunOutput out, void* ctx);

// Runs fn(arg) confined as above in a child process of this one and waits for it; the
// result is fn's return value (0..255), or -1 when the child could not be started, could
// not be confined or did not end normally. What fn writes to its standard output goes to
// out as for brd_run_shell. fn runs after a fork of a threaded program: it may use plain
// system calls and the heap, nothing that another thread may hold locked (no console
// prints: it writes its messages to standard output instead).
i32 brd_run_confined_fn(int (*fn)(void*), void* arg, BrdRunOutput out, void* ctx);

// Raises the kernel's limit of message queues (msgmni of the IPC namespace the program runs
// in) to at least n; never lowers it. 0, or -1 when it could not be read or written.
int brd_raise_msgmni(int n);

#endif
