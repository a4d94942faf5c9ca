// The power-supply monitor.
#include "management/mnt_psu.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "gateway/board_cmds.h"
#include "platform/comm.h"
#include "platform/eth_registry.h"
#include "platform/li_chan.h"
#include "platform/li_print.h"
#include "platform/msgq_count.h"
#include "platform/mt_print.h"

// Drives the power supply over the serial port as a polled state machine. Start and stop orders
// arrive through a counted control queue; a pass of mnt_PsuMonPass takes at most one of them and
// then acts on the pair ctrl and mon in PSU_MON_TASK. Received bytes go singly through
// mnt_PsuFrameByte, and a finished frame is checked for its MC number, compared with the last
// stored text and, when it differs, forwarded with Send_CabinetCheck_Msg. mnt_PsuInit has to run
// first, because it makes the queues and starts their counts.
i32 msgIdPsuCtrl = -1;
long msgTypePsuCtrl = 1;
i32 msgIdPsuEvt = -1;
long msgTypePsuEvt = 1;

namespace {

// The monitor looks in its control queue on every pass: the count lets an idle pass skip it.
MsgQueueCount g_psuCtrlCount;
MsgQueueCount g_psuEvtCount;

// One record into a counted queue without waiting: 0 queued.
int sendCounted(i32 qid, MsgQueueCount& count, long type, const u8* data, i32 length)
{
    // Both ways out follow sending() with exactly one of unsent() or sent(), so the count hears of
    // a dropped record as well as of a queued one.
    count.sending();
    if (li_QueueSend(qid, type, data, (u32)length, false) != 0) { // a full queue drops it
        count.unsent();
        return -1;
    }
    count.sent();
    return 0;
}

// One record from a counted queue without waiting: its length, 0 none.
i32 receiveCounted(i32 qid, MsgQueueCount& count, long type, u8* out, u32 size)
{
    if (!count.mayHold())
        return 0;
    i32 n = li_QueueReceive(qid, type, out, size);
    if (n > 0)
        count.taken();
    return n;
}

void sleepUs(long us)
{
    // nanosleep refuses a nanosecond part of a full second or more, hence the split: 2500000
    // becomes 2 s and 500000000 ns.
    struct timespec t = {us / 1000000L, (us % 1000000L) * 1000L};
    nanosleep(&t, nullptr);
}

// The MC number after "MC" at p: leading digits, -5 above 999.
i32 numberAfter(const char* p)
{
    i32 v = 0;
    for (p += 2; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (*p - '0');
        // Tested after each digit, so a long run of digits cannot overflow v. "MC042" gives 42,
        // "MC1000" gives -5 at its fourth digit, and "MC" with no digit behind it gives 0.
        if (v > 999)
            return -5;
    }
    return v;
}

} // namespace

i32 mnt_PsuInit(void)
{
    // Owner-only, as the console's queues: no other local process may start or stop the
    // monitor or post its events.
    msgIdPsuCtrl = li_MakeQueue(256);
    msgTypePsuCtrl = seed_genMsgType();
    msgIdPsuEvt = li_MakeQueue(2000);
    msgTypePsuEvt = seed_genMsgType();
    g_psuCtrlCount.start(msgIdPsuCtrl); // from what an earlier run left in them
    g_psuEvtCount.start(msgIdPsuEvt);
    return msgIdPsuCtrl < 0 ? -1 : 0;
}

i32 mnt_SendPsuCtrl(const u8* data, i32 length)
{
    if (!data || length < 1 || length > PSU_CTRL_MAX || msgIdPsuCtrl < 0)
        return 0;
    sendCounted(msgIdPsuCtrl, g_psuCtrlCount, msgTypePsuCtrl, data, length);
    return length;
}

i32 mnt_RecvPsuCtrl(u8* out) { return receiveCounted(msgIdPsuCtrl, g_psuCtrlCount, msgTypePsuCtrl, out, PSU_CTRL_MAX); }

i32 mnt_SendPsuEvt(const u8* data, i32 length)
{
    if (!data || length < 1 || length > PSU_EVT_MAX)
        return 0;
    return sendCounted(msgIdPsuEvt, g_psuEvtCount, msgTypePsuEvt, data, length) == 0 ? length : 0;
}

i32 mnt_RecvPsuEvt(u8* out) { return receiveCounted(msgIdPsuEvt, g_psuEvtCount, msgTypePsuEvt, out, PSU_EVT_RECV_MAX); }

void mnt_ControlUart(i32 on) { COMM_Uart_OnOff(0, on); }
i32 mnt_RecvPsuChar(u8* c) { return COMM_Get_PsuChar(c); }
void mnt_SendPsuMonACK(void) { COMM_Put_PsuChar(0x06); }
void mnt_SendPsuMonSTATUS(void) { COMM_Put_PsuChar(0x15); }

void mnt_SendPsuMonCOMMAND(const char* text, u32 pauseUs)
{
    // The pause follows each character of the text but not the bytes around it, so "setcn 042"
    // costs the calling thread nine pauses.
    COMM_Put_PsuChar(0x1A);
    for (const char* p = text; *p; p++) {
        COMM_Put_PsuChar((u8)*p);
        sleepUs((long)pauseUs);
    }
    COMM_Put_PsuChar(0x0D);
}

void mnt_ResetPsuMonMessage(PSU_MON_FRAME* f)
{
    f->state = 0;
    f->length = 0;
    f->text[0] = '\0';
}

// Accepts LF LF text LF LF CAN, one byte per call, with the position kept in f->state. The bytes
// LF LF A B LF LF CAN end in state 6 with the text "AB" and length 2. A byte that doesn't fit
// sends the frame back to state 0 and is itself used up, so a third leading LF loses the start.
i32 mnt_PsuFrameByte(PSU_MON_FRAME* f, u8 c)
{
    const u8 LF = 0x0A, CAN = 0x18;
    switch (f->state) {
    case 0:
    case 1:
        if (c == LF)
            f->state++;
        else
            mnt_ResetPsuMonMessage(f);
        break;
    case 2:
        if (c == LF || c == CAN) {
            mnt_ResetPsuMonMessage(f);
        } else {
            f->text[0] = (char)c;
            f->length = 1;
            f->state = 3;
        }
        break;
    case 3:
        if (c == LF) {
            f->state = 4;
        } else if (c == CAN) {
            mnt_ResetPsuMonMessage(f);
        } else if (f->length < PSU_TEXT_MAX) {
            f->text[f->length++] = (char)c;
        } else {
            // The byte is dropped but the frame goes on, so an overlong text can still complete,
            // cut to its first PSU_TEXT_MAX characters.
            mt_printf(" psu_mon> msg overflow!\n\r");
        }
        break;
    case 4:
        if (c == LF)
            f->state = 5;
        else
            mnt_ResetPsuMonMessage(f);
        break;
    case 5:
        if (c == CAN) {
            f->text[f->length] = '\0';
            f->state = 6;
        } else {
            mnt_ResetPsuMonMessage(f);
        }
        break;
    default:
        // A finished frame lands here on the next byte, which is lost; callers therefore reset the
        // frame as soon as they have used it.
        mnt_ResetPsuMonMessage(f);
        break;
    }
    return f->state;
}

i32 mnt_RecvPsuMonMessage(PSU_MON_FRAME* f)
{
    u8 c;
    // With no byte waiting the frame keeps its state, so a half-received text survives from pass
    // to pass.
    if (mnt_RecvPsuChar(&c) != 1)
        return 0;
    return mnt_PsuFrameByte(f, c);
}

i32 mnt_CheckPsuMcNum(const char* text, i32 length)
{
    // The terminating NUL must stand exactly at length; a NUL received inside the text fails here,
    // before the string searches could stop short at it.
    if (!text || length < 0 || (i32)strnlen(text, (size_t)length + 1) != length)
        return -1;
    const char* b1 = strchr(text, ' ');
    const char* mc = strstr(text, "MC");
    if (b1) {
        const char* b2 = strchr(b1 + 1, ' ');
        if (!b2)
            return -2;
        if (b2 - b1 - 1 > 20)
            return -3;
        // An "MC" between the first two blanks belongs to that word and is passed over: in "PSU
        // AMC1 MC042" the match inside "AMC1" is skipped and the result is 42.
        if (mc && mc > b1 && mc < b2)
            mc = strstr(mc + 2, "MC");
    }
    if (!mc)
        return -4;
    return numberAfter(mc);
}

i32 mnt_UpdatePsuMonDb(PSU_MON_DB* db, const char* text, i32 length)
{
    i32 r = mnt_CheckPsuMcNum(text, length);
    if (r < 0)
        return r;
    if (length < 8)
        return -6;
    if (length > PSU_TEXT_MAX)
        return -1;
    // The stored text changes only after all checks have passed, so a bad frame in between does
    // not make the next repeat look new.
    if (db->length == length && memcmp(db->text, text, (size_t)length) == 0)
        return 0;
    memcpy(db->text, text, (size_t)length);
    db->text[length] = '\0';
    db->length = length;
    return length;
}

void mnt_ResetPsuMonDb(PSU_MON_DB* db)
{
    db->length = 0;
    db->text[0] = '\0';
}

void mnt_PsuMonPass(PSU_MON_TASK* t)
{
    u8 bytes[PSU_CTRL_MAX];
    i32 n = mnt_RecvPsuCtrl(bytes);
    if (n > 0) {
        PSU_CTRL_MSG msg = PSU_CtrlRead(bytes, n);
        mt_printf(" psu_mon> ctrl-message: %02x\n\r", msg.order);
        if (msg.order == PSU_CTRL_STOP) {
            mnt_ControlUart(1);
            t->ctrl = 0;
        } else if (msg.order == PSU_CTRL_START) {
            mnt_ControlUart(0);
            if (msg.length == 1) {
                t->ctrl = 3;
            } else if (msg.length >= 4 && msg.form == PSU_CTRL_FORM_NUMBER) {
                u16 mc = msg.mcNumber;
                if (mc == 0xFFFF) {
                    t->ctrl = 3; // no number to program
                } else if (mc > 999) {
                    // The supply reports three digits only: such a number could never be
                    // confirmed, so it is not programmed and the port goes back.
                    mt_printf(" psu_mon> mc(%u) out of range (0 ~ 999), not set\n\r", (unsigned)mc);
                    mnt_ControlUart(1);
                    t->ctrl = 0;
                } else {
                    t->mc = mc;
                    // Three digits with leading zeros: 42 becomes "setcn 042". The range check
                    // above keeps the number from growing wider.
                    snprintf(t->txPsuCommand, sizeof t->txPsuCommand, "setcn %03d", mc);
                    t->ctrl = 1;
                }
            }
        }
    }
    if (t->ctrl == 0 && t->mon == 0) {
        sleepUs(5000);
        return;
    }
    // ctrl is what was ordered and mon what is running. Forgetting the stored text here makes the
    // first text after a restart count as changed.
    if (t->ctrl == 0 && t->mon == 3) {
        t->mon = 0;
        mnt_ResetPsuMonMessage(&t->rxPsuMon);
        mnt_ResetPsuMonDb(&t->dbPsuMon);
        mt_printf(" psu_mon> stop monitoring...\n\r");
        return;
    }
    if (t->ctrl == 3 && t->mon == 0) {
        t->mon = 3;
        mnt_ResetPsuMonMessage(&t->rxPsuMon);
        mnt_ResetPsuMonDb(&t->dbPsuMon);
        mnt_SendPsuMonSTATUS();
        mt_printf(" psu_mon> start monitoring...\n\r");
    } else if (t->ctrl == 1 && t->mon == 0) {
        mt_printf(" psu_mon> command: %s\n\r", t->txPsuCommand);
        mnt_SendPsuMonCOMMAND(t->txPsuCommand, 1);
        mnt_SendPsuMonSTATUS();
        t->ctrl = 2;
        // The wait for an answer starts from zero with each command sent, repeats included.
        t->polls = 0;
    } else if (t->ctrl == 2 && t->mon == 0) {
        if (mnt_RecvPsuMonMessage(&t->rxPsuMon) == 6) {
            mnt_SendPsuMonACK();
            if (mnt_CheckPsuMcNum(t->rxPsuMon.text, t->rxPsuMon.length) == (i32)t->mc) {
                mt_printf(" psu_mon> set of mc(%d) is ok!, start monitoring...\n\r", t->mc);
                // mon is still 0, so the next pass goes through the start branch above, which
                // clears the buffers and asks for the status.
                t->ctrl = 3;
            } else {
                mt_printf(" psu_mon> set of mc(%d) is fail!, set again...\n\r", t->mc);
                t->ctrl = 1;
            }
            mnt_ResetPsuMonMessage(&t->rxPsuMon);
            return;
        }
        // About a second at 1 ms a poll. Going back to 1 sends the whole command again, without a
        // limit on the tries; a stop order ends them.
        if (++t->polls >= 1000) {
            mt_printf(" psu_mon> set of mc(%d), no response!, set again...\n\r", t->mc);
            t->ctrl = 1;
        }
        sleepUs(1000);
        return;
    }
    if (mnt_RecvPsuMonMessage(&t->rxPsuMon) == 6) {
        i32 r = mnt_UpdatePsuMonDb(&t->dbPsuMon, t->rxPsuMon.text, t->rxPsuMon.length);
        t->rxPsuMon.length = r;
        if (r < 0) {
            mt_printf(" psu_mon> decoding-error:%d\n\r", r);
        } else if (r > 0) {
            char buf[256];
            // r is at most PSU_TEXT_MAX here, so the zero fill leaves buf terminated and the
            // length fits the u8 of the message.
            memset(buf, 0, sizeof buf);
            memcpy(buf, t->dbPsuMon.text, (size_t)r);
            mt_printf(" psu_mon> rcv_msg:%s[eol]\n\r", buf);
            mnt_SendPsuMonACK();
            Send_CabinetCheck_Msg((u8)r, reinterpret_cast<const u8*>(buf));
        }
        mnt_ResetPsuMonMessage(&t->rxPsuMon);
    }
    sleepUs(1000);
}

void* PsuMon_Task(void*)
{
    setthreadname("PsuMon_Task");
    // Static, so the state outlives each pass; a second thread running this function would share
    // it.
    static PSU_MON_TASK task;
    for (;;)
        mnt_PsuMonPass(&task);
    return nullptr;
}
