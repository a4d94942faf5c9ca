// Shell commands and kernel settings of the board. On the real board gwapp is root on its own
// machine; on the simulated board (a board root is set) a shell command runs confined: in
// the board's network and IPC namespaces (those of gwapp) plus its own mount and PID
// namespaces, with the host's file system read-only and the board root writable and as the
// working directory.
#ifndef VEXA_PLATFORM_BOARD_SHELL_H
#define VEXA_PLATFORM_BOARD_SHELL_H

// Runs a command line through /bin/sh and waits for it. Its output goes to the program's
// standard output. The shell's exit status, or -1 when it could not be run.
int brd_shell_run(const char* command);

// Raises the kernel's limit of message queues (msgmni of the IPC namespace the program runs
// in) to at least n; never lowers it. 0, or -1 when it could not be read or written.
int brd_raise_msgmni(int n);

#endif
