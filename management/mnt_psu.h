// The power-supply monitor: on the main board's request it takes the serial port from the
// console, programs the cabinet (MC) number into the power supply and forwards every changed
// status text of the supply to the main board.
#ifndef VEXA_MANAGEMENT_MNT_PSU_H
#define VEXA_MANAGEMENT_MNT_PSU_H

#include "gateway/gw_mgmt_upcalls.h"
#include "platform/types.h"

#define PSU_TEXT_MAX 100
#define PSU_CTRL_MAX PSU_CTRL_BYTES_MAX
#define PSU_EVT_MAX 100      // bytes of one PSU event sent
#define PSU_EVT_RECV_MAX 108 // bytes one receive takes

struct PSU_MON_FRAME {
    i32 state; // 0..6, 6 a complete frame
    i32 length;
    char text[PSU_TEXT_MAX + 1];
};

struct PSU_MON_DB {
    i32 length;
    char text[PSU_TEXT_MAX + 1];
};

// The monitor's control queue and the PSU event queue, with their message types.
extern i32 msgIdPsuCtrl;
extern long msgTypePsuCtrl;
extern i32 msgIdPsuEvt;
extern long msgTypePsuEvt;

// Creates the control queue (256 bytes) and the event queue (2000 bytes); 0, or -1 when the
// control queue cannot be made.
i32 mnt_PsuInit(void);
// Queues a control message of 1..24 bytes without waiting; `length` (0 when refused).
i32 mnt_SendPsuCtrl(const u8* data, i32 length);
// One control message without waiting: its length, 0 none.
i32 mnt_RecvPsuCtrl(u8* out);

// The PSU event queue, which nothing in the system reads or writes yet: a send of 1..100
// bytes without waiting (the length queued; 0 for another length or a full queue), a
// receive without waiting into out (PSU_EVT_RECV_MAX bytes; the length, 0 none).
i32 mnt_SendPsuEvt(const u8* data, i32 length);
i32 mnt_RecvPsuEvt(u8* out);

void mnt_ControlUart(i32 on);
i32 mnt_RecvPsuChar(u8* c);
void mnt_SendPsuMonACK(void);
void mnt_SendPsuMonSTATUS(void);
void mnt_SendPsuMonCOMMAND(const char* text, u32 pauseUs);

// Feeds one byte (got: whether there was one); the frame's state after it, 0 when none.
i32 mnt_PsuFrameByte(PSU_MON_FRAME* f, u8 c);
i32 mnt_RecvPsuMonMessage(PSU_MON_FRAME* f);
void mnt_ResetPsuMonMessage(PSU_MON_FRAME* f);

// The MC number of a status text (0..999), or -1 NUL inside, -2 one blank only, -3 the
// blank-enclosed part longer than 20, -4 no "MC", -5 number above 999.
i32 mnt_CheckPsuMcNum(const char* text, i32 length);
// The rules above and -6 for a text shorter than 8; 0 the same text as stored; else stores
// it and returns its length.
i32 mnt_UpdatePsuMonDb(PSU_MON_DB* db, const char* text, i32 length);
void mnt_ResetPsuMonDb(PSU_MON_DB* db);

// One pass of the monitor (the thread runs it for ever); exposed for the tests.
struct PSU_MON_TASK {
    i32 ctrl = 0, mon = 0, polls = 0;
    u16 mc = 0;
    char txPsuCommand[32] = {0}; // "setcn %03d" with the MC number
    PSU_MON_FRAME rxPsuMon{};
    PSU_MON_DB dbPsuMon{};
};
void mnt_PsuMonPass(PSU_MON_TASK* t);
void* PsuMon_Task(void*);

#endif
