/*
 * Carries PPP frames between the ports and the line devices using device reads and writes.
 * Outbound, a first part is kept per line until the last part arrives; both are joined in a
 * transmit slot, given a two-byte length and written to the driver. Inbound, each line is polled
 * for one frame, which goes up behind a flag byte and is split when it reaches 800 bytes. The kept
 * part belongs to the line, so the two channels of a line share it and must not interleave their
 * parts.
 */
#include "isdn/bchhdlc.h"

#include <cerrno>
#include <cstring>

#include "isdn/isdn_ports.h"
#include "isdn/isdn_upcalls.h"
#include "isdn/peb_task.h"
#include "platform/mt_print.h"

// Holds a first part; bch_tmp_len counts only while bch_tmp_flag is set.
u8 bch_data_buffer[ISDN_MAX_LINES][BCH_FRAME_MAX];
u32 bch_tmp_len[ISDN_MAX_LINES];
u32 bch_tmp_flag[ISDN_MAX_LINES];
DEV_BCH_buf T_L1_BCH_tx_buf[ISDN_MAX_LINES][BCH_TX_SLOTS];
u8 BchQFront[ISDN_MAX_LINES];
u8 BchQRear[ISDN_MAX_LINES];
// Each event is a flag byte plus data: at most 1 + 800 bytes in buf_1 and 1 + 704 in buf_2.
u8 buf_1[BCH_FRAME_MAX];
u8 buf_2[BCH_FRAME_MAX];

// Line-chip registers of the B-channel HDLC controller.
#define REG_MASK 0x60
#define REG_MASKB 0x70
#define REG_CMDRB 0x71 // STARB when read
#define REG_EXM 0x73
#define REG_BSEL 0x51
#define REG_BOFF 0x57
#define REG_XFIFOB 0x7A
#define STARB_XFW 0x40

#define SLOT_FREE 0xFE

static bool LineOf(u8 channel, u8* line)
{
    if (channel >= MAX_BCH_NUM || channel / 2 >= 4)
        return false;
    *line = static_cast<u8>(channel / 2);
    return true;
}

// ---- chip set-up ----------------------------------------------------------------------------

void BCH_InitBCHTxBuffer(u8 line)
{
    if (line >= 4)
        return;
    BchQFront[line] = 0;
    BchQRear[line] = 0;
    for (DEV_BCH_buf& slot : T_L1_BCH_tx_buf[line]) {
        slot.status = SLOT_FREE;
        slot.addr = 0;
    }
}

void BCH_InitExMode(u8 line, u8 channel)
{
    PEB_task_write(REG_CMDRB, 0x80, line);
    PEB_task_write(REG_CMDRB, 0x41, line);
    PEB_task_write(REG_EXM, 0xD1, line);
    PEB_task_write(REG_BSEL, (channel & 1) ? 0x10 : 0x08, line);
}

void BCH_InitBchInterrupt(u8 line)
{
    PEB_task_write(REG_MASK, 0x6E, line);
    PEB_task_write(REG_MASKB, 0x0B, line);
    PEB_task_write(REG_CMDRB, 0x01, line);
}

void BCH_DisBchHdlcAccess(u8 line, u8 /*channel*/)
{
    PEB_task_write(REG_BOFF, 0x1A, line);
    PEB_task_write(REG_BSEL, 0x00, line);
}

void BCH_DisableBchInterrupt(u8 line)
{
    // Differs from the 0x6E of BCH_InitBchInterrupt only in the top bit, so the other mask bits
    // keep their setting.
    PEB_task_write(REG_MASK, 0xEE, line);
    PEB_task_write(REG_MASKB, 0xFF, line);
}

void ppp_enable(u8 channel, u16 /*length*/, const u8* /*message*/)
{
    u8 line;
    if (!LineOf(channel, &line))
        return;
    // Slots first, then the controller mode, and the interrupt masks last, once the rest is set
    // up.
    BCH_InitBCHTxBuffer(line);
    BCH_InitExMode(line, channel);
    BCH_InitBchInterrupt(line);
}

void ppp_disable(u8 channel, u16 /*length*/, const u8* /*message*/)
{
    u8 line;
    if (!LineOf(channel, &line))
        return;
    BCH_DisBchHdlcAccess(line, channel);
    BCH_DisableBchInterrupt(line);
}

// ---- towards the network ------------------------------------------------------------------------

DEV_BCH_buf* BCH_GetAvailableBCHTxBuffer(u8 line)
{
    // The remainders keep both indexes inside the array. The slot is only a place to build the
    // frame, since BCH_TxMessageToL1 copies it into its own buffer.
    return &T_L1_BCH_tx_buf[line % ISDN_MAX_LINES][BchQRear[line % ISDN_MAX_LINES] % BCH_TX_SLOTS];
}

// Puts the length in front, high byte first: 1504 becomes 5 and 224. The driver's result is handed
// back unchanged.
int BCH_TxMessageToL1(u8 channel, DEV_BCH_buf* slot)
{
    u16 len = slot->length <= BCH_FRAME_MAX ? slot->length : BCH_FRAME_MAX;
    u8 cmd[2 + BCH_FRAME_MAX];
    cmd[0] = static_cast<u8>(len >> 8); // 0..5 for frames up to 1504 bytes
    cmd[1] = static_cast<u8>(len & 0xFF);
    memcpy(&cmd[2], slot->buf, len);
    return PEB_task_tx_data_write(PEB_WR_BFRAME, cmd, 2u + len, static_cast<u8>(channel / 2));
}

static void RefuseLength(u32 n) { mt_printf("len exceed (%x)\r\n", static_cast<unsigned>(n)); }

// length includes the more flag, so 801 stores 800 bytes and 1 stores an empty part. A new first
// part replaces one still kept; a refused one leaves it alone.
void ppp_store_data_to_tmpbuf(u8 channel, u16 length, const u8* data, size_t dataBytes)
{
    u8 line;
    if (!LineOf(channel, &line) || length < 1 || data == nullptr)
        return;
    u32 n = length - 1u;
    if (n > BCH_FRAME_MAX || n > dataBytes) {
        RefuseLength(n);
        return;
    }
    memcpy(bch_data_buffer[line], data, n);
    bch_tmp_len[line] = n;
    bch_tmp_flag[line] = 1;
}

// With no received size given, length itself is taken as the size, so the caller must vouch for
// that many bytes at data.
void ppp_store_data_to_tmpbuf(u8 channel, u16 length, const u8* data)
{
    ppp_store_data_to_tmpbuf(channel, length, data, length ? length - 1u : 0u);
}

u32 ppp_xferdata(u8 channel, u8 lengthHigh, u8 lengthLow, const u8* data, size_t dataBytes)
{
    u8 line;
    if (!LineOf(channel, &line))
        return 1;
    u32 total = lengthHigh * 256u + lengthLow;
    // A total of 1 carries no data and may come with a null pointer; it sends the kept part by
    // itself.
    if (total < 1 || (total > 1 && data == nullptr))
        return 1;
    u32 n = total - 1;
    if (n > BCH_FRAME_MAX || n > dataBytes) {
        RefuseLength(n); // a kept first part stays kept
        return 1;
    }
    u32 kept = bch_tmp_flag[line] ? bch_tmp_len[line] : 0;
    // A kept 1000 bytes and 504 more make exactly 1504 and pass; 505 more are refused.
    if (kept + n > BCH_FRAME_MAX) {
        // The joined frame would not fit the driver's slot: the frame is lost whole.
        RefuseLength(kept + n);
        bch_tmp_flag[line] = 0;
        bch_tmp_len[line] = 0;
        return 1;
    }
    DEV_BCH_buf* slot = BCH_GetAvailableBCHTxBuffer(line);
    slot->length = 0;
    if (kept)
        memcpy(slot->buf, bch_data_buffer[line], kept);
    if (n)
        memcpy(slot->buf + kept, data, n);
    slot->length = static_cast<u16>(kept + n);
    // Cleared before the driver is asked, so a full ring loses the whole frame and the sender has
    // to start again with the first part.
    bch_tmp_flag[line] = 0;
    bch_tmp_len[line] = 0;
    // errno is looked at only after a negative result, since a successful call may leave an old
    // value there.
    if (BCH_TxMessageToL1(channel, slot) < 0 && errno == ENOBUFS) {
        mt_printf("Que Full (%x)\r\n", static_cast<unsigned>(kept + n));
        return 1;
    }
    return 0;
}

u32 ppp_xferdata(u8 channel, u8 lengthHigh, u8 lengthLow, const u8* data)
{
    u32 total = lengthHigh * 256u + lengthLow;
    return ppp_xferdata(channel, lengthHigh, lengthLow, data, total ? total - 1 : 0);
}

// ---- from the network ---------------------------------------------------------------------------

void BCH_DeliverRxFrame(const u8* frame, u16 length)
{
    if (length == 0 || frame == nullptr)
        return;
    if (length > BCH_FRAME_MAX)
        length = BCH_FRAME_MAX;
    // 799 bytes go up as one event with flag 0. 800 bytes already make two, the second holding
    // nothing but its flag byte.
    if (length < BCH_EVENT_SPLIT) {
        buf_1[0] = 0;
        memcpy(&buf_1[1], frame, length);
        VEXB_SendEventToRAVP(g_PPPch, PPP_EVENT, static_cast<u16>(length + 1), buf_1);
        return;
    }
    u16 rest = static_cast<u16>(length - BCH_EVENT_SPLIT);
    buf_1[0] = 1;
    memcpy(&buf_1[1], frame, BCH_EVENT_SPLIT);
    buf_2[0] = 0;
    memcpy(&buf_2[1], frame + BCH_EVENT_SPLIT, rest);
    // The part with flag 1 must go first, because the flag says that more of the frame follows.
    VEXB_SendEventToRAVP(g_PPPch, PPP_EVENT, BCH_EVENT_SPLIT + 1, buf_1);
    VEXB_SendEventToRAVP(g_PPPch, PPP_EVENT, static_cast<u16>(rest + 1), buf_2);
}

// Returns 1 when a frame was passed up and 0 when there was none.
u8 L2_DequeueBCHPEBRxQueue(u8 line)
{
    if (line >= 4)
        return 0;
    // The driver's header never names more bytes than it delivers (its slots hold 1536 and
    // the length byte saturates at 5), and the buffer takes the longest answer.
    u8 rx[PEB_BFRAME_READ_MAX];
    memset(rx, 0, sizeof rx);
    // Preset to the empty marker, so a read that delivers nothing counts as an empty ring.
    rx[0] = 0xFF;
    rx[1] = 0xFF;
    PEB_task_read(PEB_RD_BFRAME, rx, sizeof rx, line);
    if (rx[0] == 0xFF && rx[1] == 0xFF)
        return 0;
    // The status byte (rx[2]) is not looked at: frames whose check failed on the line never
    // reach the driver's ring.
    u32 length = rx[0] * 256u + rx[1];
    if (length > sizeof rx - 3)
        length = sizeof rx - 3;
    if (length == 0)
        return 0;
    BCH_DeliverRxFrame(&rx[3], static_cast<u16>(length > BCH_FRAME_MAX ? BCH_FRAME_MAX : length));
    return 1;
}

void VEXB_L2RxBCHDataService()
{
    u8 lines = MAX_PORT_NUM < 4 ? MAX_PORT_NUM : 4;
    // One frame per line and pass, so a busy line cannot hold up the others.
    for (u8 line = 0; line < lines; ++line)
        L2_DequeueBCHPEBRxQueue(line);
}

// ---- kept, not called -----------------------------------------------------------------------------

void BCH_TxBchDataRequest(u8 line, u16 reference, u8 type, u8 action)
{
    if (line >= 4)
        return;
    DEV_BCH_buf* slot = BCH_GetAvailableBCHTxBuffer(line);
    // The reference goes high byte first, 0x1234 as 0x12 and 0x34. An action of 3 becomes 7, the
    // lowest bit being set for each action.
    const u8 frame[] = {0xFC,
                        0xFF,
                        0x03,
                        0x0F,
                        static_cast<u8>(reference >> 8),
                        static_cast<u8>(reference & 0xFF),
                        type,
                        static_cast<u8>(action * 2 + 1)};
    memcpy(slot->buf, frame, sizeof frame);
    slot->length = sizeof frame;
    BCH_TxMessageToL1(static_cast<u8>(line * 2), slot);
}

void BCH_TxDisplayFrame(u8) {}

// Returns 0x40 or 0, so test it for nonzero and not for 1.
u8 BCH_IDECCanWriteFIFO(u8 line)
{
    u8 starb = 0;
    PEB_task_read(REG_CMDRB, &starb, 1, line);
    return starb & STARB_XFW;
}

// Writes until the data ends or *written reaches 32; the caller zeroes *written before each block.
// With 50 bytes the first call leaves 18. The data pointer is a copy, so the caller must advance
// its own.
void BCH_IDECWriteFIFO(u8 line, const u8* data, u16* remaining, u8* written)
{
    while (*remaining > 0 && *written < 32) {
        PEB_task_write(REG_XFIFOB, *data++, line);
        --*remaining;
        ++*written;
    }
}

void BCH_IDECTxFIFO(u8 line) { PEB_task_write(REG_CMDRB, 0x08, line); }
void BCH_IDECLastTxFIFO(u8 line) { PEB_task_write(REG_CMDRB, 0x0A, line); }
void BCH_IDECInitHdlcTxRx(u8) {}

// Sends 40 bytes, the pattern 1, 2, 3, 4 ten times over, along the normal transmit path.
void BCH_TestBchLoopBack(u8 channel)
{
    u8 line;
    if (!LineOf(channel, &line))
        return;
    DEV_BCH_buf* slot = BCH_GetAvailableBCHTxBuffer(line);
    for (int i = 0; i < 40; ++i)
        slot->buf[i] = static_cast<u8>(i % 4 + 1);
    slot->length = 40;
    BCH_TxMessageToL1(channel, slot);
}
