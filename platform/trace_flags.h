// Trace switches of the board (application messages to and from the main board) and of the
// three ISDN layers: one byte each, 0 off, 1 on. Set from the parameter store at start and
// by the console's trace command. Read without a lock: a byte is written whole.
#ifndef VEXA_PLATFORM_TRACE_FLAGS_H
#define VEXA_PLATFORM_TRACE_FLAGS_H

#include "platform/types.h"

extern u8 tr_bt_Flag; // key BTENABLE
extern u8 tr_l1_Flag; // key L1ENABLE
extern u8 tr_l2_Flag; // key L2ENABLE
extern u8 tr_l3_Flag; // key L3ENABLE

// Sets each flag to 1 when its key holds exactly "YES", else 0. Called once at start right
// after ConfigParamInit; the result means nothing.
i32 Mon_Init_TrFlag();

#endif
