// Line control of the main board's network management: the ports' block state
// (g_oBlkChannel), the line status and the forced release of a port's call. Main thread only.
#ifndef VEXA_GATEWAY_GW_LINE_CTRL_H
#define VEXA_GATEWAY_GW_LINE_CTRL_H

#include "platform/types.h"

i32 Cmd_Line_Control(u8 port, const u8* elements, u16 length);
void Send_Line_Status(const u8* elements, u16 length);
void NMS_LineControl(const u8* elements, u16 length);
void NMS_ResetGw();
void forcedCallRelease(u8 port);

#endif
