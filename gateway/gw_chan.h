// The port's DSP voice connection, as far as the prepared commands need it: created on
// demand with the connection commands every new connection gets.
#ifndef VEXA_GATEWAY_GW_CHAN_H
#define VEXA_GATEWAY_GW_CHAN_H

#include "platform/types.h"

#define GW_VOICE_PORTS 8

// TDM time slot of each port's connection.
extern const u16 TimeSlot_vexa[GW_VOICE_PORTS];

// Creates the port's VoIP connection (connection id = port) and sends it commands 69 and
// 70 and the port's receive gain; returns the last send's result (or the creation's).
i32 Vdsp_Create_Channel(u8 port);

#endif
