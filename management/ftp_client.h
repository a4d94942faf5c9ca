// FTP client of an upgrade order: logs in to the server, fetches the merged firmware file
// named by the model code over an active (PORT) or passive (PASV) data connection, installs
// it and reports the outcome with "QUIT TRUE" or "QUIT FALSE", then restarts the board.
#ifndef VEXA_MANAGEMENT_FTP_CLIENT_H
#define VEXA_MANAGEMENT_FTP_CLIENT_H

#include "platform/types.h"

#define FTP_SERVER_PORT 21
#define FTP_CONTROL_PORT 6790
#define FTP_DATA_PORT 6789
#define FTP_BUFFER_SIZE 0x12000u

// Starts _FtpClientThread; 1.
i32 FTPClientStart();
// One upgrade run (argument ignored): ends by restarting the board, or returns at once
// when another download runs.
void* _FtpClientThread(void* arg);

// One attempt against the server (dotted address), passive or active: 1 when the file was
// installed. The thread's building block; tools and tests call it directly.
u8 FTP_RunAttempt(const char* server, u8 passive);

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": address and port in network order.
u8 _FTPGetDataServInfo(const char* reply, u32* address, u16* port);

// The time in 10 ms units (monotonic), and whether units of it have passed since start
// (1: yes), right across the 32-bit wrap.
void _SetCurrnetTime(u32* out);
u8 _CheckTimeOut(u32 start, u32 units);
// Sets the client record's server (dotted address; one that is not an address gives the
// address 0, which no attempt connects to).
void _FTPSetServerAddr(const char* address, u16 port);
// The board's own address (host order) and MAC address; 1.
u8 _FTPGetIPAddress(u32* out);
u8 _FTPGetMACAddress(u8* out);
// Accepts the active-mode data connection on the listening socket: non-blocking, a 16000-byte
// receive buffer, no longer pending; 1, or 0 when there was none.
u8 _FTPCliDataSocketAccept();

// Result of the last attempt, for tests: the QUIT argument sent ("" when none).
extern char g_szFtpQuitSent[8];

#endif
