// B-channel HDLC for PPP: the line chip's B-channel HDLC controller frames a PPP link between
// the main control board and the network. Frames from the main board (command 192, in at
// most two parts) go to the line device with write 0xA3; received frames of every line are
// polled by the layer 1 thread and go up as event 192 for the port g_PPPch.
#ifndef VEXA_ISDN_BCHHDLC_H
#define VEXA_ISDN_BCHHDLC_H

#include <cstddef>

#include "isacmod/dev_rings.h"
#include "platform/board_state.h"
#include "platform/types.h"

#define BCH_FRAME_MAX 1504  // longest frame in either direction
#define BCH_EVENT_SPLIT 800 // frame bytes of the first of two events
#define BCH_TX_SLOTS 5
#define PPP_EVENT 192

extern u8 bch_data_buffer[ISDN_MAX_LINES][BCH_FRAME_MAX];
extern u32 bch_tmp_len[ISDN_MAX_LINES];
extern u32 bch_tmp_flag[ISDN_MAX_LINES];
extern DEV_BCH_buf T_L1_BCH_tx_buf[ISDN_MAX_LINES][BCH_TX_SLOTS];
extern u8 BchQFront[ISDN_MAX_LINES];
extern u8 BchQRear[ISDN_MAX_LINES];
extern u8 buf_1[BCH_FRAME_MAX];
extern u8 buf_2[BCH_FRAME_MAX];

// Commands of the main board (main thread). channel is the port (0..7); its line is
// channel / 2, B2 for an odd channel. length and message are not used.
void ppp_enable(u8 channel, u16 length = 0, const u8* message = nullptr);
void ppp_disable(u8 channel, u16 length = 0, const u8* message = nullptr);
// First part of a frame: length - 1 bytes of data (the bytes after the more flag).
// dataBytes: how many bytes were received at data; a part that is longer than them or than
// the line's buffer is refused with "len exceed (%x)\r\n".
void ppp_store_data_to_tmpbuf(u8 channel, u16 length, const u8* data, size_t dataBytes);
void ppp_store_data_to_tmpbuf(u8 channel, u16 length, const u8* data);
// Last (or only) part: (high x 256 + low) - 1 bytes of data, joined to a kept first part and
// written to the line device. Returns 0 when written, 1 when refused.
u32 ppp_xferdata(u8 channel, u8 lengthHigh, u8 lengthLow, const u8* data, size_t dataBytes);
u32 ppp_xferdata(u8 channel, u8 lengthHigh, u8 lengthLow, const u8* data);

// Layer 1 thread, every fifth pass: at most one received frame of each line.
void VEXB_L2RxBCHDataService();
u8 L2_DequeueBCHPEBRxQueue(u8 line);
// A received frame of length bytes goes up as one or two events 192 (cut at 1504 bytes).
void BCH_DeliverRxFrame(const u8* frame, u16 length);

// Chip set-up through the line device's register writes.
void BCH_InitBCHTxBuffer(u8 line);
void BCH_InitExMode(u8 line, u8 channel);
void BCH_InitBchInterrupt(u8 line);
void BCH_DisBchHdlcAccess(u8 line, u8 channel);
void BCH_DisableBchInterrupt(u8 line);
DEV_BCH_buf* BCH_GetAvailableBCHTxBuffer(u8 line);
// Hands the slot's frame to the line driver; the driver's result (-1 with errno ENOBUFS when
// the channel's transmit ring is full).
int BCH_TxMessageToL1(u8 channel, DEV_BCH_buf* slot);

// Kept with the B-channel code; nothing in the system calls them.
void BCH_TxBchDataRequest(u8 line, u16 reference, u8 type, u8 action);
void BCH_TxDisplayFrame(u8 line);
u8 BCH_IDECCanWriteFIFO(u8 line);
void BCH_IDECWriteFIFO(u8 line, const u8* data, u16* remaining, u8* written);
void BCH_IDECTxFIFO(u8 line);
void BCH_IDECLastTxFIFO(u8 line);
void BCH_IDECInitHdlcTxRx(u8 line);
void BCH_TestBchLoopBack(u8 channel);

#endif
