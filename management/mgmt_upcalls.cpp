// The management services' side of the gateway's upcalls (gateway/gw_mgmt_upcalls.h).
#include "gateway/gw_mgmt_upcalls.h"

#include "management/mnt_psu.h"
#include "management/mnt_uart.h"
#include "management/mnt_thread.h"

i32 UartInit(void) { return mnt_StartThread(&tUartThread, _UartThreadTcpTrace, nullptr, 0, false); }

i32 GW_SendPsuCtrl(const u8* data, i32 length) { return mnt_SendPsuCtrl(data, length); }
