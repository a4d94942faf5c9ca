// Fakes of the gateway's calls into the management services: gateway tests never start a
// console side.
#include "gateway/gw_mgmt_upcalls.h"

i32 UartInit(void)
{
    return 0;
}

i32 GW_SendPsuCtrl(const u8*, i32 length)
{
    return length;
}
