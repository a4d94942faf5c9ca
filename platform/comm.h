// Console lines: one character interface over the serial port and the remote-maintenance
// TCP connections, addressed by a small line number.
//
//   line 0     the serial port /dev/ttyS0 (devSDC_0)
//   line 1     a second serial port that is never opened (devSDC_1)
//   lines 2-6  line interfaces installed at run time (entry line - 2 of g_pLineFunc)
//   any other  no line
//
// The serial port is shared with the power-supply monitor, which switches the console off
// (COMM_Uart_OnOff) and talks through COMM_Get_PsuChar / COMM_Put_PsuChar, which ignore it.
#ifndef VEXA_PLATFORM_COMM_H
#define VEXA_PLATFORM_COMM_H

#include <pthread.h>
#include <termios.h>

#include <atomic>

#include "platform/types.h"

typedef int COMM_LINE_ID;

#define COMM_LINE_SERIAL0 0
#define COMM_LINE_SERIAL1 1
#define COMM_LINE_IF_FIRST 2
#define COMM_LINE_IF_LAST 6
#define COMM_LINE_IF_COUNT 5

#define COMM_ERR_NO_LINE (-51) // COMM_Put_Char and the settings queries: no such line
#define COMM_ERR_NO_FREE (-3)  // COMM_Get_Line_Free: all five line interfaces taken

// Serial record flags.
#define COMM_SDC_PEEKED 0x01 // a character read ahead by the input test is held
#define COMM_SDC_OFF 0x02    // console off: console operations read nothing, drop output
#define COMM_SDC_QUIET 0x04  // just seen with nothing waiting: the next input test need not ask

struct COMM_SERIAL_DEV {
    // Read by writers without the lock: the port opens once, before the console is used.
    std::atomic<i32> descriptor{-1}; // -1 while the port is not open
    std::atomic<u32> opened{0};      // counts the opens: a watcher sees a port opened again
    // recursive; guards the peek and the read as one step
    pthread_mutex_t lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    std::atomic<u8> flags{0}; // COMM_SDC_*; changed under the lock, tested without it
    u8 peeked = 0;
    struct termios saved = {};       // settings as found at start
    struct termios working = {};     // settings in use; the input test switches VMIN 0 <-> 1
    std::atomic<u8> writeStalled{0}; // the last write timed out: drop further output at once
    u8 afterCR = 0;                  // the last character read was CR (under the lock)
};

struct COMM_LINE_IF;

typedef int (*COMM_RECV_CHAR)(u8* c, void* data);
typedef int (*COMM_SEND_CHAR)(u8 c, void* data);
typedef int (*COMM_RECV_PACKET)(u8* buf, u32 n, void* data, COMM_LINE_IF* self);
typedef int (*COMM_SEND_PACKET)(const u8* buf, u32 n, void* data, COMM_LINE_IF* self);
typedef int (*COMM_CHECK_RX)(void* data, COMM_LINE_IF* self);
typedef int (*COMM_CLOSE)(void* data, COMM_LINE_IF* self);

struct COMM_LINE_IF {
    COMM_RECV_CHAR recv_char;
    COMM_SEND_CHAR send_char;
    COMM_RECV_PACKET recv_packet;
    COMM_SEND_PACKET send_packet;
    COMM_CHECK_RX check_rx_bytes;
    COMM_CLOSE close;
    void* data;   // heap copy of the caller's user data
    u8 txStalled; // send_packet's last wait for room timed out (TCP lines)
    u8 afterCR;   // the last character read was CR (under the line's lock)
};

extern COMM_SERIAL_DEV devSDC_0;
extern COMM_SERIAL_DEV devSDC_1;
extern COMM_LINE_IF* g_pLineFunc[COMM_LINE_IF_COUNT];

// Opens /dev/ttyS0 (board path) with the console's terminal settings, creates the locks and
// empties the line table. Returns 0, also when the port does not open (line 0 then reads
// nothing and drops what it writes).
int COMM_Initialize(int unused = 0);

void COMM_Uart_OnOff(int port, int on);
int COMM_Get_PsuChar(u8* c);
int COMM_Put_PsuChar(u8 c);

// One character of a console line without waiting. A line end is CR, LF, or CR followed by
// LF or NUL (terminals and nc send CR LF, telnet CR LF or CR NUL): the LF or NUL right after
// a CR is never handed out, so every reader sees one key per line end. The mark belongs to
// the line (a new line interface starts without it), so nothing is joined across lines.
int COMM_Get_Char(COMM_LINE_ID line, u8* c);
int COMM_Put_Char(COMM_LINE_ID line, u8 c);
int COMM_Put_String(COMM_LINE_ID line, const u8* buf, u32 n);
int COMM_Recv_Bytes(COMM_LINE_ID line);
// The descriptor a serial line reads from (to watch it in a poll), -1 for another line or a
// port not open.
int COMM_Line_Descriptor(COMM_LINE_ID line);
// How often the serial line's port has been opened (0 for another line): a watcher that
// keeps the descriptor registered somewhere sees from it that the same number now stands
// for a port opened again.
u32 COMM_Line_Opened(COMM_LINE_ID line);
// A caller that has just seen nothing waiting on a serial line's descriptor marks it quiet
// (on 1): its next input test takes that answer instead of asking the port again. On 0 the
// mark is dropped.
void COMM_Line_Quiet(COMM_LINE_ID line, int on);

COMM_LINE_IF* COMM_Open_Line_IF(COMM_LINE_ID line, COMM_RECV_CHAR recv_char, COMM_SEND_CHAR send_char,
                                COMM_RECV_PACKET recv_packet, COMM_SEND_PACKET send_packet,
                                COMM_CHECK_RX check_rx_bytes, COMM_CLOSE close_fn, const void* data, int dataLen);
void COMM_Close_Line_IF(COMM_LINE_ID line);
int COMM_Get_Line_Free(void);

// Line operations without callers in the program, kept for the console's completeness.
int COMM_Get_Char_Echo(COMM_LINE_ID line, u8* c, int crlf);
int COMM_Get_String(COMM_LINE_ID line, u8* buf, u32 n);
int COMM_printf(COMM_LINE_ID line, const char* format, ...) __attribute__((format(printf, 2, 3)));
int COMM_Reset_Receiver(COMM_LINE_ID line);
int COMM_Get_Baud_Rate(COMM_LINE_ID line);
int COMM_Set_Baud_Rate(COMM_LINE_ID line, int rate);
int COMM_Get_Parity(COMM_LINE_ID line);
int COMM_Get_Data_Bits(COMM_LINE_ID line);
int COMM_Get_Stop_Bits(COMM_LINE_ID line);
int COMM_Get_Flow_Control(COMM_LINE_ID line);
int COMM_Reset_Line_IF(COMM_LINE_ID line);

// TCP line functions: data points to the socket descriptor (an i32).
//   ETHER_Recv_Char       1 got one, 0 nothing waiting, -1 error or peer closed
//   ETHER_Check_Rx_Bytes  1 data waiting, 0 nothing, -1 peer closed or socket failed
// A peer that closed its end is a dead line, so that remote maintenance frees it.
int ETHER_Recv_Char(u8* c, void* data);
int ETHER_Send_Char(u8 c, void* data);
int ETHER_Recv_Packet(u8* buf, u32 n, void* data, COMM_LINE_IF* self);
int ETHER_Send_Packet(const u8* buf, u32 n, void* data, COMM_LINE_IF* self);
int ETHER_Check_Rx_Bytes(void* data, COMM_LINE_IF* self);
int ETHER_Close(void* data, COMM_LINE_IF* self);

// The console's terminal settings (as written by COMM_Initialize), for checks.
void comm_console_termios(struct termios* t);

#endif
