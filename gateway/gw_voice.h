// The main board's connect (0x42) and disconnect (0x43) of a port's media streams: the peer's
// MAC, media security (SRTP in the relay or IPsec), paging multicast, the relay entries, the
// local loop between two ports of the board, and the DSP connection's IP path and voice
// words. Main thread only.
#ifndef VEXA_GATEWAY_GW_VOICE_H
#define VEXA_GATEWAY_GW_VOICE_H

#include "platform/types.h"

extern u8 g_oVad; // voice activity detection of the transmit word (board attribute)

// Element area and its length as the dispatcher hands them over.
void Dev_Connect_Voice(u32 port, const u8* area, u32 length);
void Dev_Disconnect_Voice(u32 port, const u8* area, u32 length);

// A copy of a connect's element area for the board's trace, with the values of the SPI
// (0x53) and key (0x55) elements zeroed; n bytes of area, out holds as many.
void GW_RedactConnectArea(const u8* area, u16 n, u8* out);

#endif
